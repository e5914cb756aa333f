// explain's quirk rows: for the built-in table and each --match table, every
// row against one machine, criterion by criterion (why.h), each criterion
// also matched on its own by the module, and the changed row booted again
// to show that the change makes the module match it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json_writer.h"

#include "diag/why.h"
#include "quirks/row.h"
#include "run.h"

namespace dmiscan::diag {

struct RowCriterion {
    int slot = 0;
    std::string text;
    bool exact = false;
};

struct RowExplained {
    std::string table;  // "built-in" or the --match table's name
    int row = 0;        // 1-based
    std::string ident;
    int line = 0;       // in its file; 0 for the built-in table
    RowWhy why;
    // The changed row (each criterion with its fix, absent ones with an
    // empty slot dropped) as the module matched it; nullopt when the row
    // matched as it is. False would mean the verdicts are wrong.
    std::optional<bool> change_matches;
    bool change_drops_all = false;  // the change leaves no criterion: the row would match every machine
};

struct RowsExplained {
    std::vector<RowExplained> rows;
    std::vector<std::string> disagreements;  // a verdict the module's own matching contradicts
};

// Boots the machine twice beyond `first` (one boot matching each criterion on
// its own, one matching the changed rows) and judges every row of the
// built-in table and of `user`.
RowsExplained explain_rows(const Machine &m, const std::vector<RowTable> &user, const Result &first);

// Text: a table's rows that matched or came close in full, the rest by number.
void write_rows(std::ostream &o, const RowsExplained &r);
// The "rows" value of the explain record, every row in full.
void write_rows_json(JsonWriter &w, const RowsExplained &r);

}  // namespace dmiscan::diag
