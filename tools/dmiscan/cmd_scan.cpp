// Plain dmiscan: boot each machine and report what the module did.
#include <unistd.h>

#include <iostream>

#include <sstream>

#include "command.h"
#include "fleet/fleet.h"
#include "report.h"
#include "run.h"

namespace dmiscan::cli {

namespace {

// -s lines: one machine alone gets dmidecode's bare value; from the second
// machine on every line is SOURCE<TAB>VALUE, the first one included, so the
// first line waits until it is known whether a second machine follows. A
// machine that failed is SOURCE<TAB>error<TAB>MESSAGE: three fields where a
// value line has two (escape() leaves no tab raw in a value), so no reader
// takes it for a value.
class StringLines {
public:
    void add(const std::string &source, const std::string &value, const std::optional<std::string> &error)
    {
        if (!fleet_ && !held_) {
            first_ = Line{source, value, error};
            held_ = true;
            return;
        }
        if (!fleet_) {
            fleet_ = true;
            emit(first_);
            held_ = false;
        }
        emit(Line{source, value, error});
    }
    // The held line of a run with one machine: bare, and nothing for a machine that failed.
    void finish()
    {
        if (held_ && !first_.error)
            std::cout << escape(first_.value) << "\n";
        held_ = false;
    }

private:
    struct Line {
        std::string source, value;
        std::optional<std::string> error;
    };
    // One line per machine whatever its bytes: escape() leaves no tab or newline raw.
    void emit(const Line &l)
    {
        if (l.error)
            std::cout << escape(l.source) << "\terror\t" << escape(*l.error) << "\n";
        else
            std::cout << escape(l.source) << "\t" << escape(l.value) << "\n";
    }
    bool fleet_ = false;
    bool held_ = false;  // first_ waits to be written
    Line first_;
};

// A -s record: source, NUL, value, NUL, then the error message of a machine that failed.
std::string string_record(const std::string &source, const std::string &value, const std::string *error)
{
    std::string body = source + '\0' + value + '\0';
    if (error)
        body += '1' + *error;
    else
        body += '0';
    return body;
}

}  // namespace

int run_scan(const Args &a)
{
    if (a.json && a.string_slot)
        throw UsageError("--json and -s are two output forms; choose one");
    if (a.trace && (a.json || a.string_slot))
        throw UsageError("--trace extends the text output; it does not combine with --json or -s");
    std::vector<SourceSpec> sources = a.sources;
    const bool running = sources.empty();
    if (running)
        sources.push_back({SourceSpec::Running, {}, {}});
    const MatchTable *table = a.user_table();

    // Each machine's output is a record, printed here in order: 'E' stderr
    // lines, 'O' stdout bytes, 'T' a text report (a blank line between two),
    // 'S' a -s line (string_record). A machine that fails is one line on
    // stderr and, with --json, an error record; with -s, its error line.
    bool first = true;
    StringLines strings;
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
        const Result r = run_machine(m, table);
        const std::string fault = r.fault.empty() ? "" : m.name + ": the simulated machine faulted: " + r.fault;
        if (!fault.empty())
            err += "dmiscan: " + escape(fault) + "\n";
        if (!err.empty())
            sink.add('E', err);
        sink.status = std::max(sink.status, exit_status(r));
        if (a.json) {
            sink.add('O', record(fault.empty() ? json_line(r) : error_json_line(m.name, ErrorKind::Fault, fault, m.warnings)));
        } else if (a.string_slot) {
            sink.add('S', string_record(m.name, r.ident[*a.string_slot].value_or(""), fault.empty() ? nullptr : &fault));
        } else {
            std::ostringstream text;
            write_text(text, r, a.trace, table != nullptr);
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
        else if (a.string_slot)
            sink.add('S', string_record(e.source, "", &message));
    };
    hooks.record = [&](char kind, std::string_view body) {
        switch (kind) {
        case 'E':
            std::cerr << body;
            break;
        case 'O':
            std::cout << body;
            break;
        case 'T':
            if (!first)
                std::cout << "\n";
            std::cout << body;
            first = false;
            break;
        case 'S': {
            const size_t v = body.find('\0'), f = body.find('\0', v + 1);
            const std::string_view flag = body.substr(f + 1);
            std::optional<std::string> error;
            if (!flag.empty() && flag[0] == '1')
                error = std::string(flag.substr(1));
            strings.add(std::string(body.substr(0, v)), std::string(body.substr(v + 1, f - v - 1)), error);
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
