// The load options to the 8-bit command line. A first walk over the UTF-16
// units counts the UTF-8 bytes that the line will take, with the rules of
// the formatter's "%ls" conversion, and finds where an over-long line is
// cut; the formatter then writes exactly that many bytes.

#include "uefi/char_class.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/formatter.h"
#include "uefi/measure.h"

namespace {

bool is_high_surrogate(uint32_t unit)
{
	return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(uint32_t unit)
{
	return unit >= 0xdc00 && unit <= 0xdfff;
}

// The UTF-8 bytes of the line in the units, at most COMMAND_LINE_MAX_BYTES.
// Only characters below U+0080 quote or serve as the cut point: white
// space between double quotes never does, nor does U+00A0.
uint32_t count_line_bytes(const CHAR16 *units, uint32_t unit_count)
{
	uint32_t count = 0;
	uint32_t cut = 0;
	bool quoting = false;

	for (uint32_t i = 0; i < unit_count; i++) {
		const uint32_t unit = units[i];
		if (unit < 0x80) {
			if (unit == '\0' || unit == '\n')
				break;
			if (unit == '"')
				quoting = !quoting;
			else if (!quoting && char_is_space(char(unit)))
				cut = count;
			count += 1;
		} else if (unit < 0x800) {
			count += 2;
		} else if (!is_high_surrogate(unit)) {
			// A lone low surrogate becomes U+FFFD: 3 bytes as well.
			count += 3;
		} else if (i + 1 == unit_count) {
			// A high surrogate as the last unit is dropped.
		} else if (is_low_surrogate(units[i + 1])) {
			count += 4;
			i++;
		} else {
			// U+FFFD in its place; the next unit is taken by itself.
			count += 3;
		}

		if (count > COMMAND_LINE_MAX_BYTES) {
			log_printf(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", int(cut));
			return cut;
		}
	}
	return count;
}

}  // namespace

extern "C" {

char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *image, int32_t *size)
{
	const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);
	const uint32_t options_size = image->LoadOptionsSize;

	// Every byte of the load options is measured, also those after the
	// end of the line. There is nothing to measure without options.
	if (options && options_size != 0)
		measure_tagged_data(uint32_t(uintptr_t(options)), options_size, MEASURE_EVENT_LOAD_OPTIONS);

	const uint32_t count = options ? count_line_bytes(options, options_size / 2) : 0;

	char *line;
	EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, count + 1,
								     reinterpret_cast<VOID **>(&line));
	if (EFI_ERROR(status))
		return nullptr;

	format_text(line, count + 1, "%.*ls", int(count), options);
	*size = int32_t(count + 1);
	return line;
}

void adjust_load_options(CHAR16 **, UINT32 *)
{
}

}
