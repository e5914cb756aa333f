// Writing chosen fields as rows (rows.h).
#include "inventory/rows.h"

#include "fleet/wire.h"
#include "json_writer.h"
#include "report.h"

namespace dmiscan::inventory {

namespace {

std::string joined(const std::vector<std::string> &values, std::string_view sep)
{
    std::string out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i)
            out.append(sep);
        out += row_text(values[i]);
    }
    return out;
}

}  // namespace

std::optional<Format> format_named(std::string_view name)
{
    for (const FormatName &f : kFormatNames)
        if (name == f.name)
            return f.format;
    return std::nullopt;
}

Row machine_row(const std::string &source, const Inventory &inv, const sim::Identity &ident,
                const std::vector<Field> &fields)
{
    Row row;
    row.source = source;
    row.key = machine_key(inv, source);
    for (const Field &f : fields)
        row.values.push_back(field_values(f, inv, ident, source));
    row.structures = inv.structures;
    return row;
}

std::string pack(const Row &r)
{
    std::string out;
    wire::put(out, r.source);
    wire::put(out, r.key);
    wire::put_number(out, r.error.has_value());
    wire::put(out, r.error.value_or(""));
    wire::put_number(out, r.values.size());
    for (const auto &vs : r.values) {
        wire::put_number(out, vs.size());
        for (const std::string &v : vs)
            wire::put(out, v);
    }
    wire::put_number(out, r.structures.size());
    for (const StructureRef &s : r.structures)
        wire::put_number(out, uint64_t(s.type) << 24 | uint64_t(s.length) << 16 | s.handle);
    return out;
}

Row unpack_row(std::string_view in)
{
    Row r;
    size_t at = 0;
    r.source = wire::take(in, at);
    r.key = wire::take(in, at);
    const bool failed = wire::take_number(in, at);
    std::string error = wire::take(in, at);
    if (failed)
        r.error = std::move(error);
    r.values.resize(wire::take_number(in, at));
    for (auto &vs : r.values) {
        vs.resize(wire::take_number(in, at));
        for (std::string &v : vs)
            v = wire::take(in, at);
    }
    r.structures.resize(wire::take_number(in, at));
    for (StructureRef &s : r.structures) {
        const uint64_t v = wire::take_number(in, at);
        s = {uint8_t(v >> 24), uint8_t(v >> 16), uint16_t(v)};
    }
    return r;
}

RowWriter::RowWriter(std::ostream &out, Format format, std::vector<Field> fields, bool with_source)
    : out_(out), format_(format), fields_(std::move(fields)), with_source_(with_source)
{
    header();
}

void RowWriter::header()
{
    if (format_ != Format::Csv && format_ != Format::Tsv)
        return;
    const char sep = format_ == Format::Csv ? ',' : '\t';
    std::string line = with_source_ ? "source" : "";
    for (const Field &f : fields_) {
        if (!line.empty())
            line += sep;
        line += format_ == Format::Csv ? csv_cell(f.name) : row_text(f.name);
    }
    out_ << line << sep << "error" << (format_ == Format::Csv ? "\r\n" : "\n");
}

void RowWriter::row(const Row &r)
{
    switch (format_) {
    case Format::Csv:
    case Format::Tsv: {
        const bool csv = format_ == Format::Csv;
        const char sep = csv ? ',' : '\t';
        auto cell = [&](const std::string &text) { return csv ? csv_cell(text) : text; };
        std::string line;
        bool first = true;
        auto add = [&](const std::string &text) {
            if (!first)
                line += sep;
            line += cell(text);
            first = false;
        };
        if (with_source_)
            add(row_text(r.source));
        for (size_t i = 0; i < fields_.size(); i++)
            add(i < r.values.size() ? joined(r.values[i], csv ? "\n" : "\\n") : "");
        add(r.error ? row_text(*r.error) : "");
        out_ << line << (csv ? "\r\n" : "\n");
        break;
    }
    case Format::Text:
        if (rows_)
            out_ << "\n";
        if (with_source_)
            out_ << row_text(r.source) << "\n";
        if (r.error)
            out_ << "  error: " << row_text(*r.error) << "\n";
        for (size_t i = 0; i < fields_.size() && i < r.values.size(); i++)
            for (const std::string &v : r.values[i])
                out_ << "  " << fields_[i].name << ": " << row_text(v) << "\n";
        break;
    case Format::Json: {
        std::string line;
        JsonWriter w(line);
        begin_record(w, "fields");
        if (with_source_) {
            w.key("source"_key);
            w.bytes(r.source);
        }
        w.key("key"_key);
        if (r.error)
            w.null();
        else
            w.bytes(r.key);
        w.key("fields"_key);
        w.begin_object();
        for (size_t i = 0; i < fields_.size(); i++) {
            w.key(std::string_view(fields_[i].name));
            w.begin_array();
            if (i < r.values.size())
                for (const std::string &v : r.values[i])
                    w.bytes(v);
            w.end_array();
        }
        w.end_object();
        w.key("error"_key);
        if (r.error)
            w.bytes(*r.error);
        else
            w.null();
        w.end_object();
        out_ << line << "\n";
        break;
    }
    case Format::Sqlite:  // a database is written by the sqlite writer, never row by row
        break;
    }
    rows_++;
}

}  // namespace dmiscan::inventory
