// The host services the module calls, with C linkage: the host data, the
// log, the mapping and address services, the heap, PCI and port access,
// and the string helpers the C library here lacks.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define DMI_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DMI_SIM_ASAN 1
#endif
#endif
#if DMI_SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#define DMI_SIM_MEMCHECK 1
#include <valgrind/memcheck.h>
#endif

extern "C" {
#include "asm/acpi.h"
#include "asm/io.h"
#include "asm/page.h"
#include "efi.h"
#include "lib.h"
#include "pci.h"
#include "types.h"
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
static_assert(sim::kVideoFlagsOffset == 0x40);
static_assert(sim::kImageMaddr + 0x1000 < sim::kDirectMapSize);

namespace sim {

namespace {

// The bytes of a block's allocation outside the block itself: unreachable for
// the address sanitizer and valgrind's memcheck, as the edges of an aligned
// allocation are; reachable again before the allocation is freed.
void fence(uint8_t *from, size_t n, bool on)
{
    if (n == 0)
        return;
#if DMI_SIM_ASAN
    if (on)
        ASAN_POISON_MEMORY_REGION(from, n);
    else
        ASAN_UNPOISON_MEMORY_REGION(from, n);
#endif
#if DMI_SIM_MEMCHECK
    if (on)
        VALGRIND_MAKE_MEM_NOACCESS(from, n);
    else
        VALGRIND_MAKE_MEM_UNDEFINED(from, n);
#endif
    (void)from;
    (void)on;
}

void fence_block(const Block &b, bool on)
{
    // The allocation is [base, base + rounded + align), the block [p, p + rounded).
    auto *base = static_cast<uint8_t *>(b.base), *p = static_cast<uint8_t *>(b.p);
    const size_t before = size_t(p - base);
    fence(base, before, on);
    fence(p + b.rounded, b.align - before, on);
}

}  // namespace

void install_services(const Config &cfg)
{
    Machine &mc = m();
    release_heap();
    mc.alloc_calls = 0;
    // Assigned in place: the machine's array keeps its room from boot to boot.
    if (cfg.lpc_config)
        mc.lpc.assign(cfg.lpc_config->begin(), cfg.lpc_config->end());
    else
        mc.lpc.assign(256, 0xFF);
    mc.lpc.resize(256, 0xFF);
    mc.ports = cfg.ports;

    acpi_force = cfg.acpi_force;
    acpi_disabled = acpi_noirq = acpi_ht = 0;
    efi_enabled = cfg.efi_enabled;
    efi = {kAbsent, kAbsent, kAbsent, cfg.efi_smbios, cfg.efi_smbios3};
    trampoline_phys = cfg.trampoline_phys;
    // Written only when it changes: the image's page stays the executable's
    // own, unwritten, in a process whose boots leave it as it is.
    if (video_flags != cfg.video_flags)
        video_flags = cfg.video_flags;
}

void release_heap()
{
    Machine &mc = m();
    for (const Block &b : mc.blocks)
        if (b.live && !b.in_arena) {
            fence_block(b, false);
            std::free(b.base);
        }
    mc.blocks.clear();
    // The arena's bytes handed out in the last boot, live or freed, are
    // reachable again for the next boot's blocks to fence anew.
    fence(mc.arena, mc.arena_used, false);
    mc.arena_used = 0;
}

void drop_arena()
{
    Machine &mc = m();
    std::free(mc.arena);
    mc.arena = nullptr;
    mc.arena_used = 0;
}

void read_services(Trace &t)
{
    Machine &mc = m();
    t.acpi_force = acpi_force;
    t.acpi_disabled = acpi_disabled;
    t.acpi_noirq = acpi_noirq;
    t.acpi_ht = acpi_ht;
    t.video_flags_image = video_flags;
    std::memcpy(&t.video_flags_copy, mc.direct + mc.cfg->trampoline_phys + kVideoFlagsOffset, 4);
    t.leaked.clear();
    for (const Block &b : mc.blocks)
        if (b.live)
            t.leaked.push_back(b.size);
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Host services, C linkage.

using sim::Event;
using sim::m;

namespace {

constexpr size_t kLineBytes = 1023;  // a line's bytes kept, as a 1 KiB buffer holds them

// A format of plain text, %d, %s and %% alone (every format the module has)
// into out, kLineBytes at most, with the length the whole text would have;
// false for any other conversion, flag or width, which vsnprintf formats.
bool format_simple(std::string &out, const char *fmt, va_list ap, int &n)
{
    size_t total = 0;
    auto put = [&](const char *s, size_t k) {
        total += k;
        if (out.size() < kLineBytes)
            out.append(s, std::min(k, kLineBytes - out.size()));
    };
    for (const char *p = fmt; *p;) {
        const char *pct = std::strchr(p, '%');
        if (!pct) {
            put(p, std::strlen(p));
            break;
        }
        put(p, size_t(pct - p));
        if (pct[1] == 'd') {
            const int v = va_arg(ap, int);
            unsigned long u = v < 0 ? 0UL - (unsigned long)(long)v : (unsigned long)v;
            char digits[16];
            char *d = digits + sizeof digits;
            do {
                *--d = char('0' + u % 10);
                u /= 10;
            } while (u);
            if (v < 0)
                *--d = '-';
            put(d, size_t(digits + sizeof digits - d));
        } else if (pct[1] == 's') {
            const char *arg = va_arg(ap, const char *);
            if (!arg)
                arg = "(null)";
            put(arg, std::strlen(arg));
        } else if (pct[1] == '%') {
            put("%", 1);
        } else {
            return false;
        }
        p = pct + 2;
    }
    n = int(total);
    return true;
}

}  // namespace

extern "C" int printk(const char *fmt, ...)
{
    std::string line;
    int n = 0;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    if (!format_simple(line, fmt, ap, n)) {
        char buf[kLineBytes + 1];
        n = std::vsnprintf(buf, sizeof buf, fmt, again);
        line = buf;
    }
    va_end(again);
    va_end(ap);
    m().trace.log.push_back(line);
    sim::push({Event::Log, 0, 0, false, std::move(line)});
    return n;
}

extern "C" void *__acpi_map_table(paddr_t phys, unsigned long size) { return sim::map_window(phys, size); }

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

bool sim::alloc_fails(const Config &cfg, int nth, uint64_t size)
{
    return nth == cfg.fail_alloc_nth || (cfg.fail_alloc_size && *cfg.fail_alloc_size == size);
}

extern "C" void *_xmalloc(unsigned long size, unsigned long align)
{
    sim::Machine &mc = m();
    const int nth = ++mc.alloc_calls;
    const bool fail = sim::alloc_fails(*mc.cfg, nth, size);
    void *p = nullptr;
    if (!fail) {
        const unsigned long a = align < 16 ? 16 : align;
        const size_t rounded = (size + a - 1) / a * a + (size == 0 ? a : 0);
        // One alignment more than the block, the block at its first aligned
        // byte, the edges fenced off: from the arena while it has room (a
        // boot's blocks are a few identity strings), else a plain
        // allocation (an aligned one costs the C library several times as much).
        const size_t total = rounded + a;
        void *base = nullptr;
        const bool in_arena = total <= sim::kArenaBytes - mc.arena_used &&
                              (mc.arena || (mc.arena = static_cast<uint8_t *>(std::malloc(sim::kArenaBytes))));
        if (in_arena) {
            base = mc.arena + mc.arena_used;
            mc.arena_used += total;  // a multiple of 16, as the arena's start is
        } else {
            base = std::malloc(total);
        }
        if (!base)
            sim::os_failure("_xmalloc: malloc");
        const uintptr_t at = (reinterpret_cast<uintptr_t>(base) + a - 1) / a * a;
        p = reinterpret_cast<void *>(at);
        // Poisoned, as a debugging allocator does: a block the module never
        // wrote reads as 0xA5, not as whatever the heap held before.
        std::memset(p, 0xA5, rounded);
        mc.blocks.push_back({p, size, true, base, rounded, a, in_arena});
        sim::fence_block(mc.blocks.back(), true);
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
    // The last block made at p says what p is now.
    sim::Block *b = nullptr;
    for (size_t i = mc.blocks.size(); i-- > 0 && !b;)
        if (mc.blocks[i].p == p)
            b = &mc.blocks[i];
    if (!b || !b->live) {
        sim::push({Event::Free, reinterpret_cast<uintptr_t>(p), 0, true, {}});
        sim::fault(b ? "xfree: double free" : "xfree: pointer not from _xmalloc");
    }
    const char *s = static_cast<const char *>(p);
    sim::push({Event::Free, reinterpret_cast<uintptr_t>(p), b->size, false, std::string(s, strnlen(s, b->size))});
    if (b->in_arena) {
        // Its bytes stay in the arena for the rest of the boot, fenced off
        // whole: a read after the free is caught as the C library's would be.
        sim::fence(static_cast<uint8_t *>(b->base), b->rounded + b->align, true);
    } else {
        sim::fence_block(*b, false);
        std::free(b->base);
    }
    b->live = false;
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
