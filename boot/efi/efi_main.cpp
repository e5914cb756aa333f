// EFI start-up of the boot image: takes the firmware's configuration tables
// and the image's settings, says how the firmware left paging, then runs the
// bare-metal host's boot sequence under the host's own page tables, GDT copy
// and IDT, on the host's stack, and powers off.
//
// The firmware enters efi_entry (the Microsoft convention) at the image's
// fixed address: the image needs no relocating (efi.lds). Firmware services
// are called through gnu-efi's EFIAPI (ms_abi) function pointers.

extern "C" {
#include <efi.h>
}

#include "efi.h"
#include "metal/metal.h"

namespace {

constexpr u64 kAbsent = EFI_INVALID_TABLE_ADDR;
constexpr unsigned kConfigMax = 4096;  // bytes of \dmi.cfg read; the rest is refused

// ---------------------------------------------------------------------------
// Text for the boot image's own lines ("efi: ..."), kept apart from printk so
// that the module's log stays exactly what the module wrote.

void say(const char *s) { metal_console_write(s); }

void say_hex(u64 v) { metal_console_hex(v, 1); }

void say_bytes(const u8 *p, unsigned n)
{
    char hex[2 * 64 + 1];
    for (unsigned at = 0; at < n; at += 64) {
        const unsigned k = n - at < 64 ? n - at : 64;
        for (unsigned i = 0; i < k; i++) {
            hex[2 * i] = "0123456789abcdef"[p[at + i] >> 4];
            hex[2 * i + 1] = "0123456789abcdef"[p[at + i] & 0xf];
        }
        hex[2 * k] = 0;
        say(hex);
    }
}

// The bytes of an entry point as the firmware left them, for whoever reads
// the console: its declared length (at byte len_at), at least min, at most 64.
void say_entry_point(const char *what, u64 phys, unsigned len_at, unsigned min)
{
    if (phys == kAbsent || phys == 0)
        return;  // nothing to show; page 0 may be unmapped
    const u8 *p = reinterpret_cast<const u8 *>(phys);
    unsigned n = p[len_at] > min ? p[len_at] : min;
    say("efi: ");
    say(what);
    say(" entry point bytes: ");
    say_bytes(p, n < 64 ? n : 64);
    say("\n");
}

// The table an entry point names, as the firmware left it (at most 64 KiB),
// so that the same bytes can be booted elsewhere (the boot tests hand them
// to dmiscan). Only a table in the low 4 GiB, which the firmware maps.
void say_table(u64 base, u64 len, u64 shown)
{
    if (!base || base == shown || base >= (1ULL << 32) || len > 0x10000 || base + len > (1ULL << 32))
        return;
    say("efi: table at ");
    say_hex(base);
    say(" bytes: ");
    say_bytes(reinterpret_cast<const u8 *>(base), unsigned(len));
    say("\n");
}

// The tables of both entry points (each named once), when their anchors are there.
void say_tables(u64 smbios, u64 smbios3)
{
    auto u = [](u64 phys, unsigned at, unsigned n) {
        u64 v = 0;
        for (unsigned i = 0; i < n; i++)
            v |= u64(reinterpret_cast<const u8 *>(phys)[at + i]) << (8 * i);
        return v;
    };
    u64 shown = 0;
    if (smbios3 != kAbsent && smbios3 && u(smbios3, 0, 5) == 0x5f334d535fULL) {  // "_SM3_"
        shown = u(smbios3, 0x10, 8);
        say_table(shown, u(smbios3, 0x0C, 4), 0);
    }
    if (smbios != kAbsent && smbios && u(smbios, 0, 4) == 0x5f4d535fULL)  // "_SM_"
        say_table(u(smbios, 0x18, 4), u(smbios, 0x16, 2), shown);
}

// ---------------------------------------------------------------------------
// Configuration tables.

bool same_guid(const EFI_GUID &a, const EFI_GUID &b)
{
    const u8 *x = reinterpret_cast<const u8 *>(&a);
    const u8 *y = reinterpret_cast<const u8 *>(&b);
    for (unsigned i = 0; i < sizeof(EFI_GUID); i++)
        if (x[i] != y[i])
            return false;
    return true;
}

struct EntryPoints {
    u64 smbios = kAbsent;
    u64 smbios3 = kAbsent;
};

// The firmware's SMBIOS entry points from the system table: the first entry
// of each kind wins; all-ones where the firmware offers none.
EntryPoints find_entry_points(const EFI_SYSTEM_TABLE *st)
{
    const EFI_GUID smbios_guid = SMBIOS_TABLE_GUID;
    const EFI_GUID smbios3_guid = SMBIOS3_TABLE_GUID;
    EntryPoints ep;
    for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE &t = st->ConfigurationTable[i];
        const u64 addr = reinterpret_cast<u64>(t.VendorTable);
        if (ep.smbios == kAbsent && same_guid(t.VendorGuid, smbios_guid))
            ep.smbios = addr;
        else if (ep.smbios3 == kAbsent && same_guid(t.VendorGuid, smbios3_guid))
            ep.smbios3 = addr;
    }
    return ep;
}

// ---------------------------------------------------------------------------
// Settings: "key=value" words from \dmi.cfg on the image's own volume, then
// from the load options (which win), read by the host (metal_read_settings):
// lines may hold several words; "#" starts a comment that runs to the end of
// the line. A word the image does not take is named and ignored.
constexpr const char *kIgnored = "; ignored";

EFI_LOADED_IMAGE *loaded_image(EFI_HANDLE image, const EFI_SYSTEM_TABLE *st)
{
    EFI_GUID guid = LOADED_IMAGE_PROTOCOL;
    void *li = nullptr;
    if (st->BootServices->HandleProtocol(image, &guid, &li) != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_LOADED_IMAGE *>(li);
}

char g_config[kConfigMax];

// Reads \dmi.cfg from the volume the image was loaded from, if it is there.
void read_config_file(metal_settings &set, const EFI_LOADED_IMAGE *li, const EFI_SYSTEM_TABLE *st)
{
    EFI_GUID fs_guid = SIMPLE_FILE_SYSTEM_PROTOCOL;
    void *fsp = nullptr;
    if (!li || st->BootServices->HandleProtocol(li->DeviceHandle, &fs_guid, &fsp) != EFI_SUCCESS) {
        say("efi: the image's volume has no file system; no \\dmi.cfg\n");
        return;
    }
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fsp);
    EFI_FILE_HANDLE root = nullptr;
    if (fs->OpenVolume(fs, &root) != EFI_SUCCESS) {
        say("efi: cannot open the image's volume; no \\dmi.cfg\n");
        return;
    }
    static const char16_t name[] = u"\\dmi.cfg";
    EFI_FILE_HANDLE file = nullptr;
    const EFI_STATUS open = root->Open(root, &file, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name)),
                                       EFI_FILE_MODE_READ, 0);
    if (open != EFI_SUCCESS) {
        if (open != EFI_NOT_FOUND) {
            say("efi: \\dmi.cfg: cannot open it (status ");
            say_hex(open);
            say("); defaults used\n");
        }
        root->Close(root);
        return;
    }
    UINTN size = sizeof g_config;
    const EFI_STATUS rd = file->Read(file, &size, g_config);
    char extra = 0;
    UINTN more = 1;
    const bool too_long = rd == EFI_SUCCESS && size == sizeof g_config &&
                          file->Read(file, &more, &extra) == EFI_SUCCESS && more != 0;
    file->Close(file);
    root->Close(root);
    if (rd != EFI_SUCCESS) {
        say("efi: \\dmi.cfg: read failed (status ");
        say_hex(rd);
        say("); defaults used\n");
        return;
    }
    if (too_long) {
        say("efi: \\dmi.cfg: longer than 4096 bytes; defaults used\n");
        return;
    }
    say("efi: settings from \\dmi.cfg\n");
    metal_read_settings(&set, g_config, size, 0, "efi: \\dmi.cfg", kIgnored);
}

// Load options as a command line (UCS-2 text, e.g. from the shell); binary
// option data of a boot entry is not a command line and is left alone.
void read_load_options(metal_settings &set, const EFI_LOADED_IMAGE *li)
{
    if (!li || !li->LoadOptions || li->LoadOptionsSize < 2)
        return;
    const auto *w = static_cast<const CHAR16 *>(li->LoadOptions);
    const unsigned n = li->LoadOptionsSize / 2;
    char text[513];  // 512 characters and a terminator
    unsigned len = 0;
    for (unsigned i = 0; i < n && w[i]; i++) {
        const CHAR16 c = w[i];
        if (c != '\t' && (c < 0x20 || c >= 0x7f))
            return;  // not text
        if (len == sizeof text - 1) {
            say("efi: load options longer than 512 characters; ignored\n");
            return;
        }
        text[len++] = char(c);
    }
    if (!len)
        return;
    text[len] = 0;
    say("efi: load options: ");
    say(text);
    say("\n");
    metal_read_settings(&set, text, len, 1, "efi: load options", kIgnored);
}

// The trampoline's working copy: one page of boot-loader data below 1 MiB,
// where a resume path could run it; any page when low memory is taken.
unsigned long trampoline_page(const EFI_SYSTEM_TABLE *st)
{
    static_assert(METAL_TRAMPOLINE_SIZE <= 4096);
    EFI_PHYSICAL_ADDRESS page = 0xFFFFF;
    if (st->BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &page) == EFI_SUCCESS)
        return page;
    say("efi: no free page below 1 MiB for the trampoline; taking one anywhere\n");
    if (st->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page) == EFI_SUCCESS)
        return page;
    return 0;
}

// ---------------------------------------------------------------------------
// How the firmware left paging, read before the host replaces it.

u64 read_cr0() { u64 v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
u64 read_cr3() { u64 v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
u64 read_cr4() { u64 v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
u64 read_efer()
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0xC0000080u));
    return (u64(hi) << 32) | lo;
}

constexpr u64 kPresent = 1, kWritable = 2, kLarge = 0x80;
constexpr u64 kAddr = 0x000FFFFFFFFFF000ULL;

// The firmware's entry for va, four levels (its tables are identity-mapped
// while it runs): 0 when va is not mapped, else the entry with bit 1 the
// AND of the writable bits on the way down.
u64 firmware_entry(u64 cr3, u64 va)
{
    const u64 *t = reinterpret_cast<const u64 *>(cr3 & kAddr);
    u64 writable = kWritable;
    for (int level = 3; level >= 0; level--) {
        const u64 e = t[(va >> (12 + 9 * level)) & 511];
        if (!(e & kPresent))
            return 0;
        writable &= e;
        if (level == 0 || (level <= 2 && (e & kLarge)))
            return (e & ~kWritable) | writable;
        t = reinterpret_cast<const u64 *>(e & kAddr);
    }
    return 0;
}

const char *mapped_as(u64 e) { return !e ? "unmapped" : (e & kWritable) ? "writable" : "read-only"; }

// One line: what holds of the firmware's paging. The host installs its own
// CR3 whatever these say; they say what the firmware would have allowed.
void say_firmware_paging(u64 image_base)
{
    const u64 cr0 = read_cr0(), cr3 = read_cr3(), cr4 = read_cr4(), efer = read_efer();
    say("efi: firmware paging: CR3 ");
    say_hex(cr3 & kAddr);
    say(cr4 & (1u << 12) ? ", 5-level" : ", 4-level");
    say(cr0 & (1u << 16) ? ", CR0.WP 1" : ", CR0.WP 0");
    say(efer & (1u << 11) ? ", EFER.NXE 1" : ", EFER.NXE 0");
    if (cr4 & (1u << 12)) {
        say("\n");
        return;
    }
    say("; its top table ");
    say(mapped_as(firmware_entry(cr3, cr3 & kAddr)));
    say(", page 0 ");
    say(mapped_as(firmware_entry(cr3, 0)));
    say(", the F segment ");
    say(mapped_as(firmware_entry(cr3, 0xF0000)));
    say(", the image ");
    say(mapped_as(firmware_entry(cr3, image_base)));
    say("\n");
}

const EFI_SYSTEM_TABLE *g_st;

// On the host's stack: the host takes the machine and never gives it back
// but to power off.
void strict_boot(void *info)
{
    metal_init(static_cast<const metal_boot *>(info));
    metal_poweroff(metal_run_boot());
}

}  // namespace

// Ends the boot: QEMU's isa-debug-exit device (when present) stops the
// machine with status (code << 1) | 1; otherwise the firmware powers off.
extern "C" void metal_poweroff(int code)
{
    asm volatile("outl %0, %1" : : "a"(u32(code)), "Nd"(u16(0xF4)));
    metal_restore_firmware();  // ResetSystem runs in firmware memory
    if (g_st)
        g_st->RuntimeServices->ResetSystem(EfiResetShutdown, code == METAL_EXIT_DONE ? EFI_SUCCESS : EFI_ABORTED,
                                           0, nullptr);
    for (;;)
        asm volatile("cli; hlt");
}

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st)
{
    g_st = st;
    say("efi: dmi boot image started\n");
    const EntryPoints ep = find_entry_points(st);

    metal_settings set = {};
    const EFI_LOADED_IMAGE *li = loaded_image(image, st);
    read_config_file(set, li, st);
    read_load_options(set, li);

    say("efi: SMBIOS ");
    if (ep.smbios == kAbsent)
        say("absent");
    else
        say_hex(ep.smbios);
    say(", SMBIOS 3 ");
    if (ep.smbios3 == kAbsent)
        say("absent");
    else
        say_hex(ep.smbios3);
    say(set.acpi_force ? ", acpi_force=1\n" : ", acpi_force=0\n");
    say_entry_point("SMBIOS", ep.smbios, 5, 31);
    say_entry_point("SMBIOS 3", ep.smbios3, 6, 24);
    say_tables(ep.smbios, ep.smbios3);

    const unsigned long trampoline = trampoline_page(st);
    if (!trampoline) {
        say("efi: cannot allocate a page for the trampoline\n");
        metal_poweroff(METAL_EXIT_SETUP);
    }

    if (!li) {
        say("efi: no loaded-image protocol: where the image lies is unknown\n");
        metal_poweroff(METAL_EXIT_SETUP);
    }
    const u64 image_base = reinterpret_cast<u64>(li->ImageBase);
    say_firmware_paging(image_base);
    if (read_cr4() & (1u << 12)) {
        say("efi: the firmware runs 5-level paging; the host's tables are 4-level\n");
        metal_poweroff(METAL_EXIT_SETUP);
    }

    metal_boot boot{};
    boot.source = "efi-firmware";
    boot.efi = 1;
    boot.efi_smbios = ep.smbios;
    boot.efi_smbios3 = ep.smbios3;
    boot.acpi_force = set.acpi_force;
    boot.serial_ready = 1;  // OVMF leaves COM1 programmed for its own console
    boot.map_limit = 0;     // the low 4 GiB: OVMF keeps its tables there
    boot.trampoline_phys = trampoline;
    boot.image_start = image_base;
    boot.image_end = image_base + li->ImageSize;
    boot.guard_test = set.guard_test;
    metal_run_on_host_stack(strict_boot, &boot);
    metal_poweroff(METAL_EXIT_SETUP);  // not reached: strict_boot powers off
}

// The image's entry point (efi.lds): the firmware calls it with the Microsoft convention.
extern "C" EFI_STATUS __attribute__((ms_abi)) efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st)
{
    return efi_main(image, st);
}
