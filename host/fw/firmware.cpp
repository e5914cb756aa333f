// Builders of firmware bytes, checksums set by construction.
#include "firmware.h"

#include <algorithm>

namespace fw {

// Turns field values into the bytes of DMI and SMBIOS entry points, structures and tables, and
// patches raw entry-point bytes in place. Each record builder fills a zeroed buffer through the
// layout offsets and computes the checksum last, because the sum covers the other fields. The
// SMBIOS 2.x record embeds a finished DMI record, so the inner sum is settled before the outer
// one. On raw bytes, link comes before fix_sums, since link changes summed bytes and leaves the
// checksums stale.
Bytes DmiEp::bytes() const
{
    Bytes b(dmi_eps::bytes, 0);
    std::copy(dmi_eps::anchor_text.begin(), dmi_eps::anchor_text.end(), b.begin());
    le::put16(&b[dmi_eps::size], size);
    le::put32(&b[dmi_eps::address], address);
    le::put16(&b[dmi_eps::num_structures], num_structures);
    b[dmi_eps::revision] = revision;
    fix_checksum(b, 0, dmi_eps::bytes, dmi_eps::checksum);
    return b;
}

Bytes SmbiosEp::bytes() const
{
    // At least 31 bytes, so the fixed offsets below stay in range when length is set smaller. A
    // length of 40 gives 9 trailing zeros, and the final sum then covers all 40.
    Bytes b(std::max<size_t>(length, smbios_eps::bytes), 0);
    std::copy(smbios_eps::anchor_text.begin(), smbios_eps::anchor_text.end(), b.begin());
    b[smbios_eps::length] = length;
    b[smbios_eps::major] = major;
    b[smbios_eps::minor] = minor;
    le::put16(&b[smbios_eps::max_size], max_size);
    const Bytes d = dmi.bytes();
    std::copy(d.begin(), d.end(), b.begin() + smbios_eps::dmi);
    fix_checksum(b, 0, length, smbios_eps::checksum);
    return b;
}

Bytes Smbios3Ep::bytes() const
{
    Bytes b(std::max<size_t>(length, smbios3_eps::bytes), 0);
    std::copy(smbios3_eps::anchor_text.begin(), smbios3_eps::anchor_text.end(), b.begin());
    b[smbios3_eps::length] = length;
    b[smbios3_eps::major] = major;
    b[smbios3_eps::minor] = minor;
    b[smbios3_eps::docrev] = 0;
    b[smbios3_eps::revision] = 1;
    le::put32(&b[smbios3_eps::max_size], max_size);
    le::put64(&b[smbios3_eps::address], address);
    fix_checksum(b, 0, length, smbios3_eps::checksum);
    return b;
}

std::optional<EpKind> kind_at(const Bytes &b, size_t at)
{
    // The order of the tests does not matter: "_SM3_" and "_SM_" already differ in their fourth
    // byte, so at most one anchor matches.
    if (has_anchor(b, at, smbios3_eps::anchor_text))
        return EpKind::Smbios3;
    if (has_anchor(b, at, smbios_eps::anchor_text))
        return EpKind::Smbios;
    if (has_anchor(b, at, dmi_eps::anchor_text))
        return EpKind::Dmi;
    return std::nullopt;
}

void link(Bytes &b, size_t at, EpKind kind, uint64_t table, std::optional<uint64_t> len)
{
    switch (kind) {
    case EpKind::Smbios3:
        le::put(b, at + smbios3_eps::address, table, 8);
        if (len)
            le::put(b, at + smbios3_eps::max_size, *len, 4);
        break;
    case EpKind::Smbios:
        // Moves to the embedded DMI record, whose address then lands at 16 + 8 = 24 and its length
        // at 16 + 6 = 22 of the outer record. The outer max_size is left alone.
        at += smbios_eps::dmi;
        [[fallthrough]];
    case EpKind::Dmi:
        le::put(b, at + dmi_eps::address, table, 4);
        // Only the low 16 bits are stored: a length of 0x12345 becomes 0x2345.
        if (len)
            le::put(b, at + dmi_eps::size, *len, 2);
        break;
    }
}

void fix_sums(Bytes &b, size_t at, EpKind kind)
{
    switch (kind) {
    case EpKind::Dmi:
        fix_checksum(b, at, dmi_eps::bytes, at + dmi_eps::checksum);
        break;
    case EpKind::Smbios:
        // The inner checksum is byte 16 + 5 = 21 of the outer record, so setting it after the
        // outer sum would spoil that sum.
        fix_checksum(b, at + smbios_eps::dmi, dmi_eps::bytes, at + smbios_eps::dmi + dmi_eps::checksum);
        // The length byte is indexed directly, so it needs this bounds test; fix_checksum clips
        // the summed range by itself.
        if (at + smbios_eps::length < b.size())
            fix_checksum(b, at, b[at + smbios_eps::length], at + smbios_eps::checksum);
        break;
    case EpKind::Smbios3:
        if (at + smbios3_eps::length < b.size())
            fix_checksum(b, at, b[at + smbios3_eps::length], at + smbios3_eps::checksum);
        break;
    }
}

Bytes Structure::bytes() const
{
    Bytes b(dmi_header::bytes, 0);
    b[dmi_header::type] = type;
    // An override changes only this byte, not the data that follows, so the header can be made to
    // disagree with the real formatted area.
    b[dmi_header::length] = uint8_t(length_override >= 0 ? length_override : int(dmi_header::bytes + formatted.size()));
    le::put16(&b[dmi_header::handle], handle);
    b.insert(b.end(), formatted.begin(), formatted.end());
    // Each string brings its own NUL and the last push closes the set: "A", "B" gives 41 00 42 00
    // 00. Without strings, two NULs are still written.
    for (const std::string &s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    if (strings.empty())
        b.push_back(0);
    b.push_back(0);
    return b;
}

namespace {

// Formatted-area lengths (header included) of the identity structures as
// SMBIOS 2.4 and later firmware writes them.
constexpr size_t kBiosLength = 0x18, kSystemLength = 0x1B, kBoardLength = 0x0F;

// A structure of `type` with its identity strings in slot order; "" gives
// string number 0.
Structure ident(uint8_t type, size_t length, std::initializer_list<std::string> texts)
{
    Structure s;
    s.type = type;
    s.handle = type;
    // length counts the header, so it must be at least 4 and must reach past the highest offset
    // written for this type.
    s.formatted.assign(length - dmi_header::bytes, 0);
    // Advances only on rows of the wanted type, so texts needs one entry per such row, empty ones
    // included; types 0, 1 and 2 have three rows each.
    auto text = texts.begin();
    for (const IdentSource &src : kIdentSources) {
        if (src.type != type)
            continue;
        const std::string &t = *text++;
        // An empty text stays out of strings, where its lone NUL would look like the end of the
        // set. Its number byte keeps the 0 from the fill.
        if (t.empty())
            continue;
        s.strings.push_back(t);
        // The size after the push is the 1-based string number. For BIOS texts "V", "", "D", byte
        // 4 gets 1, byte 5 stays 0 and byte 8 gets 2.
        s.formatted[src.offset - dmi_header::bytes] = uint8_t(s.strings.size());
    }
    return s;
}

}  // namespace

Structure bios(const std::string &vendor, const std::string &version, const std::string &date)
{
    Structure s = ident(entry::bios, kBiosLength, {vendor, version, date});
    // Offsets count from the structure's start while formatted begins after the header, hence the
    // subtraction: 0x06 is formatted[2].
    s.formatted[0x06 - dmi_header::bytes] = 0x00;  // segment 0xE800
    s.formatted[0x07 - dmi_header::bytes] = 0xE8;
    s.formatted[0x09 - dmi_header::bytes] = 0x0F;  // 1 MiB ROM
    return s;
}

Structure system(const std::string &vendor, const std::string &product, const std::string &version)
{
    return ident(entry::system, kSystemLength, {vendor, product, version});
}

Structure board(const std::string &vendor, const std::string &name, const std::string &version)
{
    return ident(entry::baseboard, kBoardLength, {vendor, name, version});
}

Structure end_of_table()
{
    // With no formatted area and no strings this comes out as six bytes: 7F 04 00 7F 00 00.
    Structure s;
    s.type = entry::end_of_table;
    s.handle = 0x7F00;
    return s;
}

Bytes Table::bytes() const
{
    Bytes b;
    for (const Structure &s : structures) {
        const Bytes one = s.bytes();
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

Table sample_table(const std::string &sys_vendor, const std::string &product)
{
    Table t;
    t.structures.push_back(bios("Northwind Firmware Inc.", "NW42.B07", "03/15/2024"));
    t.structures.push_back(system(sys_vendor, product, "Rev 2"));
    t.structures.push_back(board(sys_vendor, "NW-4200 Mainboard", "1.02 "));

    Structure chassis;
    chassis.type = entry::chassis;
    chassis.handle = 3;
    // Index 0 is structure byte 4 and names string 1; index 3 is byte 7 and names string 2.
    // Reordering strings means changing these numbers.
    chassis.formatted = {1, 0x03, 0, 2, 0, 0x03, 0x03, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    chassis.strings = {sys_vendor, "NW-CH-01"};
    t.structures.push_back(chassis);

    Structure cpu;
    cpu.type = entry::processor;
    cpu.handle = 4;
    cpu.formatted.assign(0x2A - 4, 0);
    cpu.formatted[0] = 1;  // socket designation
    cpu.formatted[3] = 2;  // manufacturer
    cpu.formatted[0x10 - 4] = 3;  // version
    cpu.strings = {"CPU0", "Northwind Silicon", "NW Core 8 @ 3.2GHz"};
    t.structures.push_back(cpu);

    Structure mem;
    mem.type = entry::mem_device;
    mem.handle = 17;
    mem.formatted.assign(0x28 - 4, 0);
    mem.formatted[0x10 - 4] = 1;
    mem.formatted[0x17 - 4] = 2;
    mem.strings = {"DIMM A1", "Northwind Memory"};
    t.structures.push_back(mem);

    Structure oem;
    oem.type = entry::oem_strings;
    oem.handle = 11;
    // The number of strings below, so the two must change together.
    oem.formatted = {2};
    oem.strings = {"Northwind build 2024.03", "factory image 7"};
    t.structures.push_back(oem);

    // Table::bytes adds no end marker itself, so it is pushed here, last; count() includes it.
    t.structures.push_back(end_of_table());
    return t;
}

}  // namespace fw
