// A plain dmidecode text report's structure rebuilt from the lines it
// prints: the formatted-area bytes and the strings behind every inventory
// keyword (inventory.h) and every identity slot, so the rebuilt table
// answers -s as the firmware's does. The text-report reader (input/
// text_report.h) calls it for each structure the report gives without its
// hex ("Header and Data", dmidecode -u).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/inventory.h"

namespace dmiscan::inventory {

// A structure's "Label: value" lines (one tab deep), in the report's order.
using FieldLines = std::vector<std::pair<std::string_view, std::string_view>>;

// data: the structure's formatted area (header included, the rest zeros);
// strings: its string set so far (numbered from 1). Every field the lines
// give and the structure's length reaches is written: a string's text
// appended and its number stored, a coded value's bytes set. What a line
// cannot give back: a string stored as "Not Specified" reads as string 0;
// "<BAD INDEX>" is a number past the last string; kOutOfSpec a code
// without a name; a revision line that is absent (dmidecode prints none for
// 0xFF) is 0xFF.
void rebuild_fields(std::vector<uint8_t> &data, std::vector<std::string> &strings, const FieldLines &lines,
                    const Version &version);

// Whether rebuild_fields writes anything for a structure of this type: the
// reader gathers the field lines of those structures only.
bool rebuilds(uint8_t type);

}  // namespace dmiscan::inventory
