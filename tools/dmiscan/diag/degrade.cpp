// Damaged copies of a machine booted beside the original (see degrade.h).
#include "diag/degrade.h"

#include <algorithm>
#include <iterator>

#include "quirks/builtin.h"
#include "diag/variant.h"
#include "fw/firmware.h"
#include "fw/le.h"
#include "fw/smbios.h"
#include "report.h"
#include "slots.h"

namespace dmiscan::diag {

// Boots the machine once and reads both halves of the outcome from that run: the built-in row
// states come out of the run's trace, not from a second boot. Rows in user take part in the boot
// and show up in result.matches. Both sides of a compare should be booted with the same user rows,
// or the --match difference reflects the rows and not the damage.
Outcome boot_outcome(const Machine &m, const std::vector<RowTable> &user)
{
    Outcome o;
    o.result = run_machine(m, user);
    o.builtin = builtin_effects(o.result.trace, m.config.acpi_force).row;
    return o;
}

namespace {

// An unset slot prints as (empty) without quotes, so it can't be confused with a slot that holds
// an empty string, which goes through quote.
std::string opt(const std::optional<std::string> &s) { return s ? quote(*s) : "(empty)"; }

// Doubles as the comparison key in compare: two results have equal flags exactly when these texts
// are equal, so a flag added here is also compared there.
std::string flags(const Result &r)
{
    return "acpi_disabled " + std::to_string(r.acpi_disabled) + ", acpi_ht " + std::to_string(r.acpi_ht) +
           ", acpi_noirq " + std::to_string(r.acpi_noirq);
}

// Keeps the port writes in trace order and drops the reads. Value and port are both in the text,
// so comparing two lists notices a changed value, port or order as well as a changed count.
std::vector<std::string> writes(const Result &r)
{
    std::vector<std::string> w;
    for (const sim::PortAccess &op : r.io)
        if (op.out)
            w.push_back("outl 0x" + [](uint32_t v) { char b[16]; std::snprintf(b, sizeof b, "%x", v); return std::string(b); }(op.value) +
                        " to port " + std::to_string(op.port));
    return w;
}

// Takes a zero-based index and prints it one-based: i = 0 gives "built-in row 1". The index must
// lie inside the built-in table, as nothing here checks it.
std::string row_name(size_t i)
{
    const Row &r = builtin_table().rows[i];
    return "built-in row " + std::to_string(i + 1) + " \"" + r.ident + "\" (" + r.action + ")";
}

}  // namespace

// Goes from the cause to the effects: table presence first, then identity slots, built-in rows,
// flags, video, port writes, --match rows and the date. A lost table therefore yields its own line
// and a further line for each slot that was filled before. Presence and date changes carry the
// identity mark too, not just the slots.
std::vector<Change> compare(const Outcome &a, const Outcome &b)
{
    std::vector<Change> c;
    const Result &x = a.result, &y = b.result;
    if (x.present != y.present)
        c.push_back({true, y.present ? "a table is walked now" : "the boot now ends in \"DMI not present\""});
    for (const SlotName &n : sim::kSlotNames) {
        const dmi_field s = n.slot;
        if (x.ident[s] == y.ident[s])
            continue;
        const std::string name = n.key;
        // The two slots are known to differ here, so an unset y means x was set. The other branch
        // also covers a slot that was unset before and is filled now.
        if (!y.ident[s])
            c.push_back({true, name + " lost (was " + opt(x.ident[s]) + ")"});
        else
            c.push_back({true, name + " " + opt(x.ident[s]) + " -> " + opt(y.ident[s])});
    }
    // A row counts as changed when both sides are known. A step between -1 (cannot tell) and 0 or
    // 1 is passed over, because it says nothing about what the row did. The loop ends at the
    // shorter list.
    for (size_t i = 0; i < a.builtin.size() && i < b.builtin.size(); i++)
        if (a.builtin[i] != b.builtin[i] && a.builtin[i] >= 0 && b.builtin[i] >= 0)
            c.push_back({false, row_name(i) + (b.builtin[i] ? " now acts" : " no longer acts")});
    if (flags(x) != flags(y))
        c.push_back({false, "ACPI flags " + flags(x) + " -> " + flags(y)});
    if ((x.video_flags & 2) != (y.video_flags & 2))
        c.push_back({false, std::string("video reset after S3 ") + ((y.video_flags & 2) ? "now requested" : "no longer requested")});
    // The lists are compared in full but the message gives their sizes, so a changed value with
    // the same number of writes reads "1 -> 1".
    if (writes(x) != writes(y))
        c.push_back({false, "SMI control writes changed (" + std::to_string(writes(x).size()) + " -> " +
                                std::to_string(writes(y).size()) + ")"});
    if (x.matches != y.matches)
        c.push_back({false, "--match rows: " + std::to_string(x.matches.size()) + " matched before, " +
                                std::to_string(y.matches.size()) + " now"});
    // Compares the numbers dmi_get_date returned, which can stay equal while the date text in its
    // slot changes. That text is reported by the slot loop above.
    if (x.bios_date.year != y.bios_date.year || x.bios_date.month != y.bios_date.month || x.bios_date.day != y.bios_date.day)
        c.push_back({true, "dmi_get_date " + std::to_string(x.bios_date.year) + "-" + std::to_string(x.bios_date.month) + "-" +
                               std::to_string(x.bios_date.day) + " -> " + std::to_string(y.bios_date.year) + "-" +
                               std::to_string(y.bios_date.month) + "-" + std::to_string(y.bios_date.day)});
    return c;
}

// Works on a copy of the configuration: the table bytes stay as they are, and a rewritten
// entry-point record is appended to the copy's memory at the address it was read from. The record
// to rewrite is the one choose_entry_point takes, so the cut applies to the table this boot would
// use.
sim::Config with_declared_length(const sim::Config &cfg, uint32_t len)
{
    const EntryPointChoice ep = choose_entry_point(cfg);
    if (ep.taken < 0)
        throw InputError("no entry point is taken on this machine, so there is no table to cut");
    const Candidate &c = ep.candidates[size_t(ep.taken)];
    // Equal is refused too, since it would cut nothing: for a table of 1000 bytes, 999 is the
    // largest len accepted.
    if (len >= c.table_len)
        throw InputError("--truncate " + std::to_string(len) + ": the table is only " + std::to_string(c.table_len) +
                         " bytes long");
    sim::Config v = cfg;
    namespace dmi = fw::dmi_eps;
    namespace sm = fw::smbios_eps;
    namespace sm3 = fw::smbios3_eps;
    if (c.kind == Candidate::Smbios3) {
        // Two reads, because the record states its own length. The first fetches the fixed part to
        // get at the length byte, the second fetches as much as that byte says. The fixed size is
        // the lower bound, so a small length byte can't leave the buffer too short for the field
        // written next.
        Bytes b = read_phys(cfg, c.addr, sm3::bytes);
        b = read_phys(cfg, c.addr, std::max<size_t>(sm3::bytes, b[sm3::length]));
        fw::le::put32(&b[sm3::max_size], len);
        fw::fix_sums(b, 0, fw::EpKind::Smbios3);
        v.memory.push_back({c.addr, b});
    } else {
        // A _DMI_ record, bare or inside an _SM_ one (EFI: at +16; legacy: the _SM_ 16 bytes before).
        const uint64_t outer = c.kind == Candidate::Smbios2 ? c.addr : c.addr - sm::dmi;
        // The address test comes first because outer is unsigned and would have wrapped for an
        // address below sm::dmi; the short circuit then keeps it from being read. With a _DMI_
        // record at 0xF0010 the _SM_ anchor is looked for at 0xF0000.
        const bool has_outer =
            c.kind == Candidate::Smbios2 ||
            (c.addr >= sm::dmi && fw::has_anchor(read_phys(cfg, outer, sm::anchor_text.size()), 0, sm::anchor_text));
        if (has_outer) {
            Bytes b = read_phys(cfg, outer, sm::bytes);
            const size_t n = std::max<size_t>(sm::bytes, b[sm::length]);
            b = read_phys(cfg, outer, n);
            // The field is 16 bits wide. The cast keeps len whole because len is below the length
            // this record already declared. The sums are recomputed after the write, as the size
            // is among the bytes they cover.
            fw::le::put16(&b[sm::dmi + dmi::size], uint16_t(len));
            fw::fix_sums(b, 0, fw::EpKind::Smbios);
            v.memory.push_back({outer, b});
        } else {
            Bytes b = read_phys(cfg, c.addr, dmi::bytes);
            fw::le::put16(&b[dmi::size], uint16_t(len));
            fw::fix_sums(b, 0, fw::EpKind::Dmi);
            v.memory.push_back({c.addr, b});
        }
    }
    return v;
}

// Replays the walk over the chosen table and collects structure ends. Without a chosen table the
// list is empty; with one it holds at least 0, which stands for cutting everything away.
std::vector<size_t> structure_boundaries(const sim::Config &cfg)
{
    auto t = chosen_table(cfg);
    if (!t)
        return {};
    const Walk w = walk_table(t->bytes, t->num);
    std::vector<size_t> cuts{0};
    // A structure that wasn't decoded gives no boundary. An end equal to the table size is left
    // out as well, since cutting there would remove nothing.
    for (const Visited &v : w.visited)
        if (v.decoded && v.end < t->bytes.size())
            cuts.push_back(v.end);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

// Counts, for each boundary, the identity structures that end at or before it. With identity ends
// 100 and 180 and boundaries 0, 100, 180 and 300, the counts are 0, 1, 2 and 2, and the result
// runs 300, 180, 100, 0.
std::vector<SweepCut> sweep_cuts(const sim::Config &cfg)
{
    auto t = chosen_table(cfg);
    if (!t)
        return {};
    const Walk w = walk_table(t->bytes, t->num);
    std::vector<size_t> identity_ends;  // ascending, as the walk goes
    for (const Visited &v : w.visited)
        if (v.decoded && std::any_of(std::begin(fw::kIdentSources), std::end(fw::kIdentSources), [&](const fw::IdentSource &r) { return r.type == v.type; }))
            identity_ends.push_back(v.end);
    std::vector<SweepCut> out;
    for (size_t cut : structure_boundaries(cfg)) {
        // Matters for an empty table, where the boundary 0 is not below the size.
        if (cut >= t->bytes.size())
            continue;
        // upper_bound, not lower_bound: a structure ending exactly at the cut survives it whole
        // and has to be counted. The search depends on identity_ends being ascending.
        const size_t before = size_t(std::upper_bound(identity_ends.begin(), identity_ends.end(), cut) - identity_ends.begin());
        out.push_back({cut, before});
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string outcome_summary(const Outcome &o)
{
    const Result &r = o.result;
    const int slots = r.ident.filled();
    std::string acts;
    // Rows marked -1 are left out like those marked 0, so "none" means that no row is known to
    // have acted.
    for (size_t i = 0; i < o.builtin.size(); i++)
        if (o.builtin[i] > 0)
            acts += (acts.empty() ? "" : ", ") + row_name(i);
    std::string s = std::string(r.present ? "table walked" : "DMI not present") + "; identity " + std::to_string(slots) +
                    "/9 slots; workarounds: " + (acts.empty() ? "none" : acts) + "; " + flags(r);
    if (r.video_flags & 2)
        s += "; video reset after S3";
    for (const std::string &w : writes(r))
        s += "; " + w;
    if (!r.matches.empty())
        s += "; " + std::to_string(r.matches.size()) + " --match rows";
    return s;
}

void write_outcome(JsonWriter &w, const Outcome &o)
{
    w.begin_object();
    write_machine_keys(w, o.result);
    w.key("builtin_rows_acting"_key);
    w.begin_array();
    const RowTable &t = builtin_table();
    for (size_t i = 0; i < o.builtin.size(); i++)
        if (o.builtin[i] > 0)
            write_match(w, row_ref(t, i));
    w.end_array();
    w.end_object();
}

}  // namespace dmiscan::diag
