// dmidecode's text output as a machine: the structure table rebuilt from the
// text, so the module walks it as it would walk the firmware's.
//
// What the rebuilt table carries:
// - every structure the text lists, in its order, with its type, length and
//   handle ("Handle 0x0002, DMI type 2, 15 bytes");
// - where the text gives "Header and Data" (dmidecode -u, and OEM types in
//   every report) the formatted area byte for byte, else zeros behind the
//   header; where it gives the strings as hex (dmidecode -u) the string set
//   byte for byte, else the strings as printed;
// - for the BIOS, system, board, chassis and processor structures (types 0
//   to 4) without their hex, every field behind an inventory keyword and an
//   identity slot (inventory/text_fields.h): string fields ("Vendor",
//   "Serial Number", ...) as strings numbered in the order the text lists
//   them, each field's byte holding its number; the BIOS and firmware
//   revisions, the UUID, the chassis type and lock, the processor family
//   and current speed as their bytes.
// The entry point follows the presence line: "SMBIOS M.m present." with a
// structure count gives an SMBIOS 2 entry point (embedded DMI revision
// M.m), without one an SMBIOS 3 entry point, "Legacy DMI M.m present." a
// bare DMI one. The table lies at the address "Table at 0x..." gives, or at
// 0x20 where the text names none (dmidecode --from-dump prints none). An
// SMBIOS 2 report whose address does not fit 32 bits (some kernels print the
// table's mapping, 0xFFFFFFFF8D313000) is rebuilt at its low 32 bits, or at
// 0x20 when the table would not fit below 4 GiB there, with a warning.
// "# No SMBIOS nor DMI entry point found, sorry." is a machine without
// tables: no entry point, as on the machine dmidecode ran on.
//
// What a file may hold around the reports:
// - lines of other programs before the first "# dmidecode" line (a proxy's
//   or a loader's message), kept as warnings;
// - several reports one after another, each beginning at its "# dmidecode"
//   line: each is a machine, named NAME, NAME#2, NAME#3, ...
//
// What the text cannot say, and what is done about it (plain text; the hex
// of dmidecode -u says everything):
// - dmidecode prints "Not Specified" for string number 0, and a string stored
//   as "Not Specified" the same way: it is rebuilt as string number 0, so
//   the slot is empty.
// - "<BAD INDEX>" (a number past the last string) is rebuilt as such a number.
// - dmidecode prints the bytes outside printable ASCII as ".": a "." in the
//   text is rebuilt as "." whatever byte the firmware held.
// - Other bytes of the formatted area that dmidecode decoded into words are
//   not rebuilt (zeros), nor strings of other structure types.
// Hex that is damaged (a row that is not hex, a header that contradicts the
// Handle line, strings whose hex and text disagree) is never taken silently:
// what is rebuilt instead is said in a warning naming the structure.
//
// The text is read in one pass, line by line, holding no line: memory is the
// text, the rebuilt table and one structure's views into the text (kept from
// report to report, so a fleet of reports allocates no more per line,
// structure or report than the table and its warnings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "input/error.h"

namespace dmiscan {

// Lines before the "# dmidecode" line that are still a report's preamble.
inline constexpr size_t kPreambleLines = 8;

// A "# dmidecode " line with a version number (after an optional UTF-8
// byte-order mark) within the first kPreambleLines lines, every line before
// it text (no NUL byte), as every report dmidecode prints begins.
bool is_text_report(const uint8_t *bytes, size_t len);

struct RebuiltMachine {
    std::string name;                  // the file's; NAME#2, NAME#3... for a file's later reports
    std::vector<uint8_t> entry_point;  // its declared length, checksums set; empty: no entry point found
    std::vector<uint8_t> table;
    uint64_t table_address = 0;
    size_t structures = 0;
    bool exact = false;                // every structure came with its hex (dmidecode -u)
    std::vector<std::string> warnings; // one line each, naming the report
};

// Rebuilds each report of a text in order: on_report with each machine, or
// on_error with the InputError (its source the report's name) of a report
// that lists no structure, or of a text that is not dmidecode's; then the
// next report.
void for_each_report(const std::string &name, std::string_view text,
                     const std::function<void(RebuiltMachine &)> &on_report,
                     const std::function<void(const InputError &)> &on_error);

// The one report of a text. InputError as for_each_report, and when the text
// holds several reports.
RebuiltMachine rebuild_from_text(const std::string &name, const std::vector<uint8_t> &text);

}  // namespace dmiscan
