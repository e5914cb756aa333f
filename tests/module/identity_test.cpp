// The identity store: which structure fills which slot, first-wins,
// allocation failure and retry, and the release at the end of boot.
#include "machine.h"

namespace {

using namespace mt;

// `formatted` starts after the four-byte header, so its first byte is at offset 4 of the
// structure. A length of -1 leaves the length byte to be worked out; other values let a test
// declare one that disagrees with the contents.
fw::Structure raw(uint8_t type, Bytes formatted, std::vector<std::string> strings, int length = -1)
{
    fw::Structure s;
    s.type = type;
    s.formatted = std::move(formatted);
    s.strings = std::move(strings);
    s.length_override = length;
    return s;
}

// Boots a legacy machine whose SMBIOS 3 table holds `structures` (and an end-of-table).
sim::Trace boot_table(std::vector<fw::Structure> structures, const std::function<void(sim::Config &)> &tweak = {},
                      const std::function<void()> &extra = {})
{
    // The end marker is added here, so callers list only the structures they care about.
    structures.push_back(fw::end_of_table());
    const Bytes table = table_bytes(structures);
    sim::Config cfg = legacy_with(smbios3_for(table).bytes(), 0x100, table);
    // Runs once the memory is laid out and before the boot, so a test can adjust the finished
    // configuration, such as which allocation fails.
    if (tweak)
        tweak(cfg);
    return boot(cfg, extra);
}

struct Case {
    const char *name;
    std::vector<fw::Structure> structures;
    std::map<int, std::string> ident;
};

// Keys are slot numbers: 1 to 3 come from the BIOS structure (type 0), 4 to 6 from the system
// (type 1) and 7 to 9 from the board (type 2). A slot absent from the map must stay empty.
std::vector<Case> cases()
{
    // String numbers count from 1. In StringNumberPastLastString the bytes 1, 3, 9 select
    // "Vendor", "Version" and nothing, since there are only three strings. In
    // NumberByteAtOrPastLengthGivesNoString the structure is 5 bytes long, so offset 5 is already
    // the \x02 that opens the first string; taken for a number, it would wrongly put "Second" in
    // slot 5. The next case is one byte longer, and there offset 5 does count.
    return {
        {"AllNineSlots",
         {fw::bios("V", "1.2", "01/02/2003"), fw::system("SV", "P", "PV"), fw::board("BV", "BN", "BVer")},
         {{1, "V"}, {2, "1.2"}, {3, "01/02/2003"}, {4, "SV"}, {5, "P"}, {6, "PV"}, {7, "BV"}, {8, "BN"}, {9, "BVer"}}},
        {"LaterBiosFillsOnlyEmptySlots",
         {fw::bios("First", "", "01/01/2001"), fw::bios("Second", "2.0", "02/02/2002")},
         {{1, "First"}, {2, "2.0"}, {3, "01/01/2001"}}},
        {"FirstSystemWins", {fw::system("A", "Alpha", "1"), fw::system("B", "Beta", "2")},
         {{4, "A"}, {5, "Alpha"}, {6, "1"}}},
        {"StringNumberPastLastString", {raw(1, {1, 3, 9}, {"Vendor", "Product", "Version"})},
         {{4, "Vendor"}, {5, "Version"}}},
        {"EmptyStringSetYieldsNothing", {raw(2, {1, 2, 3}, {})}, {}},
        {"EmptyFirstStringEndsTheSet", {raw(1, {1, 2, 0}, {"", "Product"})}, {}},
        {"TrailingBlanksKept", {fw::system("Dell Inc.   ", " Precision ", "A00 ")},
         {{4, "Dell Inc.   "}, {5, " Precision "}, {6, "A00 "}}},
        {"OtherTypesIgnored", {raw(3, {1, 2, 3}, {"a", "b", "c"}), raw(11, {1}, {"oem"}), raw(126, {1, 2}, {"x", "y"})},
         {}},
        {"BoardBytesAreFourFiveSix", {raw(2, {3, 2, 1, 4}, {"one", "two", "three", "four"})},
         {{7, "three"}, {8, "two"}, {9, "one"}}},
        {"BiosDateIsByteEight", {raw(0, {1, 2, 0, 0, 3}, {"ven", "ver", "date"})}, {{1, "ven"}, {2, "ver"}, {3, "date"}}},
        // The number byte at offset 5 lies in the string set, not the formatted area.
        {"NumberByteAtOrPastLengthGivesNoString", {raw(1, {1}, {"\x02V", "Second", "Third"})}, {{4, "\x02V"}}},
        {"NumberByteAtLengthMinusOneCounts", {raw(1, {1, 2}, {"\x03V", "Second", "Third"})},
         {{4, "\x03V"}, {5, "Second"}}},
        {"LengthBelowHeaderGivesNoString", {raw(0, {}, {"\x01\x01\x01\x01"}, 2)}, {}},
    };
}

class Decode : public ::testing::TestWithParam<Case> {};

// Compares whole maps, so a slot filled by mistake fails just as a missing one does.
TEST_P(Decode, FillsSlots)
{
    const sim::Trace t = boot_table(GetParam().structures);
    expect_clean(t);
    EXPECT_EQ(ident_of(t), GetParam().ident);
}

INSTANTIATE_TEST_SUITE_P(Structures, Decode, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

const std::string kOom = "<0>dmi_save_ident: out of memory.\n";

// Allocations in slot order: vendor, version, date of the BIOS, then the system's.
TEST(IdentityAlloc, FailedSlotRetriedByLaterStructure)
{
    // The fifth allocation is for "Prod One", after V, 1.0, d and SV. Its slot stays empty, so the
    // second system structure fills it with "Prod Two", while "Other" and "2" find their slots
    // taken.
    const sim::Trace t = boot_table({fw::bios("V", "1.0", "d"), fw::system("SV", "Prod One", "1"),
                                     fw::system("Other", "Prod Two", "2")},
                                    [](sim::Config &c) { c.fail_alloc_nth = 5; });
    expect_clean(t);
    EXPECT_EQ(std::count(t.log.begin(), t.log.end(), kOom), 1);
    const auto id = ident_of(t);
    EXPECT_EQ(id.at(DMI_SYS_VENDOR), "SV");
    EXPECT_EQ(id.at(DMI_PRODUCT_NAME), "Prod Two");
    EXPECT_EQ(id.at(DMI_PRODUCT_VERSION), "1");
}

TEST(IdentityAlloc, EveryFailureLoggedOnceSlotStaysEmpty)
{
    // "Prod" and "Prod" both need 5 bytes, and so does nothing else here.
    const sim::Trace t = boot_table({fw::system("SV", "Prod", "1"), fw::system("Other", "Prod", "2")},
                                    [](sim::Config &c) { c.fail_alloc_size = 5; });
    expect_clean(t);
    // The first failure leaves the product slot empty, so the second structure tries again and
    // fails too: two messages. "SV" needs 3 bytes and "1" needs 2, and both succeed.
    EXPECT_EQ(std::count(t.log.begin(), t.log.end(), kOom), 2);
    EXPECT_EQ(ident_of(t), (std::map<int, std::string>{{4, "SV"}, {6, "1"}}));
}

TEST(IdentityAlloc, CopiesAreExactSizeFromTheBootHeap)
{
    const sim::Trace t = boot_table({fw::system("Vendor", "", "")});
    expect_clean(t);
    std::vector<std::pair<uint64_t, uint64_t>> allocs;
    for (const sim::Event &e : t.events)
        if (e.kind == sim::Event::Alloc)
            allocs.emplace_back(e.a, e.b);
    // "Vendor" takes 6 characters and a terminator, 7 bytes in all. The two empty strings make no
    // allocation, so this is the only entry.
    EXPECT_EQ(allocs, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 128}}));
}

TEST(IdentityRelease, TenReleasesInSlotOrder)
{
    const sim::Trace t = boot_table({fw::system("SV", "P", ""), fw::board("BV", "", "")});
    expect_clean(t);
    const sim::Identity id = sim::released_identity(t);
    // The slots are compared by position below, so the number of releases has to be right first.
    // Slot 0 takes part although no structure fills it.
    ASSERT_EQ(id.releases, DMI_STRING_MAX);
    const std::vector<std::optional<std::string>> slots(id.slots.begin(), id.slots.end());
    const std::vector<std::optional<std::string>> want = {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                          "SV",         "P",          std::nullopt, "BV",
                                                          std::nullopt, std::nullopt};
    EXPECT_EQ(slots, want);
}

TEST(IdentityRelease, EmptyStoreMakesTenNullReleases)
{
    const sim::Trace t = boot(legacy(Bytes(sim::kFsegSize, 0)));
    expect_clean(t);
    int frees = 0;
    for (const sim::Event &e : t.events) {
        EXPECT_NE(e.kind, sim::Event::Alloc);
        if (e.kind == sim::Event::Free) {
            // An empty slot is released as a null pointer, recorded here as address 0.
            EXPECT_EQ(e.a, 0u);
            frees++;
        }
    }
    EXPECT_EQ(frees, 10);
}

// Matches any machine whose system vendor slot holds a string.
const dmi_system_id kAnyVendor[] = {
    {nullptr, "any vendor", {DMI_MATCH(DMI_SYS_VENDOR, "")}, nullptr},
    {nullptr, nullptr, {}, nullptr},
};

// After dmi_end_boot the store is empty: no date, no match, no freed memory read.
TEST(IdentityRelease, QueriesAfterEndBootFindNothing)
{
    // This machine does have an identity, so finding nothing afterwards shows that dmi_end_boot
    // emptied the store and not that the scan failed.
    const Bytes table = ident_table().bytes();
    const sim::Config cfg = legacy_with(smbios3_for(table).bytes(), 0x100, table);
    sim::DateReading date;
    // Starts at a value the check doesn't return, so a count of 0 proves that the query ran.
    int count = -1;
    const sim::Trace t = sim::run_here(cfg, [&] {
        dmi_scan_machine();
        dmi_end_boot();
        date = sim::get_date(DMI_BIOS_DATE);
        count = dmi_check_system(kAnyVendor);
    });
    expect_clean(t);
    EXPECT_EQ(date, (sim::DateReading{false, 0, 0, 0}));
    EXPECT_EQ(count, 0);
}

TEST(IdentityRelease, StoreEmptyBeforeScan)
{
    const Bytes table = ident_table().bytes();
    const sim::Config cfg = legacy_with(smbios3_for(table).bytes(), 0x100, table);
    // Matches and whether a date exists, before the scan and after it.
    std::pair<int, bool> before{-1, true}, after{-1, false};
    const sim::Trace t = sim::run_here(cfg, [&] {
        // All outputs are null because only the return value matters here, namely whether the slot
        // holds a string.
        before = {dmi_check_system(kAnyVendor), dmi_get_date(DMI_BIOS_DATE, nullptr, nullptr, nullptr) != 0};
        dmi_scan_machine();
        after = {dmi_check_system(kAnyVendor), dmi_get_date(DMI_BIOS_DATE, nullptr, nullptr, nullptr) != 0};
        dmi_end_boot();
    });
    EXPECT_EQ(t.fault, "");
    // Both pairs were preset to the opposite of what is expected, so these checks also fail if the
    // queries never ran.
    EXPECT_EQ(before, std::make_pair(0, false));
    EXPECT_EQ(after, std::make_pair(1, true));
}

}  // namespace
