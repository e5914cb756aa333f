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

// In double quotes: \" \\ \n \t, printable ASCII as it is, other bytes as \xNN.
inline std::string quote(std::string_view bytes)
{
    std::string out = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        }
    }
    out += '"';
    return out;
}

}  // namespace fw
