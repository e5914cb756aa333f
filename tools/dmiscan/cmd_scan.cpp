// Plain dmiscan: boot each machine and report what the module did.
#include <unistd.h>

#include <iostream>

#include "command.h"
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
            std::cout << first_.value << "\n";
        held_ = false;
    }

private:
    struct Line {
        std::string source, value;
        bool failed = false;
    };
    void emit(const Line &l) { std::cout << l.source << "\t" << l.value << "\n"; }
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

    int status = 0;
    bool first = true;
    StringLines strings;
    const bool interactive = isatty(STDOUT_FILENO);
    auto on_machine = [&](Machine &m) {
        for (const std::string &w : m.warnings)
            std::cerr << "dmiscan: warning: " << w << "\n";
        const Result r = run_machine(m, table);
        if (!r.fault.empty())
            std::cerr << "dmiscan: " << m.name << ": the simulated machine faulted: " << r.fault << "\n";
        status = std::max(status, exit_status(r));
        if (a.json) {
            if (r.fault.empty())
                std::cout << json_line(r) << "\n";
        } else if (a.string_slot) {
            strings.add(m.name, r.ident[*a.string_slot], !r.fault.empty());
        } else {
            if (!first)
                std::cout << "\n";
            write_text(std::cout, r, a.trace, table != nullptr);
        }
        // On a terminal each machine shows up with its stderr lines; into a pipe, batch.
        check_stdout(interactive);
        first = false;
    };
    auto on_error = [&](const InputError &e) {
        std::cerr << "dmiscan: " << e.what() << "\n";
        status = std::max(status, 2);
        if (a.string_slot)
            strings.add(e.source, std::nullopt, true);
        check_stdout(interactive);
    };
    auto on_note = [&](const std::string &msg) { std::cerr << "dmiscan: " << msg << "\n"; };
    for_each_machine(sources, a.host, on_machine, on_error, on_note);
    strings.finish();
    return status;
}

}  // namespace dmiscan::cli
