// PCI DMA quiescing against the fake firmware and its PCI I/O fake: which
// devices lose their drivers, which bridges lose Bus Master Enable, the
// silent skips, the three messages, and the handle buffer given back on
// every path (the leak check of each case's firmware).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_firmware.h"
#include "fake_pci_io.h"
#include "uefi/pci_dma.h"

namespace {

using fake::FakeFirmware;
using fake::PciDevice;

constexpr uint16_t kBridge = PCI_CLASS_BRIDGE_P2P;
constexpr uint16_t kVga = PCI_CLASS_DISPLAY_VGA;
// Shares base class 0x03 with VGA but has another subclass, so it shows that the exemption is for
// VGA and not for displays in general.
constexpr uint16_t kOtherDisplay = 0x0380;
constexpr uint16_t kNetwork = 0x0200;
constexpr uint16_t kVirtioRng = 0x00ff;
constexpr uint16_t kCommand = 0x0547;  // memory, I/O, bus master, SERR, parity
// kCommand with bit 2 (value 4, Bus Master Enable) cleared and the other bits kept: 0x0547 - 4 =
// 0x0543.
constexpr uint16_t kCommandNoBusMaster = 0x0543;

// Builds the whole console line, prefix and line end included, so that comparing it with the full
// console text also rules out extra output.
std::string error_line(const std::string &text)
{
	return "EFI stub: ERROR: " + text + "\r\n";
}

}  // namespace

// The rows separate two rules. A driver is disconnected off bus 0 unless the device is a VGA
// display, while a bridge loses Bus Master Enable on bus 0 as well. The 0xffff row must end as
// 0xfffb, so the new value has to be derived from the one read.
TEST(PciDma, DisconnectsOffBusZeroThenStopsTheBridges)
{
	FakeFirmware fw;
	struct Device {
		const char *label;
		uint32_t bus;
		uint16_t class_word;
		uint16_t command;
		bool disconnected;
		uint16_t command_after;
	} devices[] = {
		{"bridge on bus 0", 0, kBridge, kCommand, false, kCommandNoBusMaster},
		{"network card on bus 0", 0, kNetwork, kCommand, false, kCommand},
		{"VGA display on bus 0", 0, kVga, kCommand, false, kCommand},
		{"virtio device on bus 1", 1, kVirtioRng, kCommand, true, kCommand},
		{"VGA display on bus 1", 1, kVga, kCommand, false, kCommand},
		{"other display on bus 1", 1, kOtherDisplay, kCommand, true, kCommand},
		{"bridge on bus 1", 1, kBridge, 0xffff, true, 0xfffb},
		{"bridge on bus 2 without bus master", 2, kBridge, kCommandNoBusMaster, true, kCommandNoBusMaster},
	};
	// Declared after fw, so the devices are destroyed while the firmware still exists.
	std::vector<std::unique_ptr<PciDevice>> pci;
	for (const Device &d : devices)
		pci.emplace_back(new PciDevice(fw, d.bus, 3, d.class_word, d.command));

	quiesce_pci_dma();

	for (size_t i = 0; i < pci.size(); ++i) {
		SCOPED_TRACE(devices[i].label);
		EXPECT_EQ(pci[i]->disconnected(fw), devices[i].disconnected);
		EXPECT_EQ(pci[i]->command(), devices[i].command_after);
		// A bridge whose bit is already clear, like the one on bus 2, must get no write at all,
		// not even one of the same value.
		EXPECT_EQ(pci[i]->writes, devices[i].command_after != devices[i].command ? 1 : 0);
		EXPECT_EQ(pci[i]->word(PCI_CLASS_WORD_OFFSET), devices[i].class_word);
	}
	// Every disconnection comes before the first write.
	std::vector<std::string> order = fw.calls_named({"DisconnectController", "PciIo.Pci.Write"});
	// Four disconnections (three devices on bus 1, one on bus 2) and two writes (the bridges on
	// buses 0 and 1) make six, so index 3 is the last disconnection and index 4 the first write.
	ASSERT_EQ(order.size(), 6u);
	EXPECT_EQ(order[3], "DisconnectController");
	EXPECT_EQ(order[4], "PciIo.Pci.Write");
	EXPECT_EQ(fw.console_text(), "");
	EXPECT_EQ(fw.verify(), "");
}

TEST(PciDma, FailedWriteIsReportedOncePerBridge)
{
	FakeFirmware fw;
	PciDevice first(fw, 0, 1, kBridge, kCommand);
	PciDevice second(fw, 1, 2, kBridge, kCommand);
	PciDevice third(fw, 1, 3, kBridge, kCommand);
	// Only the second write fails. The third bridge must still be handled, so an error may not end
	// the loop.
	fw.fail("PciIo.Pci.Write", EFI_DEVICE_ERROR, 2);
	quiesce_pci_dma();
	EXPECT_EQ(first.command(), kCommandNoBusMaster);
	EXPECT_EQ(second.command(), kCommand);
	EXPECT_EQ(third.command(), kCommandNoBusMaster);
	EXPECT_EQ(fw.console_text(), error_line("Failed to disable PCI busmastering"));
	EXPECT_EQ(fw.verify(), "");
}

// A failing lookup or read skips that step of that handle, silently.
TEST(PciDma, FailingStepsSkipTheHandle)
{
	const struct {
		const char *label;
		const char *failing;
		// With one bridge the configuration reads come in a fixed order: 1 is the class in pass 1,
		// 2 the class in pass 2, 3 the command word. A change in that order shifts what these rows
		// test.
		int nth;
		// The -1 row makes the lookups of both passes fail, whereas 1 lets pass 2 look the
		// interface up again and succeed.
		int times;
		bool disconnected;
		bool written;
	} cases[] = {
		{"nothing fails", nullptr, 0, 0, true, true},
		{"no interface in pass 1", "HandleProtocol", 1, 1, false, true},
		{"no interface at all", "HandleProtocol", 1, -1, false, false},
		{"GetLocation fails", "PciIo.GetLocation", 1, 1, false, true},
		{"class read fails in pass 1", "PciIo.Pci.Read", 1, 1, false, true},
		{"class read fails in pass 2", "PciIo.Pci.Read", 2, 1, true, false},
		{"command read fails", "PciIo.Pci.Read", 3, 1, true, false},
		{"DisconnectController fails", "DisconnectController", 1, 1, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		FakeFirmware fw;
		// A bridge off bus 0 qualifies for both steps, so each row can show one step skipped
		// without the other.
		PciDevice bridge(fw, 1, 0, kBridge, kCommand);
		if (c.failing)
			fw.fail(c.failing, EFI_DEVICE_ERROR, c.nth, c.times);
		quiesce_pci_dma();
		// Counts calls, not successes: the row where DisconnectController fails still expects
		// true, and the bridge is written afterwards.
		EXPECT_EQ(fw.call_count("DisconnectController") > 0, c.disconnected);
		EXPECT_EQ(bridge.command(), c.written ? kCommandNoBusMaster : kCommand);
		EXPECT_EQ(fw.console_text(), "");
		EXPECT_EQ(fw.verify(), "");
	}
}

TEST(PciDma, HandleLookupAndBuffer)
{
	const std::string locate_error = error_line("Failed to locate PCI I/O handles'");
	const struct {
		const char *label;
		bool devices;
		const char *failing;
		int nth;
		// EFI_SUCCESS is forced on the size probe in one row: the code then takes it that there is
		// nothing to do and stays silent, although a bridge exists.
		EFI_STATUS status;
		std::string message;
		// Calls to AllocatePool, the failing one included, hence 1 in the "no buffer" row.
		int allocations;
	} cases[] = {
		{"no PCI I/O handles", false, nullptr, 0, EFI_SUCCESS, "", 0},
		{"the size probe answers success", true, "LocateHandle", 1, EFI_SUCCESS, "", 0},
		{"the size probe fails", true, "LocateHandle", 1, EFI_DEVICE_ERROR, locate_error, 0},
		{"no buffer", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
		 error_line("Failed to allocate memory for 'pci_handle'"), 1},
		{"the second lookup fails", true, "LocateHandle", 2, EFI_DEVICE_ERROR, locate_error, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		FakeFirmware fw;
		std::unique_ptr<PciDevice> bridge;
		if (c.devices)
			bridge.reset(new PciDevice(fw, 1, 0, kBridge, kCommand));
		if (c.failing)
			fw.fail(c.failing, c.status, c.nth);
		quiesce_pci_dma();
		EXPECT_EQ(fw.console_text(), c.message);
		EXPECT_EQ(fw.call_count("AllocatePool"), c.allocations);
		// None of these paths gets as far as a usable handle list, so no device may be touched.
		EXPECT_EQ(fw.call_count("DisconnectController"), 0);
		if (bridge) {
			EXPECT_EQ(bridge->command(), kCommand);
		}
		// In the last row the buffer is already allocated when the lookup fails, so a missing
		// release would show here.
		EXPECT_EQ(fw.verify(), "");
	}
}
