// Rebuilding a structure's inventory fields from its text (text_fields.h).
#include "inventory/text_fields.h"

#include <algorithm>
#include <array>
#include <optional>

#include "fw/le.h"
#include "fw/smbios.h"
#include "fw/text.h"

namespace dmiscan::inventory {

namespace {

// The string fields a report prints, by the byte holding each one's number:
// every string keyword's, and the identity slots' (types 0 to 2).
struct StringField {
    uint8_t type;
    const char *label;
    uint8_t offset;
};
constexpr StringField kStringFields[] = {
    {0, "Vendor", 0x04},        {0, "Version", 0x05},         {0, "Release Date", 0x08},
    {1, "Manufacturer", 0x04},  {1, "Product Name", 0x05},    {1, "Version", 0x06},
    {1, "Serial Number", 0x07}, {1, "SKU Number", 0x19},      {1, "Family", 0x1A},
    {2, "Manufacturer", 0x04},  {2, "Product Name", 0x05},    {2, "Version", 0x06},
    {2, "Serial Number", 0x07}, {2, "Asset Tag", 0x08},       {2, "Location In Chassis", 0x0A},
    {3, "Manufacturer", 0x04},  {3, "Version", 0x06},         {3, "Serial Number", 0x07},
    {3, "Asset Tag", 0x08},     {4, "Socket Designation", 0x04}, {4, "Manufacturer", 0x07},
    {4, "Version", 0x10},       {4, "Serial Number", 0x20},   {4, "Asset Tag", 0x21},
    {4, "Part Number", 0x22},
};

std::optional<std::string_view> line(const FieldLines &lines, std::string_view label)
{
    for (const auto &[l, v] : lines)
        if (l == label)
            return v;
    return std::nullopt;
}

std::optional<unsigned> decimal(std::string_view s)
{
    if (s.empty() || s.size() > 9)
        return std::nullopt;
    unsigned v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    return v;
}

// "M.m" as two bytes.
std::optional<std::pair<uint8_t, uint8_t>> revision(std::string_view s)
{
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const auto a = decimal(s.substr(0, dot)), b = decimal(s.substr(dot + 1));
    if (!a || !b || *a > 0xFF || *b > 0xFF)
        return std::nullopt;
    return std::pair{uint8_t(*a), uint8_t(*b)};
}

// The 16 bytes of a UUID as a report prints it (either case), stored as
// the version says (from 2.6 on the first three fields little-endian).
std::optional<std::array<uint8_t, 16>> uuid_bytes(std::string_view s, const Version &v)
{
    std::array<uint8_t, 16> u{};
    if (s == "Not Settable")
        return u;
    if (s == "Not Present") {
        u.fill(0xFF);
        return u;
    }
    if (s.size() != 36)
        return std::nullopt;
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-')
                return std::nullopt;
            continue;
        }
        const int hi = fw::hex_digit(s[i]), lo = i + 1 < s.size() ? fw::hex_digit(s[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        u[n++] = uint8_t(hi << 4 | lo);
        i++;
    }
    if (v.at_least(2, 6)) {
        std::swap(u[0], u[3]);
        std::swap(u[1], u[2]);
        std::swap(u[4], u[5]);
        std::swap(u[6], u[7]);
    }
    return u;
}

// A code whose name dmidecode does not know prints as kOutOfSpec.
constexpr uint8_t kUnnamedChassis = 0x7F;
constexpr uint8_t kUnnamedFamily = 0xFF;

}  // namespace

bool rebuilds(uint8_t type)
{
    // Every type the coded fields below cover has string fields too.
    static const std::array<bool, 256> types = [] {
        std::array<bool, 256> t{};
        for (const StringField &f : kStringFields)
            t[f.type] = true;
        return t;
    }();
    return types[type];
}

void rebuild_fields(std::vector<uint8_t> &data, std::vector<std::string> &strings, const FieldLines &lines,
                    const Version &version)
{
    if (data.size() < fw::dmi_header::bytes)
        return;
    const uint8_t type = data[fw::dmi_header::type];
    const size_t length = data.size();
    auto put = [&](size_t at, uint8_t b) {
        if (at < length)
            data[at] = b;
    };

    // Strings: each field's text at the next number; string 0 for "Not
    // Specified" (or an empty value); a bad index past the last one, set once all are in.
    std::vector<size_t> bad;
    for (const StringField &f : kStringFields) {
        if (f.type != type || f.offset >= length)
            continue;
        const auto v = line(lines, f.label);
        if (!v || v->empty() || *v == kNotSpecified)
            continue;
        if (*v == kBadIndex) {
            bad.push_back(f.offset);
            continue;
        }
        if (strings.size() == 255)
            continue;
        strings.emplace_back(*v);
        data[f.offset] = uint8_t(strings.size());
    }
    for (const size_t at : bad)
        data[at] = uint8_t(std::min<size_t>(strings.size() + 1, 255));

    switch (type) {
    case fw::entry::bios:
        // dmidecode prints a revision only when neither byte is 0xFF.
        for (const auto &[label, at] : {std::pair{"BIOS Revision", size_t(0x14)}, std::pair{"Firmware Revision", size_t(0x16)}}) {
            const auto v = line(lines, label);
            const auto r = v ? revision(*v) : std::nullopt;
            put(at, r ? r->first : 0xFF);
            put(at + 1, r ? r->second : 0xFF);
        }
        break;
    case fw::entry::system:
        if (const auto v = line(lines, "UUID"))
            if (const auto u = uuid_bytes(*v, version))
                for (size_t i = 0; i < u->size(); i++)
                    put(0x08 + i, (*u)[i]);
        break;
    case fw::entry::chassis:
        if (const auto v = line(lines, "Type")) {
            const uint8_t lock = line(lines, "Lock") == std::optional<std::string_view>("Present") ? 0x80 : 0;
            put(0x05, uint8_t(chassis_type_code(*v).value_or(kUnnamedChassis) | lock));
        }
        break;
    case fw::entry::processor:
        if (const auto v = line(lines, "Family")) {
            const uint16_t code = processor_family_code(*v).value_or(kUnnamedFamily);
            if (code > 0xFF && length >= 0x2A) {
                put(0x06, 0xFE);  // the word at 0x28 holds it
                put(0x28, uint8_t(code));
                put(0x29, uint8_t(code >> 8));
            } else {
                put(0x06, code > 0xFF ? kUnnamedFamily : uint8_t(code));
            }
        }
        if (const auto v = line(lines, "Current Speed")) {
            const auto mhz = v->size() > 4 && v->substr(v->size() - 4) == " MHz" ? decimal(v->substr(0, v->size() - 4))
                                                                              : std::nullopt;
            const uint16_t w = mhz && *mhz <= 0xFFFF ? uint16_t(*mhz) : 0;  // "Unknown": 0
            put(0x16, uint8_t(w));
            put(0x17, uint8_t(w >> 8));
        }
        break;
    default:
        break;
    }
}

}  // namespace dmiscan::inventory
