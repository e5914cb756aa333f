// explain's quirk rows (explain_rows.h).
#include "diag/explain_rows.h"

#include "diag/firmware_rules.h"
#include "diag/probes.h"
#include "quirks/builtin.h"
#include "report.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

namespace {

// One table row, flattened so that built-in and user rows are handled alike: row is its 1-based
// position in its own table, and criteria holds just the slots the row sets.
struct Source {
    std::string table;
    int row, line;
    std::string ident;
    std::vector<RowCriterion> criteria;
};

// Puts the built-in table first, then the user tables in the order given. explain_rows keeps its
// results at the same indexes, and write_rows needs a table's rows side by side, so this order
// must hold.
std::vector<Source> all_rows(const std::vector<RowTable> &user)
{
    std::vector<Source> out;
    const auto add = [&](const RowTable &t) {
        for (size_t i = 0; i < t.rows.size(); i++) {
            Source s{t.name, int(i) + 1, t.rows[i].line, t.rows[i].ident, {}};
            // Unused criteria (DMI_NONE) are left out, so a row that sets no slot arrives with an
            // empty list.
            for (const Criterion &c : t.rows[i].criteria)
                if (c.slot != DMI_NONE)
                    s.criteria.push_back({int(c.slot), c.text, c.exact});
            out.push_back(std::move(s));
        }
    };
    add(builtin_table());
    for (const RowTable &t : user)
        add(t);
    return out;
}

// Builds a row for the module to match. The exact flag is dropped (passed as false), so a hit on
// this row proves a substring match and exact_hold has to confirm the exact criteria.
Row probe_row(const std::string &ident, const std::vector<RowCriterion> &cs)
{
    Row r;
    r.ident = ident;
    // At most the first four criteria reach the probe; an empty list gives a row without criteria.
    for (size_t k = 0; k < cs.size() && k < 4; k++)
        r.criteria.push_back({dmi_field(cs[k].slot), cs[k].text, false});
    return r;
}

// The other half of probe_row: compares each exact criterion with the whole slot value. An empty
// slot fails it, and a list without exact criteria holds trivially, leaving the answer to the
// probe.
bool exact_hold(const std::vector<RowCriterion> &cs, const Ident &id)
{
    for (const RowCriterion &c : cs)
        if (c.exact && (!id[size_t(c.slot)] || *id[size_t(c.slot)] != c.text))
            return false;
    return true;
}

// The range test comes before the cast, so a number that names no slot prints as "slot?" instead
// of being looked up.
std::string slot_text(int slot) { return slot > DMI_NONE && slot < DMI_STRING_MAX ? sim::slot_name(dmi_field(slot)).key : "slot?"; }

std::string value_text(const std::optional<std::string> &v) { return v ? quote(*v) : "(empty)"; }

// Adds to the verdict's name the detail that makes it understandable: an edit count (1 gives "1
// edit", 2 gives "2 edits"), the slot that does hold the text, or that the firmware left the slot
// empty.
std::string verdict_text(const CriterionWhy &c)
{
    std::string s = why_name(c.verdict);
    if (c.verdict == Why::Partial)
        s += " (exact, and the value holds more)";
    if (c.verdict == Why::Misspelling)
        s += " (" + std::to_string(c.edits) + " edit" + (c.edits == 1 ? "" : "s") + ")";
    if (c.verdict == Why::SiblingSlot)
        s += " (" + slot_text(c.fix_slot) + " holds it)";
    if (c.verdict == Why::Absent && !c.firmware)
        s += " (the firmware leaves " + slot_text(c.slot) + " empty)";
    return s;
}

// "product_name "PowerEgde R630" -> "PowerEdge R630"" for each criterion the change touches.
std::vector<std::string> change_lines(const RowWhy &w)
{
    std::vector<std::string> out;
    for (const CriterionWhy &c : w.criteria) {
        if (c.verdict == Why::Matched)
            continue;
        const std::string from = slot_text(c.slot) + (c.exact ? " == " : " ") + quote(c.text);
        // No replacement text means the criterion is dropped. This is tested first because both
        // other branches dereference fix_text; the slot is printed a second time when the text has
        // to move to another slot.
        if (!c.fix_text)
            out.push_back("drop " + from);
        else if (c.fix_slot != c.slot)
            out.push_back(from + " -> " + slot_text(c.fix_slot) + (c.exact ? " == " : " ") + quote(*c.fix_text));
        else
            out.push_back(from + " -> " + quote(*c.fix_text));
    }
    return out;
}

// True as soon as one criterion is anything but absent. A row without criteria gives false, so
// write_rows tests for that case separately.
bool close(const RowWhy &w)
{
    for (const CriterionWhy &c : w.criteria)
        if (c.verdict != Why::Absent)
            return true;
    return false;
}

}  // namespace

// Judges every row from the identity of the `first` boot, then has the module match the same
// criteria and the changed rows, and records where the two differ. The verdicts are kept even when
// they are contradicted.
RowsExplained explain_rows(const Machine &m, const std::vector<RowTable> &user, const Result &first)
{
    RowsExplained out;
    const std::vector<Source> rows = all_rows(user);
    const Ident ident = first.ident.slots;

    // Each criterion alone, and each row that misses with its change.
    std::vector<Row> single, changed;
    std::vector<size_t> changed_of;
    std::vector<std::vector<RowCriterion>> changed_criteria;
    for (size_t i = 0; i < rows.size(); i++) {
        RowExplained e;
        e.table = rows[i].table;
        e.row = rows[i].row;
        e.ident = rows[i].ident;
        e.line = rows[i].line;
        std::vector<CriterionWhy> cw;
        for (const RowCriterion &c : rows[i].criteria) {
            cw.push_back(judge_criterion(c.slot, c.text, c.exact, ident));
            // One probe per criterion, appended row by row. The comparison after the boot counts
            // through the hits in this same order.
            single.push_back(probe_row(e.ident, {c}));
        }
        e.why = judge_row(cw);
        // A row that matches gets no changed row, so its change_matches stays nullopt.
        if (!e.why.matched) {
            std::vector<RowCriterion> fixed;
            // Criteria without a fix vanish from the changed row; matched ones stay in it only
            // through their own fix_text.
            for (const CriterionWhy &c : cw)
                if (c.fix_text)
                    fixed.push_back({c.fix_slot, *c.fix_text, c.exact});
            e.change_drops_all = fixed.empty();
            changed.push_back(probe_row(e.ident, fixed));
            // changed, changed_of and changed_criteria grow together: entry j of each belongs to
            // row changed_of[j].
            changed_of.push_back(i);
            changed_criteria.push_back(std::move(fixed));
        }
        out.rows.push_back(std::move(e));
    }

    // Both probe tables are built before the boot and run from one callback inside it, so single
    // criteria and changed rows are matched against the same machine state.
    const ProbeTable single_probe(single), changed_probe(changed);
    std::vector<uint8_t> single_hit, changed_hit;
    const Result again = run_machine(m, {}, [&] {
        single_hit = single_probe.run();
        changed_hit = changed_probe.run();
    });
    // After a fault the callback may not have filled the hit vectors, so they must not be indexed.
    // The verdicts are returned unchecked, with change_matches unset.
    if (!again.fault.empty()) {
        out.disagreements.push_back("the boot that matched each criterion on its own faulted: " + again.fault);
        return out;
    }
    size_t k = 0;
    for (RowExplained &e : out.rows)
        for (const CriterionWhy &c : e.why.criteria) {
            // The hit has to stay the left operand: k must advance for every criterion, even when
            // the module did not match. It also relies on e.why.criteria keeping the order in
            // which the single probes were added.
            const bool module = single_hit[k++] && exact_hold({{c.slot, c.text, c.exact}}, ident);
            if (module != (c.verdict == Why::Matched))
                out.disagreements.push_back(e.table + " row " + std::to_string(e.row) + ": " + slot_text(c.slot) + " " +
                                            quote(c.text) + ": the module " + (module ? "matches" : "does not match") +
                                            " it, explained as " + why_name(c.verdict));
        }
    for (size_t j = 0; j < changed_of.size(); j++) {
        RowExplained &e = out.rows[changed_of[j]];
        // The module's substring hit and the exact comparison must both hold before the change
        // counts as proven.
        e.change_matches = changed_hit[j] && exact_hold(changed_criteria[j], ident);
        if (!*e.change_matches)
            out.disagreements.push_back(e.table + " row " + std::to_string(e.row) +
                                        ": the module does not match the row with the change explained");
    }
    return out;
}

void write_rows(std::ostream &o, const RowsExplained &r)
{
    o << "\nquirk rows: each criterion against the firmware's value; a row that misses with the\n"
         "smallest change that makes it match (checked: the module matches the changed row)\n";
    size_t i = 0;
    while (i < r.rows.size()) {
        const std::string table = r.rows[i].table;
        size_t end = i;
        int matched = 0;
        // A table is a run of rows with the same name; its length and matched count are needed for
        // the heading before any row is printed.
        while (end < r.rows.size() && r.rows[end].table == table)
            matched += r.rows[end++].why.matched;
        o << "  table " << escape(table) << ": " << end - i << " row" << (end - i == 1 ? "" : "s") << ", " << matched
          << " matched\n";
        std::string far;
        for (; i < end; i++) {
            const RowExplained &e = r.rows[i];
            // A missed row whose criteria are all absent has nothing useful to show, so its number
            // is collected for one closing line.
            if (!e.why.matched && !close(e.why) && !e.why.criteria.empty()) {
                far += " " + std::to_string(e.row);
                continue;
            }
            o << "    row " << e.row << " " << quote(e.ident);
            if (e.line)
                o << " (line " << e.line << ")";
            o << ": " << (e.why.matched ? "matched" : "misses") << "\n";
            if (e.why.criteria.empty())
                o << "      (no criteria: matches every machine)\n";
            for (const CriterionWhy &c : e.why.criteria)
                o << "      " << slot_text(c.slot) << ": criterion " << (c.exact ? "(exact) " : "") << quote(c.text)
                  << ", firmware " << value_text(c.firmware) << ": " << verdict_text(c) << "\n";
            if (e.why.matched)
                continue;
            const std::vector<std::string> ch = change_lines(e.why);
            // The first change carries the label and later ones are indented by the same 14
            // columns, so they line up below it.
            for (size_t k = 0; k < ch.size(); k++)
                o << (k ? "              " : "      change: ") << ch[k] << "\n";
            if (e.change_drops_all)
                o << "      (the change leaves no criterion: the row would match every machine)\n";
            // Left out when the row matched unchanged or when the checking boot faulted.
            if (e.change_matches)
                o << "      with the change: " << (*e.change_matches ? "the module matches the row" : "STILL NO MATCH") << "\n";
        }
        if (!far.empty())
            o << "    rows with no criterion close to the firmware:" << far << "\n";
    }
}

// Unlike the text form, this writes distant rows in full too. Values that do not apply are written
// as null, so each row and each criterion has the same keys.
void write_rows_json(JsonWriter &w, const RowsExplained &r)
{
    w.begin_array();
    for (const RowExplained &e : r.rows) {
        w.begin_object();
        write_match_members(w, {e.table, e.row, e.ident});
        w.key("line"_key);
        if (e.line)
            w.value(e.line);
        else
            w.null();
        w.key("matched"_key);
        w.value(e.why.matched);
        w.key("criteria"_key);
        w.begin_array();
        for (const CriterionWhy &c : e.why.criteria) {
            w.begin_object();
            w.key("slot"_key);
            w.value(slot_text(c.slot));
            w.key("text"_key);
            w.text(c.text);
            w.key("exact"_key);
            w.value(c.exact);
            w.key("firmware"_key);
            if (c.firmware)
                w.bytes(*c.firmware);
            else
                w.null();
            w.key("verdict"_key);
            w.value(why_name(c.verdict));
            w.key("edits"_key);
            // The edit count has a meaning just for a misspelling; for other verdicts it is null.
            if (c.verdict == Why::Misspelling)
                w.value(c.edits);
            else
                w.null();
            w.key("change"_key);
            if (c.verdict == Why::Matched) {
                w.null();
            } else {
                w.begin_object();
                w.key("drop"_key);
                // When drop is true the text below is null, while the slot is still written.
                w.value(!c.fix_text);
                w.key("slot"_key);
                w.value(slot_text(c.fix_slot));
                w.key("text"_key);
                if (c.fix_text)
                    w.bytes(*c.fix_text);
                else
                    w.null();
                w.end_object();
            }
            w.end_object();
        }
        w.end_array();
        w.key("change_matches"_key);
        if (e.change_matches)
            w.value(*e.change_matches);
        else
            w.null();
        w.key("change_drops_all"_key);
        w.value(e.change_drops_all);
        w.end_object();
    }
    w.end_array();
}

}  // namespace dmiscan::diag
