// The oracle of the fuzz targets: the one model, plus the quirk table's effects.
#include "model.h"

#include "quirks.h"

extern "C" {
#include "dmi.h"
}

namespace fuzz::model {

// Slot order is kept, so index i means the same slot here as in what released() gives.
Ident ident_of(const rules::Ident &id) { return Ident(id.begin(), id.end()); }

// Empty when the module did what the built-in table should do for this identity. `from` is the
// index of the first log line after the scan's own.
std::string compare_quirks(const sim::Trace &t, size_t from, const Ident &ident, const sim::Config &cfg)
{
    // Copying stops at the shorter of the two, so an empty ident leaves every slot as
    // sim::Identity starts out.
    sim::Identity id;
    for (size_t i = 0; i < ident.size() && i < id.slots.size(); i++)
        id.slots[i] = ident[i];
    return oracle::compare(t, from, oracle::effects(id, cfg));
}

// The identity is compared first because the table's expected effects are worked out from `want`.
// Passing 1 below takes the scan to have logged exactly one line, so a machine whose scan logs
// more or fewer needs check_boot.
void check_identity(const std::string &what, const sim::Trace &t, const Ident &want, const sim::Config &cfg)
{
    const Ident got = released(t);
    if (got != want)
        fail(what + ": identity" + fuzz::show(got) + "\n  expected" + fuzz::show(want));
    const std::string quirks = compare_quirks(t, 1, want, cfg);
    if (!quirks.empty())
        fail(what + ": built-in table: " + quirks);
}

std::string show(const sim::DateReading &d)
{
    return std::to_string(d.exists) + " " + std::to_string(d.year) + " " + std::to_string(d.month) + " " +
           std::to_string(d.day);
}

namespace {

std::string show_maps(const std::vector<rules::MapRequest> &maps)
{
    std::string s;
    for (const rules::MapRequest &m : maps)
        s += " " + hex(m.phys) + "+" + std::to_string(m.size) + (m.granted ? "" : "(refused)");
    // Each entry brings its own leading space, so the result can directly follow a label.
    return s.empty() ? " none" : s;
}

}  // namespace

// Checks run in boot order and fail() never returns, so the first difference is the one reported
// and later checks can rely on earlier ones.
void check_boot(const std::string &what, const sim::Trace &t, const sim::Config &cfg)
{
    const rules::Scan scan = rules::predict_scan(cfg);
    std::vector<rules::MapRequest> maps;
    for (const sim::Event &e : t.maps())
        maps.push_back({e.a, e.b, !e.failed});
    // Refused requests count too: number, order, address, size and the host's answer must all
    // match.
    if (maps != scan.ep.maps)
        fail(what + ": mappings" + show_maps(maps) + "\n  expected" + show_maps(scan.ep.maps));

    const std::vector<std::string> &log = scan.log;
    // Extra lines are allowed here, since the quirks log after the scan; compare_quirks takes
    // those from log.size() on. Too few must stop here, before the loop indexes t.log.
    if (t.log.size() < log.size())
        fail(what + ": " + std::to_string(t.log.size()) + " log lines, expected at least " + std::to_string(log.size()));
    for (size_t i = 0; i < log.size(); i++)
        if (t.log[i] != log[i])
            fail(what + ": log line " + std::to_string(i) + " is \"" + t.log[i] + "\", expected \"" + log[i] + "\"");
    const Ident ident = ident_of(scan.ident());
    const Ident got = released(t);
    if (got != ident)
        fail(what + ": identity" + fuzz::show(got) + "\n  expected" + fuzz::show(ident));
    // No table walked, no row acts: the identity holds nothing then.
    const std::string quirks_differ = compare_quirks(t, log.size(), scan.table_mapped ? ident : Ident{}, cfg);
    if (!quirks_differ.empty())
        fail(what + ": built-in table: " + quirks_differ);
    const sim::DateReading want_date = rules::get_date(scan.ident(), DMI_BIOS_DATE);
    const std::vector<sim::TableHandout> want_tables = rules::tables_handed_out(cfg);
    if (t.answers.bios_date != want_date || t.answers.tables != want_tables) {
        auto answers = [](const sim::DateReading &date, const std::vector<sim::TableHandout> &tables) {
            std::string s = " {date " + show(date) + "}";
            for (const sim::TableHandout &h : tables)
                s += " {table " + h.kind + " " + hex(h.base) + " " + hex(h.len) + "}";
            return s;
        };
        fail(what + ": date and tables" + answers(t.answers.bios_date, t.answers.tables) + "\n  expected" +
             answers(want_date, want_tables));
    }
}

}  // namespace fuzz::model
