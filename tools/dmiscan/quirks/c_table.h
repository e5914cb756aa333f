// Quirk tables written in C: every `struct dmi_system_id` array of a C file,
// read as kernels write them, without a C front end.
//
// Read: designated (`.ident = ..., .matches = {...}`) and positional
// (`{ callback, "ident", { ... }, data }`) rows; DMI_MATCH(SLOT, TEXT),
// DMI_EXACT_MATCH(SLOT, TEXT) and the bare `{ SLOT, TEXT }` form; adjacent
// string literals joined, C escapes decoded; comments; object-like
// `#define NAME "text"` used as a text or ident; callback and driver_data
// skipped whatever they hold. A row with no ident and no criteria ends its
// table, as the sentinel row does.
//
// Not read (one problem line each, "FILE:LINE:COLUMN: ...", the rest still
// read): a macro the reader does not know in place of a row or a criterion,
// rows between #if/#ifdef and their #endif (the condition is not evaluated),
// a slot the module does not keep, more than four criteria, an unterminated
// literal or comment.
#pragma once

#include <string>
#include <vector>

namespace dmiscan {

struct CCriterion {
    int slot = 0;          // dmi_field, 1..9
    std::string text;      // bytes up to the first NUL, as the module compares them
    bool exact = false;    // DMI_EXACT_MATCH: the whole value, not a substring
};

struct CRow {
    std::string ident;     // "ARRAY[N]" (0-based) when the row gives none
    bool ident_given = false;
    std::vector<CCriterion> criteria;  // at most four
    int line = 0, column = 0;          // the row's opening brace
};

struct CTable {
    std::string array;     // the C name of the array
    int line = 0;
    std::vector<CRow> rows;  // without the sentinel
};

struct CFile {
    std::vector<CTable> tables;        // in the file's order
    std::vector<std::string> problems; // "NAME:LINE:COLUMN: what was not read and why"
};

// Never throws for what it cannot read; `name` prefixes every problem.
CFile read_c_tables(const std::string &name, const std::string &text);

}  // namespace dmiscan
