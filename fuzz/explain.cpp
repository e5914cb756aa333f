// Fuzz target: a machine built from the input and run through dmiscan
// explain as the command does (the explanation, the real boot, the date's
// form and warnings, the text and the JSON); any disagreement between the
// explanation and the module traps, as does any crash.
//
// Input layout:
//   [0]     flags: bit 0 EFI boot; bit 1 an _SM3_ entry point (else _DMI_,
//           inside an _SM_ one on EFI or with bit 4); bit 2 a wrong
//           entry-point checksum; bit 3 the host refuses the table mapping;
//           bit 4 legacy _DMI_ wrapped in an _SM_ record; bit 5 a BIOS
//           structure spelled by [7..] goes first in the table
//   [1..2]  F-segment position of the entry point, in 16-byte steps (legacy)
//   [3..4]  num_structures of a _DMI_ record
//   [5..6]  declared table length minus the table bytes given, signed,
//           clamped so the declared length stays in 0..len+4096
//   with bit 5:
//   [7]     & 15: the number of runs that spell the BIOS date, then per run
//           a byte and a u16 count: the byte count+1 times (a NUL byte
//           stands for a blank; at most kDateMax bytes in all), so that
//           long runs of blanks or digits inside a date text are one edit
//           away
//   then    the table bytes, at 0x100000
// Shorter inputs are padded with zeros.
#include "explain.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "diag/explain.h"
#include "fw/le.h"
#include "fw/machine.h"
#include "fw/smbios.h"
#include "sim/sim.h"

namespace audit_test {

namespace {

constexpr uint64_t kTableAt = 0x100000;
constexpr uint64_t kEfiEp = 0x200000;
constexpr size_t kDateMax = 50000;

// The BIOS date spelled by runs from `at` on; `at` moves past them.
std::string spelled_date(const std::vector<uint8_t> &in, size_t &at)
{
    auto byte = [&]() -> uint8_t { return at < in.size() ? in[at++] : (at++, 0); };
    std::string date;
    for (int runs = byte() & 15; runs > 0; runs--) {
        const uint8_t c = byte();
        const size_t count = size_t(byte()) | size_t(byte()) << 8;
        date.append(std::min(count + 1, kDateMax - date.size()), c ? char(c) : ' ');
    }
    return date;
}

}  // namespace

std::string explain_one(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> in(data, data + size);
    if (in.size() < 7)
        in.resize(7, 0);
    const uint8_t flags = in[0];
    const bool efi = flags & 1, sm3 = flags & 2, bad_sum = flags & 4, refuse = flags & 8, wrap = (flags & 16) || efi;
    const size_t pos = (size_t(fw::le::get16(&in[1])) * 16) % sim::kFsegSize;
    const uint16_t num = fw::le::get16(&in[3]);
    const int16_t delta = int16_t(fw::le::get16(&in[5]));
    size_t at = 7;
    fw::Bytes table;
    if (flags & 32) {
        fw::Table t;
        t.structures = {fw::bios("Date Fuzz", "1.0", spelled_date(in, at))};
        table = t.bytes();
    }
    table.insert(table.end(), in.begin() + long(std::min(at, in.size())), in.end());
    const long declared_l = std::max<long>(0, std::min<long>(long(table.size()) + delta, long(table.size()) + 4096));
    const uint32_t declared = uint32_t(declared_l);

    fw::Bytes ep;
    if (sm3) {
        fw::Smbios3Ep e;
        e.max_size = declared;
        e.address = kTableAt;
        ep = e.bytes();
    } else {
        fw::DmiEp d;
        d.size = uint16_t(std::min<uint32_t>(declared, 0xffff));
        d.address = uint32_t(kTableAt);
        d.num_structures = num;
        if (wrap) {
            fw::SmbiosEp s;
            s.dmi = d;
            ep = s.bytes();
        } else {
            ep = d.bytes();
        }
    }
    if (bad_sum)
        // The _SM3_ or _DMI_ checksum (inside an _SM_ record, the embedded one's).
        ep[sm3    ? fw::smbios3_eps::checksum
           : wrap ? fw::smbios_eps::dmi + fw::dmi_eps::checksum
                  : fw::dmi_eps::checksum] += 1;
    sim::Config c;
    if (efi) {
        c.efi_enabled = true;
        c.memory.push_back({kEfiEp, ep});
        (sm3 ? c.efi_smbios3 : c.efi_smbios) = kEfiEp;
    } else {
        c.memory.push_back({sim::kFsegBase, fw::fseg_with(ep, std::min(pos, sim::kFsegSize - 16))});
    }
    c.memory.push_back({kTableAt, table});
    if (refuse)
        c.refuse_map_at.insert(kTableAt);

    const dmiscan::diag::Explanation e = dmiscan::diag::explain(dmiscan::Machine{"fuzz input", c, {}});
    if (!e.result.fault.empty())
        return "the boot faulted: " + e.result.fault;
    std::ostringstream text;
    dmiscan::diag::write_explanation(text, e);
    text << dmiscan::diag::explanation_json(e);
    return e.disagreements.empty() ? std::string() : e.disagreements.front();
}

std::vector<uint8_t> random_input(std::mt19937_64 &rng)
{
    auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
    static const char *words[] = {"Acme", "ACME ", "acme", "Box 9", "  Rack", "X1  ", "", "01/02/2003", "2003-01-02", "7"};
    auto word = [&] { return std::string(words[pick(10)]); };
    fw::Table t;
    const size_t n = 1 + pick(8);
    for (size_t i = 0; i < n; i++) {
        switch (pick(6)) {
        case 0: t.structures.push_back(fw::bios(word(), word(), word())); break;
        case 1: t.structures.push_back(fw::system(word(), word(), word())); break;
        case 2: t.structures.push_back(fw::board(word(), word(), word())); break;
        case 3: t.structures.push_back(fw::end_of_table()); break;
        default: {
            fw::Structure s;
            s.type = uint8_t(pick(4) == 0 ? pick(256) : 3 + pick(40));
            s.formatted.assign(pick(12), uint8_t(pick(3)));
            for (size_t k = pick(3); k; k--)
                s.strings.push_back(word() + "x");
            t.structures.push_back(s);
        }
        }
        if (pick(8) == 0)
            t.structures.back().length_override = int(pick(40));
    }
    fw::Bytes table = t.bytes();
    for (size_t k = pick(4); k; k--)  // damage
        if (!table.empty())
            table[pick(table.size())] = uint8_t(pick(256));
    if (pick(4) == 0 && !table.empty())
        table.resize(pick(table.size()));
    std::vector<uint8_t> in(7, 0);
    in[0] = uint8_t(pick(32) & (pick(3) ? ~0x0c : 0xff));  // bad checksums and refusals now and then
    const uint16_t pos = uint16_t(pick(0x1000));
    fw::le::put16(&in[1], pos);
    // Now and then a BIOS date with a long run of blanks or digits in it.
    const bool long_date = pick(4) == 0;
    if (long_date) {
        in[0] |= 32;
        const auto n = [&] { return uint16_t(pick(4) ? pick(45000) : pick(40)); };
        using Runs = std::vector<std::pair<char, uint16_t>>;
        const Runs shapes[] = {
            {{'J', 0}, {'a', 0}, {'n', 0}, {' ', n()}, {'1', 0}, {',', 0}, {' ', 0}, {'2', 0}, {'0', 2}},
            {{char('0' + pick(10)), n()}},
            {{'0', 0}, {'1', 0}, {'/', 0}, {'0', 0}, {'1', 0}, {'/', 0}, {char('0' + pick(10)), n()}},
            {{'1', 0}, {'2', 0}, {'/', 0}, {' ', n()}, {'/', 0}, {'9', 1}},
            {{'0', n()}, {'4', 0}, {'/', 0}, {'0', n()}, {'1', 0}, {'/', 0}, {'1', n()}},
        };
        const Runs &r = shapes[pick(std::size(shapes))];
        in.push_back(uint8_t(r.size()));
        for (const auto &[c, count] : r) {
            in.push_back(uint8_t(c));
            in.push_back(uint8_t(count));
            in.push_back(uint8_t(count >> 8));
        }
    }
    const uint16_t num = uint16_t(pick(3) ? t.count() + long_date : pick(12));
    fw::le::put16(&in[3], num);
    const int16_t delta = int16_t(pick(3) ? 0 : int(pick(64)) - 32);
    fw::le::put16(&in[5], uint16_t(delta));
    in.insert(in.end(), table.begin(), table.end());
    return in;
}

}  // namespace audit_test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bad = audit_test::explain_one(data, size);
    if (!bad.empty()) {
        std::fprintf(stderr, "explain disagrees with the module: %s\n", bad.c_str());
        std::abort();
    }
    return 0;
}
