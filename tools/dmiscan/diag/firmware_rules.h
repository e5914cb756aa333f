// The one executable model of the module's firmware rules: which
// entry-point candidates the boot-time scan considers and in what order it
// tests them, every mapping it asks the host for, the lines it logs, where
// the structure walk stops, which structure fills each identity slot, what
// dmi_get_date reads from a date text and which tables dmi_get_table hands
// out. Written from the rules of the format and of the service, not from
// the module's code. `dmiscan explain` prints it beside the real boot, and
// the fuzz targets' oracles compare the module with it; the host's answers
// (mappings refused, allocations failed, unbacked memory) come from the
// simulated host's own policy (sim::map_refused, sim::alloc_fails,
// sim::read_memory).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/identity.h"
#include "sim/sim.h"

namespace dmiscan::diag {

using Bytes = std::vector<uint8_t>;

// Bytes of the machine's physical memory as a host mapping shows them.
Bytes read_phys(const sim::Config &cfg, uint64_t phys, uint64_t len);

// One test the service applies to a candidate, in the order it applies them.
struct Check {
    std::string name;      // "anchor", "length", "fit in region", "checksum", ...
    std::string expected;
    std::string found;
    bool pass = false;
    bool applied = true;   // false: listed for context, the service does not test it here
};

struct Candidate {
    enum Kind { Dmi, Smbios2, Smbios3 };
    Kind kind = Dmi;
    uint64_t addr = 0;          // physical address of the record
    std::string origin;         // "F segment +0x5a00", "efi.smbios3"
    std::vector<Check> checks;  // a taken candidate's last check is its table mapping
    bool examined = true;       // false: the scan had a candidate of this kind already
    bool valid = false;         // every applied check passed
    // What the record yields for the walk.
    uint64_t table_addr = 0;
    uint32_t table_len = 0;
    int num = -1;               // structure count; -1: none (SMBIOS 3)
    std::string version;        // as the presence line gives it, "" when none
};

const char *kind_name(Candidate::Kind k);

// One __acpi_map_table request and the host's answer.
struct MapRequest {
    uint64_t phys = 0;
    uint64_t size = 0;
    bool granted = false;
    bool operator==(const MapRequest &) const = default;
};

// The scan's decision.
struct EntryPointChoice {
    std::vector<Candidate> candidates;  // address order (legacy) or attempt order (EFI)
    int taken = -1;                     // index into candidates, -1 when none
    std::string rule;                   // why that one, or why none
    // Attempts whose table mapping the host refuses (EFI falls back; legacy ends).
    std::vector<std::string> notes;
    std::vector<MapRequest> maps;       // every mapping request of the scan, in order
    std::vector<std::string> log;       // the presence lines, in order
};

// How much of the choice is wanted: all of it, to be shown (explain,
// degrade), or the decision alone (a candidate's kind, address, table,
// count and whether each check passed; no texts of checks, origins,
// versions, rules, notes or log lines), as the inventory of every --json
// machine needs it.
enum class Detail { Explained, Decision };

// Applies the scan's rules to the machine.
EntryPointChoice choose_entry_point(const sim::Config &cfg, Detail detail = Detail::Explained);

// One structure the walk visited.
struct Visited {
    size_t offset = 0;
    uint8_t type = 0;
    uint8_t length = 0;
    uint16_t handle = 0;
    size_t end = 0;        // offset just past its closing double NUL (or where the search ended)
    bool decoded = false;  // string set closed inside the table: offered to decode
};

enum class Stop {
    MapRefused,      // the host refused to map the table
    CountReached,    // the entry point's structure count was reached
    EndOfTable,      // a type-127 structure
    NoWholeHeader,   // fewer than 4 bytes left for a header
    NotClosed,       // a structure's string set is not closed inside the table
};
const char *stop_name(Stop s);

// Which structure filled an identity slot, and with which string number.
struct SlotSource {
    int structure = -1;    // index into Walk::visited
    uint8_t string = 0;
    std::string text;
};

// One identity copy the decoder asked the heap for.
struct Allocation {
    int slot = 0;          // dmi_field
    int structure = -1;    // index into Walk::visited
    uint64_t size = 0;     // the string and its NUL
    bool granted = true;   // false: the slot stays empty, "out of memory" is logged
};

// The identity by dmi_field (slot 0, DMI_NONE, never filled).
using Ident = sim::Slots;

struct Walk {
    std::vector<Visited> visited;
    Stop stop = Stop::NoWholeHeader;
    size_t stop_offset = 0;   // cursor when the walk ended
    std::string why;          // the stop, in words
    std::array<std::optional<SlotSource>, DMI_STRING_MAX> slots;  // indexed by dmi_field
    std::vector<Allocation> allocations;              // in the order the decoder makes them
    int identity_allocations() const { return int(allocations.size()); }
    Ident ident() const;
};

// Walks table bytes by the module's rules; `num` < 0 means no count. With
// a machine, its heap answers the decoder's allocations (the first
// `allocs_before` calls of the boot already made); without, every one is
// granted.
Walk walk_table(const Bytes &table, int num, const sim::Config *heap = nullptr, int allocs_before = 0);

// The string numbered s of the structure at `at` (dmi_string's rule); empty for none.
std::string structure_string(const Bytes &table, const Visited &v, uint8_t s);
// All strings of a decoded structure's set.
std::vector<std::string> structure_strings(const Bytes &table, const Visited &v);

// The whole boot-time scan of a machine, dmi_scan_machine up to the
// built-in table.
struct Scan {
    EntryPointChoice ep;
    bool table_mapped = false;     // a candidate was taken and its table mapping granted
    uint64_t table_addr = 0;
    Bytes table;                   // as mapped
    std::optional<Walk> walk;      // none when no candidate was taken
    // The scan's own log lines in order: presence lines, one "out of memory"
    // line per failed identity copy, "DMI not present" when no table was
    // walked. The built-in table's actions log after them.
    std::vector<std::string> log;
    Ident ident() const { return walk ? walk->ident() : Ident{}; }
};
Scan predict_scan(const sim::Config &cfg);

// dmi_get_date: what it returns for a slot's text (nullopt: no string).
using DateReading = sim::DateReading;
DateReading read_date(const std::optional<std::string> &text);
// The same for a field of the identity, fields outside 0..9 included.
DateReading get_date(const Ident &ident, int field);

// dmi_get_table, call after call until it returns null, on this machine
// (on EFI after dmi_efi_get_table with the entry points at efi.smbios and
// efi.smbios3, each readable for its declared length).
std::vector<sim::TableHandout> tables_handed_out(const sim::Config &cfg);

}  // namespace dmiscan::diag
