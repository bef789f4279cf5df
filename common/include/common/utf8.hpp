#pragma once
// UTF-8 text by code points (never bytes), Vietnamese case and HTML escaping.
#include <cstddef>
#include <string>
#include <string_view>

namespace somnara {

// Number of code points. A malformed byte counts as one code point.
size_t utf8_length(std::string_view s);
// The first n code points; never splits a character.
std::string utf8_cut(std::string_view s, size_t n);
// Code points [start, start + n).
std::string utf8_substr(std::string_view s, size_t start, size_t n = std::string_view::npos);
// Byte offset of code point index i (s.size() when past the end).
size_t utf8_offset(std::string_view s, size_t i);
// Replaces malformed sequences with U+FFFD.
std::string utf8_sanitize(std::string_view s);
// Case mapping with Vietnamese rules (ICU).
std::string utf8_lower(std::string_view s);
std::string utf8_upper(std::string_view s);
// Letters without their diacritics ("Nằm ngửa" -> "Nam ngua", "Đ" -> "D"): decomposed, combining
// marks dropped, recomposed. A precomposed Vietnamese text keeps its number of code points.
std::string utf8_remove_diacritics(std::string_view s);
// Strips leading and trailing whitespace (ASCII and Unicode spaces) like Python's str.strip().
std::string utf8_strip(std::string_view s);
// HTML escaping of &, <, >, " and ' (as &amp; &lt; &gt; &quot; &#x27;).
std::string html_escape(std::string_view s);

}  // namespace somnara
