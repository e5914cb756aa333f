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
// 0x20 where the text names none (dmidecode --from-dump prints none).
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
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dmiscan {

// The text begins with "# dmidecode " and a version number (after an
// optional UTF-8 byte-order mark), as every report dmidecode prints does.
bool is_text_report(const uint8_t *bytes, size_t len);

struct RebuiltMachine {
    std::vector<uint8_t> entry_point;  // its declared length, checksums set
    std::vector<uint8_t> table;
    uint64_t table_address = 0;
    size_t structures = 0;
    bool exact = false;                // every structure came with its hex (dmidecode -u)
};

// InputError naming `name` when the text lists no structure or is not one
// of dmidecode's reports.
RebuiltMachine rebuild_from_text(const std::string &name, const std::vector<uint8_t> &text);

}  // namespace dmiscan
