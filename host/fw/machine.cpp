// Machines built from firmware bytes.
#include "fw/machine.h"

#include <algorithm>

namespace fw {

// Wraps firmware bytes into simulated machines: it describes a table with an entry point, places
// both in memory, and returns a sim::Config for a legacy or an EFI boot. The table's address must
// be settled before the entry point's bytes are taken, because the checksum covers it.
DmiEp dmi_for(const Bytes &table, uint16_t count, uint64_t at, uint8_t revision)
{
    DmiEp e;
    e.size = uint16_t(std::min<size_t>(table.size(), 0xFFFF));  // what 16 bits can say
    // Keeps the low 32 bits, so the record can only name a table below 4 GiB.
    e.address = uint32_t(at);
    e.num_structures = count;
    e.revision = revision;
    return e;
}

DmiEp dmi_for(const Table &table, uint64_t at) { return dmi_for(table.bytes(), table.count(), at); }

SmbiosEp smbios_for(const Table &table, uint64_t at)
{
    SmbiosEp e;
    for (const Structure &s : table.structures)
        e.max_size = std::max(e.max_size, uint16_t(s.bytes().size()));
    e.dmi = dmi_for(table, at);
    return e;
}

Smbios3Ep smbios3_for(const Bytes &table, uint64_t at)
{
    Smbios3Ep e;
    e.max_size = uint32_t(table.size());
    e.address = at;
    return e;
}

Smbios3Ep smbios3_for(const Table &table, uint64_t at) { return smbios3_for(table.bytes(), at); }

Bytes fseg_with(const Bytes &ep, size_t at)
{
    Bytes f(sim::kFsegSize, 0);
    for (size_t i = 0; i < ep.size() && at + i < f.size(); i++)
        f[at + i] = ep[i];
    return f;
}

sim::Config legacy(const Bytes &fseg, const std::vector<sim::Chunk> &chunks)
{
    sim::Config c;
    c.memory.push_back({sim::kFsegBase, fseg});
    c.memory.insert(c.memory.end(), chunks.begin(), chunks.end());
    return c;
}

sim::Config legacy_with(const Bytes &ep, size_t at, const Bytes &table, uint64_t table_at)
{
    return legacy(fseg_with(ep, at), {{table_at, table}});
}

sim::Config efi(uint64_t smbios3, uint64_t smbios, const std::vector<sim::Chunk> &memory)
{
    sim::Config c;
    c.memory = memory;
    c.efi_enabled = true;
    c.efi_smbios3 = smbios3;
    c.efi_smbios = smbios;
    return c;
}

Bytes dump(const Bytes &ep, const Bytes &table)
{
    Bytes d = ep;
    // Pads or cuts to exactly 0x20 bytes: a 31-byte entry point gains one zero, and a longer one
    // than 32 loses its tail.
    d.resize(kDumpTableAt, 0);
    d.insert(d.end(), table.begin(), table.end());
    return d;
}

Sample sample()
{
    Sample s;
    s.ep_at = sim::kFsegBase + 0x5A00;
    // 0xF5A00 + 0x20 = 0xF5A20, which leaves one zero byte after the 31-byte entry point.
    s.table_at = s.ep_at + 0x20;  // right behind it, as small tables are
    const Table t = sample_table();
    s.table = t.bytes();
    s.ep = smbios_for(t, s.table_at).bytes();
    return s;
}

sim::Config sample_machine()
{
    const Sample s = sample();
    Bytes fseg = fseg_with(s.ep, s.ep_at - sim::kFsegBase);
    // Unlike fseg_with, this copy does not clip, so the table must fit between offset 0x5A20 and
    // the segment's end.
    std::copy(s.table.begin(), s.table.end(), fseg.begin() + long(s.table_at - sim::kFsegBase));
    return legacy(fseg);
}

}  // namespace fw
