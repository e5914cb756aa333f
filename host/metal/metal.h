/*
 * Bare-metal host: every host service the module calls, on a real x86-64
 * machine in long mode, for the boot images. Valid C and C++.
 *
 * What the host assumes of the machine it runs on, however it was entered
 * (Multiboot stub, EFI application, ...):
 * - 64-bit mode, ring 0, port I/O allowed;
 * - physical memory identity-mapped, readable below metal_boot.map_limit:
 *   __maddr_to_virt and __virt_to_maddr are the identity, and
 *   __acpi_map_table(phys, size) grants [phys, phys + size) when it lies
 *   below map_limit (phys 0 is refused: its pointer would read as null);
 * - the image owns METAL_TRAMPOLINE_SIZE bytes at metal_boot.trampoline_phys,
 *   in low memory: metal_init copies the trampoline image there.
 *
 * Console: the first serial port (0x3F8). printk writes each line exactly as
 * formatted (no CR added) and keeps it for the report; the image's own
 * lines go through metal_console_write and are not log lines.
 */
#ifndef DMI_METAL_H
#define DMI_METAL_H

#include "types.h"

DMI_EXTERN_C_BEGIN

/* metal_boot.map_limit for an identity map of the low 4 GiB. */
#define METAL_MAP_LOW_4G 0x100000000ULL
/* Default working copy of the trampoline: low memory, below the EBDA. */
#define METAL_TRAMPOLINE_PHYS 0x8C000UL
/* Bytes the trampoline image (and so its copy) occupies; at most this. */
#define METAL_TRAMPOLINE_SIZE 0x1000UL

/*
 * Exit codes for metal_poweroff. Under QEMU's isa-debug-exit device a code V
 * ends QEMU with status (V << 1) | 1: 33, 35, 37, 39, 41, 43.
 */
#define METAL_EXIT_DONE 0x10  /* the boot sequence ran and the report was printed */
#define METAL_EXIT_FLAWED 0x11 /* report printed, but the host saw a fault of its own (see "metal:" lines) */
#define METAL_EXIT_FAULT 0x12 /* a CPU exception stopped the boot (metal_fault) */
#define METAL_EXIT_SETUP 0x13 /* the image could not set the machine up (bad loader state, settings) */
#define METAL_EXIT_CPU 0x14   /* the CPU lacks what the image needs (long mode); boot/legacy/start.S */
#define METAL_EXIT_PAGE_FAULT 0x15 /* a page fault: an access outside what the host mapped (metal_fault) */

/* What the image tells the host; read by metal_init only. */
struct metal_boot {
    const char *source;      /* report's "source", e.g. "qemu-legacy"; copied pointer, must stay valid */
    bool_t efi;              /* started through EFI firmware: efi_enabled, report's "boot" is "efi" */
    u64 efi_smbios;          /* EFI only: entry points from the configuration table; */
    u64 efi_smbios3;         /*   all-ones (EFI_INVALID_TABLE_ADDR) when the firmware gave none */
    bool_t acpi_force;       /* the user asked for ACPI whatever the quirks say */
    bool_t serial_ready;     /* the firmware left COM1 programmed; otherwise metal_init sets 115200 8N1 */
    u64 map_limit;           /* first physical address __acpi_map_table refuses; 0: METAL_MAP_LOW_4G */
    unsigned long trampoline_phys; /* where the trampoline's working copy goes; 0: METAL_TRAMPOLINE_PHYS */
    void *heap;              /* boot-time heap area, or null for the host's own 64 KiB */
    unsigned long heap_size;
};

/*
 * Sets the host up: console, flags (acpi_* all 0 but acpi_force), efi
 * record and efi_enabled, heap, trampoline copy. Call once, first.
 */
void metal_init(const struct metal_boot *info);

/*
 * The host's boot sequence, then the report:
 * 1. on EFI, dmi_efi_get_table with the entry points of metal_boot (as
 *    pointers: memory is identity-mapped), so the image must NOT call it;
 * 2. dmi_scan_machine;
 * 3. dmi_get_date(DMI_BIOS_DATE, ...);
 * 4. dmi_get_table until it returns null;
 * 5. dmi_check_system on the host's own small table;
 * 6. dmi_end_boot, recording each string as it is released.
 * Then one line "dmi-json: {...}" (the same document as dmiscan --json)
 * and any "metal: ..." lines about what went wrong in the host. Returns the code to
 * hand to metal_poweroff: METAL_EXIT_DONE or METAL_EXIT_FLAWED.
 */
int metal_run_boot(void);

/* Writes text to the console as it is; not a log line, not in the report. */
void metal_console_write(const char *s);

/* Provided by each image (isa-debug-exit, ResetSystem, ...); never returns. */
void metal_poweroff(int code) __attribute__((__noreturn__));

/*
 * For an image's exception handler: writes "metal: CPU exception VEC
 * error ERR at RIP" and powers off with METAL_EXIT_FAULT.
 */
void metal_fault(u64 vector, u64 error, u64 rip) __attribute__((__noreturn__));

DMI_EXTERN_C_END

#endif
