// The one model of the module's firmware rules (see firmware_rules.h).
#include "diag/firmware_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "fw/le.h"
#include "fw/smbios.h"
#include "fw/text.h"

namespace dmiscan::diag {

namespace {

// Anchor bytes as text, with unprintable bytes escaped.
std::string shown(const uint8_t *p, size_t n)
{
    // Printable ASCII is kept and other bytes become \xNN. The double quote is escaped as well (as
    // \x22), so it cannot be taken for the closing quote.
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

namespace dmi_eps = fw::dmi_eps;
namespace smbios_eps = fw::smbios_eps;
namespace smbios3_eps = fw::smbios3_eps;
using fw::hex;
using fw::le::get16;
using fw::le::get32;
using fw::le::get64;

// Compares without a bounds check: the caller must have a.size() readable bytes at p. The legacy
// scan has them because it steps by 16 inside the segment.
bool is_anchor(const uint8_t *p, std::string_view a) { return std::memcmp(p, a.data(), a.size()) == 0; }

std::string anchor_shown(std::string_view a) { return "\"" + std::string(a) + "\""; }

std::string version(const uint8_t *p, size_t major, size_t minor)
{
    return std::to_string(p[major]) + "." + std::to_string(p[minor]);
}

// A check's texts are made only for a choice that is shown (Detail::Explained):
// `expected` and `found` are texts, or callables that make them.
template <class T>
std::string text_of(const T &t)
{
    if constexpr (std::is_invocable_v<const T &>)
        return t();
    else
        return std::string(t);
}

// With texts off, just the pass result is kept and callables are not run, which spares the string
// building for callers that need the choice alone.
template <class E, class F>
Check check(bool texts, const char *name, const E &expected, const F &found, bool pass)
{
    if (!texts)
        return Check{{}, {}, {}, pass, true};
    return Check{name, text_of(expected), text_of(found), pass, true};
}

// A record is sound when its bytes, checksum byte included, add up to 0 modulo 256. The text shows
// the remainder, so 0x00 is the passing value.
Check residue_check(bool texts, const char *name, const uint8_t *p, size_t n)
{
    const uint8_t r = fw::sum8(p, n);
    return check(
        texts, name, [&] { return "sum of " + std::to_string(n) + " bytes 0x00"; }, [&] { return fw::hex(r, 2); },
        r == 0);
}

// Checks marked as not applied are informational and cannot fail a record.
bool all_pass(const std::vector<Check> &cs)
{
    return std::all_of(cs.begin(), cs.end(), [](const Check &c) { return !c.applied || c.pass; });
}

// One decimal digit per nibble: 0x24 gives "2.4". Revision 0 gives an empty text.
std::string bcd(uint8_t rev)
{
    return rev ? std::to_string(rev >> 4) + "." + std::to_string(rev & 0x0f) : "";
}

// The fields a _DMI_ record gives the walk.
void yield_dmi(Candidate &c, const uint8_t *p, bool texts)
{
    // The count is taken as it stands, so 0 makes walk_table visit nothing; a negative count,
    // meaning no limit, cannot come from this 16-bit field.
    c.table_len = get16(p + dmi_eps::size);
    c.table_addr = get32(p + dmi_eps::address);
    c.num = get16(p + dmi_eps::num_structures);
    if (texts)
        c.version = bcd(p[dmi_eps::revision]);
}

// The scan's __acpi_map_table requests, answered by the host's policy.
struct Mapper {
    // Shared by all map checks of one choice, because the host's policy can depend on a request's
    // number as well as on its address and size.
    const sim::Config &cfg;
    std::vector<MapRequest> &requests;
    bool grants(uint64_t phys, uint64_t size)
    {
        // Requests are numbered from 1 and refused ones count too. Skipping or reordering a
        // request would shift the numbers of all later ones and change which is refused.
        const bool ok = !sim::map_refused(cfg, int(requests.size()) + 1, phys, size);
        requests.push_back({phys, size, ok});
        return ok;
    }
};

template <class W>
Check map_check(Mapper &m, bool texts, const W &what, uint64_t phys, uint64_t size)
{
    // The request is made before texts is looked at, so the numbering and the answers are the same
    // with and without explanations.
    const bool ok = m.grants(phys, size);
    if (!texts)
        return Check{{}, {}, {}, ok, true};
    return Check{"map " + text_of(what), "granted", ok ? "granted" : "refused by the host", ok, true};
}

std::string line(const char *fmt, int a, int b)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// The presence lines _dmi_iterate logs for a _DMI_ record: none for a
// revision of 0 inside an SMBIOS 2.x entry point.
void dmi_presence(std::vector<std::string> &log, uint8_t revision, bool inside_smbios2)
{
    if (revision)
        log.push_back(line("<2>DMI %d.%d present.\n", revision >> 4, revision & 0x0f));
    else if (!inside_smbios2)
        log.push_back("<2>DMI present.\n");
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

// Copies the range into a buffer the caller owns; a length of 0 gives an empty one.
Bytes read_phys(const sim::Config &cfg, uint64_t phys, uint64_t len)
{
    Bytes out(len);
    sim::read_memory(cfg, phys, out.data(), len);
    return out;
}

namespace {

// Legacy BIOS: every 16-byte position of the F segment, one pass, the
// lowest valid record of each kind held; SMBIOS 3 preferred.
// The F segment as the machine's chunks fill it (0xFF where none reaches),
// kept from call to call, as every --json machine comes here for its
// inventory: the bytes the last machine's chunks wrote go back to 0xFF,
// then this machine's are copied, later chunks winning. [lo, hi) spans
// every byte a chunk wrote; outside it the segment is all 0xFF.
// The scan reads from positions below hi, a record at most kReach bytes
// long (its length is one byte), so the segment is held only that far, its
// bytes past the last fill 0xFF: a dump's entry point at the segment's start
// needs a few hundred bytes of it, not 64 KiB, once per process.
struct FsegBytes {
    // One more than the 255 a length byte can express, so a record starting below hi can be read
    // in full.
    static constexpr size_t kReach = 256;
    Bytes seg;
    // Equal bounds mean that no earlier machine left bytes to wipe.
    size_t lo = 0, hi = 0;

    void fill(const sim::Config &cfg)
    {
        // Must run before lo and hi are reset, since they are the sole record of what the last
        // machine wrote.
        if (hi > lo)
            std::memset(seg.data() + lo, 0xFF, hi - lo);
        // Starting from the extremes lets min and max below narrow them. If no chunk reaches the
        // segment, lo stays above hi and the scan loop in legacy does not run.
        lo = sim::kFsegSize;
        hi = 0;
        // A chunk's part inside the segment: [a, b) in physical addresses, or empty.
        auto part = [](const sim::Chunk &c, uint64_t &a, uint64_t &b) {
            const uint64_t end = c.phys + c.bytes.size();
            a = std::max<uint64_t>(sim::kFsegBase, c.phys);
            b = std::min<uint64_t>(sim::kFsegBase + sim::kFsegSize, end);
            // The last test rejects a chunk whose end wraps past the top of the address space.
            return !c.bytes.empty() && a < b && end >= c.phys;
        };
        uint64_t a, b;
        for (const sim::Chunk &c : cfg.memory) {
            if (!part(c, a, b))
                continue;
            lo = std::min<size_t>(lo, a - sim::kFsegBase);
            hi = std::max<size_t>(hi, b - sim::kFsegBase);
        }
        // Grows the buffer and does not shrink it, filling new bytes with 0xFF. It must come
        // before the copies, which need room up to hi. For example, a chunk covering the first 64
        // bytes needs 64 + 256 = 320 bytes held.
        seg.resize(std::max(seg.size(), std::min<size_t>(sim::kFsegSize, hi + kReach)), 0xFF);
        for (const sim::Chunk &c : cfg.memory)
            if (part(c, a, b))
                std::memcpy(seg.data() + (a - sim::kFsegBase), c.bytes.data() + (a - c.phys), b - a);
    }
};

// Lists each anchor found in address order, remembers the first valid _DMI_ and _SM3_ records, and
// then makes the one map request of this path, for the chosen table. Later records of a kind
// already found are still listed and checked, but marked as not examined.
EntryPointChoice legacy(const sim::Config &cfg, bool texts)
{
    EntryPointChoice r;
    // One buffer per thread, refilled by each call; anything to be kept after the call has to be
    // copied out of it.
    static thread_local FsegBytes f;
    f.fill(cfg);
    // Taken after fill, because growing the buffer can move it.
    const uint8_t *seg = f.seg.data();
    const size_t q = sim::kFsegSize;
    int dmi = -1, sm3 = -1;
    // Index of the first _DMI_ record rejected for its size alone. It feeds the explanation and
    // does not affect the choice.
    int first_valid_dmi_ignored_size0 = -1;

    // A position outside [lo, hi) holds 0xFF, no anchor's first byte.
    for (size_t off = f.lo & ~size_t(15); off < f.hi; off += 16) {
        const uint8_t *p = seg + off;
        const size_t room = q - off;
        if (p[0] != '_')
            continue;  // every anchor starts with '_'
        std::string where;
        if (texts) {
            char b[48];
            std::snprintf(b, sizeof b, "F segment +0x%zx", off);
            where = b;
        }

        if (is_anchor(p, smbios_eps::anchor_text)) {
            // Not tested by this scan: its embedded record at +16 is a _DMI_ candidate of its own.
            Candidate c;
            c.kind = Candidate::Smbios2;
            c.addr = sim::kFsegBase + off;
            c.origin = where;
            c.examined = false;
            const uint8_t len = room > smbios_eps::length ? p[smbios_eps::length] : 0;
            if (texts) {
                Check a = check(
                    texts, "anchor", anchor_shown(smbios_eps::anchor_text),
                    [&] { return shown(p, smbios_eps::anchor_text.size()); }, true);
                Check l = check(texts, "length", "> 30", [&] { return std::to_string(len); }, len > 30);
                Check s = residue_check(texts, "checksum", p, std::min<size_t>(len, room));
                // Marking them as not applied keeps the results visible without letting them count
                // as tests of the scan.
                for (Check *k : {&a, &l, &s})
                    k->applied = false;
                c.checks = {a, l, s};
                c.checks.push_back(Check{"note", "", "the legacy scan never tests _SM_; it tests the _DMI_ record at +16 directly", true, false});
            }
            // The last position, +0xFFF0, has 16 bytes left, too few for the 31-byte record, so
            // its fields are not read.
            if (room >= smbios_eps::bytes) {
                yield_dmi(c, p + smbios_eps::dmi, texts);
                if (texts)
                    c.version = version(p, smbios_eps::major, smbios_eps::minor);
            }
            r.candidates.push_back(std::move(c));
        }
        if (is_anchor(p, dmi_eps::anchor_text)) {
            Candidate c;
            c.kind = Candidate::Dmi;
            c.addr = sim::kFsegBase + off;
            c.origin = where;
            // Once a valid _DMI_ record is held, later ones are not examined and cannot replace
            // it.
            c.examined = dmi < 0;
            c.checks.reserve(4);
            c.checks.push_back(check(
                texts, "anchor", [] { return anchor_shown(dmi_eps::anchor_text); },
                [&] { return shown(p, dmi_eps::anchor_text.size()); }, true));
            // The checksum must stay at index 1 of a _DMI_ candidate's checks: the size-0 test
            // below and tables_handed_out read it by that index.
            c.checks.push_back(residue_check(texts, "checksum", p, dmi_eps::bytes));
            yield_dmi(c, p, texts);
            c.checks.push_back(check(texts, "size", "non-zero", [&] { return std::to_string(c.table_len); }, c.table_len != 0));
            c.valid = all_pass(c.checks);
            // The candidate is pushed afterwards, so the current size of the list is the index it
            // will get.
            if (c.valid && c.examined)
                dmi = int(r.candidates.size());
            else if (!c.valid && c.checks[1].pass && first_valid_dmi_ignored_size0 < 0)
                first_valid_dmi_ignored_size0 = int(r.candidates.size());
            r.candidates.push_back(std::move(c));
        }
        if (is_anchor(p, smbios3_eps::anchor_text)) {
            Candidate c;
            c.kind = Candidate::Smbios3;
            c.addr = sim::kFsegBase + off;
            c.origin = where;
            c.examined = sm3 < 0;
            c.checks.reserve(6);
            c.checks.push_back(check(
                texts, "room for 24 bytes", ">= 24 bytes to the end of the region", [&] { return std::to_string(room); },
                room >= smbios3_eps::bytes));
            c.checks.push_back(check(
                texts, "anchor", [] { return anchor_shown(smbios3_eps::anchor_text); },
                [&] { return shown(p, smbios3_eps::anchor_text.size()); }, true));
            // Without 24 bytes of room the header fields would lie past the segment. The failed
            // room check already makes the record invalid, so they are left unset.
            if (room >= smbios3_eps::bytes) {
                const uint8_t len = p[smbios3_eps::length];
                c.checks.push_back(
                    check(texts, "length", ">= 24", [&] { return std::to_string(len); }, len >= smbios3_eps::bytes));
                // For a record at +0xFFE0 the room is 32: a length of 24 fits, while 40 would end
                // at 0x100008 and fails.
                c.checks.push_back(check(
                    texts, "fit in region", [&] { return "address + " + std::to_string(len) + " <= 0x100000"; },
                    [&] { return hex(sim::kFsegBase + off + len); }, len <= room));
                // A record that runs past the segment cannot be summed, so a failed check stands
                // in for the checksum.
                if (len <= room)
                    c.checks.push_back(residue_check(texts, "checksum", p, len));
                else
                    c.checks.push_back(check(texts, "checksum", "sum 0x00", "not computed: the record does not fit", false));
                // An _SM3_ record supplies a maximum table size and no structure count, so num
                // keeps its default.
                c.table_len = get32(p + smbios3_eps::max_size);
                c.table_addr = get64(p + smbios3_eps::address);
                if (texts)
                    c.version = version(p, smbios3_eps::major, smbios3_eps::minor);
            }
            c.valid = all_pass(c.checks);
            if (c.valid && c.examined)
                sm3 = int(r.candidates.size());
            r.candidates.push_back(std::move(c));
        }
    }

    Mapper m{cfg, r.maps};
    // Address plays no part between the kinds: a valid _SM3_ record wins even when a valid _DMI_
    // one lies below it.
    if (sm3 >= 0) {
        r.taken = sm3;
        if (texts)
            r.rule = dmi >= 0 ? "SMBIOS 3 preferred: an _SM3_ record is taken over a _DMI_ one wherever each lies"
                              : "lowest valid _SM3_ record in the F segment";
    } else if (dmi >= 0) {
        r.taken = dmi;
        if (texts)
            r.rule = "lowest valid _DMI_ record in the F segment (no valid _SM3_ record)";
    } else {
        if (texts) {
            r.rule = "no valid entry point in the F segment";
            if (first_valid_dmi_ignored_size0 >= 0)
                r.rule += " (a _DMI_ record with a sound checksum says size 0, which does not count as found)";
        }
        // Returning here makes no map request and leaves the log empty; predict_scan adds "DMI not
        // present".
        return r;
    }
    Candidate &t = r.candidates[size_t(r.taken)];
    const uint8_t *rec = seg + (t.addr - sim::kFsegBase);
    if (texts) {
        if (t.kind == Candidate::Smbios3)
            r.log.push_back("<2>SMBIOS " + version(rec, smbios3_eps::major, smbios3_eps::minor) + " present.\n");
        else
            dmi_presence(r.log, rec[dmi_eps::revision], false);
    }
    // Appended after valid was set, so a refused mapping leaves the record valid. predict_scan
    // reads the answer from the last check, so nothing may be added after it.
    t.checks.push_back(map_check(m, texts, "table", t.table_addr, t.table_len));
    if (!t.checks.back().pass && texts)
        r.notes.push_back("the table mapping is refused: the boot ends in \"DMI not present\"; the legacy scan tries nothing else");
    return r;
}

// EFI: the SMBIOS 3 record at efi.smbios3, then the 2.x one at efi.smbios
// when the first attempt fails at any step, its table mapping included.
EntryPointChoice efi(const sim::Config &cfg, bool texts)
{
    // Each attempt makes up to three map requests in a fixed order: the first bytes, the declared
    // length, the table. If the SMBIOS 3 table is the third request and is refused, the 2.x
    // attempt starts with request 4.
    EntryPointChoice r;
    Mapper m{cfg, r.maps};
    bool walked = false;

    if (cfg.efi_smbios3 != sim::kAbsent) {
        Candidate c;
        c.kind = Candidate::Smbios3;
        c.addr = cfg.efi_smbios3;
        if (texts)
            c.origin = "efi.smbios3";
        c.checks.reserve(6);
        c.checks.push_back(map_check(m, texts, "the first 24 bytes", c.addr, smbios3_eps::bytes));
        // A refused first mapping gives nothing to read, so the anchor and length checks are not
        // added and the table fields stay at their defaults.
        if (c.checks.back().pass) {
            uint8_t e[smbios3_eps::bytes];
            sim::read_memory(cfg, c.addr, e, sizeof e);
            const uint8_t len = e[smbios3_eps::length];
            c.checks.push_back(check(
                texts, "anchor", [] { return anchor_shown(smbios3_eps::anchor_text); },
                [&] { return shown(e, smbios3_eps::anchor_text.size()); }, is_anchor(e, smbios3_eps::anchor_text)));
            c.checks.push_back(
                check(texts, "length", ">= 24", [&] { return std::to_string(len); }, len >= smbios3_eps::bytes));
            // The declared length is mapped just when anchor and length passed. Mapping it
            // regardless would add a request and shift the numbers of later ones.
            if (all_pass(c.checks)) {
                c.checks.push_back(map_check(
                    m, texts, [&] { return "the declared length (" + std::to_string(len) + " bytes)"; }, c.addr, len));
                if (c.checks.back().pass) {
                    // The length is a single byte, so 255 bytes hold any record.
                    uint8_t whole[255];
                    sim::read_memory(cfg, c.addr, whole, len);
                    c.checks.push_back(residue_check(texts, "checksum", whole, len));
                }
            }
            // Taken from the first 24 bytes even if a check failed, so the explanation can still
            // show what the record pointed at.
            c.table_len = get32(e + smbios3_eps::max_size);
            c.table_addr = get64(e + smbios3_eps::address);
            if (texts)
                c.version = version(e, smbios3_eps::major, smbios3_eps::minor);
        }
        // Set before the table mapping is added, so valid speaks of the record alone.
        c.valid = all_pass(c.checks);
        if (c.valid) {
            if (texts)
                r.log.push_back("<2>SMBIOS " + c.version + " present.\n");
            c.checks.push_back(map_check(m, texts, "table", c.table_addr, c.table_len));
            if (c.checks.back().pass) {
                // Just a granted table mapping ends the search. After a refusal, taken stays unset
                // here and the 2.x attempt follows.
                walked = true;
                r.taken = 0;
                if (texts)
                    r.rule = "SMBIOS 3 preferred: efi.smbios3 holds a valid _SM3_ record";
            } else if (texts) {
                r.notes.push_back("the SMBIOS 3 table mapping is refused after \"SMBIOS " + c.version +
                                  " present.\": the SMBIOS 2.x attempt follows");
            }
        }
        r.candidates.push_back(std::move(c));
    }
    // Reached when the SMBIOS 3 pointer is absent or its attempt failed at any step.
    if (!walked && cfg.efi_smbios != sim::kAbsent) {
        Candidate c;
        c.kind = Candidate::Smbios2;
        c.addr = cfg.efi_smbios;
        if (texts)
            c.origin = "efi.smbios";
        c.checks.reserve(8);
        c.checks.push_back(map_check(m, texts, "the first 31 bytes", c.addr, smbios_eps::bytes));
        uint8_t revision = 0;  // of the embedded _DMI_ record, from the copy
        if (c.checks.back().pass) {
            uint8_t e[smbios_eps::bytes];
            sim::read_memory(cfg, c.addr, e, sizeof e);
            const uint8_t len = e[smbios_eps::length];
            const uint8_t *embedded = e + smbios_eps::dmi;
            c.checks.push_back(check(
                texts, "anchor", [] { return anchor_shown(smbios_eps::anchor_text); },
                [&] { return shown(e, smbios_eps::anchor_text.size()); }, is_anchor(e, smbios_eps::anchor_text)));
            c.checks.push_back(
                check(texts, "length", ">= 31", [&] { return std::to_string(len); }, len >= smbios_eps::bytes));
            if (all_pass(c.checks)) {
                c.checks.push_back(map_check(
                    m, texts, [&] { return "the declared length (" + std::to_string(len) + " bytes)"; }, c.addr, len));
                if (c.checks.back().pass) {
                    uint8_t whole[255];
                    sim::read_memory(cfg, c.addr, whole, len);
                    // The outer checksum covers the newly mapped bytes, while the embedded anchor
                    // and checksum are tested on the first 31-byte copy, where the 15-byte _DMI_
                    // record occupies the bytes from 16 on.
                    c.checks.push_back(residue_check(texts, "checksum", whole, len));
                    c.checks.push_back(check(
                        texts, "embedded anchor", [] { return anchor_shown(dmi_eps::anchor_text); },
                        [&] { return shown(embedded, dmi_eps::anchor_text.size()); },
                        is_anchor(embedded, dmi_eps::anchor_text)));
                    c.checks.push_back(residue_check(texts, "embedded checksum", embedded, dmi_eps::bytes));
                }
            }
            // The 2.x path gets its table address, size and count from the embedded _DMI_ record.
            yield_dmi(c, embedded, texts);
            revision = embedded[dmi_eps::revision];
            if (texts)
                c.version = version(e, smbios_eps::major, smbios_eps::minor);
        }
        c.valid = all_pass(c.checks);
        if (c.valid) {
            if (texts) {
                r.log.push_back("<2>SMBIOS " + c.version + " present.\n");
                dmi_presence(r.log, revision, true);
            }
            c.checks.push_back(map_check(m, texts, "table", c.table_addr, c.table_len));
            // Taken even if the table mapping was refused, since no further attempt follows;
            // predict_scan then reports a walk stopped by the refusal.
            r.taken = int(r.candidates.size());
            if (texts) {
                r.rule = cfg.efi_smbios3 == sim::kAbsent ? "efi.smbios: no SMBIOS 3 record was handed over"
                                                         : "EFI fallback: the SMBIOS 3 attempt failed, efi.smbios is taken";
                if (!c.checks.back().pass)
                    r.notes.push_back("the SMBIOS 2.x table mapping is refused: the boot ends in \"DMI not present\"");
            }
        }
        r.candidates.push_back(std::move(c));
    }
    if (r.taken < 0 && texts) {
        if (r.candidates.empty())
            r.rule = "EFI handed over no entry point (efi.smbios3 and efi.smbios are absent); the F segment is not scanned on EFI";
        else if (r.rule.empty())
            r.rule = "no EFI entry point passed its checks";
    }
    return r;
}

}  // namespace

// The detail level changes texts, log lines, rule and notes. The taken record and the map requests
// come out the same for both levels.
EntryPointChoice choose_entry_point(const sim::Config &cfg, Detail detail)
{
    const bool texts = detail == Detail::Explained;
    return cfg.efi_enabled ? efi(cfg, texts) : legacy(cfg, texts);
}


// Finds string s in the set that follows the formatted area. Strings are numbered from 1 and 0
// means none. With the set "A", "BC" and a closing NUL, s = 2 skips "A" and returns "BC"; s = 3
// stops on the closing NUL and returns an empty text.
std::string structure_string(const Bytes &t, const Visited &v, uint8_t s)
{
    if (s == 0)
        return {};
    size_t bp = v.offset + v.length;
    // Offsets past the buffer read as 0, so an unclosed set ends at the table's edge instead of
    // running beyond it.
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
    // String numbers are one byte, hence the limit. An empty result means that the set has ended.
    for (unsigned s = 1; s < 256; s++) {
        std::string x = structure_string(t, v, uint8_t(s));
        if (x.empty())
            break;
        r.push_back(std::move(x));
    }
    return r;
}


// Slots no structure filled stay nullopt, which keeps an empty slot distinct from a text.
Ident Walk::ident() const
{
    Ident id;
    for (const sim::SlotName &n : sim::kSlotNames)
        if (slots[n.slot])
            id[n.slot] = slots[n.slot]->text;
    return id;
}

// Walks the structures first and fills the identity slots in a second pass. A negative num sets no
// limit, a null heap refuses no copy, and allocs_before is the number of allocations made before
// this walk, so that the heap's policy sees the right request number.
Walk walk_table(const Bytes &buf, int num, const sim::Config *heap, int allocs_before)
{
    Walk w;
    const int64_t len = int64_t(uint32_t(buf.size()));
    // Wraps to 0xFFFFFFFF for an empty table, which does no harm because the loop condition fails
    // before last is used.
    const int64_t last = int64_t(uint32_t(uint32_t(buf.size()) - 1));
    int64_t data = 0;
    int i = 0;
    bool end_of_table = false;

    // A structure is visited when its 4-byte header fits; its length byte is not part of the test.
    while ((num < 0 || i < num) && data + 4 <= len) {
        Visited v;
        v.offset = size_t(data);
        const uint8_t *h = buf.data() + data;
        v.type = h[fw::dmi_header::type];
        v.length = h[fw::dmi_header::length];
        v.handle = get16(h + fw::dmi_header::handle);
        // The length is used as read. Even a length of 0 cannot stall the walk, since the cursor
        // moves at least the two bytes of the closing pair.
        data += v.length;
        // Looks for the two zero bytes that close the string set. Staying below last keeps the
        // second byte inside the table.
        while (data < last && (buf[size_t(data)] || buf[size_t(data) + 1]))
            data++;
        // The closing pair must lie inside the table. A 4-byte structure at offset 0 has it at 4
        // and 5: with 6 bytes last is 5 and it is decoded, with 5 bytes last is 4 and it is not.
        v.decoded = data < last;
        v.end = size_t(data) + 2;
        w.visited.push_back(v);
        // Tested after the string set was searched, so an end-of-table structure can be left
        // undecoded too. The break leaves the cursor on its closing pair.
        if (v.type == fw::entry::end_of_table) {
            end_of_table = true;
            break;
        }
        data += 2;
        i++;
    }
    w.stop_offset = size_t(data);

    // Looking at the last structure is enough: an unclosed one leaves the cursor at the end, so no
    // other can follow it.
    const bool last_skipped = !w.visited.empty() && !w.visited.back().decoded;
    // The order of these tests matters: type 127 is reported even when its strings are unclosed,
    // and an unclosed set is reported even when the count was reached as well.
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
        // The search for the closing pair had no byte to try, so the length byte by itself used up
        // the table.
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

    // The decoder, in walk order: a string-number byte outside the
    // formatted area gives no string; the first structure to supply a slot
    // wins; a copy the heap refuses leaves the slot to a later structure.
    for (size_t k = 0; k < w.visited.size(); k++) {
        const Visited &v = w.visited[k];
        if (!v.decoded)
            continue;
        for (const fw::IdentSource &r : fw::kIdentSources) {
            // Once a slot is filled, later sources for it are passed over before any allocation is
            // requested.
            if (r.type != v.type || r.offset >= v.length || w.slots[size_t(r.slot)])
                continue;
            const uint8_t s = buf[v.offset + r.offset];
            std::string text = structure_string(buf, v, s);
            // String number 0 or one beyond the set makes no allocation and leaves the slot open.
            if (text.empty())
                continue;
            // The copy includes the terminating NUL, so "Dell" asks for 5 bytes.
            const uint64_t size = text.size() + 1;
            // Refused requests stay in the list and keep their numbers: with allocs_before at 0
            // and two requests made, this is number 3 whatever the first two got.
            const int nth = allocs_before + int(w.allocations.size()) + 1;
            const bool granted = !heap || !sim::alloc_fails(*heap, nth, size);
            w.allocations.push_back({r.slot, int(k), size, granted});
            if (granted)
                w.slots[size_t(r.slot)] = SlotSource{int(k), s, std::move(text)};
        }
    }
    return w;
}

// Joins the steps: choose the entry point, read the table if its mapping was granted, walk it, and
// add the log lines that follow. Without a taken entry point, walk stays empty.
Scan predict_scan(const sim::Config &cfg)
{
    Scan sc;
    sc.ep = choose_entry_point(cfg);
    sc.log = sc.ep.log;
    if (sc.ep.taken >= 0) {
        const Candidate &c = sc.ep.candidates[size_t(sc.ep.taken)];
        // The last check of a taken candidate is its table mapping.
        if (c.checks.back().pass) {
            sc.table_mapped = true;
            sc.table_addr = c.table_addr;
            sc.table = read_phys(cfg, c.table_addr, c.table_len);
            sc.walk = walk_table(sc.table, c.num, &cfg);
            for (const Allocation &a : sc.walk->allocations)
                if (!a.granted)
                    sc.log.push_back("<0>dmi_save_ident: out of memory.\n");
        } else {
            // A refused table still gets a walk, with no structures and no slots, so that the
            // reason for stopping can be shown.
            Walk w;
            w.stop = Stop::MapRefused;
            w.why = "the host refused to map the table (" + hex(c.table_addr) + ", " + std::to_string(c.table_len) +
                    " bytes)";
            sc.walk = w;
        }
    }
    // Covers both a missing entry point and a refused table.
    if (!sc.table_mapped)
        sc.log.push_back("<2>DMI not present.\n");
    return sc;
}

namespace {

// simple_strtoul(..., 10) as the host gives it: the whole unsigned value
// read (wrapping as unsigned long does), and where the digits end.
unsigned long number(const char *s, const char **end)
{
    // Accepts neither a sign nor spaces. Without a leading digit it returns 0 with *end equal to
    // s, which is how callers tell a missing number from a written zero.
    unsigned long v = 0;
    const char *p = s;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + unsigned(*p++ - '0');
    *end = p;
    return v;
}

}  // namespace

// month/day/year after the last '/'; numbers are judged by the whole value
// read, so one too large for an int never passes as a small one.
DateReading read_date(const std::optional<std::string> &text)
{
    DateReading d;
    if (!text)
        return d;
    // From here on the date exists even if none of its parts can be read. Each early return keeps
    // the parts accepted so far.
    d.exists = true;
    const char *s = text->c_str();
    const char *slash = std::strrchr(s, '/');
    if (!slash)
        return d;
    const char *y = slash + 1, *e;
    const unsigned long yv = number(y, &e);
    if (e != y && yv < 100) {
        // Years below 100 count from 1900, and results up to 1995 move to the next century: 96
        // gives 1996, 95 gives 2095 and 05 gives 2005.
        d.year = int(yv) + 1900;
        if (d.year <= 1995)
            d.year = int(yv) + 2000;
    } else if (e != y && yv >= 100 && yv <= 9999) {
        d.year = int(yv);
    }
    const unsigned long mv = number(s, &e);
    // The month must start the text and be followed directly by a slash.
    if (e == s || *e != '/' || mv == 0 || mv > 12)
        return d;
    d.month = int(mv);
    const char *ds = e + 1;
    // With a single slash, as in "03/2012", the text after the month is the year, so no day is
    // read.
    if (ds == y)
        return d;
    const unsigned long dv = number(ds, &e);
    // The day is checked against 31 alone, not against the month's length, and a written 0 is
    // accepted.
    if (e != ds && *e == '/' && dv <= 31)
        d.day = int(dv);
    return d;
}

namespace {

// The kind as dmi_get_table names it.
const char *handout_kind(bool smbios3) { return smbios3 ? "SMBIOSv3" : "DMI"; }

}  // namespace

DateReading get_date(const Ident &ident, int field)
{
    // A field outside the identity slots gives the same reading as an empty slot, with exists
    // unset.
    if (field < 0 || field >= int(ident.size()))
        return {};
    return read_date(ident[size_t(field)]);
}

std::vector<sim::TableHandout> tables_handed_out(const sim::Config &cfg)
{
    std::vector<sim::TableHandout> out;
    if (cfg.efi_enabled) {
        // dmi_efi_get_table reads the entry points in place: the scan's
        // tests with every mapping granted. It records the SMBIOS 3 table
        // when that record is sound, else the SMBIOS 2.x one; a length of 0
        // is recorded but never handed out.
        sim::Config in_place = cfg;
        // Lifts the three limits on mapping. Requests are numbered from 1, so 0 selects none of
        // them.
        in_place.refuse_map_at.clear();
        in_place.refuse_map_nth = 0;
        in_place.max_map_size = ~0ULL;
        const EntryPointChoice ep = choose_entry_point(in_place);
        for (const Candidate &c : ep.candidates) {
            if (!c.valid)
                continue;
            if (c.table_len)
                out.push_back({handout_kind(c.kind == Candidate::Smbios3), c.table_addr, c.table_len});
            // Stops at the first valid record even if its length was 0, so another record cannot
            // stand in for it.
            break;
        }
        return out;
    }
    // Legacy: every call rescans the F segment by address and hands out the
    // first record of a kind not yet handed out: a sound _DMI_ record (its
    // size may be 0) or a valid _SM3_ one.
    const EntryPointChoice ep = choose_entry_point(cfg);
    // Index 0 stands for _DMI_ and 1 for _SM3_; two kinds can be handed out, hence two calls.
    bool given[2] = {false, false};
    for (int call = 0; call < 2; call++) {
        for (const Candidate &c : ep.candidates) {
            const bool v3 = c.kind == Candidate::Smbios3;
            // The kind is tested before checks[1] is read, since an _SM_ candidate has no checks
            // when texts are off. Using the checksum alone lets a _DMI_ record of size 0 through.
            const bool sound = v3 ? c.valid : c.kind == Candidate::Dmi && c.checks[1].pass;
            // Candidates are in address order, so with _DMI_ at +0x10 and _SM3_ at +0x20 the first
            // call gives "DMI" and the second "SMBIOSv3". A second record of a kind already given
            // is skipped.
            if (sound && !given[v3]) {
                given[v3] = true;
                out.push_back({handout_kind(v3), c.table_addr, c.table_len});
                break;
            }
        }
    }
    return out;
}

}  // namespace dmiscan::diag
