// The EFI boot path: the entry points at efi.smbios3 and efi.smbios, the
// fallback from SMBIOS 3 to SMBIOS 2.x, and the order of mappings (the
// strict host faults on any read through a mapping a later one replaced).
#include "machine.h"

namespace {

using namespace mt;

// The two identities differ in the product alone, which is enough to tell from the result which
// table was walked.
const Ident kIdA{.product = "Widget A"};  // the SMBIOS 2.x table, at kTable
const Ident kIdB{.product = "Widget B"};  // the SMBIOS 3 table, at kTable2
Bytes tableA() { return ident_table(kIdA).bytes(); }
Bytes tableB() { return ident_table(kIdB).bytes(); }
// Runs at start-up and reads `kIdA` and `kIdB`, so it has to stay below them: variables in a file
// are initialised in the order they are written.
const uint64_t kSizeA = tableA().size(), kSizeB = tableB().size();

Bytes sm3(uint8_t length = 24, uint8_t minor = 0)
{
    // Describes table B at `kTable2`. A length of 23 makes a record too short to accept, and 40
    // one with a tail beyond the usual 24 bytes.
    fw::Smbios3Ep e = smbios3_for(tableB(), kTable2);
    e.length = length;
    e.minor = minor;
    return e.bytes();
}
Bytes sm2(uint8_t length = 31, uint8_t revision = 0x28, uint8_t major = 2, uint8_t minor = 8)
{
    // Describes table A at `kTable`. The version is stored twice, as `major` and `minor` in the
    // outer record and as `revision` in the embedded one (0x28 for 2.8), so the cases can set them
    // apart.
    fw::SmbiosEp e;
    e.length = length;
    e.major = major;
    e.minor = minor;
    e.dmi = dmi_for(tableA(), 4, kTable, revision);
    return e.bytes();
}

// One boot with its full expected outcome. `log` and `maps` are compared in order and in full, so
// an extra line or mapping fails the case as surely as a missing one.
struct Case {
    const char *name;
    std::optional<Bytes> ep3, ep2;  // placed at the addresses below
    // A record given together with kAbsent is still placed in memory, but the firmware doesn't
    // announce it.
    uint64_t at3, at2;              // efi.smbios3, efi.smbios (sim::kAbsent: none)
    std::vector<std::string> log;
    std::vector<MapReq> maps;
    std::map<int, std::string> ident;
    // Used to make the host refuse mappings, either by address or by position in the sequence of
    // requests.
    std::function<void(sim::Config &)> tweak = {};
};

constexpr uint64_t kNo = sim::kAbsent;

std::vector<Case> cases()
{
    // A is what a walk of the 2.x table yields and B what the SMBIOS 3 table yields, so a row
    // ending in A after an SMBIOS 3 record was offered is a fallback.
    const auto A = slots_of(kIdA), B = slots_of(kIdB);
    const MapReq e3{kEp3, 24, false}, e2{kEp2, 31, false}, tA{kTable, kSizeA, false}, tB{kTable2, kSizeB, false};
    // The same requests as above, but refused by the host. They are still recorded, so a row shows
    // the attempt as well as what follows it.
    const MapReq e3r{kEp3, 24, true}, e2r{kEp2, 31, true};
    const Bytes v3 = sm3(), v2 = sm2();
    // The mappings show where a record is turned down. A wrong anchor or a short length ends after
    // the first one; a wrong checksum needs the second, because the sum covers the declared
    // length. For a 40-byte record, spoiling byte 30 is thus noticed although it lies past the
    // first 24. A presence line precedes the mapping of the table, so it stays in the log when
    // that mapping is refused and the walk falls back. Address 0 is a valid location; absence is
    // `kAbsent` alone.
    return {
        {"BothAbsentFsegNotScanned", {}, {}, kNo, kNo, {kNotPresent}, {}, {}},
        {"Sm3Only", v3, {}, kEp3, kNo, {kSmbios30}, {e3, e3, tB}, B},
        {"Sm3PreferredSm2NeverMapped", v3, v2, kEp3, kEp2, {kSmbios30}, {e3, e3, tB}, B},
        {"Sm3VersionLogged", sm3(24, 5), {}, kEp3, kNo, {"<2>SMBIOS 3.5 present.\n"}, {e3, e3, tB}, B},
        {"Sm3ChecksumWrongFallsBack", spoil(v3, kSm3Checksum), v2, kEp3, kEp2, {kSmbios28, kDmi28}, {e3, e3, e2, e2, tA}, A},
        {"Sm3AnchorWrongFallsBack", set_fixed(v3, 4, '-', fw::smbios3_eps::bytes, kSm3Checksum), v2, kEp3, kEp2, {kSmbios28, kDmi28}, {e3, e2, e2, tA}, A},
        {"Sm3Length23FallsBack", sm3(23), v2, kEp3, kEp2, {kSmbios28, kDmi28}, {e3, e2, e2, tA}, A},
        {"Sm3TableUnmappableFallsBack", v3, v2, kEp3, kEp2, {kSmbios30, kSmbios28, kDmi28},
         {e3, e3, {kTable2, kSizeB, true}, e2, e2, tA}, A, [](sim::Config &c) { c.refuse_map_at = {kTable2}; }},
        {"Sm3TableUnmappableNoSm2", v3, v2, kEp3, kNo, {kSmbios30, kNotPresent}, {e3, e3, {kTable2, kSizeB, true}}, {},
         [](sim::Config &c) { c.refuse_map_at = {kTable2}; }},
        {"Sm3FirstMapRefusedFallsBack", v3, v2, kEp3, kEp2, {kSmbios28, kDmi28}, {e3r, e2, e2, tA}, A,
         [](sim::Config &c) { c.refuse_map_nth = 1; }},
        {"Sm3SecondMapRefusedFallsBack", v3, v2, kEp3, kEp2, {kSmbios28, kDmi28}, {e3, e3r, e2, e2, tA}, A,
         [](sim::Config &c) { c.refuse_map_nth = 2; }},
        {"Sm3LongRecordMappedWhole", set_fixed(sm3(40), 30, 0x33, 40, kSm3Checksum), {}, kEp3, kNo, {kSmbios30},
         {e3, {kEp3, 40, false}, tB}, B},
        {"Sm3LongRecordTailSpoiled", spoil(set_fixed(sm3(40), 30, 0x33, 40, kSm3Checksum), 30), {}, kEp3, kNo, {kNotPresent},
         {e3, {kEp3, 40, false}}, {}},
        {"Sm3AtAddressZero", v3, {}, 0, kNo, {kSmbios30}, {{0, 24, false}, {0, 24, false}, tB}, B},
        {"Sm2Only", {}, v2, kNo, kEp2, {kSmbios28, kDmi28}, {e2, e2, tA}, A},
        {"Sm2AtAddressZero", {}, v2, kNo, 0, {kSmbios28, kDmi28}, {{0, 31, false}, {0, 31, false}, tA}, A},
        {"Sm2RevisionZeroOnlySmbiosLine", {}, sm2(31, 0), kNo, kEp2, {kSmbios28}, {e2, e2, tA}, A},
        {"Sm2VersionFromOuterRecord", {}, sm2(31, 0x30, 3, 0), kNo, kEp2, {kSmbios30, "<2>DMI 3.0 present.\n"},
         {e2, e2, tA}, A},
        {"Sm2LongRecordMappedWhole", {}, set_fixed(sm2(40), 36, 0x44, 40, kSmChecksum), kNo, kEp2, {kSmbios28, kDmi28},
         {e2, {kEp2, 40, false}, tA}, A},
        {"Sm2LongRecordTailSpoiled", {}, spoil(set_fixed(sm2(40), 36, 0x44, 40, kSmChecksum), 36), kNo, kEp2, {kNotPresent},
         {e2, {kEp2, 40, false}}, {}},
        {"Sm2OuterChecksumWrong", {}, spoil(v2, kSmChecksum), kNo, kEp2, {kNotPresent}, {e2, e2}, {}},
        {"Sm2EmbeddedChecksumWrong", {}, set_fixed(spoil(v2, kSmDmiChecksum), 0, '_', fw::smbios_eps::bytes, kSmChecksum), kNo, kEp2, {kNotPresent}, {e2, e2}, {}},
        {"Sm2AnchorWrong", {}, set_fixed(v2, 3, '-', fw::smbios_eps::bytes, kSmChecksum), kNo, kEp2, {kNotPresent}, {e2}, {}},
        {"Sm2Length30", {}, sm2(30), kNo, kEp2, {kNotPresent}, {e2}, {}},
        {"Sm2FirstMapRefused", {}, v2, kNo, kEp2, {kNotPresent}, {e2r}, {}, [](sim::Config &c) { c.refuse_map_nth = 1; }},
        {"Sm2SecondMapRefused", {}, v2, kNo, kEp2, {kNotPresent}, {e2, {kEp2, 31, true}}, {},
         [](sim::Config &c) { c.refuse_map_nth = 2; }},
        {"Sm2TableUnmappable", {}, v2, kNo, kEp2, {kSmbios28, kDmi28, kNotPresent}, {e2, e2, {kTable, kSizeA, true}}, {},
         [](sim::Config &c) { c.refuse_map_at = {kTable}; }},
        {"BothUnsound", spoil(v3, kSm3Checksum), spoil(v2, kSmChecksum), kEp3, kEp2, {kNotPresent}, {e3, e3, e2, e2}, {}},
        {"UnbackedAddressesReadAllOnes", {}, {}, kEp3, kEp2, {kNotPresent}, {e3, e2}, {}},
    };
}

class Efi : public ::testing::TestWithParam<Case> {};

TEST_P(Efi, WalksTheRightTable)
{
    const Case &c = GetParam();
    // The F segment holds a good entry point for table A. If the EFI path scanned it, the cases
    // expecting no identity would find A instead.
    sim::Config cfg = legacy(fw::fseg_with(dmi_for(tableA(), 4).bytes(), 0x100), {{kTable, tableA()}, {kTable2, tableB()}});
    cfg.efi_enabled = true;
    // A record that isn't announced still needs a place in memory, so it goes to its default
    // address.
    if (c.ep3)
        cfg.memory.push_back({c.at3 == kNo ? kEp3 : c.at3, *c.ep3});
    if (c.ep2)
        cfg.memory.push_back({c.at2 == kNo ? kEp2 : c.at2, *c.ep2});
    cfg.efi_smbios3 = c.at3;
    cfg.efi_smbios = c.at2;
    // Runs last so that a case can alter the finished configuration. Most cases have none, and
    // calling an empty function would throw.
    if (c.tweak)
        c.tweak(cfg);

    const sim::Trace t = boot(cfg);
    expect_clean(t);
    EXPECT_EQ(t.log, c.log);
    // Checks order as well as content: a later mapping replaces an earlier one, so an entry point
    // must be done with before its table is mapped.
    EXPECT_EQ(maps_of(t), c.maps);
    EXPECT_EQ(ident_of(t), c.ident);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Efi, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
