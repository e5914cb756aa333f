// Quirk rows for the audit: the module's built-in table as data, user
// tables, and the probe tables through which the module matches them.
//
// A match is only ever decided by the module's dmi_check_system: a probe
// table is a dmi_system_id array built from the rows' criteria whose
// callback records the row it was called for and returns 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace dmiscan::diag {

struct Criterion {
    int slot = 0;       // dmi_field; 0: no criterion
    std::string text;
};

struct Row {
    std::string ident;
    std::array<Criterion, 4> criteria;
    std::string action;  // built-in rows: the action's name
};

struct RowTable {
    std::string name;    // "built-in" or the --match file
    bool builtin = false;
    std::vector<Row> rows;
};

// The module's built-in table, read from the linked module's own rows (its
// table dmi_system_id, found through this executable's symbol table; each
// action named by its callback's symbol), for display and for near-miss
// probes. Which built-in rows matched a machine is read from the boot's
// effects (builtin_effects); the probe of these rows cross-checks them.
// InputError when the executable carries no symbol table.
const RowTable &builtin_table();

// What the boot's observable effects say about the built-in rows.
struct BuiltinEvidence {
    // Per row: 1 matched, 0 did not, -1 the effects cannot tell.
    std::vector<int> row;
    // Rows 5 to 16 under acpi=force log one anonymous warning each: their count.
    int anonymous_acpi_ht_warnings = 0;
};
// From the part of the trace that dmi_scan_machine produced (events before
// the first Mark, if any).
BuiltinEvidence builtin_effects(const sim::Trace &t, bool acpi_force);

// A dmi_system_id array over rows, kept alive as long as this object.
// run() calls dmi_check_system on it (inside a boot) and returns, per row,
// whether the module called the row's callback.
class ProbeTable {
public:
    explicit ProbeTable(const std::vector<Row> &rows);
    ProbeTable(ProbeTable &&) noexcept;
    ~ProbeTable();
    ProbeTable(const ProbeTable &) = delete;
    std::vector<uint8_t> run() const;
    size_t size() const { return rows_.size(); }

private:
    std::vector<Row> rows_;          // owns the texts the array points to
    void *table_ = nullptr;          // dmi_system_id[rows + 1]
};

// Identity transforms for near misses.
std::string trim_blanks(const std::string &s);   // blanks off both ends
std::string fold_case(const std::string &s);     // ASCII lower case
// The sibling of a slot (board name <-> product name, board vendor <-> system vendor), or 0.
int sibling_slot(int slot);

}  // namespace dmiscan::diag
