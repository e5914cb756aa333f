// The BIOS date as numbers: short and long years, bounds of month and day,
// whole-value judgement of numbers too large for an int, and missing parts.
#include "machine.h"

namespace {

using namespace mt;

// Boots a machine whose BIOS date string is `date` (system vendor "Acme"),
// then asks for `field`'s date with every output preset to -1.
sim::Trace date_of(const std::string &date, int field = DMI_BIOS_DATE, bool y = true, bool m = true, bool d = true)
{
    // Just the BIOS date is replaced; the other strings keep the defaults of `Ident`.
    Ident id;
    id.bios_date = date;
    const Bytes table = ident_table(id).bytes();
    return run(legacy_with(smbios3_for(table).bytes(), 0x100, table), [=] {
        dmi_scan_machine();
        // No date part is expected to come back as -1, so a -1 in the note means the output wasn't
        // written, while 0 means it was written as unknown.
        int year = -1, month = -1, day = -1;
        // A false flag passes null for that output, and its variable then keeps the preset.
        const bool_t exists = dmi_get_date(field, y ? &year : nullptr, m ? &month : nullptr, d ? &day : nullptr);
        sim::note("date " + std::to_string(exists) + " " + std::to_string(year) + " " + std::to_string(month) + " " +
                  std::to_string(day));
        // The date must be asked for before this call, which empties the store.
        dmi_end_boot();
    });
}

// One date text with the note it must produce. `name` becomes part of the test name, so it has to
// be unique and made of letters, digits or underscores.
struct Case {
    const char *name;
    const char *text;
    const char *result;  // "EXISTS YEAR MONTH DAY"
};

// The year follows the last slash and is judged apart from the rest, so "13/15/2024" keeps 2024.
// Values 96 to 99 mean 19xx and 0 to 95 mean 20xx, by value and not by digit count: "00099" is
// 1999, "100" stays 100. Above 9999 gives 0. Month and day need digits followed directly by a
// slash. A bad month also zeroes the day, but a bad day leaves the month. In "03/15" the 15 ends
// the text, so it is the year 2015 and not a day.
const Case kCases[] = {
    {"MonthDayLongYear", "03/15/2024", "1 2024 3 15"},
    {"ShortYear99", "03/15/99", "1 1999 3 15"},
    {"ShortYear96", "03/15/96", "1 1996 3 15"},
    {"ShortYear95", "03/15/95", "1 2095 3 15"},
    {"ShortYear00", "03/15/00", "1 2000 3 15"},
    {"ShortYearSingleDigit", "03/15/5", "1 2005 3 15"},
    {"ShortYearLeadingZeros", "03/15/00099", "1 1999 3 15"},
    {"YearOf100IsItself", "03/15/100", "1 100 3 15"},
    {"Year9999", "12/31/9999", "1 9999 12 31"},
    {"YearAbove9999", "03/15/10000", "1 0 3 15"},
    {"YearWhoseLowBitsAreSmall", "1/1/4294967395", "1 0 1 1"},
    {"MonthYearOnly", "03/2024", "1 2024 3 0"},
    {"MonthDayOnlyReadsDayAsYear", "03/15", "1 2015 3 0"},
    {"TrailingSlash", "03/15/", "1 0 3 15"},
    {"CharactersAfterYearIgnored", "03/15/2024 rev B", "1 2024 3 15"},
    {"Month13", "13/15/2024", "1 2024 0 0"},
    {"Month0", "0/15/2024", "1 2024 0 0"},
    {"MonthWithoutDigits", "x3/15/2024", "1 2024 0 0"},
    {"MonthNotFollowedBySlash", "3-15/2024", "1 2024 0 0"},
    {"MonthOverflowingInt", "4294967299/15/2024", "1 2024 0 0"},
    {"MonthAtIntSignBit", "2147483649/15/2024", "1 2024 0 0"},
    {"Day32", "03/32/2024", "1 2024 3 0"},
    {"Day31InFebruary", "02/31/2024", "1 2024 2 31"},
    {"Day0", "03/0/2024", "1 2024 3 0"},
    {"DayWithoutDigits", "03//2024", "1 2024 3 0"},
    {"DayNotFollowedBySlash", "03/15-x/2024", "1 2024 3 0"},
    {"DayOverflowingInt", "03/4294967311/2024", "1 2024 3 0"},
    {"DayAtIntSignBit", "03/2147483648/2024", "1 2024 3 0"},
    {"NoSlash", "20240315", "1 0 0 0"},
    {"TextNotADate", "Acme", "1 0 0 0"},
};

class Date : public ::testing::TestWithParam<Case> {};

// The large numbers in the rows are picked to look valid once cut to 32 bits: 4294967299 is 2^32 +
// 3 and would pass as March, 4294967311 as day 15, and 4294967395 as the year 99. Zero is expected
// for those parts, so a number must be judged before it is narrowed.
TEST_P(Date, ReadsNumbers)
{
    const sim::Trace t = date_of(GetParam().text);
    expect_clean(t);
    EXPECT_EQ(note(t, "date"), GetParam().result) << "date text \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Texts, Date, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DateField, AnySlotHoldingTextCounts)
{
    const sim::Trace t = date_of("03/15/2024", DMI_SYS_VENDOR);
    expect_clean(t);
    // The return value tells that the slot holds a string, not that the string is a date: "Acme"
    // gives true with three zeros.
    EXPECT_EQ(note(t, "date"), "1 0 0 0");
}

TEST(DateField, SlotsWithoutStringAndOutOfRangeFieldsGiveFalse)
{
    // Covers both ends of the valid range 1 to 9 and values far outside it. The casts give the
    // list a single type, and the smallest int is written as a subtraction because 2147483648
    // doesn't fit an int literal.
    for (int field : {int(DMI_NONE), int(DMI_STRING_MAX), 11, 255, -1, -2147483647 - 1}) {
        const sim::Trace t = date_of("03/15/2024", field);
        expect_clean(t);
        // A failed lookup still writes its outputs: zeros are expected, not the preset -1.
        EXPECT_EQ(note(t, "date"), "0 0 0 0") << "field " << field;
    }
    // A slot the firmware left empty.
    Ident id;
    // The slot number is valid here, but an empty string in the table leaves the slot without a
    // value, which must look the same as an invalid field.
    id.board_version = "";
    const Bytes table = ident_table(id).bytes();
    const sim::Trace t = run(legacy_with(smbios3_for(table).bytes(), 0x100, table), [] {
        dmi_scan_machine();
        int y = -1, m = -1, d = -1;
        const bool_t exists = dmi_get_date(DMI_BOARD_VERSION, &y, &m, &d);
        sim::note("date " + std::to_string(exists) + " " + std::to_string(y) + " " + std::to_string(m) + " " +
                  std::to_string(d));
        dmi_end_boot();
    });
    expect_clean(t);
    EXPECT_EQ(note(t, "date"), "0 0 0 0");
}

TEST(DateOutputs, NullOutputsAreSkippedOnly)
{
    // Which outputs to request, and the expected note. A -1 marks an output that was passed as
    // null.
    struct Want {
        bool y, m, d;
        const char *result;
    };
    for (const Want &w : {Want{false, true, true, "1 -1 3 15"}, Want{true, false, true, "1 2024 -1 15"},
                          Want{true, true, false, "1 2024 3 -1"}, Want{false, false, false, "1 -1 -1 -1"}}) {
        // Leaving one output out must not disturb the parts after it: without a year, month 3 and
        // day 15 still arrive. With all three null the call is a plain test for a string and still
        // gives 1.
        const sim::Trace t = date_of("03/15/2024", DMI_BIOS_DATE, w.y, w.m, w.d);
        expect_clean(t);
        EXPECT_EQ(note(t, "date"), w.result);
    }
}

TEST(DateOutputs, NoTableGivesFalseAndZeros)
{
    // A zero-filled F segment has no entry point, so the scan finds no table and the store stays
    // empty.
    const sim::Trace t = run(legacy(Bytes(sim::kFsegSize, 0)), [] {
        dmi_scan_machine();
        int y = -1, m = -1, d = -1;
        const bool_t exists = dmi_get_date(DMI_BIOS_DATE, &y, &m, &d);
        sim::note("date " + std::to_string(exists) + " " + std::to_string(y) + " " + std::to_string(m) + " " +
                  std::to_string(d));
        dmi_end_boot();
    });
    expect_clean(t);
    // The same answer as for an empty slot, so a caller can't tell a missing table from a missing
    // string.
    EXPECT_EQ(note(t, "date"), "0 0 0 0");
}

}  // namespace
