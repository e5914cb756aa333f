// The audit engine: boots, probes, counters and the text and JSON reports.
#include "diag/audit.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "diag/firmware_rules.h"
#include "diag/variant.h"
#include "report.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

std::string near_kinds(uint8_t m)
{
    std::string s;
    auto add = [&](const char *k) { s += (s.empty() ? "" : "+") + std::string(k); };
    if (m & NearTrim) add("blanks");
    if (m & NearCase) add("case");
    if (m & NearSibling) add("sibling-slot");
    return s;
}

namespace {

std::vector<Row> transformed(const std::vector<Row> &rows, std::string (*xf)(const std::string &))
{
    std::vector<Row> r = rows;
    for (Row &row : r)
        for (Criterion &c : row.criteria)
            if (c.slot)
                c.text = xf(c.text);
    return r;
}

// Names and criteria the user gave stay UTF-8 when they are; firmware bytes are Latin-1.
std::string ut(const std::string &s) { return is_utf8(s) ? s : latin1_to_utf8(s); }

std::string quoted(const std::optional<std::string> &s) { return s ? quote(*s) : "(none)"; }

std::string criteria_text(const Row &r)
{
    std::string s;
    for (const Criterion &c : r.criteria) {
        if (!c.slot)
            continue;
        if (!s.empty())
            s += " + ";
        s += std::string(c.slot < 10 ? kSlotNames[size_t(c.slot)] : "slot?") + " \"" + c.text + "\"";
    }
    return s.empty() ? "(no criteria: matches every machine)" : s;
}

}  // namespace

// One table's probes: the rows as written, their criteria trimmed and
// folded, and the sibling-slot variants with the row each came from.
struct Audit::Probes {
    std::vector<uint32_t> sib_row;  // declared first: sib's constructor fills it
    ProbeTable orig, trim, fold, sib;

    static std::vector<Row> siblings(const std::vector<Row> &rows, std::vector<uint32_t> &from)
    {
        std::vector<Row> out;
        for (uint32_t i = 0; i < rows.size(); i++) {
            std::vector<int> with;
            for (int k = 0; k < 4; k++)
                if (rows[i].criteria[size_t(k)].slot && sibling_slot(rows[i].criteria[size_t(k)].slot))
                    with.push_back(k);
            for (unsigned subset = 1; subset < (1u << with.size()); subset++) {
                Row v = rows[i];
                for (size_t b = 0; b < with.size(); b++)
                    if (subset & (1u << b)) {
                        Criterion &c = v.criteria[size_t(with[b])];
                        c.slot = sibling_slot(c.slot);
                    }
                out.push_back(std::move(v));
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

Audit::Audit(std::vector<RowTable> tables, AuditOptions opt) : tables_(std::move(tables)), opt_(opt)
{
    for (const RowTable &t : tables_) {
        probes_.push_back(std::make_unique<Probes>(t.rows));
        stats_.emplace_back(t.rows.size());
    }
}

Audit::~Audit() = default;

std::string Audit::broad(uint32_t t, uint32_t r) const
{
    const RowStats &s = stats_[t][r];
    std::string why;
    if (s.vendors.size() > 1 || s.more_vendors) {
        why = "matches machines of " + std::string(s.more_vendors ? "more than " : "") + std::to_string(s.vendors.size()) +
              " system vendors";
    }
    if (machines_ && double(s.matched) > opt_.broad_share * double(machines_)) {
        char b[96];
        std::snprintf(b, sizeof b, "matches %u of %llu machines (more than %g%%)", s.matched,
                      (unsigned long long)machines_, opt_.broad_share * 100);
        why += (why.empty() ? "" : "; ") + std::string(b);
    }
    return why;
}

void Audit::add(const std::string &name, const sim::Config &cfg)
{
    const size_t T = tables_.size();
    std::vector<std::vector<uint8_t>> orig(T), trimc(T), foldc(T), sib(T);

    auto boot = [&](const sim::Config &c, const std::function<void()> &extra, std::string *fault) -> sim::Boot {
        sim::Boot b = sim::run_boot(c, extra);
        *fault = b.fault;
        return b;
    };

    std::string fault;
    const sim::Boot booted = boot(cfg, [&] {
        for (size_t t = 0; t < T; t++) {
            orig[t] = probes_[t]->orig.run();
            trimc[t] = probes_[t]->trim.run();
            foldc[t] = probes_[t]->fold.run();
            sib[t] = probes_[t]->sib.run();
        }
    }, &fault);
    if (!fault.empty()) {
        keep(errors_, errors_total_, name + ": the simulated machine faulted during the boot: " + fault);
        return;
    }

    const sim::Trace &tr = booted.trace;
    const std::array<std::optional<std::string>, 10> &ident = booted.ident.slots;
    const bool present = booted.present;

    // Built-in rows: the effects say which matched; the probe must agree,
    // and names the rows whose effects cannot tell (rows.h).
    if (T && tables_[0].builtin) {
        const BuiltinEvidence ev = builtin_effects(tr, cfg.acpi_force);
        const std::vector<uint8_t> probe = orig[0];
        int probe_anonymous = 0;
        for (size_t r = 0; r < ev.row.size() && r < orig[0].size(); r++) {
            if (ev.row[r] >= 0 && ev.row[r] != orig[0][r])
                keep(disagree_, disagree_total_, name + ": built-in row " + std::to_string(r + 1) + " \"" + tables_[0].rows[r].ident +
                                    "\": the boot's effects say " + (ev.row[r] ? "matched" : "not matched") +
                                    ", the probe of its criteria says " + (orig[0][r] ? "matched" : "not matched"));
            if (ev.row[r] < 0 && r >= 4)
                probe_anonymous += orig[0][r];
        }
        if (cfg.acpi_force && probe_anonymous != ev.anonymous_acpi_ht_warnings)
            keep(disagree_, disagree_total_, name + ": " + std::to_string(ev.anonymous_acpi_ht_warnings) +
                                " acpi=ht warnings logged, the probe matched " + std::to_string(probe_anonymous) + " such rows");
        for (size_t r = 0; r < ev.row.size() && r < orig[0].size(); r++)
            orig[0][r] = uint8_t(ev.row[r] >= 0 ? ev.row[r] : probe[r]);
    }

    // Variant identities, booted only when the transform changes something.
    auto variant = [&](std::string (*xf)(const std::string &), ProbeTable Probes::*which,
                       std::vector<std::vector<uint8_t>> &results) {
        bool differs = false;
        for (const auto &s : ident)
            if (s && !xf(*s).empty() && xf(*s) != *s)
                differs = true;
        if (!differs)
            return;
        bool changed = false;
        const sim::Config v = rewrite_identity(cfg, [&](const std::string &s) { return xf(s); }, &changed);
        if (!changed)
            return;
        std::string vfault;
        boot(v, [&] {
            for (size_t t = 0; t < T; t++)
                results[t] = ((*probes_[t]).*which).run();
        }, &vfault);
        if (!vfault.empty())
            keep(errors_, errors_total_, name + ": the simulated machine faulted on a variant identity: " + vfault);
    };
    variant(trim_blanks, &Probes::trim, trimc);
    variant(fold_case, &Probes::fold, foldc);

    machines_++;
    if (!present)
        not_present_++;

    // The machine's group: by identity (and presence), up to max_groups.
    std::string key = present ? "P" : "N";
    for (size_t s = 1; s < 10; s++)
        key += "\x1f" + (ident[s] ? "=" + *ident[s] : std::string("-"));
    uint32_t g;
    auto it = group_of_.find(key);
    if (it != group_of_.end()) {
        g = it->second;
    } else if (groups_.size() < opt_.max_groups) {
        g = uint32_t(groups_.size());
        group_of_[key] = g;
        Group ng;
        ng.example = name;
        ng.present = present;
        ng.ident = ident;
        groups_.push_back(std::move(ng));
    } else {
        g = uint32_t(opt_.max_groups);
        if (groups_.size() == opt_.max_groups) {
            Group other;
            other.example = "(other identities)";
            groups_.push_back(std::move(other));
        }
    }
    Group &grp = groups_[g];
    grp.machines++;

    // Vendors are told apart by their text without case and outer blanks:
    // "Dell Inc." and "DELL INC.  " are one vendor for a broad row.
    const std::string vendor = ident[DMI_SYS_VENDOR] ? fold_case(trim_blanks(*ident[DMI_SYS_VENDOR])) : "(none)";
    for (uint32_t t = 0; t < T; t++) {
        std::vector<uint8_t> sibling_hit(tables_[t].rows.size(), 0);
        for (size_t k = 0; k < sib[t].size(); k++)
            if (sib[t][k])
                sibling_hit[probes_[t]->sib_row[k]] = 1;
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            RowStats &st = stats_[t][r];
            if (orig[t][r]) {
                st.matched++;
                if (st.vendors.size() < 8)
                    st.vendors.insert(vendor);
                else if (!st.vendors.count(vendor))
                    st.more_vendors = true;
                grp.cells[{t, r}].matched++;
                continue;
            }
            const uint8_t mask = uint8_t((trimc[t][r] ? NearTrim : 0) | (foldc[t][r] ? NearCase : 0) |
                                         (sibling_hit[r] ? NearSibling : 0));
            if (!mask)
                continue;
            for (int k = 0; k < 3; k++)
                if (mask & (1 << k))
                    st.near[k]++;
            grp.cells[{t, r}].near |= mask;
            near_total_++;
            if (listed_.size() < opt_.max_listed) {
                std::string detail;
                for (const Criterion &c : tables_[t].rows[r].criteria) {
                    if (!c.slot || c.slot >= 10)
                        continue;
                    if (!detail.empty())
                        detail += "; ";
                    detail += std::string(kSlotNames[size_t(c.slot)]) + " " + quoted(ident[size_t(c.slot)]) + " vs \"" +
                              c.text + "\"";
                    if (const int sl = (mask & NearSibling) ? sibling_slot(c.slot) : 0)
                        detail += " (sibling " + std::string(kSlotNames[size_t(sl)]) + " " + quoted(ident[size_t(sl)]) + ")";
                }
                listed_.push_back({t, r, name, mask, detail});
            }
        }
    }
}

nlohmann::json Audit::json_head() const
{
    using nlohmann::json;
    json j;
    j["machines"] = machines_;
    j["not_present"] = not_present_;
    j["errors"] = json::array();
    for (const std::string &e : errors_)
        j["errors"].push_back(ut(e));
    j["error_count"] = errors_total_;
    j["builtin_disagreement_count"] = disagree_total_;
    j["builtin_disagreements"] = json::array();
    for (const std::string &d : disagree_)
        j["builtin_disagreements"].push_back(ut(d));
    j["tables"] = json::array();
    for (uint32_t t = 0; t < tables_.size(); t++) {
        json jt;
        jt["name"] = ut(tables_[t].name);
        jt["builtin"] = tables_[t].builtin;
        jt["rows"] = json::array();
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            const Row &row = tables_[t].rows[r];
            const RowStats &s = stats_[t][r];
            json jr;
            jr["index"] = r + 1;
            jr["ident"] = ut(row.ident);
            if (!row.action.empty())
                jr["action"] = row.action;
            jr["criteria"] = json::array();
            for (const Criterion &c : row.criteria)
                if (c.slot)
                    jr["criteria"].push_back({{"slot", c.slot < 10 ? kSlotNames[size_t(c.slot)] : "?"}, {"text", ut(c.text)}});
            jr["matched"] = s.matched;
            jr["dead"] = s.matched == 0;
            const std::string b = broad(t, r);
            jr["broad"] = !b.empty();
            if (!b.empty())
                jr["broad_why"] = b;
            jr["vendors"] = json::array();
            for (const std::string &v : s.vendors)
                jr["vendors"].push_back(latin1_to_utf8(v));
            jr["near_misses"] = {{"blanks", s.near[0]}, {"case", s.near[1]}, {"sibling_slot", s.near[2]}};
            jt["rows"].push_back(jr);
        }
        j["tables"].push_back(jt);
    }
    j["near_miss_total"] = near_total_;
    j["near_misses"] = json::array();
    for (const NearMiss &n : listed_)
        j["near_misses"].push_back({{"table", ut(tables_[n.table].name)}, {"row", n.row + 1},
                                    {"ident", ut(tables_[n.table].rows[n.row].ident)}, {"machine", ut(n.machine)},
                                    {"kinds", near_kinds(n.kinds)}, {"detail", ut(n.detail)}});
    return j;
}

nlohmann::json Audit::group_json(uint32_t g) const
{
    using nlohmann::json;
    const Group &grp = groups_[g];
    json jg;
    jg["example"] = ut(grp.example);
    jg["machines"] = grp.machines;
    jg["present"] = grp.present;
    json id = json::object();
    for (size_t s = 1; s < 10; s++)
        id[kSlotNames[s]] = grp.ident[s] ? json(latin1_to_utf8(*grp.ident[s])) : json(nullptr);
    jg["ident"] = id;
    jg["cells"] = json::array();
    for (auto &[k, c] : grp.cells)
        jg["cells"].push_back({{"table", k.first}, {"row", k.second + 1}, {"matched", c.matched},
                               {"near", near_kinds(c.near)}});
    return jg;
}

nlohmann::json Audit::json() const
{
    nlohmann::json j = json_head();
    j["groups"] = nlohmann::json::array();
    for (uint32_t g = 0; g < groups_.size(); g++)
        j["groups"].push_back(group_json(g));
    return j;
}

void Audit::write_json(std::ostream &out) const
{
    // The same document as json(), written a group at a time: the groups
    // are most of it, and need not be held as one tree.
    std::string head = json_head().dump();
    head.pop_back();  // the closing brace
    out << head << ",\"groups\":[";
    for (uint32_t g = 0; g < groups_.size(); g++)
        out << (g ? "," : "") << group_json(g).dump();
    out << "]}\n";
}

std::string Audit::text() const
{
    std::ostringstream o;
    o << "audit: " << machines_ << " machine" << (machines_ == 1 ? "" : "s");
    if (not_present_)
        o << " (" << not_present_ << " ending in \"DMI not present\")";
    if (groups_.size() > opt_.max_groups)
        o << ", " << opt_.max_groups << " identities in the matrix (the machines of further identities share one more column)\n";
    else
        o << ", " << groups_.size() << " distinct identit" << (groups_.size() == 1 ? "y" : "ies") << "\n";
    for (uint32_t t = 0; t < tables_.size(); t++) {
        const RowTable &tab = tables_[t];
        uint32_t matched = 0, dead = 0, broad_n = 0, near = 0;
        for (uint32_t r = 0; r < tab.rows.size(); r++) {
            const RowStats &s = stats_[t][r];
            matched += s.matched > 0;
            dead += s.matched == 0;
            broad_n += !broad(t, r).empty();
            near += (s.near[0] || s.near[1] || s.near[2]) ? 1 : 0;
        }
        o << "\ntable " << tab.name << ": " << tab.rows.size() << " rows, " << matched << " matching, " << dead
          << " dead, " << broad_n << " broad, " << near << " with near misses\n";
        for (uint32_t r = 0; r < tab.rows.size(); r++) {
            const RowStats &s = stats_[t][r];
            if (!s.matched)
                continue;
            o << "  row " << r + 1 << " \"" << tab.rows[r].ident << "\"";
            if (!tab.rows[r].action.empty())
                o << " (" << tab.rows[r].action << ")";
            o << ": " << s.matched << " machine" << (s.matched == 1 ? "" : "s") << "; " << criteria_text(tab.rows[r]) << "\n";
            const std::string b = broad(t, r);
            if (!b.empty())
                o << "    broad: " << b << "\n";
        }
        if (dead) {
            o << "  dead rows:";
            size_t shown = 0;
            for (uint32_t r = 0; r < tab.rows.size() && shown < 40; r++)
                if (!stats_[t][r].matched) {
                    o << " " << r + 1;
                    shown++;
                }
            if (dead > shown)
                o << " ... (" << dead - shown << " more)";
            o << "\n";
        }
    }
    // The matrix itself, for fleets small enough to read as text.
    if (groups_.size() <= 40) {
        o << "\nmatrix: '#' matched, '~' near miss, '.' neither; columns are machines grouped by identity\n";
        for (uint32_t g = 0; g < groups_.size(); g++)
            o << "  [" << g + 1 << "] " << groups_[g].example << (groups_[g].machines > 1 ? " (+" + std::to_string(groups_[g].machines - 1) + " alike)" : "") << "\n";
        for (uint32_t t = 0; t < tables_.size(); t++)
            for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
                const RowStats &s = stats_[t][r];
                if (!s.matched && !s.near[0] && !s.near[1] && !s.near[2])
                    continue;
                std::string name = tables_[t].name;
                name = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1).substr(0, 12);
                const std::string label = name + "#" + std::to_string(r + 1);
                o << "  " << label << std::string(label.size() < 16 ? 16 - label.size() : 1, ' ');
                for (uint32_t g = 0; g < groups_.size(); g++) {
                    auto it = groups_[g].cells.find({t, r});
                    o << (it == groups_[g].cells.end() ? '.' : it->second.matched ? '#' : '~');
                }
                o << "  " << tables_[t].rows[r].ident << "\n";
            }
    }
    o << "\nnear misses: " << near_total_ << "\n";
    for (const NearMiss &n : listed_)
        o << "  " << n.machine << ": " << tables_[n.table].name << " row " << n.row + 1 << " \""
          << tables_[n.table].rows[n.row].ident << "\" would match with " << near_kinds(n.kinds) << ": " << n.detail << "\n";
    if (near_total_ > listed_.size())
        o << "  ... (" << near_total_ - listed_.size() << " more)\n";
    for (const std::string &d : disagree_)
        o << "disagreement: " << d << "\n";
    for (const std::string &e : errors_)
        o << "error: " << e << "\n";
    if (disagree_total_ > disagree_.size())
        o << "... " << disagree_total_ - disagree_.size() << " more disagreements\n";
    if (errors_total_ > errors_.size())
        o << "... " << errors_total_ - errors_.size() << " more errors\n";
    return o.str();
}

}  // namespace dmiscan::diag
