// The display rule for native texts, the same on every system: what is not valid
// text, and anything that would break the one line a text is shown on, shows as
// U+FFFD. Only the decoding of native text differs (native_text.cpp per system).
#include "platform/native_text.h"

#include <charconv>

#include "platform/native_text_decoding.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points that would break a text's single line or move the cursor: the C0
// and C1 controls, DEL, and the line and paragraph separators.
bool BreaksTheLine(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

NativeString DecimalText(long long value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return NativeString(digits, result.ptr);
}

std::string DisplayUtf8(const NativeString& text) {
  // Most names are plain printable ASCII, shown as they are: one scan and one
  // copy, as this runs for every entry the job looks at.
  bool plain = true;
  for (const NativeChar c : text) {
    if (c < 0x20 || c >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text.begin(), text.end());

  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = DecodeCodePoint(text, at, code);
    if (length == 0 || BreaksTheLine(code)) {
      AppendUtf8(shown, kReplacement);
      at += length == 0 ? 1 : length;
    } else {
      AppendUtf8(shown, code);
      at += length;
    }
  }
  return shown;
}
