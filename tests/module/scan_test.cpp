// Entry points and the legacy scan of the F segment: which record is found,
// which table is walked, and the presence/absence lines word for word.
#include "machine.h"

namespace {

using namespace mt;

const Ident kIdA{.product = "Widget A"};
const Ident kIdB{.product = "Widget B"};
Bytes tableA() { return ident_table(kIdA).bytes(); }
Bytes tableB() { return ident_table(kIdB).bytes(); }
// The sizes are taken from the generated tables, so the expected map requests follow a change to
// an identity. The constants depend on kIdA and kIdB having been initialised above them, so keep
// that order.
const uint64_t kSizeA = tableA().size(), kSizeB = tableB().size();

// The two nibbles of the revision byte become the two numbers in the log line: 0x24 gives "2.4",
// 0x2A gives "2.10", and 0 leaves the version out altogether.
Bytes dmiA(uint8_t revision = 0x28) { return dmi_for(tableA(), 4, kTable, revision).bytes(); }
Bytes dmiB() { return dmi_for(tableB(), 4, kTable2).bytes(); }
Bytes sm3B(uint8_t length = 24)
{
    fw::Smbios3Ep e = smbios3_for(tableB(), kTable2);
    // Set before bytes() builds the record, so that the record is made for the declared length.
    // The cases with 32 and 255 are accepted, which needs a checksum that holds over that many
    // bytes.
    e.length = length;
    return e.bytes();
}
// The DMI record sits 16 bytes into the SMBIOS 2 one. With the outer record at 0x100 it lies at
// 0x110, itself a grid position, so the scan can find it without looking at the outer anchor,
// length or checksum.
Bytes smbios2A(uint8_t length = 31, uint8_t revision = 0x28)
{
    fw::SmbiosEp e;
    e.length = length;
    e.dmi = dmi_for(tableA(), 4, kTable, revision);
    return e.bytes();
}

struct Case {
    const char *name;
    // A record too long for the space behind its offset has to be trimmed with cut() first, as
    // FindsWalksAndLogs expects the segment to keep its size.
    std::vector<std::pair<size_t, Bytes>> eps;  // F segment offset -> record
    std::vector<std::string> log;
    std::vector<MapReq> maps;
    std::map<int, std::string> ident;
    // Left empty by cases that need no injected failure. It runs last, on the finished
    // configuration.
    std::function<void(sim::Config &)> tweak = {};
};

const std::vector<Case> &cases()
{
    // The third member says whether the request was refused. These two are the successful walks;
    // cases with a refused mapping spell out their own entry with true.
    const MapReq mapA{kTable, kSizeA, false}, mapB{kTable2, kSizeB, false};
    const auto A = slots_of(kIdA), B = slots_of(kIdB);
    // Position cases turn on where the declared length ends. From 0xFFE0, 32 bytes end exactly at
    // 0x10000 and fit, while 33 do not; from 0xFF00, 255 bytes fit, but from 0xFF10 they would run
    // to 0x1000F. An SMBIOS 3 record wins over a DMI one at a lower or higher address, and once it
    // is chosen a failed mapping does not lead back to the DMI record.
    static const std::vector<Case> c = {
        {"DmiRevisionIsBcd", {{0x100, dmiA(0x24)}}, {"<2>DMI 2.4 present.\n"}, {mapA}, A},
        {"DmiRevisionNibblesPrintAsDecimal", {{0x100, dmiA(0x2A)}}, {"<2>DMI 2.10 present.\n"}, {mapA}, A},
        {"DmiRevisionZero", {{0x100, dmiA(0)}}, {"<2>DMI present.\n"}, {mapA}, A},
        {"DmiChecksumOffByOne", {{0x100, spoil(dmiA(), kDmiChecksum)}}, {kNotPresent}, {}, {}},
        {"DmiAnchorWrong", {{0x100, set_fixed(dmiA(), 4, 'X', fw::dmi_eps::bytes, kDmiChecksum)}}, {kNotPresent}, {}, {}},
        {"DmiOffTheGrid", {{0x108, dmiA()}}, {kNotPresent}, {}, {}},
        {"DmiWithSizeZeroIsPassedOver",
         {{0x100, dmi_for({}, 4, kTable).bytes()}, {0x200, dmiB()}}, {kDmi28}, {mapB}, B},
        {"LowerDmiWins", {{0x300, dmiA()}, {0x200, dmiB()}}, {kDmi28}, {mapB}, B},
        {"DmiAtFinalPosition", {{0xFFF0, dmiA()}}, {kDmi28}, {mapA}, A},
        {"Sm3PreferredToLowerDmi", {{0x100, dmiA()}, {0x8000, sm3B()}}, {kSmbios30}, {mapB}, B},
        {"Sm3PreferredToHigherDmi", {{0x100, sm3B()}, {0xFFF0, dmiA()}}, {kSmbios30}, {mapB}, B},
        {"Sm3AtRegionStart", {{0x0, sm3B()}}, {kSmbios30}, {mapB}, B},
        {"Sm3Length32At32BeforeEnd", {{0xFFE0, sm3B(32)}}, {kSmbios30}, {mapB}, B},
        {"Sm3Length33At32BeforeEndDoesNotFit", {{0x100, dmiA()}, {0xFFE0, cut(sm3B(33), 0xFFE0)}}, {kDmi28}, {mapA}, A},
        {"Sm3AtFinalPositionNotExamined", {{0x100, dmiA()}, {0xFFF0, cut(sm3B(), 0xFFF0)}}, {kDmi28}, {mapA}, A},
        {"Sm3Length255At256BeforeEnd", {{0xFF00, sm3B(255)}}, {kSmbios30}, {mapB}, B},
        {"Sm3Length255At240BeforeEndRejectedSearchGoesOn",
         {{0xFF10, cut(sm3B(255), 0xFF10)}, {0xFFC0, sm3B()}}, {kSmbios30}, {mapB}, B},
        {"Sm3Length23Invalid", {{0x100, sm3B(23)}}, {kNotPresent}, {}, {}},
        {"Sm3ChecksumOffByOne", {{0x100, spoil(sm3B(), kSm3Checksum)}}, {kNotPresent}, {}, {}},
        {"Sm3AnchorWrong", {{0x100, set_fixed(sm3B(), 3, '4', fw::smbios3_eps::bytes, kSm3Checksum)}}, {kNotPresent}, {}, {}},
        {"Sm3ChecksumCoversDeclaredTail", {{0x100, set_fixed(sm3B(40), 30, 0x5A, 40, kSm3Checksum)}}, {kSmbios30}, {mapB}, B},
        {"Sm3TailByteSpoiled", {{0x100, spoil(set_fixed(sm3B(40), 30, 0x5A, 40, kSm3Checksum), 30)}}, {kNotPresent}, {}, {}},
        {"Sm3TableUnmappableDmiNeverTried",
         {{0x100, dmiA()}, {0x200, sm3B()}}, {kSmbios30, kNotPresent}, {{kTable2, kSizeB, true}}, {},
         [](sim::Config &c) { c.refuse_map_at = {kTable2}; }},
        {"Smbios2WalkedThroughEmbeddedDmi", {{0x100, smbios2A()}}, {kDmi28}, {mapA}, A},
        {"Smbios2OuterChecksumNotExamined", {{0x100, spoil(smbios2A(), kSmChecksum)}}, {kDmi28}, {mapA}, A},
        {"Smbios2OuterLength30NotExamined", {{0x100, smbios2A(30)}}, {kDmi28}, {mapA}, A},
        {"Smbios2RevisionZeroSaysDmiPresent", {{0x100, smbios2A(31, 0)}}, {"<2>DMI present.\n"}, {mapA}, A},
        {"Smbios2EmbeddedChecksumBad", {{0x100, set_fixed(spoil(smbios2A(), kSmDmiChecksum), 0, '_', fw::smbios_eps::bytes, kSmChecksum)}}, {kNotPresent}, {}, {}},
        {"DmiNoStructuresStillSucceeds", {{0x100, dmi_for(tableA(), 0, kTable).bytes()}}, {kDmi28}, {mapA}, {}},
        {"DmiTableShorterThanHeader",
         {{0x100, dmi_for(Bytes(3, 0), 4, kTable).bytes()}}, {kDmi28}, {{kTable, 3, false}}, {}},
        {"NoEntryPoint", {}, {kNotPresent}, {}, {}},
        {"DmiTableUnmappable", {{0x100, dmiA()}}, {kDmi28, kNotPresent}, {{kTable, kSizeA, true}}, {},
         [](sim::Config &c) { c.refuse_map_nth = 1; }},
    };
    return c;
}

class Scan : public ::testing::TestWithParam<Case> {};

TEST_P(Scan, FindsWalksAndLogs)
{
    const Case &c = GetParam();
    // Zero filler carries no anchor, so whatever the scan finds comes from the records of the
    // case.
    Bytes fseg(sim::kFsegSize, 0);
    for (auto &[at, ep] : c.eps)
        put(fseg, at, ep);
    ASSERT_EQ(fseg.size(), sim::kFsegSize);
    // Both tables are in memory whatever the case, so walking the wrong one shows up as the other
    // product's identity and not just as a failed mapping.
    sim::Config cfg = legacy(fseg, {{kTable, tableA()}, {kTable2, tableB()}});
    // Calling an empty std::function throws, hence the test first.
    if (c.tweak)
        c.tweak(cfg);

    const sim::Trace t = boot(cfg);
    expect_clean(t);
    // Whole lists are compared, so an extra line or an additional mapping fails the case just as a
    // missing one does.
    EXPECT_EQ(t.log, c.log);
    EXPECT_EQ(maps_of(t), c.maps);
    EXPECT_EQ(ident_of(t), c.ident);
}

// The case name becomes the suffix of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Legacy, Scan, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Every 16-byte position can hold the record that is walked.
TEST(ScanGrid, Sm3AcceptedAtEveryPositionUpTo32BeforeEnd)
{
    // Each position boots a machine of its own.
    for (size_t at : {size_t(0x0), size_t(0x10), size_t(0x7770), size_t(0xFFD0), size_t(0xFFE0)}) {
        // The 24-byte record placed at 0xFFE0 ends at 0xFFF8, still inside the segment.
        const sim::Trace t = boot(legacy(fw::fseg_with(sm3B(), at), {{kTable2, tableB()}}));
        expect_clean(t);
        EXPECT_EQ(t.log, std::vector<std::string>{kSmbios30}) << "at 0x" << std::hex << at;
        EXPECT_EQ(ident_of(t), slots_of(kIdB)) << "at 0x" << std::hex << at;
    }
}

// The built-in table is matched only once a table was mapped and walked.
TEST(ScanQuirks, BuiltInTableRunsOnlyAfterAWalk)
{
    Ident ibm{.board_vendor = "IBM", .board_name = "2629H1G"};
    const Bytes table = ident_table(ibm).bytes();
    const sim::Trace walked = boot(legacy_with(dmi_for(table, 4).bytes(), 0x40, table));
    expect_clean(walked);
    // The quirk has no log line to look for, so its effect on ACPI is what shows that it ran.
    EXPECT_TRUE(walked.acpi_disabled);

    // Same table, but its mapping is refused: the quirk never runs.
    sim::Config refused = legacy_with(dmi_for(table, 4).bytes(), 0x40, table);
    refused.refuse_map_at = {kTable};
    const sim::Trace t = boot(refused);
    expect_clean(t);
    EXPECT_FALSE(t.acpi_disabled);
    // The "present" line is logged from the entry point before the table is mapped, so a refused
    // mapping leaves both lines in the log.
    EXPECT_EQ(t.log, (std::vector<std::string>{kDmi28, kNotPresent}));
}

}  // namespace
