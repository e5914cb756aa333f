// The explanation agrees with the module: the candidate it names is the one
// whose table the module mapped, the walk's stop and the slot sources match
// the identity the module released, over the corpus and built machines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "diag/explain.h"
#include "diag/probes.h"
#include "diag/variant.h"
#include "machines.h"
#include "input/machine.h"

extern "C" {
#include "dmi.h"
}

using namespace dmiscan;
using namespace dmiscan::diag;
using namespace audit_test;

namespace {

// Boots the module on this configuration and returns its trace, the identity it released and a
// fault text, which expect_agrees() requires to be empty before it uses the trace.
sim::Boot booted(const sim::Config &c) { return sim::run_boot_isolated(c); }

// The decision alone (what the inventory asks for) is the explained
// choice without its texts: the same candidates, checks passed, maps and
// the candidate taken.
void expect_same_decision(const sim::Config &c, const std::string &what)
{
    // Both calls see the same configuration and differ only in the detail asked for, so a
    // difference means that leaving out the texts changed the decision.
    const EntryPointChoice full = choose_entry_point(c, Detail::Explained);
    const EntryPointChoice bare = choose_entry_point(c, Detail::Decision);
    EXPECT_EQ(bare.taken, full.taken) << what;
    EXPECT_EQ(bare.maps, full.maps) << what;
    // The loop indexes both lists by the same i, so the counts must agree first. In a helper,
    // ASSERT leaves only the helper: expect_agrees() still goes on to its comparison with the
    // module.
    ASSERT_EQ(bare.candidates.size(), full.candidates.size()) << what;
    for (size_t i = 0; i < full.candidates.size(); i++) {
        const Candidate &f = full.candidates[i], &b = bare.candidates[i];
        EXPECT_EQ(b.kind, f.kind) << what << ", candidate " << i;
        EXPECT_EQ(b.addr, f.addr) << what << ", candidate " << i;
        EXPECT_EQ(b.examined, f.examined) << what << ", candidate " << i;
        EXPECT_EQ(b.valid, f.valid) << what << ", candidate " << i;
        EXPECT_EQ(b.table_addr, f.table_addr) << what << ", candidate " << i;
        EXPECT_EQ(b.table_len, f.table_len) << what << ", candidate " << i;
        EXPECT_EQ(b.num, f.num) << what << ", candidate " << i;
        // The legacy scan's _SM_ candidates carry only texts (no check applies).
        if (b.checks.empty() && f.kind == Candidate::Smbios2 && !c.efi_enabled)
            continue;
        ASSERT_EQ(b.checks.size(), f.checks.size()) << what << ", candidate " << i;
        // Only the pass flags are compared; the name printed on failure is taken from the
        // explained side.
        for (size_t k = 0; k < f.checks.size(); k++)
            EXPECT_EQ(b.checks[k].pass, f.checks[k].pass) << what << ", candidate " << i << ", " << f.checks[k].name;
    }
}

// Runs the prediction and the module independently on one configuration and compares them. The
// prediction sees only the configuration, never the trace, so agreement means that the model
// reproduces what the module did.
void expect_agrees(const sim::Config &c, const std::string &what)
{
    expect_same_decision(c, what);
    const Explanation e = predict(c);
    const sim::Boot b = booted(c);
    ASSERT_TRUE(b.fault.empty()) << what << ": " << b.fault;
    const auto bad = check_agreement(e, b.trace);
    // Only the first disagreement is printed; the list may hold more.
    EXPECT_TRUE(bad.empty()) << what << ": " << (bad.empty() ? "" : bad.front());
}

}  // namespace

// Runs each dump of each item as a legacy and as an EFI machine, and an item with a DMI file also
// as a directory. Besides agreement it demands that an entry point was taken and its table mapped.
TEST(ExplainCorpus, EveryItemBothWaysAgreesWithTheModule)
{
    const auto items = corpus_items();
    if (items.empty())
        GTEST_SKIP() << "firmware corpus not found beside the checkout (../shared/firmware)";
    int checked = 0;
    for (const std::string &item : items) {
        for (const char *file : {"dump.bin", "dump-smbios2.bin"}) {
            const std::string p = item + "/" + file;
            // An item need not have both dumps; one that isn't there is passed over and not
            // counted.
            if (!std::filesystem::exists(p))
                continue;
            for (bool efi : {false, true}) {
                HostOptions h;
                h.efi = efi;
                const Machine m = load_path(p, h);
                expect_agrees(m.config, p + (efi ? " (EFI)" : " (legacy)"));
                const Explanation e = predict(m.config);
                // Agreement alone would also hold if model and module both found nothing, so a
                // candidate must have been taken as well.
                ASSERT_GE(e.ep.taken, 0) << p;
                EXPECT_TRUE(e.table_mapped) << p;
                checked++;
            }
        }
        if (std::filesystem::exists(item + "/DMI")) {
            const Machine m = load_path(item, HostOptions{});
            expect_agrees(m.config, item + " (sysfs pair)");
            checked++;
        }
    }
    // Guards against a run that passes because hardly any files were found.
    EXPECT_GT(checked, 30);
}

// The OVMF item as the firmware left it: both EFI entry points and tables at
// their own addresses. With the SMBIOS 3 table unmappable the scan falls
// back to efi.smbios, and the explanation says so.
TEST(ExplainCorpus, OvmfFallsBackToSmbios2WhenTheSmbios3TableCannotBeMapped)
{
    const std::string dir = corpus();
    if (dir.empty())
        GTEST_SKIP() << "firmware corpus not found beside the checkout (../shared/firmware)";
    const std::string item = dir + "/ovmf-q35-ep64/";
    HostOptions h;
    h.efi = true;
    h.efi_smbios3 = 0xf51e000;
    h.efi_smbios = 0xf520000;
    // Each file is placed at the address in its name. The entry points sit at 0xf51e000 and
    // 0xf520000, their tables at 0xf51d000 and 0xf51f000, and the two entry point addresses equal
    // those set in h.
    Machine m = load_memory({{item + "ep@0xf51e000.bin", 0xf51e000}, {item + "ep@0xf520000.bin", 0xf520000},
                             {item + "table@0xf51d000.bin", 0xf51d000}, {item + "table@0xf51f000.bin", 0xf51f000}},
                            h);
    Explanation e = predict(m.config);
    ASSERT_EQ(e.ep.taken, 0);
    // On EFI the SMBIOS 3 candidate comes first in the list, so index 0 is that one and index 1
    // the older entry point.
    EXPECT_EQ(e.ep.candidates[0].kind, Candidate::Smbios3);
    expect_agrees(m.config, "ovmf");

    // Only the mapping of the SMBIOS 3 table is refused; its entry point can still be read. The
    // fallback is thus caused by the failed mapping and not by an entry point that fails its
    // checks.
    m.config.refuse_map_at.insert(0xf51d000);
    e = predict(m.config);
    ASSERT_EQ(e.ep.taken, 1);
    EXPECT_EQ(e.ep.candidates[1].kind, Candidate::Smbios2);
    EXPECT_NE(e.ep.rule.find("EFI fallback"), std::string::npos) << e.ep.rule;
    // The table address must change along with the candidate: 0xf51f000 belongs to the second
    // entry point.
    EXPECT_EQ(e.table_addr, 0xf51f000u);
    expect_agrees(m.config, "ovmf, SMBIOS 3 table refused");
}

// One entry-point scenario. The machine is given as a function, so it is built only when its case
// runs, from the tables and entry points the test holds as locals.
struct EpCase {
    const char *name;
    std::function<sim::Config()> machine;
    int taken;          // index of the candidate taken, -1: none
    const char *rule;   // a part of the rule's text
};

// Puts entry points at chosen offsets and checks which candidate is taken and by what rule. Each
// machine is also booted, so an expectation shared by test and model but not by the module would
// still fail.
TEST(ExplainEntryPoints, CandidatesAndTheRuleThatTookOne)
{
    const fw::Table t = fw::sample_table();
    const fw::Bytes tb = t.bytes();
    // Builds a machine around the first entry point, then writes the second over the same memory
    // region. Both offsets count from the start of that region, and the two ranges must not
    // overlap.
    auto two = [&](const fw::Bytes &a, size_t at_a, const fw::Bytes &b, size_t at_b) {
        sim::Config c = fw::legacy_with(a, at_a, tb);
        for (size_t i = 0; i < b.size(); i++)
            c.memory[0].bytes[at_b + i] = b[i];
        return c;
    };
    fw::Bytes bad_sum = fw::dmi_for(t).bytes();
    // Flipping the lowest bit changes the byte sum by one, so the checksum test fails while all
    // other fields stay valid.
    bad_sum[fw::dmi_eps::checksum] ^= 1;
    // Only the address is set, so the entry point describes a table of size 0.
    fw::DmiEp size0;
    size0.address = uint32_t(fw::kTableAt);
    // The lengths 33 and 32 lie on either side of a limit. From offset 0xffe0 a length of 32 ends
    // exactly at 0x10000, the end of the segment, and 33 runs one byte past it.
    fw::Smbios3Ep long33 = fw::smbios3_for(tb);
    long33.length = 33;
    fw::Smbios3Ep long32 = long33;
    long32.length = 32;

    // taken counts candidates in address order, not in the order they were written: in the first
    // case the one at 0x200 is index 0 though it was placed second. At 0xfff0 just 16 bytes
    // remain, enough for a _DMI_ entry point but not for the 24 bytes of an _SM3_ one.
    const std::vector<EpCase> cases = {
        {"lowest of two _DMI_", [&] { return two(fw::dmi_for(t).bytes(), 0x800, fw::dmi_for(t).bytes(), 0x200); }, 0, "lowest valid _DMI_"},
        {"_SM3_ above _DMI_ is preferred", [&] { return two(fw::dmi_for(t).bytes(), 0x100, fw::smbios3_for(t).bytes(), 0x9000); }, 1, "SMBIOS 3 preferred"},
        {"bad checksum, then a sound one", [&] { return two(bad_sum, 0x100, fw::dmi_for(t).bytes(), 0x300); }, 1, "lowest valid _DMI_"},
        {"size 0 does not count", [&] { return two(size0.bytes(), 0x100, fw::dmi_for(t).bytes(), 0x300); }, 1, "lowest valid _DMI_"},
        {"_DMI_ at the last position", [&] { return fw::legacy_with(fw::dmi_for(t).bytes(), 0xfff0, tb); }, 0, "lowest valid _DMI_"},
        {"_SM3_ at the last position is never examined", [&] { return fw::legacy_with(fw::smbios3_for(t).bytes(), 0xfff0, tb); }, -1, "no valid entry point"},
        {"_SM3_ of length 32 fits 32 bytes before the end", [&] { return fw::legacy_with(long32.bytes(), 0xffe0, tb); }, 0, "_SM3_"},
        {"_SM3_ of length 33 does not fit", [&] { return fw::legacy_with(long33.bytes(), 0xffe0, tb); }, -1, "no valid entry point"},
        {"nothing at all", [&] { return fw::legacy_with({}, 0, tb); }, -1, "no valid entry point"},
        {"EFI, both absent, a sound _DMI_ in the F segment", [&] {
             sim::Config c = fw::legacy_with(fw::dmi_for(t).bytes(), 0x100, tb);
             // With EFI on, the F segment isn't searched: the sound _DMI_ is there, yet nothing is
             // taken.
             c.efi_enabled = true;
             return c;
         }, -1, "EFI handed over no entry point"},
        {"EFI, _SM3_ with a bad checksum, sound _SM_", [&] {
             fw::Bytes s3 = fw::smbios3_for(t).bytes();
             // Breaks only the SMBIOS 3 checksum, so the sound _SM_ at 0x300000 has to be taken as
             // the second candidate.
             s3[fw::smbios3_eps::checksum] ^= 0x40;
             return fw::efi(0x200000, 0x300000, {{0x200000, s3}, {0x300000, fw::smbios_for(t).bytes()}, {fw::kTableAt, tb}});
         }, 1, "EFI fallback"},
        {"EFI, _SM_ with a wrong embedded checksum", [&] {
             fw::Bytes b = fw::smbios_for(t).bytes();
             // The outer checksum covers the embedded part too, so it must be recomputed after
             // this change. Otherwise the outer check would fail first and the embedded one would
             // go untested.
             b[fw::smbios_eps::dmi + fw::dmi_eps::checksum] ^= 1;
             fw::fix_checksum(b, 0, fw::smbios_eps::bytes, fw::smbios_eps::checksum);  // outer sound, embedded wrong
             return fw::efi(sim::kAbsent, 0x300000, {{0x300000, b}, {fw::kTableAt, tb}});
         }, -1, "no EFI entry point passed"},
        {"EFI address 0 is examined", [&] {
             // Address 0 is an ordinary address here; absence is expressed by sim::kAbsent.
             return fw::efi(0, sim::kAbsent, {{0, fw::smbios3_for(t).bytes()}, {fw::kTableAt, tb}});
         }, 0, "SMBIOS 3 preferred"},
    };
    for (const EpCase &k : cases) {
        SCOPED_TRACE(k.name);
        const sim::Config c = k.machine();
        const Explanation e = predict(c);
        EXPECT_EQ(e.ep.taken, k.taken);
        // Only a part of the rule's text is compared, so its wording can be extended without
        // touching the table of cases.
        EXPECT_NE(e.ep.rule.find(k.rule), std::string::npos) << e.ep.rule;
        expect_agrees(c, k.name);
    }
}

// Each stopping rule, and a probe: a system structure placed right behind
// the predicted stop must not reach the identity; where the count stopped
// the walk, one more in the count lets the module decode it.
TEST(ExplainWalk, StopReasonsAndTheStructuresTheModuleDecoded)
{
    // Its strings occur nowhere else in these tables, so finding "Probe Product" in the identity
    // proves that this very structure was decoded.
    const fw::Structure probe = fw::system("Probe Vendor", "Probe Product", "P1");
    fw::Table base;
    base.structures = {fw::bios("Acme", "1.0", "01/02/2003"), fw::board("Acme", "B1", "r1")};
    // Takes the table by value, so base and eot themselves stay without the probe.
    auto with_probe = [&](fw::Table t) {
        t.structures.push_back(probe);
        return t;
    };

    // A table, the structure count its entry point declares and the stop expected. A negative
    // count stands for an SMBIOS 3 entry point, which declares none.
    struct Case {
        const char *name;
        fw::Bytes table;
        int num;
        Stop stop;
    };
    fw::Table eot = base;
    eot.structures.push_back(fw::end_of_table());
    fw::Bytes unclosed = base.bytes();
    const fw::Bytes sys = fw::system("Cut Vendor", "Cut", "1").bytes();
    unclosed.insert(unclosed.end(), sys.begin(), sys.end() - 3);  // the string set never closes
    fw::Bytes short_tail = base.bytes();
    short_tail.insert(short_tail.end(), {1, 0x1b, 0});  // three bytes: no whole header
    fw::Bytes zero4 = base.bytes();
    // Six zero bytes begin with a header whose length is 0. The walk must still move on and run
    // out of room for a header; it must neither stay in place nor take this for the end of the
    // table.
    zero4.insert(zero4.end(), {0, 0, 0, 0, 0, 0});

    // In the first case two structures are declared and the probe is the third; in the next two it
    // lies behind the end-of-table structure. The other tables hold no probe and test the stop
    // itself.
    const std::vector<Case> cases = {
        {"count reached", with_probe(base).bytes(), 2, Stop::CountReached},
        {"end of table", with_probe(eot).bytes(), 10, Stop::EndOfTable},
        {"end of table, SMBIOS 3", with_probe(eot).bytes(), -1, Stop::EndOfTable},
        {"no whole header", short_tail, -1, Stop::NoWholeHeader},
        {"string set not closed", unclosed, -1, Stop::NotClosed},
        {"zero-length structures", zero4, -1, Stop::NoWholeHeader},
        {"count 0", base.bytes(), 0, Stop::CountReached},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The walk is first judged on the bare bytes, without an entry point; the same bytes are
        // then booted below.
        const Walk w = walk_table(k.table, k.num);
        EXPECT_EQ(w.stop, k.stop) << w.why;

        // The sign of num selects the entry point: SMBIOS 3 for -1, otherwise _DMI_ with exactly
        // that count.
        const fw::Bytes ep = k.num < 0 ? fw::smbios3_for(k.table).bytes() : fw::dmi_for(k.table, uint16_t(k.num)).bytes();
        const sim::Config c = fw::legacy_with(ep, 0x400, k.table);
        expect_agrees(c, k.name);
        const sim::Boot b = booted(c);
        // The identity is collected from the strings the module releases, so it is complete only
        // after DMI_STRING_MAX releases. Before that, an absent product name would prove nothing.
        ASSERT_EQ(b.ident.releases, DMI_STRING_MAX);
        const bool probe_visible = b.ident[DMI_PRODUCT_NAME] == std::optional<std::string>("Probe Product");
        EXPECT_FALSE(probe_visible) << "the module decoded the structure behind the predicted stop";

        // A count of 2 becomes 3 and takes in BIOS, board and probe. This shows that the count
        // alone kept the probe out. Count 0 is left out because its table has no probe to reach.
        if (k.stop == Stop::CountReached && k.num > 0) {
            const fw::Bytes e = fw::dmi_for(k.table, uint16_t(k.num + 1)).bytes();
            const sim::Boot more = booted(fw::legacy_with(e, 0x400, k.table));
            EXPECT_EQ(more.ident[DMI_PRODUCT_NAME], std::optional<std::string>("Probe Product"));
        }
    }
}

// The rewritten identities the audit boots keep every structure where it was.
TEST(Variants, RewrittenIdentityKeepsTheLayoutAndTheModuleStoresIt)
{
    // The strings have blanks in front, behind or on both sides, and one consists of blanks only,
    // so trimming meets each form.
    fw::Table t;
    t.structures = {fw::bios("Acme Firmware  ", "V1 ", "05/06/2007"), fw::system("  ACME Corp. ", "Box 9  ", "R2"),
                    fw::board("ACME", "  ", "1"), fw::end_of_table()};
    const sim::Config c = fw::legacy_with(fw::smbios3_for(t).bytes(), 0x100, t.bytes());
    bool changed = false;
    const sim::Config v = rewrite_identity(c, trim_blanks, &changed);
    // If nothing had been rewritten, the comparison of offsets below would hold trivially.
    ASSERT_TRUE(changed);
    // Both walks use -1 because the entry point is SMBIOS 3. Equal numbers of structures at equal
    // offsets mean that the shorter strings moved nothing.
    const auto before = walk_table(chosen_table(c)->bytes, -1), after = walk_table(chosen_table(v)->bytes, -1);
    ASSERT_EQ(before.visited.size(), after.visited.size());
    for (size_t i = 0; i < before.visited.size(); i++)
        EXPECT_EQ(before.visited[i].offset, after.visited[i].offset);
    const sim::Identity id = booted(v).ident;
    EXPECT_EQ(id[DMI_BIOS_VENDOR], std::optional<std::string>("Acme Firmware"));
    EXPECT_EQ(id[DMI_SYS_VENDOR], std::optional<std::string>("ACME Corp."));
    EXPECT_EQ(id[DMI_PRODUCT_NAME], std::optional<std::string>("Box 9"));
    EXPECT_EQ(id[DMI_BOARD_NAME], std::optional<std::string>("  "));  // an all-blank string keeps its text
    // Starts again from c, not from the trimmed v: the blanks around the vendor must survive, with
    // case as the only difference.
    const sim::Identity folded = booted(rewrite_identity(c, fold_case, &changed)).ident;
    EXPECT_EQ(folded[DMI_SYS_VENDOR], std::optional<std::string>("  acme corp. "));
    expect_agrees(v, "trimmed variant");
}

// The host's answers come from its own policy: a heap that refuses a copy
// leaves the slot to a later structure and logs "out of memory", a mapping
// larger than the host grants is refused; the model predicts both.
TEST(ExplainHost, RefusedCopiesAndMappingsAsTheHostAnswersThem)
{
    // Two system structures follow each other so that the second can fill whatever slot the first
    // leaves empty.
    fw::Table t;
    t.structures = {fw::bios("Acme", "1.0", "01/02/2003"), fw::system("First Vendor", "Box", "1"),
                    fw::system("Second Vendor", "Box 2", "2"), fw::end_of_table()};
    sim::Config c = fw::legacy_with(fw::smbios3_for(t).bytes(), 0x100, t.bytes());
    // Copies are counted in table order: the three BIOS strings are 1 to 3, so number 4 is "First
    // Vendor".
    c.fail_alloc_nth = 4;  // the first structure's sys_vendor copy
    Explanation e = predict(c);
    ASSERT_TRUE(e.walk);
    ASSERT_TRUE(e.walk->slots[DMI_SYS_VENDOR]);
    // A slot is filled by the first copy that succeeds. The vendor slot stayed empty and takes the
    // second structure's text, while the product name already holds "Box" and keeps it.
    EXPECT_EQ(e.walk->slots[DMI_SYS_VENDOR]->text, "Second Vendor");
    EXPECT_EQ(e.walk->slots[DMI_PRODUCT_NAME]->text, "Box");
    // Refused requests count as well: three for the BIOS, three for the first system structure and
    // one for the second vendor make 7.
    EXPECT_EQ(e.walk->identity_allocations(), 7);
    EXPECT_EQ(std::count(e.log.begin(), e.log.end(), "<0>dmi_save_ident: out of memory.\n"), 1);
    expect_agrees(c, "fourth copy refused");

    // 0 switches off the refusal by number, so only the refusal by size applies from here on.
    c.fail_alloc_nth = 0;
    // Three characters and the terminating null make 4 bytes. "Box" is made up for by "Box 2" from
    // the second system structure, but no later structure offers a BIOS version, so that slot
    // stays empty.
    c.fail_alloc_size = 4;  // the copies of "1.0" and "Box"
    e = predict(c);
    EXPECT_FALSE(e.walk->slots[DMI_BIOS_VERSION]);
    EXPECT_EQ(e.walk->slots[DMI_PRODUCT_NAME]->text, "Box 2");
    expect_agrees(c, "copies of 4 bytes refused");

    c.fail_alloc_size.reset();
    // One byte less than the table needs is enough to have its mapping refused.
    c.max_map_size = t.bytes().size() - 1;
    e = predict(c);
    EXPECT_FALSE(e.table_mapped);
    ASSERT_EQ(e.ep.maps.size(), 1u);
    EXPECT_FALSE(e.ep.maps[0].granted);
    // The entry point is announced before its table is mapped, so both lines appear: SMBIOS 3.0
    // present, then DMI not present once the mapping has failed.
    EXPECT_EQ(e.log, (std::vector<std::string>{"<2>SMBIOS 3.0 present.\n", "<2>DMI not present.\n"}));
    expect_agrees(c, "table larger than the host maps");
}

// Every agreement check can fail: a prediction altered in one respect is
// caught, with the respect named.
TEST(ExplainAgreement, EachAlteredPredictionIsCaught)
{
    fw::Table t;
    t.structures = {fw::bios("Acme", "1.0", "01/02/2003"), fw::system("Vendor", "Box", "1"), fw::end_of_table()};
    const sim::Config c = fw::legacy_with(fw::dmi_for(t).bytes(), 0x100, t.bytes());
    // The machine is booted once; every case below compares its altered prediction with this same
    // trace.
    const sim::Trace trace = booted(c).trace;
    const Explanation right = predict(c);
    const DateReading date{true, 2003, 1, 2};
    // The unaltered prediction must agree first. Otherwise a case could pass on a disagreement
    // that its alteration didn't cause.
    ASSERT_TRUE(check_agreement(right, trace, date).empty());

    // One alteration and the words expected in the complaint. alter may change the prediction, the
    // date reading or both.
    struct Case {
        const char *name;
        std::function<void(Explanation &, DateReading &)> alter;
        const char *named;  // part of the disagreement
    };
    const std::vector<Case> cases = {
        {"mapping length", [](Explanation &e, DateReading &) { e.ep.maps.back().size++; }, "mapping requests"},
        {"mapping refused", [](Explanation &e, DateReading &) { e.ep.maps.back().granted = false; }, "mapping requests"},
        {"presence line", [](Explanation &e, DateReading &) { e.log[0] = "<2>DMI present.\n"; }, "log line 1"},
        {"no table walked", [](Explanation &e, DateReading &) { e.table_mapped = false; }, "DMI not present"},
        {"slot text", [](Explanation &e, DateReading &) { e.walk->slots[DMI_PRODUCT_NAME]->text = "Box 2"; }, "slot product_name"},
        {"slot lost", [](Explanation &e, DateReading &) { e.walk->slots[DMI_SYS_VENDOR].reset(); }, "slot sys_vendor"},
        {"allocations", [](Explanation &e, DateReading &) { e.walk->allocations.pop_back(); }, "identity allocations"},
        {"date", [](Explanation &, DateReading &d) { d.day = 3; }, "dmi_get_date"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Fresh copies for each case, so alterations don't add up from one case to the next.
        Explanation e = right;
        DateReading d = date;
        k.alter(e, d);
        const auto bad = check_agreement(e, trace, d);
        ASSERT_FALSE(bad.empty());
        EXPECT_NE(bad.front().find(k.named), std::string::npos) << bad.front();
    }
}

// The form of a date text is named in one pass, however long the text: no
// firmware byte may crash explain. Long runs of blanks or digits are no
// date's form.
TEST(ExplainDate, FormsOfLongAndOrdinaryTexts)
{
    const std::string blanks(40000, ' '), digits(100000, '7');
    // The text is a std::string rather than a pointer because several cases are assembled from the
    // long runs above.
    struct Case {
        std::string text;
        const char *form;
    };
    // The pairs mark the limits: two blanks after the month name still give a form but four don't,
    // and "1/2000" is month and year while "1/200000" is not. A long run fails wherever it stands,
    // in front, in the middle or at the end.
    const std::vector<Case> cases = {
        {"Jan" + blanks + "1, 2000", "other"},
        {"Jan  1, 2000", "Mmm DD YYYY"},
        {"Jan 1 2000", "Mmm DD YYYY"},
        {"Jan    1 2000", "other"},
        {"September. 30, 2000", "Mmm DD YYYY"},
        {digits, "other"},
        {"01/01/" + digits, "other"},
        {digits + "/01/2000", "other"},
        {"12/" + blanks + "/99", "other"},
        {"20001231", "yyyymmdd"},
        {"1.2.2000", "dd.mm.yyyy"},
        {"1/2000", "mm/yyyy (month and year only)"},
        {"1/200000", "other"},
        {"", "other"},
    };
    for (const Case &k : cases) {
        // Cut to 40 characters, so that a failure doesn't print a text of 100,000 digits.
        SCOPED_TRACE(k.text.substr(0, 40));
        EXPECT_EQ(date_form(k.text), k.form);
    }
}

// The machine that crashed explain: its BIOS date is "Jan", 40,000 blanks
// and "1, 2000". The dump is written here and loaded as the command loads
// it; explain names the form "other", agrees with the module and exits 0.
TEST(ExplainDate, ADumpWithFortyThousandBlanksInItsDate)
{
    fw::Table t;
    t.structures = {fw::bios("Acme", "1.0", "Jan" + std::string(40000, ' ') + "1, 2000"), fw::end_of_table()};
    // The entry point must give the table's address within the dump, so kDumpTableAt is passed in
    // place of the default address.
    const fw::Bytes dump = fw::dump(fw::smbios_for(t, fw::kDumpTableAt).bytes(), t.bytes());
    // The process number keeps test processes that run at the same time from sharing a file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("explain-long-date-" + std::to_string(getpid()) + ".bin");
    {
        // The inner block closes the stream, and so writes out all its data, before load_path
        // reads the file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(dump.data()), std::streamsize(dump.size()));
    }
    const Machine m = load_path(file.string(), HostOptions{});
    // The file is removed before the explanation starts; by then the machine must hold the
    // contents itself.
    std::filesystem::remove(file);

    const Explanation e = explain(m);
    EXPECT_TRUE(e.disagreements.empty()) << e.disagreements.front();
    EXPECT_EQ(date_form(e.date_text), "other");
    // The slot holds a string, so the date exists, but the module reads year, month and day as 0
    // from it.
    EXPECT_EQ(e.date, (DateReading{true, 0, 0, 0}));
    EXPECT_EQ(exit_status(e.result), 0);
    std::ostringstream text;
    // The text and the JSON output are produced separately, so the form is looked for in each.
    write_explanation(text, e);
    EXPECT_NE(text.str().find("(form other)"), std::string::npos);
    EXPECT_EQ(nlohmann::ordered_json::parse(explanation_json(e))["date_check"]["form"], "other");
}
