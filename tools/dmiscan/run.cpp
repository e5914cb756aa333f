// Booting one machine: the module's calls in the host's order.
#include "run.h"

#include <optional>

#include "quirks/system_ids.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan {

namespace {

// Where the matches of the user tables currently being checked go, as
// positions in their one array: the callback has no other way back to its run.
std::vector<size_t> *g_matches = nullptr;

int record_match(const struct dmi_system_id *d)
{
    if (g_matches)
        g_matches->push_back(SystemIds::index_of(d));
    return 0;  // every row is looked at
}

}  // namespace

Result run_machine(const Machine &machine, const std::vector<RowTable> &user)
{
    return run_machine(machine, user, {});
}

Result run_machine(const Machine &machine, const std::vector<RowTable> &user, const std::function<void()> &extra_queries)
{
    Result r;
    run_machine(r, machine, user, extra_queries);
    return r;
}

void run_machine(Result &r, const Machine &machine, const std::vector<RowTable> &user,
                 const std::function<void()> &extra_queries)
{
    r.source = machine.name;
    r.warnings = machine.warnings;
    r.efi = machine.config.efi_enabled;
    r.matches.clear();

    // Every table's rows in one array, each named by its own table.
    std::vector<const Row *> rows;
    std::vector<MatchRef> refs;
    for (const RowTable &t : user)
        for (size_t i = 0; i < t.rows.size(); i++) {
            rows.push_back(&t.rows[i]);
            refs.push_back(row_ref(t, i));
        }
    const bool check = !user.empty();
    std::optional<SystemIds> ids;  // none to build without a user table
    if (check)
        ids.emplace(rows, record_match);
    std::vector<size_t> matched;
    g_matches = &matched;

    // Made outside the guarded call: a fault jumps out of it past every
    // destructor, and would leak what was built inside.
    std::function<void()> extra;
    if (check || extra_queries)
        extra = [&] {
            if (check)
                dmi_check_system(ids->table());
            if (extra_queries)
                extra_queries();
        };
    sim::run_boot(r, machine.config, extra);
    g_matches = nullptr;
    // The module matched each criterion as a substring; an exact one must
    // also be the whole value, which the module cannot say.
    for (size_t i : matched)
        if (exact_criteria_hold(*rows[i], r.ident.slots))
            r.matches.push_back(refs[i]);
}

int exit_status(const Result &r)
{
    if (!r.fault.empty())
        return 2;
    return r.present ? 0 : 1;
}

}  // namespace dmiscan
