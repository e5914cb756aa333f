// Firmware values as text for people: numbers in hex, byte strings quoted
// with their other bytes escaped. Shared by dmiscan, the fuzzers and tests.
#pragma once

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
