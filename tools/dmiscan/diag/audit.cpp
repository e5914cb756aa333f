// Judging: each machine booted through the module with the probes of every
// table and its variants, and the verdicts counted (audit.h); the reports
// are audit_report.cpp.
#include "diag/audit.h"

#include "fleet/wire.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "diag/firmware_rules.h"
#include "diag/variant.h"
#include "diag/why.h"
#include "json_writer.h"
#include "report.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

// Names join in the fixed order tested below, whatever way the mask was built: NearTrim with
// NearCase gives "blanks+case". A zero mask gives an empty string.
std::string near_kinds(uint8_t m)
{
    std::string s;
    auto add = [&](const char *k) { s += (s.empty() ? "" : "+") + std::string(k); };
    if (m & NearTrim) add("blanks");
    if (m & NearCase) add("case");
    if (m & NearSibling) add("sibling-slot");
    if (m & NearMisspelling) add("misspelling");
    return s;
}

// Takes a bit's index, not a mask: index k names the kind that count() and near_groups() test as 1
// << k, so the order of this array must follow the bit order of the mask.
const char *near_kind_name(int bit)
{
    static const char *names[kNearKinds] = {"blanks", "case", "sibling-slot", "misspelling"};
    return bit >= 0 && bit < kNearKinds ? names[bit] : "?";
}

namespace {

// Rewrites just the criterion texts of a copy. Rows keep their number and order, so result r of a
// transformed probe table still speaks of row r of the table as written.
std::vector<Row> transformed(const std::vector<Row> &rows, std::string (*xf)(const std::string &))
{
    std::vector<Row> r = rows;
    for (Row &row : r)
        for (Criterion &c : row.criteria)
            c.text = xf(c.text);
    return r;
}

}  // namespace

// One table's probes: the rows as written, their criteria trimmed and
// folded, and the sibling-slot variants with the row each came from.
struct Audit::Probes {
    std::vector<uint32_t> sib_row;  // declared first: sib's constructor fills it
    // orig, trim and fold hold one probe per table row, in table order. sib has its own numbering:
    // a row may yield several variants or none, and sib_row leads from a variant back to its row.
    ProbeTable orig, trim, fold, sib;

    // Makes one variant for each non-empty choice of criteria to move to their sibling slot. A row
    // with two such criteria yields three variants, with three it yields seven, and a row without
    // one yields nothing.
    static std::vector<Row> siblings(const std::vector<Row> &rows, std::vector<uint32_t> &from)
    {
        std::vector<Row> out;
        for (uint32_t i = 0; i < rows.size(); i++) {
            std::vector<size_t> with;
            for (size_t k = 0; k < rows[i].criteria.size(); k++)
                if (sibling_slot(rows[i].criteria[k].slot))
                    with.push_back(k);
            // Starts at 1 because subset 0 would be the row as written, which orig already probes.
            // With criteria 0 and 2 movable, subset 1 moves criterion 0, subset 2 moves criterion
            // 2 and subset 3 moves both.
            for (unsigned subset = 1; subset < (1u << with.size()); subset++) {
                Row v = rows[i];
                for (size_t b = 0; b < with.size(); b++)
                    if (subset & (1u << b)) {
                        Criterion &c = v.criteria[with[b]];
                        c.slot = sibling_slot(c.slot);
                    }
                out.push_back(std::move(v));
                // Pushed in step with out, so that from[k] is the source row of variant k; judge()
                // relies on the two lists having the same length and order.
                from.push_back(i);
            }
        }
        return out;
    }

    explicit Probes(const std::vector<Row> &rows)
        : sib_row(), orig(rows), trim(transformed(rows, trim_blanks)), fold(transformed(rows, fold_case)),
          sib(siblings(rows, sib_row))
    {
    }
};

// Builds probes_, stats_ and spelling_ in parallel with tables_, so one table index and one row
// index address all of them. The body reads tables_, as the parameter has been moved from.
Audit::Audit(std::vector<RowTable> tables, AuditOptions opt) : tables_(std::move(tables)), opt_(opt)
{
    for (const RowTable &t : tables_) {
        probes_.push_back(std::make_unique<Probes>(t.rows));
        stats_.emplace_back(t.rows.size());
        spelling_.emplace_back();
        for (const Row &r : t.rows) {
            spelling_.back().emplace_back();
            for (const Criterion &c : r.criteria)
                spelling_.back().back().push_back(fold_case(trim_blanks(c.text)));
        }
    }
}

// Defined here, where Probes is a complete type, which deleting the owned probes requires.
Audit::~Audit() = default;

// Empty when the row is not broad; otherwise one or both reasons, joined by "; ". The share must
// be exceeded, not just reached: at 0.25, 25 of 100 machines pass and 26 are reported. The answer
// rests on the counts merged so far, so it is final only after the last merge.
std::string Audit::broad(uint32_t t, uint32_t r) const
{
    const RowStats &s = stats_[t][r];
    std::string why;
    if (s.vendors.size() > 1) {
        why = "matches machines of " + std::to_string(s.vendors.size()) + " system vendors";
    }
    if (machines_ && double(s.matched) > opt_.broad_share * double(machines_)) {
        char b[96];
        std::snprintf(b, sizeof b, "matches %llu of %llu machines (more than %g%%)", (unsigned long long)s.matched,
                      (unsigned long long)machines_, opt_.broad_share * 100);
        why += (why.empty() ? "" : "; ") + std::string(b);
    }
    return why;
}

namespace {

// The identity's lookup key: presence, then each slot with its length, so
// that no two identities share a key.
std::string identity_key(bool present, const sim::Slots &ident)
{
    // A present identity whose first slot is "Dell" and whose second is missing starts "P4:Dell-".
    // The length keeps "ab","c" apart from "a","bc", and an empty string ("0:") stays distinct
    // from a missing slot ("-").
    std::string key(1, present ? 'P' : 'N');
    for (const sim::SlotName &n : sim::kSlotNames) {
        const std::optional<std::string> &s = ident[n.slot];
        if (!s) {
            key += '-';
            continue;
        }
        key += std::to_string(s->size()) + ':';
        key += *s;
    }
    return key;
}

// Overwrites *fault on each call, so an empty string afterwards means that this boot ended without
// a fault.
sim::Boot boot(const sim::Config &c, const std::function<void()> &extra, std::string *fault)
{
    sim::Boot b = sim::run_boot(c, extra);
    *fault = b.fault;
    return b;
}

}  // namespace

// Works out one machine's verdict without touching the statistics: those change in merge(). The
// one member it writes is judged_, which lets later machines of the same identity skip the variant
// boots. The steps build on each other: main boot, built-in cross-check, identity lookup,
// variants, exact criteria, misspellings, and last the list of hits.
Verdict Audit::judge(const std::string &name, const sim::Config &cfg)
{
    Verdict v;
    v.name = name;
    const size_t T = tables_.size();
    // Indexed by table, then by row, except sib, whose second index is the variant's number in
    // sib_row.
    std::vector<std::vector<uint8_t>> orig(T), trimc(T), foldc(T), sib(T);

    std::string fault;
    // The probes run inside the boot's callback, so that they are matched against the identity of
    // this very machine.
    const sim::Boot booted = boot(cfg, [&] {
        for (size_t t = 0; t < T; t++) {
            orig[t] = probes_[t]->orig.run();
            trimc[t] = probes_[t]->trim.run();
            sib[t] = probes_[t]->sib.run();
        }
    }, &fault);
    // Returns before a key is set or an identity is marked as judged. merge() keeps the error but
    // does not count the machine, and the next machine with the same strings is still judged in
    // full.
    if (!fault.empty()) {
        v.errors.push_back(name + ": the simulated machine faulted during the boot: " + fault);
        v.faulted = true;
        return v;
    }

    const sim::Trace &tr = booted.trace;
    // A copy, since booted is const and the strings are moved into the verdict near the end;
    // nothing may read ident after that move.
    sim::Slots ident = booted.ident.slots;
    const bool present = booted.present;

    // Built-in rows: the effects say which matched; the probe must agree,
    // and names the rows whose effects cannot tell (quirks/builtin.h).
    if (T && tables_[0].builtin) {
        // ev.row[r] is 1 for matched, 0 for not matched and negative where the effects cannot
        // tell. This check stands before the known-identity return, so a machine with a familiar
        // identity still has its own boot compared with the probe.
        const BuiltinEvidence ev = builtin_effects(tr, cfg.acpi_force);
        const std::vector<uint8_t> probe = orig[0];
        for (size_t r = 0; r < ev.row.size() && r < orig[0].size(); r++)
            if (ev.row[r] >= 0 && ev.row[r] != orig[0][r])
                v.disagreements.push_back(name + ": built-in row " + std::to_string(r + 1) + " \"" + tables_[0].rows[r].ident +
                                    "\": the boot's effects say " + (ev.row[r] ? "matched" : "not matched") +
                                    ", the probe of its criteria says " + (orig[0][r] ? "matched" : "not matched"));
        // Rows whose actions log the same line: as many lines as rows the probe matched.
        for (const BuiltinEvidence::Shared &s : ev.shared) {
            int probed = 0;
            for (size_t r : s.rows)
                probed += r < orig[0].size() && orig[0][r];
            if (probed != s.logged)
                v.disagreements.push_back(name + ": " + std::to_string(s.logged) + " " + quote(s.line) +
                                          " lines logged, the probe matched " + std::to_string(probed) +
                                          " of the rows whose action logs it");
        }
        // Where the effects can tell, they win over the probe. A row with effect 1 and probe 0 is
        // thus reported as a disagreement and then counted as matched; with a negative effect the
        // probe's answer stands.
        for (size_t r = 0; r < ev.row.size() && r < orig[0].size(); r++)
            orig[0][r] = uint8_t(ev.row[r] >= 0 ? ev.row[r] : probe[r]);
    }

    v.key = identity_key(present, ident);
    // The verdict leaves with its key but with judged unset and no hits; merge() finds the rows
    // under that key.
    if (judged_.count(v.key)) {
        // A known identity: the matcher sees the same strings, so the rows
        // and their variants come out as for its first machine.
        return v;
    }
    judged_.insert(v.key);
    v.judged = true;

    // Variant identities, booted only when the transform changes something;
    // otherwise the transformed criteria meet the identity as it is. The
    // main boot ran the trimmed criteria already, since few identities
    // carry outer blanks; nearly every one has a capital letter, so the
    // folded criteria wait for the variant boot.
    auto variant = [&](std::string (*xf)(const std::string &), ProbeTable Probes::*which,
                       std::vector<std::vector<uint8_t>> &results, bool ran_on_original) {
        // A slot that the transform would empty, such as one of blanks alone, does not count as a
        // difference.
        bool differs = false;
        for (const auto &s : ident)
            if (s && !xf(*s).empty() && xf(*s) != *s)
                differs = true;
        bool changed = false;
        const sim::Config vc = differs ? rewrite_identity(cfg, [&](const std::string &s) { return xf(s); }, &changed) : cfg;
        // The early return is only for criteria whose results the main boot has already filled in.
        // Folded criteria have none yet, so they are run on the unchanged configuration instead.
        if (!changed && ran_on_original)
            return;
        std::string vfault;
        boot(changed ? vc : cfg, [&] {
            for (size_t t = 0; t < T; t++)
                results[t] = ((*probes_[t]).*which).run();
        }, &vfault);
        if (!vfault.empty())
            v.errors.push_back(name + ": the simulated machine faulted on a variant identity: " + vfault);
    };
    variant(trim_blanks, &Probes::trim, trimc, true);
    variant(fold_case, &Probes::fold, foldc, false);

    // An exact criterion: the module matched it as a substring; the value
    // (transformed as the probe's identity was) must also be the whole text.
    const auto exact = [&](std::vector<std::vector<uint8_t>> &results, ProbeTable Probes::*which,
                           std::string (*xf)(const std::string &)) {
        // An exact "OptiPlex" matches "OptiPlex 7010" as a substring, so the row arrives here as a
        // hit and is cleared. A missing slot clears it too. The rows come from the probe table
        // itself, so a sibling variant is checked against the slot it was moved to.
        for (size_t t = 0; t < T; t++) {
            const std::vector<Row> &rows = ((*probes_[t]).*which).rows();
            for (size_t k = 0; k < rows.size() && k < results[t].size(); k++)
                for (const Criterion &c : rows[k].criteria)
                    if (results[t][k] && c.slot && c.exact &&
                        (!ident[c.slot] || (xf ? xf(*ident[c.slot]) : *ident[c.slot]) != c.text))
                        results[t][k] = 0;
        }
    };
    // Must follow the variant boots, which replace whole result lists, and precede the misspelling
    // search, which takes up rows that orig says did not match.
    exact(orig, &Probes::orig, nullptr);
    exact(trimc, &Probes::trim, trim_blanks);
    exact(foldc, &Probes::fold, fold_case);
    exact(sib, &Probes::sib, nullptr);

    // Misspellings: a row that misses though each criterion holds or is
    // within a few edits of a part of its slot's value (why.h), matched by
    // the module once more with the firmware's spelling in their place.
    std::vector<std::vector<uint8_t>> spelt(T);
    {
        std::array<std::string, DMI_STRING_MAX> folded;
        for (const sim::SlotName &n : sim::kSlotNames)
            if (ident[n.slot])
                folded[n.slot] = fold_case(*ident[n.slot]);
        std::vector<Row> fixed;
        std::vector<std::pair<uint32_t, uint32_t>> fixed_of;
        for (uint32_t t = 0; t < T; t++) {
            spelt[t].assign(tables_[t].rows.size(), 0);
            for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
                const Row &row = tables_[t].rows[r];
                if (orig[t][r] || row.criteria.empty())
                    continue;
                // Judged on the row as it is; copied only when it is a candidate.
                bool ok = true;
                std::vector<std::pair<size_t, std::string>> spelt_as;
                for (size_t k = 0; k < row.criteria.size() && ok; k++) {
                    const Criterion &c = row.criteria[k];
                    const dmi_field sl = c.slot;
                    // The range test comes before the index into ident. A criterion on an absent
                    // slot rules out the row, since there is no spelling to compare.
                    if (sl <= DMI_NONE || sl >= DMI_STRING_MAX || !ident[sl]) {
                        ok = false;
                    } else if (c.exact ? *ident[sl] == c.text : ident[sl]->find(c.text) != std::string::npos) {
                        // This criterion already holds and keeps its text; only the others need
                        // the firmware's spelling.
                        continue;
                    } else if (!may_be_misspelt(spelling_[t][r][k], folded[sl])) {
                        ok = false;
                    } else {
                        // One criterion with any other verdict disqualifies the whole row: a near
                        // miss by spelling requires that nothing but spelling stands in the way.
                        const CriterionWhy w = judge_criterion(int(sl), c.text, c.exact, ident);
                        if (w.verdict == Why::Misspelling)
                            spelt_as.push_back({k, *w.fix_text});
                        else
                            ok = false;
                    }
                }
                if (ok && !spelt_as.empty()) {
                    Row f = row;
                    for (auto &[k, text] : spelt_as)
                        f.criteria[k].text = std::move(text);
                    fixed.push_back(std::move(f));
                    // fixed_of[k] remembers the table and row of fixed[k], because candidates of
                    // all tables share one probe table and so cost a single extra boot.
                    fixed_of.push_back({t, r});
                }
            }
        }
        if (!fixed.empty()) {
            const ProbeTable probe(fixed);
            std::vector<uint8_t> hit;
            std::string sfault;
            boot(cfg, [&] { hit = probe.run(); }, &sfault);
            if (!sfault.empty())
                v.errors.push_back(name + ": the simulated machine faulted matching misspelt rows: " + sfault);
            // The module matches substrings, so exact criteria are checked again on the corrected
            // row before it counts.
            for (size_t k = 0; k < hit.size() && k < fixed.size(); k++)
                if (hit[k] && exact_criteria_hold(fixed[k], ident))
                    spelt[fixed_of[k].first][fixed_of[k].second] = 1;
        }
    }

    Identity &id = v.identity;
    id.ident = std::move(ident);
    id.present = present;
    for (uint32_t t = 0; t < T; t++) {
        // Folds the variants back onto their rows. With sib_row {0, 0, 0, 2}, hits on variants 1
        // and 3 mark rows 0 and 2; several hits for one row still mark it once.
        std::vector<uint8_t> sibling_hit(tables_[t].rows.size(), 0);
        for (size_t k = 0; k < sib[t].size(); k++)
            if (sib[t][k])
                sibling_hit[probes_[t]->sib_row[k]] = 1;
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            // A real match silences the near kinds: it is stored with mask 0. Rows that neither
            // match nor come near are left out of hits.
            if (orig[t][r]) {
                id.hits.push_back({t, r, true, 0});
                continue;
            }
            const uint8_t mask = uint8_t((trimc[t][r] ? NearTrim : 0) | (foldc[t][r] ? NearCase : 0) |
                                         (sibling_hit[r] ? NearSibling : 0) | (spelt[t][r] ? NearMisspelling : 0));
            if (mask)
                id.hits.push_back({t, r, false, mask});
        }
    }
    return v;
}

// Messages are kept first, even for a faulted machine. A fault in a variant boot leaves faulted
// unset, so that machine is reported and still counted.
void Audit::merge(Verdict &&v)
{
    for (const std::string &e : v.errors)
        keep(errors_, errors_total_, e);
    for (const std::string &d : v.disagreements)
        keep(disagree_, disagree_total_, d);
    if (v.faulted)
        return;
    if (auto it = id_of_.find(v.key); it != id_of_.end()) {
        count(it->second, v.name);
        return;
    }
    // A judge says each identity's rows once, for the first of its machines
    // it sees; merges come in the order of the machines, so that one is first here too.
    if (!v.judged)
        throw std::logic_error("audit: an identity merged before its rows were judged");
    // The index is taken before the push. The new identity must arrive with machines at 0, as
    // count() recognises its first machine by that.
    const uint32_t n = uint32_t(ids_.size());
    ids_.push_back(std::move(v.identity));
    id_of_.emplace(v.key, n);
    count(n, v.name);
}

// Judges and merges in one step. The two can also run apart, with encode() and decode_verdict()
// carrying the verdict between them.
void Audit::add(const std::string &name, const sim::Config &cfg) { merge(judge(name, cfg)); }

// Applies an identity's stored hits to the statistics for one more machine. Say three machines
// share an identity with one near hit of two kinds: each kind's count rises by 3, near_machines_
// by 6, near_groups_ by 2 and near_identities by 1.
void Audit::count(uint32_t n, const std::string &name)
{
    Identity &id = ids_[n];
    const bool first = id.machines == 0;
    id.machines++;
    machines_++;
    if (!id.present)
        not_present_++;
    if (id.examples.size() < opt_.examples)
        id.examples.push_back(name);
    // Vendors are told apart by their text without case and outer blanks:
    // "Dell Inc." and "DELL INC.  " are one vendor for a broad row.
    std::string vendor;
    // Needed for the first machine only: later ones have the same strings and would add nothing to
    // the set. Machines without a vendor share the entry "(none)", which counts as a vendor in
    // broad().
    if (first)
        vendor = id.ident[DMI_SYS_VENDOR] ? fold_case(trim_blanks(*id.ident[DMI_SYS_VENDOR])) : "(none)";
    for (const Hit &h : id.hits) {
        RowStats &st = stats_[h.table][h.row];
        if (h.matched) {
            st.matched++;
            if (first) {
                st.matched_identities++;
                st.vendors.insert(vendor);
            }
        } else {
            for (int k = 0; k < kNearKinds; k++)
                if (h.near & (1 << k)) {
                    st.near[k]++;
                    near_machines_++;
                    near_groups_ += first;
                }
            st.near_identities += first;
        }
        // Called for each machine, not just the first of an identity, and for matches as well as
        // near misses of a watched row.
        if (listener_ && watched_.count({h.table, h.row}))
            listener_(name, h.table, h.row, h);
    }
}

// Returns indexes into ids_, not machine counts. Ties keep the order of first appearance: counts
// 2, 5, 2 give 1, 0, 2.
std::vector<uint32_t> Audit::by_machines() const
{
    std::vector<uint32_t> order(ids_.size());
    for (uint32_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids_[a].machines > ids_[b].machines; });
    return order;
}

std::vector<NearGroup> Audit::near_groups() const
{
    std::vector<NearGroup> v;
    // count() adds to near_groups_ once per near kind of a new identity's hits, which is just what
    // the loops below push.
    v.reserve(near_groups_);
    for (uint32_t i = 0; i < ids_.size(); i++)
        for (const Hit &h : ids_[i].hits)
            for (int k = 0; k < kNearKinds; k++)
                if (!h.matched && (h.near & (1 << k)))
                    v.push_back({h.table, h.row, i, k});
    // Being stable, the sort keeps identities with equal machine counts in order of appearance,
    // and the kinds of one identity in bit order.
    std::stable_sort(v.begin(), v.end(), [&](const NearGroup &a, const NearGroup &b) {
        if (a.table != b.table)
            return a.table < b.table;
        if (a.row != b.row)
            return a.row < b.row;
        return ids_[a.identity].machines > ids_[b.identity].machines;
    });
    return v;
}

}  // namespace dmiscan::diag

namespace dmiscan::diag {

// The order of the fields is the format: decode_verdict() reads them back in the same sequence.
// Machine counts and examples are not carried, since count() fills them in after the merge.
std::string encode(const Verdict &v)
{
    std::string out;
    wire::put(out, v.name);
    // Faulted is 1, judged 2 and present 4, so a judged, present machine is written as 6.
    wire::put_number(out, uint64_t(v.faulted) | uint64_t(v.judged) << 1 | uint64_t(v.identity.present) << 2);
    wire::put_number(out, v.errors.size());
    for (const std::string &e : v.errors)
        wire::put(out, e);
    wire::put_number(out, v.disagreements.size());
    for (const std::string &d : v.disagreements)
        wire::put(out, d);
    wire::put(out, v.key);
    // The "=" keeps an empty string, sent as "=", apart from a missing slot, sent as nothing.
    for (const auto &slot : v.identity.ident)
        wire::put(out, slot ? "=" + *slot : std::string());
    wire::put_number(out, v.identity.hits.size());
    for (const Hit &h : v.identity.hits) {
        wire::put_number(out, h.table);
        wire::put_number(out, h.row);
        // The near mask sits above the matched bit: an unmatched hit with mask 5 is written as 10.
        wire::put_number(out, uint64_t(h.matched) | uint64_t(h.near) << 1);
    }
    return out;
}

// Each take moves `at` past what it read, so a field added or moved here must change in encode()
// too.
Verdict decode_verdict(const std::string &in)
{
    Verdict v;
    size_t at = 0;
    v.name = wire::take(in, at);
    const uint64_t flags = wire::take_number(in, at);
    v.faulted = flags & 1;
    v.judged = flags & 2;
    v.identity.present = flags & 4;
    for (uint64_t n = wire::take_number(in, at); n; --n)
        v.errors.push_back(wire::take(in, at));
    for (uint64_t n = wire::take_number(in, at); n; --n)
        v.disagreements.push_back(wire::take(in, at));
    v.key = wire::take(in, at);
    // No slot count is sent; both sides must agree on the number of slots, or the fields after
    // them are read from the wrong place.
    for (auto &slot : v.identity.ident) {
        const std::string f = wire::take(in, at);
        if (!f.empty())
            slot = f.substr(1);
    }
    for (uint64_t n = wire::take_number(in, at); n; --n) {
        Hit h;
        h.table = uint32_t(wire::take_number(in, at));
        h.row = uint32_t(wire::take_number(in, at));
        const uint64_t bits = wire::take_number(in, at);
        h.matched = bits & 1;
        h.near = uint8_t(bits >> 1);
        v.identity.hits.push_back(h);
    }
    return v;
}

}  // namespace dmiscan::diag
