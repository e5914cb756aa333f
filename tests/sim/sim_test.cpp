// The simulated host's strictness, which the other suites and tools rely on:
// stray reads fault, bad frees are caught, injected failures happen where
// asked, and sim::begin gives a second boot the module of the first.
#include "machine.h"

#include <climits>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>

#include "asm/acpi.h"
#include "asm/io.h"
#include "asm/page.h"
#include "lib.h"
#include "xmalloc.h"
#include "sim/internal.h"

namespace {

using namespace mt;

uint8_t peek(const void *p, long off) { return static_cast<const volatile uint8_t *>(p)[off]; }

// A guarded read: true when it went through.
bool readable(const void *p, long off)
{
    return sim::guarded([&] { (void)peek(p, off); });
}

sim::Config plain()
{
    sim::Config c;
    c.memory.push_back({0x200000, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
    return c;
}

TEST(SimMapping, ReadOneBytePastEndFaults)
{
    sim::begin(plain());
    const void *p = __acpi_map_table(0x200000, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(peek(p, 0), 1);
    EXPECT_TRUE(readable(p, 9));
    EXPECT_FALSE(readable(p, 10));
    EXPECT_NE(sim::trace().fault.find("past the end of the mapped bytes"), std::string::npos) << sim::trace().fault;
}

TEST(SimMapping, ReadThroughReplacedMappingFaults)
{
    sim::begin(plain());
    const void *a = __acpi_map_table(0x200000, 4);
    const void *b = __acpi_map_table(0x200004, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(peek(b, 0), 5);
    EXPECT_FALSE(readable(a, 0));
    EXPECT_NE(sim::trace().fault.find("replaced by a later __acpi_map_table call"), std::string::npos)
        << sim::trace().fault;
}

// The same bytes asked for twice in a row are served at the same address;
// the live mapping's bounds still hold, and the next other request revokes
// both pointers.
TEST(SimMapping, SameBytesAskedAgainShareTheLiveMapping)
{
    sim::begin(plain());
    const void *a = __acpi_map_table(0x200000, 4);
    const void *b = __acpi_map_table(0x200000, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(peek(b, 3), 4);
    EXPECT_FALSE(readable(b, 4));
    EXPECT_NE(sim::trace().fault.find("offset 4 of mapping #2 (phys 0x200000, 4 bytes): past the end"),
              std::string::npos)
        << sim::trace().fault;
    const void *c = __acpi_map_table(0x200000, 5);  // other bytes: a mapping of its own
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, b);
    EXPECT_EQ(peek(c, 4), 5);
    EXPECT_FALSE(readable(a, 0));
    EXPECT_NE(sim::trace().fault.find("replaced by a later __acpi_map_table call"), std::string::npos)
        << sim::trace().fault;
    EXPECT_EQ(sim::trace().maps().size(), 3u);
}

// A boot that needs a slot no earlier boot left makes it in private pages of
// its view, filled through the view; the next boot gives it its memfd. In
// both, the module sees its bytes read-only, zeros before them in their
// first page, a fault past either end, and nothing of an earlier boot's
// mapping.
TEST(SimMapping, NewAndSharedSlotsAreEquallyStrict)
{
    sim::release();  // no slot kept: the first boot below makes its own
    sim::Config c;
    c.memory.push_back({0x200000, Bytes(3 * 4096, 0x33)});
    struct Case {
        uint64_t size;
        bool fresh;  // its slot made in this boot
    };
    const Case boots[] = {{10, true}, {10, false}, {5000, true}, {5000, false}, {10, false}};
    const uint8_t *earlier = nullptr;
    for (const Case &k : boots) {
        SCOPED_TRACE(testing::Message() << k.size << (k.fresh ? " bytes, new slot" : " bytes, kept slot"));
        sim::begin(c);
        if (earlier) {
            EXPECT_FALSE(readable(earlier, 0));
        }
        const auto *p = static_cast<const uint8_t *>(__acpi_map_table(0x200001, k.size));
        ASSERT_NE(p, nullptr);
        const sim::Machine &mc = sim::m();
        EXPECT_EQ(mc.slots[mc.maps.back().slot].alias == nullptr, k.fresh);
        EXPECT_EQ(std::vector<uint8_t>(p, p + k.size), std::vector<uint8_t>(k.size, 0x33));
        const size_t pad = (k.size + 4095) / 4096 * 4096 - k.size;
        EXPECT_EQ(std::vector<uint8_t>(p - pad, p), std::vector<uint8_t>(pad, 0));
        EXPECT_FALSE(readable(p, long(k.size)));
        EXPECT_FALSE(readable(p, -long(pad) - 1));
        EXPECT_FALSE(sim::guarded([&] { const_cast<volatile uint8_t *>(p)[0] = 0; }));
        EXPECT_EQ(peek(p, 0), 0x33);
        earlier = p;
    }
}

TEST(SimMapping, RefusedRequestStillRevokesEarlierMapping)
{
    sim::Config c = plain();
    c.refuse_map_nth = 2;
    sim::begin(c);
    const void *a = __acpi_map_table(0x200000, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(__acpi_map_table(0x200000, 4), nullptr);
    EXPECT_FALSE(readable(a, 0));
}

TEST(SimMapping, UnbackedBytesReadAllOnesLaterChunksWin)
{
    sim::Config c = plain();
    c.memory.push_back({0x200008, Bytes{0xAA}});
    sim::begin(c);
    const auto *p = static_cast<const uint8_t *>(__acpi_map_table(0x200006, 6));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 6), (std::vector<uint8_t>{7, 8, 0xAA, 10, 0xFF, 0xFF}));
}

// Mapping pages are kept from boot to boot: a later mapping in the same
// pages, shorter or longer, shows its own bytes, all-ones where no chunk
// reaches, and zeros in the rest of its first page, never an earlier
// mapping's bytes; a read before that page or past the end faults. Run
// once as the first boots of a process, and once after a boot that left
// as many kept mappings as the host keeps, so that a shorter mapping lands
// in the pages of a longer one.
TEST(SimMapping, KeptPagesShowOnlyTheirOwnMapping)
{
    sim::Config first;
    first.memory.push_back({0x200000, Bytes(8000, 0x11)});
    sim::Config later;
    later.memory.push_back({0x300001, Bytes{1, 2, 3}});
    later.memory.push_back({0x300006, Bytes{4}});
    later.memory.push_back({0x300002, Bytes{9}});  // later chunks win
    struct Case {
        uint64_t earlier, size;
    };
    const Case cases[] = {{4000, 9}, {9, 4000}, {8000, 4100}, {4100, 8000}, {8000, 9}};
    for (const bool crowded : {false, true}) {
        if (crowded) {
            sim::Config many;
            many.memory.push_back({0x400000, Bytes(18 * 4096, 0x22)});
            sim::begin(many);
            for (uint64_t pages = 2; pages <= 17; pages++)
                ASSERT_NE(__acpi_map_table(0x400000, pages * 4096), nullptr);
        }
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << k.earlier << " then " << k.size << (crowded ? ", crowded" : ""));
            sim::begin(first);
            ASSERT_NE(__acpi_map_table(0x200000, k.earlier), nullptr);
            sim::begin(later);
            const auto *p = static_cast<const uint8_t *>(__acpi_map_table(0x300000, k.size));
            ASSERT_NE(p, nullptr);
            std::vector<uint8_t> want(k.size, 0xFF);
            const uint8_t head[] = {0xFF, 1, 9, 3, 0xFF, 0xFF, 4};
            std::copy(head, head + std::min<size_t>(sizeof head, k.size), want.begin());
            EXPECT_EQ(std::vector<uint8_t>(p, p + k.size), want);
            const size_t pad = (k.size + 4095) / 4096 * 4096 - k.size;
            EXPECT_EQ(std::vector<uint8_t>(p - pad, p), std::vector<uint8_t>(pad, 0));
            EXPECT_FALSE(readable(p, long(k.size)));
            EXPECT_FALSE(readable(p, -long(pad) - 1));
            EXPECT_NE(sim::trace().fault.find("before the start of the mapped bytes"), std::string::npos)
                << sim::trace().fault;
        }
    }
}

TEST(SimFseg, GuardPagesOnBothSides)
{
    sim::begin(legacy(fw::fseg_with({0x5A}, 0xFFFF)));
    const auto *f = static_cast<const uint8_t *>(__maddr_to_virt(sim::kFsegBase));
    EXPECT_TRUE(readable(f, 0));
    EXPECT_EQ(peek(f, 0xFFFF), 0x5A);
    EXPECT_FALSE(readable(f, -1));
    EXPECT_NE(sim::trace().fault.find("guard page below the F segment"), std::string::npos) << sim::trace().fault;
    EXPECT_FALSE(readable(f, 0x10000));
    EXPECT_NE(sim::trace().fault.find("guard page above the F segment"), std::string::npos) << sim::trace().fault;
}

TEST(SimFseg, NextBootSeesNoneOfTheLastOnesBytes)
{
    sim::begin(legacy(fw::fseg_with({0x5A, 0x5B}, 0x120)));
    const auto *f = static_cast<const uint8_t *>(__maddr_to_virt(sim::kFsegBase));
    ASSERT_EQ(peek(f, 0x121), 0x5B);
    sim::Config c = plain();
    c.memory.push_back({sim::kFsegBase + 0x80, Bytes{0x11}});
    sim::begin(c);
    std::vector<uint8_t> want(sim::kFsegSize, 0xFF);
    want[0x80] = 0x11;
    EXPECT_EQ(std::vector<uint8_t>(f, f + sim::kFsegSize), want);
}

// A process's first boot maps the segment's 0xFF from the executable's own
// pages and the next one gives it a writable alias of the host's: both show
// exactly their chunks on 0xFF, and neither lets the module write there.
TEST(SimFseg, FirstAndLaterBootsShowTheirChunksReadOnly)
{
    for (const auto &[at, v] : {std::pair<size_t, uint8_t>{0x10, 0x5A}, {0x7FF3, 0x6B}, {0x10, 0x7C}}) {
        sim::Config c = plain();
        c.memory.push_back({sim::kFsegBase + at, Bytes{v, uint8_t(v + 1)}});
        sim::begin(c);
        const auto *f = static_cast<const uint8_t *>(__maddr_to_virt(sim::kFsegBase));
        std::vector<uint8_t> want(sim::kFsegSize, 0xFF);
        want[at] = v;
        want[at + 1] = uint8_t(v + 1);
        EXPECT_EQ(std::vector<uint8_t>(f, f + sim::kFsegSize), want) << "chunk at +" << at;
        EXPECT_FALSE(sim::guarded([&] { const_cast<volatile uint8_t *>(f)[at] = 0; }));
        EXPECT_FALSE(sim::guarded([&] { const_cast<volatile uint8_t *>(f)[0xFFFF] = 0; }));
    }
}

TEST(SimFseg, AddressOutsideDirectMapFaults)
{
    sim::begin(plain());
    EXPECT_FALSE(sim::guarded([] { (void)__maddr_to_virt(sim::kDirectMapSize); }));
}

TEST(SimHeap, DoubleAndForeignFreesCaught)
{
    sim::begin(plain());
    void *p = _xmalloc(8, 128);
    ASSERT_NE(p, nullptr);
    xfree(p);
    EXPECT_FALSE(sim::guarded([&] { xfree(p); }));
    EXPECT_NE(sim::trace().fault.find("double free"), std::string::npos) << sim::trace().fault;
    static int local;
    EXPECT_FALSE(sim::guarded([&] { xfree(&local); }));
    EXPECT_NE(sim::trace().fault.find("not from _xmalloc"), std::string::npos) << sim::trace().fault;
    EXPECT_TRUE(sim::guarded([] { xfree(nullptr); }));
}

TEST(SimHeap, FreeRecordsTheBlocksString)
{
    sim::begin(plain());
    char *p = static_cast<char *>(_xmalloc(4, 128));
    std::memcpy(p, "abc", 4);
    xfree(p);
    const sim::Event &e = sim::trace().events.back();
    EXPECT_EQ(e.kind, sim::Event::Free);
    EXPECT_EQ(e.text, "abc");
    EXPECT_TRUE(sim::finish().leaked.empty());
}

// A boot's blocks, small and large, more than the heap's arena holds:
// each aligned, apart from every other, poisoned (0xA5) until written,
// freed once; a second free of any is caught, the unfreed ones are leaks,
// and the next boot's blocks (in the same bytes) start poisoned again.
TEST(SimHeap, ManyBlocksOfOneBootStayApart)
{
    const unsigned long sizes[] = {1, 7, 16, 100, 255, 3000, 70000, 9, 40000, 30000, 5};
    for (int boot = 0; boot < 2; boot++) {
        SCOPED_TRACE(boot);
        sim::begin(plain());
        std::vector<std::pair<uint8_t *, unsigned long>> blocks;
        for (int round = 0; round < 3; round++)
            for (const unsigned long n : sizes) {
                auto *p = static_cast<uint8_t *>(_xmalloc(n, 128));
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
                for (unsigned long i = 0; i < n; i++)
                    ASSERT_EQ(p[i], 0xA5) << n << " bytes, byte " << i;
                std::memset(p, int(blocks.size() & 0x7F), n);
                blocks.emplace_back(p, n);
            }
        // Every block still holds what was written into it: none overlaps another.
        for (size_t k = 0; k < blocks.size(); k++)
            for (unsigned long i = 0; i < blocks[k].second; i += 97)
                ASSERT_EQ(blocks[k].first[i], uint8_t(k & 0x7F)) << "block " << k;
        for (size_t k = 0; k + 2 < blocks.size(); k++)  // the last two leak
            xfree(blocks[k].first);
        EXPECT_FALSE(sim::guarded([&] { xfree(blocks[3].first); }));
        EXPECT_EQ(sim::trace().fault, "xfree: double free");
        EXPECT_EQ(sim::finish().leaked, (std::vector<uint64_t>{sizes[9], sizes[10]}));
    }
    sim::release();
}

// printk's line is what a 1 KiB vsnprintf buffer holds of the text, and
// it returns the whole text's length: %d at its edges, %s (and a null one),
// %%, a text past 1 KiB, and formats it leaves to vsnprintf (%x, a width).
const char *volatile kNoString = nullptr;  // a null the compiler does not see

TEST(SimLog, PrintkLinesAreWhatVsnprintfMakes)
{
    const std::string longer(1500, 'x');
    struct Case {
        const char *name;
        std::function<int()> call;
        std::function<int(char *, size_t)> reference;
    };
    const Case cases[] = {
        {"plain", [] { return printk("<2>DMI present.\n"); },
         [](char *b, size_t n) { return std::snprintf(b, n, "<2>DMI present.\n"); }},
        {"numbers", [] { return printk("<2>DMI %d.%d present.\n", 2, 8); },
         [](char *b, size_t n) { return std::snprintf(b, n, "<2>DMI %d.%d present.\n", 2, 8); }},
        {"edges of int", [] { return printk("%d %d %d %d", INT_MIN, -1, 0, INT_MAX); },
         [](char *b, size_t n) { return std::snprintf(b, n, "%d %d %d %d", INT_MIN, -1, 0, INT_MAX); }},
        {"strings", [] { return printk("<2>%s detected: %s%%\n", "Acme 9000", ""); },
         [](char *b, size_t n) { return std::snprintf(b, n, "<2>%s detected: %s%%\n", "Acme 9000", ""); }},
        {"null string", [] { return printk("[%s]", kNoString); },
         [](char *b, size_t n) { return std::snprintf(b, n, "[%s]", "(null)"); }},
        {"past 1 KiB", [&] { return printk("<1>%s and %d more\n", longer.c_str(), 7); },
         [&](char *b, size_t n) { return std::snprintf(b, n, "<1>%s and %d more\n", longer.c_str(), 7); }},
        {"other conversions", [] { return printk("%x %5d|%-3s|", 255u, 42, "a"); },
         [](char *b, size_t n) { return std::snprintf(b, n, "%x %5d|%-3s|", 255u, 42, "a"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::begin(plain());
        const int n = c.call();
        char want[1024];
        const int want_n = c.reference(want, sizeof want);
        EXPECT_EQ(n, want_n);
        ASSERT_EQ(sim::trace().log.size(), 1u);
        EXPECT_EQ(sim::trace().log[0], want);
        EXPECT_EQ(sim::trace().events.back().text, want);
    }
    sim::release();
}

TEST(SimInjection, RefusedMappingsByAddressAndByNth)
{
    sim::Config c = plain();
    c.refuse_map_at = {0x200004};
    c.refuse_map_nth = 3;
    sim::begin(c);
    EXPECT_NE(__acpi_map_table(0x200000, 4), nullptr);  // 1
    EXPECT_EQ(__acpi_map_table(0x200004, 4), nullptr);  // 2: by address
    EXPECT_EQ(__acpi_map_table(0x200000, 4), nullptr);  // 3: by number
    EXPECT_NE(__acpi_map_table(0x200000, 4), nullptr);  // 4
    std::vector<bool> refused;
    for (const sim::Event &e : sim::trace().maps())
        refused.push_back(e.failed);
    EXPECT_EQ(refused, (std::vector<bool>{false, true, true, false}));
}

TEST(SimInjection, OversizedMappingRefused)
{
    sim::Config c = plain();
    c.max_map_size = 100;
    sim::begin(c);
    EXPECT_EQ(__acpi_map_table(0x200000, 101), nullptr);
    EXPECT_NE(__acpi_map_table(0x200000, 100), nullptr);
}

// As on a real host, a mapping whose last byte would lie past 2^64 - 1 is
// refused; one that ends exactly at the top of the address space is not.
TEST(SimMapping, RequestWhoseEndWrapsRefused)
{
    struct Case {
        uint64_t phys, size;
        bool refused;
    };
    const Case cases[] = {
        {~0ULL, 97, true},  {~0ULL - 95, 97, true}, {~0ULL - 96, 97, false},
        {~0ULL, 1, false}, {(1ULL << 63) + 1, 1ULL << 63, true},
    };
    sim::Config c = plain();
    c.max_map_size = ~0ULL;  // the wrap alone decides
    sim::begin(c);
    for (const Case &k : cases) {
        const void *p = __acpi_map_table(k.phys, k.size);
        EXPECT_EQ(p == nullptr, k.refused) << std::hex << k.phys << " + " << k.size;
        if (p) {
            EXPECT_EQ(peek(p, size_t(k.size - 1)), 0xFF);  // unbacked
        }
        EXPECT_EQ(sim::trace().events.back().failed, k.refused);
    }
}

TEST(SimInjection, AllocationFailureByNthAndBySize)
{
    sim::Config c = plain();
    c.fail_alloc_nth = 2;
    c.fail_alloc_size = 33;
    sim::begin(c);
    void *a = _xmalloc(8, 128);
    void *b = _xmalloc(8, 128);
    void *d = _xmalloc(33, 128);
    void *e = _xmalloc(8, 128);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(e, nullptr);
    xfree(a);
    xfree(e);
    EXPECT_TRUE(sim::finish().leaked.empty());
}

TEST(SimViews, EntryPointViewEndsAtGuardPage)
{
    sim::begin(plain());
    const uint8_t bytes[3] = {1, 2, 3};
    const void *v = sim::strict_bytes(bytes, sizeof bytes);
    EXPECT_EQ(peek(v, 2), 3);
    EXPECT_FALSE(readable(v, 3));
    EXPECT_NE(sim::trace().fault.find("entry point handed over by EFI"), std::string::npos) << sim::trace().fault;
}

// The views an EFI boot hands over are made as the boot begins, in the
// pages of the previous boot's views where those fit: each shows its own
// boot's entry point and ends at an inaccessible page, a view of the
// previous boot that no view of this one took faults, and so does every
// view once a boot begins without them.
TEST(SimViews, ViewsMadeAsTheBootBeginsShowTheirOwnBoot)
{
    const fw::Table t = ident_table();
    const Bytes table = t.bytes();
    auto machine = [&](uint8_t tag, bool both) {
        fw::Bytes s3 = fw::smbios3_for(t).bytes();
        fw::Bytes s2 = fw::smbios_for(t).bytes();
        s3[fw::smbios3_eps::docrev] = tag;  // no module runs here: only the bytes are compared
        std::vector<sim::Chunk> mem = {{0x300000, s3}, {fw::kTableAt, table}};
        if (both)
            mem.push_back({0x310000, s2});
        return fw::efi(0x300000, both ? 0x310000 : sim::kAbsent, mem);
    };
    struct Seen {
        const uint8_t *view = nullptr;
        Bytes bytes;
        bool end_faults = false;
    };
    auto boot = [&](const sim::Config &c, const std::vector<sim::ViewRequest> &views, const uint8_t *earlier,
                    bool *earlier_readable) {
        Seen s;
        (void)sim::run_here(c, views, [&] {
            s.view = static_cast<const uint8_t *>(sim::entry_point_view(views[0].phys, views[0].len));
            s.bytes.assign(s.view, s.view + views[0].len);
            s.end_faults = !readable(s.view, long(views[0].len));
            if (earlier)
                *earlier_readable = readable(earlier, 0);
        });
        return s;
    };
    const sim::Config a = machine(0x11, true), b = machine(0x22, false);
    const sim::ViewRequest a3{0x300000, fw::smbios3_eps::bytes}, a2{0x310000, fw::smbios_eps::bytes};
    const Seen first = boot(a, {a3, a2}, nullptr, nullptr);
    const uint8_t *second_view = nullptr;
    {
        // The boot's other view, for the next boot to leave behind.
        const sim::Trace t = sim::run_here(a, {a2, a3}, [&] {
            second_view = static_cast<const uint8_t *>(sim::entry_point_view(a2.phys, a2.len));
            (void)sim::entry_point_view(a3.phys, a3.len);
        });
        ASSERT_TRUE(t.fault.empty()) << t.fault;
    }
    bool left_readable = true;
    const Seen next = boot(b, {a3}, second_view, &left_readable);
    EXPECT_EQ(first.bytes[fw::smbios3_eps::docrev], 0x11);
    EXPECT_EQ(next.bytes[fw::smbios3_eps::docrev], 0x22);
    const Bytes want(b.memory[0].bytes.begin(), b.memory[0].bytes.begin() + long(a3.len));
    EXPECT_EQ(next.bytes, want);
    EXPECT_TRUE(first.end_faults);
    EXPECT_TRUE(next.end_faults);
    // (In the same page as this boot's view it reads this boot's zeros.)
    if (reinterpret_cast<uintptr_t>(second_view) / 4096 != reinterpret_cast<uintptr_t>(next.view) / 4096) {
        EXPECT_FALSE(left_readable) << "a view of the previous boot that no view took stays open";
    }
    sim::begin(plain());
    EXPECT_FALSE(readable(next.view, 0));
}

// ---------------------------------------------------------------------------
// In-process boots: sim::begin restores the module's boot-time data.

sim::Config dmi_machine()
{
    const Bytes table = ident_table().bytes();
    return legacy_with(dmi_for(table, 4).bytes(), 0x100, table);
}

TEST(SimBegin, SecondBootHandsOutTheTableAgain)
{
    paddr_t base = 0;
    u32 len = 0;
    sim::begin(dmi_machine());
    ASSERT_NE(dmi_get_table(&base, &len), nullptr);
    EXPECT_STREQ(dmi_get_table(&base, &len), nullptr);
    sim::begin(dmi_machine());
    EXPECT_STREQ(dmi_get_table(&base, &len), "DMI");
    EXPECT_EQ(base, kTable);
}

TEST(SimBegin, RecordedEfiTablesForgotten)
{
    sim::Config c = plain();
    c.efi_enabled = true;
    fw::SmbiosEp e;
    e.dmi.address = 0x1000;
    e.dmi.size = 0x10;
    const Bytes ep = e.bytes();
    paddr_t base = 0;
    u32 len = 0;
    sim::begin(c);
    dmi_efi_get_table(sim::strict_bytes(ep.data(), ep.size()), nullptr);
    EXPECT_STREQ(dmi_get_table(&base, &len), "DMI");
    sim::begin(c);
    EXPECT_STREQ(dmi_get_table(&base, &len), nullptr);
}

TEST(SimBegin, EarlierBootsMappingFaults)
{
    sim::begin(plain());
    const void *p = __acpi_map_table(0x200000, 10);
    ASSERT_NE(p, nullptr);
    sim::begin(plain());
    EXPECT_FALSE(readable(p, 0));
    const void *q = __acpi_map_table(0x200000, 10);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(peek(q, 9), 10);
    EXPECT_FALSE(readable(q, 10));
}

TEST(SimBegin, SecondBootBehavesLikeTheFirst)
{
    Ident id;
    id.product = "S4030CDT/4.3";  // a quirk that writes the trampoline copy
    const Bytes table = ident_table(id).bytes();
    const sim::Config cfg = legacy_with(dmi_for(table, 4).bytes(), 0x100, table);
    std::vector<sim::Trace> boots;
    for (int i = 0; i < 2; i++) {
        sim::begin(cfg);
        ASSERT_TRUE(sim::guarded([&] { sim::boot_sequence(cfg); }));
        boots.push_back(sim::finish());
    }
    EXPECT_EQ(boots[0].log, boots[1].log);
    EXPECT_EQ(boots[0].answers, boots[1].answers);
    EXPECT_EQ(sim::released_identity(boots[0]), sim::released_identity(boots[1]));
    EXPECT_EQ(boots[1].video_flags_copy, 2u);
    EXPECT_TRUE(boots[1].answers.bios_date.exists);
    EXPECT_EQ(boots[1].answers.tables.size(), 1u);
}

// ---------------------------------------------------------------------------
// Forked boots.

TEST(SimIsolated, ChildFaultReported)
{
    const sim::Trace t = sim::run_isolated(plain(), [] {
        const void *p = __acpi_map_table(0x200000, 10);
        (void)peek(p, 10);
    });
    EXPECT_NE(t.fault.find("past the end of the mapped bytes"), std::string::npos) << t.fault;
}

TEST(SimIsolated, ChildBootLeavesTheParentsMachineAlone)
{
    sim::Config parent = legacy(fw::fseg_with({0x5A}, 0x10), {{0x200000, Bytes{1, 2, 3, 4}}});
    sim::begin(parent);
    const auto *f = static_cast<const uint8_t *>(__maddr_to_virt(sim::kFsegBase));
    const void *p = __acpi_map_table(0x200000, 4);
    ASSERT_NE(p, nullptr);
    const sim::Config child = legacy(fw::fseg_with({0x77}, 0x10), {{0x200000, Bytes{9, 9, 9, 9}}});
    // The child sends the byte its mapping shows to the POST port, which the trace records.
    const sim::Trace t = sim::run_isolated(child, [] { outl(peek(__acpi_map_table(0x200000, 4), 0), 0x80); });
    EXPECT_EQ(sim::read_boot(t).io, (std::vector<sim::PortAccess>{{true, 0x80, 9}}));
    EXPECT_EQ(peek(f, 0x10), 0x5A);
    EXPECT_EQ(peek(p, 0), 1);
    EXPECT_EQ(peek(p, 3), 4);
}

TEST(SimIsolated, DeadChildReported)
{
    const sim::Trace t = sim::run_isolated(plain(), [] { std::abort(); });
    EXPECT_EQ(t.fault.rfind("boot died with signal", 0), 0u) << t.fault;
}

TEST(SimIsolated, TraceComesBackWhole)
{
    sim::Config c = plain();
    c.acpi_force = true;
    const sim::Trace t = sim::run_isolated(c, [] {
        sim::mark("hello");
        (void)__acpi_map_table(0x200000, 3);
        void *p = _xmalloc(5, 128);
        (void)p;
    });
    EXPECT_EQ(t.fault, "");
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events.front().kind, sim::Event::Mark);
    EXPECT_EQ(t.events.front().text, "hello");
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{0x200000, 3, false}}));
    EXPECT_EQ(t.leaked, std::vector<uint64_t>{5});
    EXPECT_TRUE(t.acpi_force);
}

}  // namespace

// ---------------------------------------------------------------------------
// The host's boot sequence and its typed result.

namespace {

// An EFI machine: the SMBIOS 3 entry point handed over from the machine's
// configuration, a table whose product name sets the trampoline's video flag.
TEST(SimBoot, TypedResultOfTheHostsSequence)
{
    Ident id;
    id.product = "S4030CDT/4.3";
    const Bytes table = ident_table(id).bytes();
    sim::Config cfg = fw::efi(kEp3, sim::kAbsent, {{kEp3, fw::smbios3_for(table).bytes()}, {kTable, table}});
    const sim::Boot b = sim::run_boot_isolated(cfg);
    EXPECT_EQ(b.fault, "");
    EXPECT_TRUE(b.present);
    ASSERT_FALSE(b.log.empty());
    EXPECT_EQ(b.log.front(), kSmbios30);
    EXPECT_EQ(b.ident.releases, DMI_STRING_MAX);
    EXPECT_EQ(b.ident.filled(), 9);
    EXPECT_EQ(b.ident[DMI_PRODUCT_NAME], std::optional<std::string>("S4030CDT/4.3"));
    EXPECT_EQ(b.ident[DMI_BIOS_DATE], std::optional<std::string>("03/15/2024"));
    EXPECT_FALSE(b.ident[DMI_NONE]);
    EXPECT_EQ(b.bios_date, (sim::DateReading{true, 2024, 3, 15}));
    EXPECT_EQ(b.tables, (std::vector<sim::TableHandout>{{"SMBIOSv3", kTable, uint32_t(table.size())}}));
    EXPECT_EQ(b.video_flags, 2u);
    EXPECT_TRUE(b.io.empty());

    // In this process the same boot gives the same result.
    const sim::Boot here = sim::run_boot(cfg);
    EXPECT_EQ(here.log, b.log);
    EXPECT_EQ(here.ident, b.ident);
    EXPECT_EQ(here.bios_date, b.bios_date);
    EXPECT_EQ(here.tables, b.tables);
    EXPECT_EQ(here.video_flags, b.video_flags);

    // The same bytes booted legacy: no entry point in the F segment, nothing handed over.
    cfg.efi_enabled = false;
    const sim::Boot legacy_boot = sim::run_boot(cfg);
    EXPECT_FALSE(legacy_boot.present);
    EXPECT_EQ(legacy_boot.ident.filled(), 0);
    EXPECT_TRUE(legacy_boot.tables.empty());
    sim::release();
}

// A fault inside the sequence ends the boot: no release, the fault named.
TEST(SimBoot, FaultEndsTheBootBeforeTheRelease)
{
    const Bytes table = ident_table().bytes();
    const sim::Config cfg = legacy_with(dmi_for(table, 4).bytes(), 0x100, table);
    const sim::Boot b = sim::run_boot(cfg, [] { (void)*static_cast<volatile const uint8_t *>(__maddr_to_virt(0x500000)); });
    EXPECT_NE(b.fault.find("phys 0x500000"), std::string::npos) << b.fault;
    EXPECT_EQ(b.ident.releases, 0);
    EXPECT_EQ(b.ident.filled(), 0);
    EXPECT_TRUE(b.bios_date.exists);  // asked before the fault
    EXPECT_EQ(b.tables.size(), 1u);
    sim::release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Boots one after the other into one Boot (a fleet's way): each shows
// exactly what a fresh boot of its machine shows, nothing of the boot
// before, whatever that one left (more log lines, port accesses, strings
// in every slot, a leak, a fault), and the strictness holds in its storage.

namespace {

// The events as a comparison can take them: a block's address is the heap's.
std::string events_text(const sim::Trace &t)
{
    std::string s;
    for (const sim::Event &e : t.events)
        s += std::to_string(int(e.kind)) + " " + (e.kind == sim::Event::Free ? std::string(e.a ? "p" : "0") : std::to_string(e.a)) +
             " " + std::to_string(e.b) + " " + std::to_string(e.failed) + " " + e.text + "\n";
    return s;
}

void expect_same_boot(const sim::Boot &got, const sim::Boot &want)
{
    EXPECT_EQ(got.log, want.log);
    EXPECT_EQ(got.present, want.present);
    EXPECT_EQ(got.ident, want.ident);
    EXPECT_EQ(got.bios_date, want.bios_date);
    EXPECT_EQ(got.tables, want.tables);
    EXPECT_EQ(got.acpi_force, want.acpi_force);
    EXPECT_EQ(got.acpi_disabled, want.acpi_disabled);
    EXPECT_EQ(got.acpi_ht, want.acpi_ht);
    EXPECT_EQ(got.acpi_noirq, want.acpi_noirq);
    EXPECT_EQ(got.io, want.io);
    EXPECT_EQ(got.video_flags, want.video_flags);
    EXPECT_EQ(got.fault, want.fault);
    EXPECT_EQ(got.trace.log, want.trace.log);
    EXPECT_EQ(events_text(got.trace), events_text(want.trace));
    EXPECT_EQ(got.trace.leaked, want.trace.leaked);
    EXPECT_EQ(got.trace.answers, want.trace.answers);
    EXPECT_EQ(got.trace.fault, want.trace.fault);
}

TEST(SimBoot, BootsIntoOneBootShowOnlyTheirOwn)
{
    Ident rich_id;
    rich_id.product = "A product name longer than a short string";
    const Bytes rich_table = ident_table(rich_id).bytes();
    sim::Config rich = fw::efi(kEp3, sim::kAbsent, {{kEp3, fw::smbios3_for(rich_table).bytes()}, {kTable, rich_table}});
    rich.acpi_force = true;
    // More than the module does: a log line, port accesses and a block never freed.
    const std::function<void()> busy = [] {
        printk("<6>one more line for the log, long enough for the heap\n");
        outl(0x12345678, 0x80);
        (void)inl(0x80);
        (void)_xmalloc(24, 16);
    };
    // A legacy boot that finds nothing: no table, no slot, one line.
    const sim::Config bare = legacy(fw::fseg_with({0x00}, 0x10), {});
    // A table read, then a stray read: the boot faults before the release.
    const Bytes small_table = ident_table().bytes();
    const sim::Config faulty = legacy_with(dmi_for(small_table, 4).bytes(), 0x100, small_table);
    const std::function<void()> stray = [] { (void)*static_cast<volatile const uint8_t *>(__maddr_to_virt(0x500000)); };

    struct Step {
        const char *name;
        const sim::Config *cfg;
        const std::function<void()> *extra;
    };
    const std::function<void()> none;
    const Step steps[] = {{"rich", &rich, &busy}, {"bare", &bare, &none}, {"rich again", &rich, &busy},
                          {"faulty", &faulty, &stray}, {"bare after a fault", &bare, &none}, {"faulty again", &faulty, &none}};
    sim::Boot into;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        const sim::Boot fresh = sim::run_boot(*s.cfg, *s.extra);
        sim::run_boot(into, *s.cfg, *s.extra);
        expect_same_boot(into, fresh);
    }

    // In the reused storage a read one byte past a mapping faults, at that
    // byte, and a mapping of the boot before faults once the next begins.
    const uint8_t *mapped = nullptr;
    sim::run_boot(into, faulty, [&] {
        mapped = static_cast<const uint8_t *>(__acpi_map_table(kTable, 8));
        (void)peek(mapped, 7);
        (void)peek(mapped, 8);
    });
    EXPECT_NE(into.fault.find("read at offset 8 of mapping #2 (phys 0x100000, 8 bytes): past the end"), std::string::npos)
        << "fault: " << into.fault;
    ASSERT_NE(mapped, nullptr);
    sim::run_boot(into, bare, [&] { (void)peek(mapped, 0); });
    char stale[64];
    std::snprintf(stale, sizeof stale, "access to %p,", static_cast<const void *>(mapped));
    EXPECT_NE(into.fault.find(stale), std::string::npos) << into.fault;
    sim::release();
}

}  // namespace
