// Fuzz target: the whole boot of a legacy-BIOS machine (F-segment scan,
// table walk, built-in quirks, dmi_get_date, dmi_get_table until null,
// dmi_end_boot) over an F segment and a table made from the input.
//
// Input layout (little-endian; missing bytes read as zero):
//
//   0      flags   0x01 acpi_force set
//                  0x02 fix the checksums of the planted records (after linking)
//                  0x04 link: each planted record's table address := the table's address
//                  0x08 with 0x04, also its length field (DMI size, SMBIOS 3 max_size)
//                       := the table's length
//                  0x10 the table lies in the F segment at 0xF0000 + table_at, else at
//                       0x100000 + table_at * 16
//                  0x20 0:31.0 is an Intel ICH10 (device from byte 4)
//   1      refuse_map_nth & 3     the host refuses that boot mapping (0: none)
//   2      fail_alloc_nth & 15    that _xmalloc call fails (0: none)
//   3      fail_alloc_size        every _xmalloc of this size fails (0: none)
//   4      ICH10 device: & 3 selects 0x3a14, 0x3a16, 0x3a18, 0x3a1a
//   5-6    register 0x40 of 0:31.0 (the SMI control port is (reg40 & 0xff80) + 0x30)
//   7-10   what that port reads
//   11-12  table_at
//   13     number of planted records & 3
//   14-15  unused
//   then   that many records of 48 bytes: u16 offset in the F segment, 46 bytes planted
//          there (cut at the segment's end) over a zero F segment; a record starting
//          "_DMI_", "_SM_" or "_SM3_" is linked and checksummed as its kind
//   rest   the table bytes (records win where they overlap the table)
//
// Oracle: the model of the firmware rules gives the mapping request and
// the host's answer, the presence line, the identity, the out-of-memory
// lines, the date and the tables handed out (model.h); any difference from
// the module aborts, as does any fault or broken invariant (harness.h).
#include <cstring>

#include "fw/firmware.h"
#include "model.h"
#include "targets.h"

namespace fuzz {

namespace legacy {

namespace {

constexpr size_t kHeader = 16, kRecord = 48, kRecordBytes = 46;
constexpr uint64_t kHighTable = 0x100000;

Recipe decode(const uint8_t *data, size_t size)
{
    Input in(data, size);
    Recipe s;
    s.flags = in.u8();
    s.refuse_map_nth = in.u8() & 3;
    s.fail_alloc_nth = in.u8() & 15;
    s.fail_alloc_size = in.u8();
    s.device = in.u8();
    s.reg40 = in.u16();
    s.smi_ctl = in.u32();
    s.table_at = in.u16();
    const int n = in.u8() & 3;
    in.u16();
    for (int i = 0; i < n; i++) {
        Record r;
        r.at = in.u16();
        r.bytes = in.fixed(kRecordBytes);
        s.records.push_back(r);
    }
    s.table = in.rest();
    return s;
}

}  // namespace

Bytes encode(const Recipe &s)
{
    Bytes b(kHeader, 0);
    b[0] = s.flags;
    b[1] = s.refuse_map_nth;
    b[2] = s.fail_alloc_nth;
    b[3] = s.fail_alloc_size;
    b[4] = s.device;
    put(b, 5, s.reg40, 2);
    put(b, 7, s.smi_ctl, 4);
    put(b, 11, s.table_at, 2);
    b[13] = uint8_t(s.records.size());
    for (const Record &r : s.records) {
        Bytes rec(kRecord, 0);
        put(rec, 0, r.at, 2);
        for (size_t i = 0; i < r.bytes.size() && i < kRecordBytes; i++)
            rec[2 + i] = r.bytes[i];
        b.insert(b.end(), rec.begin(), rec.end());
    }
    b.insert(b.end(), s.table.begin(), s.table.end());
    return b;
}

sim::Config machine(const Recipe &s)
{
    sim::Config cfg;
    const bool in_fseg = s.flags & kTableInFseg;
    const uint64_t table_phys = in_fseg ? sim::kFsegBase + s.table_at : kHighTable + uint64_t(s.table_at) * 16;

    Bytes fseg(sim::kFsegSize, 0);
    if (in_fseg)
        for (size_t i = 0; i < s.table.size() && s.table_at + i < fseg.size(); i++)
            fseg[s.table_at + i] = s.table[i];
    for (const Record &r : s.records) {
        Bytes rec = r.bytes;
        if (const auto kind = fw::kind_at(rec, 0); kind && (s.flags & kLink))
            fw::link(rec, 0, *kind, table_phys, s.flags & kSetLength ? std::optional<uint64_t>(s.table.size()) : std::nullopt);
        for (size_t i = 0; i < rec.size() && r.at + i < fseg.size(); i++)
            fseg[r.at + i] = rec[i];
    }
    if (s.flags & kFixSums) {
        for (const Record &r : s.records)
            if (const auto kind = fw::kind_at(fseg, r.at))
                fw::fix_sums(fseg, r.at, *kind);
    }
    // The table first: inside the F segment the segment's own bytes (the
    // table's copy with the records over it) win.
    if (!s.table.empty())
        cfg.memory.push_back({table_phys, s.table});
    cfg.memory.push_back({sim::kFsegBase, std::move(fseg)});

    cfg.acpi_force = s.flags & kAcpiForce;
    cfg.refuse_map_nth = s.refuse_map_nth;
    cfg.fail_alloc_nth = s.fail_alloc_nth;
    if (s.fail_alloc_size)
        cfg.fail_alloc_size = s.fail_alloc_size;
    cfg.max_map_size = kMaxMap;
    if (s.flags & kIch10) {
        cfg.set_lpc(0x8086, ich10_device(s.device), s.reg40);
        cfg.ports[uint16_t((s.reg40 & 0xff80) + 0x30)] = s.smi_ctl;
    }
    return cfg;
}

}  // namespace legacy

int legacy_boot(const uint8_t *data, size_t size)
{
    const legacy::Recipe recipe = legacy::decode(data, size);
    const sim::Config cfg = legacy::machine(recipe);
    const sim::Trace t = boot(cfg);
    model::check_boot("legacy boot", t, cfg);
    return 0;
}

}  // namespace fuzz
