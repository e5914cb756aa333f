// Simulated machine: host services over memory images, with guard pages.
#include "sim.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern "C" {
#include "asm/acpi.h"
#include "asm/io.h"
#include "asm/page.h"
#include "dmi.h"
#include "efi.h"
#include "lib.h"
#include "pci.h"
#include "xmalloc.h"
}

// ---------------------------------------------------------------------------
// Host data the module reads and writes.

extern "C" {
bool_t acpi_force, acpi_disabled, acpi_noirq, acpi_ht, efi_enabled;
struct efi efi = {sim::kAbsent, sim::kAbsent, sim::kAbsent, sim::kAbsent, sim::kAbsent};
unsigned long trampoline_phys = sim::kDefaultTrampolinePhys;
}

// The trampoline image: video_flags is a word inside it, as in a real host image.
asm(R"(
    .section .data.trampoline,"aw"
    .balign 4096
    .globl trampoline_start
trampoline_start:
    .skip 0x40
    .globl video_flags
video_flags:
    .long 0
    .skip 4096 - 0x44
    .globl trampoline_end
trampoline_end:
    .text
)");
extern "C" char trampoline_end[];
static_assert(sim::kVideoFlagsOffset == 0x40);
static_assert(sim::kImageMaddr + 0x1000 < sim::kDirectMapSize);

#ifdef DMI_SIM_GCOV_DUMP
// Coverage builds (make coverage): the counters of a forked boot.
extern "C" void __gcov_dump(void);
#endif

namespace sim {
namespace {

constexpr size_t kPage = 4096;

size_t page_round(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

[[noreturn]] void fault(const char *what);

// ---------------------------------------------------------------------------
// Module boot-time data: saved at the first boot, restored before each.

struct Section {
    uint8_t *addr = nullptr;
    size_t size = 0;
    std::vector<uint8_t> pristine;
};

// Byte copy that address-sanitized builds do not check: under clang's
// ASan the module's globals in .init.data carry poisoned redzones between
// them, and saving or restoring the whole section must cross those.
__attribute__((no_sanitize("address"))) void copy_unchecked(uint8_t *dst, const uint8_t *src, size_t n)
{
    volatile uint8_t *d = dst;
    const volatile uint8_t *s = src;
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
}

int find_bias(struct dl_phdr_info *info, size_t, void *out)
{
    // The first object is the executable itself.
    *static_cast<uintptr_t *>(out) = info->dlpi_addr;
    return 1;
}

// Finds .init.data in our own executable from its section headers. Only
// the headers and the section-name table are read: with debug information
// the executable is tens of MiB, and a fleet driver must stay small.
Section find_init_data()
{
    Section s;
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    auto read_at = [fd](void *out, size_t len, uint64_t off) {
        return pread(fd, out, len, off_t(off)) == ssize_t(len);
    };
    Elf64_Ehdr ehdr;
    std::vector<Elf64_Shdr> shdrs;
    std::vector<char> names;
    bool ok = read_at(&ehdr, sizeof ehdr, 0) && ehdr.e_shoff != 0 && ehdr.e_shstrndx < ehdr.e_shnum;
    if (ok) {
        shdrs.resize(ehdr.e_shnum);
        ok = read_at(shdrs.data(), shdrs.size() * sizeof(Elf64_Shdr), ehdr.e_shoff);
    }
    if (ok) {
        const Elf64_Shdr &strtab = shdrs[ehdr.e_shstrndx];
        names.assign(strtab.sh_size + 1, '\0');  // NUL-terminated even if the table is not
        ok = read_at(names.data(), strtab.sh_size, strtab.sh_offset);
    }
    close(fd);
    if (!ok)
        return s;
    const Elf64_Ehdr *eh = &ehdr;
    const Elf64_Shdr *sh = shdrs.data();
    uintptr_t bias = 0;
    dl_iterate_phdr(find_bias, &bias);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_name >= names.size())
            continue;
        const char *name = names.data() + sh[i].sh_name;
        if (std::strcmp(name, ".init.data") == 0) {
            s.addr = reinterpret_cast<uint8_t *>(bias + sh[i].sh_addr);
            s.size = sh[i].sh_size;
            s.pristine.resize(s.size);
            copy_unchecked(s.pristine.data(), s.addr, s.size);
        }
    }
    return s;
}

// ---------------------------------------------------------------------------
// Machine state.

struct Mapping {
    uint8_t *region = nullptr;  // reservation start
    size_t region_size = 0;
    uint64_t phys = 0;
    uint64_t size = 0;
    uint8_t *bytes = nullptr;   // what the module got
    size_t slot = 0;            // index into Machine::slots
};

// Pages that __acpi_map_table mappings are made in, kept from boot to boot
// so that a mapping costs no mmap, munmap or page faults. Each slot is a
// memfd seen twice: `view`, what the module reads, inaccessible except for
// the pages of the mapping it holds and followed by an inaccessible guard
// page; and `alias`, a writable view of the same pages the host fills.
// A slot serves at most one mapping per boot, so no mapping is ever reused
// while a boot runs; begin() makes the pages of the previous boot's
// mappings inaccessible again.
struct Slot {
    uint8_t *view = nullptr;   // cap bytes, then the guard page
    uint8_t *alias = nullptr;  // cap bytes, read-write
    size_t cap = 0;            // a multiple of the page size
    size_t open = 0;           // readable bytes at the end of the view
    bool used = false;         // holds a mapping of the current boot
};

struct Block {
    uint64_t size;
};

struct Machine {
    Config cfg;
    Trace trace;
    bool started = false;

    uint8_t *direct = nullptr;  // linear window: virt = direct + phys
    // The F segment: a memfd read-only at direct + kFsegBase, written
    // through this alias; [dirty_lo, dirty_hi) is what the last fill put
    // there other than the 0xFF of unbacked memory.
    uint8_t *fseg_alias = nullptr;
    size_t dirty_lo = 0, dirty_hi = kFsegSize;
    std::vector<Mapping> maps;  // every mapping of this boot, the last one live
    std::vector<Slot> slots;
    std::vector<std::pair<uint8_t *, size_t>> views;  // strict_view buffers
    std::map<void *, Block> blocks;
    std::set<void *> freed;
    int map_requests = 0;
    int alloc_calls = 0;
    std::vector<uint8_t> lpc;
    std::map<uint16_t, uint32_t> ports;

    sigjmp_buf *guard = nullptr;
    Section init_data;
    bool init_data_found = false;
};

Machine &m()
{
    static Machine *machine = new Machine;  // outlives static destructors
    return *machine;
}

// Reads simulated physical memory; unbacked bytes are 0xFF.
void read_phys(uint64_t phys, uint8_t *out, uint64_t len)
{
    std::memset(out, 0xFF, len);
    for (const Chunk &c : m().cfg.memory) {
        const uint64_t lo = std::max(phys, c.phys);
        const uint64_t chunk_end = c.phys + c.bytes.size();
        const uint64_t hi = std::min(phys + len, chunk_end);
        if (c.bytes.empty() || lo >= hi || chunk_end < c.phys)
            continue;
        std::memcpy(out + (lo - phys), c.bytes.data() + (lo - c.phys), hi - lo);
    }
}

void *reserve(size_t size)
{
    void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("sim: mmap");
        std::abort();
    }
    return p;
}

// A read-only copy of len bytes that ends right at an inaccessible page.
uint8_t *guarded_buffer(size_t len, uint8_t **region, size_t *region_size,
                        const std::function<void(uint8_t *)> &fill)
{
    const size_t data = page_round(len == 0 ? 1 : len);
    *region_size = data + kPage;
    *region = static_cast<uint8_t *>(reserve(*region_size));
    uint8_t *bytes = *region + data - len;
    if (len) {
        mprotect(*region, data, PROT_READ | PROT_WRITE);
        fill(bytes);
        mprotect(*region, data, PROT_READ);
    }
    return bytes;
}

[[noreturn]] void os_failure(const char *what)
{
    std::fprintf(stderr, "sim: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Maps `size` bytes of a fresh memfd at `view` (fixed, with protection
// `prot`) and read-write at a new address, which it returns; `from`, when
// set, is copied in first.
uint8_t *shared_pages(uint8_t *view, size_t size, int prot, const uint8_t *from)
{
    const int fd = memfd_create("sim-pages", MFD_CLOEXEC);
    if (fd < 0)
        os_failure("memfd_create");
    if (ftruncate(fd, off_t(size)) != 0)
        os_failure("ftruncate of a memfd");
    void *alias = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (alias == MAP_FAILED)
        os_failure("mmap of a memfd's writable alias");
    if (from)
        std::memcpy(alias, from, size);
    if (mmap(view, size, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
        os_failure("mmap of a memfd's view");
    close(fd);
    return static_cast<uint8_t *>(alias);
}

// A slot of at least `need` bytes (a page multiple), free in this boot:
// the smallest free one that fits, else a new one.
size_t take_slot(size_t need)
{
    Machine &mc = m();
    size_t best = mc.slots.size();
    for (size_t i = 0; i < mc.slots.size(); i++) {
        const Slot &sl = mc.slots[i];
        if (!sl.used && sl.cap >= need && (best == mc.slots.size() || sl.cap < mc.slots[best].cap))
            best = i;
    }
    if (best < mc.slots.size())
        return best;
    Slot sl;
    sl.cap = need;
    sl.view = static_cast<uint8_t *>(reserve(sl.cap + kPage));
    sl.alias = shared_pages(sl.view, sl.cap, PROT_NONE, nullptr);
    mc.slots.push_back(sl);
    return mc.slots.size() - 1;
}

void drop_slot(Slot &sl)
{
    munmap(sl.view, sl.cap + kPage);
    munmap(sl.alias, sl.cap);
}

// Slots kept for later boots: a boot that mapped something huge does not
// leave it resident for the rest of the run.
constexpr size_t kKeptSlotBytes = 1 << 20;
constexpr size_t kKeptSlots = 16;

void trim_slots()
{
    Machine &mc = m();
    size_t kept = 0;
    std::vector<Slot> keep;
    for (Slot &sl : mc.slots) {
        if (keep.size() < kKeptSlots && sl.cap <= kKeptSlotBytes - kept) {
            kept += sl.cap;
            keep.push_back(sl);
        } else {
            drop_slot(sl);
        }
    }
    mc.slots.swap(keep);
}

void release_all()
{
    Machine &mc = m();
    // The previous boot's mappings become inaccessible; their pages stay.
    for (Slot &sl : mc.slots) {
        if (sl.open)
            mprotect(sl.view + sl.cap - sl.open, sl.open, PROT_NONE);
        sl.open = 0;
        sl.used = false;
    }
    mc.maps.clear();
    for (auto &[p, n] : mc.views)
        munmap(p, n);
    mc.views.clear();
    for (auto &[p, b] : mc.blocks)
        std::free(p);
    mc.blocks.clear();
    mc.freed.clear();
}

// Rewrites the F segment for the current machine: the bytes the last fill
// put there go back to 0xFF, then the chunks that reach into it are copied.
void fill_fseg()
{
    Machine &mc = m();
    uint8_t *f = mc.fseg_alias;
    if (mc.dirty_hi > mc.dirty_lo)
        std::memset(f + mc.dirty_lo, 0xFF, mc.dirty_hi - mc.dirty_lo);
    size_t lo = kFsegSize, hi = 0;
    for (const Chunk &c : mc.cfg.memory) {
        const uint64_t chunk_end = c.phys + c.bytes.size();
        const uint64_t a = std::max(kFsegBase, c.phys);
        const uint64_t b = std::min(kFsegBase + kFsegSize, chunk_end);
        if (c.bytes.empty() || a >= b || chunk_end < c.phys)
            continue;
        std::memcpy(f + (a - kFsegBase), c.bytes.data() + (a - c.phys), b - a);
        lo = std::min<size_t>(lo, a - kFsegBase);
        hi = std::max<size_t>(hi, b - kFsegBase);
    }
    mc.dirty_lo = lo;
    mc.dirty_hi = hi;
}

// After a fork the memfd pages would be shared with the parent, so that a
// child's boot rewrote the parent's machine: the child gets copies.
void own_pages_after_fork()
{
    Machine &mc = m();
    if (mc.fseg_alias) {
        uint8_t *old = mc.fseg_alias;
        mc.fseg_alias = shared_pages(mc.direct + kFsegBase, kFsegSize, PROT_READ, old);
        munmap(old, kFsegSize);
    }
    for (Slot &sl : mc.slots) {
        uint8_t *old = sl.alias;
        sl.alias = shared_pages(sl.view, sl.cap, PROT_NONE, old);
        munmap(old, sl.cap);
        if (sl.open)
            mprotect(sl.view + sl.cap - sl.open, sl.open, PROT_READ);
    }
}

void set_direct_window()
{
    Machine &mc = m();
    // Where the trampoline copy was opened by the previous boot, if any.
    static uint64_t open_tp = kAbsent;
    // Reserved inaccessible; only the F segment and the trampoline copy are
    // ever opened, and both are rewritten whole below, so no byte of an
    // earlier boot stays readable. (Closing and dropping the whole window
    // at each boot cost more than the rest of a boot.)
    if (!mc.direct) {
        mc.direct = static_cast<uint8_t *>(reserve(kDirectMapSize));
        open_tp = kAbsent;
    }

    if (!mc.fseg_alias)
        mc.fseg_alias = shared_pages(mc.direct + kFsegBase, kFsegSize, PROT_READ, nullptr);
    fill_fseg();

    const uint64_t tp = mc.cfg.trampoline_phys;
    const size_t tsize = size_t(trampoline_end - trampoline_start);
    if (tp % kPage || tp + tsize > kDirectMapSize || (tp < kFsegBase + kFsegSize && tp + tsize > kFsegBase - kPage)) {
        std::fprintf(stderr, "sim: trampoline_phys 0x%llx must be page-aligned, low and clear of the F segment\n",
                     (unsigned long long)tp);
        std::abort();
    }
    if (open_tp != kAbsent && open_tp != tp)
        mprotect(mc.direct + open_tp, tsize, PROT_NONE);
    if (open_tp != tp)
        mprotect(mc.direct + tp, tsize, PROT_READ | PROT_WRITE);
    open_tp = tp;
    std::memcpy(mc.direct + tp, trampoline_start, tsize);
}

bool in_range(const void *p, const void *lo, size_t n)
{
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(lo);
    return a >= b && a - b < n;
}

std::string describe_address(const void *addr)
{
    Machine &mc = m();
    char buf[200];
    if (mc.direct && in_range(addr, mc.direct, kDirectMapSize)) {
        const uint64_t phys = uint64_t(static_cast<const uint8_t *>(addr) - mc.direct);
        const char *what = (phys >= kFsegBase - kPage && phys < kFsegBase) ? "the guard page below the F segment"
                           : (phys >= kFsegBase + kFsegSize && phys < kFsegBase + kFsegSize + kPage)
                               ? "the guard page above the F segment"
                               : "direct-map memory the host does not back";
        std::snprintf(buf, sizeof buf, "read of phys 0x%llx through the direct map: %s",
                      (unsigned long long)phys, what);
        return buf;
    }
    for (size_t i = 0; i < mc.maps.size(); i++) {
        const Mapping &mp = mc.maps[i];
        if (!in_range(addr, mp.region, mp.region_size))
            continue;
        const int64_t off = static_cast<const uint8_t *>(addr) - mp.bytes;
        const bool stale = i + 1 != mc.maps.size();
        std::snprintf(buf, sizeof buf, "read at offset %lld of mapping #%zu (phys 0x%llx, %llu bytes)%s",
                      (long long)off, i + 1, (unsigned long long)mp.phys, (unsigned long long)mp.size,
                      stale ? ": the mapping was replaced by a later __acpi_map_table call"
                            : ": past the end of the mapped bytes");
        return buf;
    }
    for (auto &[p, n] : mc.views)
        if (in_range(addr, p, n)) {
            std::snprintf(buf, sizeof buf, "read past the end of an entry point handed over by EFI start-up code");
            return buf;
        }
    std::snprintf(buf, sizeof buf, "access to %p, outside the simulated machine", addr);
    return buf;
}

void on_segv(int sig, siginfo_t *si, void *)
{
    // Nothing with a destructor may live in this frame across the jump:
    // the jump would leak it (and leak checkers then fail the run).
    if (m().guard) {
        m().trace.fault = describe_address(si->si_addr);
        siglongjmp(*m().guard, 1);
    }
    const std::string what = describe_address(si->si_addr);
    std::fprintf(stderr, "sim: fault: %s\n", what.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

// SA_NODEFER and an empty sa_mask: the handler changes no signal mask, so
// guarded() need not save one (sigsetjmp(here, 0)).
void install_handler()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    pthread_atfork(nullptr, nullptr, own_pages_after_fork);
}

// Takes a plain string: a std::string argument would be a temporary in the
// caller's frame, which the jump skips and so leaks.
[[noreturn]] void fault(const char *what)
{
    if (m().guard) {
        m().trace.fault = what;
        siglongjmp(*m().guard, 1);
    }
    std::fprintf(stderr, "sim: fault: %s\n", what);
    std::abort();
}

void push(Event e) { m().trace.events.push_back(std::move(e)); }

// ---------------------------------------------------------------------------
// Trace serialisation for run_isolated.

void put_u64(std::string &o, uint64_t v) { o.append(reinterpret_cast<const char *>(&v), 8); }
void put_str(std::string &o, const std::string &s)
{
    put_u64(o, s.size());
    o += s;
}
struct Reader {
    const std::string &s;
    size_t at = 0;
    bool ok = true;
    uint64_t u64()
    {
        uint64_t v = 0;
        if (at + 8 > s.size()) {
            ok = false;
            return 0;
        }
        std::memcpy(&v, s.data() + at, 8);
        at += 8;
        return v;
    }
    std::string str()
    {
        const uint64_t n = u64();
        if (!ok || n > s.size() - at) {
            ok = false;
            return {};
        }
        std::string r = s.substr(at, n);
        at += n;
        return r;
    }
};

std::string serialize(const Trace &t)
{
    std::string o;
    put_u64(o, t.log.size());
    for (auto &l : t.log)
        put_str(o, l);
    put_u64(o, t.events.size());
    for (auto &e : t.events) {
        put_u64(o, e.kind);
        put_u64(o, e.a);
        put_u64(o, e.b);
        put_u64(o, e.failed);
        put_str(o, e.text);
    }
    put_u64(o, uint64_t(t.acpi_force) | uint64_t(t.acpi_disabled) << 1 | uint64_t(t.acpi_noirq) << 2 |
                   uint64_t(t.acpi_ht) << 3);
    put_u64(o, t.video_flags_copy);
    put_u64(o, t.video_flags_image);
    put_u64(o, t.leaked.size());
    for (auto v : t.leaked)
        put_u64(o, v);
    put_str(o, t.fault);
    put_u64(o, t.notes.size());
    for (auto &n : t.notes)
        put_str(o, n);
    return o;
}

bool deserialize(const std::string &s, Trace &t)
{
    Reader r{s};
    for (uint64_t n = r.u64(); r.ok && n--;)
        t.log.push_back(r.str());
    for (uint64_t n = r.u64(); r.ok && n--;) {
        Event e{};
        e.kind = Event::Kind(r.u64());
        e.a = r.u64();
        e.b = r.u64();
        e.failed = r.u64();
        e.text = r.str();
        t.events.push_back(std::move(e));
    }
    const uint64_t f = r.u64();
    t.acpi_force = f & 1;
    t.acpi_disabled = f & 2;
    t.acpi_noirq = f & 4;
    t.acpi_ht = f & 8;
    t.video_flags_copy = uint32_t(r.u64());
    t.video_flags_image = uint32_t(r.u64());
    for (uint64_t n = r.u64(); r.ok && n--;)
        t.leaked.push_back(r.u64());
    t.fault = r.str();
    for (uint64_t n = r.u64(); r.ok && n--;)
        t.notes.push_back(r.str());
    return r.ok && r.at == s.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Public interface.

void Config::set_lpc(uint16_t vendor, uint16_t device, uint16_t reg40)
{
    std::vector<uint8_t> cs(256, 0);
    auto put16 = [&](unsigned reg, uint16_t v) {
        cs[reg] = uint8_t(v);
        cs[reg + 1] = uint8_t(v >> 8);
    };
    put16(0x00, vendor);
    put16(0x02, device);
    put16(0x40, reg40);
    lpc_config = cs;
}

std::vector<Event> Trace::maps() const
{
    std::vector<Event> r;
    for (auto &e : events)
        if (e.kind == Event::Map)
            r.push_back(e);
    return r;
}

std::vector<std::optional<std::string>> Trace::released_ident() const
{
    std::vector<std::optional<std::string>> slots;
    auto it = std::find_if(events.begin(), events.end(),
                           [](const Event &e) { return e.kind == Event::Mark && e.text == "end_boot"; });
    if (it == events.end())
        return slots;
    for (++it; it != events.end() && slots.size() < DMI_STRING_MAX; ++it) {
        if (it->kind != Event::Free)
            continue;
        if (it->a == 0)
            slots.emplace_back(std::nullopt);
        else
            slots.emplace_back(it->text);
    }
    return slots;
}

void begin(const Config &cfg)
{
    Machine &mc = m();
    install_handler();
    if (!mc.init_data_found) {
        mc.init_data = find_init_data();
        mc.init_data_found = true;
    } else if (mc.init_data.addr) {
        copy_unchecked(mc.init_data.addr, mc.init_data.pristine.data(), mc.init_data.size);
    }
    release_all();
    trim_slots();
    mc.cfg = cfg;
    mc.trace = Trace{};
    mc.map_requests = 0;
    mc.alloc_calls = 0;
    mc.lpc = cfg.lpc_config.value_or(std::vector<uint8_t>(256, 0xFF));
    mc.lpc.resize(256, 0xFF);
    mc.ports = cfg.ports;

    acpi_force = cfg.acpi_force;
    acpi_disabled = acpi_noirq = acpi_ht = 0;
    efi_enabled = cfg.efi_enabled;
    efi = {kAbsent, kAbsent, kAbsent, cfg.efi_smbios, cfg.efi_smbios3};
    trampoline_phys = cfg.trampoline_phys;
    video_flags = cfg.video_flags;
    set_direct_window();
    mc.started = true;
}

Trace &trace() { return m().trace; }

void release()
{
    Machine &mc = m();
    release_all();
    for (Slot &sl : mc.slots)
        drop_slot(sl);
    mc.slots.clear();
    mc.cfg = Config{};
    mc.trace = Trace{};
    std::vector<uint8_t>().swap(mc.lpc);
    mc.ports.clear();
}

Trace &finish()
{
    Machine &mc = m();
    Trace &t = mc.trace;
    t.acpi_force = acpi_force;
    t.acpi_disabled = acpi_disabled;
    t.acpi_noirq = acpi_noirq;
    t.acpi_ht = acpi_ht;
    t.video_flags_image = video_flags;
    std::memcpy(&t.video_flags_copy, mc.direct + mc.cfg.trampoline_phys + kVideoFlagsOffset, 4);
    t.leaked.clear();
    for (auto &[p, b] : mc.blocks)
        t.leaked.push_back(b.size);
    return t;
}

void mark(const std::string &label) { push({Event::Mark, 0, 0, false, label}); }
void note(const std::string &text) { m().trace.notes.push_back(text); }

const void *strict_bytes(const void *bytes, size_t len)
{
    uint8_t *region;
    size_t region_size;
    uint8_t *p = guarded_buffer(len, &region, &region_size,
                                [&](uint8_t *out) { std::memcpy(out, bytes, len); });
    m().views.emplace_back(region, region_size);
    return p;
}

const void *strict_view(uint64_t phys, size_t len)
{
    std::vector<uint8_t> tmp(len);
    read_phys(phys, tmp.data(), len);
    return strict_bytes(tmp.data(), len);
}

bool guarded(const std::function<void()> &fn)
{
    Machine &mc = m();
    sigjmp_buf here;
    sigjmp_buf *outer = mc.guard;
    mc.guard = &here;
    // No signal mask to save: the handler runs with SA_NODEFER and an empty
    // sa_mask, so a fault leaves the mask as it was here, and the jump out
    // of the handler need not restore it (saving it costs a system call per
    // guarded call).
    if (sigsetjmp(here, 0) == 0) {
        fn();
        mc.guard = outer;
        return true;
    }
    mc.guard = outer;
    return false;
}

Trace run_isolated(const Config &cfg, const std::function<void()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("sim: pipe");
        std::abort();
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        begin(cfg);
        const bool ok = guarded(fn);
        Trace &t = finish();
        if (!ok && t.fault.empty())
            t.fault = "fault";
        const std::string out = serialize(t);
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(3);
            done += size_t(n);
        }
#ifdef DMI_SIM_GCOV_DUMP
        // _exit skips the write-out of the coverage counters.
        __gcov_dump();
#endif
        _exit(0);
    }
    close(fds[1]);
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Trace t;
    if (WIFSIGNALED(status)) {
        t.fault = std::string("boot died with signal ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !deserialize(data, t)) {
        t = Trace{};
        t.fault = "boot child exited abnormally";
    }
    return t;
}

void boot_sequence(const Config &cfg, const std::function<void()> &extra)
{
    (void)cfg;  // begin(cfg) has installed it
    if (efi_enabled) {
        // EFI start-up code hands over its entry points, each readable for its declared length.
        auto view = [](uint64_t phys, unsigned len_at) -> const void * {
            if (phys == kAbsent)
                return nullptr;
            uint8_t hdr[32];
            read_phys(phys, hdr, sizeof hdr);
            return strict_view(phys, std::max<size_t>(hdr[len_at], len_at + 1));
        };
        dmi_efi_get_table(view(efi.smbios, 5), view(efi.smbios3, 6));
    }
    dmi_scan_machine();

    int y = -1, mo = -1, d = -1;
    const bool_t exists = dmi_get_date(DMI_BIOS_DATE, &y, &mo, &d);
    note("date " + std::to_string(exists) + " " + std::to_string(y) + " " + std::to_string(mo) + " " +
         std::to_string(d));

    paddr_t base = 0;
    u32 len = 0;
    for (int i = 0; i < 8; i++) {
        const char *kind = dmi_get_table(&base, &len);
        if (!kind)
            break;
        note(std::string("table ") + kind + " " + std::to_string(base) + " " + std::to_string(len));
    }
    if (extra)
        extra();
    mark("end_boot");
    dmi_end_boot();
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Host services, C linkage.

using sim::Event;
using sim::m;

extern "C" int printk(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line(buf);
    m().trace.log.push_back(line);
    sim::push({Event::Log, 0, 0, false, line});
    return n;
}

extern "C" void *__acpi_map_table(paddr_t phys, unsigned long size)
{
    sim::Machine &mc = m();
    const int nth = ++mc.map_requests;
    const bool refused = mc.cfg.refuse_map_at.count(phys) || nth == mc.cfg.refuse_map_nth ||
                         size > mc.cfg.max_map_size;
    sim::push({Event::Map, phys, size, refused, {}});

    // The previous mapping is no longer valid, whatever happens to this request.
    if (!mc.maps.empty()) {
        sim::Slot &last = mc.slots[mc.maps.back().slot];
        if (last.open)
            mprotect(last.view + last.cap - last.open, last.open, PROT_NONE);
        last.open = 0;
    }
    if (refused)
        return nullptr;

    // The bytes end right at the slot's guard page; the rest of their first
    // page reads as zeros, as a fresh page would.
    const size_t open = sim::page_round(size);
    const size_t k = sim::take_slot(std::max(open, sim::kPage));
    sim::Slot &sl = mc.slots[k];
    sl.used = true;
    uint8_t *fill = sl.alias + sl.cap - size;
    std::memset(sl.alias + sl.cap - open, 0, open - size);
    sim::read_phys(phys, fill, size);
    if (open && mprotect(sl.view + sl.cap - open, open, PROT_READ) != 0)
        sim::os_failure("mprotect of a mapping");
    sl.open = open;

    sim::Mapping mp;
    mp.region = sl.view;
    mp.region_size = sl.cap + sim::kPage;
    mp.phys = phys;
    mp.size = size;
    mp.bytes = sl.view + sl.cap - size;
    mp.slot = k;
    mc.maps.push_back(mp);
    return mp.bytes;
}

extern "C" void *__maddr_to_virt(unsigned long ma)
{
    if (ma >= sim::kDirectMapSize)
        sim::fault("__maddr_to_virt of an address outside the direct map");
    // The image's own pages (at kImageMaddr) stay inaccessible in the window:
    // the module only computes addresses there.
    return m().direct + ma;
}

extern "C" unsigned long __virt_to_maddr(const void *va)
{
    sim::Machine &mc = m();
    if (sim::in_range(va, trampoline_start, size_t(trampoline_end - trampoline_start)))
        return sim::kImageMaddr + (static_cast<const char *>(va) - trampoline_start);
    if (sim::in_range(va, mc.direct, sim::kDirectMapSize))
        return static_cast<const uint8_t *>(va) - mc.direct;
    for (auto &mp : mc.maps)
        if (sim::in_range(va, mp.bytes, mp.size))
            return mp.phys + (static_cast<const uint8_t *>(va) - mp.bytes);
    sim::fault("__virt_to_maddr of a pointer the host does not know");
}

extern "C" void *_xmalloc(unsigned long size, unsigned long align)
{
    sim::Machine &mc = m();
    const int nth = ++mc.alloc_calls;
    const bool fail = nth == mc.cfg.fail_alloc_nth || (mc.cfg.fail_alloc_size && *mc.cfg.fail_alloc_size == size);
    void *p = nullptr;
    if (!fail) {
        const unsigned long a = align < 16 ? 16 : align;
        const size_t rounded = (size + a - 1) / a * a + (size == 0 ? a : 0);
        p = std::aligned_alloc(a, rounded);
        // Poisoned, as a debugging allocator does: a block the module never
        // wrote reads as 0xA5, not as whatever the heap held before.
        std::memset(p, 0xA5, rounded);
        mc.blocks[p] = {size};
        mc.freed.erase(p);
    }
    sim::push({Event::Alloc, size, align, fail, {}});
    return p;
}

extern "C" void xfree(void *p)
{
    sim::Machine &mc = m();
    if (!p) {
        sim::push({Event::Free, 0, 0, false, {}});
        return;
    }
    auto it = mc.blocks.find(p);
    if (it == mc.blocks.end()) {
        sim::push({Event::Free, reinterpret_cast<uintptr_t>(p), 0, true, {}});
        sim::fault(mc.freed.count(p) ? "xfree: double free" : "xfree: pointer not from _xmalloc");
    }
    const char *s = static_cast<const char *>(p);
    const std::string text(s, strnlen(s, it->second.size));
    sim::push({Event::Free, reinterpret_cast<uintptr_t>(p), it->second.size, false, text});
    std::free(p);
    mc.blocks.erase(it);
    mc.freed.insert(p);
}

extern "C" u16 pci_conf_read16(unsigned int seg, unsigned int bus, unsigned int dev, unsigned int func,
                               unsigned int reg)
{
    u16 v = 0xFFFF;
    if (seg == 0 && bus == 0 && dev == 0x1f && func == 0 && reg < 255)
        v = u16(m().lpc[reg] | m().lpc[reg + 1] << 8);
    sim::push({Event::PciRead, uint64_t(seg) << 48 | uint64_t(bus) << 40 | uint64_t(dev) << 32 |
                                   uint64_t(func) << 24 | reg,
               v, false, {}});
    return v;
}

extern "C" u32 inl(u16 port)
{
    auto it = m().ports.find(port);
    const u32 v = it == m().ports.end() ? 0xFFFFFFFFu : it->second;
    sim::push({Event::In, port, v, false, {}});
    return v;
}

extern "C" void outl(u32 value, u16 port)
{
    m().ports[port] = value;
    sim::push({Event::Out, port, value, false, {}});
}

extern "C" unsigned long simple_strtoul(const char *cp, const char **endp, unsigned int base)
{
    unsigned long v = 0;
    const char *p = cp;
    if (base == 10) {
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + unsigned(*p - '0');
            p++;
        }
    } else {
        char *e;
        v = std::strtoul(cp, &e, int(base));
        p = e;
    }
    if (endp)
        *endp = p;
    return v;
}

// The C library here has no strlcpy.
extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
{
    const size_t n = std::strlen(src);
    if (size) {
        const size_t k = n < size - 1 ? n : size - 1;
        std::memcpy(dst, src, k);
        dst[k] = '\0';
    }
    return n;
}
