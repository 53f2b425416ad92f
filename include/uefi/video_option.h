/*
 * The graphics request read from the "video" option (its value after
 * "efifb:"), applied by the graphics set-up.
 */
#ifndef TOVAK_UEFI_VIDEO_OPTION_H
#define TOVAK_UEFI_VIDEO_OPTION_H

#include <stddef.h>
#include <stdint.h>

/* Kinds of request. */
constexpr uint32_t GRAPHICS_OPTION_NONE = 0;        /* the current mode remains */
constexpr uint32_t GRAPHICS_OPTION_MODE = 1;        /* "mode=N" */
constexpr uint32_t GRAPHICS_OPTION_RESOLUTION = 2;  /* "WxH", "WxH-rgb", "WxH-bgr", "WxH-depth" */
constexpr uint32_t GRAPHICS_OPTION_AUTO = 3;        /* "auto": the largest area, then depth */
constexpr uint32_t GRAPHICS_OPTION_LIST = 4;        /* "list": show the modes, wait for a key */

/* pixel_format of a resolution request that takes any format. */
constexpr int32_t GRAPHICS_PIXEL_FORMAT_ANY = -1;

/*
 * Fields that the request in force does not use keep what an earlier
 * request left; a resolution request writes all of them.
 */
struct graphics_option_record {
	uint32_t kind;
	uint32_t mode_or_width;  /* the mode number, or the width in pixels */
	uint32_t height;
	int32_t pixel_format;    /* 0 rgb, 1 bgr, GRAPHICS_PIXEL_FORMAT_ANY */
	uint8_t depth;           /* bits per pixel; 0 means any */
};
static_assert(offsetof(graphics_option_record, mode_or_width) == 4, "graphics_option layout");
static_assert(offsetof(graphics_option_record, height) == 8, "graphics_option layout");
static_assert(offsetof(graphics_option_record, pixel_format) == 12, "graphics_option layout");
static_assert(offsetof(graphics_option_record, depth) == 16, "graphics_option layout");

extern "C" {

/* Zero (GRAPHICS_OPTION_NONE) from the image load on. */
extern graphics_option_record graphics_option;

/* Reads the comma-separated items of text into graphics_option; later items win. */
void parse_video_option(const char *text);
/* 1 when text begins with prefix (case-sensitive), else 0. */
int starts_with(const char *text, const char *prefix);

}

#endif
