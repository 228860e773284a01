// Native text on POSIX: paths and names are bytes, shown as UTF-8 where they are.
#include "platform/native_text.h"
#include "platform/native_text_decoding.h"
#include "platform/utf8_decoding.h"

std::size_t DecodeCodePoint(const NativeString& text, std::size_t at, char32_t& code) {
  return DecodeUtf8At(text, at, code);
}

NativeString NativeFromUtf8(const std::string& text) { return text; }
