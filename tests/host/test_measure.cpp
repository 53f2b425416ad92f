// Tagged measurements into PCR 9: which protocol is used, the exact event
// record, and what each failure prints and gives back.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_measurement.h"
#include "uefi/console.h"
#include "uefi/measure.h"

namespace {

// Checks measure_tagged_data() against fakes of the two measurement protocols, from the protocol
// lookup to the event record that arrives. The fixture's offer() installs a fake on a new handle,
// the call under test measures a small buffer, and the fake's extends then show the flags,
// address, length and record it was given. expected_record() builds that record separately from
// little-endian bytes, so a slip in the layout shows as a byte difference. The failure table uses
// no fixture: it makes a fresh firmware for each case and calls verify() itself.
std::vector<uint8_t> le32(uint32_t v)
{
	return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The record as the firmware must see it, byte for byte.
std::vector<uint8_t> expected_record(uint32_t register_index, uint32_t tag, const std::string &text)
{
	// The length counts the terminating zero: "Tovak initrd" has 12 characters, so data_size is
	// 13.
	const uint32_t data_size = uint32_t(text.size() + 1);
	std::vector<uint8_t> r;
	auto put = [&r](const std::vector<uint8_t> &bytes) { r.insert(r.end(), bytes.begin(), bytes.end()); };
	// The fixed part is 4 + 4 + 2 + 4 + 4 bytes of header, then 4 + 4 for the tag and its data
	// size, 26 in all. The initrd record is therefore 26 + 13 = 39 bytes long.
	put(le32(26 + data_size));           // Size
	// HeaderSize leaves out the Size field in front of it: 4 + 2 + 4 + 4 = 14.
	put(le32(14));                       // HeaderSize
	put({1, 0});                         // HeaderVersion
	put(le32(register_index));           // PCRIndex or MrIndex
	put(le32(6));                        // EV_EVENT_TAG
	put(le32(tag));                      // taggedEventID
	put(le32(data_size));                // taggedEventDataSize
	r.insert(r.end(), text.begin(), text.end());
	r.push_back(0);
	return r;
}

class Measure : public fake::FirmwareTest {
protected:
	// log_threshold is a global, so a value left by an earlier test could change what reaches the
	// console text compared here.
	void SetUp() override { log_threshold = LOG_THRESHOLD_DEFAULT; }
	void offer(fake::Tcg2 &tcg2) { fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol); }
	void offer(fake::CcMeasurement &cc)
	{
		fw.install(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.protocol);
	}

	const uint8_t data[40] = {1, 2, 3};
	uint32_t data_address() const { return fake::FakeFirmware::address_of(data); }
};

}  // namespace

TEST_F(Measure, DescriptorTable)
{
	EXPECT_EQ(tagged_event_descriptor[0].pcr_index, 9u);
	EXPECT_EQ(tagged_event_descriptor[0].event_tag, 0x8F3B22ECu);
	EXPECT_EQ(tagged_event_descriptor[0].description_length, 13u);
	EXPECT_STREQ(tagged_event_descriptor[0].description, "Tovak initrd");
	EXPECT_EQ(tagged_event_descriptor[1].pcr_index, 9u);
	EXPECT_EQ(tagged_event_descriptor[1].event_tag, 0x8F3B22EDu);
	EXPECT_EQ(tagged_event_descriptor[1].description_length, 26u);
	EXPECT_STREQ(tagged_event_descriptor[1].description, "LOADED_IMAGE::LoadOptions");
	for (const tagged_event_entry &e : tagged_event_descriptor) {
		// description_length already counts the terminator, so for the initrd entry the check
		// starts at index 13, just behind it.
		for (size_t i = e.description_length; i < sizeof(e.description); i++)
			EXPECT_EQ(e.description[i], 0) << "the rest of the description is zero";
	}
}

TEST_F(Measure, EventRecordThroughTcg2)
{
	const struct {
		uint32_t index;
		uint32_t tag;
		const char *text;
		size_t size;
	} cases[] = {
		{MEASURE_EVENT_INITRD, INITRD_EVENT_TAG, "Tovak initrd", 39},
		{MEASURE_EVENT_LOAD_OPTIONS, LOAD_OPTIONS_EVENT_TAG, "LOADED_IMAGE::LoadOptions", 52},
	};
	fake::Tcg2 tcg2;
	offer(tcg2);
	for (const auto &c : cases) {
		// Both cases share one fake, so the first call's extend must be gone before the second
		// call is checked for exactly one.
		tcg2.extends.clear();
		EXPECT_EQ(measure_tagged_data(data_address(), 40, c.index), EFI_SUCCESS);
		ASSERT_EQ(tcg2.extends.size(), 1u);
		const fake::Extend &e = tcg2.extends[0];
		EXPECT_EQ(e.flags, 0u);
		EXPECT_EQ(e.address, data_address());
		EXPECT_EQ(e.length, 40u);
		EXPECT_EQ(e.event.size(), c.size);
		// Through TCG2 the record holds PCR number 9 itself, with no mapping step in between.
		EXPECT_EQ(e.event, expected_record(9, c.tag, c.text));
		EXPECT_TRUE(e.event_was_pool);
	}
	EXPECT_EQ(fw.console_text(), "");
	EXPECT_EQ(fw.pool_allocations(), 2);  // one record per call, both freed (verify)
}

TEST_F(Measure, Tcg2WinsOverConfidentialComputing)
{
	fake::Tcg2 tcg2;
	fake::CcMeasurement cc;
	// The confidential computing fake goes in first, so TCG2 can't win merely by having been
	// installed earlier.
	offer(cc);
	offer(tcg2);
	EXPECT_EQ(measure_tagged_data(data_address(), 3, MEASURE_EVENT_INITRD), EFI_SUCCESS);
	EXPECT_EQ(tcg2.extends.size(), 1u);
	EXPECT_TRUE(cc.extends.empty());
	EXPECT_TRUE(cc.mapped_pcrs.empty());
	// A single lookup shows that the search ends once TCG2 is found.
	EXPECT_EQ(fw.calls_named({"LocateProtocol"}).size(), 1u);
}

TEST_F(Measure, ConfidentialComputingMapsPcr9)
{
	fake::CcMeasurement cc;
	// A register number other than 9 keeps the two apart: 9 must be what the mapping is asked for,
	// and 3 what the record carries.
	cc.register_index = 3;
	offer(cc);
	EXPECT_EQ(measure_tagged_data(data_address(), 5, MEASURE_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
	EXPECT_EQ(cc.mapped_pcrs, std::vector<uint32_t>{9});
	ASSERT_EQ(cc.extends.size(), 1u);
	EXPECT_EQ(cc.extends[0].event, expected_record(3, LOAD_OPTIONS_EVENT_TAG, "LOADED_IMAGE::LoadOptions"));
	EXPECT_EQ(cc.extends[0].address, data_address());
	EXPECT_EQ(cc.extends[0].length, 5u);
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Measure, NoProtocolIsSilent)
{
	EXPECT_EQ(measure_tagged_data(data_address(), 3, MEASURE_EVENT_INITRD), EFI_UNSUPPORTED);
	EXPECT_EQ(fw.console_text(), "");
	EXPECT_EQ(fw.pool_allocations(), 0);
	// Both protocols are looked up before giving up, and no pool is allocated for a record that
	// nobody could take.
	EXPECT_EQ(fw.calls_named({"LocateProtocol"}).size(), 2u);
}

TEST(MeasureFailures, Table)
{
	static const uint8_t data[3] = {1, 2, 3};
	const uint32_t address = fake::FakeFirmware::address_of(data);
	log_threshold = LOG_THRESHOLD_DEFAULT;
	enum Via { kTcg2, kCc };
	const struct {
		const char *label;
		Via via;
		// Both fakes get this answer, but only the one chosen by via is installed and can be
		// reached.
		EFI_STATUS hash_answer;
		EFI_STATUS map_answer;
		bool pool_fails;
		uint32_t index;
		// Error codes here have the top bit of 32 set, so EFI_OUT_OF_RESOURCES, code 9, prints as
		// 0x80000009. Status 1 in the last case has that bit clear, so it comes back unchanged and
		// without a warning.
		EFI_STATUS status;
		size_t hashed;  // HashLogExtendEvent calls
		const char *console;
	} cases[] = {
		{"TCG2 hash fails: warned, record freed", kTcg2, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, false, 1,
		 EFI_OUT_OF_RESOURCES, 1,
		 "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n"},
		{"CC hash fails", kCc, EFI_DEVICE_ERROR, EFI_SUCCESS, false, 0, EFI_DEVICE_ERROR, 1,
		 "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n"},
		{"CC map fails: nothing allocated", kCc, EFI_SUCCESS, EFI_DEVICE_ERROR, false, 0,
		 EFI_DEVICE_ERROR, 0, "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n"},
		{"pool fails: nothing hashed", kTcg2, EFI_SUCCESS, EFI_SUCCESS, true, 0, EFI_OUT_OF_RESOURCES, 0,
		 "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n"},
		{"a warning status is no failure", kTcg2, 1, EFI_SUCCESS, false, 1, 1, 1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		fake::FakeFirmware firmware_of_case;
		fake::Tcg2 tcg2;
		fake::CcMeasurement cc;
		tcg2.answer = c.hash_answer;
		cc.answer = c.hash_answer;
		cc.map_answer = c.map_answer;
		if (c.via == kTcg2)
			firmware_of_case.install(firmware_of_case.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
		else
			firmware_of_case.install(firmware_of_case.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID,
						 &cc.protocol);
		if (c.pool_fails)
			firmware_of_case.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
		EXPECT_EQ(measure_tagged_data(address, 3, c.index), c.status);
		// The fake that was not installed contributes zero, so the sum is the number of hash calls
		// on the chosen protocol. A call answered with an error counts too.
		EXPECT_EQ(tcg2.extends.size() + cc.extends.size(), c.hashed);
		EXPECT_EQ(firmware_of_case.console_text(), c.console);
		EXPECT_EQ(firmware_of_case.verify(), "");
	}
}
