/*
 * Legacy boot image: entered from start.S in long mode with the Multiboot
 * loader's magic and information block; catches CPU exceptions, reads the
 * command line, runs the bare-metal host's boot sequence, powers off.
 *
 * Command line (QEMU: -append): "key=value" words after the image's own
 * path, read by the host (metal_read_settings): acpi_force=0|1 sets
 * acpi_force; for the boot tests, metal_guard=past|replaced|direct makes the
 * host end with a read its guard must stop (metal.h, METAL_GUARD_*). A word
 * the image does not take stops the boot.
 */
#include "metal/metal.h"
#include "pci.h"
#include "string.h"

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
    metal_settings set = {};
    int refused = 0;
    const MultibootInfo *info = reinterpret_cast<const MultibootInfo *>(static_cast<unsigned long>(info_phys));
    const bool multiboot = magic == kMultibootMagic;
    if (multiboot && (info->flags & kInfoCmdline)) {
        const char *cmdline = reinterpret_cast<const char *>(static_cast<unsigned long>(info->cmdline));
        refused = metal_read_settings(&set, cmdline, strlen(cmdline), 1, "legacy: command line", "");
    }
    const u32 mem_upper = multiboot && (info->flags & kInfoMemory) ? info->mem_upper : 0;

    boot.acpi_force = set.acpi_force;
    boot.guard_test = set.guard_test;
    metal_init(&boot);

    if (!multiboot) {
        say("legacy: not entered by a Multiboot loader (magic ");
        metal_console_dec(magic);
        say(")\n");
        metal_poweroff(METAL_EXIT_SETUP);
    }
    if (refused)
        metal_poweroff(METAL_EXIT_SETUP);
    say("legacy: multiboot, ");
    metal_console_dec(mem_upper / 1024);
    say(" MiB above 1 MiB, acpi_force=");
    say(set.acpi_force ? "1\n" : "0\n");
    // The chipset function the ICH10 workaround looks at, read as the module will.
    say("legacy: 0:31.0 vendor ");
    metal_console_hex(pci_conf_read16(0, 0, 0x1f, 0, 0x00), 4);
    say(" device ");
    metal_console_hex(pci_conf_read16(0, 0, 0x1f, 0, 0x02), 4);
    say("\n");

    metal_poweroff(metal_run_boot());
}
