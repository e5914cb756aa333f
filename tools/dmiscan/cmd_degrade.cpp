// dmiscan degrade: what-if damage to a machine's table.
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <memory>

#include "command.h"
#include "diag/degrade.h"
#include "diag/variant.h"
#include "report.h"

namespace dmiscan::cli {

namespace {

// One machine's report; `progress`: a sweep's progress line on stderr.
int degrade_one(const Args &a, const Machine &m, std::ostream &out, std::ostream &err, bool progress)
{
    // The three damage options are read once here. With neither `truncate` nor `flip_at` set, the
    // code below takes the sweep branch; run_degrade has already made sure that exactly one of the
    // three kinds was asked for.
    const std::optional<uint64_t> truncate = a.truncate, flip_at = a.flip_at;
    const std::optional<uint8_t> flip_value = a.flip_value;
    const bool json = a.json;
    // Warnings go to `err` even with --json, so that `out` carries nothing but the record.
    for (const std::string &w : m.warnings)
        err << "dmiscan degrade: " << escape(w) << "\n";
    const std::vector<RowTable> &ut = a.match_tables;
    // The table is needed before any damage: its size bounds the flip offset, and its address and
    // length head the report.
    const auto table = diag::chosen_table(m.config);
    if (!table) {
        err << "dmiscan degrade: " << escape(m.name) << ": no table is mapped on this machine, so there is nothing to damage\n";
        return 2;
    }
    // Damage that cannot be applied is an input error, told before anything is written.
    std::string label;
    // Filled in for --truncate and --flip. A sweep leaves it as it is and builds a damaged
    // configuration of its own for each cut.
    sim::Config cfg;
    try {
        if (truncate) {
            label = "--truncate " + std::to_string(*truncate);
            cfg = diag::with_declared_length(m.config, uint32_t(*truncate));
        } else if (flip_at) {
            // Offsets count from 0, so a table of 100 bytes takes 0 to 99. The check must stay
            // ahead of the indexing of `bytes` below.
            if (*flip_at >= table->bytes.size())
                throw InputError("--flip: offset " + std::to_string(*flip_at) + " is past the table's " +
                                 std::to_string(table->bytes.size()) + " bytes");
            const uint8_t old = table->bytes[*flip_at];
            // Without a given value every bit is inverted, so the byte is sure to change: 0x0f
            // becomes 0xf0. The cast drops the upper bits that ~ sets when it widens the byte to
            // int.
            const uint8_t v = flip_value ? uint8_t(*flip_value) : uint8_t(~old);
            char b[80];
            std::snprintf(b, sizeof b, "--flip %llu: 0x%02x -> 0x%02x", (unsigned long long)*flip_at, old, v);
            label = b;
            cfg = diag::flip_table_byte(m.config, size_t(*flip_at), v);
        }
    } catch (const InputError &e) {
        err << "dmiscan degrade: " << escape(m.name) << ": " << escape(e.what()) << "\n";
        return 2;
    }

    // The undamaged machine is booted with the same match tables as the damaged ones, so a
    // difference found later comes from the damage and not from the rows applied.
    const diag::Outcome base = diag::boot_outcome(m, ut);
    // The record, written as the damage is tried: its head and the baseline first.
    std::string line;
    JsonWriter j(line);
    // The object begun here stays open until one of the branches below closes it with its own
    // end_object. It is built in text mode too, where `line` is simply dropped.
    begin_record(j, "degrade");
    j.key("source"_key);
    j.bytes(base.result.source);
    j.key("table"_key);
    j.begin_object();
    j.member("base"_key, uint64_t(table->addr));
    j.member("len"_key, uint64_t(table->bytes.size()));
    j.end_object();
    j.key("baseline"_key);
    diag::write_outcome(j, base);
    if (!json) {
        // std::hex stays in force on a stream, so std::dec has to come back before the length is
        // printed.
        out << "degrade: " << escape(m.name) << ": table at 0x" << std::hex << table->addr << std::dec << ", "
                  << table->bytes.size() << " bytes\n";
        out << "baseline: " << diag::outcome_summary(base) << "\n";
    }

    // Boots a copy of the machine with the damaged configuration and returns the outcome together
    // with its changes against the baseline. Name and configuration are all the copy gets, so the
    // loader's warnings printed above do not travel with it.
    auto one = [&](const std::string &what, const sim::Config &damaged) {
        Machine d;
        d.name = m.name + " (" + what + ")";
        d.config = damaged;
        const diag::Outcome o = diag::boot_outcome(d, ut);
        return std::make_pair(o, diag::compare(base, o));
    };
    // Writes the "changes" member into whichever object is open: the record itself, one cut of the
    // sweep, or "first_change". The caller must have begun that object and must end it.
    auto changes_json = [&](const std::vector<diag::Change> &c) {
        j.key("changes"_key);
        j.begin_array();
        for (const diag::Change &x : c) {
            j.begin_object();
            j.member("identity"_key, x.identity);
            j.key("what"_key);
            j.bytes(x.what);
            j.end_object();
        }
        j.end_array();
    };

    try {
        if (truncate || flip_at) {
            // A single damage: one boot beyond the baseline, and the answer is whether anything
            // differs.
            const auto [o, changes] = one(label, cfg);
            if (json) {
                j.key("damage"_key);
                j.text(label);
                j.key("damaged"_key);
                diag::write_outcome(j, o);
                changes_json(changes);
                j.end_object();
                out << record_text(line, a.pretty);
            } else {
                out << label << ": " << diag::outcome_summary(o) << "\n";
                if (changes.empty())
                    out << "  survives: identity and workarounds unchanged\n";
                for (const diag::Change &c : changes)
                    out << "  " << (c.identity ? "identity: " : "workaround: ") << c.what << "\n";
            }
            // The exit status tells the result: 0 when the outcome survives, 1 when it changed, 2
            // for the errors above and below.
            return changes.empty() ? 0 : 1;
        }

        // Sweep: cut at each boundary, from the end towards the start. The
        // cuts fall into runs that lose only structures the decoder passes
        // over (sweep_cuts); each run's ends are booted, and the cuts
        // between them only when the ends disagree, so the sweep costs a
        // few boots rather than one per structure.
        const std::vector<diag::SweepCut> cuts = diag::sweep_cuts(m.config);
        // With nothing to cut, the record still gets an empty "sweep" and a null "first_change",
        // so a reader finds the same keys as after a full sweep.
        if (cuts.empty()) {
            if (json) {
                j.key("sweep"_key);
                j.begin_array();
                j.end_array();
                j.key("first_change"_key);
                j.null();
                j.end_object();
                out << record_text(line, a.pretty);
            } else {
                out << "sweep: the table is " << table->bytes.size()
                          << " bytes long and has no structure boundary below its end: nothing to cut\n";
            }
            return 0;
        }
        // What one boot gave. It is held by shared pointer because all cuts of a run may refer to
        // the same one.
        struct Seen {
            diag::Outcome o;
            std::vector<diag::Change> changes;
        };
        // Parallel to `cuts`; null means not settled yet. The loop over the runs below must fill
        // every entry, since the report dereferences them without a check.
        std::vector<std::shared_ptr<const Seen>> at(cuts.size());
        size_t boots = 0;
        // Boots a cut the first time it is asked for and hands back the stored result afterwards,
        // so asking again costs nothing and `boots` counts real boots only.
        auto boot_at = [&](size_t i) {
            if (!at[i]) {
                auto [o, changes] = one("cut at " + std::to_string(cuts[i].cut),
                                        diag::with_declared_length(m.config, uint32_t(cuts[i].cut)));
                at[i] = std::make_shared<const Seen>(Seen{std::move(o), std::move(changes)});
                boots++;
                // Written straight to the process's stderr, not to `err`, which keeps this passing
                // line out of the machine's messages.
                if (progress)
                    std::fprintf(stderr, "\rdmiscan degrade: %zu boots, cut %zu of %zu\033[K", boots, i + 1, cuts.size());
            }
            return at[i];
        };
        // Each pass settles one run, `a` to `b` inclusive. With identity_structures of 3, 3, 3, 2,
        // 2 the runs are cuts 0 to 2 and 3 to 4; if the ends of the first agree, cuts 0, 2, 3 and
        // 4 are booted and cut 1 takes over the result of cut 0.
        for (size_t a = 0; a < cuts.size();) {
            size_t b = a;
            while (b + 1 < cuts.size() && cuts[b + 1].identity_structures == cuts[a].identity_structures)
                b++;
            // In a run of one cut both names refer to the same result, and the loops below have
            // nothing between the ends to visit.
            const auto first = boot_at(a), last = boot_at(b);
            if (diag::compare(first->o, last->o).empty()) {
                // The ends agree, so the cuts between them share the first end's outcome and its
                // changes against the baseline without a boot.
                for (size_t i = a + 1; i < b; i++)
                    at[i] = first;
            } else {
                // The ends differ, so the place where the outcome turns lies somewhere inside the
                // run and each inner cut needs a boot of its own.
                for (size_t i = a + 1; i < b; i++)
                    boot_at(i);
            }
            a = b + 1;
        }
        // The progress line is wiped before the report starts, or the two would run together on a
        // terminal.
        if (progress)
            std::fputs("\r\033[K", stderr);

        std::optional<size_t> first;
        std::vector<diag::Change> first_changes;
        if (json) {
            j.key("sweep"_key);
            j.begin_array();
        } else {
            out << "sweep: " << cuts.size() << " cuts at structure boundaries, from the end\n";
        }
        for (size_t i = 0; i < cuts.size(); i++) {
            const size_t cut = cuts[i].cut;
            const diag::Outcome &o = at[i]->o;
            const std::vector<diag::Change> &changes = at[i]->changes;
            const int slots = o.result.ident.filled();
            const bool id = std::any_of(changes.begin(), changes.end(), [](const diag::Change &c) { return c.identity; });
            const bool wa = std::any_of(changes.begin(), changes.end(), [](const diag::Change &c) { return !c.identity; });
            // The cuts come from the end of the table towards its start, so the first one with
            // changes is the smallest loss in the sweep that alters the outcome. Later cuts leave
            // it alone.
            if (!changes.empty() && !first) {
                first = cut;
                first_changes = changes;
            }
            if (json) {
                j.begin_object();
                j.member("cut"_key, uint64_t(cut));
                j.member("identity_slots"_key, slots);
                j.member("identity_changed"_key, id);
                j.member("workarounds_changed"_key, wa);
                changes_json(changes);
                j.end_object();
            } else {
                char line[160];
                std::snprintf(line, sizeof line, "  cut at %6zu bytes: identity %d/9 slots%s, workarounds %s", cut, slots,
                              id ? " (changed)" : "", wa ? "changed" : "unchanged");
                out << line << (first && *first == cut ? "   <- first cut that changes the outcome" : "") << "\n";
            }
        }
        if (json) {
            j.end_array();
            j.key("first_change"_key);
            if (first) {
                j.begin_object();
                j.member("cut"_key, uint64_t(*first));
                changes_json(first_changes);
                j.end_object();
            } else {
                j.null();
            }
            j.end_object();
            out << record_text(line, a.pretty);
        } else if (first) {
            out << "first cut that changes the identity or the workarounds: " << *first << " bytes\n";
            for (const diag::Change &c : first_changes)
                out << "  " << (c.identity ? "identity: " : "workaround: ") << c.what << "\n";
        } else {
            out << "no cut at a structure boundary changes the identity or the workarounds\n";
        }
        // As with a single damage: 1 when some cut changed the outcome, 0 when none did.
        return first ? 1 : 0;
    } catch (const InputError &e) {
        // An error while a damaged machine is made or booted ends up here. The JSON record is not
        // yet printed at that point, so no half-written one goes out; in text mode the heading and
        // the baseline already have.
        err << "dmiscan degrade: " << escape(m.name) << ": " << escape(e.what()) << "\n";
        return 2;
    }
}

}  // namespace

int run_degrade(const Args &a)
{
    // Each option given counts as 1, so none at all makes 0 and two of them make 2; both are
    // refused.
    if (int(bool(a.truncate)) + int(bool(a.flip_at)) + int(a.sweep) != 1)
        throw UsageError("give exactly one of --truncate, --flip and --sweep");
    // The sweep's progress line only from this process (a machine run here),
    // not from workers writing over each other.
    const pid_t here = getpid();
    const bool terminal = isatty(STDERR_FILENO) == 1;
    // getpid() is asked again inside the callback, at the time a machine is run: in a forked
    // worker it differs from `here`, and the progress line stays off.
    return run_each(a, "dmiscan degrade", [&](Machine &m, std::ostream &out, std::ostream &err) {
        return degrade_one(a, m, out, err, terminal && getpid() == here);
    });
}

}  // namespace dmiscan::cli
