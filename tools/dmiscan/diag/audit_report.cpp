// Rendering the audit: the text report and the JSON record (audit.h).
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "diag/audit.h"
#include "diag/why.h"
#include "json_writer.h"
#include "report.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

namespace {

// An absent string reads (none), so it stays distinct from a string that is there but empty, which
// prints as a pair of quotes.
std::string quoted(const std::optional<std::string> &s) { return s ? quote(*s) : "(none)"; }

// Joins the row's criteria with " + " in table order. The operator is shown only for an exact
// criterion: for text X on product_name, an exact one reads product_name == "X" and a substring
// one reads product_name "X".
std::string criteria_text(const Row &r)
{
    std::string s;
    for (const Criterion &c : r.criteria) {
        if (!s.empty())
            s += " + ";
        s += std::string(slot_key(c.slot)) + (c.exact ? " == " : " ") + quote(c.text);
    }
    return s.empty() ? "(no criteria: matches every machine)" : s;
}

}  // namespace

// Lists each criterion whose slot is one of the identity's strings, including those the firmware
// already satisfies, so the reader sees the whole row against the machine. The kind of the near
// miss only decides which remark follows a criterion. The result is empty when no criterion has
// such a slot.
std::string Audit::near_detail(const NearGroup &n) const
{
    const Identity &id = ids_[n.identity];
    std::string detail;
    for (const Criterion &c : tables_[n.table].rows[n.row].criteria) {
        // id.ident is indexed by dmi_field and holds only the string slots. Skipping other values
        // here keeps each lookup below in range.
        if (c.slot <= DMI_NONE || c.slot >= DMI_STRING_MAX)
            continue;
        if (!detail.empty())
            detail += "; ";
        // Which side is which, in words: the firmware's value, then the row's text.
        detail += std::string(slot_key(c.slot)) + ": firmware " + quoted(id.ident[c.slot]) + ", criterion " +
                  (c.exact ? "== " : "") + quote(c.text);
        // n.kind is a bit number, not a mask: kind 2 gives 1 << 2 = 4, which is NearSibling.
        // DMI_NONE is zero, so a slot without a sibling, or any other kind of near miss, adds no
        // remark.
        if (const dmi_field sl = (1 << n.kind) == NearSibling ? sibling_slot(c.slot) : DMI_NONE)
            detail += " (sibling " + std::string(slot_key(sl)) + ": firmware " + quoted(id.ident[sl]) + ")";
        if ((1 << n.kind) == NearMisspelling) {
            // The group records only that the row is a misspelling, not which criterion or how far
            // off, so each criterion is judged again here. Only those with that verdict get the
            // edit count, and fix_text is read only under it.
            const CriterionWhy w = judge_criterion(int(c.slot), c.text, c.exact, id.ident);
            if (w.verdict == Why::Misspelling)
                detail += " (" + std::to_string(w.edits) + " edit" + (w.edits == 1 ? "" : "s") + " from " + quote(*w.fix_text) + ")";
        }
    }
    return detail;
}

// Rendered once per row because the same reference is repeated in each near miss and hit of that
// row. Rows are pushed in order, so refs[t][r] belongs to row r of table t. Callers splice the
// text into an open object with members().
std::vector<std::vector<std::string>> Audit::row_refs() const
{
    std::vector<std::vector<std::string>> refs(tables_.size());
    for (uint32_t t = 0; t < tables_.size(); t++)
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            std::string ref;
            JsonWriter w(ref);
            write_match(w, row_ref(tables_[t], r));
            refs[t].push_back(std::move(ref));
        }
    return refs;
}

// Leaves the record's object open: write_json adds the near misses and identities to it and then
// closes it. Nothing is flushed in here, so this part of the record is held in the buffer whole.
void Audit::write_head(JsonWriter &w) const
{
    begin_record(w, "audit");
    w.member("machine_count"_key, machines_);
    w.member("identity_count"_key, uint64_t(ids_.size()));
    w.member("not_present_count"_key, not_present_);
    // The lists hold at most max_listed lines, and the count written after each one is the full
    // total. With the default limit, 250 errors give 200 strings and an error_count of 250, which
    // is how a reader can tell that a list was cut.
    auto list = [&](const JsonWriter::Key &k, const std::vector<std::string> &v) {
        w.key(k);
        w.begin_array();
        for (const std::string &e : v)
            w.text(e);
        w.end_array();
    };
    list("errors"_key, errors_);
    w.member("error_count"_key, errors_total_);
    list("warnings"_key, warnings_);
    w.member("warning_count"_key, warnings_total_);
    list("builtin_disagreements"_key, disagree_);
    w.member("builtin_disagreement_count"_key, disagree_total_);
    w.key("tables"_key);
    w.begin_array();
    for (uint32_t t = 0; t < tables_.size(); t++) {
        w.begin_object();
        w.key("name"_key);
        w.bytes(tables_[t].name);
        w.member("builtin"_key, tables_[t].builtin);
        w.key("rows"_key);
        w.begin_array();
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            const Row &row = tables_[t].rows[r];
            const RowStats &s = stats_[t][r];
            w.begin_object();
            // Rows count from zero in memory and from one in the output, here and in the text
            // report.
            w.member("row"_key, r + 1);
            w.key("ident"_key);
            w.text(row.ident);
            if (!row.action.empty()) {
                w.key("action"_key);
                w.text(row.action);
            }
            w.key("criteria"_key);
            w.begin_array();
            for (const Criterion &c : row.criteria) {
                w.begin_object();
                w.member("slot"_key, slot_key(c.slot));
                w.key("text"_key);
                w.text(c.text);
                w.end_object();
            }
            w.end_array();
            w.member("matched_machines"_key, s.matched);
            w.member("matched_identities"_key, s.matched_identities);
            w.member("dead"_key, s.matched == 0);
            // One call answers both questions: an empty string means the row is not broad, and any
            // other string is the reason written as broad_why.
            const std::string b = broad(t, r);
            w.member("broad"_key, !b.empty());
            if (!b.empty()) {
                w.key("broad_why"_key);
                w.text(b);
            }
            w.key("vendors"_key);
            w.begin_array();
            // The set is sorted and free of duplicates, so the order does not depend on the order
            // in which the machines were added.
            for (const std::string &v : s.vendors)
                w.bytes(v);
            w.end_array();
            w.member("vendor_count"_key, uint64_t(s.vendors.size()));
            w.key("near_misses"_key);
            w.begin_object();
            // The index into s.near is the same bit number near_kind_name takes. All four kinds
            // are written, zeros included, so the object has the same members for each row.
            for (int k = 0; k < kNearKinds; k++) {
                w.key(near_kind_name(k));
                w.value(s.near[k]);
            }
            w.end_object();
            w.member("near_miss_identities"_key, s.near_identities);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.member("near_miss_count"_key, near_groups_);
    w.member("near_miss_machine_count"_key, near_machines_);
}

void Audit::write_json(std::ostream &out, bool pretty) const
{
    // Written a near miss and an identity at a time, and sent on in pieces:
    // they are most of a fleet's record (50 MB for 10,000 identities with
    // every hit), which need not be held whole.
    const auto refs = row_refs();
    std::string buf, indented;
    // One indenter serves the whole record. A piece ends in the middle of the document, so the
    // nesting depth has to carry over from one feed to the next.
    JsonIndenter indenter;
    // Sends the buffer on once it holds at least the given number of bytes, then empties it for
    // the writer to go on filling. The writer appends to this same string, so nothing else may
    // clear or replace it.
    auto flush = [&](size_t above) {
        if (buf.size() < above)
            return;
        if (pretty) {
            indented.clear();
            indenter.feed(buf, indented);
            out << indented;
        } else {
            out << buf;
        }
        buf.clear();
    };
    JsonWriter w(buf);
    write_head(w);
    w.key("near_misses"_key);
    w.begin_array();
    for (const NearGroup &n : near_groups()) {
        w.begin_object();
        w.members(refs[n.table][n.row]);
        // The number matches the "identity" member write_identity gives, also counted from one.
        // Identities are written in the order of ids_, so identity 5 is the fifth element of that
        // array.
        w.member("identity"_key, n.identity + 1);
        w.member("kind"_key, near_kind_name(n.kind));
        w.member("machine_count"_key, ids_[n.identity].machines);
        w.end_object();
        // Checked after each complete element, so a piece can exceed 65536 bytes by the size of
        // the last element, or by the head for the first piece.
        flush(1 << 16);
    }
    w.end_array();
    w.key("identities"_key);
    w.begin_array();
    for (uint32_t i = 0; i < ids_.size(); i++) {
        write_identity(w, i, refs);
        flush(1 << 16);
    }
    w.end_array();
    w.end_object();
    // Added before the last flush so that the newline goes out through the same path as the rest
    // of the record.
    buf += '\n';
    // No size is below zero, so this sends whatever is left, however short.
    flush(0);
}

void Audit::write_identity(JsonWriter &w, uint32_t i, const std::vector<std::vector<std::string>> &refs) const
{
    const Identity &id = ids_[i];
    w.begin_object();
    w.member("identity"_key, uint64_t(i) + 1);
    w.member("machine_count"_key, uint64_t(id.machines));
    w.member("present"_key, id.present);
    w.key("ident"_key);
    w.begin_object();
    for (const sim::SlotName &n : sim::kSlotNames) {
        // Each slot gets a member. An absent string is written as null rather than left out, which
        // keeps it apart from an empty one.
        w.key(n.key);
        if (id.ident[n.slot])
            w.bytes(*id.ident[n.slot]);
        else
            w.null();
    }
    w.end_object();
    w.key("example_sources"_key);
    w.begin_array();
    for (const std::string &e : id.examples)
        w.bytes(e);  // file names byte for byte, as every source is
    w.end_array();
    w.key("hits"_key);
    w.begin_array();
    // A hit is its row as every record names it, then its result.
    for (const Hit &h : id.hits) {
        w.begin_object();
        w.members(refs[h.table][h.row]);
        w.member("matched"_key, h.matched);
        // A hit that did not match is in the list because it nearly did, so its mask is not empty.
        // All its kinds are named together here, whereas the near_misses array has one element per
        // kind.
        if (!h.matched) {
            w.member("near"_key, near_kinds(h.near));
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// Absence of a table is tested first, because three (empty) parts would look the same as a table
// that was walked but left these strings unset.
std::string identity_label(const Identity &id)
{
    auto part = [&](dmi_field s) { return id.ident[s] ? quote(*id.ident[s]) : std::string("(empty)"); };
    if (!id.present)
        return "(DMI not present)";
    return part(DMI_SYS_VENDOR) + " / " + part(DMI_PRODUCT_NAME) + " / " + part(DMI_BOARD_NAME);
}

// Builds the report in memory as one string. What grows with the fleet is capped: the matrix by
// max_columns, the near misses, errors and disagreements by max_listed.
std::string Audit::text() const
{
    std::ostringstream o;
    auto plural = [](uint64_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    o << "audit: " << plural(machines_, "machine", "machines");
    if (not_present_)
        o << " (" << not_present_ << " ending in \"DMI not present\")";
    o << ", " << plural(ids_.size(), "distinct identity", "distinct identities") << "\n";
    if (warnings_total_)
        o << "warnings: " << warnings_total_ << " (the loaders' warnings, on stderr as the scan prints them)\n";
    for (uint32_t t = 0; t < tables_.size(); t++) {
        const RowTable &tab = tables_[t];
        // Tallied in a pass of their own because the summary line comes before the rows. Matched
        // and dead add up to the row count, while broad and near overlap them: a row can match
        // some identities and nearly match others.
        uint32_t matched = 0, dead = 0, broad_n = 0, near = 0;
        for (uint32_t r = 0; r < tab.rows.size(); r++) {
            const RowStats &s = stats_[t][r];
            matched += s.matched > 0;
            dead += s.matched == 0;
            broad_n += !broad(t, r).empty();
            near += s.near_identities > 0;
        }
        o << "\ntable " << escape(tab.name) << ": " << tab.rows.size() << " rows, " << matched << " matching, " << dead
          << " dead, " << broad_n << " broad, " << near << " with near misses\n";
        for (uint32_t r = 0; r < tab.rows.size(); r++) {
            const RowStats &s = stats_[t][r];
            if (!s.matched)
                continue;
            o << "  row " << r + 1 << " " << quote(tab.rows[r].ident);
            if (!tab.rows[r].action.empty())
                o << " (" << tab.rows[r].action << ")";
            o << ": " << plural(s.matched, "machine", "machines");
            // Left out when each matching identity has a single machine, since both numbers would
            // be the same. Otherwise it reads like "7 machines of 3 identities".
            if (s.matched_identities != s.matched)
                o << " of " << plural(s.matched_identities, "identity", "identities");
            o << "; " << criteria_text(tab.rows[r]) << "\n";
            const std::string b = broad(t, r);
            if (!b.empty())
                o << "    broad: " << b << "\n";
        }
        if (dead) {
            o << "  dead rows:";
            size_t shown = 0;
            // At most 40 row numbers are printed. With 53 dead rows the line ends in "... (13
            // more)".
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

    // The matrix, for as many identities as a terminal shows: the ones with the most machines.
    std::vector<uint32_t> order = by_machines();
    const size_t cols = std::min(order.size(), opt_.max_columns);
    order.resize(cols);
    o << "\nmatrix: '#' matched, '~' near miss, '.' neither; columns are identities (system vendor / product / board)";
    if (cols < ids_.size())
        o << ", the " << cols << " with the most machines of " << ids_.size();
    o << "\n";
    for (size_t c = 0; c < cols; c++) {
        const Identity &id = ids_[order[c]];
        o << "  [" << c + 1 << "] " << identity_label(id) << ": " << plural(id.machines, "machine", "machines") << ", "
          << escape(id.examples.front()) << (id.machines > 1 ? ", ..." : "") << "\n";
    }
    for (uint32_t t = 0; t < tables_.size(); t++)
        for (uint32_t r = 0; r < tables_[t].rows.size(); r++) {
            const RowStats &s = stats_[t][r];
            // Judged on the whole fleet, not on the columns shown, so a row whose hits all lie in
            // identities beyond the last column still appears, with dots only.
            if (!s.matched && !s.near_identities)
                continue;
            std::string name = tables_[t].name;
            name = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1).substr(0, 12);
            const std::string label = escape(name) + "#" + std::to_string(r + 1);
            // Pads to 16 characters so the marks line up: "builtin#7" has 9 and gets 7 blanks. A
            // label of 16 or more still gets one blank, so it never runs into the marks.
            o << "  " << label << std::string(label.size() < 16 ? 16 - label.size() : 1, ' ');
            for (size_t c = 0; c < cols; c++) {
                // An identity stores only the rows it matched or nearly matched, so finding no hit
                // for this row means neither, and the dot stands.
                char mark = '.';
                for (const Hit &h : ids_[order[c]].hits)
                    if (h.table == t && h.row == r)
                        mark = h.matched ? '#' : '~';
                o << mark;
            }
            o << "  " << escape(tables_[t].rows[r].ident) << "\n";
        }

    o << "\nnear misses: " << near_groups_ << " (row, identity and fault), on " << plural(near_machines_, "machine", "machines")
      << "\n";
    size_t listed = 0;
    // No row has this pair of indexes, so the first group prints its heading. Groups come sorted
    // by table and row, which is why comparing with the previous one is enough to print each
    // heading once.
    std::pair<uint32_t, uint32_t> last{~0u, ~0u};
    for (const NearGroup &n : near_groups()) {
        // The test precedes the increment, so exactly max_listed groups are printed before the
        // closing line. With 250 groups and a limit of 200 it says 50 more.
        if (listed++ == opt_.max_listed) {
            o << "  ... (" << near_groups_ - opt_.max_listed << " more; --json lists them all)\n";
            break;
        }
        if (last != std::make_pair(n.table, n.row)) {
            last = {n.table, n.row};
            o << "  " << escape(tables_[n.table].name) << " row " << n.row + 1 << " " << quote(tables_[n.table].rows[n.row].ident)
              << ":\n";
        }
        const Identity &id = ids_[n.identity];
        o << "    would match with " << near_kind_name(n.kind) << ": " << plural(id.machines, "machine", "machines") << " ("
          << escape(id.examples.front());
        for (size_t e = 1; e < id.examples.size(); e++)
            o << ", " << escape(id.examples[e]);
        // The dots show that the identity has more machines than the sources kept as examples.
        o << (id.machines > id.examples.size() ? ", ..." : "") << "): " << near_detail(n) << "\n";
    }
    for (const std::string &d : disagree_)
        o << "disagreement: " << escape(d) << "\n";
    for (const std::string &e : errors_)
        o << "error: " << escape(e) << "\n";
    // Only the kept lines can be printed above, so the totals supply how many were dropped.
    if (disagree_total_ > disagree_.size())
        o << "... " << disagree_total_ - disagree_.size() << " more disagreements\n";
    if (errors_total_ > errors_.size())
        o << "... " << errors_total_ - errors_.size() << " more errors\n";
    return o.str();
}

}  // namespace dmiscan::diag
