// The table location service: what EFI start-up records, and each kind of
// table handed out once, on EFI and on legacy machines.
#include "machine.h"

namespace {

using namespace mt;

// The values expose lost or altered bits: kAddr3 needs more than 32 bits, and kAddr2 has bit 31
// set, so a truncated or sign-extended address would not compare equal.
constexpr uint64_t kAddr3 = 0x123456789AULL;
constexpr uint32_t kLen3 = 0x4321;
constexpr uint32_t kAddr2 = 0x87654321;
constexpr uint16_t kLen2 = 0x1234;

// With the defaults this is a sound record. Cases change one argument to reach a limit, such as
// length 23, one below the smallest accepted.
Bytes sm3(uint8_t length = 24, uint32_t max_size = kLen3, uint64_t address = kAddr3)
{
    fw::Smbios3Ep e;
    e.length = length;
    e.max_size = max_size;
    e.address = address;
    return e.bytes();
}
Bytes dmi(uint32_t address = kAddr2, uint16_t size = kLen2)
{
    fw::DmiEp e;
    e.address = address;
    e.size = size;
    e.num_structures = 3;
    return e.bytes();
}
// The address and size belong to the embedded _DMI_ record, which is why a sound one is reported
// as kind "DMI".
Bytes sm2(uint8_t length = 31, uint16_t size = kLen2)
{
    fw::SmbiosEp e;
    e.length = length;
    e.dmi.address = kAddr2;
    e.dmi.size = size;
    return e.bytes();
}

// The embedded record's anchor spoiled, both checksums right.
Bytes embedded_anchor_wrong()
{
    Bytes b = sm2();
    b[fw::smbios_eps::dmi + 1] = 'd';  // "_dMI_"
    fw::fix_checksum(b, fw::smbios_eps::dmi, fw::dmi_eps::bytes, kSmDmiChecksum);
    // Must follow the embedded fix: the outer sum covers the embedded record's bytes, including
    // the checksum just written. In the other order the outer record would be rejected for its sum
    // and not for the anchor.
    fw::fix_checksum(b, 0, fw::smbios_eps::bytes, kSmChecksum);
    return b;
}

const sim::TableHandout kV3{"SMBIOSv3", kAddr3, kLen3};
const sim::TableHandout kDmi{"DMI", kAddr2, kLen2};

// One call of dmi_efi_get_table; each entry point readable for exactly its bytes.
struct EfiCall {
    // An empty optional is passed as a null pointer, meaning the firmware offers no such entry
    // point.
    std::optional<Bytes> smbios, smbios3;
};

// Records the EFI calls, then asks four times: the tables handed out before
// the first null answer. That answer and every later one must be null and
// leave the outputs as they were.
std::vector<sim::TableHandout> locate(const sim::Config &cfg, const std::vector<EfiCall> &calls)
{
    // Two more queries than there are kinds of table, so the null answer is seen to repeat even
    // after both were handed out.
    constexpr int kQueries = 4;
    // A marker no case uses as an address or length, and small enough for the 32-bit length, so
    // any write to the outputs shows.
    constexpr uint64_t kUntouched = 0x5EED;
    struct Answer {
        const char *kind;
        paddr_t base;
        u32 len;
    };
    std::vector<Answer> answers;
    const sim::Trace t = sim::run_here(cfg, [&] {
        for (const EfiCall &c : calls) {
            const void *s = c.smbios ? sim::strict_bytes(c.smbios->data(), c.smbios->size()) : nullptr;
            const void *s3 = c.smbios3 ? sim::strict_bytes(c.smbios3->data(), c.smbios3->size()) : nullptr;
            dmi_efi_get_table(s, s3);
        }
        // Appears in the trace as a Mark event, the one kind the check below lets through.
        sim::mark("queries");
        for (int i = 0; i < kQueries; i++) {
            Answer a{nullptr, kUntouched, kUntouched};
            a.kind = dmi_get_table(&a.base, &a.len);
            answers.push_back(a);
        }
    });
    expect_clean(t);
    // Neither operation maps, allocates or logs anything.
    for (const sim::Event &e : t.events)
        EXPECT_TRUE(e.kind == sim::Event::Mark) << "event kind " << int(e.kind);
    std::vector<sim::TableHandout> r;
    size_t i = 0;
    // The first null answer splits the list: entries before it are tables, entries from it on must
    // be null and untouched.
    for (; i < answers.size() && answers[i].kind; i++)
        r.push_back({answers[i].kind, answers[i].base, answers[i].len});
    // Fails when all four answers were tables, which would mean that some kind was handed out more
    // than once.
    EXPECT_LT(i, answers.size()) << "no null answer after " << i << " tables";
    for (; i < answers.size(); i++) {
        EXPECT_EQ(answers[i].kind, nullptr) << "answer " << i << " after a null one";
        EXPECT_EQ(answers[i].base, kUntouched) << "answer " << i << " wrote its base";
        EXPECT_EQ(answers[i].len, kUntouched) << "answer " << i << " wrote its length";
    }
    return r;
}

sim::Config efi_machine()
{
    // A sound _DMI_ record in the F segment, which an EFI machine never looks at.
    sim::Config c = legacy(fw::fseg_with(dmi(0x1000, 0x10), 0x100));
    // If the flag were ignored, the answers would contain the F segment's table at 0x1000 with
    // length 0x10.
    c.efi_enabled = true;
    return c;
}

struct EfiCase {
    const char *name;
    std::vector<EfiCall> calls;
    std::vector<sim::TableHandout> answers;  // before the first null one
};

// SMBIOSv3 is answered before DMI whatever the order of recording. Within one call a sound _SM3_
// record wins and the _SM_ record is used only if the first is unsound. A zero size does not make
// a record unsound, so sm3(24, 0) is still chosen over sm2() and then yields no table. Checksums
// cover the declared length: spoiling byte 33 of a 40-byte record makes it fall back.
std::vector<EfiCase> efi_cases()
{
    const std::vector<sim::TableHandout> none;
    return {
        {"BothKindsDmiRecordedFirst", {{sm2(), {}}, {{}, sm3()}}, {kV3, kDmi}},
        {"BothKindsSm3RecordedFirst", {{{}, sm3()}, {sm2(), {}}}, {kV3, kDmi}},
        {"NothingRecorded", {{{}, {}}}, none},
        {"NoCall", {}, none},
        {"OneCallRecordsOnlySm3", {{sm2(), sm3()}}, {kV3}},
        {"Sm3MaxSizeZeroHidesBoth", {{sm2(), sm3(24, 0)}}, none},
        {"Sm3AnchorWrongFallsBack", {{sm2(), set_fixed(sm3(), 1, 's', fw::smbios3_eps::bytes, kSm3Checksum)}}, {kDmi}},
        {"Sm3Length23FallsBack", {{sm2(), sm3(23)}}, {kDmi}},
        {"Sm3ChecksumWrongFallsBack", {{sm2(), spoil(sm3(), kSm3Checksum)}}, {kDmi}},
        {"Sm3LongRecordChecksumOverDeclaredLength", {{{}, set_fixed(sm3(40), 33, 0x77, 40, kSm3Checksum)}}, {kV3}},
        {"Sm3LongRecordTailSpoiled", {{sm2(), spoil(set_fixed(sm3(40), 33, 0x77, 40, kSm3Checksum), 33)}}, {kDmi}},
        {"Sm2OuterChecksumWrong", {{spoil(sm2(), kSmChecksum), {}}}, none},
        {"Sm2Length30", {{sm2(30), {}}}, none},
        {"Sm2AnchorWrong", {{set_fixed(sm2(), 2, 'N', fw::smbios_eps::bytes, kSmChecksum), {}}}, none},
        {"Sm2EmbeddedAnchorWrong", {{embedded_anchor_wrong(), {}}}, none},
        {"Sm2EmbeddedChecksumWrong", {{set_fixed(spoil(sm2(), kSmDmiChecksum), 0, '_', fw::smbios_eps::bytes, kSmChecksum), {}}}, none},
        {"Sm2LongRecordAccepted", {{set_fixed(sm2(40), 35, 0x42, 40, kSmChecksum), {}}}, {kDmi}},
        {"Sm2TableSizeZeroHidden", {{sm2(31, 0), {}}}, none},
        {"LaterUnsoundCallKeepsRecord", {{sm2(), {}}, {spoil(sm2(), kSmChecksum), spoil(sm3(), kSm3Checksum)}}, {kDmi}},
    };
}

class EfiLocation : public ::testing::TestWithParam<EfiCase> {};

TEST_P(EfiLocation, HandsOutRecordedTables)
{
    // `locate` itself checks the null answers, so only the tables before them are compared.
    EXPECT_EQ(locate(efi_machine(), GetParam().calls), GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(Records, EfiLocation, ::testing::ValuesIn(efi_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct LegacyCase {
    const char *name;
    // Offset in the F segment and the bytes placed there.
    std::vector<std::pair<size_t, Bytes>> eps;
    std::vector<sim::TableHandout> answers;  // before the first null one
};

// Here the lower address is handed out first, and a zero size does not hide a table as it does on
// EFI. An _SM_ record counts only through its embedded _DMI_ record, so a bad outer checksum does
// not matter. At 0xFFE0 there are 32 bytes left: an _SM3_ record of length 32 is accepted and one
// of 33 is not.
std::vector<LegacyCase> legacy_cases()
{
    // Differs from kDmi in address and length, so the answer shows which of two _DMI_ records was
    // taken.
    const sim::TableHandout other_dmi{"DMI", 0x1000, 0x10};
    return {
        {"NoRecord", {}, {}},
        {"DmiSizeZeroHandedOut", {{0x100, dmi(kAddr2, 0)}}, {{"DMI", kAddr2, 0}}},
        {"OnlySm3", {{0x100, sm3()}}, {kV3}},
        {"TwoDmiLowerOnly", {{0x200, dmi()}, {0x800, dmi(0x1000, 0x10)}}, {kDmi}},
        {"Smbios2EmbeddedRecordOuterUnexamined", {{0x100, spoil(sm2(), kSmChecksum)}}, {kDmi}},
        {"DmiInLast16Bytes", {{0xFFF0, dmi()}}, {kDmi}},
        {"Sm3Length32At32BeforeEnd", {{0xFFE0, sm3(32)}}, {kV3}},
        {"Sm3Length33At32BeforeEnd", {{0xFFE0, cut(sm3(33), 0xFFE0)}}, {}},
        {"Sm3InLast16BytesNeverExamined", {{0xFFF0, cut(sm3(), 0xFFF0)}}, {}},
        {"Sm3Length23", {{0x100, sm3(23)}}, {}},
        {"Sm3LowerGoesFirst", {{0x100, sm3()}, {0x400, dmi()}}, {kV3, kDmi}},
        {"DmiLowerGoesFirst", {{0x100, dmi()}, {0x400, sm3()}}, {kDmi, kV3}},
        {"Sm3MaxSizeZeroStillHandedOut", {{0x100, sm3(24, 0)}}, {{"SMBIOSv3", kAddr3, 0}}},
        {"DmiChecksumWrong", {{0x100, spoil(dmi(), kDmiChecksum)}, {0x300, dmi(0x1000, 0x10)}}, {other_dmi}},
    };
}

class LegacyLocation : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyLocation, ScansByAddress)
{
    Bytes fseg(sim::kFsegSize, 0);
    // `put` grows the buffer when bytes run past its end, so cases near the top pass their records
    // through `cut` to keep the segment at its size.
    for (auto &[at, ep] : GetParam().eps)
        put(fseg, at, ep);
    EXPECT_EQ(locate(legacy(fseg), {}), GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(Regions, LegacyLocation, ::testing::ValuesIn(legacy_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Location, LegacyIgnoresWhatEfiStartUpRecorded)
{
    // The F segment is empty, so a table in the answer could only come from the two EFI calls made
    // first.
    EXPECT_EQ(locate(legacy(Bytes(sim::kFsegSize, 0)), {{sm2(), {}}, {{}, sm3()}}), std::vector<sim::TableHandout>{});
}

// The scan and the location service keep their own state: scanning first changes nothing.
TEST(Location, IndependentOfTheBootScan)
{
    const Bytes table = ident_table().bytes();
    Bytes fseg = fw::fseg_with(smbios3_for(table).bytes(), 0x100);
    // Placed below the SMBIOS 3 entry point at 0x100, so DMI is expected first. The 4 counts the
    // BIOS, system, board and end-of-table structures. Pointing at kTable2 lets the answers be
    // told apart by address although both tables have the same bytes.
    put(fseg, 0x40, dmi_for(table, 4, kTable2).bytes());
    const sim::Trace t = boot(legacy(fseg, {{kTable, table}, {kTable2, table}}));
    expect_clean(t);
    const std::vector<sim::TableHandout> want = {{"DMI", kTable2, uint32_t(table.size())},
                                                 {"SMBIOSv3", kTable, uint32_t(table.size())}};
    // Both tables are still handed out after a complete scan, so the scan has not used up the
    // location service's answers.
    EXPECT_EQ(t.answers.tables, want);
    // The scan walked the SMBIOS 3 table, whatever the location service said first.
    EXPECT_EQ(t.log, std::vector<std::string>{"<2>SMBIOS 3.0 present.\n"});
}

}  // namespace
