// dmiscan audit: quirk tables against a fleet of machines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "command.h"
#include "diag/audit.h"
#include "diag/cli.h"
#include "match_file.h"

namespace {

using namespace dmiscan;

const char kHelp[] = R"(usage: dmiscan audit [--match FILE]... [--json] [--html FILE] [--broad-share X] [--max-columns N] SOURCES...

Boots every machine of a fleet through the module, one at a time, and
reports for the built-in table and each --match table:
- the matrix of rows against machines (machines grouped by identity);
- dead rows: rows that match no machine;
- broad rows: rows that match machines of more than one system vendor, or
  more than the share X of the fleet (--broad-share, default 0.5);
- near misses: machine and row pairs that would match if the identity's
  leading and trailing blanks were trimmed (the criteria trimmed alike), its
  case folded (the criteria folded alike), or a criterion looked at the
  sibling slot (board name <-> product name, board vendor <-> system vendor).
Every match, near misses included, is decided by the module's
dmi_check_system: near misses are found by booting variant identities and
matching probe tables. Which built-in rows matched is read from each boot's
effects (log lines, the video flag, chipset reads) and cross-checked with a
probe of the built-in criteria; a disagreement is reported.

  --match FILE       a user table (dmiscan --help gives the format); repeatable
  --json             one JSON document instead of text
  --html FILE        also write one self-contained HTML page with the matrix
  --broad-share X    share of the fleet above which a row is broad (0 to 1)
  --max-columns N    identity groups drawn in the matrix (default 400); the
                     machines beyond share one last column
  -h, --help         this help
A progress line goes to stderr while the fleet runs, when stderr is a terminal.

)";

diag::RowTable user_table(const MatchTable &m)
{
    diag::RowTable t;
    t.name = m.path;
    for (const MatchRow &r : m.rows) {
        diag::Row row;
        row.ident = r.ident;
        for (size_t i = 0; i < r.criteria.size() && i < 4; i++)
            row.criteria[i] = {r.criteria[i].slot, r.criteria[i].text};
        t.rows.push_back(std::move(row));
    }
    return t;
}

int run(int argc, char **argv)
{
    std::vector<diag::RowTable> tables{diag::builtin_table()};
    bool json = false;
    std::optional<std::string> html;
    diag::AuditOptions opt;
    diag::Cli cli;
    try {
        cli = diag::parse_sources(argc, argv, {"--match", "--html", "--broad-share", "--max-columns"}, {"--json"});
        for (size_t i = 0; i < cli.rest.size(); i++) {
            const std::string &a = cli.rest[i];
            if (a == "-h" || a == "--help") {
                std::cout << kHelp << diag::source_help(true)
                          << "\nExit status: 0 when every machine booted; 1 when a boot faulted or the built-in rows'\n"
                             "effects disagree with their probe; 2 for a usage error or a source that could not be\n"
                             "loaded (the others are still audited and reported).\n";
                return 0;
            }
            if (a == "--json")
                json = true;
            else if (a == "--match")
                tables.push_back(user_table(parse_match_file(cli.rest[++i])));
            else if (a == "--html")
                html = cli.rest[++i];
            else if (a == "--max-columns") {
                opt.max_groups = size_t(parse_number(cli.rest[++i], "--max-columns"));
                if (opt.max_groups == 0)
                    throw InputError("--max-columns: at least 1");
            } else if (a == "--broad-share") {
                const std::string v = cli.rest[++i];
                char *end = nullptr;
                opt.broad_share = std::strtod(v.c_str(), &end);
                if (v.empty() || *end || opt.broad_share < 0 || opt.broad_share > 1)
                    throw InputError("--broad-share " + v + ": a number from 0 to 1");
            }
        }
        if (cli.sources.empty())
            throw InputError("no machines given");
        if (html) {
            std::ofstream probe(*html, std::ios::app);
            if (!probe)
                throw InputError(*html + ": cannot write");
        }
    } catch (const InputError &e) {
        std::cerr << "dmiscan audit: " << e.what() << "\n";
        return 2;
    }

    diag::Audit audit(tables, opt);
    const bool progress = isatty(2);
    const auto start = std::chrono::steady_clock::now();
    uint64_t seen = 0, load_errors = 0;
    auto show = [&](bool last) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "\rdmiscan audit: %llu machines, %.0f/s%s", (unsigned long long)seen, s > 0 ? double(seen) / s : 0.0,
                     last ? "\n" : "");
    };
    for_each_machine(
        cli.sources, cli.host,
        [&](Machine &m) {
            audit.add(m.name, m.config);
            seen++;
            if (progress && seen % 64 == 0)
                show(false);
        },
        [&](const std::string &e) {
            load_errors++;
            audit.add_error(e);
            std::cerr << "dmiscan audit: " << e << "\n";
        },
        [&](const std::string &n) { std::cerr << "dmiscan audit: " << n << "\n"; });
    if (progress)
        show(true);

    if (json)
        audit.write_json(std::cout);
    else
        std::cout << audit.text();
    if (html) {
        std::ofstream f(*html, std::ios::trunc);
        f << audit.html();
        if (!f) {
            std::cerr << "dmiscan audit: " << *html << ": cannot write\n";
            return 2;
        }
    }
    if (load_errors)
        return 2;
    return audit.errors().empty() && audit.disagreements().empty() ? 0 : 1;
}

CommandReg reg("audit", "quirk tables against a fleet: matrix, dead and broad rows, near misses", run);

}  // namespace
