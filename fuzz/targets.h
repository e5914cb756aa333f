// The fuzz targets: each turns its input into a machine or a query, runs
// the real module on the strict simulated host and checks the result
// against the invariants and the reference model. Each target's input
// layout is described at the top of its file; the Recipe records below are
// the same layouts as data, for the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace fuzz {

struct Target {
    const char *name;
    int (*one_input)(const uint8_t *data, size_t size);
};
// Every target, in the order `make fuzz` runs them.
const std::vector<Target> &targets();

int legacy_boot(const uint8_t *data, size_t size);
int efi_boot(const uint8_t *data, size_t size);
int date(const uint8_t *data, size_t size);
int match(const uint8_t *data, size_t size);
int dmiscan_input(const uint8_t *data, size_t size);
int c_table(const uint8_t *data, size_t size);

namespace legacy {
enum : uint8_t { kAcpiForce = 0x01, kFixSums = 0x02, kLink = 0x04, kSetLength = 0x08, kTableInFseg = 0x10, kIch10 = 0x20 };
struct Record {
    uint16_t at = 0;  // offset in the F segment
    Bytes bytes;      // at most 46
};
struct Recipe {
    uint8_t flags = kFixSums;
    uint8_t refuse_map_nth = 0, fail_alloc_nth = 0, fail_alloc_size = 0, device = 0;
    uint16_t reg40 = 0x0401;
    uint32_t smi_ctl = 0;
    uint16_t table_at = 0;
    std::vector<Record> records;  // at most 3
    Bytes table;
};
Bytes encode(const Recipe &s);
}  // namespace legacy

namespace efi {
enum : uint8_t { kAcpiForce = 0x01, kFixSums = 0x02, kLink = 0x04, kSetLength = 0x08, kIch10 = 0x10, kTwoTables = 0x20 };
enum Where : uint8_t { Absent, Zero, Own, OverOther, InTable, Raw, Top, OwnPlusDelta };
struct Recipe {
    uint8_t flags = kFixSums;
    uint8_t refuse_map_nth = 0, fail_alloc_nth = 0, fail_alloc_size = 0;
    Where smbios3 = Absent, smbios = Absent;
    uint8_t delta = 0, device = 0;
    uint64_t raw = 0;
    uint16_t split = 0;
    Bytes ep3, ep2;  // at most 64 bytes each
    Bytes table;
};
Bytes encode(const Recipe &s);
}  // namespace efi

namespace date_input {
struct Recipe {
    int8_t field = 3;  // -2..11 after the target's reduction
    uint8_t null_mask = 0;
    std::string vendor, version, date;
};
Bytes encode(const Recipe &s);
}  // namespace date_input

namespace match_input {
struct Criterion {
    uint8_t slot = 0;
    bool null_text = false;
    std::string text;
};
struct Row {
    uint8_t callback = 0;  // 0 none, 1 returns 0, 2 returns 1, 3 returns 0
    bool end = false;      // ident null: the table ends here
    std::string ident;
    Criterion c[4];
};
struct Recipe {
    std::string ident[9];  // slots 1..9, "" for none
    std::vector<Row> rows;  // at most 15
};
Bytes encode(const Recipe &s);
}  // namespace match_input

namespace dmiscan_in {
enum Kind : uint8_t { Dump, Sysfs, Memory, MatchText, File, Tree };
enum : uint8_t { kEfi = 0x01, kAcpiForce = 0x02, kIch10 = 0x04 };
struct Image {
    uint64_t phys = 0;
    Bytes bytes;  // at most 65535
};
struct Recipe {
    Kind kind = Dump;
    uint8_t host = 0;
    Bytes file;                  // Dump: the dump; Sysfs: the table; MatchText: the text;
                                 // File: any file read by content; Tree: the tree's entries (see dmiscan_input.cpp)
    Bytes entry_point;           // Sysfs
    std::vector<Image> images;   // Memory, 1..4
    uint64_t efi_smbios = ~0ULL, efi_smbios3 = ~0ULL;  // Memory on EFI
};
Bytes encode(const Recipe &s);
}  // namespace dmiscan_in

}  // namespace fuzz
