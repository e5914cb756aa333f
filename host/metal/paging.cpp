/*
 * Bare-metal host: the strict address space. metal_init replaces whatever
 * page tables the loader left with the host's own, where only these are
 * mapped (4 KiB pages):
 * - the image, at its physical address (code, data, stack, heap, these tables);
 * - the direct map at METAL_DIRECT_MAP: the F segment (read-only) and the
 *   trampoline's working copy, nothing else;
 * - the windows at METAL_WINDOWS: each __acpi_map_table call maps its bytes,
 *   read-only, into a window of fresh virtual pages followed by an unmapped
 *   guard page, and unmaps the previous call's window (invlpg), as a
 *   kernel's fixed boot-time mappings do; the host's own reads of the EFI
 *   entry points get windows of their own, never unmapped.
 * Any other access faults, and metal_fault names what the address was.
 */
#include <asm/acpi.h>
#include <asm/page.h>
#include <string.h>

#include "internal.h"

namespace metal {

namespace {

constexpr u64 kPage = 4096;
constexpr u64 kPresent = 1;
constexpr u64 kWritable = 2;
constexpr u64 kAddrMask = 0x000FFFFFFFFFF000ULL;
constexpr u64 kDirectSpan = 1ULL << 46;  // physical addresses the direct map can name
constexpr u64 kWindowSpan = 32ULL << 20; // virtual bytes for windows; never reused
// Largest request granted: an SMBIOS 2.x table is at most 64 KiB; SMBIOS 3
// tables are no bigger in practice, and a firmware's max_size may be anything.
constexpr u64 kWindowMaxBytes = 1ULL << 20;
constexpr u64 kFsegStart = 0xF0000;
constexpr u64 kFsegEnd = 0x100000;

constexpr int kPoolPages = 48;
alignas(4096) u64 pool[kPoolPages][512];
int pool_used = 0;
u64 *pml4 = nullptr;

struct Window {
    u64 phys;
    u64 size;
    u64 virt;         // where phys lies in the window
    u64 first;        // first mapped page
    u64 pages;        // mapped pages; the guard page follows
    int replaced_by;  // number of the mapping that replaced it; 0 while in place
    bool host;        // the host's own window (EFI entry point), never replaced
};

constexpr int kWindowsMax = 256;
Window windows[kWindowsMax];
int window_count = 0;
int live = -1;  // index of the __acpi_map_table window in place
u64 cursor = METAL_WINDOWS;

u64 image_start = 0, image_end = 0;
u64 tramp_start = 0, tramp_end = 0;
bool strict = false;

u64 round_up(u64 v) { return (v + kPage - 1) & ~(kPage - 1); }

inline void invlpg(u64 va) { asm volatile("invlpg (%0)" : : "r"(va) : "memory"); }

u64 *new_table()
{
    if (pool_used == kPoolPages)
        return nullptr;
    u64 *t = pool[pool_used++];
    memset(t, 0, kPage);
    return t;
}

// The last-level entry for va, making the tables above it when create is
// set; null when they are missing or the pool is spent. The tables lie in
// the identity-mapped image, so a table's pointer is its physical address.
u64 *pte(u64 va, bool create)
{
    u64 *t = pml4;
    for (int level = 3; level > 0; level--) {
        const unsigned i = static_cast<unsigned>(va >> (12 + 9 * level)) & 511u;
        if (!(t[i] & kPresent)) {
            if (!create)
                return nullptr;
            u64 *next = new_table();
            if (!next)
                return nullptr;
            t[i] = reinterpret_cast<u64>(next) | kPresent | kWritable;
        }
        t = reinterpret_cast<u64 *>(t[i] & kAddrMask);
    }
    return &t[(va >> 12) & 511];
}

bool map_pages(u64 va, u64 pa, u64 pages, bool writable)
{
    for (u64 i = 0; i < pages; i++) {
        u64 *e = pte(va + i * kPage, true);
        if (!e)
            return false;
        *e = ((pa + i * kPage) & kAddrMask) | kPresent | (writable ? kWritable : 0);
    }
    return true;
}

void unmap_window(const Window &w)
{
    for (u64 i = 0; i < w.pages; i++) {
        const u64 va = w.first + i * kPage;
        if (u64 *e = pte(va, false))
            *e = 0;
        invlpg(va);
    }
}

// A fresh window holding [phys, phys + size); its index, or -1.
int new_window(u64 phys, u64 size, bool host)
{
    const u64 first_phys = phys & ~(kPage - 1);
    const u64 pages = size ? (round_up(phys + size) - first_phys) / kPage : 0;
    if (window_count == kWindowsMax || cursor + (pages + 1) * kPage > METAL_WINDOWS + kWindowSpan) {
        state().windows_exhausted = true;
        return -1;
    }
    if (!map_pages(cursor, first_phys, pages, false)) {
        state().windows_exhausted = true;
        return -1;
    }
    Window &w = windows[window_count];
    w = {phys, size, cursor + (phys - first_phys), cursor, pages, 0, host};
    cursor += (pages + 1) * kPage;  // the guard page stays unmapped
    return window_count++;
}

void put_window(const Window &w, int number)
{
    console_puts("mapping #");
    console_dec(static_cast<u64>(number));
    console_puts(" (phys ");
    console_hex(w.phys);
    console_puts(", ");
    console_dec(w.size);
    console_puts(" bytes at ");
    console_hex(w.virt);
    console_puts(w.host ? ", the host's own)" : ")");
}

}  // namespace

void paging_init(const metal_boot *info, unsigned long trampoline)
{
    if (strict)
        return;
    image_start = info->image_start & ~(kPage - 1);
    image_end = round_up(info->image_end);
    tramp_start = trampoline & ~(kPage - 1);
    tramp_end = round_up(trampoline + METAL_TRAMPOLINE_SIZE);
    pml4 = new_table();
    const bool ok = image_end > image_start &&
                    map_pages(image_start, image_start, (image_end - image_start) / kPage, true) &&
                    map_pages(METAL_DIRECT_MAP + kFsegStart, kFsegStart, (kFsegEnd - kFsegStart) / kPage, false) &&
                    map_pages(METAL_DIRECT_MAP + tramp_start, tramp_start, (tramp_end - tramp_start) / kPage, true);
    if (!ok) {
        console_puts("metal: cannot build the host's page tables (image ");
        console_hex(image_start);
        console_puts("-");
        console_hex(image_end);
        console_puts(")\n");
        metal_poweroff(METAL_EXIT_SETUP);
    }
    u64 cr0;
    asm volatile("mov %%cr0, %0" : "=r"(cr0));
    cr0 |= 1ULL << 16;  // WP: read-only pages hold against ring 0 too
    asm volatile("mov %0, %%cr0" : : "r"(cr0));
    asm volatile("mov %0, %%cr3" : : "r"(reinterpret_cast<u64>(pml4)) : "memory");
    strict = true;
}

void *map_host_window(u64 phys, u64 size)
{
    const int i = new_window(phys, size, true);
    return i < 0 ? nullptr : reinterpret_cast<void *>(windows[i].virt);
}

int last_module_window(u64 *phys, u64 *size, const void **virt)
{
    for (int i = window_count - 1; i >= 0; i--) {
        if (!windows[i].host) {
            *phys = windows[i].phys;
            *size = windows[i].size;
            *virt = reinterpret_cast<const void *>(windows[i].virt);
            return i + 1;
        }
    }
    return 0;
}

void describe_page_fault(u64 addr, u64 error, u64 rip)
{
    console_puts("metal: page fault at ");
    console_hex(addr);
    console_puts(error & 16 ? " (fetch" : error & 2 ? " (write" : " (read");
    console_puts(", rip ");
    console_hex(rip);
    console_puts("): ");
    if (addr >= METAL_WINDOWS && addr < METAL_WINDOWS + kWindowSpan) {
        for (int i = window_count - 1; i >= 0; i--) {
            const Window &w = windows[i];
            if (addr < w.first || addr >= w.first + (w.pages + 1) * kPage)
                continue;
            const s64 off = static_cast<s64>(addr - w.virt);
            console_puts(off < 0 ? "before the start of " : "at offset ");
            if (off >= 0) {
                console_dec(static_cast<u64>(off));
                console_puts(" of ");
            }
            put_window(w, i + 1);
            if (static_cast<u64>(off) >= w.size && off >= 0)
                console_puts(": past the end of the mapped bytes");
            if (w.replaced_by) {
                console_puts(": the mapping was replaced by mapping #");
                console_dec(static_cast<u64>(w.replaced_by));
            } else if (error & 1) {
                console_puts(": the mapping is read-only");
            }
            console_puts("\n");
            return;
        }
        console_puts("in the window area, in no window\n");
        return;
    }
    if (addr >= METAL_DIRECT_MAP && addr - METAL_DIRECT_MAP < kDirectSpan) {
        const u64 ma = addr - METAL_DIRECT_MAP;
        console_puts("direct map of machine address ");
        console_hex(ma);
        if (ma >= kFsegStart && ma < kFsegEnd)
            console_puts(": the F segment is read-only\n");
        else if (ma >= tramp_start && ma < tramp_end)
            console_puts(": in the trampoline's copy\n");
        else
            console_puts(": not mapped (the direct map holds only the F segment and the trampoline's copy)\n");
        return;
    }
    if (addr < kPage)
        console_puts("a null pointer\n");
    else
        console_puts("not mapped by the host (outside the image, the direct map and the windows)\n");
}

}  // namespace metal

using metal::state;

extern "C" void *__acpi_map_table(paddr_t phys, unsigned long size)
{
    using namespace metal;
    metal::State &s = state();
    s.map_calls++;
    // Valid until the next call, whatever the next call grants.
    if (live >= 0) {
        windows[live].replaced_by = window_count + 1;
        unmap_window(windows[live]);
        live = -1;
    }
    if (phys == 0)
        return nullptr;  // its pointer would read as a failure
    const u64 limit = s.map_limit;
    if (phys >= limit || size > limit - phys || size > kWindowMaxBytes)
        return nullptr;
    const int i = new_window(phys, size, false);
    if (i < 0)
        return nullptr;
    live = i;
    return reinterpret_cast<void *>(windows[i].virt);
}

extern "C" void *__maddr_to_virt(unsigned long ma) { return reinterpret_cast<void *>(METAL_DIRECT_MAP + ma); }

extern "C" unsigned long __virt_to_maddr(const void *va)
{
    using namespace metal;
    const u64 v = reinterpret_cast<u64>(va);
    if (v >= image_start && v < image_end)
        return v;
    if (v >= METAL_DIRECT_MAP && v - METAL_DIRECT_MAP < kDirectSpan)
        return v - METAL_DIRECT_MAP;
    for (int i = window_count - 1; i >= 0; i--)
        if (v >= windows[i].virt && v - windows[i].virt < windows[i].size)
            return windows[i].phys + (v - windows[i].virt);
    state().unknown_virt++;
    console_puts("metal: __virt_to_maddr of a pointer the host does not know: ");
    console_hex(v);
    console_puts("\n");
    return v;
}
