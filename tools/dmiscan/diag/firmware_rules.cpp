// The module's entry-point and walk rules, stated once (see firmware_rules.h).
#include "diag/firmware_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "report.h"

namespace dmiscan::diag {

namespace {

std::string hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xff);
    return b;
}

// Anchor bytes as text, with unprintable bytes escaped.
std::string shown(const uint8_t *p, size_t n)
{
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"')
            s += char(p[i]);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", p[i]);
            s += b;
        }
    }
    return s + "\"";
}

uint8_t residue(const uint8_t *p, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = uint8_t(sum + p[i]);
    return sum;
}

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint64_t get64(const uint8_t *p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

Check check(const std::string &name, const std::string &expected, const std::string &found, bool pass)
{
    return Check{name, expected, found, pass, true};
}

Check residue_check(const std::string &name, const uint8_t *p, size_t n)
{
    const uint8_t r = residue(p, n);
    return check(name, "sum of " + std::to_string(n) + " bytes 0x00", "0x" + hex2(r).substr(2), r == 0);
}

bool all_pass(const std::vector<Check> &cs)
{
    return std::all_of(cs.begin(), cs.end(), [](const Check &c) { return !c.applied || c.pass; });
}

std::string bcd(uint8_t rev)
{
    return rev ? std::to_string(rev >> 4) + "." + std::to_string(rev & 0x0f) : "";
}

// The fields a _DMI_ record gives the walk.
void yield_dmi(Candidate &c, const uint8_t *p)
{
    c.table_len = get16(p + 6);
    c.table_addr = get32(p + 8);
    c.num = get16(p + 12);
    c.version = bcd(p[14]);
}

// The host's answer to one __acpi_map_table request.
struct Mapper {
    const sim::Config &cfg;
    int requests = 0;
    bool grants(uint64_t phys, uint64_t size)
    {
        const int nth = ++requests;
        return !(cfg.refuse_map_at.count(phys) || nth == cfg.refuse_map_nth || size > cfg.max_map_size);
    }
};

Check map_check(Mapper &m, const std::string &what, uint64_t phys, uint64_t size)
{
    const bool ok = m.grants(phys, size);
    return check("map " + what, "granted", ok ? "granted" : "refused by the host", ok);
}

}  // namespace

const char *kind_name(Candidate::Kind k)
{
    switch (k) {
    case Candidate::Dmi: return "_DMI_";
    case Candidate::Smbios2: return "_SM_";
    case Candidate::Smbios3: return "_SM3_";
    }
    return "?";
}

const char *stop_name(Stop s)
{
    switch (s) {
    case Stop::MapRefused: return "map-refused";
    case Stop::CountReached: return "count-reached";
    case Stop::EndOfTable: return "end-of-table";
    case Stop::NoWholeHeader: return "no-whole-header";
    case Stop::NotClosed: return "strings-not-closed";
    }
    return "?";
}

Bytes read_phys(const sim::Config &cfg, uint64_t phys, uint64_t len)
{
    Bytes out(len, 0xFF);
    for (const sim::Chunk &c : cfg.memory) {
        const uint64_t end = c.phys + c.bytes.size();
        const uint64_t lo = std::max(phys, c.phys), hi = std::min(phys + len, end);
        if (c.bytes.empty() || lo >= hi || end < c.phys)
            continue;
        std::memcpy(out.data() + (lo - phys), c.bytes.data() + (lo - c.phys), hi - lo);
    }
    return out;
}

namespace {

// Legacy BIOS: every 16-byte position of the F segment, one pass, the
// lowest valid record of each kind held; SMBIOS 3 preferred.
EntryPointChoice legacy(const sim::Config &cfg)
{
    EntryPointChoice r;
    const Bytes seg = read_phys(cfg, sim::kFsegBase, sim::kFsegSize);
    const size_t q = seg.size();
    int dmi = -1, sm3 = -1;
    int first_valid_dmi_ignored_size0 = -1;

    for (size_t off = 0; off < q; off += 16) {
        const uint8_t *p = seg.data() + off;
        const size_t room = q - off;
        if (p[0] != '_')
            continue;  // every anchor starts with '_'
        char where[48];
        std::snprintf(where, sizeof where, "F segment +0x%zx", off);

        if (std::memcmp(p, "_SM_", 4) == 0) {
            // Not tested by this scan: its embedded record at +16 is a _DMI_ candidate of its own.
            Candidate c;
        c.kind = Candidate::Smbios2;
            c.addr = sim::kFsegBase + off;
            c.origin = where;
            c.examined = false;
            const uint8_t len = room > 5 ? p[5] : 0;
            Check a = check("anchor", "\"_SM_\"", shown(p, 4), true);
            Check l = check("length", "> 30", std::to_string(len), len > 30);
            Check s = residue_check("checksum", p, std::min<size_t>(len, room));
            for (Check *k : {&a, &l, &s})
                k->applied = false;
            c.checks = {a, l, s};
            c.checks.push_back(Check{"note", "", "the legacy scan never tests _SM_; it tests the _DMI_ record at +16 directly", true, false});
            if (room >= 31) {
                yield_dmi(c, p + 16);
                c.version = std::to_string(p[6]) + "." + std::to_string(p[7]);
            }
            r.candidates.push_back(c);
        }
        if (std::memcmp(p, "_DMI_", 5) == 0) {
            Candidate c;
        c.kind = Candidate::Dmi;
            c.addr = sim::kFsegBase + off;
            c.origin = where;
            c.examined = dmi < 0;
            c.checks.push_back(check("anchor", "\"_DMI_\"", shown(p, 5), true));
            c.checks.push_back(residue_check("checksum", p, 15));
            yield_dmi(c, p);
            c.checks.push_back(check("size", "non-zero", std::to_string(c.table_len), c.table_len != 0));
            c.valid = all_pass(c.checks);
            if (c.valid && c.examined)
                dmi = int(r.candidates.size());
            else if (!c.valid && c.checks[1].pass && first_valid_dmi_ignored_size0 < 0)
                first_valid_dmi_ignored_size0 = int(r.candidates.size());
            r.candidates.push_back(c);
        }
        if (std::memcmp(p, "_SM3_", 5) == 0) {
            Candidate c;
        c.kind = Candidate::Smbios3;
            c.addr = sim::kFsegBase + off;
            c.origin = where;
            c.examined = sm3 < 0;
            c.checks.push_back(check("room for 24 bytes", ">= 24 bytes to the end of the region",
                                     std::to_string(room), room >= 24));
            c.checks.push_back(check("anchor", "\"_SM3_\"", shown(p, 5), true));
            if (room >= 24) {
                const uint8_t len = p[6];
                c.checks.push_back(check("length", ">= 24", std::to_string(len), len >= 24));
                c.checks.push_back(check("fit in region", "address + " + std::to_string(len) + " <= 0x100000",
                                         hex(sim::kFsegBase + off + len), len <= room));
                if (len <= room)
                    c.checks.push_back(residue_check("checksum", p, len));
                else
                    c.checks.push_back(check("checksum", "sum 0x00", "not computed: the record does not fit", false));
                c.table_len = get32(p + 12);
                c.table_addr = get64(p + 16);
                c.version = std::to_string(p[7]) + "." + std::to_string(p[8]);
            }
            c.valid = all_pass(c.checks);
            if (c.valid && c.examined)
                sm3 = int(r.candidates.size());
            r.candidates.push_back(c);
        }
    }

    Mapper m{cfg};
    if (sm3 >= 0) {
        r.taken = sm3;
        r.rule = dmi >= 0 ? "SMBIOS 3 preferred: an _SM3_ record is taken over a _DMI_ one wherever each lies"
                          : "lowest valid _SM3_ record in the F segment";
    } else if (dmi >= 0) {
        r.taken = dmi;
        r.rule = "lowest valid _DMI_ record in the F segment (no valid _SM3_ record)";
    } else {
        r.rule = "no valid entry point in the F segment";
        if (first_valid_dmi_ignored_size0 >= 0)
            r.rule += " (a _DMI_ record with a sound checksum says size 0, which does not count as found)";
        return r;
    }
    Candidate &t = r.candidates[size_t(r.taken)];
    t.checks.push_back(map_check(m, "table", t.table_addr, t.table_len));
    if (!t.checks.back().pass)
        r.notes.push_back("the table mapping is refused: the boot ends in \"DMI not present\"; the legacy scan tries nothing else");
    return r;
}

// EFI: the SMBIOS 3 record at efi.smbios3, then the 2.x one at efi.smbios
// when the first attempt fails at any step, its table mapping included.
EntryPointChoice efi(const sim::Config &cfg)
{
    EntryPointChoice r;
    Mapper m{cfg};
    bool walked = false;

    if (cfg.efi_smbios3 != sim::kAbsent) {
        Candidate c;
        c.kind = Candidate::Smbios3;
        c.addr = cfg.efi_smbios3;
        c.origin = "efi.smbios3";
        c.checks.push_back(map_check(m, "the first 24 bytes", c.addr, 24));
        if (c.checks.back().pass) {
            const Bytes e = read_phys(cfg, c.addr, 24);
            c.checks.push_back(check("anchor", "\"_SM3_\"", shown(e.data(), 5), std::memcmp(e.data(), "_SM3_", 5) == 0));
            c.checks.push_back(check("length", ">= 24", std::to_string(e[6]), e[6] >= 24));
            if (all_pass(c.checks)) {
                c.checks.push_back(map_check(m, "the declared length (" + std::to_string(e[6]) + " bytes)", c.addr, e[6]));
                if (c.checks.back().pass) {
                    const Bytes whole = read_phys(cfg, c.addr, e[6]);
                    c.checks.push_back(residue_check("checksum", whole.data(), whole.size()));
                }
            }
            c.table_len = get32(e.data() + 12);
            c.table_addr = get64(e.data() + 16);
            c.version = std::to_string(e[7]) + "." + std::to_string(e[8]);
        }
        c.valid = all_pass(c.checks);
        if (c.valid) {
            c.checks.push_back(map_check(m, "table", c.table_addr, c.table_len));
            if (c.checks.back().pass) {
                walked = true;
                r.taken = 0;
                r.rule = "SMBIOS 3 preferred: efi.smbios3 holds a valid _SM3_ record";
            } else {
                r.notes.push_back("the SMBIOS 3 table mapping is refused after \"SMBIOS " + c.version +
                                  " present.\": the SMBIOS 2.x attempt follows");
            }
        }
        r.candidates.push_back(c);
    }
    if (!walked && cfg.efi_smbios != sim::kAbsent) {
        Candidate c;
        c.kind = Candidate::Smbios2;
        c.addr = cfg.efi_smbios;
        c.origin = "efi.smbios";
        c.checks.push_back(map_check(m, "the first 31 bytes", c.addr, 31));
        if (c.checks.back().pass) {
            const Bytes e = read_phys(cfg, c.addr, 31);
            c.checks.push_back(check("anchor", "\"_SM_\"", shown(e.data(), 4), std::memcmp(e.data(), "_SM_", 4) == 0));
            c.checks.push_back(check("length", ">= 31", std::to_string(e[5]), e[5] >= 31));
            if (all_pass(c.checks)) {
                c.checks.push_back(map_check(m, "the declared length (" + std::to_string(e[5]) + " bytes)", c.addr, e[5]));
                if (c.checks.back().pass) {
                    const Bytes whole = read_phys(cfg, c.addr, e[5]);
                    c.checks.push_back(residue_check("checksum", whole.data(), whole.size()));
                    c.checks.push_back(check("embedded anchor", "\"_DMI_\"", shown(e.data() + 16, 5),
                                             std::memcmp(e.data() + 16, "_DMI_", 5) == 0));
                    c.checks.push_back(residue_check("embedded checksum", e.data() + 16, 15));
                }
            }
            yield_dmi(c, e.data() + 16);
            c.version = std::to_string(e[6]) + "." + std::to_string(e[7]);
        }
        c.valid = all_pass(c.checks);
        if (c.valid) {
            c.checks.push_back(map_check(m, "table", c.table_addr, c.table_len));
            r.taken = int(r.candidates.size());
            r.rule = cfg.efi_smbios3 == sim::kAbsent ? "efi.smbios: no SMBIOS 3 record was handed over"
                                                     : "EFI fallback: the SMBIOS 3 attempt failed, efi.smbios is taken";
            if (!c.checks.back().pass)
                r.notes.push_back("the SMBIOS 2.x table mapping is refused: the boot ends in \"DMI not present\"");
        }
        r.candidates.push_back(c);
    }
    if (r.taken < 0) {
        if (r.candidates.empty())
            r.rule = "EFI handed over no entry point (efi.smbios3 and efi.smbios are absent); the F segment is not scanned on EFI";
        else if (r.rule.empty())
            r.rule = "no EFI entry point passed its checks";
    }
    return r;
}

}  // namespace

EntryPointChoice choose_entry_point(const sim::Config &cfg)
{
    return cfg.efi_enabled ? efi(cfg) : legacy(cfg);
}

const std::array<SlotRule, 9> kSlotRules = {{
    {1, 0, 4}, {2, 0, 5}, {3, 0, 8},
    {4, 1, 4}, {5, 1, 5}, {6, 1, 6},
    {7, 2, 4}, {8, 2, 5}, {9, 2, 6},
}};

std::string structure_string(const Bytes &t, const Visited &v, uint8_t s)
{
    if (s == 0)
        return {};
    size_t bp = v.offset + v.length;
    auto at = [&](size_t i) -> uint8_t { return i < t.size() ? t[i] : 0; };
    while (s > 1 && at(bp)) {
        while (at(bp))
            bp++;
        bp++;
        s--;
    }
    std::string r;
    while (at(bp))
        r += char(t[bp++]);
    return r;
}

std::vector<std::string> structure_strings(const Bytes &t, const Visited &v)
{
    std::vector<std::string> r;
    for (unsigned s = 1; s < 256; s++) {
        std::string x = structure_string(t, v, uint8_t(s));
        if (x.empty())
            break;
        r.push_back(std::move(x));
    }
    return r;
}

int Walk::identity_allocations() const
{
    return int(std::count_if(slots.begin(), slots.end(), [](auto &s) { return s.has_value(); }));
}

Walk walk_table(const Bytes &buf, int num)
{
    Walk w;
    const int64_t len = int64_t(uint32_t(buf.size()));
    const int64_t last = int64_t(uint32_t(uint32_t(buf.size()) - 1));
    int64_t data = 0;
    int i = 0;
    bool end_of_table = false;

    while ((num < 0 || i < num) && data + 4 <= len) {
        Visited v;
        v.offset = size_t(data);
        v.type = buf[size_t(data)];
        v.length = buf[size_t(data) + 1];
        v.handle = uint16_t(buf[size_t(data) + 2] | buf[size_t(data) + 3] << 8);
        data += v.length;
        while (data < last && (buf[size_t(data)] || buf[size_t(data) + 1]))
            data++;
        v.decoded = data < last;
        v.end = size_t(data) + 2;
        w.visited.push_back(v);
        if (v.type == 127) {
            end_of_table = true;
            break;
        }
        data += 2;
        i++;
    }
    w.stop_offset = size_t(data);

    const bool last_skipped = !w.visited.empty() && !w.visited.back().decoded;
    if (end_of_table) {
        w.stop = Stop::EndOfTable;
        w.why = "the end-of-table structure (type 127) at offset " + std::to_string(w.visited.back().offset);
        if (last_skipped)
            w.why += "; its string set is not closed inside the table, so it was not decoded";
    } else if (last_skipped) {
        w.stop = Stop::NotClosed;
        const Visited &v = w.visited.back();
        w.why = "the string set of the type " + std::to_string(v.type) + " structure at offset " +
                std::to_string(v.offset) + " is not closed inside the table (" + std::to_string(len) +
                " bytes): it was skipped and the cursor is at the end";
        if (v.offset + v.length >= size_t(len ? len - 1 : 0))
            w.why += "; its length byte alone reaches the end";
    } else if (num >= 0 && i >= num) {
        w.stop = Stop::CountReached;
        w.why = "the entry point's structure count (" + std::to_string(num) + ") was reached at offset " +
                std::to_string(data);
        if (num == 0)
            w.why = "the entry point's structure count is 0: nothing is visited";
    } else {
        w.stop = Stop::NoWholeHeader;
        w.why = data >= len ? "the table's " + std::to_string(len) + " bytes are used up; no structure ends it with type 127"
                            : "no whole header left: " + std::to_string(len - data) + " bytes remain at offset " +
                                  std::to_string(data);
    }

    // The decoder: first structure to supply a slot wins; a string-number
    // byte outside the formatted area gives no string.
    for (size_t k = 0; k < w.visited.size(); k++) {
        const Visited &v = w.visited[k];
        if (!v.decoded)
            continue;
        for (const SlotRule &r : kSlotRules) {
            if (r.type != v.type || r.offset >= v.length || w.slots[size_t(r.slot)])
                continue;
            const uint8_t s = buf[v.offset + r.offset];
            std::string text = structure_string(buf, v, s);
            if (!text.empty())
                w.slots[size_t(r.slot)] = SlotSource{int(k), s, std::move(text)};
        }
    }
    return w;
}

}  // namespace dmiscan::diag
