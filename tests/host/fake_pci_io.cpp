// The PCI I/O fake (fake_pci_io.h).

#include "fake_pci_io.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace fake {

namespace {

// Models a PCI device whose configuration space is a byte array, filled by the constructor and
// offered under a new handle. Both configuration callbacks go through config_access first and
// touch the array only when it returns true. The log text begins with the handle, and disconnected
// looks for that same prefix among the DisconnectController calls, so a change to its form must
// match what the firmware logs there.
std::string handle_detail(EFI_HANDLE handle)
{
	char text[32];
	snprintf(text, sizeof(text), "handle=%p ", handle);
	return text;
}

// Returns true when the caller may go on with the access; on false, *status holds what the
// callback must return.
bool config_access(PciDevice *pci, const char *name, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
		   UINTN count, VOID *buffer, EFI_STATUS *status)
{
	FakeFirmware *fw = FakeFirmware::current();
	std::string detail = handle_detail(pci->handle) + "offset=" + std::to_string(offset);
	if (fw->enter(name, detail, status, true))
		return false;
	// Offsets 4 and 6 can pass, 5 is refused as misuse.
	if (width != EfiPciIoWidthUint16 || count != 1 || offset % 2 || offset >= sizeof(pci->config) || !buffer) {
		fw->misuse(std::string(name) + " other than one aligned 16-bit word: " + detail);
		*status = EFI_INVALID_PARAMETER;
		return false;
	}
	return true;
}

EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
		       VOID *buffer)
{
	PciDevice *pci = reinterpret_cast<PciDevice *>(self);
	EFI_STATUS status;
	if (!config_access(pci, "PciIo.Pci.Read", width, offset, count, buffer, &status))
		return status;
	memcpy(buffer, pci->config + offset, 2);
	return EFI_SUCCESS;
}

EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
			VOID *buffer)
{
	PciDevice *pci = reinterpret_cast<PciDevice *>(self);
	EFI_STATUS status;
	if (!config_access(pci, "PciIo.Pci.Write", width, offset, count, buffer, &status))
		return status;
	memcpy(pci->config + offset, buffer, 2);
	// Counts completed writes only; a refused or failed one has returned above.
	++pci->writes;
	return EFI_SUCCESS;
}

EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function)
{
	PciDevice *pci = reinterpret_cast<PciDevice *>(self);
	EFI_STATUS status;
	if (FakeFirmware::current()->enter("PciIo.GetLocation", handle_detail(pci->handle), &status, true))
		return status;
	// All four are checked before the first store, so a refused call changes none of them.
	if (!segment || !bus || !device || !function)
		return EFI_INVALID_PARAMETER;
	*segment = 0;
	*bus = pci->bus;
	*device = pci->device;
	*function = 0;
	return EFI_SUCCESS;
}

}  // namespace

PciDevice::PciDevice(FakeFirmware &fw, uint32_t bus_number, uint32_t device_number, uint16_t class_word,
		     uint16_t command)
	: protocol(), bus(bus_number), device(device_number)
{
	protocol.Pci.Read = config_read;
	protocol.Pci.Write = config_write;
	protocol.GetLocation = get_location;
	// Low byte first, as configuration space is laid out: a class word of 0x0300 is stored as 00
	// 03.
	config[PCI_CLASS_WORD_OFFSET] = uint8_t(class_word);
	config[PCI_CLASS_WORD_OFFSET + 1] = uint8_t(class_word >> 8);
	config[PCI_COMMAND_OFFSET] = uint8_t(command);
	config[PCI_COMMAND_OFFSET + 1] = uint8_t(command >> 8);
	handle = fw.new_handle();
	fw.install(handle, EFI_PCI_IO_PROTOCOL_GUID, &protocol);
}

bool PciDevice::disconnected(const FakeFirmware &fw) const
{
	// The text ends in a space, so handle 0x10 does not match a call logged for 0x100.
	std::string detail = handle_detail(handle);
	for (const Call &c : fw.calls()) {
		if (c.name == "DisconnectController" && c.detail.compare(0, detail.size(), detail) == 0)
			return true;
	}
	return false;
}

}  // namespace fake
