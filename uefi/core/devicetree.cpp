// The devicetree for the kernel and the way out of the firmware.
//
// The tree comes from a "dtb=" file (only while Secure Boot is off: a file
// on the boot volume must not replace what the firmware vouches for), else
// from the firmware's configuration table, else it is built empty. It is
// rebuilt into one fresh 2 MiB buffer, gets the stub's /chosen properties,
// and goes with the kernel to the bare path once boot services are left.

#include <string.h>

#include <libfdt.h>

#include "efi/boot_services.h"
#include "efi/system_table.h"
#include "uefi/boot_options.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/devicetree.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware.h"
#include "uefi/handover.h"
#include "uefi/load_files.h"
#include "uefi/memory_services.h"
#include "uefi/secure_boot.h"

namespace {

// A source tree: its address and byte size. Whether there is one is kept
// apart from the address: a "dtb=" file may lie in pages at address 0.
struct devicetree_source {
	const void *address;
	uint32_t size;
	bool present;
	bool from_command_line;  // pages of the "dtb=" loader, given back on failure
};

uint32_t address_of(const void *p)
{
	return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Written now with the lengths the exit callback overwrites in place.
constexpr uint64_t unknown_u64 = ~0ull;
constexpr uint32_t unknown_u32 = ~0u;

// A "dtb=" file replaces the firmware's tree only with Secure Boot off.
// EFI_SUCCESS when the choice is made (source may still be empty).
EFI_STATUS load_command_line_devicetree(EFI_LOADED_IMAGE_PROTOCOL *image, const char *command_line,
					devicetree_source *source)
{
	if (query_secure_boot_state() != SECURE_BOOT_DISABLED) {
		if (command_line && strstr(command_line, "dtb="))
			log_printf(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
		return EFI_SUCCESS;
	}

	uint32_t address = 0;
	uint32_t size = 0;
	EFI_STATUS status = load_files_from_command_line(image, u"dtb=", 8, 0xffffffff, 0xffffffff,
							 &address, &size);
	if (status == EFI_NOT_READY)
		return EFI_SUCCESS;
	if (status != EFI_SUCCESS) {
		log_printf(LOG_ERROR "ERROR: Failed to load device tree!\n");
		return status;
	}
	source->address = reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
	source->size = size;
	source->present = true;
	source->from_command_line = true;
	return EFI_SUCCESS;
}

// Fills buffer from source, or with the empty tree when there is none.
bool open_devicetree(const devicetree_source &source, void *buffer)
{
	if (!source.present) {
		if (fdt_create_empty_tree(buffer, DEVICETREE_BUFFER_BYTES) < 0)
			return false;
		fdt32_t two = cpu_to_fdt32(2);
		int root = fdt_path_offset(buffer, "/");
		fdt_setprop(buffer, root, "#address-cells", &two, sizeof(two));
		fdt_setprop(buffer, root, "#size-cells", &two, sizeof(two));
		return true;
	}

	if (fdt_check_header(source.address) != 0) {
		log_printf(LOG_ERROR "ERROR: Device Tree header not valid!\n");
		return false;
	}
	if (source.size != 0 && source.size < fdt_totalsize(source.address)) {
		log_printf(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
		return false;
	}
	return fdt_open_into(source.address, buffer, DEVICETREE_BUFFER_BYTES) >= 0;
}

// The reservations of the source are the firmware's business, not the kernel's.
void delete_memory_reservations(void *fdt)
{
	for (int i = fdt_num_mem_rsv(fdt) - 1; i >= 0; --i)
		fdt_del_mem_rsv(fdt, i);
}

// /chosen with the command line and the stub's properties; the memory-map
// ones hold placeholders of their final lengths.
bool write_chosen(void *fdt, const char *command_line)
{
	int node = fdt_subnode_offset(fdt, 0, "chosen");
	if (node < 0)
		node = fdt_add_subnode(fdt, 0, "chosen");
	if (node < 0)
		return false;

	if (command_line && command_line[0] != '\0' &&
	    fdt_setprop(fdt, node, "bootargs", command_line, strlen(command_line) + 1) < 0)
		return false;

	// Adding a property to /chosen moves only what follows the node's own
	// start, so its offset still holds: looking it up again would walk the
	// whole tree in front of it once more.
	fdt64_t table = cpu_to_fdt64(address_of(system_table));
	fdt64_t map_start = cpu_to_fdt64(unknown_u64);
	fdt32_t unknown = cpu_to_fdt32(unknown_u32);
	return fdt_setprop(fdt, node, "tovak,uefi-system-table", &table, sizeof(table)) >= 0 &&
	       fdt_setprop(fdt, node, "tovak,uefi-mmap-start", &map_start, sizeof(map_start)) >= 0 &&
	       fdt_setprop(fdt, node, "tovak,uefi-mmap-size", &unknown, sizeof(unknown)) >= 0 &&
	       fdt_setprop(fdt, node, "tovak,uefi-mmap-desc-size", &unknown, sizeof(unknown)) >= 0 &&
	       fdt_setprop(fdt, node, "tovak,uefi-mmap-desc-ver", &unknown, sizeof(unknown)) >= 0;
}

// Rebuilds the tree in buffer. False, with the message, when it cannot be done.
bool rebuild_devicetree(const devicetree_source &source, void *buffer, const char *command_line)
{
	if (open_devicetree(source, buffer)) {
		delete_memory_reservations(buffer);
		if (write_chosen(buffer, command_line)) {
			fdt_pack(buffer);
			return true;
		}
	}
	log_printf(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
	return false;
}

// The end of every failure while the firmware can still be used: the
// "dtb=" pages (a table's tree is the firmware's) and the runtime buffer
// go back.
EFI_STATUS give_up(const devicetree_source &source, const exit_boot_context &context)
{
	if (source.from_command_line)
		free_page_range(source.size, address_of(source.address));
	if (!novamap_flag)
		system_table->BootServices->FreePool(context.runtime_descriptors);
	log_printf(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
	return EFI_LOAD_ERROR;
}

}  // namespace

extern "C" {

const void *find_firmware_devicetree(uint32_t *size)
{
	const void *fdt = find_configuration_table(EFI_DTB_TABLE_GUID);
	if (!fdt)
		return nullptr;
	if (fdt_check_header(fdt) != 0) {
		log_printf(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
		return nullptr;
	}
	*size = fdt_totalsize(fdt);
	return fdt;
}

EFI_STATUS build_devicetree_and_start_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
					     uint32_t kernel_destination, const char *command_line)
{
	exit_boot_context context = {};
	uint32_t descriptor_size = 0;
	uint32_t descriptor_version = 0;
	if (!novamap_flag) {
		EFI_STATUS status = allocate_runtime_map_buffer(&context.runtime_descriptors,
								&context.runtime_capacity,
								&descriptor_size, &descriptor_version);
		if (EFI_ERROR(status)) {
			log_printf(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
			log_printf(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
			return status;
		}
	}

	devicetree_source source = {nullptr, 0, false, false};
	if (EFI_ERROR(load_command_line_devicetree(image, command_line, &source)))
		return give_up(source, context);
	if (source.from_command_line) {
		log_printf(LOG_INFO "Using DTB from command line\n");
	} else {
		source.address = find_firmware_devicetree(&source.size);
		source.present = source.address != nullptr;
		if (source.present)
			log_printf(LOG_INFO "Using DTB from configuration table\n");
		else
			log_printf(LOG_INFO "Generating empty DTB\n");
	}

	log_printf(LOG_INFO "Exiting boot services...\n");

	uint32_t buffer = 0;
	if (EFI_ERROR(allocate_pages_below(DEVICETREE_BUFFER_BYTES, &buffer, 0xffffffff))) {
		log_printf(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
		return give_up(source, context);
	}
	void *fdt = reinterpret_cast<void *>(static_cast<uintptr_t>(buffer));
	if (!rebuild_devicetree(source, fdt, command_line)) {
		free_page_range(DEVICETREE_BUFFER_BYTES, buffer);
		return give_up(source, context);
	}

	context.new_devicetree = buffer;
	if (EFI_ERROR(leave_boot_services(image_handle, &context, record_final_memory_map))) {
		// Past the first ExitBootServices call the firmware is not to be
		// used again: no message, nothing given back.
		if (boot_services_exit_started)
			return EFI_LOAD_ERROR;
		log_printf(LOG_ERROR "ERROR: Exit boot services failed.\n");
		free_page_range(DEVICETREE_BUFFER_BYTES, buffer);
		return give_up(source, context);
	}

	// Boot services are gone: only runtime services from here on.
	enter_runtime_virtual_map(&context, descriptor_size, descriptor_version);
	record_cpu_state_before_handoff();
	uefi_handover_entry(kernel_destination, fdt, fdt32_ld(&static_cast<const fdt_header *>(fdt)->totalsize));
}

}
