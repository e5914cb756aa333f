// The --match file: the user's own table of known machines, matched with
// dmi_check_system after the boot-time scan.
//
// Format, one row per line:
//
//     # comment
//     IDENT [SLOT=TEXT]...
//
// - At most four SLOT=TEXT criteria; a row without any matches every machine.
// - SLOT names an identity slot: a JSON key (bios_vendor, product_name, ...),
//   a dmidecode keyword (system-product-name, ...) or the module's
//   enumerator (DMI_PRODUCT_NAME, ...).
// - IDENT and TEXT are a bare word (no blank, '"', '#'; TEXT also no '=';
//   no control byte such as a carriage return, vertical tab or form feed,
//   and no UTF-8 byte-order mark: each is an error naming its column) or a
//   double-quoted string with the escapes \" \\ \t \n and \xNN (any
//   byte). A line may end in CR LF. The empty text must be quoted (SLOT=""), and holds for every
//   filled slot. TEXT is matched byte for byte as a substring.
// - Blank lines and lines starting with '#' are skipped; a '#' outside
//   quotes starts a comment that runs to the end of the line.
#pragma once

#include <string>
#include <vector>

#include "quirks/row.h"

namespace dmiscan {

// The table named `path` (RowTable::name), each row with its line. Both
// throw InputError "FILE:LINE: problem" for a syntax error, and InputError
// "FILE: problem" when the file cannot be read.
RowTable parse_match_file(const std::string &path);
RowTable parse_match_text(const std::string &name, const std::string &text);

// What one --match file holds: one table, or each struct dmi_system_id
// array of a C file (c_table.h) as a table named FILE:ARRAY, and what of it
// could not be read (one "FILE:LINE:COLUMN: ..." line each).
struct MatchFile {
    std::vector<RowTable> tables;
    std::vector<std::string> problems;
};

// A C file by its name (.c, .h) or, failing the match format, by holding a
// struct dmi_system_id array; otherwise the match format. InputError as
// above, or "FILE: no struct dmi_system_id array" for a C file without one.
MatchFile read_match_tables(const std::string &path);
MatchFile read_match_text(const std::string &name, const std::string &text);

}  // namespace dmiscan
