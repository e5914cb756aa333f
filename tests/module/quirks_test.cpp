// The built-in quirk table: every row with and without acpi=force, the
// ICH10 SMI port logic and the trampoline's video word. The rows and what
// they do are the shared oracle's (tests/oracle/quirks.h).
#include "machine.h"
#include "quirks.h"

#include "asm/acpi.h"

namespace {

using namespace mt;

// The module's own table, found by its name in the executable's symbol
// table as dmiscan finds it, row for row against the oracle's: idents,
// criteria in order, the unused criteria empty, and each action named by
// its callback's symbol.
TEST(BuiltInTable, TheModulesRowsAreTheOraclesRows)
{
    const void *sym = sim::find_symbol("dmi_system_id");
    ASSERT_NE(sym, nullptr) << "no symbol dmi_system_id in this executable";
    // The symbol gives only a start address, so the oracle's row count decides how far the loop
    // reads.
    const auto *d = static_cast<const dmi_system_id *>(sym);
    const std::vector<oracle::Row> &rows = oracle::kRows;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const oracle::Row &r = rows[i];
        // A null ident marks the end of the table. Stopping here keeps a table shorter than the
        // oracle's from being read past its terminator.
        ASSERT_NE(d[i].ident, nullptr);
        EXPECT_STREQ(d[i].ident, r.ident);
        EXPECT_EQ(sim::function_at(reinterpret_cast<const void *>(d[i].callback)), oracle::callback_name(r.action));
        EXPECT_EQ(d[i].driver_data, nullptr);
        // The oracle lists only the criteria in use, from index 0. A row with two of them must
        // have its texts at 0 and 1 and DMI_NONE with a null text at 2 and 3.
        for (size_t k = 0; k < 4; k++) {
            if (k < r.criteria.size()) {
                EXPECT_EQ(d[i].matches[k].slot, r.criteria[k].slot) << "criterion " << k;
                // The next check reads the text, so a null pointer has to end the test first.
                ASSERT_NE(d[i].matches[k].substr, nullptr) << "criterion " << k;
                EXPECT_EQ(d[i].matches[k].substr, r.criteria[k].text) << "criterion " << k;
            } else {
                EXPECT_EQ(d[i].matches[k].slot, DMI_NONE) << "criterion " << k;
                EXPECT_EQ(d[i].matches[k].substr, nullptr) << "criterion " << k;
            }
        }
    }
    // Catches a row that was added to the module but not to the oracle, which the loop above would
    // not reach.
    EXPECT_EQ(d[rows.size()].ident, nullptr) << "the table goes on past row " << rows.size();
}

// A machine whose slots hold exactly the given texts; the rest are neutral.
Ident ident_with(const std::vector<oracle::Criterion> &slots)
{
    Ident id;
    // Indexed by slot number, so the order must follow the DMI_ slot constants. Index 0 has no
    // string, which means a criterion passed in must name one of the nine identity slots. If a
    // slot is given twice, the later text wins.
    std::string *field[] = {nullptr,          &id.bios_vendor,  &id.bios_version,   &id.bios_date,
                            &id.sys_vendor,   &id.product,      &id.product_version, &id.board_vendor,
                            &id.board_name,   &id.board_version};
    for (const oracle::Criterion &c : slots)
        *field[c.slot] = c.text;
    return id;
}

// The same identity by dmi_field, as the oracle reads it.
sim::Identity identity_of(const Ident &id)
{
    // Starting from slots_of keeps this in step with what the table really fills; only the key
    // changes, from slot number to the field dmi_field gives for it.
    sim::Identity r;
    for (const auto &[slot, text] : slots_of(id))
        r[dmi_field(slot)] = text;
    return r;
}

// The SMBIOS 3 entry point sits at offset 0x100 of the F segment, so a boot of this machine logs
// kPresent as its first line.
sim::Config machine(const Ident &id, bool acpi_force = false)
{
    const Bytes table = ident_table(id).bytes();
    sim::Config c = legacy_with(smbios3_for(table).bytes(), 0x100, table);
    c.acpi_force = acpi_force;
    // Bit 1 is clear and bits 0 and 4 are set. A row that sets the video flag turns 0x11 into
    // 0x13, which shows both the new bit and that the others survived.
    c.video_flags = 0x11;
    return c;
}

const std::string kPresent = "<2>SMBIOS 3.0 present.\n";
const std::string kKeyboard = oracle::kKeyboardWarning;

// The ICH10 row is the only one that reads configuration space, so this count also tells whether
// that row ran.
size_t pci_reads(const sim::Trace &t)
{
    return size_t(std::count_if(t.events.begin(), t.events.end(),
                                [](const sim::Event &e) { return e.kind == sim::Event::PciRead; }));
}

// Each row's machine, with and without acpi=force; rows with the same
// criteria (the Toshiba's warning and video flag) share one machine.
struct RowCase {
    std::string name;
    std::vector<oracle::Criterion> criteria;
    bool keyboard, ich10;  // the machine gets the keyboard warning; the ICH10 row holds
    bool force;
};

void PrintTo(const RowCase &c, std::ostream *os) { *os << c.name; }

class BuiltIn : public ::testing::TestWithParam<RowCase> {};

TEST_P(BuiltIn, RowActs)
{
    const RowCase &c = GetParam();
    const Ident id = ident_with(c.criteria);
    const sim::Config cfg = machine(id, c.force);
    const sim::Trace t = boot(cfg);
    expect_clean(t);
    ASSERT_FALSE(t.log.empty());
    EXPECT_EQ(t.log[0], kPresent);
    EXPECT_EQ(t.acpi_force, c.force);
    // The expected effects are computed from the identity and the configuration, so merged rows
    // and acpi=force need no special handling here. An empty text means the trace agrees with
    // them.
    EXPECT_EQ(oracle::compare(t, 1, oracle::effects(identity_of(id), cfg)), "");
    // No chipset here (0:31.0 reads all-ones): the ICH10 row's vendor read
    // ends it, and no other row reads configuration space.
    EXPECT_EQ(pci_reads(t), c.ich10 ? 1u : 0u);
    if (c.keyboard) {
        // The presence line and one warning, nothing else. It must be an ASSERT because the second
        // line is read next.
        ASSERT_EQ(t.log.size(), 2u);
        // What follows the fixed warning text is taken as the web address. Its exact value is not
        // compared, only that it starts with a web scheme and contains no space.
        const std::string url = t.log[1].substr(kKeyboard.size());
        EXPECT_TRUE(url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0) << url;
        EXPECT_EQ(url.find(' '), std::string::npos) << url;
    }
}

// Builds two cases, without and with acpi=force, for each run of neighbouring rows with equal
// criteria. Equal rows that are not neighbours would give separate cases.
std::vector<RowCase> row_cases()
{
    std::vector<RowCase> r;
    const std::vector<oracle::Row> &rows = oracle::kRows;
    for (size_t i = 0; i < rows.size();) {
        // `j` ends one past the last row of the group.
        size_t j = i + 1;
        while (j < rows.size() && rows[j].criteria == rows[i].criteria)
            j++;
        // Names count rows from 1. A group with i = 4 and j = 6 covers indices 4 and 5 and is
        // called Rows5And6; with i = 4 and j = 5 it is Row5. Starting row numbers differ between
        // groups, which keeps the names unique, as gtest requires.
        const std::string name = j == i + 1 ? "Row" + std::to_string(i + 1)
                                            : "Rows" + std::to_string(i + 1) + "And" + std::to_string(j);
        bool keyboard = false, ich10 = false;
        // All rows of the group hold on the shared machine, so the flags collect what any of them
        // does.
        for (size_t k = i; k < j; k++) {
            keyboard |= rows[k].action == oracle::Action::Keyboard;
            ich10 |= rows[k].action == oracle::Action::Ich10;
        }
        for (bool force : {false, true})
            r.push_back({name + (force ? "AcpiForced" : ""), rows[i].criteria, keyboard, ich10, force});
        // The for statement has no step of its own; this moves past the whole group.
        i = j;
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(Rows, BuiltIn, ::testing::ValuesIn(row_cases()),
                         [](const auto &info) { return info.param.name; });

// Machines that come close to a row but match none.
struct Miss {
    const char *name;
    std::vector<oracle::Criterion> slots;
};

class NearMiss : public ::testing::TestWithParam<Miss> {};

TEST_P(NearMiss, NothingActs)
{
    const sim::Trace t = boot(machine(ident_with(GetParam().slots)));
    expect_clean(t);
    // Comparing the whole log means that a line from any row fails the test, whichever row it was.
    EXPECT_EQ(t.log, std::vector<std::string>{kPresent});
    EXPECT_FALSE(t.acpi_disabled || t.acpi_noirq || t.acpi_ht);
    EXPECT_EQ(pci_reads(t), 0u);
    // The word is still the value machine() set, so the video flag was not touched either.
    EXPECT_EQ(t.video_flags_copy, 0x11u);
}

// Each entry breaks one condition of a real row: a letter in the wrong case, the right text in the
// wrong slot, a different model, or one criterion missing. "eServer xSeries 330" misses because
// the row wants "eserver", and "S4030CDT/4.2" because it wants "/4.3".
const Miss kMisses[] = {
    {"CapitalSInXSeries330", {{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "eServer xSeries 330"}}},
    {"LowerSInXSeries360", {{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "eserver xSeries 360"}}},
    {"XSeries440OnBoardName", {{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "eserver xSeries 440"}}},
    {"XSeries330OnProductName", {{DMI_BOARD_VENDOR, "IBM"}, {DMI_PRODUCT_NAME, "eserver xSeries 330"}}},
    {"ThinkpadOnSystemVendor", {{DMI_SYS_VENDOR, "IBM"}, {DMI_BOARD_NAME, "2629H1G"}}},
    {"OtherToshibaModel", {{DMI_PRODUCT_NAME, "S4030CDT/4.2"}}},
    {"FujitsuInOtherCase", {{DMI_SYS_VENDOR, "Fujitsu Siemens"}, {DMI_PRODUCT_NAME, "PRIMERGY T850"}}},
    {"IntelBoardOtherBios", {{DMI_BOARD_VENDOR, "Intel Corporation"}, {DMI_BIOS_VENDOR, "Phoenix"}}},
    {"IntelBiosOtherBoard", {{DMI_BOARD_VENDOR, "Acme"}, {DMI_BIOS_VENDOR, "Intel Corp"}}},
    {"AbitWithoutWebAddress", {{DMI_BOARD_VENDOR, "ABIT"}, {DMI_BOARD_NAME, "i440BX-W83977 (BP6)"}}},
    {"AsusOtherBoard", {{DMI_BOARD_VENDOR, "ASUSTeK Computer INC."}, {DMI_BOARD_NAME, "P5B"}}},
};

INSTANTIATE_TEST_SUITE_P(Machines, NearMiss, ::testing::ValuesIn(kMisses),
                         [](const auto &info) { return std::string(info.param.name); });

// Firmware often adds text around the name. "IBM" is found in "IBM Corporation" and "2629H1G" in
// "Model 2629H1G rev 3", so the row acts.
TEST(BuiltInTable, SubstringsOfLongerFirmwareTexts)
{
    const sim::Trace t = boot(machine(ident_with({{DMI_BOARD_VENDOR, "IBM Corporation"},
                                                  {DMI_BOARD_NAME, "Model 2629H1G rev 3"}})));
    expect_clean(t);
    EXPECT_EQ(t.log, (std::vector<std::string>{kPresent, "<2>IBM Thinkpad detected: acpi off\n"}));
}

// One machine satisfies several rows because its product and board names each carry several texts.
// The texts are not in table order: the product name holds "xSeries 440", whose message comes
// last, and the board name has "xSeries 360" after the BladeCenter but before "xSeries 330". The
// order of messages therefore comes from the table alone.
TEST(BuiltInTable, SeveralRowsActInTableOrder)
{
    const sim::Trace t = boot(machine(ident_with({{DMI_PRODUCT_NAME, "S4030CDT/4.3 eserver xSeries 440"},
                                                  {DMI_BOARD_VENDOR, "IBM"},
                                                  {DMI_BOARD_NAME, "2629H1G IBM eServer BladeCenter HS20 "
                                                                   "eServer xSeries 360 eserver xSeries 330"}})));
    expect_clean(t);
    // The presence line, the keyboard warning and five ACPI messages. This must hold before the
    // log is split at its third line.
    ASSERT_EQ(t.log.size(), 7u) << ::testing::PrintToString(t);
    // A prefix test: the web address after the fixed text is checked in RowActs.
    EXPECT_EQ(t.log[1].rfind(kKeyboard, 0), 0u);
    const std::vector<std::string> rest(t.log.begin() + 2, t.log.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "<2>IBM Thinkpad detected: acpi off\n",
                        "<2>IBM Bladecenter detected: force use of acpi=ht\n",
                        "<2>IBM eServer xSeries 360 detected: force use of acpi=ht\n",
                        "<2>IBM eserver xSeries 330 detected: force use of acpi=ht\n",
                        "<2>IBM eserver xSeries 440 detected: force use of acpi=ht\n",
                    }));
    // 0x11 with bit 1 added by the Toshiba row.
    EXPECT_EQ(t.video_flags_copy, 0x13u);
    // Row 4 turned ACPI off; the later acpi=ht rows leave all three flags set.
    EXPECT_TRUE(t.acpi_disabled && t.acpi_noirq && t.acpi_ht);
}

// A host that came up with acpi=ht set: turning ACPI off clears it, and
// with acpi=force nothing changes at all.
TEST(BuiltInTable, AcpiOffClearsAnEarlierAcpiHt)
{
    for (bool force : {false, true}) {
        const sim::Config cfg = machine(ident_with({{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "2629H1G"}}), force);
        // The flag must be set inside the child and ahead of the scan. boot() would not do, since
        // its extra step runs only just before dmi_end_boot.
        const sim::Trace t = run(cfg, [&] {
            acpi_ht = 1;
            sim::boot_sequence(cfg);
        });
        expect_clean(t);
        // Without force the flag goes from 1 to 0; with force it stays 1. A later acpi=ht row
        // would set it again, as in SeveralRowsActInTableOrder, so this machine matches the
        // Thinkpad row only.
        EXPECT_EQ(t.acpi_ht, force) << "acpi_force " << force;
        EXPECT_EQ(t.acpi_disabled && t.acpi_noirq, !force) << "acpi_force " << force;
    }
}

// The video word is found through the image's trampoline wherever its copy lies.
TEST(BuiltInTable, VideoFlagLandsInTheTrampolineCopy)
{
    // The copy is placed both below 1 MiB and, at 0x2000000, far above it, so an address fixed in
    // the code or limited to low memory would fail.
    for (uint64_t phys : {sim::kDefaultTrampolinePhys, uint64_t(0x10000), uint64_t(0x9F000), uint64_t(0x2000000)}) {
        sim::Config cfg = machine(ident_with({{DMI_PRODUCT_NAME, "S4030CDT/4.3"}}));
        cfg.trampoline_phys = phys;
        // The high bits show that the whole 32-bit word is kept: only bit 1 may change, giving
        // 0xA0000003.
        cfg.video_flags = 0xA0000001;
        const sim::Trace t = boot(cfg);
        expect_clean(t);
        EXPECT_EQ(t.video_flags_copy, 0xA0000003u) << "copy at 0x" << std::hex << phys;
        // The image is only used to find the word's place; its own value has to stay as it was.
        EXPECT_EQ(t.video_flags_image, 0xA0000001u) << "copy at 0x" << std::hex << phys;
    }
}

// ---------------------------------------------------------------------------
// ICH10: the SMI control port comes from register 0x40 of 0:31.0.

struct Ich {
    const char *name;
    uint16_t vendor, device, reg40;
    std::optional<uint32_t> smictl;  // value at the derived port; nullopt: all-ones
    size_t reads;                    // configuration reads made
    std::optional<uint16_t> port;    // port read, when it gets that far
    std::optional<uint32_t> written; // value written back, if any
};

// Bits 3 and 17, together 0x20008, are the ones cleared, and a write is expected only if at least
// one was set: 0x0000000F becomes 0x7, 0x80060001 becomes 0x80040001, and 0x1 causes no write.
// Devices 0x3a14, 0x3a16, 0x3a18 and 0x3a1a are accepted; the odd numbers between them and the
// neighbours 0x3a12 and 0x3a1c are not.
const Ich kIch[] = {
    {"BothBitsSetCleared", 0x8086, 0x3a16, 0x0500, 0x20008, 3, 0x530, 0x0},
    {"NeitherBitLeftAlone", 0x8086, 0x3a16, 0x0500, 0x1, 3, 0x530, std::nullopt},
    {"Bit3Cleared", 0x8086, 0x3a14, 0x0500, 0x0000000F, 3, 0x530, 0x7},
    {"Bit17ClearedOthersKept", 0x8086, 0x3a18, 0x0500, 0x80060001, 3, 0x530, 0x80040001},
    {"AllOnesPort", 0x8086, 0x3a1a, 0x0500, std::nullopt, 3, 0x530, 0xFFFDFFF7},
    {"LowSevenBitsOfRegisterIgnored", 0x8086, 0x3a16, 0x057F, 0x20008, 3, 0x530, 0x0},
    {"Bit7OfRegisterKept", 0x8086, 0x3a16, 0x0580, 0x8, 3, 0x5B0, 0x0},
    {"HighestBase", 0x8086, 0x3a16, 0xFFFF, 0x8, 3, 0xFFB0, 0x0},
    {"Device3a15LeftAlone", 0x8086, 0x3a15, 0x0500, 0x20008, 2, std::nullopt, std::nullopt},
    {"Device3a17LeftAlone", 0x8086, 0x3a17, 0x0500, 0x20008, 2, std::nullopt, std::nullopt},
    {"Device3a19LeftAlone", 0x8086, 0x3a19, 0x0500, 0x20008, 2, std::nullopt, std::nullopt},
    {"Device3a12LeftAlone", 0x8086, 0x3a12, 0x0500, 0x20008, 2, std::nullopt, std::nullopt},
    {"Device3a1cLeftAlone", 0x8086, 0x3a1c, 0x0500, 0x20008, 2, std::nullopt, std::nullopt},
    {"OtherVendorLeftAlone", 0x8087, 0x3a16, 0x0500, 0x20008, 1, std::nullopt, std::nullopt},
};

class Ich10 : public ::testing::TestWithParam<Ich> {};

TEST_P(Ich10, SmiControlBits)
{
    const Ich &c = GetParam();
    sim::Config cfg = machine(ident_with({{DMI_BOARD_VENDOR, "Intel Corporation"},
                                          {DMI_BIOS_VENDOR, "Intel Corp."}}));
    cfg.set_lpc(c.vendor, c.device, c.reg40);
    // The low seven bits of the register are dropped and 0x30 is added: 0x057F gives 0x0500 + 0x30
    // = 0x530, 0x0580 gives 0x5B0, and 0xFFFF gives 0xFFB0, which still fits 16 bits. It is
    // computed here because `c.port` is empty for the cases that stop early.
    const uint16_t port = uint16_t((c.reg40 & 0xff80) + 0x30);
    // A port without a value reads all-ones, which is what AllOnesPort relies on.
    if (c.smictl)
        cfg.ports[port] = *c.smictl;
    const sim::Trace t = boot(cfg);
    expect_clean(t);
    // The ICH10 row works silently, whether or not it changes the port.
    EXPECT_EQ(t.log, std::vector<std::string>{kPresent});

    std::vector<uint64_t> regs;
    std::vector<std::pair<uint64_t, uint64_t>> ins, outs;
    for (const sim::Event &e : t.events) {
        if (e.kind == sim::Event::PciRead) {
            // Segment 0, bus 0, device 31, function 0.
            EXPECT_EQ(e.a >> 24, uint64_t(0x1f) << 8) << std::hex << e.a;
            // The low 24 bits of the event's address hold the register; the device and function
            // checked above lie over them.
            regs.push_back(e.a & 0xFFFFFF);
        } else if (e.kind == sim::Event::In) {
            ins.emplace_back(e.a, e.b);
        } else if (e.kind == sim::Event::Out) {
            outs.emplace_back(e.a, e.b);
        }
    }
    const std::vector<uint64_t> all_regs = {0x00, 0x02, 0x40};
    // The reads must be a prefix of vendor, device, register 0x40, in that order. A wrong vendor
    // stops after one, a wrong device after two, and only an accepted chipset makes all three.
    EXPECT_EQ(regs, std::vector<uint64_t>(all_regs.begin(), all_regs.begin() + long(c.reads)));
    if (c.port) {
        ASSERT_EQ(ins.size(), 1u);
        EXPECT_EQ(ins[0].first, *c.port);
    } else {
        EXPECT_TRUE(ins.empty());
    }
    if (c.written) {
        // Exactly one write, to the same port that was read. Each case with a written value also
        // has a port, so both can be dereferenced.
        EXPECT_EQ(outs, (std::vector<std::pair<uint64_t, uint64_t>>{{*c.port, *c.written}}));
    } else {
        EXPECT_TRUE(outs.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Chipsets, Ich10, ::testing::ValuesIn(kIch),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
