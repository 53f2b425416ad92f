// A PCI device for the host tests: an EFI_PCI_IO_PROTOCOL on its own
// handle of the fake firmware, with a location and a 256-byte
// configuration space (class word and command register set by the test).
// Its calls log themselves among the firmware's ("PciIo.GetLocation",
// "PciIo.Pci.Read", "PciIo.Pci.Write"), where fail() reaches them too.
// Configuration access must be one 16-bit word at a time, as the stub
// makes it; anything else is reported as misuse.

#ifndef TOVAK_TESTS_FAKE_PCI_IO_H
#define TOVAK_TESTS_FAKE_PCI_IO_H

#include <cstdint>
#include <vector>

#include "efi/pci_io.h"
#include "fake_firmware.h"

namespace fake {

// The protocol table comes first, so the This pointer is the fake.
struct PciDevice {
	EFI_PCI_IO_PROTOCOL protocol;
	EFI_HANDLE handle = nullptr;
	uint32_t bus;
	uint32_t device;
	uint8_t config[256] = {};
	int writes = 0;  // Pci.Write calls that changed the space

	// Installs itself on a new handle of fw.
	PciDevice(FakeFirmware &fw, uint32_t bus, uint32_t device, uint16_t class_word, uint16_t command);
	PciDevice(const PciDevice &) = delete;
	PciDevice &operator=(const PciDevice &) = delete;

	uint16_t word(uint32_t offset) const { return uint16_t(config[offset] | config[offset + 1] << 8); }
	uint16_t command() const { return word(PCI_COMMAND_OFFSET); }
	// DisconnectController was called on the handle.
	bool disconnected(const FakeFirmware &fw) const;
};

}  // namespace fake

#endif
