// Records through a byte string, between this program's own processes (a
// fleet's workers and their parent): fields of a 32-bit length (host order:
// both ends are this program on this machine) and their bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace dmiscan::wire {

inline void put(std::string &out, std::string_view s)
{
    const uint32_t n = uint32_t(s.size());
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    out += s;
}
inline void put_number(std::string &out, uint64_t v) { put(out, std::to_string(v)); }

// Reads the field at `at` into s; false (s untouched) past the end.
inline bool take(std::string_view in, size_t &at, std::string &s)
{
    uint32_t n = 0;
    if (at + sizeof n > in.size())
        return false;
    std::memcpy(&n, in.data() + at, sizeof n);
    if (at + sizeof n + n > in.size())
        return false;
    s.assign(in.substr(at + sizeof n, n));
    at += sizeof n + n;
    return true;
}
inline std::string take(std::string_view in, size_t &at)
{
    std::string s;
    take(in, at, s);
    return s;
}
inline uint64_t take_number(std::string_view in, size_t &at)
{
    const std::string s = take(in, at);
    return s.empty() ? 0 : std::stoull(s);
}

}  // namespace dmiscan::wire
