// The module's own quirk table as rows (row.h), read from the linked
// module, and what its rows' actions leave on a boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quirks/row.h"
#include "sim/sim.h"

namespace dmiscan {

// The module's built-in table, read from the linked module's own rows (its
// table dmi_system_id, found through this executable's symbol table; each
// action named by its callback's symbol), for display and for near-miss
// probes. InputError when the executable carries no symbol table.
const RowTable &builtin_table();

// What a boot's observable effects say about the built-in rows. Each row's
// marks are learned from the module: its action is called, inside a
// simulated boot with the same acpi_force, on its own row, and what the
// call leaves (log lines, a PCI read, bits of the trampoline's video
// flags) is that row's mark. A row whose mark no other row shares is told
// from the boot alone; rows sharing one (under acpi=force every acpi=ht row
// logs the same warning) are counted together.
struct BuiltinEvidence {
    // Per row: 1 matched, 0 did not, -1 the effects cannot tell.
    std::vector<int> row;
    // Rows whose actions log the same lines: the rows, their first line
    // (without its newline) and how often the boot logged it.
    struct Shared {
        std::vector<size_t> rows;
        std::string line;
        int logged = 0;
    };
    std::vector<Shared> shared;
};
// From the part of the trace that dmi_scan_machine produced (events before
// the first Mark, if any).
BuiltinEvidence builtin_effects(const sim::Trace &t, bool acpi_force);

}  // namespace dmiscan
