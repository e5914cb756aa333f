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

/*
 * C names in the symbol table for the internal functions and data too, as
 * a C kernel's symbol map and debugger show them; only the operations of
 * include/dmi.h are global. C linkage names the functions; each variable
 * takes its name from an asm label, since C++ mangles internal variables
 * whatever their linkage block.
 */
extern "C" {

/*
 * Every literal goes to .init.rodata with the code that uses it, so a host
 * that discards the boot-time sections keeps none of the module. The label
 * keeps it out of the symbol table, as a literal's own would.
 */
#define DMI_STR_(x) #x
#define DMI_STR(x) DMI_STR_(x)
#define DMI_INIT_STR(text) \
    ({ static const char _s[] asm(".Ldmi_str" DMI_STR(__COUNTER__)) __initconst = text; _s; })
/*
 * printk with its format in .init.rodata. The unevaluated call checks the
 * literal against the arguments, so the compiler's complaint that the
 * real call's format is not a literal says nothing new.
 */
#define dmi_printk(fmt, ...)                                             \
    do {                                                                 \
        (void)sizeof(printk(fmt, ##__VA_ARGS__));                        \
        _Pragma("GCC diagnostic push")                                   \
        _Pragma("GCC diagnostic ignored \"-Wformat-security\"")          \
        _Pragma("GCC diagnostic ignored \"-Wformat-nonliteral\"")        \
        printk(DMI_INIT_STR(fmt), ##__VA_ARGS__);                        \
        _Pragma("GCC diagnostic pop")                                    \
    } while (0)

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

/* ------------------------------------------------------------------------
 * Entry-point validity: one test per record kind, whoever found the record.
 * Anchors are compared with memcmp over exactly 4 or 5 bytes.
 */

/* Any length field fits: an entry point declares at most 255 bytes. */
static const unsigned long DMI_ANY_ROOM = 0x100;

static bool_t __init dmi_eps_valid(const struct dmi_eps *eps)
{
    return !memcmp(eps->anchor, DMI_INIT_STR("_DMI_"), 5) && dmi_checksum(eps, sizeof(*eps));
}

/*
 * The fixed part is read at eps (a copy, or the record itself); the
 * checksum covers the record's first length bytes at whole, or, when whole
 * is null, at a mapping of them made here at phys (the EFI path, whose copy
 * came from an earlier mapping). room bounds length where the record lies
 * in a region. Returns the bytes summed, or null when the record is
 * invalid or its mapping was refused.
 */
static const void *__init smbios3_eps_valid(const struct smbios3_eps *eps, const void *whole, paddr_t phys,
                                            unsigned long room)
{
    if (memcmp(eps->anchor, DMI_INIT_STR("_SM3_"), 5) || eps->length < sizeof(*eps) || eps->length > room)
        return NULL;
    if (!whole)
        whole = __acpi_map_table(phys, eps->length);
    return whole && dmi_checksum(whole, eps->length) ? whole : NULL;
}

/* As smbios3_eps_valid, and the embedded DMI entry point (read at eps) must be valid too. */
static const void *__init smbios_eps_valid(const struct smbios_eps *eps, const void *whole, paddr_t phys)
{
    if (memcmp(eps->anchor, DMI_INIT_STR("_SM_"), 4) || eps->length < sizeof(*eps))
        return NULL;
    if (!whole)
        whole = __acpi_map_table(phys, eps->length);
    return whole && dmi_checksum(whole, eps->length) && dmi_eps_valid(&eps->dmi) ? whole : NULL;
}

/* ------------------------------------------------------------------------
 * Structure table walk.
 */

/*
 * 0x80 in the lowest zero byte of w (and possibly in bytes above it, where
 * a borrow runs on), 0 when no byte is zero: the lowest set bit is exact.
 */
static inline __attribute__((always_inline)) u64 dmi_has_zero(u64 w)
{
    return (w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL;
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
    /* The last offset at which a whole word lies inside the table. */
    const s64 words_end = static_cast<s64>(len) - 8;
    int i = 0;

    while ((num < 0 || i < num) && data + 4 <= static_cast<s64>(len)) {
        const struct dmi_header *dm = reinterpret_cast<const struct dmi_header *>(buf + data);

        data += dm->length;
        /*
         * Word at a time while eight bytes lie inside the table. A word
         * with no zero byte holds no double NUL starting in it: skip all
         * eight. Otherwise a double NUL starting at byte i < 7 leaves byte
         * i of w | w >> 8 zero; the lowest one is where the byte loop below
         * would stop. With none, the next word starts at byte 7, whose pair
         * this word does not settle.
         */
        while (data <= words_end) {
            u64 w;
            __builtin_memcpy(&w, buf + data, 8);
            if (!dmi_has_zero(w)) {
                data += 8;
                continue;
            }
            const u64 pairs = dmi_has_zero(w | w >> 8) & 0x0080808080808080ULL;
            if (pairs) {
                data += __builtin_ctzll(pairs) >> 3;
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
            dmi_printk("<2>DMI %d.%d present.\n", revision >> 4, revision & 0x0f);
        else if (!smbios.legacy)
            dmi_printk("<2>DMI present.\n");
    } else {
        const struct smbios3_eps *v3 = smbios.v3;
        base = v3->address;
        len = v3->max_size;
        num = -1;
        const int major = v3->major, minor = v3->minor;
        dmi_printk("<2>SMBIOS %d.%d present.\n", major, minor);
    }
    return dmi_table(base, len, num, decode);
}

/* ------------------------------------------------------------------------
 * Identity store.
 */

/* Owned heap copies, from the walk until dmi_end_boot. */
static char *dmi_ident[DMI_STRING_MAX] asm("dmi_ident") __initdata;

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
        dmi_printk("<0>dmi_save_ident: out of memory.\n");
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

void __init dmi_end_boot(void)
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

int __init dmi_check_system(const struct dmi_system_id *list)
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
        dmi_printk("<2>%s detected: acpi off\n", d->ident);
        disable_acpi();
    } else {
        dmi_printk("<2>Warning: DMI blacklist says broken, but acpi forced\n");
    }
    return 0;
}

static int __init force_acpi_ht(const struct dmi_system_id *d)
{
    if (!acpi_force) {
        dmi_printk("<2>%s detected: force use of acpi=ht\n", d->ident);
        disable_acpi();
        acpi_ht = 1;
    } else {
        dmi_printk("<2>Warning: acpi=force overrules DMI blacklist: acpi=ht\n");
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
    dmi_printk("<1>Toshiba with broken keyboard detected. If your keyboard sometimes "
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

/* The table's texts, with the table in the boot-time sections; not in the symbol table. */
#define DMI_TEXT(name, text) static const char name[] asm(".Ldmi_" #name) __initconst = text
DMI_TEXT(toshiba_4030cdt,   "Toshiba Satellite 4030cdt");
DMI_TEXT(s4030cdt,          "S4030CDT/4.3");
DMI_TEXT(intel_board,       "Intel board & BIOS");
DMI_TEXT(intel_corp,        "Intel Corp");
DMI_TEXT(ibm_thinkpad,      "IBM Thinkpad");
DMI_TEXT(ibm,               "IBM");
DMI_TEXT(thinkpad_2629h1g,  "2629H1G");
DMI_TEXT(fsc_t850,          "FSC Primergy T850");
DMI_TEXT(fujitsu_siemens,   "FUJITSU SIEMENS");
DMI_TEXT(primergy_t850,     "PRIMERGY T850");
DMI_TEXT(dell_gx240,        "DELL GX240");
DMI_TEXT(dell_computer,     "Dell Computer Corporation");
DMI_TEXT(optiplex_gx240,    "OptiPlex GX240");
DMI_TEXT(hp_visualize,      "HP VISUALIZE NT Workstation");
DMI_TEXT(hewlett_packard,   "Hewlett-Packard");
DMI_TEXT(compaq_w8000,      "Compaq Workstation W8000");
DMI_TEXT(compaq,            "Compaq");
DMI_TEXT(workstation_w8000, "Workstation W8000");
DMI_TEXT(asus_p4b266,       "ASUS P4B266");
DMI_TEXT(asustek,           "ASUSTeK Computer INC.");
DMI_TEXT(p4b266,            "P4B266");
DMI_TEXT(asus_p2b_ds,       "ASUS P2B-DS");
DMI_TEXT(p2b_ds,            "P2B-DS");
DMI_TEXT(asus_cur_dls,      "ASUS CUR-DLS");
DMI_TEXT(cur_dls,           "CUR-DLS");
DMI_TEXT(abit_bp6,          "ABIT i440BX-W83977");
DMI_TEXT(abit,              "ABIT <http://www.abit.com.tw>");
DMI_TEXT(i440bx_bp6,        "i440BX-W83977 (BP6)");
DMI_TEXT(ibm_bladecenter,   "IBM Bladecenter");
DMI_TEXT(bladecenter_hs20,  "IBM eServer BladeCenter HS20");
DMI_TEXT(ibm_x360,          "IBM eServer xSeries 360");
DMI_TEXT(eserver_x360,      "eServer xSeries 360");
DMI_TEXT(ibm_x330,          "IBM eserver xSeries 330");
DMI_TEXT(eserver_x330,      "eserver xSeries 330");
DMI_TEXT(ibm_x440,          "IBM eserver xSeries 440");
DMI_TEXT(eserver_x440,      "eserver xSeries 440");

#define DMI_ROW1(fn, id, s1, t1) \
    { fn, id, { DMI_MATCH(s1, t1), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL) }, NULL }
#define DMI_ROW2(fn, id, s1, t1, s2, t2) \
    { fn, id, { DMI_MATCH(s1, t1), DMI_MATCH(s2, t2), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL) }, NULL }

/* The "DMI blacklist": machines that need a workaround at boot. */
static struct dmi_system_id dmi_system_id[] asm("dmi_system_id") __initdata = {
    DMI_ROW1(broken_toshiba_keyboard, toshiba_4030cdt, DMI_PRODUCT_NAME, s4030cdt),
    DMI_ROW1(reset_videomode_after_s3, toshiba_4030cdt, DMI_PRODUCT_NAME, s4030cdt),
    DMI_ROW2(ich10_bios_quirk, intel_board, DMI_BOARD_VENDOR, intel_corp, DMI_BIOS_VENDOR, intel_corp),
    DMI_ROW2(dmi_disable_acpi, ibm_thinkpad, DMI_BOARD_VENDOR, ibm, DMI_BOARD_NAME, thinkpad_2629h1g),
    DMI_ROW2(force_acpi_ht, fsc_t850, DMI_SYS_VENDOR, fujitsu_siemens, DMI_PRODUCT_NAME, primergy_t850),
    DMI_ROW2(force_acpi_ht, dell_gx240, DMI_BOARD_VENDOR, dell_computer, DMI_BOARD_NAME, optiplex_gx240),
    DMI_ROW2(force_acpi_ht, hp_visualize, DMI_BOARD_VENDOR, hewlett_packard, DMI_PRODUCT_NAME, hp_visualize),
    DMI_ROW2(force_acpi_ht, compaq_w8000, DMI_SYS_VENDOR, compaq, DMI_PRODUCT_NAME, workstation_w8000),
    DMI_ROW2(force_acpi_ht, asus_p4b266, DMI_BOARD_VENDOR, asustek, DMI_BOARD_NAME, p4b266),
    DMI_ROW2(force_acpi_ht, asus_p2b_ds, DMI_BOARD_VENDOR, asustek, DMI_BOARD_NAME, p2b_ds),
    DMI_ROW2(force_acpi_ht, asus_cur_dls, DMI_BOARD_VENDOR, asustek, DMI_BOARD_NAME, cur_dls),
    DMI_ROW2(force_acpi_ht, abit_bp6, DMI_BOARD_VENDOR, abit, DMI_BOARD_NAME, i440bx_bp6),
    DMI_ROW2(force_acpi_ht, ibm_bladecenter, DMI_BOARD_VENDOR, ibm, DMI_BOARD_NAME, bladecenter_hs20),
    DMI_ROW2(force_acpi_ht, ibm_x360, DMI_BOARD_VENDOR, ibm, DMI_BOARD_NAME, eserver_x360),
    DMI_ROW2(force_acpi_ht, ibm_x330, DMI_BOARD_VENDOR, ibm, DMI_BOARD_NAME, eserver_x330),
    DMI_ROW2(force_acpi_ht, ibm_x440, DMI_BOARD_VENDOR, ibm, DMI_PRODUCT_NAME, eserver_x440),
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
 * The first 16-byte position from off (off itself included) below end
 * whose first byte is '_', or end. Both anchors start with '_', so no other
 * position can hold either record, and the scans test only that byte at
 * the others.
 */
static inline __attribute__((always_inline)) unsigned long dmi_next_candidate(const u8 *start, unsigned long off,
                                                                             unsigned long end)
{
    while (off < end && start[off] != '_')
        off += 16;
    return off;
}

/*
 * Legacy BIOS: one pass over every 16-byte position of the region. The
 * lowest valid record of each kind wins, and an SMBIOS 3 record is
 * preferred to a DMI one wherever each lies.
 */
static int __init dmi_iterate(dmi_decode_fn decode)
{
    const u8 *start = static_cast<const u8 *>(__maddr_to_virt(DMI_REGION_START));
    struct dmi_eps dmi;
    struct smbios3_eps smbios3;
    /*
     * A candidate is found while its marker (dmi.size, smbios3.length) is
     * non-zero; the flags say the same from registers.
     */
    bool have_dmi = false, have_smbios3 = false;

    /* off + 16 <= size on every step, so the 15-byte DMI copy stays inside. */
    for (unsigned long off = dmi_next_candidate(start, 0, DMI_REGION_SIZE); off < DMI_REGION_SIZE;
         off = dmi_next_candidate(start, off + 16, DMI_REGION_SIZE)) {
        const u8 *p = start + off;

        if (!have_dmi) {
            __builtin_memcpy(&dmi, p, sizeof(dmi));
            /* A sound record whose size is 0 does not count as found. */
            have_dmi = dmi_eps_valid(&dmi) && dmi.size;
        }
        if (!have_smbios3 && off <= DMI_REGION_SIZE - sizeof(smbios3)) {
            __builtin_memcpy(&smbios3, p, sizeof(smbios3));
            /* The checksum reads the region in place: length may exceed the copy. */
            have_smbios3 = smbios3_eps_valid(&smbios3, p, 0, DMI_REGION_SIZE - off);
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
            smbios.v3 = static_cast<const struct smbios3_eps *>(smbios3_eps_valid(&eps, NULL, efi.smbios3,
                                                                                  DMI_ANY_ROOM));
            if (smbios.v3) {
                ret = _dmi_iterate(NULL, smbios, decode);
                if (!ret)
                    return 0;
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
    smbios.legacy = static_cast<const struct smbios_eps *>(smbios_eps_valid(&eps, NULL, efi.smbios));
    if (!smbios.legacy)
        return -1;

    dmi_printk("<2>SMBIOS %d.%d present.\n", eps.major, eps.minor);
    return _dmi_iterate(&eps.dmi, smbios, decode);
}

void __init dmi_scan_machine(void)
{
    const int ret = efi_enabled ? dmi_efi_iterate(dmi_decode) : dmi_iterate(dmi_decode);

    if (ret == 0)
        dmi_check_system(dmi_system_id);
    else
        dmi_printk("<2>DMI not present.\n");
}

/* ------------------------------------------------------------------------
 * BIOS date.
 */

/*
 * month/day/year with a two- or four-digit year. Numbers are judged by
 * the whole value read, so a value too large for an int never passes as
 * a small one.
 */
bool_t __init dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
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

static u64 efi_smbios3_address asm("efi_smbios3_address") __initdata;
static u32 efi_smbios3_size asm("efi_smbios3_size") __initdata;
static u32 efi_dmi_address asm("efi_dmi_address") __initdata;
static u32 efi_dmi_size asm("efi_dmi_size") __initdata;

/* The caller guarantees each entry point is readable for its declared length. */
void __init dmi_efi_get_table(const void *smbios, const void *smbios3)
{
    const struct smbios3_eps *v3 = static_cast<const struct smbios3_eps *>(smbios3);
    if (v3 && smbios3_eps_valid(v3, v3, 0, DMI_ANY_ROOM)) {
        efi_smbios3_address = v3->address;
        efi_smbios3_size = v3->max_size;
        return;
    }

    const struct smbios_eps *eps = static_cast<const struct smbios_eps *>(smbios);
    if (eps && smbios_eps_valid(eps, eps, 0)) {
        efi_dmi_address = eps->dmi.address;
        efi_dmi_size = eps->dmi.size;
    }
}

const char *__init dmi_get_table(paddr_t *base, u32 *len)
{
    /* Kinds handed out so far. EFI: 0x1 SMBIOS 3, 0x2 DMI; legacy: 0x1 DMI, 0x2 SMBIOS 3. */
    static u32 instance asm("instance") __initdata;

    if (efi_enabled) {
        if (efi_smbios3_size && !(instance & 1)) {
            instance |= 1;
            *base = efi_smbios3_address;
            *len = efi_smbios3_size;
            return DMI_INIT_STR("SMBIOSv3");
        }
        if (efi_dmi_size && !(instance & 2)) {
            instance |= 2;
            *base = efi_dmi_address;
            *len = efi_dmi_size;
            return DMI_INIT_STR("DMI");
        }
        return NULL;
    }

    const u8 *start = static_cast<const u8 *>(__maddr_to_virt(DMI_REGION_START));
    /* Positions with room for a DMI record: all but none, as in the boot-time scan. */
    const unsigned long end = DMI_REGION_SIZE - sizeof(struct dmi_eps) + 1;
    for (unsigned long off = dmi_next_candidate(start, 0, end); off < end;
         off = dmi_next_candidate(start, off + 16, end)) {
        const u8 *p = start + off;
        const unsigned long room = DMI_REGION_SIZE - off;

        if (!(instance & 1)) {
            struct dmi_eps eps;
            __builtin_memcpy(&eps, p, sizeof(eps));
            if (dmi_eps_valid(&eps)) {
                instance |= 1;
                *base = eps.address;
                *len = eps.size;
                return DMI_INIT_STR("DMI");
            }
        }
        if (!(instance & 2) && room >= sizeof(struct smbios3_eps)) {
            struct smbios3_eps eps;
            __builtin_memcpy(&eps, p, sizeof(eps));
            if (smbios3_eps_valid(&eps, p, 0, room)) {
                instance |= 2;
                *base = eps.address;
                *len = eps.max_size;
                return DMI_INIT_STR("SMBIOSv3");
            }
        }
    }
    return NULL;
}

}  /* extern "C" */
