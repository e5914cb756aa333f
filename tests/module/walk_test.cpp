// The structure table walk: its limits (structure count, end-of-table,
// whole header, string set closed inside the table) and damaged tables.
#include "machine.h"

namespace {

using namespace mt;

// The one identity behind all the structures and expectations below: the builders put its strings
// in a table, and slots() takes the expected text from it, so both sides agree.
const Ident kId;
fw::Structure B() { return fw::bios(kId.bios_vendor, kId.bios_version, kId.bios_date); }
fw::Structure S() { return fw::system(kId.sys_vendor, kId.product, kId.product_version); }
fw::Structure Bd() { return fw::board(kId.board_vendor, kId.board_name, kId.board_version); }
fw::Structure E() { return fw::end_of_table(); }

// The identity slots a walk over the BIOS / system / board structures fills.
std::map<int, std::string> slots(bool bios, bool system, bool board)
{
    // Starts from the full slot map and keeps the part whose structures the walk should reach.
    // Slots up to 3 belong to the BIOS structure, 4 to 6 to the system and 7 upwards to the board,
    // so slots(1, 1, 0) ends at slot 6.
    std::map<int, std::string> r, all = slots_of(kId);
    for (auto &[slot, text] : all)
        if ((slot <= 3 && bios) || (slot >= 4 && slot <= 6 && system) || (slot >= 7 && board))
            r[slot] = text;
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}
Bytes drop_tail(Bytes b, size_t n)
{
    // n must not exceed the size: the subtraction is unsigned and would wrap to a huge resize.
    b.resize(b.size() - n);
    return b;
}
fw::Structure with_length(fw::Structure s, int length)
{
    s.length_override = length;
    return s;
}

enum class Kind { Dmi, Sm3 };

struct Case {
    const char *name;
    Bytes table;
    Kind kind;
    // -1 in the Sm3 cases, where the test does not read it.
    int num;          // structure count of a _DMI_ record
    // Signed, so a case can declare less or more than the bytes present; the table itself stays as
    // built.
    long len_delta;   // declared length minus the table's byte count
    std::map<int, std::string> ident;
};

std::vector<Case> cases()
{
    // Two zero structures of two bytes each. With a count of 3 they use up two and the system
    // structure is the third, so its slots fill; with a count of 2 nothing is left for it.
    const Bytes zero4(4, 0);
    // The edge cases differ by single bytes. The three bytes 01 1B 00 are one short of a four-byte
    // header. A delta of -1 leaves the last closing NUL of S outside the declared length, so S is
    // dropped. LengthReachingLenMinusOneEndsWalk takes Bd out of the declared length, so S, whose
    // length is its size less one, reaches exactly len - 1.
    return {
        {"DmiCountLimitsWalk", table_bytes({B(), S(), Bd(), E()}), Kind::Dmi, 2, 0, slots(1, 1, 0)},
        {"DmiCountLimitsWalkWithoutEndOfTable", table_bytes({B(), S(), Bd()}), Kind::Dmi, 2, 0, slots(1, 1, 0)},
        {"DmiCountZeroDecodesNothing", table_bytes({B(), S(), Bd(), E()}), Kind::Dmi, 0, 0, {}},
        {"DmiCountBeyondEndOfTableStopsThere", table_bytes({B(), E(), S()}), Kind::Dmi, 3, 0, slots(1, 0, 0)},
        {"DmiFullCount", table_bytes({B(), S(), Bd(), E()}), Kind::Dmi, 4, 0, slots(1, 1, 1)},
        {"Sm3StopsAtEndOfTable", table_bytes({B(), E(), S()}), Kind::Sm3, -1, 0, slots(1, 0, 0)},
        {"Sm3WalksUntilNoWholeHeaderLeft", cat({table_bytes({B(), S(), Bd()}), {0x01, 0x1B, 0x00}}), Kind::Sm3, -1, 0,
         slots(1, 1, 1)},
        {"Sm3LengthBelowHeaderDecodesNothing", table_bytes({B(), E()}), Kind::Sm3, -1, -long(table_bytes({B(), E()}).size()) + 3, {}},
        {"Sm3LengthZeroDecodesNothing", table_bytes({B(), E()}), Kind::Sm3, -1, -long(table_bytes({B(), E()}).size()), {}},
        {"StructureWithoutStringsIsStepped", table_bytes({fw::bios("", "", ""), S(), E()}), Kind::Sm3, -1, 0,
         slots(0, 1, 0)},
        {"ClosingNulsInsideTableDecoded", table_bytes({B(), S()}), Kind::Sm3, -1, 0, slots(1, 1, 0)},
        {"ClosingNulsAtLenMinusOneSkipped", table_bytes({B(), S()}), Kind::Sm3, -1, -1, slots(1, 0, 0)},
        {"ZeroHeaderIsLengthZeroStructureTwoBytesLong", cat({zero4, table_bytes({S(), E()})}), Kind::Dmi, 3, 0,
         slots(0, 1, 0)},
        {"ZeroHeaderCountsAsStructures", cat({zero4, table_bytes({S(), E()})}), Kind::Dmi, 2, 0, {}},
        {"LengthPastTableEndsWalk", table_bytes({B(), with_length(S(), 200), Bd()}), Kind::Sm3, -1, 0, slots(1, 0, 0)},
        {"LengthReachingLenMinusOneEndsWalk",
         table_bytes({B(), with_length(S(), int(S().bytes().size() - 1)), Bd()}), Kind::Dmi, 3, -long(Bd().bytes().size()),
         slots(1, 0, 0)},
        {"UnclosedStringSetSkipped", drop_tail(table_bytes({B(), S()}), 1), Kind::Sm3, -1, 0, slots(1, 0, 0)},
        {"MaxSizeBeyondBackedBytes", table_bytes({B(), S(), Bd()}), Kind::Sm3, -1, 100, slots(1, 1, 1)},
    };
}

class Walk : public ::testing::TestWithParam<Case> {};

TEST_P(Walk, VisitsWhatTheLimitsAllow)
{
    const Case &c = GetParam();
    // The sum is made in signed arithmetic because the delta may be negative: size + (-size + 3)
    // gives 3, and only then becomes unsigned.
    const uint64_t len = uint64_t(long(c.table.size()) + c.len_delta);
    Bytes ep;
    if (c.kind == Kind::Dmi) {
        fw::DmiEp e = dmi_for(c.table, uint16_t(c.num));
        // Overwrites the length after the entry point is built for the real table, so the count
        // and the length vary independently.
        e.size = uint16_t(len);
        ep = e.bytes();
    } else {
        fw::Smbios3Ep e = smbios3_for(c.table);
        e.max_size = uint32_t(len);
        ep = e.bytes();
    }
    const sim::Trace t = boot(legacy_with(ep, 0x100, c.table));
    expect_clean(t);
    // A walk cut short by its limits is silent: a second log line would mean that it was reported
    // as a failure.
    ASSERT_EQ(t.log.size(), 1u) << ::testing::PrintToString(t);  // the presence line only
    // The mapping must use the declared length as it stands, even when it is zero or larger than
    // the table.
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{kTable, len, false}}));
    EXPECT_EQ(ident_of(t), c.ident);
}

// The case names become test name suffixes, so googletest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, Walk, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WalkPresence, Sm3LineCarriesMajorAndMinor)
{
    const Bytes table = ident_table().bytes();
    fw::Smbios3Ep e = smbios3_for(table);
    // Two different digits, so a line with major and minor swapped would not match.
    e.major = 3;
    e.minor = 7;
    const sim::Trace t = boot(legacy_with(e.bytes(), 0x100, table));
    expect_clean(t);
    EXPECT_EQ(t.log, std::vector<std::string>{"<2>SMBIOS 3.7 present.\n"});
}

// A mapping refused for a zero-length table is still a failure of the walk.
TEST(WalkPresence, RefusedZeroLengthMappingFails)
{
    // The declared length is zero here too, but unlike in Sm3LengthZeroDecodesNothing the mapping
    // is refused. The presence line still comes first, then the failure line, and the request is
    // recorded with its last field true.
    fw::Smbios3Ep e = smbios3_for(Bytes{});
    sim::Config cfg = legacy_with(e.bytes(), 0x100, {});
    cfg.refuse_map_at = {kTable};
    const sim::Trace t = boot(cfg);
    expect_clean(t);
    EXPECT_EQ(t.log, (std::vector<std::string>{"<2>SMBIOS 3.0 present.\n", "<2>DMI not present.\n"}));
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{kTable, 0, true}}));
}

}  // namespace
