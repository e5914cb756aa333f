/*
 * Bare-metal host: every host service the module calls, on a real x86-64
 * machine in long mode, for the boot images. Valid C and C++.
 *
 * What the host assumes of the machine it runs on, however it was entered
 * (Multiboot stub, EFI application, ...):
 * - 64-bit mode with 4-level paging, ring 0, port I/O allowed;
 * - the image identity-mapped, [image_start, image_end) of metal_boot, and
 *   metal_init called on a stack inside it (metal_run_on_host_stack gives one);
 * - the image owns METAL_TRAMPOLINE_SIZE bytes at metal_boot.trampoline_phys,
 *   in low memory: metal_init copies the trampoline image there.
 *
 * metal_init then owns the processor: interrupts off, a copy of the GDT, its
 * own IDT and its own page tables, where only these are mapped:
 * - the image, at its physical address;
 * - the direct map at METAL_DIRECT_MAP: __maddr_to_virt(ma) is
 *   METAL_DIRECT_MAP + ma, but only the F segment (read-only) and the
 *   trampoline's copy are mapped there;
 * - the windows at METAL_WINDOWS: __acpi_map_table(phys, size) maps the
 *   pages holding [phys, phys + size), read-only, into fresh virtual pages
 *   followed by an unmapped guard page, and unmaps the previous call's
 *   window; it refuses phys 0, requests reaching map_limit, and requests
 *   above 1 MiB. The guard is by the page: bytes after phys + size on the
 *   last page read as memory.
 * A page fault prints one "metal: page fault at ..." line naming the address
 * and what it was (past a mapping's end, a replaced mapping, the direct map
 * outside what it holds, ...), and powers off with METAL_EXIT_PAGE_FAULT.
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
/* Virtual bases of the direct map and of the __acpi_map_table windows. */
#define METAL_DIRECT_MAP 0xFFFF800000000000ULL
#define METAL_WINDOWS 0xFFFFFF0000000000ULL

/* metal_boot.guard_test: after the report, one read the guard must stop (boot tests). */
#define METAL_GUARD_NONE 0
#define METAL_GUARD_PAST 1     /* one byte past a mapping that ends on a page boundary */
#define METAL_GUARD_REPLACED 2 /* through the module's last mapping, after a newer one */
#define METAL_GUARD_DIRECT 3   /* the direct map outside the F segment and the trampoline */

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
    void *heap;              /* boot-time heap area inside the image, or null for the host's own 64 KiB */
    unsigned long heap_size;
    u64 image_start;         /* the image's identity-mapped bytes: code, data, bss, stack */
    u64 image_end;
    int guard_test;          /* METAL_GUARD_*: a test-only read after the report */
};

/*
 * Sets the host up: processor state and page tables (above), console, flags
 * (acpi_* all 0 but acpi_force), efi record and efi_enabled, heap,
 * trampoline copy. Call once, before the other services.
 */
void metal_init(const struct metal_boot *info);

/*
 * The GDT copy and the IDT alone, for an image that wants its faults caught
 * before metal_init (which does this too). Interrupts stay off.
 */
void metal_cpu_init(void);

/* Calls fn(arg) on the host's 64 KiB stack inside the image; returns what fn returns to. */
void metal_run_on_host_stack(void (*fn)(void *), void *arg);

/*
 * Back to the loader's page tables, GDT and IDT (interrupts stay off), for
 * an image that calls its firmware after the boot (EFI ResetSystem).
 */
void metal_restore_firmware(void);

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
 * and any "metal: ..." lines about what went wrong in the host, then the
 * guard test if one was asked for (it ends in a page fault). Returns the
 * code to hand to metal_poweroff: METAL_EXIT_DONE or METAL_EXIT_FLAWED.
 */
int metal_run_boot(void);

/* Writes text to the console as it is; not a log line, not in the report. */
void metal_console_write(const char *s);
/* Numbers for the image's own lines: decimal; "0x" and at least `digits` hex digits (1: no leading zeros). */
void metal_console_dec(u64 v);
void metal_console_hex(u64 v, int digits);
/* A word of the image's input: printable ASCII as it is, any other byte '?', at most 64 bytes. */
void metal_console_span(const char *s, unsigned long len);

/*
 * The image's settings, read from "key=value" words: acpi_force=0|1 and,
 * for the boot tests, metal_guard=past|replaced|direct (METAL_GUARD_*).
 */
struct metal_settings {
    bool_t acpi_force;
    int guard_test;
};

/*
 * Applies the words of text[0, len) to set, later words winning. Words are
 * separated by blanks (space, tab, CR, LF); '#' starts a comment that runs to
 * the end of its line. skip_path: the first word is the image's path unless
 * it holds '=' (a command line). A word that is no setting, or a value the
 * setting does not take, leaves set as it was and is named in one line
 * "WHERE: what is wrong 'WORD'TAIL". Returns how many words were refused.
 */
int metal_read_settings(struct metal_settings *set, const char *text, unsigned long len, bool_t skip_path,
                        const char *where, const char *tail);

/* Provided by each image (isa-debug-exit, ResetSystem, ...); never returns. */
void metal_poweroff(int code) __attribute__((__noreturn__));

/*
 * The host's exception handler (its IDT calls it): a page fault prints one
 * "metal: page fault at ..." line and powers off with METAL_EXIT_PAGE_FAULT;
 * any other exception "metal: CPU exception VEC error ERR at RIP" and
 * METAL_EXIT_FAULT.
 */
void metal_fault(u64 vector, u64 error, u64 rip) __attribute__((__noreturn__));

DMI_EXTERN_C_END

#endif
