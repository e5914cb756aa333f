// Little-endian reads and writes of firmware bytes: the one home of byte
// order for hosted code (builders, dmiscan, fuzzers, tests, benchmarks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fw {

using Bytes = std::vector<uint8_t>;

namespace le {

// Fixed widths over raw bytes; the caller guarantees the bytes are there.
constexpr uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
constexpr uint32_t get32(const uint8_t *p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }
constexpr uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

constexpr void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
constexpr void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}
constexpr void put64(uint8_t *p, uint64_t v)
{
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

// `width` bytes (1 to 8) at b[at], clipped to b: bytes past its end read
// as zero, and writes past its end are dropped.
constexpr uint64_t get(const Bytes &b, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = v << 8 | (at + size_t(i) < b.size() ? b[at + size_t(i)] : 0);
    return v;
}
constexpr void put(Bytes &b, size_t at, uint64_t v, int width)
{
    for (int i = 0; i < width && at + size_t(i) < b.size(); i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

namespace check {
inline constexpr uint8_t kBytes[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81};
inline constexpr uint8_t kOnes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
static_assert(get16(kBytes) == 0x0708);
static_assert(get32(kBytes) == 0x05060708);
static_assert(get64(kBytes) == 0x8102030405060708);
static_assert(get32(kOnes) == 0xFFFFFFFF);  // no sign spill from int promotion
constexpr uint64_t round_trip(uint64_t v)
{
    uint8_t b[8] = {};
    put64(b, v);
    return get64(b);
}
static_assert(round_trip(0x8102030405060708) == 0x8102030405060708);
}  // namespace check

}  // namespace le
}  // namespace fw
