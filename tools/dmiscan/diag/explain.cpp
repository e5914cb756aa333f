// The explanation of one machine's boot, and its agreement with the module.
#include "diag/explain.h"

#include <algorithm>
#include <cstdio>

#include "report.h"

namespace dmiscan::diag {

namespace {

std::string opt_quote(const std::optional<std::string> &s) { return s ? quote(*s) : "(empty)"; }

}  // namespace

Explanation predict(const sim::Config &cfg)
{
    Explanation e;
    e.efi = cfg.efi_enabled;
    e.ep = choose_entry_point(cfg);
    if (e.ep.taken >= 0) {
        const Candidate &c = e.ep.candidates[size_t(e.ep.taken)];
        if (c.checks.back().pass) {
            e.table_mapped = true;
            e.table_addr = c.table_addr;
            e.table = read_phys(cfg, c.table_addr, c.table_len);
            e.walk = walk_table(e.table, c.num);
        } else {
            Walk w;
            w.stop = Stop::MapRefused;
            w.why = "the host refused to map the table (" + hex(c.table_addr) + ", " + std::to_string(c.table_len) +
                    " bytes)";
            e.walk = w;
        }
    }
    return e;
}

std::vector<std::string> check_agreement(const Explanation &e, const sim::Trace &t)
{
    std::vector<std::string> bad;
    const auto maps = t.maps();
    const bool not_present = std::find(t.log.begin(), t.log.end(), "<2>DMI not present.\n") != t.log.end();

    if (e.ep.taken >= 0) {
        const Candidate &c = e.ep.candidates[size_t(e.ep.taken)];
        // The table mapping is the scan's last request.
        if (maps.empty() || maps.back().a != c.table_addr || maps.back().b != c.table_len)
            bad.push_back("the module's last mapping was " +
                          (maps.empty() ? std::string("none") : hex(maps.back().a) + " (" + std::to_string(maps.back().b) + " bytes)") +
                          ", the explanation names the table of the " + kind_name(c.kind) + " record at " + hex(c.addr) +
                          ": " + hex(c.table_addr) + " (" + std::to_string(c.table_len) + " bytes)");
        else if (maps.back().failed == e.table_mapped)
            bad.push_back(std::string("the table mapping was ") + (maps.back().failed ? "refused" : "granted") +
                          ", the explanation expected otherwise");
    } else {
        // Nothing taken: only EFI entry points (and a refused SMBIOS 3 table) were mapped.
        for (const sim::Event &m : maps) {
            const bool known = std::any_of(e.ep.candidates.begin(), e.ep.candidates.end(), [&](const Candidate &c) {
                return m.a == c.addr || (c.valid && m.a == c.table_addr);
            });
            if (!known || !e.efi)
                bad.push_back("the module mapped " + hex(m.a) + " (" + std::to_string(m.b) + " bytes), which no candidate explains");
        }
    }
    if (not_present == e.table_mapped)
        bad.push_back(std::string("the module ") + (not_present ? "logged" : "did not log") +
                      " \"DMI not present\", the explanation expected " + (e.table_mapped ? "a walked table" : "none"));

    const sim::Identity released = sim::released_identity(t);
    if (released.releases == DMI_STRING_MAX) {
        for (size_t s = 1; s < 10; s++) {
            std::optional<std::string> want;
            if (e.walk && e.walk->slots[s])
                want = e.walk->slots[s]->text;
            if (released[dmi_field(s)] != want)
                bad.push_back(std::string("slot ") + kSlotNames[s] + ": the module released " + opt_quote(released[dmi_field(s)]) +
                              ", the explanation says " + opt_quote(want));
        }
    }
    int allocs = 0;
    for (const sim::Event &ev : t.events) {
        if (ev.kind == sim::Event::Mark)
            break;
        allocs += ev.kind == sim::Event::Alloc;
    }
    const int want = e.walk ? e.walk->identity_allocations() : 0;
    if (allocs != want)
        bad.push_back("the module made " + std::to_string(allocs) + " identity allocations, the explanation expects " +
                      std::to_string(want));
    return bad;
}

Explanation explain(const Machine &m)
{
    Explanation e = predict(m.config);
    e.result = run_machine(m);
    const auto &slot = e.result.ident[DMI_BIOS_DATE];
    e.date_text = slot.value_or("");
    e.date = {e.result.bios_date.exists, e.result.bios_date.year, e.result.bios_date.month, e.result.bios_date.day};
    e.date_warnings = date_warnings(e.date_text, e.date);
    e.disagreements = check_agreement(e, e.result.trace);
    return e;
}

void write_explanation(std::ostream &o, const Explanation &e)
{
    const Result &r = e.result;
    o << "explain: " << r.source << " (" << (r.efi ? "EFI boot" : "legacy BIOS boot") << ")\n\n";
    o << "entry-point candidates: " << e.ep.candidates.size()
      << (r.efi ? " (efi.smbios3, then efi.smbios)" : " (16-byte positions of the F segment holding an anchor)") << "\n";
    for (size_t i = 0; i < e.ep.candidates.size(); i++) {
        const Candidate &c = e.ep.candidates[i];
        o << "  [" << i + 1 << "] " << kind_name(c.kind) << " at " << hex(c.addr) << " (" << c.origin << ")";
        if (int(i) == e.ep.taken)
            o << "  <- taken";
        else if (!c.examined)
            o << (c.kind == Candidate::Smbios2 && !r.efi ? "  (not tested on this path)" : "  (not examined: a record of this kind is already held)");
        else
            o << (c.valid ? "  valid" : "  rejected");
        o << "\n";
        for (const Check &k : c.checks) {
            if (k.name == "note") {
                o << "        note: " << k.found << "\n";
                continue;
            }
            o << "        " << (k.applied ? (k.pass ? "ok  " : "FAIL") : "--  ") << " " << k.name << ": expected " << k.expected
              << ", found " << k.found << "\n";
        }
        if (c.table_len || c.table_addr)
            o << "        gives table " << hex(c.table_addr) << ", " << c.table_len << " bytes"
              << (c.num >= 0 ? ", " + std::to_string(c.num) + " structures" : std::string(", no structure count"))
              << (c.version.empty() ? "" : ", version " + c.version) << "\n";
    }
    o << "decision: " << e.ep.rule << "\n";
    for (const std::string &n : e.ep.notes)
        o << "  " << n << "\n";

    if (e.walk) {
        const Walk &w = *e.walk;
        o << "\nwalk: " << w.visited.size() << " structures visited, "
          << std::count_if(w.visited.begin(), w.visited.end(), [](const Visited &v) { return v.decoded; }) << " decoded\n";
        o << "  stopped: " << stop_name(w.stop) << ": " << w.why << "\n";
        const size_t show = std::min<size_t>(w.visited.size(), 60);
        for (size_t k = 0; k < show; k++) {
            const Visited &v = w.visited[k];
            std::string fills;
            for (size_t s = 1; s < 10; s++)
                if (w.slots[s] && w.slots[s]->structure == int(k))
                    fills += std::string(fills.empty() ? "" : ", ") + kSlotNames[s];
            char line[160];
            std::snprintf(line, sizeof line, "  #%-3zu offset %-6zu type %-3u length %-3u handle 0x%04x  %s", k, v.offset,
                          v.type, v.length, v.handle, v.decoded ? "decoded" : "SKIPPED: string set not closed inside the table");
            o << line << (fills.empty() ? "" : "  fills " + fills) << "\n";
        }
        if (w.visited.size() > show)
            o << "  ... " << w.visited.size() - show << " more structures\n";
        const size_t consumed = w.visited.empty() ? 0 : std::min(w.visited.back().end, e.table.size());
        if (w.stop != Stop::NotClosed && w.stop != Stop::MapRefused && consumed < e.table.size())
            o << "  " << e.table.size() - consumed << " table bytes after the last structure visited are not read\n";
    }

    if (!e.walk)
        o << "\nwalk: none: no entry point was taken, so the boot ends in \"DMI not present\" and no quirk runs\n";
    o << "\nidentity:\n";
    for (size_t s = 1; s < 10; s++) {
        char name[24];
        std::snprintf(name, sizeof name, "  %-16s", kSlotNames[s]);
        o << name << opt_quote(r.ident[dmi_field(s)]);
        if (e.walk && e.walk->slots[s]) {
            const SlotSource &src = *e.walk->slots[s];
            const Visited &v = e.walk->visited[size_t(src.structure)];
            o << "  from structure #" << src.structure << " (type " << int(v.type) << " at offset " << v.offset << "), string "
              << int(src.string);
        }
        o << "\n";
    }

    o << "\nBIOS date: " << (e.date.exists ? quote(e.date_text) : std::string("(none)")) << " -> dmi_get_date: "
      << (e.date.exists ? "exists" : "no string") << ", year " << e.date.year << ", month " << e.date.month << ", day "
      << e.date.day;
    if (e.date.exists)
        o << " (form " << date_form(e.date_text) << ")";
    o << "\n";
    for (const std::string &w : e.date_warnings)
        o << "  warning: " << w << "\n";

    o << "\nmodule log:\n";
    for (const std::string &l : r.log)
        o << "  " << (l.empty() || l.back() != '\n' ? l : l.substr(0, l.size() - 1)) << "\n";
    if (!r.fault.empty())
        o << "fault: " << r.fault << "\n";
    if (e.disagreements.empty() && e.table_mapped)
        o << "\nagreement: the module mapped the table named above, and its identity and allocations match the walk\n";
    else if (e.disagreements.empty())
        o << "\nagreement: as explained, the module walked no table, logged \"DMI not present\" and kept no identity\n";
    else
        for (const std::string &d : e.disagreements)
            o << "DISAGREEMENT: " << d << "\n";
}

nlohmann::json explanation_json(const Explanation &e)
{
    using nlohmann::json;
    json j;
    j["source"] = latin1_to_utf8(e.result.source);
    j["boot"] = e.result.efi ? "efi" : "legacy";
    j["candidates"] = json::array();
    for (size_t i = 0; i < e.ep.candidates.size(); i++) {
        const Candidate &c = e.ep.candidates[i];
        json jc = {{"kind", kind_name(c.kind)}, {"addr", c.addr}, {"origin", c.origin}, {"examined", c.examined},
                   {"valid", c.valid}, {"taken", int(i) == e.ep.taken}, {"table_addr", c.table_addr},
                   {"table_len", c.table_len}, {"num_structures", c.num < 0 ? json(nullptr) : json(c.num)},
                   {"version", c.version}};
        jc["checks"] = json::array();
        for (const Check &k : c.checks)
            jc["checks"].push_back({{"name", k.name}, {"expected", latin1_to_utf8(k.expected)}, {"found", latin1_to_utf8(k.found)},
                                    {"pass", k.pass}, {"applied", k.applied}});
        j["candidates"].push_back(jc);
    }
    j["taken"] = e.ep.taken < 0 ? json(nullptr) : json(e.ep.taken + 1);
    j["rule"] = e.ep.rule;
    j["notes"] = e.ep.notes;
    if (e.walk) {
        json w;
        w["stop"] = stop_name(e.walk->stop);
        w["why"] = e.walk->why;
        w["stop_offset"] = e.walk->stop_offset;
        w["structures"] = json::array();
        for (const Visited &v : e.walk->visited)
            w["structures"].push_back({{"offset", v.offset}, {"type", v.type}, {"length", v.length}, {"handle", v.handle},
                                       {"decoded", v.decoded}});
        json slots = json::object();
        for (size_t s = 1; s < 10; s++)
            slots[kSlotNames[s]] = e.walk->slots[s] ? json{{"structure", e.walk->slots[s]->structure},
                                                           {"string", e.walk->slots[s]->string},
                                                           {"text", latin1_to_utf8(e.walk->slots[s]->text)}}
                                                    : json(nullptr);
        w["slots"] = slots;
        j["walk"] = w;
    } else {
        j["walk"] = nullptr;
    }
    j["present"] = e.result.present;
    j["bios_date"] = {{"text", latin1_to_utf8(e.date_text)}, {"exists", e.date.exists}, {"year", e.date.year},
                      {"month", e.date.month}, {"day", e.date.day}, {"form", date_form(e.date_text)},
                      {"warnings", e.date_warnings}};
    json log = json::array();
    for (const std::string &l : e.result.log)
        log.push_back(latin1_to_utf8(l));
    j["log"] = log;
    j["fault"] = e.result.fault;
    j["agrees"] = e.disagreements.empty();
    j["disagreements"] = json::array();
    for (const std::string &d : e.disagreements)
        j["disagreements"].push_back(latin1_to_utf8(d));
    return j;
}

}  // namespace dmiscan::diag
