// Stopping PCI bus-master DMA before the stub leaves the firmware, so that
// no device keeps writing into memory that the kernel is about to own.
// Two passes over the PCI I/O handles: the firmware's drivers are
// disconnected from every device off bus 0 except a VGA-compatible
// display, whose driver may still be drawing the console; then every
// PCI-to-PCI bridge has Bus Master Enable cleared, which cuts off whatever
// lies behind it. Failures print and the exit from boot services goes on.

#include "efi/boot_services.h"
#include "efi/pci_io.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/pci_dma.h"

namespace {

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
	EFI_PCI_IO_PROTOCOL *pci = nullptr;
	EFI_STATUS status = system_table->BootServices->HandleProtocol(
		handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID **>(&pci));
	return EFI_ERROR(status) ? nullptr : pci;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value)
{
	return !EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

void disconnect_device(EFI_HANDLE handle)
{
	EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
	if (!pci)
		return;
	UINTN segment, bus, device, function;
	if (EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
		return;
	uint16_t class_word;
	if (!read_config_word(pci, PCI_CLASS_WORD_OFFSET, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA)
		return;
	system_table->BootServices->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_master(EFI_HANDLE handle)
{
	EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
	if (!pci)
		return;
	uint16_t class_word, command;
	if (!read_config_word(pci, PCI_CLASS_WORD_OFFSET, &class_word) || class_word != PCI_CLASS_BRIDGE_P2P)
		return;
	if (!read_config_word(pci, PCI_COMMAND_OFFSET, &command) || !(command & PCI_COMMAND_BUS_MASTER))
		return;
	command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
	if (EFI_ERROR(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command)))
		log_printf(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

extern "C" void quiesce_pci_dma(void)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	UINTN handle_bytes = 0;
	EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &handle_bytes,
					     nullptr);
	if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
		return;  // no PCI devices
	if (status != EFI_BUFFER_TOO_SMALL) {
		log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
		return;
	}

	EFI_HANDLE *handles = nullptr;
	if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, handle_bytes, reinterpret_cast<VOID **>(&handles)))) {
		log_printf(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
		return;
	}
	if (EFI_ERROR(bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &handle_bytes,
				       handles))) {
		log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
		bs->FreePool(handles);
		return;
	}

	uint32_t count = handle_bytes / sizeof(EFI_HANDLE);
	for (uint32_t i = 0; i < count; ++i)
		disconnect_device(handles[i]);
	for (uint32_t i = 0; i < count; ++i)
		stop_bridge_bus_master(handles[i]);
	bs->FreePool(handles);
}
