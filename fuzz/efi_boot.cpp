// Fuzz target: the whole boot of an EFI machine (dmi_efi_get_table with
// the entry points as EFI start-up code hands them over, the scan through
// efi.smbios3 and efi.smbios, quirks, dmi_get_date, dmi_get_table until
// null, dmi_end_boot) over two entry points and tables made from the input.
//
// Input layout (little-endian; missing bytes read as zero):
//
//   0       flags   0x01 acpi_force set
//                   0x02 fix the entry points' checksums (within their 64 bytes, after linking)
//                   0x04 link: the SMBIOS 3 address and the embedded DMI address := the table's
//                   0x08 with 0x04, also max_size and the DMI size := that table's length
//                   0x10 0:31.0 is an Intel ICH10 (device from byte 7)
//                   0x20 two tables: the SMBIOS 2.x one is the table bytes from `split` on,
//                        at its own address, the SMBIOS 3 one those before it
//   1       refuse_map_nth & 7     the host refuses that boot mapping (0: none)
//   2       fail_alloc_nth & 15    that _xmalloc call fails (0: none)
//   3       fail_alloc_size        every _xmalloc of this size fails (0: none)
//   4       where the SMBIOS 3 entry point lies (efi.smbios3), & 7:
//   5       where the SMBIOS 2.x entry point lies (efi.smbios), & 7:
//             0 absent (all-ones)   1 address 0          2 its own page
//             3 the other's own page + delta (overlapping)  4 inside the table, + delta
//             5 the raw address     6 2^64 - 1 - delta   7 its own page + delta
//   6       delta
//   7       ICH10 device: & 3 selects 0x3a14, 0x3a16, 0x3a18, 0x3a1a
//   8-15    raw address
//   16-17   split
//   18-23   unused
//   24-87   SMBIOS 3 entry point bytes
//   88-151  SMBIOS 2.x entry point bytes
//   rest    the table bytes, at 0x7E000000 (the 2.x table, with 0x20, at 0x7E100000)
//
// Memory: the tables first, then the 2.x entry point, then the SMBIOS 3
// one, later ones winning where they overlap.
//
// Oracle: the model of the firmware rules (every mapping request of the
// EFI scan, in order, with the host's answers, and the table location
// service) gives the log's presence lines, the mappings, the identity, the
// date and the tables handed out (model.h).
#include <algorithm>
#include <cstring>

#include "fw/firmware.h"
#include "model.h"
#include "targets.h"

namespace fuzz {

namespace efi {

namespace {

constexpr size_t kHeader = 24, kEp = 64;
constexpr uint64_t kTable = 0x7E000000, kTable2 = 0x7E100000;
constexpr uint64_t kOwn3 = 0x7F000000, kOwn2 = 0x7F001000;

Recipe decode(const uint8_t *data, size_t size)
{
    Input in(data, size);
    Recipe s;
    s.flags = in.u8();
    s.refuse_map_nth = in.u8() & 7;
    s.fail_alloc_nth = in.u8() & 15;
    s.fail_alloc_size = in.u8();
    s.smbios3 = Where(in.u8() & 7);
    s.smbios = Where(in.u8() & 7);
    s.delta = in.u8();
    s.device = in.u8();
    s.raw = in.u64();
    s.split = in.u16();
    in.take(6);
    s.ep3 = in.fixed(kEp);
    s.ep2 = in.fixed(kEp);
    s.table = in.rest();
    return s;
}

uint64_t where(Where w, const Recipe &s, uint64_t own, uint64_t other_own)
{
    switch (w) {
    case Absent: return sim::kAbsent;
    case Zero: return 0;
    case Own: return own;
    case OverOther: return other_own + s.delta;
    case InTable: return kTable + s.delta;
    case Raw: return s.raw;
    case Top: return ~0ULL - 1 - s.delta;
    case OwnPlusDelta: return own + s.delta;
    }
    return sim::kAbsent;
}

struct Layout {
    uint64_t ep3 = sim::kAbsent, ep2 = sim::kAbsent;
    uint64_t t3 = kTable, t2 = kTable;
    Bytes table3, table2;
};

Layout layout(const Recipe &s)
{
    Layout l;
    l.ep3 = where(s.smbios3, s, kOwn3, kOwn2);
    l.ep2 = where(s.smbios, s, kOwn2, kOwn3);
    if (s.flags & kTwoTables) {
        const size_t cut = std::min<size_t>(s.split, s.table.size());
        l.table3.assign(s.table.begin(), s.table.begin() + long(cut));
        l.table2.assign(s.table.begin() + long(cut), s.table.end());
        l.t2 = kTable2;
    } else {
        l.table3 = l.table2 = s.table;
    }
    return l;
}

sim::Config machine(const Recipe &s, const Layout &l)
{
    Bytes e3 = s.ep3, e2 = s.ep2;
    e3.resize(kEp, 0);
    e2.resize(kEp, 0);
    // Each record read as the kind its place says, whatever its anchor.
    if (s.flags & kLink) {
        const bool set_length = s.flags & kSetLength;
        fw::link(e3, 0, fw::EpKind::Smbios3, l.t3, set_length ? std::optional<uint64_t>(l.table3.size()) : std::nullopt);
        fw::link(e2, 0, fw::EpKind::Smbios, l.t2, set_length ? std::optional<uint64_t>(l.table2.size()) : std::nullopt);
    }
    if (s.flags & kFixSums) {
        fw::fix_sums(e3, 0, fw::EpKind::Smbios3);
        fw::fix_sums(e2, 0, fw::EpKind::Smbios);
    }
    sim::Config cfg;
    if (!l.table3.empty())
        cfg.memory.push_back({l.t3, l.table3});
    if ((s.flags & kTwoTables) && !l.table2.empty())
        cfg.memory.push_back({l.t2, l.table2});
    if (l.ep2 != sim::kAbsent)
        cfg.memory.push_back({l.ep2, e2});
    if (l.ep3 != sim::kAbsent)
        cfg.memory.push_back({l.ep3, e3});
    cfg.efi_enabled = true;
    cfg.efi_smbios = l.ep2;
    cfg.efi_smbios3 = l.ep3;
    cfg.acpi_force = s.flags & kAcpiForce;
    cfg.refuse_map_nth = s.refuse_map_nth;
    cfg.fail_alloc_nth = s.fail_alloc_nth;
    if (s.fail_alloc_size)
        cfg.fail_alloc_size = s.fail_alloc_size;
    cfg.max_map_size = kMaxMap;
    if (s.flags & kIch10)
        cfg.set_lpc(0x8086, ich10_device(s.device), 0x0401);
    return cfg;
}

}  // namespace

Bytes encode(const Recipe &s)
{
    Bytes b(kHeader, 0);
    b[0] = s.flags;
    b[1] = s.refuse_map_nth;
    b[2] = s.fail_alloc_nth;
    b[3] = s.fail_alloc_size;
    b[4] = s.smbios3;
    b[5] = s.smbios;
    b[6] = s.delta;
    b[7] = s.device;
    put(b, 8, s.raw, 8);
    put(b, 16, s.split, 2);
    Bytes e3 = s.ep3, e2 = s.ep2;
    e3.resize(kEp, 0);
    e2.resize(kEp, 0);
    b.insert(b.end(), e3.begin(), e3.end());
    b.insert(b.end(), e2.begin(), e2.end());
    b.insert(b.end(), s.table.begin(), s.table.end());
    return b;
}

}  // namespace efi

int efi_boot(const uint8_t *data, size_t size)
{
    const efi::Recipe recipe = efi::decode(data, size);
    const sim::Config cfg = efi::machine(recipe, efi::layout(recipe));
    const sim::Trace t = boot(cfg);
    model::check_boot("efi boot", t, cfg);
    return 0;
}

}  // namespace fuzz
