// The BIOS date as numbers: short and long years, bounds of month and day,
// whole-value judgement of numbers too large for an int, and missing parts.
#include "machine.h"

namespace {

using namespace mt;

// The query has to happen during the simulated boot, so its answer is carried out together with
// the trace.
struct Dated {
    sim::Trace trace;
    sim::DateReading date;
};

// Boots cfg, then asks for `field`'s date with every output preset to -1
// (the outputs left out passed as null).
Dated date_on(const sim::Config &cfg, int field = DMI_BIOS_DATE, bool y = true, bool m = true, bool d = true)
{
    Dated r;
    // The query stands between the scan, which fills the store, and dmi_end_boot, which empties
    // it; in any other place it would find no date. The lambda writes its answer straight into r.
    r.trace = sim::run_here(cfg, [&] {
        dmi_scan_machine();
        r.date = sim::get_date(field, y, m, d);
        dmi_end_boot();
    });
    return r;
}

// Likewise on a machine whose BIOS date string is `date` (system vendor "Acme").
Dated date_of(const std::string &date, int field = DMI_BIOS_DATE, bool y = true, bool m = true, bool d = true)
{
    // Only the date is replaced; the other strings keep the defaults of Ident, so the remaining
    // slots are filled as usual.
    Ident id;
    id.bios_date = date;
    const Bytes table = ident_table(id).bytes();
    return date_on(legacy_with(smbios3_for(table).bytes(), 0x100, table), field, y, m, d);
}

// What a query gives when there is no date: false, every output zeroed.
constexpr sim::DateReading kNoDate{false, 0, 0, 0};

struct Case {
    const char *name;
    const char *text;
    sim::DateReading result;
};

// Years 0 to 95 count from 2000, 96 to 99 from 1900, and those above 9999 read as 0. An invalid
// month zeroes the day too, while an invalid day leaves month and year alone. The huge numbers are
// 2^32 plus a plausible value: 4294967395 is 2^32 + 99 and would turn into 1999 if cut to 32 bits,
// yet 0 is wanted. The year follows the last slash, so "03/15" means March 2015 without a day.
// Days aren't checked against the month.
const Case kCases[] = {
    {"MonthDayLongYear", "03/15/2024", {true, 2024, 3, 15}},
    {"ShortYear99", "03/15/99", {true, 1999, 3, 15}},
    {"ShortYear96", "03/15/96", {true, 1996, 3, 15}},
    {"ShortYear95", "03/15/95", {true, 2095, 3, 15}},
    {"ShortYear00", "03/15/00", {true, 2000, 3, 15}},
    {"ShortYearSingleDigit", "03/15/5", {true, 2005, 3, 15}},
    {"ShortYearLeadingZeros", "03/15/00099", {true, 1999, 3, 15}},
    {"YearOf100IsItself", "03/15/100", {true, 100, 3, 15}},
    {"Year9999", "12/31/9999", {true, 9999, 12, 31}},
    {"YearAbove9999", "03/15/10000", {true, 0, 3, 15}},
    {"YearWhoseLowBitsAreSmall", "1/1/4294967395", {true, 0, 1, 1}},
    {"MonthYearOnly", "03/2024", {true, 2024, 3, 0}},
    {"MonthDayOnlyReadsDayAsYear", "03/15", {true, 2015, 3, 0}},
    {"TrailingSlash", "03/15/", {true, 0, 3, 15}},
    {"CharactersAfterYearIgnored", "03/15/2024 rev B", {true, 2024, 3, 15}},
    {"Month13", "13/15/2024", {true, 2024, 0, 0}},
    {"Month0", "0/15/2024", {true, 2024, 0, 0}},
    {"MonthWithoutDigits", "x3/15/2024", {true, 2024, 0, 0}},
    {"MonthNotFollowedBySlash", "3-15/2024", {true, 2024, 0, 0}},
    {"MonthOverflowingInt", "4294967299/15/2024", {true, 2024, 0, 0}},
    {"MonthAtIntSignBit", "2147483649/15/2024", {true, 2024, 0, 0}},
    {"Day32", "03/32/2024", {true, 2024, 3, 0}},
    {"Day31InFebruary", "02/31/2024", {true, 2024, 2, 31}},
    {"Day0", "03/0/2024", {true, 2024, 3, 0}},
    {"DayWithoutDigits", "03//2024", {true, 2024, 3, 0}},
    {"DayNotFollowedBySlash", "03/15-x/2024", {true, 2024, 3, 0}},
    {"DayOverflowingInt", "03/4294967311/2024", {true, 2024, 3, 0}},
    {"DayAtIntSignBit", "03/2147483648/2024", {true, 2024, 3, 0}},
    {"NoSlash", "20240315", {true, 0, 0, 0}},
    {"TextNotADate", "Acme", {true, 0, 0, 0}},
};

class Date : public ::testing::TestWithParam<Case> {};

// The text goes through a complete firmware table and scan, so this covers the stored string as
// well as the parsing.
TEST_P(Date, ReadsNumbers)
{
    const Dated r = date_of(GetParam().text);
    expect_clean(r.trace);
    EXPECT_EQ(r.date, GetParam().result) << "date text \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Texts, Date, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// True means that the slot holds a string, not that a date was read: "Acme" has no slash, so all
// three numbers are 0.
TEST(DateField, AnySlotHoldingTextCounts)
{
    const Dated r = date_of("03/15/2024", DMI_SYS_VENDOR);
    expect_clean(r.trace);
    EXPECT_EQ(r.date, (sim::DateReading{true, 0, 0, 0}));
}

TEST(DateField, SlotsWithoutStringAndOutOfRangeFieldsGiveFalse)
{
    // Covers both ends of the slot range and values well outside it. The smallest int is written
    // as a subtraction because 2147483648 doesn't fit an int; the literal would have a wider type
    // and the list would no longer have a single one.
    for (int field : {int(DMI_NONE), int(DMI_STRING_MAX), 11, 255, -1, -2147483647 - 1}) {
        const Dated r = date_of("03/15/2024", field);
        expect_clean(r.trace);
        EXPECT_EQ(r.date, kNoDate) << "field " << field;
    }
    // A slot the firmware left empty.
    Ident id;
    // An empty string is never stored, so the slot looks the same as one no structure supplied.
    id.board_version = "";
    const Bytes table = ident_table(id).bytes();
    const Dated r = date_on(legacy_with(smbios3_for(table).bytes(), 0x100, table), DMI_BOARD_VERSION);
    expect_clean(r.trace);
    EXPECT_EQ(r.date, kNoDate);
}

TEST(DateOutputs, NullOutputsAreSkippedOnly)
{
    struct Want {
        bool y, m, d;
        sim::DateReading result;
    };
    // A -1 in the result marks an output that was passed as null and so kept its preset. The last
    // row leaves out all three and still expects true.
    for (const Want &w : {Want{false, true, true, {true, -1, 3, 15}}, Want{true, false, true, {true, 2024, -1, 15}},
                          Want{true, true, false, {true, 2024, 3, -1}}, Want{false, false, false, {true, -1, -1, -1}}}) {
        const Dated r = date_of("03/15/2024", DMI_BIOS_DATE, w.y, w.m, w.d);
        expect_clean(r.trace);
        EXPECT_EQ(r.date, w.result);
    }
}

TEST(DateOutputs, NoTableGivesFalseAndZeros)
{
    // A zeroed F segment has no entry point, so the scan stores nothing. The outputs must be
    // overwritten with 0 and not keep their -1.
    const Dated r = date_on(legacy(Bytes(sim::kFsegSize, 0)));
    expect_clean(r.trace);
    EXPECT_EQ(r.date, kNoDate);
}

}  // namespace
