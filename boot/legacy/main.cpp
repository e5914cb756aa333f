/*
 * Legacy boot image: entered from start.S in long mode with the Multiboot
 * loader's magic and information block; catches CPU exceptions, reads the
 * command line, runs the bare-metal host's boot sequence, powers off.
 *
 * Command line (QEMU: -append): words "key=value"; the first word, the
 * image's own path, is skipped. acpi_force=0|1 sets acpi_force; for the
 * boot tests, metal_guard=past|replaced|direct makes the host end with a
 * read its guard must stop (metal.h, METAL_GUARD_*).
 */
#include "metal/metal.h"
#include "pci.h"

// legacy.lds: the image's bytes, bss and stack included.
extern "C" char __image_start[], __bss_end[];

namespace {

constexpr u32 kMultibootMagic = 0x2BADB002;
constexpr u32 kInfoMemory = 1u << 0;
constexpr u32 kInfoCmdline = 1u << 2;

struct __attribute__((packed)) MultibootInfo {
    u32 flags;
    u32 mem_lower;  // KiB below 1 MiB
    u32 mem_upper;  // KiB above 1 MiB
    u32 boot_device;
    u32 cmdline;    // physical address of a NUL-terminated string
};
static_assert(__builtin_offsetof(MultibootInfo, mem_upper) == 8);
static_assert(__builtin_offsetof(MultibootInfo, cmdline) == 16);

void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
void outw(u16 port, u16 v) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }

void say(const char *s) { metal_console_write(s); }

void say_hex16(u16 v)
{
    char buf[7] = "0x";
    for (int i = 0; i < 4; i++)
        buf[2 + i] = "0123456789abcdef"[(v >> (12 - 4 * i)) & 15];
    buf[6] = 0;
    say(buf);
}

void say_dec(u64 v)
{
    char buf[21];
    int n = sizeof buf - 1;
    buf[n] = 0;
    do {
        buf[--n] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    say(buf + n);
}

// Shows a word of the command line, printable ASCII only, at most 64 bytes.
void say_span(const char *s, unsigned long len)
{
    char buf[65];
    unsigned long n = 0;
    for (; n < len && n < 64; n++)
        buf[n] = (s[n] >= 0x20 && s[n] < 0x7f) ? s[n] : '?';
    buf[n] = 0;
    say(buf);
}

bool span_is(const char *s, unsigned long len, const char *word)
{
    unsigned long i = 0;
    for (; i < len && word[i]; i++)
        if (s[i] != word[i])
            return false;
    return i == len && !word[i];
}

struct Settings {
    bool acpi_force = false;
    int guard_test = METAL_GUARD_NONE;
    bool bad = false;
};

void apply_word(Settings &set, const char *w, unsigned long len)
{
    unsigned long eq = 0;
    while (eq < len && w[eq] != '=')
        eq++;
    if (eq < len && span_is(w, eq, "acpi_force")) {
        const char *value = w + eq + 1;
        const unsigned long vlen = len - eq - 1;
        if (span_is(value, vlen, "0") || span_is(value, vlen, "1")) {
            set.acpi_force = value[0] == '1';
            return;
        }
        say("legacy: command line: acpi_force takes 0 or 1, not '");
        say_span(value, vlen);
        say("'\n");
        set.bad = true;
        return;
    }
    if (eq < len && span_is(w, eq, "metal_guard")) {
        const char *value = w + eq + 1;
        const unsigned long vlen = len - eq - 1;
        if (span_is(value, vlen, "past"))
            set.guard_test = METAL_GUARD_PAST;
        else if (span_is(value, vlen, "replaced"))
            set.guard_test = METAL_GUARD_REPLACED;
        else if (span_is(value, vlen, "direct"))
            set.guard_test = METAL_GUARD_DIRECT;
        else {
            say("legacy: command line: metal_guard takes past, replaced or direct, not '");
            say_span(value, vlen);
            say("'\n");
            set.bad = true;
        }
        return;
    }
    say("legacy: command line: unknown setting '");
    say_span(w, len);
    say("'\n");
    set.bad = true;
}

void apply_cmdline(Settings &set, const char *text)
{
    bool first = true;
    for (const char *p = text; *p;) {
        if (*p == ' ' || *p == '\t') {
            p++;
            continue;
        }
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (!first)
            apply_word(set, start, static_cast<unsigned long>(p - start));
        first = false;
    }
}

}  // namespace

// QEMU's isa-debug-exit device at 0xF4 ends QEMU with status (code << 1) | 1.
// Without it, an ACPI soft-off through the chipset's PM1a control register
// (0x604 on QEMU's pc and q35 under SeaBIOS), then a halt.
extern "C" void metal_poweroff(int code)
{
    outb(0xF4, static_cast<u8>(code));
    outw(0x604, 0x2000);
    for (;;)
        asm volatile("cli; hlt");
}

extern "C" void legacy_main(u32 magic, u32 info_phys)
{
    metal_cpu_init();
    metal_boot boot = {};
    boot.source = "qemu-legacy";
    boot.map_limit = METAL_MAP_LOW_4G;
    boot.trampoline_phys = METAL_TRAMPOLINE_PHYS;
    boot.image_start = reinterpret_cast<u64>(__image_start);
    boot.image_end = reinterpret_cast<u64>(__bss_end);
    // The command line lies in memory the loader owns: read it before metal_init writes anything.
    Settings set;
    const MultibootInfo *info = reinterpret_cast<const MultibootInfo *>(static_cast<unsigned long>(info_phys));
    const bool multiboot = magic == kMultibootMagic;
    if (multiboot && (info->flags & kInfoCmdline))
        apply_cmdline(set, reinterpret_cast<const char *>(static_cast<unsigned long>(info->cmdline)));
    const u32 mem_upper = multiboot && (info->flags & kInfoMemory) ? info->mem_upper : 0;

    boot.acpi_force = set.acpi_force;
    boot.guard_test = set.guard_test;
    metal_init(&boot);

    if (!multiboot) {
        say("legacy: not entered by a Multiboot loader (magic ");
        say_dec(magic);
        say(")\n");
        metal_poweroff(METAL_EXIT_SETUP);
    }
    if (set.bad)
        metal_poweroff(METAL_EXIT_SETUP);
    say("legacy: multiboot, ");
    say_dec(mem_upper / 1024);
    say(" MiB above 1 MiB, acpi_force=");
    say(set.acpi_force ? "1\n" : "0\n");
    // The chipset function the ICH10 workaround looks at, read as the module will.
    say("legacy: 0:31.0 vendor ");
    say_hex16(pci_conf_read16(0, 0, 0x1f, 0, 0x00));
    say(" device ");
    say_hex16(pci_conf_read16(0, 0, 0x1f, 0, 0x02));
    say("\n");

    metal_poweroff(metal_run_boot());
}
