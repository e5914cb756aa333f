// dmiscan audit: quirk tables against a fleet of machines.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "command.h"

#include <ctime>
#include "fleet/fleet.h"
#include "diag/audit.h"
#include "diag/html.h"
#include "report.h"
#include "streams.h"

namespace dmiscan::cli {

namespace {

// Loader warnings printed one by one; the rest are counted.
constexpr uint64_t kWarningsShown = 200;

// Every file and directory the sources name, for the page's checks.
std::vector<std::string> input_paths(const std::vector<SourceSpec> &sources)
{
    std::vector<std::string> v;
    for (const SourceSpec &s : sources) {
        if (!s.path.empty())
            v.push_back(s.path);
        for (const MemoryImage &m : s.images)
            v.push_back(m.path);
    }
    return v;
}

bool is_archive(const std::string &path)
{
    try {
        return recognise(path) == Kind::Archive;
    } catch (const InputError &) {
        return false;  // an error: one step
    }
}

// The progress line on a terminal: machines done of the total (counted
// before the start: a directory's entries less its dot files and notes),
// the rate and an estimate of the time left; done and rate alone when the
// total cannot be known. Cleared before any other stderr line and at the
// end; nothing at all when stderr is not a terminal.
class Progress {
public:
    Progress(const std::vector<SourceSpec> &sources, const HostOptions &host, const WalkOptions &walk)
        : on_(isatty(STDERR_FILENO) == 1)
    {
        if (!on_)
            return;
        // A directory's units, names and types only: its files and machine
        // directories each count one; a stream, "-" or an archive holds an
        // unknown number (and is not read twice to count it). Notes among
        // the files are counted too, so the total is at most a few too high.
        for (const SourceSpec &s : sources) {
            struct stat st;
            const bool path = s.type == SourceSpec::Path;
            const bool found = path && s.path != "-" && stat(s.path.c_str(), &st) == 0;
            if (found && S_ISDIR(st.st_mode)) {
                for_each_unit({s}, host, [&](Unit u) {
                    if (u.kind == Unit::File)
                        total_ += u.files.size();
                    else if (u.kind == Unit::MachineDir || u.kind == Unit::Source)
                        total_++;
                    else if (u.kind == Unit::Error)
                        total_ += u.counts;
                }, walk);
            } else if (path && (!found || !S_ISREG(st.st_mode) || is_archive(s.path))) {
                known_ = false;
            } else {
                total_++;
            }
        }
        start_ = last_ = std::chrono::steady_clock::now();
    }
    void step()
    {
        done_++;
        if (!on_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200) && done_ != total_)
            return;
        last_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double rate = secs > 0 ? double(done_) / secs : 0;
        char line[160];
        if (known_ && total_ >= done_) {
            const double left = rate > 0 ? double(total_ - done_) / rate : 0;
            char eta[48];
            if (left < 90)
                std::snprintf(eta, sizeof eta, "%.0f s left", left);
            else if (left < 5400)
                std::snprintf(eta, sizeof eta, "%.0f min left", left / 60);
            else
                std::snprintf(eta, sizeof eta, "%.1f h left", left / 3600);
            std::snprintf(line, sizeof line, "\rdmiscan audit: %llu/%llu machines, %.0f/s, about %s\033[K",
                          (unsigned long long)done_, (unsigned long long)total_, rate, eta);
        } else {
            std::snprintf(line, sizeof line, "\rdmiscan audit: %llu machines, %.0f/s\033[K", (unsigned long long)done_, rate);
        }
        std::fputs(line, stderr);
        drawn_ = true;
    }
    void clear()
    {
        if (on_ && drawn_)
            std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

private:
    bool on_, known_ = true, drawn_ = false;
    uint64_t total_ = 0, done_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

// --list-machines TABLE:ROW: the table by "built-in", its number (1 the
// built-in table, 2 the first --match) or its --match path as given.
// TABLE:ROW, or TABLE:* for every row of the table.
std::vector<std::pair<uint32_t, uint32_t>> watched_rows(const std::string &wanted, const std::vector<RowTable> &tables)
{
    const size_t colon = wanted.find_last_of(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == wanted.size())
        throw UsageError("--list-machines " + wanted + ": give TABLE:ROW or TABLE:* (e.g. built-in:5, 2:1 or 2:*)");
    const std::string t = wanted.substr(0, colon), r = wanted.substr(colon + 1);
    std::optional<uint32_t> table;
    if (t == "built-in")
        table = 0;
    for (uint32_t i = 1; i < tables.size() && !table; i++)
        if (tables[i].name == t)
            table = i;
    if (!table && t.find_first_not_of("0123456789") == std::string::npos) {
        const uint64_t n = std::strtoull(t.c_str(), nullptr, 10);
        if (n < 1 || n > tables.size())
            throw UsageError("--list-machines " + wanted + ": table " + t + " of " + std::to_string(tables.size()) +
                             " (1 is the built-in table, 2 the first --match)");
        table = uint32_t(n - 1);
    }
    if (!table)
        throw UsageError("--list-machines " + wanted + ": no table " + t + " (built-in, a --match FILE as given, or a number)");
    const size_t rows = tables[*table].rows.size();
    if (r == "*") {
        std::vector<std::pair<uint32_t, uint32_t>> all;
        for (uint32_t k = 0; k < rows; k++)
            all.push_back({*table, k});
        return all;
    }
    const uint64_t n = r.find_first_not_of("0123456789") == std::string::npos ? std::strtoull(r.c_str(), nullptr, 10) : 0;
    if (n < 1 || n > rows)
        throw UsageError("--list-machines " + wanted + ": row " + r + " of the " + std::to_string(rows) + " rows of " +
                         tables[*table].name);
    return {{*table, uint32_t(n - 1)}};
}

// The command line as a shell reads it back: a word with anything but
// letters, digits and -_./=:,+@% in single quotes.
std::string shell_words(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words) {
        if (!s.empty())
            s += ' ';
        const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_./=:,+@%") == std::string::npos;
        if (plain) {
            s += w;
            continue;
        }
        s += '\'';
        for (char c : w)
            s += c == '\'' ? std::string("'\\''") : std::string(1, c);
        s += '\'';
    }
    return s;
}

std::string utc_now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return b;
}

}  // namespace

int run_audit(const Args &a)
{
    std::vector<RowTable> tables{builtin_table()};
    tables.insert(tables.end(), a.match_tables.begin(), a.match_tables.end());
    diag::AuditOptions opt;
    if (a.broad_share)
        opt.broad_share = *a.broad_share;
    if (a.max_columns)
        opt.max_columns = *a.max_columns;
    if (a.sources.empty())
        throw UsageError("no machines given");
    // The page's path is checked before any machine is read; nothing is created until the end.
    std::optional<diag::PageFile> page;
    try {
        if (a.html)
            page.emplace(*a.html, input_paths(a.sources));
    } catch (const InputError &e) {
        err() << "dmiscan audit: " << escape_message(e.what()) << "\n";
        return 2;
    }

    diag::Audit audit(tables, opt);
    // --list-machines: one line per machine and watched row, as the machines
    // are added, instead of the report.
    const bool listing = !a.list_machines.empty();
    for (const std::string &wanted : a.list_machines) {
        for (const auto &[t, r] : watched_rows(wanted, tables))
            audit.watch(t, r);
    }
    if (listing)
        audit.on_watched([&](const std::string &source, uint32_t t, uint32_t r, const diag::Hit &h) {
            const std::string result = h.matched ? "matched" : "near " + diag::near_kinds(h.near);
            if (a.json) {
                std::string line;
                JsonWriter w(line);
                begin_record(w, "listed_machine");
                w.key("source"_key);
                w.bytes(source);
                write_match_members(w, row_ref(tables[t], r));
                w.member("matched"_key, h.matched);
                if (!h.matched) {
                    w.member("near"_key, diag::near_kinds(h.near));
                }
                w.end_object();
                out() << record_text(line, a.pretty);
            } else {
                out() << escape(tables[t].name) << ":" << r + 1 << "\t" << result << "\t" << escape(source)
                          << "\n";
            }
        });
    Progress progress(a.sources, a.host, a.walk);
    uint64_t load_errors = 0, warned = 0;
    // Workers boot and judge ('V' a verdict, 'W' a loader's warning, 'X' an
    // input error); this process counts, lists and prints, in machine order.
    FleetHooks hooks;
    hooks.machine = [&](Machine &m, Sink &sink) {
        for (const std::string &w : m.warnings)
            sink.add('W', w);
        sink.add('V', diag::encode(audit.judge(m.name, m.config)));
    };
    hooks.error = [&](const InputError &e, Sink &sink) { sink.add('X', e.what()); };
    hooks.record = [&](char kind, std::string_view view) {
        const std::string body(view);
        switch (kind) {
        case 'W':
            // The loaders' warnings, once per machine, as the scan prints them.
            audit.add_warning(body);
            if (warned++ < kWarningsShown) {
                progress.clear();
                err() << "dmiscan audit: warning: " << escape(body) << "\n";
            }
            break;
        case 'V':
            audit.merge(diag::decode_verdict(body));
            progress.step();
            break;
        case 'X':
            load_errors++;
            audit.add_error(body);
            progress.clear();
            err() << "dmiscan audit: " << escape(body) << "\n";
            progress.step();
            break;
        }
    };
    hooks.note = [&](const std::string &n) {
        progress.clear();
        err() << "dmiscan audit: " << escape(n) << "\n";
    };
    hooks.after_unit = [] { check_stdout(); };
    hooks.worker_state = true;  // each worker's judge says an identity's rows once
    run_fleet(a.sources, a.host, a.jobs, hooks, a.walk);
    progress.clear();
    if (warned > kWarningsShown)
        err() << "dmiscan audit: " << warned - kWarningsShown << " more warnings not shown (" << warned
                  << " in all; --json lists the first " << audit.warnings().size() << ")\n";

    if (listing)
        ;  // the lines went out with the machines
    else if (a.json)
        audit.write_json(out(), a.pretty);
    else
        out() << audit.text();
    check_stdout(true);
    if (page) {
        try {
            std::ostringstream bytes;
            audit.set_page_header({shell_words(a.command_line), version(), utc_now()});
            audit.write_html(bytes);
            page->write(bytes.str());
        } catch (const InputError &e) {
            err() << "dmiscan audit: " << escape_message(e.what()) << "\n";
            return 2;
        }
    }
    if (load_errors)
        return 2;
    return audit.errors().empty() && audit.disagreements().empty() ? 0 : 1;
}

}  // namespace dmiscan::cli
