// Builders of firmware bytes: entry points with checksums set by
// construction, structures with their string sets, whole tables. Where
// they lie in a machine: fw/machine.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fw/le.h"
#include "fw/smbios.h"

namespace fw {

// "_DMI_" record, 15 bytes.
struct DmiEp {
    uint16_t size = 0;
    uint32_t address = 0;
    uint16_t num_structures = 0;
    uint8_t revision = 0x28;
    Bytes bytes() const;
};

// "_SM_" record, 31 bytes (or `length`), embedding a DmiEp at 16.
struct SmbiosEp {
    uint8_t length = 31;
    uint8_t major = 2, minor = 8;
    uint16_t max_size = 0;
    DmiEp dmi;
    Bytes bytes() const;  // length bytes long when length > 31; checksums over length
};

// "_SM3_" record, 24 bytes (or `length`, the rest zero).
struct Smbios3Ep {
    uint8_t length = 24;
    uint8_t major = 3, minor = 0;
    uint32_t max_size = 0;
    uint64_t address = 0;
    Bytes bytes() const;
};

// Raw entry-point bytes of any kind, as fuzzers and damaged copies have
// them: each operation follows the record's kind and clips to the buffer.
enum class EpKind { Dmi, Smbios, Smbios3 };
// The kind the anchor at b[at] names; none without an anchor.
std::optional<EpKind> kind_at(const Bytes &b, size_t at);
// Points the record at b[at] at a table: its address, and its length when given.
void link(Bytes &b, size_t at, EpKind kind, uint64_t table, std::optional<uint64_t> len = std::nullopt);
// Sets the record's checksums: the embedded _DMI_ one first, then the one
// over the length the record declares.
void fix_sums(Bytes &b, size_t at, EpKind kind);

// One structure: header, formatted area (the bytes after the 4-byte
// header), then the strings and the closing double NUL.
struct Structure {
    uint8_t type = 0;
    uint16_t handle = 0;
    Bytes formatted;                   // bytes 4.. of the formatted area
    std::vector<std::string> strings;  // numbered from 1
    int length_override = -1;          // header length byte, when not 4 + formatted.size()
    Bytes bytes() const;
};

// Type 0, 1 and 2 structures with their identity strings; "" gives string number 0.
Structure bios(const std::string &vendor, const std::string &version, const std::string &date);
Structure system(const std::string &vendor, const std::string &product, const std::string &version);
Structure board(const std::string &vendor, const std::string &name, const std::string &version);
Structure end_of_table();

struct Table {
    std::vector<Structure> structures;
    Bytes bytes() const;
    uint16_t count() const { return uint16_t(structures.size()); }
};

// A realistic small machine (BIOS, system, board, chassis, processor, memory, end).
Table sample_table(const std::string &sys_vendor = "Northwind Systems",
                   const std::string &product = "NW-4200 Workstation");

}  // namespace fw
