// dmiscan diff: two inventories compared, machine by machine.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "command.h"
#include "fleet/fleet.h"
#include "inventory/rows.h"
#include "inventory/sqlite.h"
#include "json_writer.h"
#include "report.h"
#include "run.h"
#include "streams.h"

namespace dmiscan::cli {

namespace {

using inventory::Field;
using inventory::Row;

// What is compared: every keyword, then the SMBIOS version.
std::vector<Field> compared_fields()
{
    // A field's position in this list is its index everywhere below: in Row::values, in
    // Side::present and in Change::field. Both sides must be read with the same list, or values of
    // different fields would be compared.
    std::vector<Field> f = inventory::all_keywords();
    f.push_back({Field::Version, "smbios-version", 0, DMI_NONE});
    return f;
}

// One side: its machines' rows in its order.
struct Side {
    // The path, or "--sample" for a source that has none.
    std::string name;  // as given
    // Holds the failed machines too: such a row has `error` set and no values to compare. The
    // report keeps pointers to these rows, so they must not move or go away while it is in use.
    std::vector<Row> rows;
    std::vector<bool> present;  // by compared field: whether the side has it (a database may hold some); empty: all
    bool has(size_t f) const { return present.empty() || present[f]; }
};

// A record's string back to its bytes. Schema 2: each character as its
// UTF-8, but U+F780..U+F7FF as the one byte each stands for (JsonWriter::bytes);
// schema 1: each character one byte (Latin-1).
std::string record_bytes(const nlohmann::json &s, int schema)
{
    const std::string u = s.get<std::string>();
    std::string out;
    for (size_t i = 0; i < u.size(); i++) {
        // Made unsigned first: where char is signed, a byte from 0x80 up would be negative and
        // pass the ASCII test below.
        const auto b = uint8_t(u[i]);
        if (b < 0x80) {
            out += char(b);
        } else if (schema == 1) {
            if ((b & 0xE0) != 0xC0 || i + 1 >= u.size())
                throw std::runtime_error("a character past U+00FF in a schema 1 string");
            out += char((b & 0x1F) << 6 | (uint8_t(u[i + 1]) & 0x3F));
            i++;
        } else if (b == 0xEF && i + 2 < u.size() && (uint8_t(u[i + 1]) & 0xFE) == 0x9E) {
            // U+F780 to U+F7FF are EF 9E 80 to EF 9F BF in UTF-8. The low bit of the second byte
            // and the six low bits of the third give the lower seven bits, and 0x80 is put back on
            // top: EF 9F A9 gives 0x40 | 0x29 | 0x80 = 0xE9.
            out += char((uint8_t(u[i + 1]) & 1) << 6 | (uint8_t(u[i + 2]) & 0x3F) | 0x80);
            i += 2;
        } else {
            // Any other character is copied one byte per turn, which leaves its UTF-8 sequence as
            // it was.
            out += char(b);
        }
    }
    return out;
}

// A saved --json stream: a file whose first byte past blanks is '{'.
bool is_json_stream(const std::string &path)
{
    // A file that cannot be opened, or that holds nothing but blanks, gives false, and read_side
    // then hands it to read_fleet.
    std::ifstream in(path, std::ios::binary);
    char c = 0;
    while (in.get(c))
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            return c == '{';
    return false;
}

Side read_json_stream(const std::string &path, const std::vector<Field> &fields)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError(path + ": cannot read: " + std::strerror(errno));
    // `present` is left empty, which stands for all fields: a record that lacks one of them is
    // refused below instead of being read in part.
    Side side{path, {}, {}};
    std::string line;
    // One record to a line; a record spread over several lines does not parse. Blank lines are
    // passed over but still counted, so that `where` names the line as an editor shows it.
    for (size_t n = 1; std::getline(in, line); n++) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const std::string where = path + ":" + std::to_string(n);
        try {
            const nlohmann::json j = nlohmann::json::parse(line);
            const int schema = j.value("schema", 0);
            // A record without a "schema" reads as 0 and is refused here. This must come before
            // any string is decoded, because record_bytes goes by the schema.
            if (schema != 1 && schema != kSchemaVersion)
                throw InputError(where + ": a record of schema " + j.value("schema", nlohmann::json()).dump() +
                                 "; this dmiscan reads schemas 1 and " + std::to_string(kSchemaVersion));
            auto bytes = [&](const nlohmann::json &v) { return record_bytes(v, schema); };
            const std::string kind = j.value("record", "");
            if (kind != "machine" && kind != "error")
                throw InputError(where + ": a '" + kind + "' record; diff reads the scan's machine and error records");
            Row row;
            row.source = bytes(j.at("source"));
            // An error record becomes a row with just a source and a message. compare sets it
            // aside as unreadable instead of looking for its partner.
            if (kind == "error") {
                row.error = bytes(j.at("message"));
            } else if (!j.contains("inventory")) {
                // Treated as a failure and not as a machine without values; otherwise each of its
                // fields would show up as changed.
                row.error = "its record holds no inventory (written by a dmiscan before the inventory)";
            } else {
                row.key = bytes(j.at("machine_key"));
                // Exactly one list is added per field, empty ones included, which keeps `values`
                // in step with `fields`.
                for (const Field &f : fields) {
                    std::vector<std::string> vs;
                    if (f.kind == Field::Version) {
                        // A null version leaves the list empty, which the report shows as
                        // "(none)".
                        if (!j.at("smbios_version").is_null())
                            vs.push_back(j.at("smbios_version").get<std::string>());
                    } else {
                        for (const nlohmann::json &v : j.at("inventory").at(f.name))
                            vs.push_back(bytes(v));
                    }
                    row.values.push_back(std::move(vs));
                }
            }
            side.rows.push_back(std::move(row));
        } catch (const InputError &) {
            // These messages already name the file and the line, so they are passed on as they
            // stand. What the next handler takes, such as a parse error or a missing member, gets
            // the place put in front.
            throw;
        } catch (const std::exception &e) {
            throw InputError(where + ": not a dmiscan --json record (" + e.what() + ")");
        }
    }
    return side;
}

// A fleet in any form dmiscan reads, booted machine by machine.
Side read_fleet(const Args &a, const SourceSpec &source, const std::vector<Field> &fields)
{
    Side side{source.type == SourceSpec::Sample ? "--sample" : source.path, {}, {}};
    FleetHooks hooks;
    // Whatever a machine gives goes through the sink as tagged bytes: 'E' for text meant for
    // stderr, 'R' for a packed row. `side` is not touched here, because this may run in a worker
    // process; the record hook fills it.
    hooks.machine = [&](Machine &m, Sink &sink) {
        for (const std::string &w : m.warnings)
            sink.add('E', "dmiscan diff: warning: " + escape(w) + "\n");
        // The machine is run even though the inventory is read from its configuration: the row
        // takes its identity from the result, and a fault makes the machine unreadable.
        const Result r = run_machine(m, {});
        Row row;
        if (r.fault.empty()) {
            row = inventory::machine_row(m.name, inventory::read_inventory(m.config, inventory::Keep::ValuesAndStructures), r.ident, fields);
        } else {
            row.source = m.name;
            row.error = "the simulated machine faulted: " + r.fault;
        }
        sink.add('R', inventory::pack(row));
    };
    // Input that fails to load becomes an ordinary row with an error, so it is counted and listed
    // with its side instead of ending the comparison.
    hooks.error = [&](const InputError &e, Sink &sink) {
        Row row;
        row.source = e.source;
        row.error = e.what();
        sink.add('R', inventory::pack(row));
    };
    // Text of kind 'E' was escaped and given its newline when it was added, so it is written as it
    // comes; anything else is a packed row.
    hooks.record = [&](char kind, std::string_view body) {
        if (kind == 'E')
            err() << body;
        else
            side.rows.push_back(inventory::unpack_row(body));
    };
    hooks.note = [&](const std::string &msg) { err() << "dmiscan diff: " << msg << "\n"; };
    run_fleet({source}, a.host, a.jobs, hooks, a.walk);  // each failure is a row of its own
    return side;
}

// Tries the narrow forms first, an SQLite database and then a JSON stream, and leaves the rest to
// the fleet loader. Just sources given by path are looked into; a sample goes straight to the
// fleet.
Side read_side(const Args &a, const SourceSpec &source, const std::vector<Field> &fields)
{
    if (source.type == SourceSpec::Path && inventory::is_sqlite_file(source.path)) {
        try {
            inventory::SqliteInventory db = inventory::read_sqlite(source.path, fields);
            // `present` comes along with the rows, so that a field the database does not hold is
            // left out of the comparison.
            return Side{source.path, std::move(db.rows), std::move(db.present)};
        } catch (const std::runtime_error &e) {
            // The database reader's errors become InputError, the type the other readers use for
            // input that cannot be read.
            throw InputError(e.what());
        }
    }
    if (source.type == SourceSpec::Path && is_json_stream(source.path))
        return read_json_stream(source.path, fields);
    return read_fleet(a, source, fields);
}

// The comparison.
struct Change {
    // Index into the list from compared_fields.
    size_t field;
    // These point into the two rows' own values; nothing is copied.
    const std::vector<std::string> *old_values, *new_values;
};
struct Pair {
    const Row *old_row, *new_row;
    std::vector<Change> changes;
};
struct Duplicate {
    const char *side;  // "old", "new", or "both": the same machines on each side
    std::string key;
    // For "both" these are the new side's rows alone.
    std::vector<const Row *> rows;
};
struct Failure {
    const char *side;
    const Row *row;
};
// The outcome of compare. Its pointers lead into the two sides, which must outlive it.
struct Report {
    std::vector<const Row *> added, removed;
    std::vector<Pair> changed;
    std::vector<Duplicate> duplicates;
    std::vector<Failure> failures;
    // Counts machines, not keys: a group of clones that matches on both sides adds its size.
    size_t same = 0;
    bool differ() const
    {
        // The first letter tells "both" from "old" and "new". Clones that match on both sides are
        // no difference, while a key doubled on one side is. Failures are left out here, since
        // run_diff gives them a status of their own.
        return !changed.empty() || !added.empty() || !removed.empty() ||
               std::any_of(duplicates.begin(), duplicates.end(), [](const Duplicate &d) { return *d.side != 'b'; });
    }
};

// The values of a key's machines, in an order that does not depend on the side's.
std::vector<std::vector<std::vector<std::string>>> group_values(const std::vector<const Row *> &rows)
{
    std::vector<std::vector<std::vector<std::string>>> out;
    for (const Row *r : rows)
        out.push_back(r->values);
    // Sorted by content, so two clones listed as A, B on one side and B, A on the other compare
    // equal.
    std::sort(out.begin(), out.end());
    return out;
}

Report compare(const Side &old_side, const Side &new_side, size_t fields)
{
    Report rep;
    // Keys in first-seen order, each with its rows on each side.
    std::map<std::string, std::pair<std::vector<const Row *>, std::vector<const Row *>>> by_key;
    // Kept beside the map, which by itself would give the keys in sorted order. As the old side is
    // indexed first, keys found only on the new side come last.
    std::vector<std::string> order;
    auto index = [&](const Side &s, bool is_new, const char *name) {
        for (const Row &r : s.rows) {
            // A failed row leaves before its key is used; otherwise such rows could gather under
            // one key and pass for clones.
            if (r.error) {
                rep.failures.push_back({name, &r});
                continue;
            }
            auto [it, fresh] = by_key.try_emplace(r.key);
            if (fresh)
                order.push_back(r.key);
            (is_new ? it->second.second : it->second.first).push_back(&r);
        }
    };
    index(old_side, false, "old");
    index(new_side, true, "new");
    for (const std::string &key : order) {
        // A key is in the map because some row has it, so at least one of the two lists is not
        // empty.
        const auto &[olds, news] = by_key.at(key);
        bool dup = false;
        // Clones on both sides with the same values: reported, and the same.
        if (olds.size() > 1 && news.size() == olds.size() && group_values(olds) == group_values(news)) {
            rep.duplicates.push_back({"both", key, news});
            // One side's count is added, not both: three clones on each side are three machines
            // that stayed the same.
            rep.same += news.size();
            continue;
        }
        // A key can be doubled on either side or on both, giving one entry or two. With two
        // machines in old and one in new there is a single "old" entry, and the new machine is not
        // counted as same, changed, added or removed.
        if (olds.size() > 1)
            rep.duplicates.push_back({"old", key, olds}), dup = true;
        if (news.size() > 1)
            rep.duplicates.push_back({"new", key, news}), dup = true;
        if (dup)
            continue;  // clones are not paired by guesswork
        // From here on each side has at most one row for the key, so an empty side means that the
        // other has exactly one.
        if (news.empty()) {
            rep.removed.push_back(olds[0]);
        } else if (olds.empty()) {
            rep.added.push_back(news[0]);
        } else {
            Pair p{olds[0], news[0], {}};
            // A field counts only when both sides have it; otherwise one missing from a database
            // would look changed on each machine that has a value for it. at() checks the index
            // before the plain indexing on the next line uses it.
            for (size_t f = 0; f < fields; f++)
                if (old_side.has(f) && new_side.has(f) && p.old_row->values.at(f) != p.new_row->values.at(f))
                    p.changes.push_back({f, &p.old_row->values[f], &p.new_row->values[f]});
            if (p.changes.empty())
                rep.same++;
            else
                rep.changed.push_back(std::move(p));
        }
    }
    return rep;
}

std::string shown(const std::vector<std::string> &values)
{
    // A field with no value prints as "(none)", so that neither end of the arrow is left blank.
    if (values.empty())
        return "(none)";
    std::string s;
    for (const std::string &v : values)
        s += (s.empty() ? "" : ", ") + quote(v);
    return s;
}

void write_text(std::ostream &out, const Report &rep, const Side &o, const Side &n, const std::vector<Field> &fields)
{
    for (const Pair &p : rep.changed) {
        out << "changed " << escape(p.old_row->key) << " (" << escape(p.old_row->source);
        // The new source is added when it differs; with the same name on both sides it is printed
        // once.
        if (p.new_row->source != p.old_row->source)
            out << " -> " << escape(p.new_row->source);
        out << ")\n";
        for (const Change &c : p.changes)
            out << "  " << fields[c.field].name << ": " << shown(*c.old_values) << " -> " << shown(*c.new_values) << "\n";
    }
    for (const Row *r : rep.removed)
        out << "removed " << escape(r->key) << " (" << escape(r->source) << ")\n";
    for (const Row *r : rep.added)
        out << "added " << escape(r->key) << " (" << escape(r->source) << ")\n";
    for (const Duplicate &d : rep.duplicates) {
        if (*d.side == 'b')
            out << "duplicate key " << escape(d.key) << " on both sides, " << d.rows.size()
                << " machines with the same values each:";
        else
            out << "duplicate key " << escape(d.key) << " in " << d.side << ", not paired:";
        for (const Row *r : d.rows)
            out << " " << escape(r->source);
        out << "\n";
    }
    for (const Failure &f : rep.failures)
        out << "unreadable in " << f.side << ": " << escape(*f.row->error) << "\n";
    auto machines = [](size_t n) { return std::to_string(n) + (n == 1 ? " machine" : " machines"); };
    // The machine counts are all rows of a side, unreadable ones included: five rows of which one
    // failed read as "5 machines" and add one to the unreadable total.
    out << "old " << escape(o.name) << ": " << machines(o.rows.size()) << "; new " << escape(n.name) << ": "
        << machines(n.rows.size()) << "; " << rep.same << " the same, " << rep.changed.size() << " changed, "
        << rep.removed.size() << " removed, " << rep.added.size() << " added, " << rep.duplicates.size()
        << " duplicate keys, " << rep.failures.size() << " unreadable\n";
}

void write_row_ref(JsonWriter &w, const Row &r)
{
    w.begin_object();
    w.key("key"_key);
    w.bytes(r.key);
    w.key("source"_key);
    w.bytes(r.source);
    w.end_object();
}

// A field without values becomes an empty array, where the text report has "(none)".
void write_values(JsonWriter &w, const std::vector<std::string> &vs)
{
    w.begin_array();
    for (const std::string &v : vs)
        w.bytes(v);
    w.end_array();
}

std::string json_record(const Report &rep, const Side &o, const Side &n, const std::vector<Field> &fields)
{
    std::string out;
    JsonWriter w(out);
    begin_record(w, "diff");
    // Both sides are written by the same loop, so "old" and "new" have the same members. As in the
    // text, the count takes in the unreadable machines.
    for (const auto &[k, s] : {std::pair{"old"_key, &o}, std::pair{"new"_key, &n}}) {
        w.key(k);
        w.begin_object();
        w.key("source"_key);
        w.bytes(s->name);
        w.key("machine_count"_key);
        w.value(uint64_t(s->rows.size()));
        w.end_object();
    }
    w.key("same_count"_key);
    w.value(uint64_t(rep.same));
    w.key("changed"_key);
    w.begin_array();
    for (const Pair &p : rep.changed) {
        w.begin_object();
        w.key("key"_key);
        w.bytes(p.old_row->key);
        w.key("old_source"_key);
        w.bytes(p.old_row->source);
        w.key("new_source"_key);
        w.bytes(p.new_row->source);
        w.key("fields"_key);
        w.begin_array();
        for (const Change &c : p.changes) {
            w.begin_object();
            w.key("field"_key);
            w.value(fields[c.field].name);
            w.key("old"_key);
            write_values(w, *c.old_values);
            w.key("new"_key);
            write_values(w, *c.new_values);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("removed"_key);
    w.begin_array();
    for (const Row *r : rep.removed)
        write_row_ref(w, *r);
    w.end_array();
    w.key("added"_key);
    w.begin_array();
    for (const Row *r : rep.added)
        write_row_ref(w, *r);
    w.end_array();
    // A "both" entry lists the sources of the new side, as compare stored them.
    w.key("duplicates"_key);
    w.begin_array();
    for (const Duplicate &d : rep.duplicates) {
        w.begin_object();
        w.key("side"_key);
        w.value(d.side);
        w.key("key"_key);
        w.bytes(d.key);
        w.key("sources"_key);
        w.begin_array();
        for (const Row *r : d.rows)
            w.bytes(r->source);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("unreadable"_key);
    w.begin_array();
    for (const Failure &f : rep.failures) {
        w.begin_object();
        w.key("side"_key);
        w.value(f.side);
        w.key("source"_key);
        w.bytes(f.row->source);
        w.key("message"_key);
        w.bytes(*f.row->error);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace

int run_diff(const Args &a)
{
    if (a.sources.size() != 2)
        throw UsageError("diff compares two inventories: give OLD and NEW (" + std::to_string(a.sources.size()) +
                         " given)");
    for (const SourceSpec &s : a.sources)
        if (s.type == SourceSpec::Memory)
            throw UsageError("diff: --memory images are one machine, not an inventory; save it with --json first");
    // One list serves both reads, the comparison and the output, so a field index means the same
    // in all of them.
    const std::vector<Field> fields = compared_fields();
    // Both sides stay alive and unchanged to the end of the function, because `rep` holds pointers
    // into their rows.
    const Side old_side = read_side(a, a.sources[0], fields);
    const Side new_side = read_side(a, a.sources[1], fields);
    const Report rep = compare(old_side, new_side, fields.size());
    if (a.json)
        out() << record_text(json_record(rep, old_side, new_side, fields), a.pretty);
    else
        write_text(out(), rep, old_side, new_side, fields);
    // Comes before the test for differences: with an unreadable machine on either side the status
    // is 2, whatever else was found, and the report above is still printed in full.
    if (!rep.failures.empty())
        return 2;
    return rep.differ() ? 1 : 0;
}

}  // namespace dmiscan::cli
