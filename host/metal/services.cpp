/* Bare-metal host: the host services the module calls, over the real machine. */
#include <asm/acpi.h>
#include <asm/io.h>
#include <asm/page.h>
#include <efi.h>
#include <lib.h>
#include <pci.h>
#include <string.h>
#include <xmalloc.h>

#include "internal.h"

// Host data the module reads and writes.
bool_t acpi_force;
bool_t acpi_disabled;
bool_t acpi_noirq;
bool_t acpi_ht;
bool_t efi_enabled;
struct efi efi = {EFI_INVALID_TABLE_ADDR, EFI_INVALID_TABLE_ADDR, EFI_INVALID_TABLE_ADDR,
                  EFI_INVALID_TABLE_ADDR, EFI_INVALID_TABLE_ADDR};
unsigned long trampoline_phys = METAL_TRAMPOLINE_PHYS;

namespace metal {

namespace {
constinit State g_state;
}

State &state() { return g_state; }

}  // namespace metal

using metal::state;

extern "C" int printk(const char *fmt, ...)
{
    char line[1024];
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    const int full = metal::format(line, sizeof line, fmt, ap);
    __builtin_va_end(ap);
    const unsigned long n = strlen(line);
    metal::console_write(line, n);

    metal::State &s = state();
    if (s.log_count == metal::kLogLines || s.log_used + n > sizeof s.log_text || static_cast<unsigned long>(full) != n) {
        s.log_overflow = true;
        return full;
    }
    memcpy(s.log_text + s.log_used, line, n);
    s.log_start[s.log_count] = s.log_used;
    s.log_len[s.log_count] = n;
    s.log_count++;
    s.log_used += n;
    return full;
}

// __acpi_map_table, __maddr_to_virt and __virt_to_maddr: paging.cpp.

// ---------------------------------------------------------------------------
// Boot-time heap: each block is preceded by a header; freed blocks stay
// where they are (the heap lives only as long as boot).

namespace {

constexpr u32 kLive = 0x4B4C4956;   // "VILK"
constexpr u32 kFreed = 0x45455246;  // "FREE"

struct Header {
    u32 magic;
    u32 pad;
    u64 size;
};
static_assert(sizeof(Header) == 16);

// The block's header, or null when p is not a block this heap gave out.
Header *header_of(void *p)
{
    metal::State &s = state();
    const unsigned long at = reinterpret_cast<unsigned long>(p);
    const unsigned long lo = reinterpret_cast<unsigned long>(s.heap);
    if (at < lo + sizeof(Header) || at > lo + s.heap_used || (at & 15))
        return nullptr;
    Header *h = reinterpret_cast<Header *>(at - sizeof(Header));
    return (h->magic == kLive || h->magic == kFreed) ? h : nullptr;
}

// text: n bytes, or null for a release of null.
void record_release(const char *text, unsigned long n)
{
    metal::State &s = state();
    if (s.released == metal::kReleaseMax) {
        s.release_overflow = true;
        return;
    }
    const int i = s.released++;
    s.released_null[i] = text == nullptr;
    s.released_start[i] = s.release_used;
    s.released_len[i] = 0;
    if (!text)
        return;
    if (s.release_used + n > sizeof s.release_text) {
        s.release_overflow = true;
        return;
    }
    memcpy(s.release_text + s.release_used, text, n);
    s.released_len[i] = n;
    s.release_used += n;
}

}  // namespace

extern "C" void *_xmalloc(unsigned long size, unsigned long align)
{
    metal::State &s = state();
    if (align < 16 || (align & (align - 1)))
        align = 16;
    const unsigned long base = reinterpret_cast<unsigned long>(s.heap);
    const unsigned long cursor = base + s.heap_used + sizeof(Header);
    const unsigned long at = (cursor + align - 1) & ~(align - 1);
    const unsigned long offset = at - base;  // of the block in the heap area
    if (at < cursor || offset > s.heap_size || size > s.heap_size - offset)
        return nullptr;
    Header *h = reinterpret_cast<Header *>(at - sizeof(Header));
    h->magic = kLive;
    h->pad = 0;
    h->size = size;
    s.heap_used = offset + size;
    s.live_blocks++;
    return reinterpret_cast<void *>(at);
}

extern "C" void xfree(void *p)
{
    metal::State &s = state();
    if (!p) {
        if (s.recording)
            record_release(nullptr, 0);
        return;
    }
    Header *h = header_of(p);
    if (!h || h->magic != kLive) {
        s.bad_frees++;
        metal::console_puts(h ? "metal: xfree of a block already freed at " : "metal: xfree of a block the heap never gave out at ");
        metal::console_hex(reinterpret_cast<unsigned long>(p));
        metal::console_puts("\n");
        return;
    }
    if (s.recording) {
        // The identity string as the store released it, bounded by the block.
        const char *text = static_cast<const char *>(p);
        unsigned long n = 0;
        while (n < h->size && text[n])
            n++;
        if (n == h->size) {
            metal::console_puts("metal: released block holds no terminated string\n");
            s.bad_frees++;
        }
        record_release(text, n);
    }
    h->magic = kFreed;
    s.live_blocks--;
}

// ---------------------------------------------------------------------------
// PCI configuration space through the legacy mechanism (0xCF8/0xCFC).

extern "C" u16 pci_conf_read16(unsigned int seg, unsigned int bus, unsigned int dev, unsigned int func,
                               unsigned int reg)
{
    if (seg != 0 || bus > 255 || dev > 31 || func > 7 || reg > 254)
        return 0xFFFF;
    const u32 address = 0x80000000u | (bus << 16) | (dev << 11) | (func << 8) | (reg & 0xFCu);
    metal::port_out32(0xCF8, address);
    const u32 dword = metal::port_in32(0xCFC);
    return static_cast<u16>(dword >> ((reg & 2u) * 8u));
}

// ---------------------------------------------------------------------------
// The module's port accesses: done for real and recorded for the report.

namespace {

void record_io(bool out, u16 port, u32 value)
{
    metal::State &s = state();
    if (s.io_count == metal::kIoMax) {
        s.io_overflow = true;
        return;
    }
    s.io[s.io_count++] = {out, port, value};
}

}  // namespace

extern "C" u32 inl(u16 port)
{
    const u32 v = metal::port_in32(port);
    record_io(false, port, v);
    return v;
}

extern "C" void outl(u32 value, u16 port)
{
    metal::port_out32(port, value);
    record_io(true, port, value);
}
