// Shared pieces of the fuzz targets: input reader, boot, invariants.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fw/firmware.h"
#include "fw/machine.h"
#include "sim/boot.h"

namespace fuzz {

// Reads fields from fuzz input, builds simple machines and runs boots whose traces must keep a
// fixed set of invariants. boot() takes the simulator through begin, the guarded boot sequence,
// finish and release, in that order, then hands the trace to check(), which leaves through fail()
// at the first broken rule. To verify identity strings, check() rebuilds the bytes of the granted
// mappings with phys_read(), from the same configuration that was booted.
Bytes Input::fixed(size_t n)
{
    Bytes b = take(n);
    b.resize(n, 0);
    return b;
}

// n is clamped before anything moves, so pointer and remaining count stay in step and the cursor
// stops exactly at the end: with 3 bytes left, take(8) returns 3 bytes and leaves 0.
Bytes Input::take(size_t n)
{
    n = std::min(n, n_);
    Bytes b(p_, p_ + n);
    p_ += n;
    n_ -= n;
    return b;
}

void fail(const std::string &what)
{
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

Bytes phys_read(const sim::Config &cfg, uint64_t phys, size_t len)
{
    // The host's own rule, so that a mapping's bytes are known exactly.
    Bytes out(len, 0xFF);
    for (const sim::Chunk &c : cfg.memory) {
        // Clip the chunk to the requested window. For phys 0x1000, len 0x10 and a chunk of 8 bytes
        // at 0x100C, lo is 0x100C and hi is 0x1010, so 4 bytes land at offset 12 of the result.
        const uint64_t lo = std::max(phys, c.phys);
        const uint64_t chunk_end = c.phys + c.bytes.size();
        const uint64_t hi = std::min(phys + len, chunk_end);
        // An end below the start means the chunk's address range wrapped past 64 bits; such a
        // chunk is skipped, like an empty or disjoint one.
        if (c.bytes.empty() || lo >= hi || chunk_end < c.phys)
            continue;
        std::memcpy(out.data() + (lo - phys), c.bytes.data() + (lo - c.phys), hi - lo);
    }
    return out;
}

uint16_t ich10_device(uint8_t selector)
{
    static const uint16_t ids[4] = {0x3a14, 0x3a16, 0x3a18, 0x3a1a};
    // The mask keeps any selector byte inside the array: 6 gives index 2, 0x3a18.
    return ids[selector & 3];
}

sim::Config table_machine(const Bytes &table, uint16_t count)
{
    fw::SmbiosEp ep;
    ep.dmi = fw::dmi_for(table, count);
    sim::Config cfg = fw::legacy_with(ep.bytes(), 0x5A00, table);
    cfg.max_map_size = kMaxMap;
    return cfg;
}

Ident released(const sim::Trace &t)
{
    const sim::Identity id = sim::released_identity(t);
    return Ident(id.slots.begin(), id.slots.end());
}

std::string show(const Ident &id)
{
    std::string s;
    for (size_t i = 0; i < id.size(); i++)
        s += " [" + std::to_string(i) + "]=" + (id[i] ? quote(*id[i]) : "null");
    return s;
}

namespace {

// The bytes of every mapping the boot was granted.
std::vector<Bytes> granted(const sim::Config &cfg, const sim::Trace &t)
{
    std::vector<Bytes> maps;
    for (const sim::Event &e : t.events)
        if (e.kind == sim::Event::Map && !e.failed)
            maps.push_back(phys_read(cfg, e.a, size_t(e.b)));
    return maps;
}

bool inside_a_mapping(const std::vector<Bytes> &maps, const std::string &s)
{
    Bytes needle(s.begin(), s.end());  // as bytes: a char above 0x7f is negative
    // The NUL takes part in the search, so the string must end where a mapped string ends. "Int"
    // is not found in a mapping that holds only "Intel", though the tail "tel" would be.
    needle.push_back(0);
    for (const Bytes &m : maps)
        if (std::search(m.begin(), m.end(), needle.begin(), needle.end()) != m.end())
            return true;
    return false;
}

void check(const sim::Config &cfg, const sim::Trace &t)
{
    // A fault is tested first, since a boot cut short can break the later rules too and would then
    // be reported by its consequences.
    if (!t.fault.empty())
        fail("fault of the simulated machine: " + t.fault);
    if (!t.leaked.empty())
        fail(std::to_string(t.leaked.size()) + " block(s) not freed after dmi_end_boot, the first of " +
             std::to_string(t.leaked[0]) + " bytes");

    // dmi_end_boot releases the ten slots in order.
    const sim::Identity released_id = sim::released_identity(t);
    const auto &slots = released_id.slots;
    if (released_id.releases != DMI_STRING_MAX)
        fail("dmi_end_boot made " + std::to_string(released_id.releases) + " releases, not 10");
    if (released_id[DMI_NONE])
        fail("slot 0 (DMI_NONE) holds \"" + *released_id[DMI_NONE] + "\"");
    // Only frees from this mark on are taken for identity strings. A free of address 0 is an empty
    // slot and passes.
    auto mark = std::find_if(t.events.begin(), t.events.end(),
                             [](const sim::Event &e) { return e.kind == sim::Event::Mark && e.text == "end_boot"; });
    std::vector<Bytes> maps;
    for (auto it = mark; it != t.events.end(); ++it) {
        if (it->kind != sim::Event::Free || it->a == 0)
            continue;
        // The text is the block read up to its first NUL within its size.
        if (it->text.size() + 1 != it->b)
            fail("identity copy \"" + it->text + "\" sits in a block of " + std::to_string(it->b) +
                 " bytes: not exactly a NUL-terminated copy");
        if (it->text.empty())
            fail("an empty identity string was kept");
        // Filled at the first string to verify, so a boot that kept no string never copies mapping
        // bytes.
        if (maps.empty())
            maps = granted(cfg, t);
        if (!inside_a_mapping(maps, it->text)) {
            std::string where;
            for (const sim::Event &e : t.maps())
                where += " " + hex(e.a) + "+" + std::to_string(e.b) + (e.failed ? "(refused)" : "");
            fail("identity string " + quote(it->text) + " is not a string inside any mapping of the boot; mappings:" +
                 where);
        }
    }

    // Log lines.
    size_t not_present = 0, not_present_at = 0;
    for (size_t i = 0; i < t.log.size(); i++) {
        const std::string &l = t.log[i];
        // The length test must come first, as the others index the first three characters. The
        // shortest line accepted is a tag and a newline, such as "<1>\n".
        if (l.size() < 4 || l[0] != '<' || l[1] < '0' || l[1] > '2' || l[2] != '>' || l.back() != '\n')
            fail("log line without severity tag or newline: " + l);
        if (l == "<2>DMI not present.\n") {
            not_present++;
            not_present_at = i;
        }
    }
    if (not_present > 1)
        fail("\"DMI not present\" logged " + std::to_string(not_present) + " times");
    if (not_present) {
        // Events are split at the presence line: an allocation or PCI read before it breaks the
        // rule, while later ones are not held against the scan.
        bool scan_over = false;
        for (const sim::Event &e : t.events) {
            if (e.kind == sim::Event::Log && e.text == "<2>DMI not present.\n")
                scan_over = true;
            else if (!scan_over && (e.kind == sim::Event::Alloc || e.kind == sim::Event::PciRead))
                fail("\"DMI not present\" after the walk decoded or a quirk ran");
        }
        if (not_present_at + 1 != t.log.size())
            fail("\"DMI not present\" is not the scan's last line");
        for (const auto &s : slots)
            if (s)
                fail("\"DMI not present\" with an identity string kept: " + *s);
        if (t.acpi_disabled || t.acpi_ht || t.acpi_noirq || t.video_flags_copy != t.video_flags_image)
            fail("\"DMI not present\" yet a quirk changed the host");
    }
    if (cfg.acpi_force && (t.acpi_disabled || t.acpi_ht || t.acpi_noirq))
        fail("acpi_force set, yet the ACPI flags changed");
}

}  // namespace

sim::Trace boot(const sim::Config &cfg, const std::function<void()> &extra)
{
    sim::begin(cfg);
    const bool ok = sim::guarded([&] { sim::boot_sequence(cfg, extra); });
    sim::Trace t = sim::finish();
    // check() knows a fault by its non-empty text, so a failed run that recorded no reason gets a
    // generic one.
    if (!ok && t.fault.empty())
        t.fault = "fault";
    // Releasing before check() is possible because check() works from the configuration and the
    // finished trace alone.
    sim::release();
    check(cfg, t);
    return t;
}

}  // namespace fuzz
