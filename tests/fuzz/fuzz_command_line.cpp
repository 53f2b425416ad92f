// The load options, as any bytes, through the conversion to the command
// line and then through the option parser: the line must be valid UTF-8 in
// a pool of the reported size, the parser must leave it as it was and set
// only the values its flags can take, and every pool but the line's must
// be given back. The same bytes also go to the parser directly as 8-bit
// text, which reaches bytes the conversion never writes (a lone 0xA0).

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fake_firmware.h"
#include "stub_test_support.h"
#include "uefi/boot_options.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/video_option.h"

namespace {

fake::FakeFirmware &firmware()
{
	static fake::Options options = [] {
		fake::Options o;
		o.arena_bytes = 1u << 20;
		return o;
	}();
	static fake::FakeFirmware *fw = new fake::FakeFirmware(options);
	return *fw;
}

// Standard UTF-8, no surrogates, no overlong forms.
bool valid_utf8(const char *text)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
	while (*p) {
		uint32_t c = *p;
		int n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
		if (n < 0)
			return false;
		uint32_t code = n == 0 ? c : c & (0x3f >> n);
		for (int i = 1; i <= n; i++) {
			if ((p[i] & 0xc0) != 0x80)
				return false;
			code = (code << 6) | (p[i] & 0x3f);
		}
		static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
		if (code < least[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
			return false;
		p += n + 1;
	}
	return true;
}

void check_parser(const char *text)
{
	stub_test::reset_option_flags();
	const std::string before = text;
	if (apply_boot_options(text) != EFI_SUCCESS)
		abort();
	if (before != text)
		abort();
	if (log_threshold != LOG_THRESHOLD_DEFAULT && log_threshold != LOG_THRESHOLD_QUIET &&
	    log_threshold != LOG_THRESHOLD_DEBUG)
		abort();
	if (nokaslr_flag != 1 || efi_option_flag > 1 || noinitrd_flag > 1 || nochunk_flag > 1 ||
	    novamap_flag > 1 || disable_early_pci_dma_flag > 1)
		abort();
	if (graphics_option.kind > GRAPHICS_OPTION_LIST)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fake::FakeFirmware &fw = firmware();
	fw.clear_calls();
	fw.clear_console();
	// Quiet: the over-long line's message would only slow the run down.
	log_threshold = LOG_THRESHOLD_QUIET;

	// An exact-size copy, so that a read past LoadOptionsSize is caught;
	// an empty input stands for LoadOptions NULL.
	void *options = size ? malloc(size) : nullptr;
	if (size)
		memcpy(options, data, size);
	fw.loaded_image().LoadOptions = options;
	fw.loaded_image().LoadOptionsSize = uint32_t(size);

	int32_t line_size = -1;
	char *line = load_options_to_utf8(&fw.loaded_image(), &line_size);
	if (!line || line_size < 1 || line_size > 1024 || fw.pool_size(line) != uint32_t(line_size))
		abort();
	if (strlen(line) >= size_t(line_size) || !valid_utf8(line))
		abort();
	check_parser(line);
	fw.boot_services()->FreePool(line);

	std::string text(reinterpret_cast<const char *>(data), size);
	check_parser(text.c_str());

	if (!fw.pools().empty() || fw.verify() != "")
		abort();
	free(options);
	stub_test::reset_option_flags();
	return 0;
}
