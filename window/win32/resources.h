// Resource numbers shared by tervik.rc and the window code.
#pragma once

#define IDI_TERVIK 1
#define IDR_BACKGROUND 101
#define IDR_GLYPH_ABORT 102
#define IDR_GLYPH_ABORT_DISABLED 103
#define IDR_GLYPH_OK 104
#define IDR_GLYPH_OK_DISABLED 105
// The same four glyphs at 27 pixels (144 dpi) and at 36 pixels (192 dpi).
#define IDR_GLYPH_ABORT_27 111
#define IDR_GLYPH_ABORT_DISABLED_27 112
#define IDR_GLYPH_OK_27 113
#define IDR_GLYPH_OK_DISABLED_27 114
#define IDR_GLYPH_ABORT_36 121
#define IDR_GLYPH_ABORT_DISABLED_36 122
#define IDR_GLYPH_OK_36 123
#define IDR_GLYPH_OK_DISABLED_36 124
