#pragma once
// Text helpers that count and compare the way our stored data was written:
// lengths and slices in code points, whitespace and case by Unicode rules.
#include <string>
#include <string_view>
#include <vector>

namespace kav {

// Decodes the code point at s[i] and advances i; an invalid byte decodes as
// U+FFFD and advances one byte (ok is set false).
char32_t decode_utf8_at(std::string_view s, size_t& i, bool& ok);
void append_utf8(std::string& out, char32_t cp);

std::u32string utf8_to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string u32_to_utf8(std::u32string_view s);
std::string sanitize_utf8(std::string_view s);   // replaces invalid sequences with U+FFFD
bool is_valid_utf8(std::string_view s);

size_t cp_length(std::string_view s);
// Slice by code points, with the bounds clamped like a Python slice.
std::string cp_slice(std::string_view s, size_t start, size_t len = std::string::npos);

bool is_unicode_space(char32_t c);
std::string strip(std::string_view s);   // Unicode whitespace, both ends
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string_view trim_ascii(std::string_view s);
std::string to_lower(std::string_view s);  // Unicode-aware for the common scripts
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);
// Splits on runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool starts_with_icase(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace kav
