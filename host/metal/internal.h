/* Bare-metal host: what its files share. Not for images; they use metal.h. */
#pragma once

#include "metal.h"

namespace metal {

// Raw port I/O: the host's own traffic (UART, PCI configuration), never
// recorded. inl/outl, the module's port accesses, are recorded in services.cpp.
inline u8 port_in8(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void port_out8(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline u32 port_in32(u16 port)
{
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void port_out32(u16 port, u32 v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

// Console (console.cpp).
void console_init();
void console_putc(char c);
void console_write(const char *s, unsigned long n);
void console_puts(const char *s);
void console_dec(u64 v);
// "0x" and at least `digits` hex digits (1: none but the needed ones).
void console_hex(u64 v, int digits = 1);
// Printable ASCII as it is, any other byte as '?', at most 64 bytes.
void console_span(const char *s, unsigned long len);

// printf-style formatting into buf (always terminated); returns the length
// the full text would have had. Conversions: %d %i %u %x %s %c %p %%, with
// the l and ll modifiers.
int format(char *buf, unsigned long size, const char *fmt, __builtin_va_list ap);

// The processor state the host owns (cpu.cpp): GDT copy, IDT; idempotent.
void cpu_init();

// The strict address space (paging.cpp). paging_init builds the host's page
// tables and loads them; once, from metal_init.
void paging_init(const metal_boot *info, unsigned long trampoline);
// A window of the host's own, never unmapped; null when none is left.
void *map_host_window(u64 phys, u64 size);
// The last window __acpi_map_table made: its number (1-based), or 0 if none.
int last_module_window(u64 *phys, u64 *size, const void **virt);
// The one line a page fault prints: address, access, rip, what the address was.
void describe_page_fault(u64 addr, u64 error, u64 rip);

// State set up by metal_init (services.cpp).
struct Io {
    bool out;
    u16 port;
    u32 value;
};

inline constexpr int kLogLines = 128;
inline constexpr int kIoMax = 64;
inline constexpr int kReleaseMax = 16;

struct State {
    const char *source = "metal";
    u64 map_limit = METAL_MAP_LOW_4G;

    // printk lines as written (newline included), back to back.
    char log_text[16384] = {};
    unsigned long log_used = 0;
    unsigned long log_start[kLogLines] = {};
    unsigned long log_len[kLogLines] = {};
    int log_count = 0;
    bool log_overflow = false;

    // Mappings (paging.cpp): __acpi_map_table calls, and what went wrong.
    int map_calls = 0;
    bool windows_exhausted = false;
    int unknown_virt = 0;

    Io io[kIoMax] = {};
    int io_count = 0;
    bool io_overflow = false;

    // Heap: a bump area; blocks carry a header, freed blocks are not reused.
    u8 *heap = nullptr;
    unsigned long heap_size = 0;
    unsigned long heap_used = 0;
    int live_blocks = 0;
    int bad_frees = 0;

    // dmi_end_boot's releases, while recording: each block's string, or null.
    bool recording = false;
    int released = 0;
    bool released_null[kReleaseMax] = {};
    unsigned long released_start[kReleaseMax] = {};
    unsigned long released_len[kReleaseMax] = {};
    char release_text[8192] = {};
    unsigned long release_used = 0;
    bool release_overflow = false;
};

State &state();

}  // namespace metal
