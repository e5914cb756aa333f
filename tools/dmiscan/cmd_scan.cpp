// Plain dmiscan: boot each machine and report what the module did.
#include <unistd.h>

#include <iostream>

#include <sstream>

#include "command.h"
#include "fleet/fleet.h"
#include "inventory/inventory.h"
#include "report.h"
#include "run.h"

namespace dmiscan::cli {

namespace {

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
                std::cout << v << "\n";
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
            std::cout << head << "error\t" << escape(*m.error) << "\n";
        else if (m.values.empty())
            std::cout << head << "\n";
        for (const std::string &v : m.values)
            std::cout << head << v << "\n";
    }
    std::optional<bool> fixed_;
    bool fleet_ = false;
    bool held_ = false;  // first_ waits to be written
    Machine first_;
};

// A machine's -s values as printed. A dmidecode keyword's values are
// dmidecode's text, printable ASCII only, written as they are (a
// backslash too, as dmidecode writes it); a slot's string is escaped.
std::vector<std::string> string_values(const Args &a, const Machine &m, const Result &r)
{
    if (a.string_keyword) {
        std::vector<std::string> out;
        const inventory::Inventory inv = inventory::read_inventory(m.config);
        for (const inventory::Value &v : inv.values[*a.string_keyword])
            out.push_back(v.printed);
        if (inv.truncated)
            out.emplace_back();  // as dmidecode -s ends such a table
        return out;
    }
    return {escape(r.ident[*a.string_slot].value_or(""))};
}

// A -s record: '1' and the error message of a machine that failed, or '0';
// then NUL and the source, and NUL before each value.
std::string string_record(const std::string &source, const std::vector<std::string> &values, const std::string *error)
{
    std::string body = error ? '1' + *error : "0";
    body += '\0' + source;
    for (const std::string &v : values)
        body += '\0' + v;
    return body;
}

}  // namespace

int run_scan(const Args &a)
{
    if (a.json && a.strings())
        throw UsageError("--json and -s are two output forms; choose one");
    if (a.with_source && !a.strings())
        throw UsageError(std::string(*a.with_source ? "-H (--with-source)" : "-h (--no-source)") +
                         " shapes the lines of -s; give -s KEYWORD");
    if (a.trace && (a.json || a.strings()))
        throw UsageError("--trace extends the text output; it does not combine with --json or -s");
    std::vector<SourceSpec> sources = a.sources;
    const bool running = sources.empty();
    if (running)
        sources.push_back({SourceSpec::Running, {}, {}});
    const std::vector<RowTable> &tables = a.match_tables;

    // Each machine's output is a record, printed here in order: 'E' stderr
    // lines, 'O' stdout bytes, 'T' a text report (a blank line between two),
    // 'S' a -s line (string_record). A machine that fails is one line on
    // stderr and, with --json, an error record; with -s, its error line.
    bool first = true;
    StringLines strings(a.with_source);
    const bool interactive = isatty(STDOUT_FILENO);
    // A JSON record as written: its line, or indented for --pretty.
    auto record = [&](const std::string &line) {
        return a.pretty ? record_text(nlohmann::ordered_json::parse(line), true) : line + "\n";
    };
    FleetHooks hooks;
    hooks.machine = [&](Machine &m, Sink &sink) {
        std::string err;
        for (const std::string &w : m.warnings)
            err += "dmiscan: warning: " + escape(w) + "\n";
        const Result r = run_machine(m, tables);
        const std::string fault = r.fault.empty() ? "" : m.name + ": the simulated machine faulted: " + r.fault;
        if (!fault.empty())
            err += "dmiscan: " + escape(fault) + "\n";
        if (!err.empty())
            sink.add('E', err);
        sink.status = std::max(sink.status, exit_status(r));
        if (a.json) {
            sink.add('O', record(fault.empty() ? json_line(r) : error_json_line(m.name, ErrorKind::Fault, fault, m.warnings)));
        } else if (a.strings()) {
            sink.add('S', string_record(m.name, fault.empty() ? string_values(a, m, r) : std::vector<std::string>{},
                                        fault.empty() ? nullptr : &fault));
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
        if (a.json)
            sink.add('O', record(error_json_line(e.source, ErrorKind::Input, message)));
        else if (a.strings())
            sink.add('S', string_record(e.source, {}, &message));
    };
    hooks.record = [&](char kind, std::string_view body) {
        switch (kind) {
        case 'E':
            std::cerr << body;
            break;
        case 'O':
            write_out(body);
            break;
        case 'T':
            if (!first)
                std::cout << "\n";
            std::cout << body;
            first = false;
            break;
        case 'S': {
            // string_record: the flag and error up to the first NUL, then the source and the values
            std::vector<std::string> parts;
            size_t at = 0;
            for (;;) {
                const size_t nul = body.find('\0', at);
                parts.emplace_back(body.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
                if (nul == std::string_view::npos)
                    break;
                at = nul + 1;
            }
            std::optional<std::string> error;
            if (parts[0][0] == '1')
                error = parts[0].substr(1);
            std::string source = std::move(parts[1]);
            parts.erase(parts.begin(), parts.begin() + 2);
            strings.add(std::move(source), std::move(parts), std::move(error));
            break;
        }
        }
    };
    hooks.note = [&](const std::string &msg) { std::cerr << "dmiscan: " << msg << "\n"; };
    // On a terminal each machine shows up with its stderr lines; into a pipe, batch.
    hooks.after_unit = [&] { check_stdout(interactive); };
    const int status = run_fleet(sources, a.host, a.jobs, hooks);
    strings.finish();
    return status;
}

}  // namespace dmiscan::cli
