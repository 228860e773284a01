// Resource numbers shared by tervik.rc and the window code.
#pragma once

#define IDI_TERVIK 1
#define IDR_BACKGROUND 101
#define IDR_GLYPH_ABORT 102
#define IDR_GLYPH_ABORT_DISABLED 103
#define IDR_GLYPH_OK 104
#define IDR_GLYPH_OK_DISABLED 105
