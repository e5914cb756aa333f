// Booting one machine: the module's calls in the host's order.
#include "run.h"

#include <sstream>

extern "C" {
#include "dmi.h"
}

namespace dmiscan {

namespace {

// The rows matched by the user table currently being checked: the callback
// has no other way back to its run.
std::vector<std::string> *g_matches = nullptr;

int record_match(const struct dmi_system_id *d)
{
    if (g_matches)
        g_matches->push_back(d->ident);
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

void read_notes(const std::vector<std::string> &notes, Result &r)
{
    for (const std::string &n : notes) {
        std::istringstream in(n);
        std::string word;
        in >> word;
        if (word == "date") {
            int exists = 0;
            in >> exists >> r.bios_date.year >> r.bios_date.month >> r.bios_date.day;
            r.bios_date.exists = exists != 0;
        } else if (word == "table") {
            TableOut t;
            in >> t.kind >> t.base >> t.len;
            r.tables.push_back(t);
        }
    }
}

}  // namespace

Result run_machine(const Machine &machine, const MatchTable *user) { return run_machine(machine, user, {}); }

Result run_machine(const Machine &machine, const MatchTable *user, const std::function<void()> &extra_queries)
{
    Result r;
    r.source = machine.name;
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
    sim::begin(machine.config);
    const bool ok = sim::guarded([&] { sim::boot_sequence(machine.config, extra); });
    r.trace = std::move(sim::finish());
    g_matches = nullptr;
    if (!ok)
        r.fault = r.trace.fault.empty() ? "fault" : r.trace.fault;

    r.log = r.trace.log;
    r.present = true;
    for (const std::string &l : r.log)
        if (l == "<2>DMI not present.\n")
            r.present = false;
    const auto slots = r.trace.released_ident();
    for (size_t i = 1; i < slots.size() && i <= r.ident.size(); i++)
        r.ident[i - 1] = slots[i];
    read_notes(r.trace.notes, r);
    r.acpi_force = r.trace.acpi_force;
    r.acpi_disabled = r.trace.acpi_disabled;
    r.acpi_ht = r.trace.acpi_ht;
    r.acpi_noirq = r.trace.acpi_noirq;
    for (const sim::Event &e : r.trace.events)
        if (e.kind == sim::Event::In || e.kind == sim::Event::Out)
            r.io.push_back({e.kind == sim::Event::Out, uint16_t(e.a), uint32_t(e.b)});
    r.video_flags = r.trace.video_flags_copy;
    return r;
}

int exit_status(const Result &r)
{
    if (!r.fault.empty())
        return 2;
    return r.present ? 0 : 1;
}

}  // namespace dmiscan
