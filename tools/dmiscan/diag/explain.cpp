// The explanation of one machine's boot, and its agreement with the module.
#include "diag/explain.h"

#include <algorithm>
#include <cstdio>

#include "report.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

namespace {

// Keeps an unset slot, shown without quotes, apart from a slot holding an empty string.
std::string opt_quote(const std::optional<std::string> &s) { return s ? quote(*s) : "(empty)"; }

}  // namespace

// Fills the explanation from the configuration alone, without booting the module. The cast assigns
// just the Scan part of e, so the members that need a boot (result, date, rows, disagreements)
// keep their defaults until explain sets them.
Explanation predict(const sim::Config &cfg)
{
    Explanation e;
    static_cast<Scan &>(e) = predict_scan(cfg);
    e.efi = cfg.efi_enabled;
    return e;
}

namespace {

// Lists the requests in the order given and marks those that were refused, so two lists that
// differ merely in a refusal also read differently in the disagreement line.
std::string show_maps(const std::vector<MapRequest> &maps)
{
    if (maps.empty())
        return "none";
    std::string s;
    for (const MapRequest &m : maps)
        s += (s.empty() ? "" : ", ") + hex(m.phys) + " (" + std::to_string(m.size) + " bytes" +
             (m.granted ? "" : ", refused") + ")";
    return s;
}

std::string show_date(const DateReading &d)
{
    return std::string(d.exists ? "exists" : "no string") + ", year " + std::to_string(d.year) + ", month " +
           std::to_string(d.month) + ", day " + std::to_string(d.day);
}

}  // namespace

// Compares the prediction in e with what the trace recorded and returns one line per difference,
// empty when they agree. The checks run on after a failure, so one wrong prediction, such as the
// wrong table, can show up again under log, identity and allocations. The mapping line comes first
// as the likeliest place to start reading.
std::vector<std::string> check_agreement(const Explanation &e, const sim::Trace &t,
                                         const std::optional<DateReading> &module_date)
{
    std::vector<std::string> bad;
    std::vector<MapRequest> maps;
    // An event's failure flag is turned round into granted, so that these requests compare
    // directly with the predicted ones.
    for (const sim::Event &m : t.maps())
        maps.push_back({m.a, m.b, !m.failed});
    // Matches the whole log entry, with its level prefix and newline. A change to either in the
    // module's message would make this test miss it.
    const bool not_present = std::find(t.log.begin(), t.log.end(), "<2>DMI not present.\n") != t.log.end();

    // Vector equality, so order, address, size and the granted flag all have to match. When an
    // entry point was taken, the line also names its table, to show which mapping was expected.
    if (maps != e.ep.maps) {
        std::string named;
        if (e.ep.taken >= 0) {
            const Candidate &c = e.ep.candidates[size_t(e.ep.taken)];
            named = "; the explanation names the table of the " + std::string(kind_name(c.kind)) + " record at " +
                    hex(c.addr) + ": " + hex(c.table_addr) + " (" + std::to_string(c.table_len) + " bytes)";
        }
        bad.push_back("the module's mapping requests were " + show_maps(maps) + ", the explanation predicts " +
                      show_maps(e.ep.maps) + named);
    }
    // The two should be opposites: a mapped table goes with no such message. Equal values are the
    // error, either mapped and logged (true, true) or neither (false, false).
    if (not_present == e.table_mapped)
        bad.push_back(std::string("the module ") + (not_present ? "logged" : "did not log") +
                      " \"DMI not present\", the explanation expected " + (e.table_mapped ? "a walked table" : "none"));
    // Checks the predicted lines as a prefix of the module's log; what the module logs after them
    // is not compared. A missing line is reported as "nothing".
    for (size_t i = 0; i < e.log.size(); i++) {
        const std::string got = i < t.log.size() ? quote(t.log[i]) : std::string("nothing");
        if (i >= t.log.size() || t.log[i] != e.log[i]) {
            bad.push_back("the module's log line " + std::to_string(i + 1) + " is " + got + ", the explanation expects " +
                          quote(e.log[i]));
            // One line is enough: after a missing or extra entry the later ones are shifted and
            // would differ for that reason alone.
            break;
        }
    }

    const sim::Identity released = sim::released_identity(t);
    const Ident want = e.ident();
    // The slots are compared when the number of releases equals the number of slots. With another
    // count the released identity doesn't stand for the whole set, and comparing it would add
    // misleading lines.
    if (released.releases == DMI_STRING_MAX) {
        for (const sim::SlotName &n : sim::kSlotNames)
            if (released[n.slot] != want[n.slot])
                bad.push_back(std::string("slot ") + n.key + ": the module released " + opt_quote(released[n.slot]) +
                              ", the explanation says " + opt_quote(want[n.slot]));
    }
    // Counts allocation events up to the first Mark, which bounds the part of the trace set
    // against the walk's identity allocations. Without a Mark the whole trace is counted.
    int allocs = 0;
    for (const sim::Event &ev : t.events) {
        if (ev.kind == sim::Event::Mark)
            break;
        allocs += ev.kind == sim::Event::Alloc;
    }
    // With no walk there is nothing to store, so a single allocation is already a disagreement.
    const int allocs_want = e.walk ? e.walk->identity_allocations() : 0;
    if (allocs != allocs_want)
        bad.push_back("the module made " + std::to_string(allocs) + " identity allocations, the explanation expects " +
                      std::to_string(allocs_want));
    // The expected date is read from the predicted identity, not from the strings the module kept,
    // so a wrong slot can show up here as well. Without a module date this check is skipped.
    if (module_date) {
        const DateReading d = get_date(want, DMI_BIOS_DATE);
        if (!(*module_date == d))
            bad.push_back("dmi_get_date(DMI_BIOS_DATE) gave " + show_date(*module_date) + ", the explanation reads " +
                          show_date(d));
    }
    return bad;
}

// Predicts first, then boots and compares, so the prediction can't draw on the boot. The order of
// the steps matters: the date fields are filled from the result before date_warnings and
// check_agreement use them.
Explanation explain(const Machine &m, const std::vector<RowTable> &user)
{
    Explanation e = predict(m.config);
    // The user rows are not part of this boot; they go to explain_rows below together with its
    // result.
    e.result = run_machine(m);
    // An unset date slot becomes an empty text here. The exists flag in e.date is what still tells
    // the two apart.
    e.date_text = e.result.ident[DMI_BIOS_DATE].value_or("");
    e.date = {e.result.bios_date.exists, e.result.bios_date.year, e.result.bios_date.month, e.result.bios_date.day};
    e.date_warnings = date_warnings(e.date_text, e.date);
    e.disagreements = check_agreement(e, e.result.trace, e.date);
    // After a fault the rows are not explained and e.rows stays as constructed. Otherwise the
    // rows' own disagreements are added to the list, so that the closing lines and the JSON key
    // "agrees" cover both.
    if (e.result.fault.empty()) {
        e.rows = explain_rows(m, user, e.result);
        e.disagreements.insert(e.disagreements.end(), e.rows.disagreements.begin(), e.rows.disagreements.end());
    }
    return e;
}

// Prints in the order of the boot: candidates, decision, walk, identity, date, rows, log, and last
// whether the module agreed. Identity strings come from the module's result while their origins
// come from the predicted walk, so after a disagreement the two halves of a line may not belong
// together.
void write_explanation(std::ostream &o, const Explanation &e)
{
    const Result &r = e.result;
    o << "explain: " << escape(r.source) << " (" << (r.efi ? "EFI boot" : "legacy BIOS boot") << ")\n\n";
    o << "entry-point candidates: " << e.ep.candidates.size()
      << (r.efi ? " (efi.smbios3, then efi.smbios)" : " (16-byte positions of the F segment holding an anchor)") << "\n";
    for (size_t i = 0; i < e.ep.candidates.size(); i++) {
        const Candidate &c = e.ep.candidates[i];
        o << "  [" << i + 1 << "] " << kind_name(c.kind) << " at " << hex(c.addr) << " (" << c.origin << ")";
        // Taken is tested first, so a taken candidate is not also called valid. Of the unexamined
        // ones, an _SM_ record on a legacy boot was not tested on that path at all; the others
        // lost out to a record already held.
        if (int(i) == e.ep.taken)
            o << "  <- taken";
        else if (!c.examined)
            o << (c.kind == Candidate::Smbios2 && !r.efi ? "  (not tested on this path)" : "  (not examined: a record of this kind is already held)");
        else
            o << (c.valid ? "  valid" : "  rejected");
        o << "\n";
        for (const Check &k : c.checks) {
            // An entry named "note" is a remark and not a test: its text is in found, and pass and
            // applied are not looked at.
            if (k.name == "note") {
                o << "        note: " << k.found << "\n";
                continue;
            }
            // A check that was not applied shows as "--" whatever its pass value, so it isn't
            // taken for a failure.
            o << "        " << (k.applied ? (k.pass ? "ok  " : "FAIL") : "--  ") << " " << k.name << ": expected " << k.expected
              << ", found " << k.found << "\n";
        }
        // A candidate with neither a length nor an address yielded no table data to show. A
        // negative num means that the record gives no structure count.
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
        // Keeps the report readable for large tables: of 75 structures 60 are listed and the rest
        // appear as "15 more structures". The JSON form lists them without this limit.
        const size_t show = std::min<size_t>(w.visited.size(), 60);
        for (size_t k = 0; k < show; k++) {
            const Visited &v = w.visited[k];
            std::string fills;
            // A slot remembers the index of the structure that filled it, so each structure is
            // matched against the slots. Indexes count from 0, as does the # column.
            for (const sim::SlotName &n : sim::kSlotNames)
                if (w.slots[n.slot] && w.slots[n.slot]->structure == int(k))
                    fills += std::string(fills.empty() ? "" : ", ") + n.key;
            char line[160];
            std::snprintf(line, sizeof line, "  #%-3zu offset %-6zu type %-3u length %-3u handle 0x%04x  %s", k, v.offset,
                          v.type, v.length, v.handle, v.decoded ? "decoded" : "SKIPPED: string set not closed inside the table");
            o << line << (fills.empty() ? "" : "  fills " + fills) << "\n";
        }
        if (w.visited.size() > show)
            o << "  ... " << w.visited.size() - show << " more structures\n";
        // The end of the last structure may lie past the table, so it is capped at the table size;
        // the unsigned subtraction below then can't wrap. A table of 2000 bytes whose last
        // structure ends at 1800 leaves 200 unread.
        const size_t consumed = w.visited.empty() ? 0 : std::min(w.visited.back().end, e.table.size());
        // For these two stop reasons the end of the last visited structure is not used to tell how
        // much was left unread, so the line is left out.
        if (w.stop != Stop::NotClosed && w.stop != Stop::MapRefused && consumed < e.table.size())
            o << "  " << e.table.size() - consumed << " table bytes after the last structure visited are not read\n";
    }

    if (!e.walk)
        o << "\nwalk: none: no entry point was taken, so the boot ends in \"DMI not present\" and no quirk runs\n";
    o << "\nidentity:\n";
    for (const sim::SlotName &n : sim::kSlotNames) {
        char name[24];
        std::snprintf(name, sizeof name, "  %-16s", n.key);
        o << name << opt_quote(r.ident[n.slot]);
        // An empty slot has no source, and without a walk there are no sources at all, so both are
        // tested before the structure index is used.
        if (e.walk && e.walk->slots[n.slot]) {
            const SlotSource &src = *e.walk->slots[n.slot];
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

    write_rows(o, e.rows);

    o << "\nmodule log:\n";
    // Takes off one trailing newline, since the loop adds its own. The empty test has to come
    // before back(), which must not be called on an empty string.
    for (const std::string &l : r.log)
        o << "  " << (l.empty() || l.back() != '\n' ? l : l.substr(0, l.size() - 1)) << "\n";
    if (!r.fault.empty())
        o << "fault: " << r.fault << "\n";
    // The table_mapped flag picks between two kinds of agreement, because a boot that correctly
    // finds no table agrees with its explanation too.
    if (e.disagreements.empty() && e.table_mapped)
        o << "\nagreement: the module mapped the table named above, and its identity and allocations match the walk\n";
    else if (e.disagreements.empty())
        o << "\nagreement: as explained, the module walked no table, logged \"DMI not present\" and kept no identity\n";
    else
        for (const std::string &d : e.disagreements)
            o << "DISAGREEMENT: " << d << "\n";
}

// Carries the same explanation as the text report, as one object built in a single string.
// begin_record opens the object that the last end_object closes, so new keys belong between the
// two, and each begin needs its end in the same nesting.
std::string explanation_json(const Explanation &e)
{
    std::string out;
    JsonWriter w(out);
    begin_record(w, "explain");
    // The boot's own facts under the machine record's keys and values.
    write_machine_keys(w, e.result, kSource | kBoot | kPresent | kIdent | kBiosDate);
    w.key("date_check"_key);
    w.begin_object();
    w.key("form"_key);
    w.text(date_form(e.date_text));
    w.key("warnings"_key);
    w.begin_array();
    for (const std::string &d : e.date_warnings)
        w.text(d);
    w.end_array();
    w.end_object();
    w.key("candidates"_key);
    w.begin_array();
    for (size_t i = 0; i < e.ep.candidates.size(); i++) {
        const Candidate &c = e.ep.candidates[i];
        w.begin_object();
        w.member("kind"_key, kind_name(c.kind));
        w.member("addr"_key, c.addr);
        w.key("origin"_key);
        w.text(c.origin);
        w.member("examined"_key, c.examined);
        w.member("valid"_key, c.valid);
        // Compares the zero-based index with the choice, so when taken is negative this is false
        // for each candidate.
        w.member("taken"_key, int(i) == e.ep.taken);
        w.member("table_addr"_key, c.table_addr);
        w.member("table_len"_key, c.table_len);
        w.key("num_structures"_key);
        // A negative count means none was given. It is written as null so that a reader doesn't
        // take it for a number.
        if (c.num < 0)
            w.null();
        else
            w.value(c.num);
        w.key("version"_key);
        w.text(c.version);
        w.key("checks"_key);
        w.begin_array();
        for (const Check &k : c.checks) {
            w.begin_object();
            w.key("name"_key);
            w.text(k.name);
            w.key("expected"_key);
            w.bytes(k.expected);
            w.key("found"_key);
            w.bytes(k.found);
            w.member("pass"_key, k.pass);
            w.member("applied"_key, k.applied);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("taken"_key);
    // Written one-based to agree with the [n] numbers of the text report: index 0 becomes 1. No
    // choice is null and not 0.
    if (e.ep.taken < 0)
        w.null();
    else
        w.value(e.ep.taken + 1);
    w.key("rule"_key);
    w.text(e.ep.rule);
    w.key("notes"_key);
    w.begin_array();
    for (const std::string &n : e.ep.notes)
        w.text(n);
    w.end_array();
    w.key("walk"_key);
    if (e.walk) {
        w.begin_object();
        w.member("stop"_key, stop_name(e.walk->stop));
        w.key("why"_key);
        w.text(e.walk->why);
        w.member("stop_offset"_key, uint64_t(e.walk->stop_offset));
        w.key("structures"_key);
        w.begin_array();
        for (const Visited &v : e.walk->visited) {
            w.begin_object();
            w.member("offset"_key, uint64_t(v.offset));
            w.member("type"_key, unsigned(v.type));
            w.member("length"_key, unsigned(v.length));
            w.member("handle"_key, unsigned(v.handle));
            w.member("decoded"_key, v.decoded);
            w.end_object();
        }
        w.end_array();
        w.key("slots"_key);
        w.begin_object();
        for (const sim::SlotName &n : sim::kSlotNames) {
            const std::optional<SlotSource> &src = e.walk->slots[n.slot];
            w.key(n.key);
            // An unfilled slot keeps its key with a null value, so the set of keys is the same for
            // each walk.
            if (!src) {
                w.null();
                continue;
            }
            w.begin_object();
            // A zero-based index into the "structures" array above, unlike the one-based "taken".
            w.member("structure"_key, src->structure);
            w.member("string"_key, unsigned(src->string));
            w.end_object();
        }
        w.end_object();
        w.end_object();
    } else {
        // The key has been written already, so the missing walk needs a value: null here, as
        // against an object with an empty structure list for a walk that visited nothing.
        w.null();
    }
    // The log is left out of the first call's mask and written here, which places it after the
    // walk. A group named in both masks would put its keys into the object twice.
    write_machine_keys(w, e.result, kLog);
    w.key("fault"_key);
    if (e.result.fault.empty())
        w.null();
    else
        w.text(e.result.fault);
    w.key("rows"_key);
    write_rows_json(w, e.rows);
    w.member("agrees"_key, e.disagreements.empty());
    w.key("disagreements"_key);
    w.begin_array();
    for (const std::string &d : e.disagreements)
        w.bytes(d);
    w.end_array();
    w.key("warnings"_key);  // the loader's, each also a line on stderr
    w.begin_array();
    for (const std::string &warning : e.result.warnings)
        w.bytes(warning);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace dmiscan::diag
