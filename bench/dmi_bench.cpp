// The module's boot path and queries on the simulated host, each case
// beside its lower bound, run interleaved in one process.
//
//   dmi_bench [--rounds N] [--iterations M] [--only NAME] [--list]
//       Times: N rounds; in each round M runs of the case, then M runs of its
//       bound, each run on a freshly begun machine (the setup is outside the
//       timed region). A round gives the ratio of the two medians; the output
//       is one JSON line per case with the median ratio over the rounds, its
//       quartiles and extremes, and the median times.
//   dmi_bench --instructions [--rounds N] [--only NAME]
//       For callgrind (bench/run.py runs it): the same cases and bounds,
//       alternating, each run between CALLGRIND_ZERO_STATS and a
//       CALLGRIND_DUMP_STATS_AT named "<case>|case|<round>" or
//       "<case>|bound|<round>" (and "<case>|less|<round>" for a region the
//       case subtracts); run.py takes each dump's total less what the
//       simulated host's services cost inside it.
//
// What counts as the module's (both modes):
// - Boot cases run the real dmi_scan_machine. The simulated host's services
//   (mappings, allocations, log lines) cost host time: in time mode one boot
//   records every host call and each run replays them on a fresh machine,
//   timed the same way and subtracted; in instruction mode run.py subtracts
//   the services' own instructions. String routines (memcmp, strlen,
//   strstr, strlcpy, simple_strtoul) count as the module's, in cases and
//   bounds alike.
// - Walk cases boot on EFI (entry point handed over, no scan); the built-in
//   table pass that ends the boot is run again on the identity just stored
//   and subtracted, so the figure is the entry point's checks, the walk and
//   the decoding.
// Each bound is the least loop that does the work the case must do, over
// the same bytes; bench/README.md gives each one's disassembly.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machines.h"

extern "C" {
#include "asm/acpi.h"
#include "asm/page.h"
#include "dmi.h"
#include "lib.h"
}

namespace {

using clk = std::chrono::steady_clock;

double ns_between(clk::time_point a, clk::time_point b)
{
    return std::chrono::duration<double, std::nano>(b - a).count();
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const size_t lo = size_t(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

// The module's built-in quirk table and identity store, by their symbol
// names (the module's symbol table carries C names).
const dmi_system_id *builtin_table()
{
    static const auto *t = static_cast<const dmi_system_id *>(bench::find_symbol("dmi_system_id"));
    return t;
}
char *const *module_ident()
{
    static const auto *s = static_cast<char *const *>(bench::find_symbol("dmi_ident"));
    return s;
}

volatile unsigned sink;

// ---------------------------------------------------------------------------
// Lower bounds. noinline, with C names, so their disassembly can be read
// (objdump -d --disassemble=bound_scan build/bench/dmi_bench).

// The scan's least work: the first byte of each 16-byte position compared
// with '_', the byte both anchors start with.
extern "C" __attribute__((noinline)) unsigned bound_scan(const uint8_t *p, const uint8_t *end)
{
    unsigned hits = 0;
    for (; p < end; p += 16)
        if (*p == '_') {
            // A branch, as a scan that goes on to test the record has: the
            // compiler would otherwise count with setcc, two instructions more.
            asm volatile("");
            hits++;
        }
    return hits;
}

// The walk's least work, a word at a time: from each structure's formatted
// area, skip words without a zero byte, and in a word with one find the
// first double NUL starting in its first seven bytes (the same test as the
// module's). No structure count, no decoding, no bounds beyond the table's.
extern "C" __attribute__((noinline)) unsigned bound_walk(const uint8_t *buf, size_t len)
{
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    size_t off = 0;
    unsigned n = 0;
    while (off + 4 <= len) {
        const uint8_t type = buf[off];
        size_t at = off + buf[off + 1];
        for (;;) {
            uint64_t w = 0;
            while (at + 8 <= len) {
                std::memcpy(&w, buf + at, 8);
                if ((w - ones) & ~w & highs)
                    break;
                at += 8;
            }
            if (at + 8 > len) {
                while (at + 1 < len && (buf[at] | buf[at + 1]))
                    at++;
                if (at + 1 >= len)
                    return n;
                break;
            }
            const uint64_t v = w | w >> 8;
            const uint64_t pairs = (v - ones) & ~v & (highs >> 8);
            if (pairs) {
                at += size_t(__builtin_ctzll(pairs) >> 3);
                break;
            }
            at += 7;
        }
        n++;
        if (type == 127)
            break;
        off = at + 2;
    }
    return n;
}

// Matching's least work: the strstr calls the table's criteria need, in
// the matcher's order, against the module's store.
extern "C" __attribute__((noinline)) int bound_match(const dmi_system_id *list, char *const *ident)
{
    int count = 0;
    for (const dmi_system_id *d = list; d->ident; d++) {
        bool ok = true;
        for (int i = 0; i < 4 && ok; i++) {
            const unsigned s = d->matches[i].slot;
            if (s != DMI_NONE)
                ok = ident[s] && std::strstr(ident[s], d->matches[i].substr);
        }
        count += ok;
    }
    return count;
}

// The date's least work: the last '/', three numbers.
extern "C" __attribute__((noinline)) unsigned long bound_date(const char *text)
{
    const char *e;
    const char *y = std::strrchr(text, '/') + 1;
    unsigned long v = simple_strtoul(y, &e, 10);
    v += simple_strtoul(text, &e, 10);
    v += simple_strtoul(e + 1, &e, 10);
    return v;
}

// ---------------------------------------------------------------------------
// Cases.

struct Side {
    std::function<void()> setup;  // untimed, before every run
    std::function<void()> body;   // the measured region
    std::function<void()> less;   // run right after body, measured and subtracted (may be empty)
    std::function<void()> host;   // time mode: the host's share of body, replayed (may be empty)
};

struct Pair {
    std::string name;
    Side c, b;
};

// A boot case: dmi_scan_machine on cfg, with the host calls one recorded
// boot made replayed for the time figure; walk cases subtract the built-in
// table pass.
Side boot_side(const sim::Config &cfg, const std::string &expect, bool walk, std::string &error)
{
    sim::begin(cfg);
    dmi_scan_machine();
    const sim::Trace recorded = sim::finish();
    if (std::find(recorded.log.begin(), recorded.log.end(), expect) == recorded.log.end())
        error = "boot did not log " + expect;
    if (walk) {
        // The second pass must be as quiet as the boot's: no action ran.
        sim::begin(cfg);
        dmi_scan_machine();
        dmi_check_system(builtin_table());
        if (sim::finish().log.size() != recorded.log.size())
            error = "a built-in quirk matched the walk machine";
    }
    auto events = std::make_shared<std::vector<sim::Event>>(recorded.events);
    Side s;
    s.setup = [cfg] { sim::begin(cfg); };
    s.body = [] { dmi_scan_machine(); };
    if (walk)
        s.less = [] { sink = unsigned(dmi_check_system(builtin_table())); };
    s.host = [events] { bench::replay_host(*events); };
    return s;
}

std::vector<Pair> cases(std::vector<std::string> &errors)
{
    std::vector<Pair> out;
    auto fseg = std::make_shared<const uint8_t *>(nullptr);
    const auto fseg_setup = [fseg](const sim::Config &cfg) {
        return [fseg, cfg] {
            sim::begin(cfg);
            *fseg = static_cast<const uint8_t *>(__maddr_to_virt(sim::kFsegBase));
        };
    };

    // 1. The legacy scan: the table mapping is refused, so the boot is the
    //    scan of all 4096 positions plus two log lines.
    struct Scan {
        const char *name;
        long at;
        const char *expect;
    };
    for (const Scan &s : {Scan{"scan/first", 0, "<2>DMI 2.8 present.\n"},
                          Scan{"scan/last", 0xFFF0, "<2>DMI 2.8 present.\n"},
                          Scan{"scan/none", -1, "<2>DMI not present.\n"}}) {
        const sim::Config cfg = bench::scan_machine(s.at);
        std::string error;
        Pair p{s.name, boot_side(cfg, s.expect, false, error), {}};
        p.b.setup = fseg_setup(cfg);
        p.b.body = [fseg] { sink = bound_scan(*fseg, *fseg + sim::kFsegSize); };
        if (!error.empty())
            errors.push_back(p.name + ": " + error);
        out.push_back(p);
    }

    // 2. The walk with decoding, on EFI machines (no scan).
    struct Walk {
        std::string name;
        fw::Bytes dump;
        bool smbios3;
        size_t len;
        std::string expect;
    };
    std::vector<Walk> walks;
    {
        const fw::Bytes t = fw::sample_table().bytes();
        walks.push_back({"walk/sample", fw::dump(fw::smbios3_for(t, fw::kDumpTableAt).bytes(), t), true, t.size(),
                         "<2>SMBIOS 3.0 present.\n"});
    }
    {
        // A real server's table from the corpus, when it is beside the checkout.
        const std::string item = std::string(DMI_FIRMWARE_DIR) + "/real-ibm-x3950-m2";
        const fw::Bytes dump = bench::read_file(item + "/dump.bin");
        if (dump.size() > fw::kDumpTableAt + 4 && fw::has_anchor(dump, 0, fw::smbios_eps::anchor_text))
            walks.push_back({"walk/real-ibm-x3950-m2", dump, false,
                             fw::le::get16(&dump[fw::smbios_eps::dmi + fw::dmi_eps::size]),
                             "<2>SMBIOS 2.4 present.\n"});
        else
            std::fprintf(stderr, "bench: %s/dump.bin not readable: walk/real-ibm-x3950-m2 skipped\n", item.c_str());
    }
    {
        const fw::Bytes t = bench::large_table().bytes();
        walks.push_back({"walk/large", fw::dump(fw::smbios3_for(t, fw::kDumpTableAt).bytes(), t), true, t.size(),
                         "<2>SMBIOS 3.0 present.\n"});
    }
    for (const Walk &w : walks) {
        // The whole dump at physical 0, its entry point handed over by EFI.
        const sim::Config cfg = fw::efi(w.smbios3 ? 0 : sim::kAbsent, w.smbios3 ? sim::kAbsent : 0, {{0, w.dump}});
        std::string error;
        Pair p{w.name, boot_side(cfg, w.expect, true, error), {}};
        // A fresh host mapping of the table, as the walk reads it.
        auto buf = std::make_shared<const uint8_t *>(nullptr);
        const size_t len = w.len;
        p.b.setup = [cfg, buf, len] {
            sim::begin(cfg);
            *buf = static_cast<const uint8_t *>(__acpi_map_table(fw::kDumpTableAt, len));
        };
        p.b.body = [buf, len] { sink = bound_walk(*buf, len); };
        if (!error.empty())
            errors.push_back(p.name + ": " + error);
        out.push_back(p);
    }

    // 3. Queries on the sample machine's identity: one boot serves every run.
    const auto boot_sample = [] {
        sim::begin(fw::sample_machine());
        dmi_scan_machine();
    };
    {
        Pair p{"check/builtin", {}, {}};
        p.c.setup = p.b.setup = boot_sample;
        p.c.body = [] { sink = unsigned(dmi_check_system(builtin_table())); };
        p.b.body = [] { sink = unsigned(bound_match(builtin_table(), module_ident())); };
        out.push_back(p);
    }
    {
        static std::vector<std::string> texts;
        static std::vector<dmi_system_id> users;
        // Two criteria a row, system vendor and product, as drivers list
        // machines; every 100th row matches the sample machine.
        texts.reserve(2000);
        for (int i = 0; i < 1000; i++) {
            const bool hit = i % 100 == 99;
            texts.push_back(hit ? "Northwind" : "Vendor " + std::to_string(i) + " Corp");
            texts.push_back(hit ? "NW-4200" : "Model " + std::to_string(i * 7));
            dmi_system_id row = {};
            row.ident = "user row";
            row.matches[0] = {DMI_SYS_VENDOR, texts[texts.size() - 2].c_str()};
            row.matches[1] = {DMI_PRODUCT_NAME, texts.back().c_str()};
            users.push_back(row);
        }
        users.push_back(dmi_system_id{});
        Pair p{"check/user-1000", {}, {}};
        p.c.setup = p.b.setup = boot_sample;
        p.c.body = [] { sink = unsigned(dmi_check_system(users.data())); };
        p.b.body = [] { sink = unsigned(bound_match(users.data(), module_ident())); };
        out.push_back(p);
    }
    {
        Pair p{"date", {}, {}};
        p.c.setup = p.b.setup = boot_sample;
        p.c.body = [] {
            int y = 0, m = 0, d = 0;
            sink = dmi_get_date(DMI_BIOS_DATE, &y, &m, &d) + unsigned(y + m + d);
        };
        p.b.body = [] { sink = unsigned(bound_date(module_ident()[DMI_BIOS_DATE])); };
        out.push_back(p);
    }
    {
        // Legacy dmi_get_table until null: the first call stops at the sample
        // machine's "_DMI_" record, the second scans all 4096 positions.
        const sim::Config cfg = fw::sample_machine();
        const size_t first = (fw::sample().ep_at + 16 - sim::kFsegBase) / 16 + 1;
        Pair p{"get_table/rescans", {}, {}};
        p.c.setup = [cfg] { sim::begin(cfg); };
        p.c.body = [] {
            paddr_t base;
            u32 len;
            unsigned calls = 0;
            while (dmi_get_table(&base, &len))
                calls++;
            sink = calls;
        };
        p.b.setup = fseg_setup(cfg);
        p.b.body = [fseg, first] {
            sink = bound_scan(*fseg, *fseg + 16 * first) + bound_scan(*fseg, *fseg + sim::kFsegSize);
        };
        out.push_back(p);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The two modes.

double timed_run(const Side &s)
{
    s.setup();
    const auto t0 = clk::now();
    s.body();
    const auto t1 = clk::now();
    double ns = ns_between(t0, t1);
    if (s.less) {
        const auto t2 = clk::now();
        s.less();
        ns -= ns_between(t2, clk::now());
    }
    if (s.host) {
        s.setup();
        const auto t3 = clk::now();
        s.host();
        ns -= ns_between(t3, clk::now());
    }
    return ns;
}

void time_pair(const Pair &p, int rounds, int iterations)
{
    std::vector<double> ratios, cs, bs;
    std::vector<double> run(static_cast<size_t>(iterations));
    for (int r = 0; r < rounds; r++) {
        for (double &v : run)
            v = timed_run(p.c);
        const double c = quantile(run, 0.5);
        for (double &v : run)
            v = timed_run(p.b);
        const double b = quantile(run, 0.5);
        cs.push_back(c);
        bs.push_back(b);
        ratios.push_back(b > 0 ? c / b : 0);
    }
    std::printf("{\"name\":\"%s\",\"rounds\":%d,\"iterations\":%d,\"case_ns\":%.1f,\"bound_ns\":%.1f,"
                "\"ratio\":%.4f,\"ratio_q1\":%.4f,\"ratio_q3\":%.4f,\"ratio_min\":%.4f,\"ratio_max\":%.4f}\n",
                p.name.c_str(), rounds, iterations, quantile(cs, 0.5), quantile(bs, 0.5), quantile(ratios, 0.5),
                quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0), quantile(ratios, 1));
    std::fflush(stdout);
}

void counted_run(const Side &s, const std::string &name, const char *side, int round)
{
    s.setup();
    const std::string tag = name + "|" + side + "|" + std::to_string(round);
    CALLGRIND_ZERO_STATS;
    s.body();
    CALLGRIND_DUMP_STATS_AT(tag.c_str());
    if (s.less) {
        const std::string less = name + "|less|" + std::to_string(round);
        CALLGRIND_ZERO_STATS;
        s.less();
        CALLGRIND_DUMP_STATS_AT(less.c_str());
    }
}

int usage(const char *why)
{
    std::fprintf(stderr, "dmi_bench: %s\nusage: dmi_bench [--instructions] [--rounds N] [--iterations M] "
                 "[--only NAME] [--list]\n", why);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    bool instructions = false, list = false;
    int rounds = 0, iterations = 400;
    std::string only;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--instructions")
            instructions = true;
        else if (a == "--list")
            list = true;
        else if (a == "--rounds" && has_value)
            rounds = std::atoi(argv[++i]);
        else if (a == "--iterations" && has_value)
            iterations = std::atoi(argv[++i]);
        else if (a == "--only" && has_value)
            only = argv[++i];
        else
            return usage(("unknown or incomplete option " + a).c_str());
    }
    if (rounds == 0)
        rounds = instructions ? 3 : 21;
    if (rounds < 1 || iterations < 1)
        return usage("--rounds and --iterations take a positive count");
    if (!builtin_table() || !module_ident()) {
        std::fprintf(stderr, "dmi_bench: the module's symbols dmi_system_id and dmi_ident are not in this "
                             "executable's symbol table\n");
        return 1;
    }
    std::vector<std::string> errors;
    const std::vector<Pair> all = cases(errors);
    for (const std::string &e : errors)
        std::fprintf(stderr, "dmi_bench: %s\n", e.c_str());
    if (!errors.empty())
        return 1;
    bool any = false;
    for (const Pair &p : all) {
        if (!only.empty() && p.name != only)
            continue;
        any = true;
        if (list)
            std::printf("%s\n", p.name.c_str());
        else if (instructions) {
            // One run of each side first, uncounted: the first calls of the
            // string routines resolve their dynamic symbols.
            for (const Side *s : {&p.c, &p.b}) {
                s->setup();
                s->body();
                if (s->less)
                    s->less();
            }
            for (int r = 0; r < rounds; r++) {
                counted_run(p.c, p.name, "case", r);
                counted_run(p.b, p.name, "bound", r);
            }
        }
        else
            time_pair(p, rounds, iterations);
    }
    if (!any)
        return usage(("no case named " + only).c_str());
    return 0;
}
