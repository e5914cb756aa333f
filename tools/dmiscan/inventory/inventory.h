// The fleet inventory: the values behind dmidecode's 26 string keywords
// (dmidecode -s), decoded from a machine's structure table the way
// dmidecode prints them, beside the module (which keeps only nine strings,
// first structure wins). Every structure of a keyword's type gives one
// value, in table order, where its formatted area reaches the keyword's
// byte; a type that repeats gives several.
//
// The table is the one the boot's entry point names (diag::predict_scan:
// the entry point the scan takes and the table as mapped); the SMBIOS
// version, which decides the UUID's byte order and two processor-family
// cases, comes from that entry point's own bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim.h"

namespace dmiscan::inventory {

// How a keyword's bytes become its text.
enum class Form : uint8_t {
    String,           // a string number: the string, "Not Specified" (0) or "<BAD INDEX>"
    Revision,         // two bytes (major before the keyword's byte): "M.m", none when either is 0xFF
    Uuid,             // 16 bytes: the UUID, "Not Settable" (all 0x00), "Not Present" (all 0xFF)
    ChassisType,      // a byte, its lock bit masked: the type's name
    ProcessorFamily,  // a byte, or the word at 0x28 when it is 0xFE: the family's name
    Frequency,        // a word: "N MHz", "Unknown" for 0
};

struct Keyword {
    const char *name;  // as dmidecode -s names it
    uint8_t type;      // structure type
    uint8_t offset;    // byte the value starts at (a Revision: its minor byte)
    Form form;
};

inline constexpr size_t kKeywordCount = 26;
// dmidecode's keywords in the order `dmidecode -s` lists them.
inline constexpr std::array<Keyword, kKeywordCount> kKeywords = {{
    {"bios-vendor", 0, 0x04, Form::String},
    {"bios-version", 0, 0x05, Form::String},
    {"bios-release-date", 0, 0x08, Form::String},
    {"bios-revision", 0, 0x15, Form::Revision},
    {"firmware-revision", 0, 0x17, Form::Revision},
    {"system-manufacturer", 1, 0x04, Form::String},
    {"system-product-name", 1, 0x05, Form::String},
    {"system-version", 1, 0x06, Form::String},
    {"system-serial-number", 1, 0x07, Form::String},
    {"system-uuid", 1, 0x08, Form::Uuid},
    {"system-sku-number", 1, 0x19, Form::String},
    {"system-family", 1, 0x1A, Form::String},
    {"baseboard-manufacturer", 2, 0x04, Form::String},
    {"baseboard-product-name", 2, 0x05, Form::String},
    {"baseboard-version", 2, 0x06, Form::String},
    {"baseboard-serial-number", 2, 0x07, Form::String},
    {"baseboard-asset-tag", 2, 0x08, Form::String},
    {"chassis-manufacturer", 3, 0x04, Form::String},
    {"chassis-type", 3, 0x05, Form::ChassisType},
    {"chassis-version", 3, 0x06, Form::String},
    {"chassis-serial-number", 3, 0x07, Form::String},
    {"chassis-asset-tag", 3, 0x08, Form::String},
    {"processor-family", 4, 0x06, Form::ProcessorFamily},
    {"processor-manufacturer", 4, 0x07, Form::String},
    {"processor-version", 4, 0x10, Form::String},
    {"processor-frequency", 4, 0x16, Form::Frequency},
}};

// The keyword's index in kKeywords; nullopt for any other name.
std::optional<size_t> keyword_index(std::string_view name);

// Names of coded values as dmidecode prints them; kOutOfSpec for a code
// without a name.
std::string_view chassis_type_name(uint8_t code);  // the lock bit (0x80) masked
std::string_view processor_family_name(uint16_t code);
// Codes by name (the text-report rebuild's way back); nullopt for none.
std::optional<uint8_t> chassis_type_code(std::string_view name);
std::optional<uint16_t> processor_family_code(std::string_view name);

// What dmidecode prints for string number 0 and for a number past the last string.
inline constexpr std::string_view kNotSpecified = "Not Specified";
inline constexpr std::string_view kBadIndex = "<BAD INDEX>";
inline constexpr std::string_view kOutOfSpec = "<OUT OF SPEC>";

// The SMBIOS version as dmidecode applies it: major, minor and (SMBIOS 3)
// the document revision, with dmidecode's fixups of three known-wrong 2.x
// versions (2.31 and 2.33 read as 2.3, 2.51 as 2.6).
struct Version {
    uint8_t major = 0, minor = 0, docrev = 0;
    bool three = false;  // an SMBIOS 3 entry point (the text has three parts)
    uint32_t number() const { return uint32_t(major) << 16 | uint32_t(minor) << 8 | docrev; }
    bool at_least(uint8_t ma, uint8_t mi) const { return number() >= (uint32_t(ma) << 16 | uint32_t(mi) << 8); }
    std::string text() const;  // "2.8", "3.0.0"
    // The same into buf (room for the longest, "255.255.255"), returning its view.
    std::string_view text(char (&buf)[12]) const;
};

// One value of one keyword (one structure): a view of bytes its inventory
// keeps or views (read_inventory), good while that inventory is.
struct Value {
    std::string_view text;  // the firmware's bytes when `firmware`, else dmidecode's text
    bool firmware = false;  // a String keyword whose number names a string
    // What dmidecode -s prints, without the newline: the firmware's bytes
    // outside printable ASCII as '.'.
    std::string printed() const;
};

// One structure the walk visited.
struct StructureRef {
    uint8_t type = 0;
    uint8_t length = 0;
    uint16_t handle = 0;
};

// What a decode keeps besides the values: the list of every structure,
// which rows and the database carry and a machine record does not.
enum class Keep { Values, ValuesAndStructures };

// Move-only: its values are views of bytes it holds (a copy would view the
// original's), or of the machine's memory (read_inventory).
struct Inventory {
    Inventory() = default;
    Inventory(Inventory &&) = default;
    Inventory &operator=(Inventory &&) = default;
    Inventory(const Inventory &) = delete;
    Inventory &operator=(const Inventory &) = delete;

    bool present = false;  // an entry point was taken and its table read
    Version version;
    std::vector<StructureRef> structures;  // every structure, table order (Keep::ValuesAndStructures)
    // The walk ended at a structure whose strings run past the table's end
    // (one other than the end-of-table structure): dmidecode -s then prints
    // one empty line, whatever the keyword.
    bool truncated = false;

    // A keyword's values (by kKeywords index), in table order.
    std::span<const Value> values(size_t keyword) const
    {
        return {all_.data() + first_[keyword], first_[keyword + 1] - first_[keyword]};
    }

private:
    friend void decode_table(const uint8_t *table, size_t len, int num, const Version &version, Keep keep,
                             Inventory &inv);
    friend void read_inventory(const sim::Config &cfg, Inventory &inv, Keep keep);
    // What the values are views of besides the table: the texts made for
    // values (a vector's buffer moves with it; it is not written once the
    // views are taken), and the table's bytes when they had to be copied.
    std::vector<char> made_;
    std::unique_ptr<uint8_t[]> table_;
    std::vector<Value> all_;                       // by keyword, each keyword's in table order
    std::array<uint32_t, kKeywordCount + 1> first_{};  // where each keyword's values start in all_
};

// Decodes table bytes by dmidecode's walk: at most `num` structures when
// num > 0 (0, as an SMBIOS 2 entry point may say, and -1 set no bound), up
// to the end-of-table structure (type 127) or a structure shorter than its
// header, and no structure whose string set runs past the table's end.
// Every read is bounds-checked: a keyword's bytes past its structure's
// formatted area are read from what follows (dmidecode reads them there
// too), bytes past the table's end as zero. The values of String keywords
// are views of `table`: the inventory is good while those bytes are.
Inventory decode_table(const uint8_t *table, size_t len, int num, const Version &version, Keep keep = Keep::Values);
// Likewise into `inv`, whose arrays are reused (cleared, their room kept):
// what inv held before is gone, and its earlier values' views with it.
void decode_table(const uint8_t *table, size_t len, int num, const Version &version, Keep keep, Inventory &inv);

// The machine's inventory: the entry point its boot takes, the table it
// names, as far as the machine's memory holds it without a gap (a dump's
// table that runs past the end of its file ends there, as dmidecode reads it).
// Its values may be views of cfg's memory (a dump's table is not copied):
// it is good while cfg lives unchanged.
Inventory read_inventory(const sim::Config &cfg, Keep keep = Keep::Values);
// Likewise into `inv`, as decode_table into an Inventory: a fleet's
// machines, one after the other, into one inventory.
void read_inventory(const sim::Config &cfg, Inventory &inv, Keep keep = Keep::Values);

}  // namespace dmiscan::inventory
