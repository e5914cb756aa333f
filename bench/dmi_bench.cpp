// Benchmarks of the module's boot path and queries on the simulated host,
// each case beside a lower-bound loop measured in the same run.
//
// Boot cases report a counter "ns": the module's own time per iteration;
// the other cases' figure is their time per iteration. bench/run.py divides
// each by its lower bound's.
//
// How the module's own time is derived (boot cases, scan and walk):
// - Each iteration runs the real dmi_scan_machine on a fresh module state:
//   sim::begin restores the module's boot-time data and refills the
//   simulated F segment; that setup lies outside the timed region (manual
//   timing around the call alone).
// - The host's services cost host time, not the module's: __acpi_map_table
//   copies each table into a fresh guarded mapping (mmap, mprotect, page
//   faults), _xmalloc keeps books, printk formats into the trace. One boot
//   in the setup records every host call; each iteration then begins a
//   fresh machine again and replays those calls (same sizes, same order,
//   same refusals), timed the same way. "host_ns" is that replay,
//   "total_ns" the whole call (medians), and "ns" the median over the
//   iterations of (whole call - replay): the syscalls of the host calls
//   make means noisy enough to swamp a small table's walk, and pairing the
//   two halves of an iteration cancels what a loaded machine does to both. String routines (memcmp, strlen, strstr, strlcpy) are
//   counted as the module's.
// - Walk cases boot an EFI machine, so no F segment scan runs: the entry
//   point is handed over, checked (its own checksum, 24 or 31 bytes) and
//   its table walked and decoded. dmi_scan_machine then matches the
//   built-in quirk table; that pass is timed again right after the boot, in
//   the same iteration, on the identity just stored ("builtin_ns"), and
//   subtracted too, so "ns" is the walk with decoding plus the entry-point
//   checks.
// Lower bounds run on the same freshly begun machine, over the same bytes
// (the F segment through the direct map, the table through a fresh host
// mapping), timed the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// Per-iteration samples of one timed region; the figure is their median,
// which a shared machine's stray interrupts and page faults do not move.
struct Samples {
    std::vector<double> ns;
    void add(double v) { ns.push_back(v); }
    double median()
    {
        if (ns.empty())
            return 0;
        std::nth_element(ns.begin(), ns.begin() + long(ns.size() / 2), ns.end());
        return ns[ns.size() / 2];
    }
};

// The module's built-in quirk table and identity store, found by symbol:
// the real table the boot matches, read only.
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

bool log_has(const sim::Trace &t, const std::string &line)
{
    for (const std::string &l : t.log)
        if (l == line)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Lower bounds.

// One pass that loads each 16-byte position once (two words) and compares
// its first five bytes with the two anchors.
unsigned lower_scan(const uint8_t *p, size_t positions)
{
    constexpr uint64_t kMask = 0xFFFFFFFFFFULL;
    uint64_t dmi = 0, sm3 = 0;
    std::memcpy(&dmi, "_DMI_", 5);
    std::memcpy(&sm3, "_SM3_", 5);
    unsigned hits = 0;
    uint64_t rest = 0;
    for (size_t i = 0; i < positions; i++) {
        uint64_t w0, w1;
        std::memcpy(&w0, p + 16 * i, 8);
        std::memcpy(&w1, p + 16 * i + 8, 8);
        rest ^= w1;
        w0 &= kMask;
        hits += unsigned(w0 == dmi) + unsigned(w0 == sm3);
    }
    return hits + unsigned(rest == 0);
}

// Finds each structure's closing double NUL with memchr, following the
// header lengths: the least a walk of the table must do.
unsigned lower_walk(const uint8_t *buf, size_t len)
{
    size_t off = 0;
    unsigned n = 0;
    while (off + 4 <= len) {
        const uint8_t type = buf[off];
        size_t at = off + buf[off + 1];
        for (;;) {
            if (at + 1 >= len)
                return n;
            const void *z = std::memchr(buf + at, 0, len - 1 - at);
            if (!z)
                return n;
            at = size_t(static_cast<const uint8_t *>(z) - buf);
            if (buf[at + 1] == 0)
                break;
            at++;
        }
        n++;
        if (type == 127)
            break;
        off = at + 2;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Boot cases.

struct BootCase {
    sim::Config cfg;
    std::string expect;  // a log line the boot must write
    bool walk = false;   // subtract the built-in table pass
};

void boot(benchmark::State &state, const BootCase &c)
{
    sim::begin(c.cfg);
    dmi_scan_machine();
    const sim::Trace recorded = sim::finish();
    if (!log_has(recorded, c.expect)) {
        state.SkipWithError(("boot did not log " + c.expect).c_str());
        return;
    }
    const std::vector<sim::Event> events = recorded.events;
    const size_t log_lines = recorded.log.size();

    Samples total, host, builtin, module;
    for (auto _ : state) {
        sim::begin(c.cfg);
        const auto t0 = clk::now();
        dmi_scan_machine();
        const auto t1 = clk::now();
        if (c.walk)
            benchmark::DoNotOptimize(dmi_check_system(builtin_table()));
        const auto t2 = clk::now();

        sim::begin(c.cfg);
        const auto t3 = clk::now();
        bench::replay_host(events);
        const auto t4 = clk::now();

        state.SetIterationTime(ns_between(t0, t1) * 1e-9);
        total.add(ns_between(t0, t1));
        builtin.add(ns_between(t1, t2));
        host.add(ns_between(t3, t4));
        module.add(ns_between(t0, t1) - ns_between(t3, t4) - (c.walk ? ns_between(t1, t2) : 0));
    }
    if (c.walk) {
        // The second pass must have been as quiet as the boot's: no action ran.
        sim::begin(c.cfg);
        dmi_scan_machine();
        dmi_check_system(builtin_table());
        if (sim::finish().log.size() != log_lines)
            state.SkipWithError("a built-in quirk matched the walk machine");
    }
    const double t = total.median(), h = host.median(), b = c.walk ? builtin.median() : 0;
    state.counters["total_ns"] = t;
    state.counters["host_ns"] = h;
    if (c.walk)
        state.counters["builtin_ns"] = b;
    state.counters["ns"] = module.median();
}

void lower_scan_case(benchmark::State &state, const sim::Config &cfg)
{
    Samples sum;
    for (auto _ : state) {
        sim::begin(cfg);
        const auto *p = static_cast<const uint8_t *>(__maddr_to_virt(sim::kFsegBase));
        benchmark::DoNotOptimize(p);
        const auto t0 = clk::now();
        benchmark::DoNotOptimize(lower_scan(p, sim::kFsegSize / 16));
        const auto t1 = clk::now();
        state.SetIterationTime(ns_between(t0, t1) * 1e-9);
        sum.add(ns_between(t0, t1));
    }
    state.counters["ns"] = sum.median();
}

void lower_walk_case(benchmark::State &state, const sim::Config &cfg, size_t len)
{
    Samples sum;
    unsigned found = 0;
    for (auto _ : state) {
        sim::begin(cfg);
        // A fresh host mapping of the table, as the walk reads it.
        const auto *buf = static_cast<const uint8_t *>(__acpi_map_table(0x20, len));
        benchmark::DoNotOptimize(buf);
        const auto t0 = clk::now();
        found = lower_walk(buf, len);
        benchmark::DoNotOptimize(found);
        const auto t1 = clk::now();
        state.SetIterationTime(ns_between(t0, t1) * 1e-9);
        sum.add(ns_between(t0, t1));
    }
    state.counters["ns"] = sum.median();
    state.counters["structures"] = found;
}

// ---------------------------------------------------------------------------
// Queries after a boot: dmi_check_system, dmi_get_date, dmi_get_table.

// Boots the sample machine; the identity store is then filled.
void boot_sample()
{
    sim::begin(fw::sample_machine());
    dmi_scan_machine();
}

// The strstr calls a table's criteria need against the module's store, in
// the matcher's order, and nothing else.
int lower_match(const dmi_system_id *list, char *const *ident)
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

// A user table of n rows: two criteria each, on the system vendor and the
// product, as drivers list machines; every 100th row matches the sample.
std::vector<dmi_system_id> user_table(int n, std::vector<std::string> &texts)
{
    texts.clear();
    texts.reserve(size_t(2 * n));
    std::vector<dmi_system_id> t;
    for (int i = 0; i < n; i++) {
        const bool hit = i % 100 == 99;
        texts.push_back(hit ? "Northwind" : "Vendor " + std::to_string(i) + " Corp");
        texts.push_back(hit ? "NW-4200" : "Model " + std::to_string(i * 7));
        dmi_system_id row = {};
        row.ident = "user row";
        row.matches[0] = {DMI_SYS_VENDOR, texts[texts.size() - 2].c_str()};
        row.matches[1] = {DMI_PRODUCT_NAME, texts.back().c_str()};
        t.push_back(row);
    }
    t.push_back(dmi_system_id{});
    return t;
}

void check_case(benchmark::State &state, const dmi_system_id *table)
{
    boot_sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(dmi_check_system(table));
    state.counters["matches"] = dmi_check_system(table);
}

void lower_check_case(benchmark::State &state, const dmi_system_id *table)
{
    boot_sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(lower_match(table, module_ident()));
    state.counters["matches"] = lower_match(table, module_ident());
}

// ---------------------------------------------------------------------------
// Registration.

void register_all()
{
    constexpr int kBootIterations = 3000;
    const auto boot_case = [](const char *name, BootCase c, int iterations) {
        benchmark::RegisterBenchmark(name, [c](benchmark::State &s) { boot(s, c); })
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
    };
    const auto scan_lower = [](const char *name, sim::Config cfg) {
        benchmark::RegisterBenchmark(name, [cfg](benchmark::State &s) { lower_scan_case(s, cfg); })
            ->UseManualTime()
            ->Iterations(kBootIterations)
            ->Unit(benchmark::kMicrosecond);
    };

    // 1. The legacy scan: the table mapping is refused, so the boot is the
    //    scan of all 4096 positions plus two log lines (replayed and subtracted).
    struct Scan {
        const char *name, *lower;
        long at;
        const char *expect;
    };
    for (const Scan &s : {Scan{"scan/first", "scan/first/lower", 0, "<2>DMI 2.8 present.\n"},
                          Scan{"scan/last", "scan/last/lower", 0xFFF0, "<2>DMI 2.8 present.\n"},
                          Scan{"scan/none", "scan/none/lower", -1, "<2>DMI not present.\n"}}) {
        boot_case(s.name, BootCase{bench::scan_machine(s.at), s.expect, false}, kBootIterations);
        scan_lower(s.lower, bench::scan_machine(s.at));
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
        walks.push_back({"walk/sample", fw::dump(fw::smbios3_for(t, fw::kDumpTableAt).bytes(), t), true, t.size(), "<2>SMBIOS 3.0 present.\n"});
    }
    {
        // A real server's table from the corpus, when it is beside the checkout.
        const std::string item = std::string(DMI_FIRMWARE_DIR) + "/real-ibm-x3950-m2";
        const fw::Bytes dump = bench::read_file(item + "/dump.bin");
        if (dump.size() > fw::kDumpTableAt + 4 && fw::has_anchor(dump, 0, fw::smbios_eps::anchor_text))
            walks.push_back({"walk/real-ibm-x3950-m2", dump, false, fw::le::get16(&dump[fw::smbios_eps::dmi + fw::dmi_eps::size]),
                             "<2>SMBIOS 2.4 present.\n"});
        else
            std::fprintf(stderr, "bench: %s/dump.bin not readable: walk/real-ibm-x3950-m2 skipped\n", item.c_str());
    }
    {
        const fw::Bytes t = bench::large_table().bytes();
        walks.push_back({"walk/large", fw::dump(fw::smbios3_for(t, fw::kDumpTableAt).bytes(), t), true, t.size(), "<2>SMBIOS 3.0 present.\n"});
    }
    for (const Walk &w : walks) {
        // The whole dump at physical 0, its entry point handed over by EFI: no F segment scan.
        const sim::Config cfg = fw::efi(w.smbios3 ? 0 : sim::kAbsent, w.smbios3 ? sim::kAbsent : 0, {{0, w.dump}});
        // Small tables: more iterations, their walk is small beside the host's noise.
        const int iterations = w.len < 16384 ? 4 * kBootIterations : kBootIterations;
        boot_case(w.name.c_str(), BootCase{cfg, w.expect, true}, iterations);
        const size_t len = w.len;
        benchmark::RegisterBenchmark((w.name + "/lower").c_str(),
                                     [cfg, len](benchmark::State &s) { lower_walk_case(s, cfg, len); })
            ->UseManualTime()
            ->Iterations(len < 16384 ? 4 * kBootIterations : kBootIterations)
            ->Unit(benchmark::kMicrosecond);
    }

    // 3. Queries on the sample machine's identity. They only read the store,
    //    so one boot serves every iteration.
    benchmark::RegisterBenchmark("check/builtin", [](benchmark::State &s) { check_case(s, builtin_table()); })
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("check/builtin/lower",
                                 [](benchmark::State &s) { lower_check_case(s, builtin_table()); })
        ->Unit(benchmark::kNanosecond);
    static std::vector<std::string> texts;
    static const std::vector<dmi_system_id> users = user_table(1000, texts);
    benchmark::RegisterBenchmark("check/user-1000", [](benchmark::State &s) { check_case(s, users.data()); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("check/user-1000/lower",
                                 [](benchmark::State &s) { lower_check_case(s, users.data()); })
        ->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark("date", [](benchmark::State &s) {
        boot_sample();
        int y = 0, m = 0, d = 0;
        for (auto _ : s) {
            benchmark::DoNotOptimize(dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
            benchmark::DoNotOptimize(y + m + d);
        }
        if (y != 2024 || m != 3 || d != 15)
            s.SkipWithError("dmi_get_date did not read 03/15/2024");
    })->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("date/lower", [](benchmark::State &s) {
        boot_sample();
        // The host calls the reading needs: the last '/', three numbers.
        const char *text = module_ident()[DMI_BIOS_DATE];
        for (auto _ : s) {
            const char *e;
            const char *y = std::strrchr(text, '/') + 1;
            unsigned long v = simple_strtoul(y, &e, 10);
            v += simple_strtoul(text, &e, 10);
            v += simple_strtoul(e + 1, &e, 10);
            benchmark::DoNotOptimize(v);
        }
    })->Unit(benchmark::kNanosecond);

    // The legacy table location service: every call rescans the region from
    // its start. On the sample machine the first call stops at its "_DMI_"
    // record, the second scans all 4096 positions and finds nothing more.
    benchmark::RegisterBenchmark("get_table/rescans", [](benchmark::State &s) {
        const sim::Config cfg = fw::sample_machine();
        Samples sum;
        int calls = 0;
        for (auto _ : s) {
            sim::begin(cfg);
            paddr_t base;
            u32 len;
            calls = 0;
            const auto t0 = clk::now();
            while (dmi_get_table(&base, &len))
                calls++;
            const auto t1 = clk::now();
            s.SetIterationTime(ns_between(t0, t1) * 1e-9);
            sum.add(ns_between(t0, t1));
        }
        s.counters["ns"] = sum.median();
        if (calls != 1)
            s.SkipWithError("the sample machine should hand out exactly one table");
    })->UseManualTime()->Iterations(kBootIterations)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("get_table/rescans/lower", [](benchmark::State &s) {
        const sim::Config cfg = fw::sample_machine();
        const size_t first = (fw::sample().ep_at + 16 - sim::kFsegBase) / 16 + 1;
        Samples sum;
        for (auto _ : s) {
            sim::begin(cfg);
            const auto *p = static_cast<const uint8_t *>(__maddr_to_virt(sim::kFsegBase));
            benchmark::DoNotOptimize(p);
            const auto t0 = clk::now();
            benchmark::DoNotOptimize(lower_scan(p, first));
            benchmark::DoNotOptimize(lower_scan(p, sim::kFsegSize / 16));
            const auto t1 = clk::now();
            s.SetIterationTime(ns_between(t0, t1) * 1e-9);
            sum.add(ns_between(t0, t1));
        }
        s.counters["ns"] = sum.median();
    })->UseManualTime()->Iterations(kBootIterations)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char **argv)
{
    if (!builtin_table() || !module_ident()) {
        std::fprintf(stderr, "bench: the module's symbols are not in this executable's symbol table\n");
        return 1;
    }
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
