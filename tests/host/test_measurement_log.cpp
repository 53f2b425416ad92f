// The measurement log table: the byte counts of the copy and of the
// final-events table on small logs, the guards on the firmware's two
// addresses, and which protocol and format are asked for.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "efi/tovak_tables.h"
#include "fake_event_log.h"
#include "fake_firmware.h"
#include "uefi/console.h"
#include "uefi/measurement_log.h"

namespace {

using fake::Bytes;
using fake::event2;
using fake::kSha1Sha256;

// Runs the event log copy on small logs built in memory and compares the resulting configuration
// table byte count by byte count. Most tests call copy_event_log_to_table() directly with a log's
// address, its last entry and perhaps a final-events table, then read the installed record back.
// The protocol test goes through install_measurement_log_table() instead, and checks the order of
// the firmware calls as well. Tables of cases that share one firmware remove the record after each
// case, because a leftover one would satisfy the next.
const EFI_GUID &kLogGuid = TOVAK_EFI_MEASUREMENT_LOG_TABLE_GUID;
constexpr uint32_t kFormat1 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr uint32_t kFormat2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;

uint64_t address_of(const void *p)
{
	return fake::FakeFirmware::address_of(p);
}

// The worked example: a header event of 69 bytes (two algorithms), then
// events of 77 and 81 bytes.
struct Log {
	// The middle event is fixed at 77 bytes, so the last one starts at header size + 77, which is
	// 69 + 77 = 146 with the default header. Tests vary only the header and the last event.
	explicit Log(const Bytes &last = event2(0, 1, kSha1Sha256, 9), const Bytes &header = fake::spec_id_header(kSha1Sha256))
	    : bytes(fake::join({header, event2(0, 1, kSha1Sha256, 5), last})), last_offset(header.size() + 77)
	{
	}
	// The address is worked out on each call, so a Log copied into a case table gives the address
	// of its own bytes and not of the one it was copied from.
	uint64_t location() const { return address_of(bytes.data()); }
	uint64_t last_entry() const { return location() + last_offset; }

	Bytes bytes;
	size_t last_offset;
};

class MeasurementLog : public fake::FirmwareTest {
protected:
	void SetUp() override { log_threshold = LOG_THRESHOLD_DEFAULT; }

	// The installed record (left for the kernel), or NULL.
	const measurement_log_table *record()
	{
		const void *table = fw.table_of(kLogGuid);
		if (table)
			fw.left_for_kernel(table);
		return static_cast<const measurement_log_table *>(table);
	}

	// The result points into the given bytes, so they must stay alive and unchanged while the
	// table is in use.
	const EFI_TCG2_FINAL_EVENTS_TABLE *as_final(const Bytes &table)
	{
		return reinterpret_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(table.data());
	}
};

}  // namespace

TEST_F(MeasurementLog, CryptoAgileCopy)
{
	const Log log;
	// 69 + 77 + 81 = 227. An event here takes 12 bytes for register, type and digest count, 22 for
	// SHA-1, 34 for SHA-256, 4 for EventSize and then its data: 72 + 5 = 77 and 72 + 9 = 81.
	ASSERT_EQ(log.bytes.size(), 227u);
	copy_event_log_to_table(kFormat2, log.location(), log.last_entry(), 0, nullptr);
	const measurement_log_table *r = record();
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->log_size, 227u);
	EXPECT_EQ(r->final_events_bytes, 0u);
	EXPECT_EQ(r->log_format, kFormat2);
	// The pool is the log plus the 12-byte size of the record: 227 + 12 = 239.
	EXPECT_EQ(fw.pool_size(r), 239u);
	EXPECT_EQ(fw.pool_type(r), EfiACPIReclaimMemory);
	EXPECT_EQ(Bytes(r->log_bytes, r->log_bytes + 227), log.bytes);
	const uint8_t *pool = reinterpret_cast<const uint8_t *>(r);
	// The pool's last three bytes, 236 to 238, must be zero and not whatever the allocation
	// happened to hold.
	EXPECT_EQ(Bytes(pool + 236, pool + 239), Bytes(3));
	EXPECT_EQ(fw.console_text(), "");
}

// A last event that the header does not describe is left out of the copy;
// so is every event of a log whose header is not valid.
TEST_F(MeasurementLog, MalformedEventsAreLeftOut)
{
	// The second digest is 32 bytes long, just like SHA-256, so only its algorithm number
	// disagrees with the header.
	const fake::Algorithms unknown = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 32}};
	const fake::Algorithms one = {{TPM_ALG_SHA1, 20}};
	Bytes short_header = fake::spec_id_header(kSha1Sha256);
	// The default header event has 69 - 32 = 37 bytes of data, so its EventSize fits in the low
	// byte and replacing that byte is enough. The bytes themselves stay, so the later events keep
	// their offsets.
	short_header[offsetof(TCG_PCR_EVENT, EventSize)] = 35;
	struct Case {
		const char *label;
		Log log;
		// Set for the cases with a broken header. The digest sizes for the final events come from
		// that header too, so a table with two well-formed events must still count as 0 bytes.
		bool with_final_events;
	};
	const Case cases[] = {
		{"an algorithm the header does not list", Log(event2(0, 1, unknown, 9)), false},
		{"a digest count other than the header's", Log(event2(0, 1, one, 29)), false},
		{"type 0 with no data", Log(event2(0, EV_PREBOOT_CERT, kSha1Sha256, 0)), false},
		{"a header signature other than Spec ID Event03",
		 Log(event2(0, 1, kSha1Sha256, 9), fake::spec_id_header(kSha1Sha256, "Spec ID Event02")), true},
		{"a header without algorithms",
		 Log(event2(0, 1, kSha1Sha256, 9), fake::spec_id_header(kSha1Sha256, "Spec ID Event03", 0)), true},
		{"more algorithms claimed than listed",
		 Log(event2(0, 1, kSha1Sha256, 9), fake::spec_id_header(kSha1Sha256, "Spec ID Event03", 3)), true},
		// The two algorithms need 36 bytes of the header's data, which
		// claims 35: the list runs past the header event.
		{"an algorithm list longer than the header event", Log(event2(0, 1, kSha1Sha256, 9), short_header), true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		const Bytes final_events = fake::final_events_table(2, {event2(1, 1, kSha1Sha256, 5), event2(1, 1, kSha1Sha256, 9)});
		copy_event_log_to_table(kFormat2, c.log.location(), c.log.last_entry(), 0,
					c.with_final_events ? as_final(final_events) : nullptr);
		const measurement_log_table *r = record();
		ASSERT_NE(r, nullptr);
		// 146 is the offset of the last entry: everything before it is copied, and the last event
		// adds nothing when its size can't be determined. The pool is then 146 + 12 = 158 bytes.
		EXPECT_EQ(r->log_size, 146u);
		EXPECT_EQ(r->final_events_bytes, 0u);
		EXPECT_EQ(fw.pool_size(r), 158u);
		// Installing a null pointer removes the table, so that the next case can't find this one's
		// record.
		fw.InstallConfigurationTable(&kLogGuid, nullptr);
	}
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(MeasurementLog, FinalEventsBytes)
{
	const Bytes e77 = event2(1, 1, kSha1Sha256, 5);
	const Bytes e81 = event2(1, 1, kSha1Sha256, 9);
	const Bytes bad = event2(1, 1, {{TPM_ALG_SHA1, 20}}, 5);
	struct Case {
		const char *label;
		// This count, not the number of events that follow, sets how far the table is read. Only
		// its low 32 bits matter, taken as signed: 1 << 32 gives 0 and 0xffffffff gives -1, and
		// neither reads an event.
		uint64_t number;
		std::vector<Bytes> events;
		uint32_t expected;
	};
	const Case cases[] = {
		{"two events", 2, {e77, e81}, 158},
		{"the second of three malformed", 3, {e77, bad, e81}, 77},
		{"no events", 0, {e77}, 0},
		{"only the high half of the count set", 1ull << 32, {e77}, 0},
		{"a count whose low half is negative", 0xffffffffull, {e77}, 0},
	};
	const Log log;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		const Bytes table = fake::final_events_table(c.number, c.events);
		copy_event_log_to_table(kFormat2, log.location(), log.last_entry(), 0, as_final(table));
		const measurement_log_table *r = record();
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->final_events_bytes, c.expected);
		// The final events are only counted in their own field; the size of the log stays as it
		// was.
		EXPECT_EQ(r->log_size, 227u);
		fw.InstallConfigurationTable(&kLogGuid, nullptr);
	}
}

TEST_F(MeasurementLog, Format1AndEmptyLogs)
{
	// A format-1 event is 32 bytes plus its data: 32 + 4 = 36 and 32 + 6 = 38, together 74, with
	// the last entry at offset 36.
	const Bytes format1 = fake::join({fake::pcr_event(0, 8, 4), fake::pcr_event(1, 8, 6)});
	const Bytes final_events = fake::final_events_table(1, {event2(1, 1, kSha1Sha256, 5)});
	struct Case {
		const char *label;
		uint32_t format;
		uint64_t last_offset;   // from the location; ~0: last entry 0
		uint32_t log_size;
	};
	const Case cases[] = {
		{"format 1, events of 4 and 6 bytes", kFormat1, 36, 74},
		{"last entry 0", kFormat2, ~0ull, 0},
		{"last entry 0, format 1", kFormat1, ~0ull, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		const uint64_t location = address_of(format1.data());
		// A last entry of 0 means an empty log, which still gets a record: log_size is 0 and the
		// pool is just the 12 bytes.
		const uint64_t last = c.last_offset == ~0ull ? 0 : location + c.last_offset;
		// The fourth argument is 1 here and 0 in the other direct calls; the expected record does
		// not depend on it.
		copy_event_log_to_table(c.format, location, last, 1, c.format == kFormat2 ? as_final(final_events) : nullptr);
		const measurement_log_table *r = record();
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->log_size, c.log_size);
		EXPECT_EQ(r->log_format, c.format);
		EXPECT_EQ(fw.pool_size(r), c.log_size + 12);
		EXPECT_EQ(Bytes(r->log_bytes, r->log_bytes + c.log_size), Bytes(format1.begin(), format1.begin() + c.log_size));
		fw.InstallConfigurationTable(&kLogGuid, nullptr);
	}
}

// The firmware's addresses are 64-bit and the log must lie below 4 GiB in
// one piece: otherwise the computed size would be wrong, and a size within
// 12 of 4 GiB would wrap the pool's size to almost nothing.
TEST_F(MeasurementLog, AddressesOutsideTheLogMakeNoRecord)
{
	Bytes event = fake::pcr_event(0, 8, 0);
	const uint64_t at = address_of(event.data());
	auto set_event_size = [&](uint64_t size) {
		const uint32_t v = static_cast<uint32_t>(size);
		// EventSize is at offset 28, after 4 bytes of register, 4 of type and 20 of digest.
		std::memcpy(&event[28], &v, 4);
	};
	struct Case {
		const char *label;
		uint32_t format;
		uint64_t location;
		uint64_t last_entry;
		uint64_t event_size;   // EventSize of the format-1 event at `at`
	};
	// In the first case the size would be 0 - 40 + 32 = -8, or 0xfffffff8 in 32 bits, and adding
	// 12 would wrap to 4. In the sixth the event ends at 4 GiB + 1, one byte too far. In the last
	// it ends exactly at 4 GiB, but from location 4 the size is 0xfffffffc, and adding 12 would
	// wrap to 8.
	const Case cases[] = {
		{"last entry below the location, + 12 would wrap", kFormat1, at + 40, at, 0},
		{"last entry below the location", kFormat2, at + 0x1000, at, 0},
		{"location above 4 GiB", kFormat2, 1ull << 32, 0, 0},
		{"location above 4 GiB, last entry set", kFormat1, (1ull << 32) + at, (1ull << 32) + at, 0},
		{"last entry above 4 GiB", kFormat1, at, (1ull << 32) + at, 0},
		{"the log's end passes 4 GiB", kFormat1, at, at, (1ull << 32) - at - 32 + 1},
		{"log_size + 12 does not fit in 32 bits", kFormat1, 4, at, (1ull << 32) - at - 32},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		set_event_size(c.event_size);
		// The counts must cover this case alone.
		fw.clear_calls();
		copy_event_log_to_table(c.format, c.location, c.last_entry, 0, nullptr);
		EXPECT_EQ(fw.call_count("AllocatePool"), 0);
		EXPECT_FALSE(fw.has_table(kLogGuid));
	}

	// A crypto-agile last event whose EventSize takes it past 4 GiB is
	// such a log too, not a malformed one to leave out.
	Log log;
	const uint32_t huge = 0xfffffff0u;
	// EventSize follows 12 bytes of fixed fields and 22 + 34 bytes of digests, hence offset 68.
	// The whole event would be 72 + 0xfffffff0 = 0x100000038 bytes, which cut to 32 bits would
	// look like a harmless 56.
	std::memcpy(&log.bytes[log.last_offset + 68], &huge, 4);
	fw.clear_calls();
	copy_event_log_to_table(kFormat2, log.location(), log.last_entry(), 0, nullptr);
	EXPECT_EQ(fw.call_count("AllocatePool"), 0);
	EXPECT_FALSE(fw.has_table(kLogGuid));
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(MeasurementLog, AllocationAndInstallationFailures)
{
	const Log log;
	fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
	copy_event_log_to_table(kFormat2, log.location(), log.last_entry(), 0, nullptr);
	EXPECT_FALSE(fw.has_table(kLogGuid));
	EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

	fw.clear_console();
	fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
	copy_event_log_to_table(kFormat2, log.location(), log.last_entry(), 0, nullptr);
	EXPECT_FALSE(fw.has_table(kLogGuid));
	// A record that could not be installed belongs to nobody, so its pool has to be freed. The one
	// free and the empty console also show that the allocation succeeded this time: the failure
	// set up before applied to the earlier call only.
	EXPECT_EQ(fw.call_count("FreePool"), 1);
	EXPECT_EQ(fw.console_text(), "");
}

// Which protocol is asked, for which formats, and which final-events table
// goes with the log.
TEST(MeasurementLogProtocols, Choice)
{
	enum Offer { none, tcg2, cc, both };
	struct Case {
		const char *label;
		Offer offer;
		std::map<uint32_t, fake::LogAnswer> tcg2_answers;
		std::map<uint32_t, fake::LogAnswer> cc_answers;
		std::vector<std::string> calls;
		int record_format;          // 0: no record
		uint32_t final_events_bytes;
	};
	const Log log;
	const Bytes format1 = fake::join({fake::pcr_event(0, 8, 4), fake::pcr_event(1, 8, 6)});
	const fake::LogAnswer good{EFI_SUCCESS, log.location(), log.last_entry(), 0};
	const fake::LogAnswer at_zero{EFI_SUCCESS, 0, 0, 0};
	const fake::LogAnswer failing{EFI_DEVICE_ERROR, 0, 0, 0};
	const fake::LogAnswer format1_log{EFI_SUCCESS, address_of(format1.data()), address_of(format1.data()) + 36, 0};
	// TCG2, once found, settles the matter: when both its formats fail, the confidential computing
	// protocol is not tried even though it is offered and has a good log. Within TCG2, format 1 is
	// asked for after format 2 fails or reports a log at 0. Confidential computing is asked for
	// format 2 only.
	const Case cases[] = {
		{"neither protocol", none, {}, {}, {"LocateProtocol", "LocateProtocol"}, 0, 0},
		{"TCG2, format 2", tcg2, {{kFormat2, good}}, {}, {"LocateProtocol", "Tcg2.GetEventLog"}, 2, 77},
		{"TCG2 without format 2", tcg2, {{kFormat2, failing}, {kFormat1, format1_log}}, {},
		 {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}, 1, 0},
		{"TCG2 with a format-2 log at 0", tcg2, {{kFormat2, at_zero}, {kFormat1, format1_log}}, {},
		 {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}, 1, 0},
		{"TCG2 failing both formats", both, {{kFormat2, failing}, {kFormat1, failing}}, {{kFormat2, good}},
		 {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}, 0, 0},
		{"TCG2 with format-1 log at 0", tcg2, {{kFormat2, failing}, {kFormat1, at_zero}}, {},
		 {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}, 0, 0},
		{"both protocols", both, {{kFormat2, good}}, {{kFormat2, good}},
		 {"LocateProtocol", "Tcg2.GetEventLog"}, 2, 77},
		{"confidential computing", cc, {}, {{kFormat2, good}},
		 {"LocateProtocol", "LocateProtocol", "Cc.GetEventLog"}, 2, 158},
		{"confidential computing failing", cc, {}, {{kFormat2, failing}},
		 {"LocateProtocol", "LocateProtocol", "Cc.GetEventLog"}, 0, 0},
		{"confidential computing with a log at 0", cc, {}, {{kFormat2, at_zero}},
		 {"LocateProtocol", "LocateProtocol", "Cc.GetEventLog"}, 0, 0},
	};
	// Each protocol's own final-events table, of different sizes.
	const Bytes tcg2_final = fake::final_events_table(1, {event2(1, 1, kSha1Sha256, 5)});
	// The TCG2 table counts 77 bytes and this one 77 + 81 = 158, so final_events_bytes tells which
	// of them was read.
	const Bytes cc_final =
		fake::final_events_table(2, {event2(1, 1, kSha1Sha256, 5), event2(1, 1, kSha1Sha256, 9)});
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		fake::FakeFirmware fw;
		log_threshold = LOG_THRESHOLD_DEFAULT;
		fake::Tcg2 tcg2_fake;
		fake::CcMeasurement cc_fake;
		fake::EventLogService tcg2_service{c.tcg2_answers, {}};
		fake::EventLogService cc_service{c.cc_answers, {}};
		fake::serve_event_log(tcg2_fake, tcg2_service);
		fake::serve_event_log(cc_fake, cc_service);
		if (c.offer == tcg2 || c.offer == both)
			fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2_fake.protocol);
		if (c.offer == cc || c.offer == both)
			fw.install(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc_fake.protocol);
		// Both tables are present in every case, so a format-1 record with 0 final bytes shows
		// that the table was passed over, not that it was absent.
		fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t *>(tcg2_final.data()));
		fw.add_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t *>(cc_final.data()));
		// Setting up the fakes must not add to the call list compared below.
		fw.clear_calls();

		install_measurement_log_table();
		EXPECT_EQ(fw.calls_named({"LocateProtocol", "Tcg2.GetEventLog", "Cc.GetEventLog"}), c.calls);
		const auto *r = static_cast<const measurement_log_table *>(fw.table_of(kLogGuid));
		if (c.record_format == 0) {
			EXPECT_EQ(r, nullptr);
			EXPECT_EQ(fw.call_count("AllocatePool"), 0);
		} else {
			ASSERT_NE(r, nullptr);
			// The record outlives the call on purpose, so it is declared before verify() looks at
			// the firmware's state.
			fw.left_for_kernel(r);
			EXPECT_EQ(r->log_format, c.record_format);
			EXPECT_EQ(r->final_events_bytes, c.final_events_bytes);
			EXPECT_EQ(r->log_size, c.record_format == 2 ? 227u : 74u);
		}
		EXPECT_EQ(fw.console_text(), "");
		EXPECT_EQ(fw.verify(), "");
	}
}
