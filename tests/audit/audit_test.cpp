// The fleet audit finds the matches, dead and broad rows and near misses it
// should; the built-in rows' effects are read right; degrade and the date
// warnings say what the module did.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "diag/audit.h"
#include "diag/date_check.h"
#include "diag/degrade.h"
#include "diag/explain.h"
#include "diag/variant.h"
#include "explain.h"
#include "machines.h"
#include "quirks/match_file.h"
#include "run.h"
#include "input/machine.h"

extern "C" {
#include "dmi.h"
}

using namespace dmiscan;
using namespace dmiscan::diag;
using namespace audit_test;

namespace {

// The audit record as written, read back by the library as a second opinion.
nlohmann::ordered_json record_of(const Audit &a)
{
    // ordered_json keeps keys in the order they were written, which the comparison of the indented
    // record with dump() depends on. Text that is no valid JSON makes parse throw, so the calling
    // test fails at that point.
    std::ostringstream out;
    a.write_json(out);
    return nlohmann::ordered_json::parse(out.str());
}

// Sets just the name and the configuration and leaves the rest of Machine at its defaults. The
// name serves as a label for the run.
Machine machine(const std::string &name, const sim::Config &c)
{
    Machine m;
    m.name = name;
    m.config = c;
    return m;
}

// Builds a legacy machine with four structures in order: BIOS, system, board, end of table. The
// BIOS strings, the product version "1" and the blank board version are fixed, so tests vary only
// the two vendor and two name slots.
sim::Config with_system(const std::string &vendor, const std::string &product, const std::string &board_vendor = "",
                        const std::string &board_name = "")
{
    fw::Table t;
    t.structures = {fw::bios("Acme BIOS", "1.0", "04/05/2006"), fw::system(vendor, product, "1"),
                    fw::board(board_vendor, board_name, ""), fw::end_of_table()};
    // The entry point is derived from the table, so the structures must be complete before this
    // line. It is placed at offset 0x200.
    return fw::legacy_with(fw::dmi_for(t).bytes(), 0x200, t.bytes());
}

}  // namespace

// Adds each corpus dump once, with default host options, to an audit of two tables, then checks
// the built-in rows, the rows of the match file and the JSON record in turn.
TEST(Audit, CorpusWithTheUserTable)
{
    const std::string dir = corpus();
    if (dir.empty())
        GTEST_SKIP() << "firmware corpus not found beside the checkout (../shared/firmware)";
    // The order given here fixes the table numbers used below: stats()[0] and table 0 are the
    // built-in rows, stats()[1] and table 1 the match file.
    Audit a({builtin_table(), parse_match_file(AUDIT_MATCH_FILE)}, AuditOptions{});
    for (const std::string &item : corpus_items()) {
        const Machine m = load_path(item + "/dump.bin", HostOptions{});
        // The source name is the item's directory name; near_of() returns it, and the expected
        // near misses are spelled with it.
        a.add(std::filesystem::path(item).filename().string(), m.config);
    }
    ASSERT_EQ(a.machines(), corpus_items().size());
    EXPECT_TRUE(a.errors().empty());
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(a.disagreements().empty()) << a.disagreements().front();

    // Built-in: only row 5 (FSC Primergy T850), on the one machine that impersonates it.
    for (uint32_t r = 0; r < 16; r++)
        EXPECT_EQ(a.stats()[0][r].matched, r == 4 ? 1u : 0u) << "built-in row " << r + 1;

    // Finds a row by its ident, so the expectations don't depend on the order of rows in the match
    // file. An unknown ident records a failure and yields row 0, which keeps the later indexing in
    // range. Both return statements must have the same type for the lambda's return type to be
    // deduced.
    auto row = [&](const char *ident) {
        const auto &rows = a.tables()[1].rows;
        for (uint32_t i = 0; i < rows.size(); i++)
            if (rows[i].ident == ident)
                return i;
        ADD_FAILURE() << ident;
        return 0u;
    };
    // Lists the near misses of one row of the match file as pairs of first example source and
    // kind. A group stores its kind as a bit number while the Near constants are masks, hence the
    // shift: kind 0 becomes 1, which is NearTrim.
    auto near_of = [&](uint32_t r) {
        std::vector<std::pair<std::string, uint8_t>> v;
        for (const NearGroup &n : a.near_groups())
            if (n.table == 1 && n.row == r)
                v.push_back({a.identities()[n.identity].examples.front(), uint8_t(1 << n.kind)});
        return v;
    };
    const auto &st = a.stats()[1];
    EXPECT_EQ(st[row("Dell Precision 490")].matched, 1u);
    // Both this row and "AMI firmware" match three machines, yet only the latter is broad, because
    // its matches span three system vendors. The number of matches alone doesn't make a row broad.
    EXPECT_EQ(st[row("QEMU guests")].matched, 3u);
    EXPECT_TRUE(a.broad(1, row("QEMU guests")).empty());
    EXPECT_EQ(st[row("AMI firmware")].matched, 3u);
    EXPECT_NE(a.broad(1, row("AMI firmware")).find("3 system vendors"), std::string::npos);
    // A dead row with an empty near-miss list: no machine matches it, and no variant of a
    // machine's strings would either.
    EXPECT_TRUE(a.dead(1, row("Contoso Orion 9000")));
    EXPECT_TRUE(near_of(row("Contoso Orion 9000")).empty());

    using NM = std::vector<std::pair<std::string, uint8_t>>;
    // Each of these three rows shows a different kind of near miss on one machine. Comparing the
    // whole list also catches an extra group on the same row.
    EXPECT_EQ(near_of(row("HP ProLiant DL580 G5")), (NM{{"real-hp-proliant-dl580-g5", NearTrim}}));
    EXPECT_EQ(near_of(row("Lenovo ThinkPad T61p")), (NM{{"real-lenovo-thinkpad-t61p", NearCase}}));
    EXPECT_EQ(near_of(row("Dell PowerEdge R630")), (NM{{"real-dell-poweredge-r630", NearSibling}}));
    // The three groups above make up the whole total, so a near miss reported for another row
    // would fail here.
    EXPECT_EQ(a.near_group_count(), 3u);
    // No two corpus items share all nine strings, so there are as many identities as machines.
    EXPECT_EQ(a.identities().size(), corpus_items().size());

    const auto j = record_of(a);
    EXPECT_EQ(j["machine_count"], corpus_items().size());
    EXPECT_EQ(j["tables"][1]["rows"][row("AMI firmware")]["broad"], true);
    // --pretty: the same record, indented as the library indents it (the
    // record is written in pieces, so the indenting crosses their edges).
    std::ostringstream pretty;
    a.write_json(pretty, true);
    // dump() ends without a newline and the written record ends with one, so it is appended before
    // comparing.
    EXPECT_EQ(pretty.str(), j.dump(2) + "\n");
}

// Near misses only where the module would match the variant, and never where
// the row matches as written; under acpi=force the anonymous warnings still
// count right.
TEST(Audit, NearMissKindsAndForcedAcpi)
{
    RowTable user;
    user.name = "t.match";
    // Rows are numbered in the order of these calls, so "exact" is row 0 of table 1, the index its
    // match count is read from below.
    auto add = [&](const char *ident, std::vector<Criterion> criteria) { user.rows.push_back({ident, std::move(criteria)}); };
    add("exact", {{DMI_PRODUCT_NAME, "Box 9"}});   // matches
    add("blank", {{DMI_PRODUCT_NAME, "Box 9 "}});  // the firmware has no trailing blank here
    // The firmware says "ACME Corp.", so the texts differ in case alone.
    add("case", {{DMI_SYS_VENDOR, "acme corp."}});
    // The board name is "Mainboard"; "Box 9" stands in the product name, so the row would match
    // only if it looked in the sibling slot.
    add("sibling", {{DMI_BOARD_NAME, "Box 9"}});   // board name against the product name
    // Needs case and blanks at once: no single variant matches.
    add("two faults", {{DMI_SYS_VENDOR, "acme  "}, {DMI_PRODUCT_NAME, "box 9"}});
    add("none", {{DMI_PRODUCT_NAME, "Other"}});
    Audit a({builtin_table(), user}, AuditOptions{});
    a.add("acme", with_system("ACME Corp.", "Box 9", "ACME Corp.", "Mainboard"));
    // The trailing blank doesn't prevent the match with built-in row 5, because a criterion has
    // only to occur somewhere in the slot.
    sim::Config forced = with_system("FUJITSU SIEMENS", "PRIMERGY T850 ");
    forced.acpi_force = true;
    a.add("forced", forced);
    ASSERT_TRUE(a.disagreements().empty()) << a.disagreements().front();
    EXPECT_EQ(a.stats()[0][4].matched, 1u);  // built-in row 5 known from the probe under acpi=force

    // Only groups whose first example is "acme" are kept, since the forced machine is an identity
    // of its own and may have near misses too. Kinds are or-ed together per row, so a row caught
    // by two variants would show both bits and fail the comparison.
    std::map<std::string, uint8_t> got;
    for (const NearGroup &n : a.near_groups())
        if (n.table == 1 && a.identities()[n.identity].examples.front() == "acme")
            got[user.rows[n.row].ident] |= uint8_t(1 << n.kind);
    EXPECT_EQ(a.stats()[1][0].matched, 1u);
    // Equality of the maps also proves absence: "exact", "two faults" and "none" must not appear
    // at all.
    EXPECT_EQ(got, (std::map<std::string, uint8_t>{{"blank", NearTrim}, {"case", NearCase}, {"sibling", NearSibling}}));
}

// Machines with the same nine strings are one identity: counted together,
// their near misses reported once with the number of machines and the first
// few sources, and every machine streamed to a watcher of a row.
TEST(Audit, MachinesGroupedByIdentity)
{
    RowTable user;
    user.name = "t.match";
    // Against the product name "Box 9", row 0 matches as written and row 1 matches only once its
    // trailing blank is disregarded.
    user.rows = {{"exact", {{DMI_PRODUCT_NAME, "Box 9"}}}, {"blank", {{DMI_PRODUCT_NAME, "Box 9 "}}}};
    AuditOptions opt;
    // Caps the sources remembered per identity at two. The counts are not capped, so five equal
    // machines still count as five.
    opt.examples = 2;
    Audit a({builtin_table(), user}, opt);
    std::vector<std::string> streamed;
    // Only row 1 of table 1 is watched, so the matches of row 0 must not be streamed. The row and
    // the callback are set before the first add(), because every machine is expected in the
    // stream.
    a.watch(1, 1);
    a.on_watched([&](const std::string &source, uint32_t t, uint32_t r, const Hit &h) {
        streamed.push_back(source + " " + std::to_string(t) + ":" + std::to_string(r) + (h.matched ? " matched" : " near") +
                           std::to_string(h.near));
    });
    const sim::Config box = with_system("ACME", "Box 9");
    for (const char *n : {"box-a", "box-b", "box-c", "box-d"})
        a.add(n, box);
    a.add("other", with_system("ACME", "Crate 1"));
    // The same strings from a table laid out otherwise (the board structure
    // first) are the same identity.
    {
        fw::Table t;
        t.structures = {fw::board("", "", ""), fw::bios("Acme BIOS", "1.0", "04/05/2006"), fw::system("ACME", "Box 9", "1"),
                        fw::end_of_table()};
        a.add("box-e", fw::legacy_with(fw::dmi_for(t).bytes(), 0x200, t.bytes()));
    }
    // Six machines were added: box-a to box-e have equal strings and "other" has its own, which
    // leaves two identities. They are numbered by first appearance, so the boxes are identity 0.
    ASSERT_EQ(a.machines(), 6u);
    ASSERT_EQ(a.identities().size(), 2u);
    const Identity &boxes = a.identities()[0];
    EXPECT_EQ(boxes.machines, 5u);
    EXPECT_EQ(boxes.examples, (std::vector<std::string>{"box-a", "box-b"}));
    // matched counts machines and matched_identities counts distinct string sets, so the same five
    // boxes give 5 in one and 1 in the other.
    EXPECT_EQ(a.stats()[1][0].matched, 5u);
    EXPECT_EQ(a.stats()[1][0].matched_identities, 1u);
    EXPECT_EQ(a.stats()[1][1].near[0], 5u);  // blanks, by machines
    const auto groups = a.near_groups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].identity, 0u);
    EXPECT_EQ(groups[0].kind, 0);
    EXPECT_EQ(a.near_group_count(), 1u);
    EXPECT_EQ(a.near_machine_count(), 5u);
    // Each of the five boxes arrives in the order it was added, although only two are kept as
    // examples. "1:1 near1" reads as table 1, row 1, not matched, NearTrim.
    EXPECT_EQ(streamed, (std::vector<std::string>{"box-a 1:1 near1", "box-b 1:1 near1", "box-c 1:1 near1", "box-d 1:1 near1",
                                                  "box-e 1:1 near1"}));
    const auto j = record_of(a);
    EXPECT_EQ(j["near_misses"].size(), 1u);
    EXPECT_EQ(j["near_misses"][0]["machine_count"], 5);
    // The record numbers identities from 1, while near_groups() counts from 0: this is the group
    // whose identity was 0 above.
    EXPECT_EQ(j["near_misses"][0]["identity"], 1);
    // Two plain strings in braces make a JSON array; the library would build an object only if
    // each element were itself a pair that starts with a string.
    EXPECT_EQ(j["identities"][0]["example_sources"], (nlohmann::ordered_json{"box-a", "box-b"}));
    EXPECT_EQ(j["identities"][0]["machine_count"], 5);
    EXPECT_EQ(j["identity_count"], 2);
    const std::string text = a.text();
    EXPECT_NE(text.find("near misses: 1 (row, identity and fault), on 5 machines"), std::string::npos) << text;
    // The dots after the second name tell that more machines share the identity than examples were
    // kept.
    EXPECT_NE(text.find("would match with blanks: 5 machines (box-a, box-b, ...)"), std::string::npos) << text;
}

// Boots each machine and works out from the trace which built-in rows acted. A row reads 1 when
// its effect shows, 0 when it doesn't, and -1 when the trace can't tell it from others. The audit
// then runs on the same machine and must find no disagreement.
TEST(Audit, BuiltinRowsAreReadFromTheBootsEffects)
{
    struct Case {
        const char *name;
        sim::Config machine;
        std::vector<int> rows;  // 1-based rows whose effects must show
        bool force = false;     // acpi=force: rows 5 to 16 log one shared warning, counted, not told apart
        int shared = 0;         // how often that warning is logged
    };
    sim::Config intel = with_system("Intel", "S5000", "Intel Corporation", "S5000PAL");
    intel.memory.clear();
    {
        // with_system() fixes the BIOS strings to other values, so this table is built by hand to
        // carry Intel ones.
        fw::Table t;
        t.structures = {fw::bios("Intel Corp.", "S5000.86B", "01/01/2008"), fw::system("Intel", "S5000", ""),
                        fw::board("Intel Corporation", "S5000PAL", ""), fw::end_of_table()};
        intel = fw::legacy_with(fw::dmi_for(t).bytes(), 0x200, t.bytes());
    }
    // Same strings as intel; only the PCI answers and one port value are added. Row 3 must
    // therefore be recognised both from its PCI read alone and when the chipset is there.
    sim::Config ich10 = intel;
    ich10.set_lpc(0x8086, 0x3a16, 0x0401);
    ich10.ports[0x430] = 0x20008;
    const std::vector<Case> cases = {
        {"Toshiba: keyboard line and video flag", with_system("TOSHIBA", "S4030CDT/4.3"), {1, 2}},
        {"Intel board, no chipset: a PCI read only", intel, {3}},
        {"Intel board on an ICH10", ich10, {3}},
        {"IBM Thinkpad", with_system("IBM", "T20", "IBM", "2629H1G"), {4}},
        {"IBM xSeries 440 by product name", with_system("IBM", "eserver xSeries 440", "IBM", "x"), {16}},
        {"nothing", with_system("Nobody", "Nothing"), {}},
        {"IBM Thinkpad under acpi=force", with_system("IBM", "T20", "IBM", "2629H1G"), {4}, true},
        {"T850 under acpi=force", with_system("FUJITSU SIEMENS", "PRIMERGY T850"), {}, true, 1},
        {"nothing under acpi=force", with_system("Nobody", "Nothing"), {}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        sim::Config cfg = k.machine;
        cfg.acpi_force = k.force;
        const Result r = run_machine(machine(k.name, cfg));
        // The force flag must agree with the configuration that was booted, because it decides
        // whether rows 5 to 16 are judged one by one or as a group.
        const BuiltinEvidence ev = builtin_effects(r.trace, k.force);
        // Checked with ASSERT because the loop below indexes all 16 entries.
        ASSERT_EQ(ev.row.size(), 16u);
        for (int i = 0; i < 16; i++) {
            const bool want = std::find(k.rows.begin(), k.rows.end(), i + 1) != k.rows.end();
            // The expected value under acpi=force is -1 from index 4 up, whatever the row did;
            // everywhere else it is 1 or 0. For the Thinkpad under acpi=force, indices 0 to 2 give
            // 0, index 3 gives 1 and 4 to 15 give -1.
            EXPECT_EQ(ev.row[size_t(i)], k.force && i >= 4 ? -1 : want ? 1 : 0) << "row " << i + 1;
        }
        if (k.force) {
            ASSERT_EQ(ev.shared.size(), 1u);
            // Indices 4 to 15 are rows 5 to 16. The group is listed even when its line was never
            // logged; then logged is 0, as for the Thinkpad.
            EXPECT_EQ(ev.shared[0].rows, (std::vector<size_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
            EXPECT_EQ(ev.shared[0].line, "<2>Warning: acpi=force overrules DMI blacklist: acpi=ht");
            EXPECT_EQ(ev.shared[0].logged, k.shared);
        } else {
            EXPECT_TRUE(ev.shared.empty());
        }
        Audit a({builtin_table()}, AuditOptions{});
        a.add(k.name, cfg);
        EXPECT_TRUE(a.disagreements().empty()) << a.disagreements().front();
    }
}

TEST(Degrade, TruncationAndTheFirstCutThatChangesTheOutcome)
{
    fw::Table t;
    // The third structure is the sample table's chassis, whose loss has no effect on the outcome.
    // That gives the test a cut that removes a structure and still changes nothing.
    t.structures = {fw::bios("Acme BIOS", "1.0", "04/05/2006"), fw::system("FUJITSU SIEMENS", "PRIMERGY T850", "1"),
                    fw::sample_table().structures[3], fw::end_of_table()};
    const sim::Config c = fw::legacy_with(fw::dmi_for(t).bytes(), 0x200, t.bytes());
    const Machine m = machine("t850", c);
    const Outcome base = boot_outcome(m, {});
    // Row 5 must match on the whole table first, or its loss further down would prove nothing.
    ASSERT_EQ(base.builtin[4], 1);

    const auto cuts = structure_boundaries(c);
    const size_t bios = fw::bios("Acme BIOS", "1.0", "04/05/2006").bytes().size();
    const size_t sys = fw::system("FUJITSU SIEMENS", "PRIMERGY T850", "1").bytes().size();
    const size_t chassis = fw::sample_table().structures[3].bytes().size();
    // The boundaries are the offsets where the four structures start, strings of the earlier ones
    // included. The total length is not among them.
    EXPECT_EQ(cuts, (std::vector<size_t>{0, bios, bios + sys, bios + sys + chassis}));

    // Cutting from the end: losing the end-of-table and the chassis changes nothing, the system structure does.
    for (size_t cut : {bios + sys + chassis, bios + sys})
        EXPECT_TRUE(compare(base, boot_outcome(machine("cut", with_declared_length(c, uint32_t(cut))), {})).empty()) << cut;
    // One byte short of the system structure's end leaves its string set open, and the whole
    // structure is lost, vendor included, not just its last string. The BIOS structure in front of
    // it is complete and keeps its strings.
    const Outcome lost = boot_outcome(machine("cut", with_declared_length(c, uint32_t(bios + sys - 1))), {});
    const auto changes = compare(base, lost);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(lost.builtin[4], 0);
    EXPECT_FALSE(lost.result.ident[DMI_SYS_VENDOR]);
    EXPECT_TRUE(lost.result.ident[DMI_BIOS_VENDOR]);  // survives

    // The rewritten entry point is sound: the module still walks the table.
    EXPECT_TRUE(lost.result.present);
    // The same shortening must work through an SMBIOS 3 entry point; here only the BIOS structure
    // remains and the table still counts as present.
    fw::Table s3 = t;
    const sim::Config v3 = fw::legacy_with(fw::smbios3_for(s3).bytes(), 0x200, s3.bytes());
    EXPECT_TRUE(boot_outcome(machine("v3", with_declared_length(v3, uint32_t(bios))), {}).result.present);
    // Declaring exactly the table's present length is refused with InputError.
    EXPECT_THROW(with_declared_length(c, uint32_t(t.bytes().size())), InputError);
}

// Each text is booted as the BIOS date. The form is named from the text alone, while the warnings
// compare the text with what the module read from it.
TEST(Date, FormsThatGiveZerosOrAnUnexpectedCentury)
{
    struct Case {
        const char *text;
        const char *form;
        const char *warning;  // part of the first warning; "" for none
    };
    // Texts without slashes give zeros throughout. With slashes, two-digit years land in different
    // centuries, 96 in 1996 and 14 in 2014, and a year in front is still taken as the month.
    const std::vector<Case> cases = {
        {"04/01/2014", "mm/dd/yyyy", ""},
        {"20140401", "yyyymmdd", "gives year, month and day 0"},
        {"2014-04-01", "yyyy-mm-dd", "gives year, month and day 0"},
        {"Apr 01 2014", "Mmm DD YYYY", "gives year, month and day 0"},
        {"04/2014", "mm/yyyy (month and year only)", "the day is 0"},
        {"04/01/96", "mm/dd/yy", "read as 1996"},
        {"04/01/14", "mm/dd/yy", "read as 2014"},
        {"2014/04/01", "yyyy/mm/dd", "read as month/day/year"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        fw::Table t;
        t.structures = {fw::bios("Acme", "1", k.text), fw::end_of_table()};
        const Result r = run_machine(machine("date", fw::legacy_with(fw::dmi_for(t).bytes(), 0x200, t.bytes())));
        // The fields are positional: whether the slot holds a string, then year, month and day.
        const DateReading d{r.bios_date.exists, r.bios_date.year, r.bios_date.month, r.bios_date.day};
        EXPECT_EQ(date_form(k.text), k.form);
        const auto w = date_warnings(k.text, d);
        if (!*k.warning) {
            EXPECT_TRUE(w.empty()) << w.front();
        } else {
            // ASSERT ends the test here if there is no warning, before front() is called on the
            // empty list.
            ASSERT_FALSE(w.empty());
            EXPECT_NE(w.front().find(k.warning), std::string::npos) << w.front();
        }
    }
}

// The fuzz target over structured random machines: a fixed seed, so a
// failure reproduces with explain_fuzz ITERATIONS SEED.
TEST(ExplainFuzz, RandomMachinesAgreeWithTheModule)
{
    // All inputs come from one generator, so input i depends on the draws before it: to reproduce
    // it, start from this seed and run at least i + 1 iterations.
    std::mt19937_64 rng(20261223);
    for (int i = 0; i < 3000; i++) {
        const auto in = random_input(rng);
        // An empty answer means that explanation and module agree; otherwise it describes the
        // difference.
        const std::string bad = explain_one(in.data(), in.size());
        ASSERT_TRUE(bad.empty()) << "input " << i << ": " << bad;
    }
}

// export-c's output, compiled as C (export_table.c), matches over the corpus
// exactly the machines the audit of the same file reports, and carries every
// ident and text byte for byte.
extern "C" {
const struct dmi_system_id *audit_exported_fleet(void);
const struct dmi_system_id *audit_exported_escapes(void);
int (*audit_export_callback(void))(const struct dmi_system_id *);
int audit_export_record(const struct dmi_system_id *d);
}

namespace {
// Points at the vector of the machine being run and is null at other times. The callback has a
// fixed signature without a context argument, so its results travel through this pointer.
std::vector<const dmi_system_id *> *g_export_hits = nullptr;
}

// Notes the row's address and returns 0, because a non-zero return would end dmi_check_system's
// walk and hide later matches on the same machine.
extern "C" int audit_export_record(const struct dmi_system_id *d)
{
    if (g_export_hits)
        g_export_hits->push_back(d);
    return 0;
}

// First compares the compiled tables with the parsed files field by field, then runs the fleet
// table inside booted machines and compares its hits with the audit's.
TEST(ExportC, TheCompiledTableMatchesWhatTheAuditReports)
{
    const RowTable fleet = parse_match_file(AUDIT_MATCH_FILE);
    const RowTable escapes = parse_match_file(AUDIT_ESCAPES_FILE);
    for (const auto &[table, c] : {std::make_pair(&fleet, audit_exported_fleet()), std::make_pair(&escapes, audit_exported_escapes())}) {
        SCOPED_TRACE(table->name);
        // Declared outside the loop because its final value, the number of rows before the one
        // with a null ident, is compared with the parsed row count afterwards.
        size_t n = 0;
        for (; c[n].ident; n++) {
            // Ends the test before rows[n] is read out of range, should the compiled table have
            // more rows than the file.
            ASSERT_LT(n, table->rows.size());
            const Row &r = table->rows[n];
            EXPECT_EQ(std::string(c[n].ident), r.ident);
            EXPECT_EQ(c[n].callback, audit_export_callback());
            for (size_t k = 0; k < 4; k++) {
                // Places beyond the row's criteria must be empty: with two criteria, entries 2 and
                // 3 hold DMI_NONE and a null text.
                if (k < r.criteria.size()) {
                    EXPECT_EQ(c[n].matches[k].slot, r.criteria[k].slot);
                    EXPECT_EQ(std::string(c[n].matches[k].substr), r.criteria[k].text);
                } else {
                    EXPECT_EQ(c[n].matches[k].slot, DMI_NONE);
                    EXPECT_EQ(c[n].matches[k].substr, nullptr);
                }
            }
        }
        EXPECT_EQ(n, table->rows.size());
    }

    // The skip comes after the field comparison, so that half is checked even without a corpus.
    const std::string dir = corpus();
    if (dir.empty())
        GTEST_SKIP() << "firmware corpus not found beside the checkout (../shared/firmware)";
    Audit a({builtin_table(), fleet}, AuditOptions{});
    // Both map a row number to the names of the machines it matched. A row gets an entry only on a
    // match, so rows without one are absent from both maps and the two can be compared directly.
    std::map<uint32_t, std::set<std::string>> audited, exported;
    for (uint32_t r = 0; r < fleet.rows.size(); r++)
        a.watch(1, r);
    // Watched rows stream near misses as well; only true matches are kept, since the compiled
    // table can report nothing else.
    a.on_watched([&](const std::string &source, uint32_t, uint32_t r, const Hit &h) {
        if (h.matched)
            audited[r].insert(source);
    });
    for (const std::string &item : corpus_items()) {
        for (bool efi : {false, true}) {
            HostOptions host;
            host.efi = efi;
            const Machine m = load_path(item + "/dump.bin", host);
            // The suffix keeps the legacy and the EFI run of one dump apart in the sets.
            const std::string name = m.name + (efi ? " (efi)" : "");
            a.add(name, m.config);
            std::vector<const dmi_system_id *> hits;
            g_export_hits = &hits;
            // The table is walked from the hook passed to run_machine, while the identity strings
            // still exist; dmi_end_boot releases them. The pointer is set just before the run and
            // cleared right after it, because hits goes out of scope with this iteration.
            const Result res = run_machine(m, {}, [] { dmi_check_system(audit_exported_fleet()); });
            g_export_hits = nullptr;
            ASSERT_TRUE(res.fault.empty()) << name;
            // The callback received the address of the row inside the compiled table, so the
            // distance from the table's start is the row number.
            for (const dmi_system_id *d : hits)
                exported[uint32_t(d - audit_exported_fleet())].insert(name);
        }
    }
    EXPECT_EQ(exported, audited);
    // Two empty maps would also be equal; this makes sure that matches were really compared.
    EXPECT_GE(audited.size(), 3u);  // rows 1, 5 and 6 match corpus machines
}
