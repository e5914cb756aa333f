// Quirk rows as a kernel developer writes them: C tables read back, and
// why a row misses a machine, criterion by criterion.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include <string>
#include <vector>

#include "quirks/c_table.h"
#include "diag/probes.h"
#include "diag/why.h"

namespace dmiscan {
namespace {

// A row as "ident|SLOT=text|SLOT==text" (== exact), for comparing tables at a glance.
std::string row_text(const CRow &r)
{
    // Slots print as numbers, so criteria 4 and 5 of the first read case give "Dell PowerEdge
    // R630|4=Dell Inc.|5=PowerEdge R630". A row without criteria is its bare ident, as "b" in the
    // two-table test. Texts go in unescaped: a "|" inside one would look like a separator.
    std::string s = r.ident;
    for (const CCriterion &c : r.criteria)
        s += "|" + std::to_string(c.slot) + (c.exact ? "==" : "=") + c.text;
    return s;
}

// Table order is kept, so comparing two of these lists also catches a row that is missing, doubled
// or out of place.
std::vector<std::string> rows_of(const CTable &t)
{
    std::vector<std::string> v;
    for (const CRow &r : t.rows)
        v.push_back(row_text(r));
    return v;
}

struct ReadCase {
    const char *name;
    const char *source;
    std::vector<std::string> rows;      // of the first table
    std::vector<std::string> problems;  // substrings, one per problem line, in order
};

// Slots by number: 1 bios_vendor, 4 sys_vendor, 5 product_name, 7 board_vendor, 8 board_name.
const ReadCase kReadCases[] = {
    {"designated", R"(
static const struct dmi_system_id quirks[] __initconst = {
	{
		.callback = set_quirk,
		.ident = "Dell PowerEdge R630",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."),
			DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge R630"),
		},
		.driver_data = (void *)&quirk_data,
	},
	{ }
};)", {"Dell PowerEdge R630|4=Dell Inc.|5=PowerEdge R630"}, {}},
    {"positional rows and brace criteria", R"(
static struct dmi_system_id __initdata old[] = {
	{ fix_one, "One", { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), {DMI_BOARD_NAME, "2629H1G"} }, NULL },
	{ NULL, "Two", { { .slot = DMI_BIOS_VENDOR, .substr = "Phoenix" } } },
	{ NULL }
};)", {"One|7=IBM|8=2629H1G", "Two|1=Phoenix"}, {}},
    {"exact, adjacent literals, escapes, comments, defines", R"(
#define VENDOR "LENOVO"
const struct dmi_system_id t[] = {
	{ /* a comment { with braces } */
		.ident = "Think" "Pad", // trailing comment "quoted"
		.matches = {
			DMI_EXACT_MATCH(DMI_SYS_VENDOR, VENDOR),
			DMI_MATCH(DMI_PRODUCT_NAME, "a\tb\x41\101\"\\\?"),
		},
	},
	{}
};)", {"ThinkPad|4==LENOVO|5=a\tbAA\"\\?"}, {}},
    {"no ident: named by position; sentinel ends the table", R"(
static const struct dmi_system_id x[] = {
	{ .callback = cb, .matches = { DMI_MATCH(DMI_SYS_VENDOR, "HP") } },
	{ .ident = NULL },
	{ .ident = "after", .matches = { DMI_MATCH(DMI_SYS_VENDOR, "X") } },
};)", {"x[0]|4=HP"}, {":5:2: a row after the end-of-table row of line 4"}},
    {"unknown macro row, #if group, foreign slot: the rest still read", R"(
static const struct dmi_system_id y[] = {
	QUIRK_ROW("A", "B"),
	{ .ident = "kept", .matches = { DMI_MATCH(DMI_BOARD_NAME, "Q") } },
#ifdef CONFIG_X
	{ .ident = "inside", .matches = { DMI_MATCH(DMI_BOARD_NAME, "Z") } },
#endif
	{ .ident = "family", .matches = { DMI_MATCH(DMI_PRODUCT_FAMILY, "F") } },
	{ .ident = "macro text", .matches = { DMI_MATCH(DMI_BOARD_NAME, BOARD) } },
	{ .ident = "five", .matches = { DMI_MATCH(DMI_BOARD_NAME, "1"), DMI_MATCH(DMI_BOARD_NAME, "2"),
	    DMI_MATCH(DMI_BOARD_NAME, "3"), DMI_MATCH(DMI_BOARD_NAME, "4"), DMI_MATCH(DMI_BOARD_NAME, "5") } },
	{ .ident = "last", .matches = { DMI_MATCH(DMI_BOARD_NAME, "L") } },
	{}
};)", {"kept|8=Q", "last|8=L"},
     {":3:2: unknown macro QUIRK_ROW", ":5:1: #ifdef CONFIG_X inside the table: lines 5-7 not read",
      ":8:46: slot DMI_PRODUCT_FAMILY is not one", ":9:66: unknown macro BOARD in place of a text",
      ":11:70: more than four criteria"}},
    {"texts in char arrays, as export-c writes a long one", R"(
static const char long_text[] __initconst = { 0x41, 'b', 067, 0 };
static const char short_text[] = "quoted";
static const struct dmi_system_id w[] = {
	{ .ident = short_text, .matches = { DMI_MATCH(DMI_BOARD_NAME, long_text) } },
	{}
};)", {"quoted|8=Ab7"}, {}},
    {"declarations, pointers and parameters are not tables", R"(
extern const struct dmi_system_id ext[];
static int cb(const struct dmi_system_id *d) { return d->ident[0]; }
const struct dmi_system_id *p = NULL;
static const struct dmi_system_id z[] __attribute__((section(".x"))) = { { .ident = "z" }, {} };
MODULE_DEVICE_TABLE(dmi, z);)", {"z"}, {}},
    {"unterminated comment: what came before is kept", R"(
static const struct dmi_system_id u[] = {
	{ .ident = "before" },
/* never closed
	{ .ident = "lost" },)", {"before"}, {":4:1: unterminated comment", "the file ends inside u"}},
};

TEST(CTable, Reads)
{
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(c.name);
        const CFile f = read_c_tables("q.c", c.source);
        // Has to stop the test here, because the next line indexes the first table.
        ASSERT_FALSE(f.tables.empty());
        EXPECT_EQ(rows_of(f.tables[0]), c.rows);
        // An empty expected list means that no problem may be reported at all. The sizes must
        // agree before the loop below indexes both lists; on a mismatch the problems themselves
        // are printed.
        ASSERT_EQ(f.problems.size(), c.problems.size()) << testing::PrintToString(f.problems);
        for (size_t i = 0; i < c.problems.size(); i++) {
            EXPECT_NE(f.problems[i].find(c.problems[i]), std::string::npos) << f.problems[i];
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test. The check above it accepts its text anywhere in the line.
            EXPECT_EQ(f.problems[i].rfind("q.c:", 0), 0u) << f.problems[i];
        }
    }
}

TEST(CTable, SeveralTablesPerFile)
{
    // The unrelated variable between the tables must neither end the reading nor count as a table.
    // Row "b" has a NULL callback, a trailing comma and no criteria, yet its ident keeps it from
    // being taken for the end-of-table row.
    const CFile f = read_c_tables("two.c", R"(
static const struct dmi_system_id first[] = { { .ident = "a", .matches = { DMI_MATCH(DMI_BIOS_VENDOR, "x") } }, {} };
static int other;
static const struct dmi_system_id second[] = { { NULL, "b", }, { NULL, "c", { DMI_MATCH(DMI_BOARD_VERSION, "v") } }, {} };
)");
    ASSERT_EQ(f.tables.size(), 2u);
    EXPECT_EQ(f.tables[0].array, "first");
    EXPECT_EQ(f.tables[0].line, 2);
    EXPECT_EQ(f.tables[1].array, "second");
    // The parentheses around the vector keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(rows_of(f.tables[1]), (std::vector<std::string>{"b", "c|9=v"}));
    EXPECT_TRUE(f.problems.empty()) << testing::PrintToString(f.problems);
}

// Every cut of the C fixture, and the fixture with each byte replaced by
// the ones that open or close something: read without an exception, every
// problem one line with the file, line and column first.
TEST(CTable, EveryCutAndFlipOfTheFixture)
{
    std::ifstream in(QUIRKS_C_FILE, std::ios::binary);
    // Without the extra parentheses around the first iterator this would declare a function
    // instead of a string.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A fixture that could not be opened reads as an empty string, and the loops below would then
    // pass having checked almost nothing.
    ASSERT_GT(text.size(), 1000u);
    const std::regex line(R"(^q\.c:[0-9]+:[0-9]+: [^\n]+$)");
    // An ASSERT returns only from this lambda, so one bad input is reported and the loops go on to
    // the next. An exception from the reader is not caught here and fails the whole test.
    const auto check = [&](const std::string &t) {
        const CFile f = read_c_tables("q.c", t);
        for (const std::string &p : f.problems)
            ASSERT_TRUE(std::regex_match(p, line)) << p;
    };
    // The bound is inclusive: n = 0 is the empty file and n = text.size() the whole fixture.
    for (size_t n = 0; n <= text.size(); n++)
        check(text.substr(0, n));
    // One position in seven is tried, with eleven characters at each: 7,000 bytes would mean 1,000
    // positions and 11,000 reads. A smaller step covers more and costs time in proportion.
    for (size_t i = 0; i < text.size(); i += 7)
        for (char c : {'"', '{', '}', '(', ')', '#', '\\', '/', '*', '\n', '\0'}) {
            // Starts from the untouched text each time, so an input differs from the fixture in
            // one byte at most and keeps its length, even with a NUL in the middle.
            std::string t = text;
            t[i] = c;
            check(t);
        }
}

// explain's verdicts: (criterion, firmware value, verdict, the text or slot that would match).
struct WhyCase {
    int slot;
    const char *text;
    bool exact;
    // No value means the slot is unset, which is not the same as an empty string: an empty
    // criterion matches "anything" but is Absent on an unset slot.
    std::optional<std::string> value;    // the firmware's value in that slot
    std::optional<std::string> sibling;  // and in its sibling slot
    diag::Why verdict;
    // No value when no text could hold in that slot.
    std::optional<std::string> fix_text;
    int fix_slot;                        // 0: the criterion's own
};

// The suggested text depends on the verdict. "Lenov" against "LENOVO" differs only in case and
// gets the matching part, "LENOV"; "Lenvo" is misspelt and gets the whole value. "PowrEdg R3"
// comes to three edits because the closest part may end at "PowerEdge R63": two letters e and the
// 6 are missing.
const WhyCase kWhyCases[] = {
    {5, "PowerEdge R630", false, "PowerEdge R630", "0CNCJW", diag::Why::Matched, "PowerEdge R630", 0},
    {5, "Edge R6", false, "PowerEdge R630", {}, diag::Why::Matched, "Edge R6", 0},
    {5, "PowerEgde R630", false, "PowerEdge R630", "0CNCJW", diag::Why::Misspelling, "PowerEdge R630", 0},
    {5, "PowerEdge R63O", false, "PowerEdge R630", {}, diag::Why::Misspelling, "PowerEdge R630", 0},
    {5, "PowrEdge R30", false, "PowerEdge R630", {}, diag::Why::Absent, "PowerEdge R630", 0},  // a digit lost
    {5, "ProLaint DL580 G5", false, "ProLiant DL580 G5", {}, diag::Why::Misspelling, "ProLiant DL580 G5", 0},
    {5, "PowrEdge R630", false, "PowerEdge R630", {}, diag::Why::Misspelling, "PowerEdge R630", 0},
    {5, "PowrEdg R3", false, "PowerEdge R630", {}, diag::Why::Absent, "PowerEdge R630", 0},  // 3 edits: too many
    {5, "ProLiant DL580 G5", false, "ProLiant DL585 G2", {}, diag::Why::Absent, "ProLiant DL585 G2", 0},  // other digits: another model
    {5, "PowerEdge R603", false, "PowerEdge R630", {}, diag::Why::Absent, "PowerEdge R630", 0},
    {4, "Lenov", false, "LENOVO", {}, diag::Why::Case, "LENOV", 0},
    {4, "Lenvo", false, "LENOVO", {}, diag::Why::Misspelling, "LENOVO", 0},  // case and one edit
    {4, "HP", false, "HPE", {}, diag::Why::Matched, "HP", 0},
    {4, "HP", false, "IBM", {}, diag::Why::Absent, "IBM", 0},   // short texts are never misspelt
    {4, "Dell", false, "DELL", {}, diag::Why::Case, "DELL", 0},
    {5, "ProLiant DL580 G5 ", false, "ProLiant DL580 G5", {}, diag::Why::Blanks, "ProLiant DL580 G5", 0},
    {5, "X4270 ", false, "SUN FIRE X4270", {}, diag::Why::Blanks, "X4270", 0},
    {5, "X4270", true, "SUN FIRE X4270", {}, diag::Why::Partial, "SUN FIRE X4270", 0},   // exact: a part is not enough
    {5, "x4270", true, "SUN FIRE X4270", {}, diag::Why::Absent, "SUN FIRE X4270", 0},
    {5, "SUN FIRE X4270", true, "SUN FIRE X4270   ", {}, diag::Why::Blanks, "SUN FIRE X4270   ", 0},
    {5, "sun fire x4270", true, "SUN FIRE X4270", {}, diag::Why::Case, "SUN FIRE X4270", 0},
    {5, "SUN FIRE X4270", true, "SUN FIRE X4270", {}, diag::Why::Matched, "SUN FIRE X4270", 0},
    {8, "PowerEdge R630", false, "02C2CP", "PowerEdge R630", diag::Why::SiblingSlot, "PowerEdge R630", 5},
    {8, "poweredge r630", false, "02C2CP", "PowerEdge R630", diag::Why::SiblingSlot, "PowerEdge R630", 5},
    {7, "Dell Inc.", false, {}, "Dell Inc.", diag::Why::SiblingSlot, "Dell Inc.", 4},
    {5, "Orion 9000", false, {}, {}, diag::Why::Absent, {}, 0},   // an empty slot: no text holds
    {5, "", false, "anything", {}, diag::Why::Matched, "", 0},
    {5, "", false, {}, {}, diag::Why::Absent, {}, 0},
};

TEST(Why, CriterionVerdicts)
{
    for (const WhyCase &c : kWhyCases) {
        SCOPED_TRACE(std::string(c.text) + " vs " + c.value.value_or("(empty)"));
        diag::Ident ident;
        // Only the judged slot and its sibling are filled in, so no other slot can influence the
        // verdict.
        ident[size_t(c.slot)] = c.value;
        // Zero means the slot has no sibling; the row's sibling value is then left out. In the
        // table above, slot 8 leads to 5 and slot 7 to 4.
        const int sib = diag::sibling_slot(dmi_field(c.slot));
        if (sib)
            ident[size_t(sib)] = c.sibling;
        const diag::CriterionWhy w = diag::judge_criterion(c.slot, c.text, c.exact, ident);
        // Names are compared rather than enum values so that a failure prints readable verdicts.
        EXPECT_STREQ(diag::why_name(w.verdict), diag::why_name(c.verdict));
        EXPECT_EQ(w.fix_text, c.fix_text);
        // Turns the table's 0 into the criterion's own slot: a row for slot 5 with 0 expects 5,
        // while the product name written under slot 8 expects 5 from its explicit entry.
        EXPECT_EQ(w.fix_slot, c.fix_slot ? c.fix_slot : c.slot);
        // Reports what the judged slot itself holds, even when the fix points at the sibling: the
        // slot 7 row expects no value here.
        EXPECT_EQ(w.firmware, c.value);
    }
}

// The audit's filter lets through every misspelling judge_criterion finds.
TEST(Why, FilterKeepsEveryMisspelling)
{
    const char *value = "system name";
    // Swapped neighbours at several places, including the first two letters, then one wrong
    // letter, a doubled blank and a dropped one.
    for (const char *t : {"systme name", "sytsem name", "system nmae", "ysstem name", "system naem", "sistem name",
                          "system  name", "systemname"}) {
        diag::Ident ident;
        ident[5] = value;
        // Makes sure the sample really is judged a misspelling; otherwise the filter check after
        // it would prove nothing.
        ASSERT_EQ(diag::judge_criterion(5, t, false, ident).verdict, diag::Why::Misspelling) << t;
        EXPECT_TRUE(diag::may_be_misspelt(t, value)) << t;
    }
    // A filter that let everything through would pass the loop above; these two texts share no
    // letter and must be turned away.
    EXPECT_FALSE(diag::may_be_misspelt("abcdefgh", "zzzzzzzzzz"));
}

TEST(Why, ClosestPart)
{
    struct Case { const char *text, *value; bool exact; int edits; const char *part; };
    // Swapping two neighbours counts as one edit, as "poweregde" shows. Inexact, "abc" is found
    // inside "xxabcxx" at no cost; exact, the whole value has to be reached, which takes four
    // added letters. Against an empty value every letter of "abcd" is an edit.
    const Case cases[] = {
        {"poweregde", "dell poweredge r630", false, 1, "poweredge"},
        {"abc", "xxabcxx", false, 0, "abc"},
        {"abc", "xxabcxx", true, 4, "xxabcxx"},
        {"abcd", "", false, 4, ""},
        {"", "abc", false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.value);
        const diag::Closest k = diag::closest_part(c.text, c.value, c.exact);
        EXPECT_EQ(k.edits, c.edits);
        // Offset and length are checked through the text they cut out of the value: "poweredge"
        // starts at 5 in "dell poweredge r630" and is 9 long. An offset beyond the end of the
        // value would make substr throw.
        EXPECT_EQ(std::string(c.value).substr(k.at, k.length), c.part);
    }
}

}  // namespace
}  // namespace dmiscan
