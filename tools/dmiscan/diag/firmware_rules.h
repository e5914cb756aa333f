// The module's entry-point and walk rules, stated once for explanations:
// which candidates the boot-time scan considers and in what order it tests
// them, where the structure walk stops, and which structure fills each slot.
// Tests compare every prediction made here with what the module did.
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

// Bytes of the machine's physical memory as the simulated host serves them:
// later chunks win, unbacked bytes read 0xFF.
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
    std::vector<Check> checks;
    bool examined = true;       // false: the scan had a candidate of this kind already
    bool valid = false;         // every applied check passed
    // What the record yields for the walk.
    uint64_t table_addr = 0;
    uint32_t table_len = 0;
    int num = -1;               // structure count; -1: none (SMBIOS 3)
    std::string version;        // as the presence line gives it, "" when none
};

const char *kind_name(Candidate::Kind k);

// The scan's decision.
struct EntryPointChoice {
    std::vector<Candidate> candidates;  // address order (legacy) or attempt order (EFI)
    int taken = -1;                     // index into candidates, -1 when none
    std::string rule;                   // why that one, or why none
    // Attempts whose table mapping the host refuses (EFI falls back; legacy ends).
    std::vector<std::string> notes;
};

// Applies the scan's rules to the machine.
EntryPointChoice choose_entry_point(const sim::Config &cfg);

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

struct Walk {
    std::vector<Visited> visited;
    Stop stop = Stop::NoWholeHeader;
    size_t stop_offset = 0;   // cursor when the walk ended
    std::string why;          // the stop, in words
    std::array<std::optional<SlotSource>, 10> slots;  // indexed by dmi_field
    int identity_allocations() const;
};

// Walks table bytes by the module's rules; `num` < 0 means no count.
Walk walk_table(const Bytes &table, int num);

// Offset in the visited structure of the byte holding each slot's string number.
struct SlotRule {
    int slot;
    uint8_t type;
    uint8_t offset;
};
extern const std::array<SlotRule, 9> kSlotRules;
// JSON keys by dmi_field value ("none" for DMI_NONE), from sim::kSlotNames.
inline constexpr std::array<const char *, 10> kSlotNames = [] {
    std::array<const char *, 10> keys{"none"};
    for (const sim::SlotName &n : sim::kSlotNames)
        keys[size_t(n.slot)] = n.key;
    return keys;
}();

// The string numbered s of the structure at `at` (dmi_string's rule); empty for none.
std::string structure_string(const Bytes &table, const Visited &v, uint8_t s);
// All strings of a decoded structure's set.
std::vector<std::string> structure_strings(const Bytes &table, const Visited &v);

}  // namespace dmiscan::diag
