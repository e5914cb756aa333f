// The one framing between this program's own processes (a fleet's workers
// and their parent): a field is a 32-bit length (host order: both ends are
// this program on this machine) and its bytes. The pool's jobs and results,
// a sink's records (a kind byte, then a field) and a unit's parts are all
// fields.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dmiscan::wire {

inline void put(std::string &out, std::string_view s)
{
    const uint32_t n = uint32_t(s.size());
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    out += s;
}
inline void put_number(std::string &out, uint64_t v) { put(out, std::to_string(v)); }

// n bytes written whole through `write(p, n)`, a call that may write fewer
// (write, pwrite, send: a pipe, a file, a socket), again after EINTR; false
// once it fails or writes nothing.
template <class Write>
bool write_whole(const char *p, size_t n, Write write)
{
    while (n) {
        const auto w = write(p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The field at `at`, if whole: its bytes' offset and length; false when
// `in` ends first (a frame cut by a read's end).
inline bool field_at(std::string_view in, size_t at, size_t &body, size_t &len)
{
    uint32_t n = 0;
    if (at > in.size() || in.size() - at < sizeof n)
        return false;
    std::memcpy(&n, in.data() + at, sizeof n);
    if (in.size() - at - sizeof n < n)
        return false;
    body = at + sizeof n;
    len = n;
    return true;
}

// Reads the field at `at` into s; false (s untouched) past the end.
inline bool take(std::string_view in, size_t &at, std::string &s)
{
    size_t body, len;
    if (!field_at(in, at, body, len))
        return false;
    s.assign(in.substr(body, len));
    at = body + len;
    return true;
}
// Likewise into bytes, copied once from where they lie.
inline bool take(std::string_view in, size_t &at, std::vector<uint8_t> &b)
{
    size_t body, len;
    if (!field_at(in, at, body, len))
        return false;
    b.assign(in.data() + body, in.data() + body + len);
    at = body + len;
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
