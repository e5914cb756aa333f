// Plain dmiscan: boot each machine and report what the module did.
#include <unistd.h>

#include <iostream>

#include <sstream>

#include "command.h"
#include "fleet.h"
#include "report.h"
#include "run.h"

namespace dmiscan::cli {

namespace {

// -s lines: one machine alone gets dmidecode's bare value; from the second
// machine on every line is SOURCE<TAB>VALUE, the first one included, so the
// first line waits until it is known whether a second machine follows.
class StringLines {
public:
    void add(const std::string &source, const std::optional<std::string> &value, bool failed)
    {
        if (!fleet_ && !held_) {
            first_ = Line{source, value.value_or(""), failed};
            held_ = true;
            return;
        }
        if (!fleet_) {
            fleet_ = true;
            emit(first_);
            held_ = false;
        }
        emit(Line{source, value.value_or(""), failed});
    }
    // The held line of a run with one machine: bare, and nothing for a machine that failed.
    void finish()
    {
        if (held_ && !first_.failed)
            std::cout << escape(first_.value) << "\n";
        held_ = false;
    }

private:
    struct Line {
        std::string source, value;
        bool failed = false;
    };
    // One line per machine whatever its bytes: escape() leaves no tab or newline raw.
    void emit(const Line &l) { std::cout << escape(l.source) << "\t" << escape(l.value) << "\n"; }
    bool fleet_ = false;
    bool held_ = false;  // first_ waits to be written
    Line first_;
};

}  // namespace

int run_scan(const Args &a)
{
    if (a.json && a.string_slot)
        throw UsageError("--json and -s are two output forms; choose one");
    if (a.trace && (a.json || a.string_slot))
        throw UsageError("--trace extends the text output; it does not combine with --json or -s");
    std::vector<SourceSpec> sources = a.sources;
    if (sources.empty())
        sources.push_back({SourceSpec::Running, {}, {}});
    const MatchTable *table = a.user_table();

    // Each machine's output is a record, printed here in order: 'E' stderr
    // lines, 'O' stdout bytes, 'T' a text report (a blank line between two),
    // 'S' a -s line (source, NUL, value, NUL, failed flag).
    bool first = true;
    StringLines strings;
    const bool interactive = isatty(STDOUT_FILENO);
    FleetHooks hooks;
    hooks.machine = [&](Machine &m, Sink &sink) {
        std::string err;
        for (const std::string &w : m.warnings)
            err += "dmiscan: warning: " + escape(w) + "\n";
        const Result r = run_machine(m, table);
        if (!r.fault.empty())
            err += "dmiscan: " + escape(m.name) + ": the simulated machine faulted: " + r.fault + "\n";
        if (!err.empty())
            sink.add('E', err);
        sink.status = std::max(sink.status, exit_status(r));
        if (a.json) {
            if (r.fault.empty())
                sink.add('O', a.pretty ? record_text(to_json(r), true) : json_line(r) + "\n");
        } else if (a.string_slot) {
            const auto &v = r.ident[*a.string_slot];
            sink.add('S', m.name + '\0' + v.value_or("") + '\0' + (r.fault.empty() ? "0" : "1"));
        } else {
            std::ostringstream text;
            write_text(text, r, a.trace, table != nullptr);
            sink.add('T', text.str());
        }
    };
    hooks.error = [&](const InputError &e, Sink &sink) {
        sink.add('E', "dmiscan: " + escape(e.what()) + "\n");
        sink.status = std::max(sink.status, 2);
        if (a.string_slot)
            sink.add('S', e.source + '\0' + '\0' + "1");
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
            const std::string value(body.substr(v + 1, f - v - 1));
            strings.add(std::string(body.substr(0, v)), value.empty() ? std::nullopt : std::optional(value),
                        body.substr(f + 1) == "1");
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
