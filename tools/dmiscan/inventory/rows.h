// A fleet's chosen fields written as rows (--fields, --format): one row per
// machine in the fleet's order, a machine that failed a row with its error.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "inventory/fields.h"

namespace dmiscan::inventory {

enum class Format { Text, Csv, Tsv, Json, Sqlite };
struct FormatName {
    const char *name;
    Format format;
};
// The names --format takes (the bash completion offers them too).
inline constexpr FormatName kFormatNames[] = {
    {"text", Format::Text}, {"csv", Format::Csv}, {"tsv", Format::Tsv}, {"json", Format::Json}, {"sqlite", Format::Sqlite},
};
// nullopt for a name not in kFormatNames.
std::optional<Format> format_named(std::string_view name);

// One machine's row: its values per field (bytes), or the error that stopped it.
struct Row {
    std::string source;
    std::string key;                           // machine_key; empty for a machine that failed
    std::vector<std::vector<std::string>> values;  // by field
    std::optional<std::string> error;
    std::vector<StructureRef> structures;      // every structure the walk visited (sqlite)
};
// A machine's row: its key and each field's values.
Row machine_row(const std::string &source, const Inventory &inv, const sim::Identity &ident,
                const std::vector<Field> &fields);

// A row through a byte string (from a worker process to the parent).
std::string pack(const Row &r);
Row unpack_row(std::string_view s);

// The rows as one format:
// - csv (RFC 4180: CR LF ends each record): a header row of the column
//   names, then a row per machine: source (unless without it), the fields,
//   error (empty for a machine that did not fail); a field with several
//   values (a type that repeats) holds them one per line of its cell;
// - tsv: the same columns separated by tabs, several values joined by the
//   two characters \n;
// - text: per machine its source, then one "  FIELD: VALUE" line per value
//   (an error as "  error: MESSAGE"), a blank line between two machines;
// - json: one record per machine: schema, record ("fields"), source, key,
//   fields (each name to an array of its values), error (null or the message).
// Values in the row formats as row_text gives them (valid UTF-8 as it is,
// \\ and \xNN); in json as every record's strings (JsonWriter::bytes).
class RowWriter {
public:
    RowWriter(std::ostream &out, Format format, std::vector<Field> fields, bool with_source);
    void row(const Row &r);

private:
    void header();
    std::ostream &out_;
    Format format_;
    std::vector<Field> fields_;
    bool with_source_;
    size_t rows_ = 0;
};

}  // namespace dmiscan::inventory
