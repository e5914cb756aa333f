// Matching caller tables against the identity: criteria, counting, and the
// callback that stops the walk.
#include "machine.h"

namespace {

using namespace mt;

// Callbacks record their entry's ident in the child's notes.
int record(const dmi_system_id *d)
{
    // The note carries the call from the child to the parent, where calls() reads it back.
    sim::note(std::string("called ") + d->ident);
    return 0;
}
int record_and_stop(const dmi_system_id *d)
{
    sim::note(std::string("called ") + d->ident);
    // Non-zero ends the walk at this entry and keeps it out of the count.
    return 1;
}

dmi_strmatch M(int slot, const char *text) { return {u8(slot), text}; }
const dmi_strmatch kNone = {DMI_NONE, nullptr};

dmi_system_id row(const char *ident, std::initializer_list<dmi_strmatch> m, int (*cb)(const dmi_system_id *) = record)
{
    dmi_system_id d{};
    d.callback = cb;
    d.ident = ident;
    // The caller may pass at most four criteria, as many as the loops here fill; the places left
    // over get kNone.
    size_t i = 0;
    for (const dmi_strmatch &x : m)
        d.matches[i++] = x;
    for (; i < 4; i++)
        d.matches[i] = kNone;
    return d;
}
// All zero, with no ident, callback or criteria: the entry that ends a table.
const dmi_system_id kEnd{};

// The machine every case runs on: the default test identity without a board version.
Ident machine_id()
{
    Ident id;
    // The empty string leaves this slot unfilled, which the cases on DMI_BOARD_VERSION rely on.
    id.board_version = "";
    return id;
}

// Runs dmi_check_system(table) after the scan; notes "count N" and each call.
sim::Trace check(const std::vector<dmi_system_id> &table, bool with_table = true)
{
    const Bytes t = ident_table(machine_id()).bytes();
    // Without a table the F segment is all zeros, so the scan finds no entry point and the store
    // stays empty.
    const sim::Config cfg = with_table ? legacy_with(smbios3_for(t).bytes(), 0x100, t) : legacy(Bytes(sim::kFsegSize, 0));
    return run(cfg, [&] {
        dmi_scan_machine();
        // The table as callers own it: read-only here, so a write would fault.
        const size_t bytes = table.size() * sizeof(dmi_system_id);
        // The length covers just the vector, so the terminating entry must already be its last
        // element; otherwise the walk would run past these bytes.
        const auto *ro = static_cast<const dmi_system_id *>(sim::strict_bytes(table.data(), bytes));
        sim::note("count " + std::to_string(dmi_check_system(ro)));
        dmi_end_boot();
    });
}

std::vector<std::string> calls(const sim::Trace &t)
{
    // Notes keep the order they were made in, so comparing the result also checks the order of the
    // calls; "called a" gives "a".
    std::vector<std::string> r;
    for (const std::string &n : t.notes)
        if (n.rfind("called ", 0) == 0)
            r.push_back(n.substr(7));
    return r;
}

struct Case {
    const char *name;
    std::vector<dmi_system_id> table;  // without the terminating entry
    // Entries that match, less one whose callback returned non-zero.
    int count;
    std::vector<std::string> calls;
    bool with_table = true;
};

std::vector<Case> cases()
{
    // In NonZeroCallbackStopsUncounted, "first" matches and is counted, "stops" matches and is
    // called but not counted, and "third" is never reached, which gives a count of 1 and two
    // calls. The two cases on DMI_BOARD_VERSION with empty text show that an unfilled slot fails
    // even a text that any filled slot would contain.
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
    // The parameter is const, so the terminator goes onto a copy.
    std::vector<dmi_system_id> table = c.table;
    table.push_back(kEnd);
    const sim::Trace t = check(table, c.with_table);
    expect_clean(t);
    EXPECT_EQ(note(t, "count"), std::to_string(c.count));
    // Count and calls are compared separately because they can differ: an entry without a callback
    // counts but records no call, and a stopping entry records a call but does not count.
    EXPECT_EQ(calls(t), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Tables, Match, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The callback gets the very entry that matched, driver_data untouched.
TEST(MatchCallback, GetsItsOwnEntry)
{
    const Bytes t = ident_table(machine_id()).bytes();
    const sim::Trace tr = run(legacy_with(smbios3_for(t).bytes(), 0x100, t), [] {
        dmi_scan_machine();
        // data and table are static so that the lambdas, which capture nothing, can name them.
        static int data = 42;
        static const dmi_system_id table[] = {
            row("skip", {M(DMI_SYS_VENDOR, "Other")}),
            {[](const dmi_system_id *d) {
                 // The pointer difference proves that d points into the caller's table and not at
                 // a copy. "skip" is entry 0, so "mine" gives 1, and the 42 is read through
                 // driver_data.
                 sim::note("entry " + std::to_string(d - table) + " " +
                           std::to_string(*static_cast<int *>(d->driver_data)));
                 return 0;
             },
             "mine", {M(DMI_PRODUCT_NAME, "Widget")}, &data},
            kEnd,
        };
        sim::note("count " + std::to_string(dmi_check_system(table)));
        dmi_end_boot();
    });
    expect_clean(tr);
    EXPECT_EQ(note(tr, "entry"), "1 42");
    EXPECT_EQ(note(tr, "count"), "1");
}

}  // namespace
