/*
 * Firmware identity at boot: finds the SMBIOS/DMI entry point, walks the
 * structure table into nine identity strings, applies the quirks of known
 * machines, and answers the date and table-location queries.
 *
 * Freestanding: everything outside this file is reached through the host
 * services declared under include/.
 */

#include <asm/acpi.h>
#include <asm/io.h>
#include <asm/page.h>
#include <dmi.h>
#include <efi.h>
#include <init.h>
#include <lib.h>
#include <pci.h>
#include <string.h>
#include <xmalloc.h>

/* ------------------------------------------------------------------------
 * Firmware records (the SMBIOS standard, DSP0134: section 5.2 entry
 * points, section 6.1 structure header). Packed, little-endian.
 */

struct __attribute__((packed)) dmi_eps {
    char anchor[5];      /* "_DMI_" */
    u8 checksum;         /* all 15 bytes sum to zero */
    u16 size;            /* table length */
    u32 address;         /* table physical address */
    u16 num_structures;
    u8 revision;         /* BCD, 0 when not given */
};
static_assert(sizeof(dmi_eps) == 15);
static_assert(__builtin_offsetof(dmi_eps, size) == 6);
static_assert(__builtin_offsetof(dmi_eps, address) == 8);
static_assert(__builtin_offsetof(dmi_eps, num_structures) == 12);
static_assert(__builtin_offsetof(dmi_eps, revision) == 14);

struct __attribute__((packed)) smbios_eps {
    char anchor[4];      /* "_SM_" */
    u8 checksum;         /* first length bytes sum to zero */
    u8 length;
    u8 major;
    u8 minor;
    u16 max_size;
    u8 revision;
    u8 _rsrvd_[5];
    struct dmi_eps dmi;  /* its own anchor and checksum */
};
static_assert(sizeof(smbios_eps) == 31);
static_assert(__builtin_offsetof(smbios_eps, length) == 5);
static_assert(__builtin_offsetof(smbios_eps, major) == 6);
static_assert(__builtin_offsetof(smbios_eps, minor) == 7);
static_assert(__builtin_offsetof(smbios_eps, dmi) == 16);

struct __attribute__((packed)) smbios3_eps {
    char anchor[5];      /* "_SM3_" */
    u8 checksum;         /* first length bytes sum to zero */
    u8 length;
    u8 major;
    u8 minor;
    u8 docrev;
    u8 revision;
    u8 _rsrvd_;
    u32 max_size;        /* table length */
    u64 address;         /* table physical address */
};
static_assert(sizeof(smbios3_eps) == 24);
static_assert(__builtin_offsetof(smbios3_eps, length) == 6);
static_assert(__builtin_offsetof(smbios3_eps, major) == 7);
static_assert(__builtin_offsetof(smbios3_eps, minor) == 8);
static_assert(__builtin_offsetof(smbios3_eps, max_size) == 12);
static_assert(__builtin_offsetof(smbios3_eps, address) == 16);

union smbios_eps_u {
    const struct smbios_eps *legacy;
    const struct smbios3_eps *v3;
};

struct __attribute__((packed)) dmi_header {
    u8 type;
    u8 length;   /* formatted area, header included */
    u16 handle;
};
static_assert(sizeof(dmi_header) == 4);
static_assert(__builtin_offsetof(dmi_header, length) == 1);

enum dmi_entry_type {
    DMI_ENTRY_BIOS = 0,
    DMI_ENTRY_SYSTEM,
    DMI_ENTRY_BASEBOARD,
    DMI_ENTRY_CHASSIS,
    DMI_ENTRY_PROCESSOR,
    DMI_ENTRY_MEM_CONTROLLER,
    DMI_ENTRY_MEM_MODULE,
    DMI_ENTRY_CACHE,
    DMI_ENTRY_PORT_CONNECTOR,
    DMI_ENTRY_SYSTEM_SLOT,
    DMI_ENTRY_ONBOARD_DEVICE,
    DMI_ENTRY_OEMSTRINGS,
    DMI_ENTRY_SYSCONF,
    DMI_ENTRY_BIOS_LANG,
    DMI_ENTRY_GROUP_ASSOC,
    DMI_ENTRY_SYSTEM_EVENT_LOG,
    DMI_ENTRY_PHYS_MEM_ARRAY,
    DMI_ENTRY_MEM_DEVICE,
    DMI_ENTRY_32_MEM_ERROR,
    DMI_ENTRY_MEM_ARRAY_MAPPED_ADDR,
    DMI_ENTRY_MEM_DEV_MAPPED_ADDR,
    DMI_ENTRY_BUILTIN_POINTING_DEV,
    DMI_ENTRY_PORTABLE_BATTERY,
    DMI_ENTRY_SYSTEM_RESET,
    DMI_ENTRY_HW_SECURITY,
    DMI_ENTRY_SYSTEM_POWER_CONTROLS,
    DMI_ENTRY_VOLTAGE_PROBE,
    DMI_ENTRY_COOLING_DEV,
    DMI_ENTRY_TEMP_PROBE,
    DMI_ENTRY_ELECTRICAL_CURRENT_PROBE,
    DMI_ENTRY_OOB_REMOTE_ACCESS,
    DMI_ENTRY_BIS_ENTRY,
    DMI_ENTRY_SYSTEM_BOOT,
    DMI_ENTRY_MGMT_DEV,
    DMI_ENTRY_MGMT_DEV_COMPONENT,
    DMI_ENTRY_MGMT_DEV_THRES,
    DMI_ENTRY_MEM_CHANNEL,
    DMI_ENTRY_IPMI_DEV,
    DMI_ENTRY_SYS_POWER_SUPPLY,
    DMI_ENTRY_ADDITIONAL,
    DMI_ENTRY_ONBOARD_DEV_EXT,
    DMI_ENTRY_MGMT_CONTROLLER_HOST,
    DMI_ENTRY_INACTIVE = 126,
    DMI_ENTRY_END_OF_TABLE = 127,
};
static_assert(DMI_ENTRY_MGMT_CONTROLLER_HOST == 41);

typedef void (*dmi_decode_fn)(const struct dmi_header *dm);

/* True when the len bytes at buf sum to zero with 8-bit wrap-around. */
static bool_t __init dmi_checksum(const void *buf, u32 len)
{
    const u8 *p = static_cast<const u8 *>(buf);
    u8 sum = 0;

    for (u32 i = 0; i < len; i++)
        sum = static_cast<u8>(sum + p[i]);
    return sum == 0;
}

/*
 * Entry-point copies for the scans. Each position's copy is taken into
 * registers, exactly the record's bytes, and stored into the record only
 * when it could hold an anchor: without SSE a memcpy of a record is a
 * string instruction, and storing 39 bytes at 4096 positions is most of
 * the scan.
 */
struct dmi_eps_regs {
    u64 w0;
    u32 w8;
    u16 w12;
    u8 b14;
};

struct smbios3_eps_regs {
    u64 w0, w8, w16;
};

static inline __attribute__((always_inline)) struct dmi_eps_regs dmi_load_dmi_eps(const u8 *src)
{
    struct dmi_eps_regs r;
    __builtin_memcpy(&r.w0, src, 8);
    __builtin_memcpy(&r.w8, src + 8, 4);
    __builtin_memcpy(&r.w12, src + 12, 2);
    r.b14 = src[14];
    return r;
}

static inline __attribute__((always_inline)) void dmi_store_dmi_eps(struct dmi_eps *dst, const struct dmi_eps_regs &r)
{
    u8 *d = reinterpret_cast<u8 *>(dst);
    __builtin_memcpy(d, &r.w0, 8);
    __builtin_memcpy(d + 8, &r.w8, 4);
    __builtin_memcpy(d + 12, &r.w12, 2);
    d[14] = r.b14;
}

static inline __attribute__((always_inline)) struct smbios3_eps_regs dmi_load_smbios3_eps(const u8 *src)
{
    struct smbios3_eps_regs r;
    __builtin_memcpy(&r.w0, src, 8);
    __builtin_memcpy(&r.w8, src + 8, 8);
    __builtin_memcpy(&r.w16, src + 16, 8);
    return r;
}

static inline __attribute__((always_inline)) void dmi_store_smbios3_eps(struct smbios3_eps *dst,
                                                                       const struct smbios3_eps_regs &r)
{
    u8 *d = reinterpret_cast<u8 *>(dst);
    __builtin_memcpy(d, &r.w0, 8);
    __builtin_memcpy(d + 8, &r.w8, 8);
    __builtin_memcpy(d + 16, &r.w16, 8);
}

/* Both anchors start with '_': a copy whose first byte differs cannot be either. */
static inline __attribute__((always_inline)) bool dmi_may_be_anchor(u64 w0)
{
    return static_cast<u8>(w0) == '_';
}

/* ------------------------------------------------------------------------
 * Structure table walk.
 */

/* 0x80 in each byte of w that is zero, 0 in every other byte (no carries cross bytes). */
static inline __attribute__((always_inline)) u64 dmi_zero_bytes(u64 w)
{
    const u64 low7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((w & low7) + low7) | w | low7);
}

/*
 * Offers every structure whose string set closes inside the table to
 * decode. Every read is bounded by len: a header is read only while four
 * bytes remain, and the double-NUL search stops at len - 2.
 */
static int __init dmi_table(paddr_t base, u32 len, int num, dmi_decode_fn decode)
{
    const u8 *buf = static_cast<const u8 *>(__acpi_map_table(base, len));
    if (!buf)
        return -1;

    /* Offsets, not pointers: a length from firmware may point far past buf. */
    s64 data = 0;
    const s64 last = static_cast<s64>(static_cast<u32>(len - 1));
    int i = 0;

    while ((num < 0 || i < num) && data + 4 <= static_cast<s64>(len)) {
        const struct dmi_header *dm = reinterpret_cast<const struct dmi_header *>(buf + data);

        data += dm->length;
        /*
         * Word at a time while eight bytes lie inside the table. A word
         * without a zero byte holds no pair starting in it: skip all eight.
         * Otherwise the word settles the pairs starting at its first seven
         * bytes. Either way the lowest double NUL is found as the byte loop
         * below would find it; when there is none the cursor ends at or
         * past len - 1 as that loop leaves it, and the walk ends.
         */
        while (data + 8 <= static_cast<s64>(len)) {
            u64 w;
            __builtin_memcpy(&w, buf + data, 8);
            if (!((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL)) {
                data += 8;
                continue;
            }
            const u64 zero = dmi_zero_bytes(w);
            const u64 pair = zero & (zero >> 8);
            if (pair) {
                data += __builtin_ctzll(pair) >> 3;
                break;
            }
            data += 7;
        }
        while (data < last && (buf[data] || buf[data + 1]))
            data++;
        if (data < last)
            decode(dm);
        if (dm->type == DMI_ENTRY_END_OF_TABLE)
            break;
        data += 2;
        i++;
    }
    return 0;
}

/*
 * Logs which table is present and walks it. Every field used is read
 * before the table is mapped: the entry point may itself be a mapping that
 * the table mapping replaces.
 */
static int __init _dmi_iterate(const struct dmi_eps *dmi, union smbios_eps_u smbios,
                               dmi_decode_fn decode)
{
    paddr_t base;
    u32 len;
    int num;

    if (dmi) {
        base = dmi->address;
        len = dmi->size;
        num = dmi->num_structures;
        const u8 revision = dmi->revision;
        if (revision)
            printk("<2>DMI %d.%d present.\n", revision >> 4, revision & 0x0f);
        else if (!smbios.legacy)
            printk("<2>DMI present.\n");
    } else {
        const struct smbios3_eps *v3 = smbios.v3;
        base = v3->address;
        len = v3->max_size;
        num = -1;
        const int major = v3->major, minor = v3->minor;
        printk("<2>SMBIOS %d.%d present.\n", major, minor);
    }
    return dmi_table(base, len, num, decode);
}

/* ------------------------------------------------------------------------
 * Identity store.
 */

/* Owned heap copies, from the walk until dmi_end_boot. */
static char *dmi_ident[DMI_STRING_MAX] __initdata;

/*
 * String number s of the structure, or null for 0. Bounded by the walk:
 * dm is only decoded when a double NUL closes its string set inside the
 * table, and stepping stops at the first empty string.
 */
static const char *__init dmi_string(const struct dmi_header *dm, u8 s)
{
    if (s == 0)
        return NULL;

    const char *bp = reinterpret_cast<const char *>(dm) + dm->length;
    while (s > 1 && *bp) {
        bp += strlen(bp) + 1;
        s--;
    }
    return bp;
}

static void __init dmi_save_ident(const struct dmi_header *dm, int slot, int string)
{
    /* A number byte outside the formatted area is not the structure's. */
    if (string >= dm->length)
        return;

    const u8 s = reinterpret_cast<const u8 *>(dm)[string];
    const char *p = dmi_string(dm, s);
    if (!p || !*p)
        return;
    /* First structure to supply a slot wins. */
    if (dmi_ident[slot])
        return;

    const size_t size = strlen(p) + 1;
    dmi_ident[slot] = static_cast<char *>(_xmalloc(size, 128));
    if (!dmi_ident[slot]) {
        printk("<0>dmi_save_ident: out of memory.\n");
        return;
    }
    strlcpy(dmi_ident[slot], p, size);
}

static void __init dmi_decode(const struct dmi_header *dm)
{
    switch (dm->type) {
    case DMI_ENTRY_BIOS:
        dmi_save_ident(dm, DMI_BIOS_VENDOR, 4);
        dmi_save_ident(dm, DMI_BIOS_VERSION, 5);
        dmi_save_ident(dm, DMI_BIOS_DATE, 8);
        break;
    case DMI_ENTRY_SYSTEM:
        dmi_save_ident(dm, DMI_SYS_VENDOR, 4);
        dmi_save_ident(dm, DMI_PRODUCT_NAME, 5);
        dmi_save_ident(dm, DMI_PRODUCT_VERSION, 6);
        break;
    case DMI_ENTRY_BASEBOARD:
        dmi_save_ident(dm, DMI_BOARD_VENDOR, 4);
        dmi_save_ident(dm, DMI_BOARD_NAME, 5);
        dmi_save_ident(dm, DMI_BOARD_VERSION, 6);
        break;
    default:
        break;
    }
}

extern "C" void __init dmi_end_boot(void)
{
    for (int i = 0; i < DMI_STRING_MAX; i++) {
        xfree(dmi_ident[i]);
        /* A late query then finds an empty store, not freed memory. */
        dmi_ident[i] = NULL;
    }
}

/* ------------------------------------------------------------------------
 * Matching.
 */

extern "C" int __init dmi_check_system(const struct dmi_system_id *list)
{
    int count = 0;

    for (const struct dmi_system_id *d = list; d->ident; d++) {
        bool matched = true;
        for (int i = 0; i < 4 && matched; i++) {
            const unsigned int s = d->matches[i].slot;
            if (s == DMI_NONE)
                continue;
            /* An out-of-range slot or a missing text cannot hold. */
            matched = s < DMI_STRING_MAX && d->matches[i].substr && dmi_ident[s] &&
                      strstr(dmi_ident[s], d->matches[i].substr);
        }
        if (!matched)
            continue;
        if (d->callback && d->callback(d))
            return count;
        count++;
    }
    return count;
}

/* ------------------------------------------------------------------------
 * Built-in quirk table and its actions.
 */

static void __init disable_acpi(void)
{
    acpi_disabled = 1;
    acpi_ht = 0;
    acpi_noirq = 1;
}

static int __init dmi_disable_acpi(const struct dmi_system_id *d)
{
    if (!acpi_force) {
        printk("<2>%s detected: acpi off\n", d->ident);
        disable_acpi();
    } else {
        printk("<2>Warning: DMI blacklist says broken, but acpi forced\n");
    }
    return 0;
}

static int __init force_acpi_ht(const struct dmi_system_id *d)
{
    if (!acpi_force) {
        printk("<2>%s detected: force use of acpi=ht\n", d->ident);
        disable_acpi();
        acpi_ht = 1;
    } else {
        printk("<2>Warning: acpi=force overrules DMI blacklist: acpi=ht\n");
    }
    return 0;
}

/* ICH10 parts whose firmware leaves SMI sources enabled that hang the machine. */
static int __init ich10_bios_quirk(const struct dmi_system_id *)
{
    if (pci_conf_read16(0, 0, 0x1f, 0, 0x00) != 0x8086)
        return 0;

    switch (pci_conf_read16(0, 0, 0x1f, 0, 0x02)) {
    case 0x3a14:
    case 0x3a16:
    case 0x3a18:
    case 0x3a1a: {
        /* PMBASE in register 0x40; the SMI control register is at +0x30. */
        const u32 port = static_cast<u32>(pci_conf_read16(0, 0, 0x1f, 0, 0x40) & 0xff80) + 0x30;
        const u32 smictl = inl(static_cast<u16>(port));
        if (smictl & 0x20008)
            outl(smictl & ~0x20008u, static_cast<u16>(port));
        break;
    }
    default:
        break;
    }
    return 0;
}

static int __init broken_toshiba_keyboard(const struct dmi_system_id *)
{
    printk("<1>Toshiba with broken keyboard detected. If your keyboard sometimes "
           "generates 3 keypresses instead of one, see "
           "https://support.dynabook.com/\n");
    return 0;
}

/* Asks the resume path to reset the video mode, through the copy the trampoline runs from. */
static int __init reset_videomode_after_s3(const struct dmi_system_id *)
{
    /* The displacement moves the direct-map address, not the machine address. */
    unsigned long va = reinterpret_cast<unsigned long>(__maddr_to_virt(__virt_to_maddr(&video_flags)));
    va += trampoline_phys - __virt_to_maddr(trampoline_start);
    *reinterpret_cast<u32 *>(va) |= 2;
    return 0;
}

#define DMI_ROW1(fn, id, s1, t1) \
    { fn, id, { DMI_MATCH(s1, t1), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL) }, NULL }
#define DMI_ROW2(fn, id, s1, t1, s2, t2) \
    { fn, id, { DMI_MATCH(s1, t1), DMI_MATCH(s2, t2), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL) }, NULL }

/* The "DMI blacklist": machines that need a workaround at boot. */
static struct dmi_system_id dmi_system_id[] __initdata = {
    DMI_ROW1(broken_toshiba_keyboard, "Toshiba Satellite 4030cdt",
             DMI_PRODUCT_NAME, "S4030CDT/4.3"),
    DMI_ROW1(reset_videomode_after_s3, "Toshiba Satellite 4030cdt",
             DMI_PRODUCT_NAME, "S4030CDT/4.3"),
    DMI_ROW2(ich10_bios_quirk, "Intel board & BIOS",
             DMI_BOARD_VENDOR, "Intel Corp", DMI_BIOS_VENDOR, "Intel Corp"),
    DMI_ROW2(dmi_disable_acpi, "IBM Thinkpad",
             DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "2629H1G"),
    DMI_ROW2(force_acpi_ht, "FSC Primergy T850",
             DMI_SYS_VENDOR, "FUJITSU SIEMENS", DMI_PRODUCT_NAME, "PRIMERGY T850"),
    DMI_ROW2(force_acpi_ht, "DELL GX240",
             DMI_BOARD_VENDOR, "Dell Computer Corporation", DMI_BOARD_NAME, "OptiPlex GX240"),
    DMI_ROW2(force_acpi_ht, "HP VISUALIZE NT Workstation",
             DMI_BOARD_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP VISUALIZE NT Workstation"),
    DMI_ROW2(force_acpi_ht, "Compaq Workstation W8000",
             DMI_SYS_VENDOR, "Compaq", DMI_PRODUCT_NAME, "Workstation W8000"),
    DMI_ROW2(force_acpi_ht, "ASUS P4B266",
             DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "P4B266"),
    DMI_ROW2(force_acpi_ht, "ASUS P2B-DS",
             DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "P2B-DS"),
    DMI_ROW2(force_acpi_ht, "ASUS CUR-DLS",
             DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "CUR-DLS"),
    DMI_ROW2(force_acpi_ht, "ABIT i440BX-W83977",
             DMI_BOARD_VENDOR, "ABIT <http://www.abit.com.tw>", DMI_BOARD_NAME, "i440BX-W83977 (BP6)"),
    DMI_ROW2(force_acpi_ht, "IBM Bladecenter",
             DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "IBM eServer BladeCenter HS20"),
    DMI_ROW2(force_acpi_ht, "IBM eServer xSeries 360",
             DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "eServer xSeries 360"),
    DMI_ROW2(force_acpi_ht, "IBM eserver xSeries 330",
             DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "eserver xSeries 330"),
    DMI_ROW2(force_acpi_ht, "IBM eserver xSeries 440",
             DMI_BOARD_VENDOR, "IBM", DMI_PRODUCT_NAME, "eserver xSeries 440"),
    { NULL, NULL, { DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL),
                    DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL) }, NULL },
};
static_assert(sizeof(dmi_system_id) / sizeof(dmi_system_id[0]) == 17);

/* ------------------------------------------------------------------------
 * Boot-time scan.
 */

static const unsigned long DMI_REGION_START = 0xF0000;
static const unsigned long DMI_REGION_SIZE = 0x10000;

/*
 * Legacy BIOS: one pass over every 16-byte position of the region. The
 * lowest valid record of each kind wins, and an SMBIOS 3 record is
 * preferred to a DMI one wherever each lies.
 */
static int __init dmi_iterate(dmi_decode_fn decode)
{
    const u8 *start = static_cast<const u8 *>(__maddr_to_virt(DMI_REGION_START));
    alignas(8) struct dmi_eps dmi;
    alignas(8) struct smbios3_eps smbios3;
    /*
     * A candidate is found while its marker (dmi.size, smbios3.length) is
     * non-zero. The flags say the same from registers, so a position does
     * not store and reload a marker in the copy it just took.
     */
    bool have_dmi = false, have_smbios3 = false;

    /*
     * off + 16 <= size on every step, so the 15-byte DMI copy stays
     * inside. An anchor is compared only behind a matching first byte,
     * which gives memcmp's answer for every input at one call in about 256
     * positions.
     */
    for (unsigned long off = 0; off < DMI_REGION_SIZE; off += 16) {
        const u8 *p = start + off;

        if (!have_dmi) {
            const struct dmi_eps_regs r = dmi_load_dmi_eps(p);
            if (dmi_may_be_anchor(r.w0)) {
                dmi_store_dmi_eps(&dmi, r);
                /* A sound record whose size is 0 does not count as found. */
                have_dmi = !memcmp(dmi.anchor, "_DMI_", 5) && dmi_checksum(&dmi, sizeof(dmi)) && dmi.size;
            }
        }
        if (!have_smbios3 && off <= DMI_REGION_SIZE - sizeof(smbios3)) {
            const struct smbios3_eps_regs r = dmi_load_smbios3_eps(p);
            if (dmi_may_be_anchor(r.w0)) {
                dmi_store_smbios3_eps(&smbios3, r);
                /* The checksum reads the region in place: length may exceed the copy. */
                have_smbios3 = !memcmp(smbios3.anchor, "_SM3_", 5) && smbios3.length >= sizeof(smbios3) &&
                               smbios3.length <= DMI_REGION_SIZE - off && dmi_checksum(p, smbios3.length);
            }
        }
    }

    union smbios_eps_u smbios;
    if (have_smbios3) {
        smbios.v3 = &smbios3;
        return _dmi_iterate(NULL, smbios, decode);
    }
    if (have_dmi) {
        smbios.legacy = NULL;
        return _dmi_iterate(&dmi, smbios, decode);
    }
    return -1;
}

/*
 * EFI: the entry points the firmware handed over. Each is copied straight
 * after its fixed-size mapping; after any later mapping only the copy and
 * the latest mapping are read.
 */
static int __init dmi_efi_iterate(dmi_decode_fn decode)
{
    int ret = -1;
    union smbios_eps_u smbios;

    if (efi.smbios3 != EFI_INVALID_TABLE_ADDR) {
        const void *map = __acpi_map_table(efi.smbios3, sizeof(struct smbios3_eps));
        if (map) {
            struct smbios3_eps eps;
            memcpy(&eps, map, sizeof(eps));
            if (!memcmp(eps.anchor, "_SM3_", 5) && eps.length >= sizeof(eps)) {
                const void *whole = __acpi_map_table(efi.smbios3, eps.length);
                if (whole && dmi_checksum(whole, eps.length)) {
                    smbios.v3 = static_cast<const struct smbios3_eps *>(whole);
                    ret = _dmi_iterate(NULL, smbios, decode);
                    if (!ret)
                        return 0;
                }
            }
        }
    }

    if (efi.smbios == EFI_INVALID_TABLE_ADDR)
        return ret;

    const void *map = __acpi_map_table(efi.smbios, sizeof(struct smbios_eps));
    if (!map)
        return -1;
    struct smbios_eps eps;
    memcpy(&eps, map, sizeof(eps));
    if (memcmp(eps.anchor, "_SM_", 4) || eps.length < sizeof(eps))
        return -1;
    const void *whole = __acpi_map_table(efi.smbios, eps.length);
    if (!whole)
        return -1;
    if (!dmi_checksum(whole, eps.length) || memcmp(eps.dmi.anchor, "_DMI_", 5) ||
        !dmi_checksum(&eps.dmi, sizeof(eps.dmi)))
        return -1;

    printk("<2>SMBIOS %d.%d present.\n", eps.major, eps.minor);
    smbios.legacy = static_cast<const struct smbios_eps *>(whole);
    return _dmi_iterate(&eps.dmi, smbios, decode);
}

extern "C" void __init dmi_scan_machine(void)
{
    const int ret = efi_enabled ? dmi_efi_iterate(dmi_decode) : dmi_iterate(dmi_decode);

    if (ret == 0)
        dmi_check_system(dmi_system_id);
    else
        printk("<2>DMI not present.\n");
}

/* ------------------------------------------------------------------------
 * BIOS date.
 */

/*
 * month/day/year with a two- or four-digit year. Numbers are judged by
 * the whole value read, so a value too large for an int never passes as
 * a small one.
 */
extern "C" bool_t __init dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
{
    int year = 0, month = 0, day = 0;
    bool_t exists = 0;

    if (field >= 0 && field < DMI_STRING_MAX && dmi_ident[field]) {
        const char *s = dmi_ident[field];
        const char *y = strrchr(s, '/');

        exists = 1;
        if (y) {
            const char *e;
            y++;

            unsigned long v = simple_strtoul(y, &e, 10);
            if (e != y && v < 100) {
                year = static_cast<int>(v) + 1900;
                if (year <= 1995)
                    year = static_cast<int>(v) + 2000;
            } else if (v >= 100 && v <= 9999) {
                year = static_cast<int>(v);
            }

            v = simple_strtoul(s, &e, 10);
            if (e != s && *e == '/' && v >= 1 && v <= 12) {
                month = static_cast<int>(v);

                const char *d = e + 1;
                if (d != y) {
                    v = simple_strtoul(d, &e, 10);
                    if (e != d && *e == '/' && v <= 31)
                        day = static_cast<int>(v);
                }
            }
        }
    }

    if (yearp)
        *yearp = year;
    if (monthp)
        *monthp = month;
    if (dayp)
        *dayp = day;
    return exists;
}

/* ------------------------------------------------------------------------
 * Table location service.
 */

static u64 efi_smbios3_address __initdata;
static u32 efi_smbios3_size __initdata;
static u32 efi_dmi_address __initdata;
static u32 efi_dmi_size __initdata;

/* The caller guarantees each entry point is readable for its declared length. */
extern "C" void __init dmi_efi_get_table(const void *smbios, const void *smbios3)
{
    const struct smbios3_eps *v3 = static_cast<const struct smbios3_eps *>(smbios3);
    if (v3 && !memcmp(v3->anchor, "_SM3_", 5) && v3->length >= sizeof(*v3) &&
        dmi_checksum(v3, v3->length)) {
        efi_smbios3_address = v3->address;
        efi_smbios3_size = v3->max_size;
        return;
    }

    const struct smbios_eps *eps = static_cast<const struct smbios_eps *>(smbios);
    if (eps && !memcmp(eps->anchor, "_SM_", 4) && eps->length >= sizeof(*eps) &&
        dmi_checksum(eps, eps->length) && !memcmp(eps->dmi.anchor, "_DMI_", 5) &&
        dmi_checksum(&eps->dmi, sizeof(eps->dmi))) {
        efi_dmi_address = eps->dmi.address;
        efi_dmi_size = eps->dmi.size;
    }
}

extern "C" const char *__init dmi_get_table(paddr_t *base, u32 *len)
{
    /* Kinds handed out so far. EFI: 0x1 SMBIOS 3, 0x2 DMI; legacy: 0x1 DMI, 0x2 SMBIOS 3. */
    static u32 instance __initdata;

    if (efi_enabled) {
        if (efi_smbios3_size && !(instance & 1)) {
            instance |= 1;
            *base = efi_smbios3_address;
            *len = efi_smbios3_size;
            return "SMBIOSv3";
        }
        if (efi_dmi_size && !(instance & 2)) {
            instance |= 2;
            *base = efi_dmi_address;
            *len = efi_dmi_size;
            return "DMI";
        }
        return NULL;
    }

    const u8 *start = static_cast<const u8 *>(__maddr_to_virt(DMI_REGION_START));
    for (unsigned long off = 0; off + sizeof(struct dmi_eps) <= DMI_REGION_SIZE; off += 16) {
        const u8 *p = start + off;
        const unsigned long room = DMI_REGION_SIZE - off;

        /* As in the boot-time scan: register copies, stored and compared behind a '_'. */
        if (!(instance & 1)) {
            const struct dmi_eps_regs r = dmi_load_dmi_eps(p);
            alignas(8) struct dmi_eps eps;
            if (dmi_may_be_anchor(r.w0)) {
                dmi_store_dmi_eps(&eps, r);
                if (!memcmp(eps.anchor, "_DMI_", 5) && dmi_checksum(&eps, sizeof(eps))) {
                    instance |= 1;
                    *base = eps.address;
                    *len = eps.size;
                    return "DMI";
                }
            }
        }
        if (!(instance & 2) && room >= sizeof(struct smbios3_eps)) {
            const struct smbios3_eps_regs r = dmi_load_smbios3_eps(p);
            alignas(8) struct smbios3_eps eps;
            if (dmi_may_be_anchor(r.w0)) {
                dmi_store_smbios3_eps(&eps, r);
                if (!memcmp(eps.anchor, "_SM3_", 5) && eps.length >= sizeof(eps) && eps.length <= room &&
                    dmi_checksum(p, eps.length)) {
                    instance |= 2;
                    *base = eps.address;
                    *len = eps.max_size;
                    return "SMBIOSv3";
                }
            }
        }
    }
    return NULL;
}
