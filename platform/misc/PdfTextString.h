#pragma once
// PDF text strings to UTF-8: UTF-16BE when the bytes start with the
// byte-order mark FE FF, PDFDocEncoding otherwise. Undefined codes and broken
// UTF-16 (a lone surrogate, an odd last byte) become U+FFFD, so the result is
// always valid UTF-8.

#include <string>
#include <string_view>

namespace platform::misc {

std::string pdfTextStringToUtf8(std::string_view bytes);

// Appends one code point as UTF-8 (U+FFFD for a surrogate or a value past
// U+10FFFF).
void appendUtf8(std::string &out, char32_t cp);

} // namespace platform::misc
