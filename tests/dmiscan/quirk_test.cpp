// Quirk rows as a kernel developer writes them: C tables read back, and
// why a row misses a machine, criterion by criterion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_table.h"

namespace dmiscan {
namespace {

// A row as "ident|SLOT=text|SLOT==text" (== exact), for comparing tables at a glance.
std::string row_text(const CRow &r)
{
    std::string s = r.ident;
    for (const CCriterion &c : r.criteria)
        s += "|" + std::to_string(c.slot) + (c.exact ? "==" : "=") + c.text;
    return s;
}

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
        ASSERT_FALSE(f.tables.empty());
        EXPECT_EQ(rows_of(f.tables[0]), c.rows);
        ASSERT_EQ(f.problems.size(), c.problems.size()) << testing::PrintToString(f.problems);
        for (size_t i = 0; i < c.problems.size(); i++) {
            EXPECT_NE(f.problems[i].find(c.problems[i]), std::string::npos) << f.problems[i];
            EXPECT_EQ(f.problems[i].rfind("q.c:", 0), 0u) << f.problems[i];
        }
    }
}

TEST(CTable, SeveralTablesPerFile)
{
    const CFile f = read_c_tables("two.c", R"(
static const struct dmi_system_id first[] = { { .ident = "a", .matches = { DMI_MATCH(DMI_BIOS_VENDOR, "x") } }, {} };
static int other;
static const struct dmi_system_id second[] = { { NULL, "b", }, { NULL, "c", { DMI_MATCH(DMI_BOARD_VERSION, "v") } }, {} };
)");
    ASSERT_EQ(f.tables.size(), 2u);
    EXPECT_EQ(f.tables[0].array, "first");
    EXPECT_EQ(f.tables[0].line, 2);
    EXPECT_EQ(f.tables[1].array, "second");
    EXPECT_EQ(rows_of(f.tables[1]), (std::vector<std::string>{"b", "c|9=v"}));
    EXPECT_TRUE(f.problems.empty()) << testing::PrintToString(f.problems);
}

}  // namespace
}  // namespace dmiscan
