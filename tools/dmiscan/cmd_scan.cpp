// Plain dmiscan: boot each machine and report what the module did.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include <sstream>

#include "command.h"
#include "fleet/fleet.h"
#include "fleet/wire.h"
#include "inventory/inventory.h"
#include "inventory/rows.h"
#include "inventory/sqlite.h"
#include "report.h"
#include "run.h"
#include "streams.h"

namespace dmiscan::cli {

namespace {

constexpr size_t kRecordsRoom = 16 << 10;

// -s lines. A machine gives its values (a dmidecode keyword: one per
// structure, maybe none; a slot: one). With the source column each value is
// SOURCE<TAB>VALUE and a machine without a value still gives one line with
// an empty value; without it the values are bare. A machine that failed is
// SOURCE<TAB>error<TAB>MESSAGE (error<TAB>MESSAGE without the column): one
// field more than a value line has (no value holds a raw tab), so no reader
// takes it for a value. Unless -H or -h fixed the column, one machine alone
// keeps dmidecode's bare lines (nothing for a machine that failed) and from
// the second machine on every line has the source, the first one's
// included: its lines wait until it is known whether a second machine follows.
class StringLines {
public:
    explicit StringLines(std::optional<bool> with_source) : fixed_(with_source) {}

    void add(std::string source, std::vector<std::string> values, std::optional<std::string> error)
    {
        Machine m{std::move(source), std::move(values), std::move(error)};
        if (fixed_) {
            emit(m, *fixed_);
            return;
        }
        if (!fleet_ && !held_) {
            first_ = std::move(m);
            held_ = true;
            return;
        }
        if (!fleet_) {
            fleet_ = true;
            emit(first_, true);
            held_ = false;
        }
        emit(m, true);
    }
    // The held machine of a run with one machine: bare, nothing when it failed.
    void finish()
    {
        if (held_ && !first_.error)
            for (const std::string &v : first_.values)
                out() << v << "\n";
        held_ = false;
    }

private:
    struct Machine {
        std::string source;
        std::vector<std::string> values;  // as printed: no tab or newline left raw
        std::optional<std::string> error;
    };
    static void emit(const Machine &m, bool with_source)
    {
        const std::string head = with_source ? escape(m.source) + "\t" : "";
        if (m.error)
            out() << head << "error\t" << escape(*m.error) << "\n";
        else if (m.values.empty())
            out() << head << "\n";
        for (const std::string &v : m.values)
            out() << head << v << "\n";
    }
    std::optional<bool> fixed_;
    bool fleet_ = false;
    bool held_ = false;  // first_ waits to be written
    Machine first_;
};

// A machine's -s values as printed. A dmidecode keyword's values are
// dmidecode's text, printable ASCII only, written as they are (a
// backslash too, as dmidecode writes it); a slot's string is escaped, its
// UTF-8 text kept (fw::escape_text).
std::vector<std::string> string_values(const Args &a, const Machine &m, const Result &r)
{
    if (a.string_keyword) {
        std::vector<std::string> out;
        const inventory::Inventory inv = inventory::read_inventory(m.config);
        for (const inventory::Value &v : inv.values(*a.string_keyword))
            out.push_back(v.printed());
        if (inv.truncated)
            out.emplace_back();  // as dmidecode -s ends such a table
        return out;
    }
    return {fw::escape_text(r.ident[*a.string_slot].value_or(""))};
}

// A machine's -s lines on their way from a worker to the output, in the
// fleet's framing (wire.h): the source, whether it failed and why, its values.
struct StringRecord {
    std::string source;
    std::optional<std::string> error;
    std::vector<std::string> values;

    std::string encode() const
    {
        std::string out;
        wire::put(out, source);
        wire::put_number(out, error.has_value());
        wire::put(out, error.value_or(""));
        wire::put_number(out, values.size());
        for (const std::string &v : values)
            wire::put(out, v);
        return out;
    }
    static StringRecord decode(std::string_view in)
    {
        StringRecord r;
        size_t at = 0;
        r.source = wire::take(in, at);
        const bool failed = wire::take_number(in, at);
        std::string error = wire::take(in, at);
        if (failed)
            r.error = std::move(error);
        for (uint64_t n = wire::take_number(in, at); n; --n)
            r.values.push_back(wire::take(in, at));
        return r;
    }
};

}  // namespace

int run_scan(const Args &a)
{
    if (a.json && a.strings())
        throw UsageError("--json and -s are two output forms; choose one");
    const bool rows = a.fields || a.format;
    if (rows && (a.json || a.strings() || a.trace))
        throw UsageError(std::string(a.fields ? "--fields" : "--format") + " is an output form of its own; "
                         "it does not combine with --json, -s or --trace");
    if (a.with_source && !a.strings() && !rows)
        throw UsageError(std::string(*a.with_source ? "-H (--with-source)" : "-h (--no-source)") +
                         " shapes the lines of -s and --fields; give -s KEYWORD or --fields LIST");
    const std::vector<inventory::Field> fields = a.fields ? *a.fields : inventory::all_keywords();
    const inventory::Format format = *inventory::format_named(a.format.value_or("text"));
    const bool sqlite = rows && format == inventory::Format::Sqlite;
    if (sqlite != bool(a.output))
        throw UsageError(sqlite ? "--format sqlite writes a file: give --output FILE.db"
                                : "--output FILE is where --format sqlite writes; give --format sqlite");
    std::optional<inventory::RowWriter> row_writer;
    std::optional<inventory::SqliteWriter> db;
    if (sqlite) {
        try {
            db.emplace(*a.output, fields);
        } catch (const std::runtime_error &e) {
            throw InputError(e.what());
        }
    } else if (rows) {
        row_writer.emplace(out(), format, fields, a.with_source.value_or(true));
    }
    // The database FILE it replaces is this run's output, as stdout is:
    // never read as one of its inputs. (The new one beside it, ".FILE.XXXXXX",
    // is a dot name, which a walk never lists.)
    WalkOptions walk = a.walk;
    struct stat st;
    if (db && stat(a.output->c_str(), &st) == 0 && S_ISREG(st.st_mode))
        walk.outputs.emplace_back(st.st_dev, st.st_ino);
    if (a.trace && (a.json || a.strings()))
        throw UsageError("--trace extends the text output; it does not combine with --json or -s");
    std::vector<SourceSpec> sources = a.sources;
    const bool running = sources.empty();
    if (running)
        sources.push_back({SourceSpec::Running, {}, {}});
    const std::vector<RowTable> &tables = a.match_tables;

    // Each machine's output is a record, printed here in order: 'E' stderr
    // lines, 'O' stdout bytes, 'T' a text report (a blank line between two),
    // 'S' a machine's -s lines (StringRecord). A machine that fails is one line on
    // stderr and, with --json, an error record; with -s, its error line.
    bool first = true;
    StringLines strings(a.with_source);
    const bool interactive = isatty(STDOUT_FILENO);
    auto record = [&](const std::string &line) { return record_text(line, a.pretty); };
    // One Result and one inventory for every machine this process boots:
    // their storage is reused.
    Result r;
    inventory::Inventory inv;
    FleetHooks hooks;
    hooks.machine = [&](Machine &m, Sink &sink) {
        std::string err;
        for (const std::string &w : m.warnings)
            err += "dmiscan: warning: " + escape(w) + "\n";
        run_machine(r, m, tables);
        const std::string fault = r.fault.empty() ? "" : m.name + ": the simulated machine faulted: " + r.fault;
        if (!fault.empty())
            err += "dmiscan: " + escape(fault) + "\n";
        if (!err.empty())
            sink.add('E', err);
        sink.status = std::max(sink.status, exit_status(r));
        if (rows) {
            inventory::Row row;
            if (fault.empty()) {
                row = inventory::machine_row(m.name, inventory::read_inventory(m.config, inventory::Keep::ValuesAndStructures),
                                            r.ident, fields);
            } else {
                row.source = m.name;
                row.error = fault;
            }
            sink.add('R', inventory::pack(row));
        } else if (a.json) {
            inventory::read_inventory(m.config, inv);
            if (fault.empty() && !a.pretty) {
                // Written once, into the record that crosses to the parent.
                // A unit's records share its buffer: room for several at the
                // first (a machine record is about 2 KB), not a doubling and a
                // copy of the ones before for each of the first few.
                if (sink.records.capacity() < kRecordsRoom)
                    sink.records.reserve(kRecordsRoom);
                const size_t at = sink.begin('O');
                append_json_line(sink.records, r, &inv);
                sink.records += '\n';
                sink.end(at);
            } else {
                sink.add('O', record(fault.empty() ? json_line(r, &inv)
                                                   : error_json_line(m.name, ErrorKind::Fault, fault, m.warnings)));
            }
        } else if (a.strings()) {
            StringRecord s{m.name, {}, {}};
            if (fault.empty())
                s.values = string_values(a, m, r);
            else
                s.error = fault;
            sink.add('S', s.encode());
        } else {
            std::ostringstream text;
            write_text(text, r, a.trace, !tables.empty());
            sink.add('T', text.str());
        }
    };
    hooks.error = [&](const InputError &e, Sink &sink) {
        const std::string message = e.what();
        sink.add('E', "dmiscan: " + escape(message) + "\n");
        sink.status = std::max(sink.status, 2);
        // The running machine's tables that cannot be read are no machine of a
        // fleet: the line on stderr says it all, stdout stays empty.
        if (running)
            return;
        if (rows) {
            inventory::Row row;
            row.source = e.source;
            row.error = message;
            sink.add('R', inventory::pack(row));
        } else if (a.json)
            sink.add('O', record(error_json_line(e.source, ErrorKind::Input, message)));
        else if (a.strings())
            sink.add('S', StringRecord{e.source, message, {}}.encode());
    };
    hooks.record = [&](char kind, std::string_view body) {
        switch (kind) {
        case 'E':
            err() << body;
            break;
        case 'O':
            write_out(body);
            break;
        case 'T':
            if (!first)
                out() << "\n";
            out() << body;
            first = false;
            break;
        case 'R':
            if (db)
                db->row(inventory::unpack_row(body));
            else
                row_writer->row(inventory::unpack_row(body));
            break;
        case 'S': {
            StringRecord s = StringRecord::decode(body);
            strings.add(std::move(s.source), std::move(s.values), std::move(s.error));
            break;
        }
        }
    };
    hooks.note = [&](const std::string &msg) { err() << "dmiscan: " << escape(msg) << "\n"; };
    // On a terminal each machine shows up with its stderr lines; into a pipe, batch.
    hooks.after_unit = [&] { check_stdout(interactive); };
    const int status = run_fleet(sources, a.host, a.jobs, hooks, walk);
    strings.finish();
    if (db) {
        try {
            db->commit();
        } catch (const std::runtime_error &e) {
            throw InputError(e.what());
        }
    }
    return status;
}

}  // namespace dmiscan::cli
