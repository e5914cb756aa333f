// Chosen fields of a fleet's inventory, one row per machine (--fields,
// --format): the fields by name, their values per machine, the machine
// key that pairs two inventories, and the forms the rows are written in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/inventory.h"
#include "sim/identity.h"

namespace dmiscan::inventory {

// A field: a dmidecode keyword (every structure's value), an identity slot
// (the string the module kept) by any name -s takes, the machine key
// ("machine-key") or the SMBIOS version ("smbios-version").
struct Field {
    enum Kind { Keyword, Slot, Key, Version } kind = Keyword;
    std::string name;   // as given
    size_t keyword = 0; // Keyword: index into kKeywords
    dmi_field slot = DMI_NONE;  // Slot
};
// "a,b,c"; a name that is neither is an error naming it (std::invalid_argument).
std::vector<Field> parse_fields(std::string_view list);
// Every keyword, in dmidecode's order.
std::vector<Field> all_keywords();

// A field's values on one machine as bytes: a keyword's one per structure
// (the firmware's string where its number names one, else dmidecode's text:
// "Not Specified", a UUID, a chassis type ...), a slot's one (none when empty).
// The key: machine_key; the version: "2.8", "3.0.0", none when no table was found.
std::vector<std::string> field_values(const Field &f, const Inventory &inv, const sim::Identity &ident,
                                      const std::string &source);

// The key that pairs a machine across two inventories: "uuid:" and the
// system UUID when it is usable (set, and neither all zeros nor all ones),
// else "serial:" the system serial number and " product:" the product
// name when the serial is usable (not empty, blank or a known placeholder
// such as "To Be Filled By O.E.M."), else "source:" and the source.
std::string machine_key(const Inventory &inv, const std::string &source);
// The same key as the pieces it is made of, one after the other (views of
// inv, of source and of constants): a record writes them as one string
// without building it.
struct KeyPieces {
    std::string_view piece[4];
    size_t count = 0;
};
KeyPieces machine_key_pieces(const Inventory &inv, const std::string &source);
// The placeholder test machine_key applies to serial numbers.
bool placeholder(std::string_view s);

// Bytes as row text: valid UTF-8 as it is, a backslash as \\, every control
// byte (below 0x20, 0x7F, and the C1 controls U+0080..U+009F) and every byte
// that is not part of valid UTF-8 as \xNN. Reversible: \\ and \xNN are the
// only escapes.
std::string row_text(std::string_view bytes);

// One CSV cell by RFC 4180: quoted when it holds a comma, a quote, CR or LF
// (a quote doubled inside).
std::string csv_cell(std::string_view text);

}  // namespace dmiscan::inventory
