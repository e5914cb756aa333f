// Firmware values as text for people: numbers in hex, byte strings quoted
// with their other bytes escaped. Shared by dmiscan, the fuzzers and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace fw {

// "0x" and at least `width` hex digits.
inline std::string hex(uint64_t v, int width = 0)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", width, (unsigned long long)v);
    return buf;
}

// The value of a hex digit (either case), -1 for any other character.
constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Bytes as text: \\ \n \t, printable ASCII as it is, other bytes as \xNN;
// inside quotes a double quote is \" as well. keep_backslash: a message of
// this program's own words around echoed bytes, whose backslashes are its
// own (\x0d in an instruction): only the bytes a terminal could act on change.
inline void escape_into(std::string &out, std::string_view bytes, bool in_quotes, bool keep_backslash = false)
{
    static const char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' && keep_backslash) {
            out += c;
        } else if (c == '\\' || (in_quotes && c == '"')) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    }
}

// The length of the UTF-8 character at s[i] (a lead byte), 0 when no valid
// one starts there: overlong forms, surrogates and values past U+10FFFF are
// not UTF-8.
inline size_t utf8_char(std::string_view s, size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0)
        n = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0)
        n = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0)
        n = 4, cp = b & 0x07;
    else
        return 0;
    if (n > s.size() - i)
        return 0;
    for (size_t k = 1; k < n; k++) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// utf8_char(), but only a character that is text: not a C1 control
// (U+0080..U+009F, written C2 80..C2 9F).
inline size_t utf8_text_char(std::string_view s, size_t i)
{
    const size_t n = utf8_char(s, i);
    if (n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)
        return 0;
    return n;
}

// escape(), but a UTF-8 character that is text stays as it is: for values
// people read in a UTF-8 terminal or file (-s), where "Soci\xc3\xa9t\xc3\xa9"
// helps nobody. Still reversible: \\ \n \t \xNN are the only escapes.
inline std::string escape_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            if (const size_t n = utf8_text_char(bytes, i)) {
                out.append(bytes.substr(i, n));
                i += n;
                continue;
            }
        escape_into(out, bytes.substr(i, 1), false);
        i++;
    }
    return out;
}

inline std::string escape(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    escape_into(out, bytes, false);
    return out;
}

// A message line that echoes what it was given (argv, a file's name and
// content): no control byte or other non-ASCII byte raw, backslashes kept.
inline std::string escape_message(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    escape_into(out, line, false, true);
    return out;
}

// escape() between double quotes.
inline std::string quote(std::string_view bytes)
{
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    escape_into(out, bytes, true);
    out += '"';
    return out;
}

}  // namespace fw
