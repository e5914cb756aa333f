// Booting one machine: the module's calls in the host's order.
#include "run.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan {

namespace {

// The rows matched by the user table currently being checked: the callback
// has no other way back to its run.
std::vector<MatchRef> *g_matches = nullptr;

int record_match(const struct dmi_system_id *d)
{
    const auto *row = static_cast<const MatchRow *>(d->driver_data);
    if (g_matches)
        g_matches->push_back({row->table, row->row, row->ident});
    return 0;  // every row is looked at
}

// The dmi_system_id array of a user table; the strings stay in `table`.
std::vector<dmi_system_id> build_rows(const MatchTable &table)
{
    std::vector<dmi_system_id> rows;
    for (const MatchRow &r : table.rows) {
        dmi_system_id id{};
        id.callback = record_match;
        id.ident = r.ident.c_str();
        id.driver_data = const_cast<MatchRow *>(&r);  // read back by record_match
        for (size_t i = 0; i < 4; i++) {
            id.matches[i].slot = DMI_NONE;
            id.matches[i].substr = nullptr;
            if (i < r.criteria.size()) {
                id.matches[i].slot = u8(r.criteria[i].slot);
                id.matches[i].substr = r.criteria[i].text.c_str();
            }
        }
        rows.push_back(id);
    }
    rows.push_back(dmi_system_id{});  // ident null ends the table
    return rows;
}

}  // namespace

Result run_machine(const Machine &machine, const MatchTable *user) { return run_machine(machine, user, {}); }

Result run_machine(const Machine &machine, const MatchTable *user, const std::function<void()> &extra_queries)
{
    Result r;
    r.source = machine.name;
    r.warnings = machine.warnings;
    r.efi = machine.config.efi_enabled;

    std::vector<dmi_system_id> rows;
    if (user)
        rows = build_rows(*user);
    g_matches = &r.matches;

    // Made outside the guarded call: a fault jumps out of it past every
    // destructor, and would leak what was built inside.
    std::function<void()> extra;
    if (user || extra_queries)
        extra = [&] {
            if (user)
                dmi_check_system(rows.data());
            if (extra_queries)
                extra_queries();
        };
    static_cast<sim::Boot &>(r) = sim::run_boot(machine.config, extra);
    g_matches = nullptr;
    return r;
}

int exit_status(const Result &r)
{
    if (!r.fault.empty())
        return 2;
    return r.present ? 0 : 1;
}

}  // namespace dmiscan
