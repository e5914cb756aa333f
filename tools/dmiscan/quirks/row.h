// A quirk row as the module reads one: an ident and at most four criteria,
// each a text that must occur in one identity slot. The one model of the
// module's own table (builtin.h), the --match files (match_file.h) and
// everything built from them: the scan's checks, the audit's probes and
// export-c's C source, all through one builder of dmi_system_id arrays
// (system_ids.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sim/identity.h"

namespace dmiscan {

struct Criterion {
    dmi_field slot = DMI_NONE;  // DMI_BIOS_VENDOR .. DMI_BOARD_VERSION (a module's row could hold another value)
    std::string text;           // raw bytes
    // A C table's DMI_EXACT_MATCH: the whole value, not a substring. The
    // module matches substrings only; dmiscan holds a match to equality.
    bool exact = false;
};

struct Row {
    std::string ident;
    std::vector<Criterion> criteria;  // at most four, in the order given; none: every machine
    int line = 0;                     // --match rows: the 1-based line in the file
    std::string action;               // built-in rows: the action's name, read from the symbol table
};

// A table of rows: the module's own ("built-in") or a --match file, named as given.
struct RowTable {
    std::string name;
    bool builtin = false;
    std::vector<Row> rows;
    std::string c_array;  // a C table's array name (its name is FILE:ARRAY), else empty
};

// A row as output names it: its table, its 1-based row there and its
// ident. Idents alone are ambiguous: rows may share one.
struct MatchRef {
    std::string table;
    int row = 0;
    std::string ident;
    bool operator==(const MatchRef &) const = default;
};

inline MatchRef row_ref(const RowTable &t, size_t i) { return {t.name, int(i + 1), t.rows[i].ident}; }

// Whether every exact criterion of the row holds on these slot values
// ([dmi_field]); the module decided the substrings already.
inline bool exact_criteria_hold(const Row &row, const std::array<std::optional<std::string>, DMI_STRING_MAX> &ident)
{
    for (const Criterion &c : row.criteria)
        if (c.exact && (c.slot <= DMI_NONE || c.slot >= DMI_STRING_MAX || !ident[size_t(c.slot)] ||
                        *ident[size_t(c.slot)] != c.text))
            return false;
    return true;
}

// A criterion's slot as its JSON key, "?" for a value outside the nine slots.
inline const char *slot_key(dmi_field f) { return f > DMI_NONE && f < DMI_STRING_MAX ? sim::slot_name(f).key : "?"; }

}  // namespace dmiscan
