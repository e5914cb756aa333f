// Builders of firmware bytes, checksums set by construction.
#include "firmware.h"

#include <algorithm>

namespace fw {

// Turns field values into the raw bytes of entry points, structures and whole tables. The put
// helpers store numbers low byte first, and each entry point is checksummed after its other fields
// are in place. Structures append their strings behind the formatted area, and Table joins them in
// order. The named builders at the end supply sample content, and fseg_with places an entry point
// in a 64 KiB image.
void fix_checksum(Bytes &b, size_t from, size_t len, size_t at)
{
    // Cleared first so an old checksum does not count in the sum. The position must lie inside the
    // summed range for the total to come out as zero.
    b[at] = 0;
    uint8_t sum = 0;
    for (size_t i = from; i < from + len && i < b.size(); i++)
        sum = uint8_t(sum + b[i]);
    // A sum of 0xF0 stores 0x10, making the total 0x100, which is 0 in eight bits.
    b[at] = uint8_t(-sum);
}

// Stores 0x1234 as 34 12. There is no bounds check, so both bytes must already exist in b.
void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

void put64(Bytes &b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

Bytes DmiEp::bytes() const
{
    Bytes b(15, 0);
    std::copy_n("_DMI_", 5, b.begin());
    put16(b, 6, size);
    put32(b, 8, address);
    put16(b, 12, num_structures);
    b[14] = revision;
    fix_checksum(b, 0, 15, 5);
    return b;
}

Bytes SmbiosEp::bytes() const
{
    // At least 31 bytes, because the embedded 15-byte DMI part ends at 16 + 15 whatever length is
    // declared.
    Bytes b(length > 31 ? length : 31, 0);
    std::copy_n("_SM_", 4, b.begin());
    b[5] = length;
    b[6] = major;
    b[7] = minor;
    put16(b, 8, max_size);
    const Bytes d = dmi.bytes();
    std::copy(d.begin(), d.end(), b.begin() + 16);
    // Done last, as the range can cover the DMI part, which already carries its own checksum. Only
    // the declared length is summed.
    fix_checksum(b, 0, length, 4);
    return b;
}

Bytes Smbios3Ep::bytes() const
{
    // The 8-byte address at offset 16 needs 24 bytes even when a shorter length is declared.
    Bytes b(length > 24 ? length : 24, 0);
    std::copy_n("_SM3_", 5, b.begin());
    b[6] = length;
    b[7] = major;
    b[8] = minor;
    b[9] = 0;
    b[10] = 1;
    put32(b, 12, max_size);
    put64(b, 16, address);
    fix_checksum(b, 0, length, 5);
    return b;
}

Bytes Structure::bytes() const
{
    Bytes b(4, 0);
    b[0] = type;
    // An override changes only this byte, not the data that follows, so a structure can declare a
    // length that differs from its real one.
    b[1] = uint8_t(length_override >= 0 ? length_override : int(4 + formatted.size()));
    put16(b, 2, handle);
    b.insert(b.end(), formatted.begin(), formatted.end());
    for (const std::string &s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // The string area ends in two zero bytes even without strings; with "AB" it is 41 42 00 00.
    if (strings.empty())
        b.push_back(0);
    b.push_back(0);
    return b;
}

namespace {

// Three identity strings at the given offsets; "" gives string number 0.
Structure ident(uint8_t type, size_t formatted_len, std::initializer_list<std::pair<size_t, std::string>> fields)
{
    Structure s;
    s.type = type;
    s.handle = type;
    // formatted_len includes the 4-byte header, so it must be at least 4, and structure offsets
    // are reduced by 4 to index formatted.
    s.formatted.assign(formatted_len - 4, 0);
    for (auto &[at, text] : fields) {
        if (text.empty())
            continue;
        s.strings.push_back(text);
        // Numbers start at 1 and skipped fields use none up: with an empty vendor, the version
        // becomes string 1.
        s.formatted[at - 4] = uint8_t(s.strings.size());
    }
    return s;
}

}  // namespace

Structure bios(const std::string &vendor, const std::string &version, const std::string &date)
{
    Structure s = ident(0, 0x18, {{4, vendor}, {5, version}, {8, date}});
    s.formatted[0x06 - 4] = 0x00;  // segment 0xE800
    s.formatted[0x07 - 4] = 0xE8;
    s.formatted[0x09 - 4] = 0x0F;  // 1 MiB ROM
    return s;
}

Structure system(const std::string &vendor, const std::string &product, const std::string &version)
{
    return ident(1, 0x1B, {{4, vendor}, {5, product}, {6, version}});
}

Structure board(const std::string &vendor, const std::string &name, const std::string &version)
{
    return ident(2, 0x0F, {{4, vendor}, {5, name}, {6, version}});
}

Structure end_of_table()
{
    // With no formatted data or strings this yields six bytes: 7F 04 00 7F 00 00.
    Structure s;
    s.type = 127;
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
    chassis.type = 3;
    chassis.handle = 3;
    // Bytes 0 and 3 hold string numbers 1 and 2, so the order of the strings below matters. The 17
    // bytes plus the header give length 21.
    chassis.formatted = {1, 0x03, 0, 2, 0, 0x03, 0x03, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    chassis.strings = {sys_vendor, "NW-CH-01"};
    t.structures.push_back(chassis);

    Structure cpu;
    cpu.type = 4;
    cpu.handle = 4;
    cpu.formatted.assign(0x2A - 4, 0);
    cpu.formatted[0] = 1;  // socket designation
    cpu.formatted[3] = 2;  // manufacturer
    cpu.formatted[0x10 - 4] = 3;  // version
    cpu.strings = {"CPU0", "Northwind Silicon", "NW Core 8 @ 3.2GHz"};
    t.structures.push_back(cpu);

    Structure mem;
    mem.type = 17;
    mem.handle = 17;
    mem.formatted.assign(0x28 - 4, 0);
    mem.formatted[0x10 - 4] = 1;
    mem.formatted[0x17 - 4] = 2;
    mem.strings = {"DIMM A1", "Northwind Memory"};
    t.structures.push_back(mem);

    Structure oem;
    oem.type = 11;
    oem.handle = 11;
    // Equals the number of strings below; keep the two in step.
    oem.formatted = {2};
    oem.strings = {"Northwind build 2024.03", "factory image 7"};
    t.structures.push_back(oem);

    t.structures.push_back(end_of_table());
    return t;
}

Bytes fseg_with(const Bytes &ep, size_t at)
{
    Bytes f(0x10000, 0);
    // Bytes that would run past the end are dropped: at 0xFFF8 only the first 8 are kept.
    for (size_t i = 0; i < ep.size() && at + i < f.size(); i++)
        f[at + i] = ep[i];
    return f;
}

}  // namespace fw
