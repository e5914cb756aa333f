// dmiscan audit: quirk tables against a fleet of machines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "command.h"
#include "diag/audit.h"
#include "match_file.h"

namespace dmiscan::cli {

namespace {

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

}  // namespace

int run_audit(const Args &a)
{
    std::vector<diag::RowTable> tables{diag::builtin_table()};
    for (const MatchTable &m : a.match_tables)
        tables.push_back(user_table(m));
    diag::AuditOptions opt;
    if (a.broad_share)
        opt.broad_share = *a.broad_share;
    if (a.max_columns)
        opt.max_groups = *a.max_columns;
    if (a.sources.empty())
        throw UsageError("no machines given");
    try {
        if (a.html) {
            std::ofstream probe(*a.html, std::ios::app);
            if (!probe)
                throw InputError(*a.html + ": cannot write");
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
        a.sources, a.host,
        [&](Machine &m) {
            audit.add(m.name, m.config);
            seen++;
            if (progress && seen % 64 == 0)
                show(false);
        },
        [&](const InputError &e) {
            load_errors++;
            audit.add_error(e.what());
            std::cerr << "dmiscan audit: " << e.what() << "\n";
        },
        [&](const std::string &n) { std::cerr << "dmiscan audit: " << n << "\n"; });
    if (progress)
        show(true);

    if (a.json)
        audit.write_json(std::cout);
    else
        std::cout << audit.text();
    if (a.html) {
        const std::string &html = *a.html;
        std::ofstream f(html, std::ios::trunc);
        f << audit.html();
        if (!f) {
            std::cerr << "dmiscan audit: " << html << ": cannot write\n";
            return 2;
        }
    }
    if (load_errors)
        return 2;
    return audit.errors().empty() && audit.disagreements().empty() ? 0 : 1;
}

}  // namespace dmiscan::cli
