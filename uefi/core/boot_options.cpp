// The options of the command line that concern the stub: a tokenizer over
// a private, writable copy of the line, and the names that set the boot
// option flags. Unknown options, options without the value they need and
// unknown "efi" items are ignored, silently. "nokaslr" and the "efi" item
// "nochunk" are accepted: their flags record them and nothing reads them.

#include <string.h>

#include "uefi/boot_options.h"
#include "uefi/char_class.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/video_option.h"

// The flags stand in the image's initialised data, next to each other.
extern "C" {
__attribute__((section(".data.boot_option_flags"))) uint8_t nokaslr_flag = 1;
__attribute__((section(".data.boot_option_flags"))) uint8_t efi_option_flag = 0;
__attribute__((section(".data.boot_option_flags"))) uint8_t noinitrd_flag = 0;
__attribute__((section(".data.boot_option_flags"))) uint8_t nochunk_flag = 0;
__attribute__((section(".data.boot_option_flags"))) uint8_t novamap_flag = 0;
__attribute__((section(".data.boot_option_flags"))) uint8_t disable_early_pci_dma_flag = 0;
}

namespace {

// The longest text the parser looks at; the rest is cut off, silently.
constexpr size_t max_option_text = 1023;

void apply_efi_items(const char *items)
{
	if (option_list_has(items, "novamap"))
		novamap_flag |= 1;
	efi_option_flag = 0;
	if (option_list_has(items, "disable_early_pci_dma"))
		disable_early_pci_dma_flag = 1;
	// Tested second, so within one value it wins whatever the order.
	if (option_list_has(items, "no_disable_early_pci_dma"))
		disable_early_pci_dma_flag = 0;
	if (option_list_has(items, "debug"))
		log_threshold = LOG_THRESHOLD_DEBUG;
	if (option_list_has(items, "nochunk"))
		nochunk_flag = 1;
}

// Acts on one option; false for "--" without a value, which ends the
// options ("--=..." is an unknown option).
bool apply_option(const char *name, const char *value)
{
	if (!strcmp(name, "--"))
		return value != nullptr;
	if (!strcmp(name, "nokaslr")) {
		nokaslr_flag = 1;
	} else if (!strcmp(name, "quiet")) {
		log_threshold = LOG_THRESHOLD_QUIET;
	} else if (!strcmp(name, "noinitrd")) {
		noinitrd_flag = 1;
	} else if (!strcmp(name, "efi")) {
		if (value)
			apply_efi_items(value);
	} else if (!strcmp(name, "video")) {
		if (value && starts_with(value, "efifb:"))
			parse_video_option(value + 6);
	}
	return true;
}

}  // namespace

extern "C" {

char *skip_whitespace(char *text)
{
	while (char_is_space(*text))
		text++;
	return text;
}

char *split_next_param(char *position, char **name, char **value)
{
	char *token = position;
	bool opened_quoted = *token == '"';
	if (opened_quoted)
		token++;

	// Only the first "=" past the token's first byte splits it; quotes
	// toggle quoting wherever they stand, and only unquoted white space
	// ends the token.
	bool quoting = opened_quoted;
	size_t split = 0;
	size_t i = 0;
	for (; token[i]; i++) {
		char c = token[i];
		if (!quoting && char_is_space(c))
			break;
		if (!split && c == '=' && i > 0)
			split = i;
		else if (c == '"')
			quoting = !quoting;
	}
	const size_t length = i;
	const bool at_space = token[length] != '\0';

	*name = token;
	if (!split) {
		*value = nullptr;
	} else {
		token[split] = '\0';
		char *v = token + split + 1;
		if (*v == '"') {
			v++;
			if (token[length - 1] == '"')
				token[length - 1] = '\0';
		}
		*value = v;
	}
	if (opened_quoted && length > 0 && token[length - 1] == '"')
		token[length - 1] = '\0';

	char *next = token + length;
	if (at_space)
		*next++ = '\0';
	return skip_whitespace(next);
}

int option_list_has(const char *list, const char *word)
{
	const size_t n = strlen(word);
	for (const char *item = list;;) {
		if (!strncmp(item, word, n) && (item[n] == ',' || item[n] == '\0'))
			return 1;
		item = strchr(item, ',');
		if (!item)
			return 0;
		item++;
	}
}

uint32_t efi_option_flag_inverse(void)
{
	return efi_option_flag ^ 1u;
}

EFI_STATUS apply_boot_options(const char *text)
{
	if (!text)
		return EFI_SUCCESS;

	const size_t n = strnlen(text, max_option_text);
	char *copy;
	EFI_STATUS status = system_table->BootServices->AllocatePool(
		EfiLoaderData, n + 1, reinterpret_cast<VOID **>(&copy));
	if (EFI_ERROR(status))
		return status;
	memcpy(copy, text, n);
	copy[n] = '\0';

	for (char *position = skip_whitespace(copy); *position;) {
		char *name;
		char *value;
		position = split_next_param(position, &name, &value);
		if (!apply_option(name, value))
			break;
	}

	system_table->BootServices->FreePool(copy);
	return EFI_SUCCESS;
}

}
