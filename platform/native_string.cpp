// Decimal texts for every platform; the display conversions of POSIX's byte paths.
#include "platform/native_string.h"

#include <charconv>

NativeString DecimalText(long long value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return NativeString(digits, result.ptr);
}

#ifndef _WIN32

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Code points that would break a text's single line or move the cursor: the C0 and
// C1 controls, DEL, and the line and paragraph separators.
bool BreaksTheLine(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

// Length of the well-formed UTF-8 sequence at `text[at]`, with its code point in
// `code`; 0 when the bytes there do not start one (the one byte is then replaced).
std::size_t SequenceAt(const std::string& text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

}  // namespace

std::string DisplayUtf8(const NativeString& text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = SequenceAt(text, at, code);
    if (length == 0 || BreaksTheLine(code)) {
      shown += kReplacement;
      at += length == 0 ? 1 : length;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

NativeString NativeFromUtf8(const std::string& text) { return text; }

#endif
