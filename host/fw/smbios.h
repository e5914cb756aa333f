// SMBIOS record layouts for hosted code: the three entry points, the
// structure header, the checksum rule and the byte of each identity
// string's number. Every offset hosted code reads or writes has its name
// here; byte order lives in le.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dmi.h"
#include "fw/le.h"

namespace fw {

// The records, packed, with the standard's field names: each offset below
// is taken from them, so a record and its offsets cannot disagree.
namespace rec {

// Legacy DMI entry point, anchor "_DMI_"; also embedded in "_SM_" at 16.
struct [[gnu::packed]] DmiEps {
    char anchor[5];
    uint8_t checksum;  // the 15 bytes sum to zero
    uint16_t size;     // table length in bytes
    uint32_t address;  // table physical address
    uint16_t num_structures;
    uint8_t revision;  // BCD (0x28 is 2.8); 0 when the firmware gives none
};
static_assert(sizeof(DmiEps) == 15);

// SMBIOS 2.x entry point, anchor "_SM_".
struct [[gnu::packed]] SmbiosEps {
    char anchor[4];
    uint8_t checksum;  // the first `length` bytes sum to zero
    uint8_t length;
    uint8_t major, minor;
    uint16_t max_size;  // largest structure in bytes
    uint8_t revision;
    uint8_t _rsrvd_[5];
    DmiEps dmi;
};
static_assert(sizeof(SmbiosEps) == 31);

// SMBIOS 3 (64-bit) entry point, anchor "_SM3_".
struct [[gnu::packed]] Smbios3Eps {
    char anchor[5];
    uint8_t checksum;  // the first `length` bytes sum to zero
    uint8_t length;
    uint8_t major, minor;
    uint8_t docrev;
    uint8_t revision;  // 1: the 3.0 entry-point format
    uint8_t _rsrvd_;
    uint32_t max_size;  // table length in bytes (an upper bound)
    uint64_t address;
};
static_assert(sizeof(Smbios3Eps) == 24);

// Starts every structure; the formatted area (header included) is
// `length` bytes, then the string set closed by a double NUL.
struct [[gnu::packed]] DmiHeader {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
};
static_assert(sizeof(DmiHeader) == 4);

}  // namespace rec

// Byte offsets of each record's fields, and its size in `bytes`.
namespace dmi_eps {
inline constexpr std::string_view anchor_text = "_DMI_";
inline constexpr size_t anchor = offsetof(rec::DmiEps, anchor);
inline constexpr size_t checksum = offsetof(rec::DmiEps, checksum);
inline constexpr size_t size = offsetof(rec::DmiEps, size);
inline constexpr size_t address = offsetof(rec::DmiEps, address);
inline constexpr size_t num_structures = offsetof(rec::DmiEps, num_structures);
inline constexpr size_t revision = offsetof(rec::DmiEps, revision);
inline constexpr size_t bytes = sizeof(rec::DmiEps);
}  // namespace dmi_eps

namespace smbios_eps {
inline constexpr std::string_view anchor_text = "_SM_";
inline constexpr size_t anchor = offsetof(rec::SmbiosEps, anchor);
inline constexpr size_t checksum = offsetof(rec::SmbiosEps, checksum);
inline constexpr size_t length = offsetof(rec::SmbiosEps, length);
inline constexpr size_t major = offsetof(rec::SmbiosEps, major);
inline constexpr size_t minor = offsetof(rec::SmbiosEps, minor);
inline constexpr size_t max_size = offsetof(rec::SmbiosEps, max_size);
inline constexpr size_t revision = offsetof(rec::SmbiosEps, revision);
inline constexpr size_t dmi = offsetof(rec::SmbiosEps, dmi);  // the embedded _DMI_ record
inline constexpr size_t bytes = sizeof(rec::SmbiosEps);
}  // namespace smbios_eps

namespace smbios3_eps {
inline constexpr std::string_view anchor_text = "_SM3_";
inline constexpr size_t anchor = offsetof(rec::Smbios3Eps, anchor);
inline constexpr size_t checksum = offsetof(rec::Smbios3Eps, checksum);
inline constexpr size_t length = offsetof(rec::Smbios3Eps, length);
inline constexpr size_t major = offsetof(rec::Smbios3Eps, major);
inline constexpr size_t minor = offsetof(rec::Smbios3Eps, minor);
inline constexpr size_t docrev = offsetof(rec::Smbios3Eps, docrev);
inline constexpr size_t revision = offsetof(rec::Smbios3Eps, revision);
inline constexpr size_t max_size = offsetof(rec::Smbios3Eps, max_size);
inline constexpr size_t address = offsetof(rec::Smbios3Eps, address);
inline constexpr size_t bytes = sizeof(rec::Smbios3Eps);
}  // namespace smbios3_eps

namespace dmi_header {
inline constexpr size_t type = offsetof(rec::DmiHeader, type);
inline constexpr size_t length = offsetof(rec::DmiHeader, length);
inline constexpr size_t handle = offsetof(rec::DmiHeader, handle);
inline constexpr size_t bytes = sizeof(rec::DmiHeader);
}  // namespace dmi_header

// The offsets as the SMBIOS standard's tables give them.
static_assert(dmi_eps::checksum == 5 && dmi_eps::size == 6 && dmi_eps::address == 8 &&
              dmi_eps::num_structures == 12 && dmi_eps::revision == 14);
static_assert(smbios_eps::checksum == 4 && smbios_eps::length == 5 && smbios_eps::major == 6 &&
              smbios_eps::max_size == 8 && smbios_eps::revision == 10 && smbios_eps::dmi == 16);
static_assert(smbios3_eps::checksum == 5 && smbios3_eps::length == 6 && smbios3_eps::major == 7 &&
              smbios3_eps::docrev == 9 && smbios3_eps::max_size == 12 && smbios3_eps::address == 16);
static_assert(dmi_header::length == 1 && dmi_header::handle == 2);
static_assert(dmi_eps::anchor_text.size() == 5 && smbios_eps::anchor_text.size() == 4 &&
              smbios3_eps::anchor_text.size() == 5);

// Structure types hosted code builds or looks for (the module's dmi_entry_type).
namespace entry {
inline constexpr uint8_t bios = 0;
inline constexpr uint8_t system = 1;
inline constexpr uint8_t baseboard = 2;
inline constexpr uint8_t chassis = 3;
inline constexpr uint8_t processor = 4;
inline constexpr uint8_t oem_strings = 11;
inline constexpr uint8_t mem_device = 17;
inline constexpr uint8_t inactive = 126;
inline constexpr uint8_t end_of_table = 127;
}  // namespace entry

// Which structure and which byte of it (from the start of its header) give
// each identity slot's string number, in slot order.
struct IdentSource {
    dmi_field slot;
    uint8_t type;
    uint8_t offset;
};
inline constexpr IdentSource kIdentSources[9] = {
    {DMI_BIOS_VENDOR, entry::bios, 4},      {DMI_BIOS_VERSION, entry::bios, 5},
    {DMI_BIOS_DATE, entry::bios, 8},        {DMI_SYS_VENDOR, entry::system, 4},
    {DMI_PRODUCT_NAME, entry::system, 5},   {DMI_PRODUCT_VERSION, entry::system, 6},
    {DMI_BOARD_VENDOR, entry::baseboard, 4}, {DMI_BOARD_NAME, entry::baseboard, 5},
    {DMI_BOARD_VERSION, entry::baseboard, 6},
};
static_assert([] {
    for (int i = 0; i < 9; i++)
        if (kIdentSources[i].slot != DMI_BIOS_VENDOR + i)
            return false;
    return true;
}(), "kIdentSources[i] is slot i + 1");

// The checksum rule of every entry point: bytes added with 8-bit wrap-around.
constexpr uint8_t sum8(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = uint8_t(s + p[i]);
    return s;
}

// True when b[from, from + len) sums to zero; bytes past b's end count as zero.
constexpr bool sums_to_zero(const Bytes &b, size_t from, size_t len)
{
    uint8_t s = 0;
    for (size_t i = from; i < from + len && i < b.size(); i++)
        s = uint8_t(s + b[i]);
    return s == 0;
}

// Sets b[at] so that b[from, from + len) sums to zero (the range clipped to
// b; nothing when `at` lies past its end).
constexpr void fix_checksum(Bytes &b, size_t from, size_t len, size_t at)
{
    if (at >= b.size())
        return;
    b[at] = 0;
    uint8_t s = 0;
    for (size_t i = from; i < from + len && i < b.size(); i++)
        s = uint8_t(s + b[i]);
    b[at] = uint8_t(-s);
}

// True when b holds `anchor` at `at`. A plain loop, not memcmp: the fuzzers
// use it in their oracles, where memcmp's comparisons would guide libFuzzer.
constexpr bool has_anchor(const Bytes &b, size_t at, std::string_view anchor)
{
    for (size_t i = 0; i < anchor.size(); i++)
        if (at + i >= b.size() || b[at + i] != uint8_t(anchor[i]))
            return false;
    return true;
}

}  // namespace fw
