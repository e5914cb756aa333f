// Rendering a Result: JSON (one document per machine) and text for a person.
//
// JSON carries every string from the simulated machine (identity strings and
// log lines) and every file name as Latin-1 decoded to UTF-8: each byte
// becomes the one character U+0000..U+00FF of that value, as the corpus's
// expected.json does, so any byte sequence is representable and the
// original bytes come back by encoding each character as one byte (two file
// names never give the same `source`). --match idents are passed on as UTF-8
// when they are valid UTF-8 and decoded as Latin-1 otherwise.
//
// Text for a person never carries a byte that is not printable ASCII: see
// escape() and quote().
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fw/text.h"
#include "run.h"

namespace dmiscan {

// v as "0x" and lower-case hex digits, at least `width` of them.
using fw::hex;

std::string latin1_to_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// Every JSON record of every command follows tools/dmiscan/dmiscan.schema.json:
// it starts with "schema" (this version) and "record" (which kind). The
// version rises when a key is removed or renamed or changes its meaning or
// type; a new key leaves it as it is.
inline constexpr int kSchemaVersion = 1;
// {"schema": kSchemaVersion, "record": kind}, the head of every record.
nlohmann::ordered_json record_head(const char *kind);
// A record as output writes it: one line, or indented for --pretty; with the newline.
std::string record_text(const nlohmann::ordered_json &record, bool pretty);
// A string the user gave (a --match ident or path): UTF-8 as it is, else Latin-1 decoded.
std::string user_text(const std::string &s);
// A row reference as {"table", "row", "ident"}: the table a file name (Latin-1), the ident user_text.
nlohmann::ordered_json match_json(const MatchRef &m);

// The machine record on one line, without the newline, written straight
// into the string: schema, record ("machine"), source, boot, log, present,
// ident, bios_date, tables, acpi, io, video_flags, matches, warnings.
std::string json_line(const Result &r);
// The record of a machine that gives no machine record, on one line without
// the newline: schema, record ("error"), source, kind (input: it could not be
// loaded; fault: its boot faulted the simulated machine), message (the line
// stderr has, without the program's name), warnings (the loader's, if any).
enum class ErrorKind { Input, Fault };
std::string error_json_line(const std::string &source, ErrorKind kind, const std::string &message,
                            const std::vector<std::string> &warnings = {});
// json_line as a tree.
nlohmann::ordered_json to_json(const Result &r);
// to_json without schema and record: the boot's keys, which explain and
// degrade's outcomes carry too.
nlohmann::ordered_json machine_fields(const Result &r);

// Bytes for text output (a terminal): printable ASCII as it is, except a
// backslash as \\; a newline as \n, a tab as \t, every other byte (control
// bytes, DEL, anything above 0x7E, UTF-8 included) as \xNN with two
// lower-case hex digits. Firmware strings, file names, --match idents and
// texts, and error messages that carry them all go through this one function.
using fw::escape;
// escape() between double quotes, with a double quote as \": how the text
// report shows a firmware string, so trailing blanks and odd bytes are visible.
using fw::quote;

// The text report of one machine; with_trace adds every host call.
void write_text(std::ostream &out, const Result &r, bool with_trace, bool with_matches);
// One line per host call (maps, allocations, frees, PCI and port accesses, log lines, marks).
void write_trace(std::ostream &out, const sim::Trace &t);

}  // namespace dmiscan
