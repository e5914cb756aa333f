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

#include "fw/text.h"
#include "run.h"

namespace dmiscan {

// v as "0x" and lower-case hex digits, at least `width` of them.
using fw::hex;

std::string latin1_to_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// The document, with exactly the keys source, boot, log, present, ident,
// bios_date, tables, acpi, io, video_flags, matches.
nlohmann::ordered_json to_json(const Result &r);
// to_json on one line, without the newline.
std::string json_line(const Result &r);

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
