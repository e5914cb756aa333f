// Rendering a Result: JSON (one document per machine) and text for a person.
//
// JSON carries every string from the simulated machine (identity strings,
// inventory values, log lines), every file name and --match ident as
// JsonWriter::bytes writes them: valid UTF-8 as that text, every other byte
// as the character U+F700 plus the byte, so any byte sequence is
// representable and the bytes come back (two file names never give the same
// `source`).
//
// Text for a person never carries a byte that is not printable ASCII: see
// escape() and quote().
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fw/text.h"
#include "json_writer.h"
#include "inventory/inventory.h"
#include "run.h"

namespace dmiscan {

// v as "0x" and lower-case hex digits, at least `width` of them.
using fw::hex;

std::string latin1_to_utf8(std::string_view bytes);

// Every JSON record of every command follows tools/dmiscan/dmiscan.schema.json:
// it starts with "schema" (this version) and "record" (which kind). The
// version rises when a key is removed or renamed or changes its meaning or
// type; a new key leaves it as it is. 2: strings are bytes read as UTF-8
// (JsonWriter::bytes); 1 had each byte as one Latin-1 character.
inline constexpr int kSchemaVersion = 2;
// Opens a record: its brace, then "schema" (kSchemaVersion) and "record" (kind).
void begin_record(JsonWriter &w, const char *kind);
// A record as output writes it: the writer's line, or that line re-indented
// for --pretty (pretty_json); with the newline.
std::string record_text(std::string_view line, bool pretty);
// A string the user gave (a --match ident or path): UTF-8 as it is, else Latin-1 decoded.
std::string user_text(const std::string &s);
// A row reference's members "table", "row", "ident" into an open object:
// the table a file name (Latin-1), the ident as JsonWriter::text.
void write_match_members(JsonWriter &w, const MatchRef &m);
// A row reference as one object.
void write_match(JsonWriter &w, const MatchRef &m);

// The machine record's keys after its head, each with its value, in the
// record's order; a record that carries some of them picks them by bit.
enum MachineKey : unsigned {
    kSource = 1u << 0, kBoot = 1u << 1, kLog = 1u << 2, kPresent = 1u << 3, kIdent = 1u << 4, kBiosDate = 1u << 5,
    kTables = 1u << 6, kAcpi = 1u << 7, kIo = 1u << 8, kVideoFlags = 1u << 9, kMatches = 1u << 10, kWarnings = 1u << 11,
    kMachineKeys = (1u << 12) - 1,
};
void write_machine_keys(JsonWriter &w, const Result &r, unsigned keys = kMachineKeys);
// The machine record on one line, without the newline: schema, record
// ("machine"), source, boot, log, present, ident, bios_date, tables, acpi,
// io, video_flags, matches, warnings. With the machine's inventory (the
// scan's --json), three keys more: smbios_version ("2.8", "3.0.0"; null when
// no table was found), machine_key (inventory::machine_key) and inventory
// (each dmidecode keyword to the array of its values, one per structure: the
// firmware's string where one stands behind it, else dmidecode's text).
std::string json_line(const Result &r, const inventory::Inventory *inventory = nullptr);
// The same appended to out (a fleet's record buffer: the line is written once).
void append_json_line(std::string &out, const Result &r, const inventory::Inventory *inventory);
// The record of a machine that gives no machine record, on one line without
// the newline: schema, record ("error"), source, kind (input: it could not be
// loaded; fault: its boot faulted the simulated machine), message (the line
// stderr has, without the program's name), warnings (the loader's, if any).
enum class ErrorKind { Input, Fault };
std::string error_json_line(const std::string &source, ErrorKind kind, const std::string &message,
                            const std::vector<std::string> &warnings = {});

// Bytes for text output (a terminal): printable ASCII as it is, except a
// backslash as \\; a newline as \n, a tab as \t, every other byte (control
// bytes, DEL, anything above 0x7E, UTF-8 included) as \xNN with two
// lower-case hex digits. Firmware strings, file names, --match idents and
// texts, and error messages that carry them all go through this one function.
using fw::escape;
using fw::escape_message;
// escape() between double quotes, with a double quote as \": how the text
// report shows a firmware string, so trailing blanks and odd bytes are visible.
using fw::quote;

// The text report of one machine; with_trace adds every host call.
void write_text(std::ostream &out, const Result &r, bool with_trace, bool with_matches);
// One line per host call (maps, allocations, frees, PCI and port accesses, log lines, marks).
void write_trace(std::ostream &out, const sim::Trace &t);

}  // namespace dmiscan
