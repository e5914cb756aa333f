/* Bare-metal host: set-up, the host's boot sequence, and the report line. */
#include <asm/acpi.h>
#include <asm/page.h>
#include <dmi.h>
#include <efi.h>
#include <string.h>

#include "internal.h"

// Sets up the host, drives the module's DMI calls in a fixed order and prints what came back as
// one JSON line. metal_init must run first: it fills the shared host state and the flag globals
// that the other code reads. metal_run_boot then gathers return values in a Results, while the
// table's callbacks leave their matches in file-level variables. report prints both together with
// the host's own records, check_host turns faults noted on the way into the exit code, and
// guard_test may follow as the last step.
extern "C" char trampoline_end[];

namespace {

using metal::console_dec;
using metal::console_putc;
using metal::console_puts;
using metal::state;

// Used only when metal_boot.heap is null; metal_init takes its size with sizeof, so resizing the
// array is enough.
alignas(16) u8 own_heap[64 * 1024];

// ---------------------------------------------------------------------------
// The host's own table ("host" in the report): which kind of machine booted
// it. Each action records its row, so the report lists the matches in table
// order.

constexpr int kMatchMax = 16;
const dmi_system_id *matched[kMatchMax];
// Keeps counting beyond kMatchMax although nothing more is stored. Readers of matched must
// therefore check both bounds, and check_host can tell that matches were lost.
int matched_count = 0;

int record_match(const dmi_system_id *d)
{
    if (matched_count < kMatchMax)
        matched[matched_count] = d;
    matched_count++;
    // Zero lets the scan go on to later rows, so one machine can match several.
    return 0;
}

// The report gives a row's position as its number, so inserting or moving a row renumbers those
// after it. The all-null row ends the table.
const dmi_system_id host_table[] = {
    {record_match, "QEMU machine", {DMI_MATCH(DMI_SYS_VENDOR, "QEMU")}, nullptr},
    {record_match, "SeaBIOS firmware", {DMI_MATCH(DMI_BIOS_VENDOR, "SeaBIOS")}, nullptr},
    {record_match, "EDK II firmware", {DMI_MATCH(DMI_BIOS_VENDOR, "EFI Development Kit II")}, nullptr},
    {record_match, "i440FX chipset", {DMI_MATCH(DMI_PRODUCT_NAME, "i440FX")}, nullptr},
    {record_match, "Q35 chipset", {DMI_MATCH(DMI_PRODUCT_NAME, "Q35")}, nullptr},
    {record_match, "Board with vendor and name",
     {DMI_MATCH(DMI_BOARD_VENDOR, ""), DMI_MATCH(DMI_BOARD_NAME, "")}, nullptr},
    {record_match, "Any machine", {}, nullptr},
    {nullptr, nullptr, {}, nullptr},
};

// ---------------------------------------------------------------------------
// JSON, by hand: strings escaped, raw bytes of 0x80 and above by dmiscan's rule (UTF-8 text, else U+F700 plus the byte).

// The length of the UTF-8 character at s (n bytes left), 0 when no valid one starts there.
unsigned long utf8_char(const char *s, unsigned long n)
{
    // Plain char may be signed, so the byte is made unsigned before its bits are tested.
    const u8 b = static_cast<u8>(s[0]);
    unsigned long k;
    unsigned cp;
    if ((b & 0xE0) == 0xC0)
        k = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0)
        k = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0)
        k = 4, cp = b & 0x07;
    else
        return 0;
    // A character cut off by the end of the string is refused here, before the loop could read
    // past n.
    if (k > n)
        return 0;
    for (unsigned long j = 1; j < k; j++) {
        const u8 c = static_cast<u8>(s[j]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and ends as 3 << 6 | 0x29
        // = 0xE9. C0 80 would give 0, which the check below refuses as overlong.
        cp = cp << 6 | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((k == 2 && cp < 0x80) || (k == 3 && cp < 0x800) || (k == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return k;
}

void json_string(const char *s, unsigned long n)
{
    console_putc('"');
    for (unsigned long i = 0; i < n; i++) {
        const u8 c = static_cast<u8>(s[i]);
        if (c == '"' || c == '\\') {
            console_putc('\\');
            console_putc(static_cast<char>(c));
        } else if (c < 0x20) {
            console_puts("\\u00");
            console_putc("0123456789abcdef"[c >> 4]);
            console_putc("0123456789abcdef"[c & 15]);
        } else if (c >= 0x80) {
            // dmiscan's rule for bytes: a whole UTF-8 character as it is (but
            // U+F780..U+F7FF), any other byte as U+F700 plus the byte.
            const unsigned long k = utf8_char(s + i, n - i);
            // U+F780..U+F7FF is encoded as EF 9E 80 to EF 9F BF, hence the mask that accepts 9E
            // and 9F. Those characters stand for escaped bytes in the output, so passing them
            // through would make them look like raw bytes; their three bytes are escaped one at a
            // time instead.
            if (k && !(k == 3 && c == 0xEF && (static_cast<u8>(s[i + 1]) & 0xFE) == 0x9E)) {
                for (unsigned long j = 0; j < k; j++)
                    console_putc(s[i + j]);
                // The loop's own increment steps over the character's last byte.
                i += k - 1;
            } else {
                // c is at least 0x80, so cp lies in U+F780..U+F7FF and takes three UTF-8 bytes.
                // Byte E9 gives U+F7E9, written as EF 9F A9.
                const unsigned cp = 0xF700u + c;
                console_putc(static_cast<char>(0xE0 | (cp >> 12)));
                console_putc(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                console_putc(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        } else {
            console_putc(static_cast<char>(c));
        }
    }
    console_putc('"');
}

void json_cstring(const char *s) { json_string(s, strlen(s)); }

// Writes the comma that separates a member from the one before it, so first must be set for the
// opening key of each object and for no other.
void json_key(const char *key, bool first = false)
{
    if (!first)
        console_putc(',');
    json_cstring(key);
    console_putc(':');
}

void json_int(long long v)
{
    if (v < 0) {
        console_putc('-');
        // Negating as unsigned is defined even for the lowest long long, whose positive value does
        // not fit the signed type.
        console_dec(static_cast<u64>(0 - static_cast<unsigned long long>(v)));
    } else {
        console_dec(static_cast<u64>(v));
    }
}

void json_bool(bool v) { console_puts(v ? "true" : "false"); }

// Indexed by slot - 1, since slot 0 has no key. The assertion below checks only the number of
// names; their order must follow the DMI slot numbers by hand.
constexpr const char *kSlotKeys[] = {
    "bios_vendor", "bios_version", "bios_date", "sys_vendor", "product_name",
    "product_version", "board_vendor", "board_name", "board_version",
};
static_assert(sizeof kSlotKeys / sizeof kSlotKeys[0] == DMI_STRING_MAX - 1);

struct Table {
    const char *kind;
    paddr_t base;
    u32 len;
};

constexpr int kTablesMax = 8;

// The entries of tables from table_count on are not initialised and must not be read as results.
struct Results {
    bool_t date_exists = 0;
    int year = 0, month = 0, day = 0;
    Table tables[kTablesMax];
    int table_count = 0;
    bool tables_ended = false;
    int check_count = 0;
};

u32 video_flags_copy()
{
    // The flags are read from the trampoline's working copy, not from the linked image. If
    // video_flags lies 0x10 bytes into the image and the copy is at 0x8C000, the read goes to
    // machine address 0x8C010 through the direct map.
    const unsigned long offset = __virt_to_maddr(&video_flags) - __virt_to_maddr(trampoline_start);
    return *static_cast<volatile u32 *>(__maddr_to_virt(trampoline_phys + offset));
}

void report(const Results &r)
{
    const metal::State &s = state();
    // A machine record of tools/dmiscan/dmiscan.schema.json, at its version 2.
    console_puts("dmi-json: {");
    json_key("schema", true);
    json_int(2);
    json_key("record");
    json_cstring("machine");
    json_key("source");
    json_cstring(s.source);
    json_key("boot");
    json_cstring(efi_enabled ? "efi" : "legacy");

    json_key("log");
    console_putc('[');
    // Presence is worked out from the log: it stays true unless one line is exactly the 20-byte
    // "not present" message. The length is compared first, so memcmp stays within the line.
    bool present = true;
    for (int i = 0; i < s.log_count; i++) {
        const char *line = s.log_text + s.log_start[i];
        unsigned long n = s.log_len[i];
        if (n == 20 && memcmp(line, "<2>DMI not present.\n", 20) == 0)
            present = false;
        if (n && line[n - 1] == '\n')
            n--;
        if (i)
            console_putc(',');
        json_string(line, n);
    }
    console_putc(']');
    json_key("present");
    json_bool(present);

    json_key("ident");
    console_putc('{');
    // The strings come from the copies recorded during dmi_end_boot, with the order of release
    // taken as the slot number. A slot that was not reached, or was released as null, is printed
    // as null.
    for (int slot = 1; slot < DMI_STRING_MAX; slot++) {
        json_key(kSlotKeys[slot - 1], slot == 1);
        if (slot < s.released && !s.released_null[slot])
            json_string(s.release_text + s.released_start[slot], s.released_len[slot]);
        else
            console_puts("null");
    }
    console_putc('}');

    json_key("bios_date");
    console_putc('{');
    json_key("exists", true);
    json_bool(r.date_exists);
    json_key("year");
    json_int(r.year);
    json_key("month");
    json_int(r.month);
    json_key("day");
    json_int(r.day);
    console_putc('}');

    json_key("tables");
    console_putc('[');
    for (int i = 0; i < r.table_count; i++) {
        if (i)
            console_putc(',');
        console_putc('{');
        json_key("kind", true);
        json_cstring(r.tables[i].kind);
        json_key("base");
        json_int(static_cast<long long>(r.tables[i].base));
        json_key("len");
        json_int(r.tables[i].len);
        console_putc('}');
    }
    console_putc(']');

    json_key("acpi");
    console_putc('{');
    json_key("force", true);
    json_int(acpi_force ? 1 : 0);
    json_key("disabled");
    json_int(acpi_disabled ? 1 : 0);
    json_key("ht");
    json_int(acpi_ht ? 1 : 0);
    json_key("noirq");
    json_int(acpi_noirq ? 1 : 0);
    console_putc('}');

    json_key("io");
    console_putc('[');
    for (int i = 0; i < s.io_count; i++) {
        if (i)
            console_putc(',');
        console_putc('{');
        json_key("op", true);
        json_cstring(s.io[i].out ? "out" : "in");
        json_key("port");
        json_int(s.io[i].port);
        json_key("value");
        json_int(s.io[i].value);
        console_putc('}');
    }
    console_putc(']');

    json_key("video_flags");
    json_int(video_flags_copy());

    json_key("matches");
    console_putc('[');
    // matched_count may exceed the array, so the second bound is needed.
    for (int i = 0; i < matched_count && i < kMatchMax; i++) {
        if (i)
            console_putc(',');
        console_putc('{');
        json_key("table", true);
        json_cstring("host");
        json_key("row");
        // Rows are numbered from 1: a pointer to host_table[2] gives 3. This relies on
        // record_match being handed the table's own row, not a copy.
        json_int(matched[i] - host_table + 1);
        json_key("ident");
        json_cstring(matched[i]->ident);
        console_putc('}');
    }
    console_puts("]}\n");
}

// One "metal: ..." line per fault the host saw; the number of them.
int check_host(const Results &r)
{
    const metal::State &s = state();
    int faults = 0;
    // A negative n means that the message has no number, and only the two texts are printed.
    auto fault = [&faults](const char *text, long long n, const char *tail) {
        console_puts("metal: ");
        console_puts(text);
        if (n >= 0)
            console_dec(static_cast<u64>(n));
        console_puts(tail);
        faults++;
    };
    if (s.log_overflow)
        fault("log lines lost: more than ", metal::kLogLines, " lines or longer than the buffer\n");
    if (s.io_overflow)
        fault("port accesses lost: more than ", metal::kIoMax, "\n");
    // Only a null answer sets tables_ended, so exactly kTablesMax tables are reported too: no call
    // was left to see the end.
    if (!r.tables_ended)
        fault("dmi_get_table still handing out tables after ", kTablesMax, " calls\n");
    if (matched_count > kMatchMax)
        fault("more matches than the host records: ", matched_count, "\n");
    // The module's return value and the callbacks count the same matches separately, so they must
    // agree.
    if (r.check_count != matched_count)
        fault("dmi_check_system counted ", r.check_count, " matches, the actions saw another number\n");
    if (s.released != DMI_STRING_MAX)
        fault("dmi_end_boot released ", s.released, " blocks, not 10\n");
    if (s.release_overflow)
        fault("released strings too long to record", -1, "\n");
    if (s.live_blocks)
        fault("heap blocks still live after dmi_end_boot: ", s.live_blocks, "\n");
    if (s.bad_frees)
        fault("bad releases: ", s.bad_frees, "\n");
    if (s.windows_exhausted)
        fault("mapping windows or page tables used up; a request was refused after ", s.map_calls, " calls\n");
    if (s.unknown_virt)
        fault("__virt_to_maddr given pointers the host does not know: ", s.unknown_virt, "\n");
    return faults;
}

// The test-only read after the report: each kind must end in a page fault,
// whose line names the address and the mapping.
int guard_test(int kind)
{
    u64 phys = 0, size = 0;
    const void *old = nullptr;
    // Must come before the new mappings below, which would themselves become the last module
    // window.
    if (!metal::last_module_window(&phys, &size, &old)) {
        console_puts("metal: guard test: the module made no mapping to test with\n");
        return METAL_EXIT_FLAWED;
    }
    // The rest of the table's first page: the byte after it is the guard page's.
    const u64 rest = 4096 - (phys & 4095);
    const volatile u8 *p = nullptr;
    switch (kind) {
    case METAL_GUARD_PAST:
        // The mapping ends exactly on a page boundary, so p + rest is the guard page's first byte.
        // With phys 0xF5A30, rest is 4096 - 0xA30 = 1488.
        p = static_cast<const volatile u8 *>(__acpi_map_table(phys, rest));
        if (p)
            p += rest;
        break;
    case METAL_GUARD_REPLACED:
        if (__acpi_map_table(phys, rest))  // replaces the module's last mapping
            p = static_cast<const volatile u8 *>(old);
        break;
    case METAL_GUARD_DIRECT:
        // Addresses below 1 MiB may fall in the F segment or the trampoline's copy, which are
        // mapped, so they are raised to 0x100000.
        p = static_cast<const volatile u8 *>(__maddr_to_virt(phys < 0x100000 ? 0x100000 : phys));
        break;
    }
    if (!p) {
        console_puts("metal: guard test: the host refused its own mapping\n");
        return METAL_EXIT_FLAWED;
    }
    // Expected not to return: the page fault handler powers off. The volatile access keeps the
    // compiler from dropping the read, and the lines below run only if it went through.
    const u8 v = *p;
    console_puts("metal: guard test: a read that must fault gave ");
    console_dec(v);
    console_puts("\n");
    return METAL_EXIT_FLAWED;
}

}  // namespace

// Kept here because metal_init's copy of the settings is gone by the time metal_run_boot needs the
// value.
static int guard_kind = METAL_GUARD_NONE;  // metal_boot.guard_test

extern "C" void metal_init(const struct metal_boot *given)
{
    // Read before the host's page tables go in: *given may lie outside the image.
    const metal_boot copy = *given;
    const metal_boot *info = &copy;
    metal::State &s = state();
    // The console comes first, since paging_init prints a message when it cannot build the tables.
    if (!info->serial_ready)
        metal::console_init();
    // Must be settled before paging_init, which maps this address for writing in the direct map.
    trampoline_phys = info->trampoline_phys ? info->trampoline_phys : METAL_TRAMPOLINE_PHYS;
    metal::cpu_init();
    metal::paging_init(info, trampoline_phys);
    guard_kind = info->guard_test;
    s.source = info->source ? info->source : "metal";
    s.map_limit = info->map_limit ? info->map_limit : METAL_MAP_LOW_4G;
    s.heap = info->heap ? static_cast<u8 *>(info->heap) : own_heap;
    // The given heap_size counts only together with a given heap.
    s.heap_size = info->heap ? info->heap_size : sizeof own_heap;

    acpi_force = info->acpi_force ? 1 : 0;
    acpi_disabled = acpi_noirq = acpi_ht = 0;
    efi_enabled = info->efi ? 1 : 0;
    efi.mps = efi.acpi = efi.acpi20 = EFI_INVALID_TABLE_ADDR;
    // On a legacy boot both SMBIOS addresses are set to the invalid marker, whatever the image
    // left in those fields.
    efi.smbios = info->efi ? info->efi_smbios : EFI_INVALID_TABLE_ADDR;
    efi.smbios3 = info->efi ? info->efi_smbios3 : EFI_INVALID_TABLE_ADDR;

    static_assert(METAL_TRAMPOLINE_SIZE >= 0x80, "the trampoline image is 0x80 bytes");
    // Has to follow paging_init: the destination is a direct map address, which exists only under
    // the host's own page tables.
    memcpy(__maddr_to_virt(trampoline_phys), trampoline_start,
           static_cast<size_t>(trampoline_end - trampoline_start));
}

extern "C" int metal_run_boot(void)
{
    if (efi_enabled) {
        // Each entry point in a window of the host's own: readable for any
        // length its length byte can declare (at most 255).
        auto pointer = [](u64 phys) -> const void * {
            // Zero and all-ones both mean that there is no such entry point, and the module gets
            // null for it.
            return phys == EFI_INVALID_TABLE_ADDR || phys == 0 ? nullptr : metal::map_host_window(phys, 256);
        };
        dmi_efi_get_table(pointer(efi.smbios), pointer(efi.smbios3));
    }
    dmi_scan_machine();

    Results r;
    r.date_exists = dmi_get_date(DMI_BIOS_DATE, &r.year, &r.month, &r.day);

    // Each call fills the next free entry in place, and the entry counts only once a kind has come
    // back.
    for (int i = 0; i < kTablesMax; i++) {
        Table &t = r.tables[r.table_count];
        t.base = 0;
        t.len = 0;
        t.kind = dmi_get_table(&t.base, &t.len);
        if (!t.kind) {
            r.tables_ended = true;
            break;
        }
        r.table_count++;
    }

    // Matching needs the identification strings, so it has to come before dmi_end_boot releases
    // them.
    r.check_count = dmi_check_system(host_table);

    metal::State &s = state();
    // Switched on around this one call, so that only its releases are recorded as slot strings.
    s.recording = true;
    dmi_end_boot();
    s.recording = false;

    // Must follow dmi_end_boot, because the ident values and the heap checks depend on what that
    // call released.
    report(r);
    const int code = check_host(r) ? METAL_EXIT_FLAWED : METAL_EXIT_DONE;
    // The guard test goes last because its fault ends the run; if it does return, its own code
    // replaces the one worked out above.
    return guard_kind == METAL_GUARD_NONE ? code : guard_test(guard_kind);
}
