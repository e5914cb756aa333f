// Matching caller tables against the identity: criteria, counting, and the
// callback that stops the walk.
#include "machine.h"

namespace {

using namespace mt;

// The idents of the entries whose callback ran, in order.
std::vector<std::string> called;

// The zero return lets the walk go on, so with this callback every matching entry is counted, as
// EveryMatchingEntryActs expects.
int record(const dmi_system_id *d)
{
    called.push_back(d->ident);
    return 0;
}
// The non-zero return ends the walk. The entry is noted in `called` but left out of the count:
// NonZeroCallbackStopsUncounted expects the calls "first" and "stops" with a count of 1.
int record_and_stop(const dmi_system_id *d)
{
    called.push_back(d->ident);
    return 1;
}

// The slot is narrowed to u8, so a case can also name slots outside the identity, such as 200 or
// 255.
dmi_strmatch M(int slot, const char *text) { return {u8(slot), text}; }
const dmi_strmatch kNone = {DMI_NONE, nullptr};

// Takes at most four criteria, the number one entry holds. Passing nullptr for `cb` gives an entry
// that is counted without calling anything.
dmi_system_id row(const char *ident, std::initializer_list<dmi_strmatch> m, int (*cb)(const dmi_system_id *) = record)
{
    dmi_system_id d{};
    d.callback = cb;
    d.ident = ident;
    size_t i = 0;
    for (const dmi_strmatch &x : m)
        d.matches[i++] = x;
    // The remaining criteria are set to DMI_NONE explicitly instead of relying on what the
    // value-initialised entry holds.
    for (; i < 4; i++)
        d.matches[i] = kNone;
    return d;
}
// Terminator with a null ident and callback; a table must end with it before dmi_check_system
// walks it.
const dmi_system_id kEnd{};

// The machine every case runs on: the default test identity without a board version.
Ident machine_id()
{
    // UnfilledSlotRejects and EmptyTextFailsForEmptySlot need the board version slot unfilled:
    // both ask for DMI_BOARD_VERSION and expect a count of 0.
    Ident id;
    id.board_version = "";
    return id;
}

struct Checked {
    sim::Trace trace;
    // Starts at -1, so a run that never got an answer cannot pass for one that matched nothing.
    int count = -1;                  // what dmi_check_system returned
    std::vector<std::string> calls;  // the callbacks that ran
};

// Runs dmi_check_system(table) after the scan.
Checked check(const std::vector<dmi_system_id> &table, bool with_table = true)
{
    const Bytes t = ident_table(machine_id()).bytes();
    // Without a table the F segment holds no entry point, so the scan fills no slot and only an
    // entry with no criteria can match.
    const sim::Config cfg = with_table ? legacy_with(smbios3_for(t).bytes(), 0x100, t) : legacy(Bytes(sim::kFsegSize, 0));
    Checked r;
    // The list is shared by the whole file; calls of an earlier case would otherwise be reported
    // again.
    called.clear();
    // The lambda leaves its results in `r.count` and `called`, which are read after it returns.
    r.trace = sim::run_here(cfg, [&] {
        dmi_scan_machine();
        // The table as callers own it: read-only here, so a write would fault.
        const size_t bytes = table.size() * sizeof(dmi_system_id);
        // The size includes the terminator, because the caller appends kEnd before calling check.
        const auto *ro = static_cast<const dmi_system_id *>(sim::strict_bytes(table.data(), bytes));
        r.count = dmi_check_system(ro);
        // Has to come after the query: it ends the boot phase and releases the identity, and
        // expect_clean wants everything allocated to be released.
        dmi_end_boot();
    });
    r.calls = called;
    return r;
}

struct Case {
    const char *name;
    std::vector<dmi_system_id> table;  // without the terminating entry
    int count;
    std::vector<std::string> calls;
    bool with_table = true;
};

// Expected counts follow from machine_id's strings: "dget 3" lies inside "Widget 3000", while
// "acme" is not in "Acme" because case matters.
std::vector<Case> cases()
{
    return {
        {"OnlyTerminator", {}, 0, {}},
        {"AllNoneMatchesEmptyStore", {row("any", {})}, 1, {"any"}, false},
        {"AllNoneMatchesFilledStore", {row("any", {})}, 1, {"any"}},
        {"UnfilledSlotRejects", {row("board version", {M(DMI_BOARD_VERSION, "")})}, 0, {}},
        {"Substring", {row("middle", {M(DMI_PRODUCT_NAME, "dget 3")})}, 1, {"middle"}},
        {"CaseSensitive", {row("lower", {M(DMI_SYS_VENDOR, "acme")})}, 0, {}},
        {"AllCriteriaMustHold",
         {row("both", {M(DMI_SYS_VENDOR, "Acme"), M(DMI_BOARD_NAME, "WB-1")}),
          row("second fails", {M(DMI_SYS_VENDOR, "Acme"), M(DMI_BOARD_NAME, "WB-2")})},
         1, {"both"}},
        {"NoneCriteriaAnywhereAreSkipped",
         {row("gaps", {kNone, M(DMI_BIOS_VENDOR, "Acme"), kNone, M(DMI_BOARD_VENDOR, "Boards")})}, 1, {"gaps"}},
        {"FourCriteria",
         {row("four", {M(DMI_BIOS_VENDOR, "BIOS"), M(DMI_BIOS_VERSION, "1.0"), M(DMI_BIOS_DATE, "2024"),
                       M(DMI_PRODUCT_VERSION, "rev")})},
         1, {"four"}},
        {"NoCallbackCounted", {row("plain", {M(DMI_SYS_VENDOR, "Acme")}, nullptr)}, 1, {}},
        {"NonZeroCallbackStopsUncounted",
         {row("first", {M(DMI_SYS_VENDOR, "Acme")}), row("stops", {M(DMI_SYS_VENDOR, "Acme")}, record_and_stop),
          row("third", {M(DMI_SYS_VENDOR, "Acme")})},
         1, {"first", "stops"}},
        {"EveryMatchingEntryActs",
         {row("a", {M(DMI_SYS_VENDOR, "Acme")}), row("miss", {M(DMI_SYS_VENDOR, "Other")}),
          row("b", {M(DMI_BOARD_NAME, "WB")})},
         2, {"a", "b"}},
        {"EmptyTextHoldsForFilledSlot", {row("empty text", {M(DMI_SYS_VENDOR, "")})}, 1, {"empty text"}},
        {"EmptyTextFailsForEmptySlot", {row("empty text", {M(DMI_BOARD_VERSION, "")})}, 0, {}},
        {"SlotStringMaxFails", {row("slot 10", {M(DMI_STRING_MAX, "")})}, 0, {}},
        {"SlotFarOutOfRangeFails", {row("slot 255", {M(255, "")})}, 0, {}},
        {"NullTextWithRealSlotFails", {row("null text", {M(DMI_SYS_VENDOR, nullptr)})}, 0, {}},
        {"RejectedEntryDoesNotStopTheWalk",
         {row("bad slot", {M(200, "x")}), row("good", {M(DMI_SYS_VENDOR, "Acme")})}, 1, {"good"}},
    };
}

class Match : public ::testing::TestWithParam<Case> {};

TEST_P(Match, CountsAndCalls)
{
    const Case &c = GetParam();
    std::vector<dmi_system_id> table = c.table;
    table.push_back(kEnd);
    const Checked r = check(table, c.with_table);
    expect_clean(r.trace);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Tables, Match, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The callback gets the very entry that matched, driver_data untouched.
TEST(MatchCallback, GetsItsOwnEntry)
{
    // Static storage lets the callback below reach `got` without a capture; a capturing lambda
    // would not convert to the plain function pointer the entry holds.
    static int data = 42;
    static const dmi_system_id *got = nullptr;
    static const dmi_system_id table[] = {
        row("skip", {M(DMI_SYS_VENDOR, "Other")}),
        {[](const dmi_system_id *d) {
             got = d;
             return 0;
         },
         "mine", {M(DMI_PRODUCT_NAME, "Widget")}, &data},
        kEnd,
    };
    const Bytes t = ident_table(machine_id()).bytes();
    int count = -1;
    const sim::Trace tr = sim::run_here(legacy_with(smbios3_for(t).bytes(), 0x100, t), [&] {
        dmi_scan_machine();
        count = dmi_check_system(table);
        dmi_end_boot();
    });
    expect_clean(tr);
    // Compares addresses, so a callback given a copy of the entry would fail. That is why this
    // table is passed directly and not through strict_bytes.
    EXPECT_EQ(got, &table[1]);
    EXPECT_EQ(data, 42);
    EXPECT_EQ(count, 1);
}

}  // namespace
