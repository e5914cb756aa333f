/* Firmware-identity service: the interface for the rest of the host. Valid C and C++. */
#ifndef DMI_H
#define DMI_H

#include "types.h"

/* Identity slots; DMI_NONE in a criterion means "no criterion". */
enum dmi_field {
    DMI_NONE,
    DMI_BIOS_VENDOR,
    DMI_BIOS_VERSION,
    DMI_BIOS_DATE,
    DMI_SYS_VENDOR,
    DMI_PRODUCT_NAME,
    DMI_PRODUCT_VERSION,
    DMI_BOARD_VENDOR,
    DMI_BOARD_NAME,
    DMI_BOARD_VERSION,
    DMI_STRING_MAX
};

/* One criterion: substr must occur in slot (case-sensitive). */
struct dmi_strmatch {
    u8 slot;
    const char *substr;
};

/* One table row; a table ends with a row whose ident is null. */
struct dmi_system_id {
    /* Non-zero return stops the walk over the table. */
    int (*callback)(const struct dmi_system_id *);
    const char *ident;
    struct dmi_strmatch matches[4];
    void *driver_data;
};

#define DMI_MATCH(a, b) { (a), (b) }

DMI_EXTERN_C_BEGIN

/* Boot: find the entry point, fill the identity, apply built-in quirks. */
void dmi_scan_machine(void);
/* Runs the action of each matching row; returns how many were counted. */
int dmi_check_system(const struct dmi_system_id *list);
/* True when the slot holds a string; outputs may be null. */
bool_t dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
/* EFI start-up: record the table the firmware's entry points describe. */
void dmi_efi_get_table(const void *smbios, const void *smbios3);
/* Each kind of table once: "SMBIOSv3" or "DMI", then null. */
const char *dmi_get_table(paddr_t *base, u32 *len);
/* Releases the identity strings; nothing is called after it. */
void dmi_end_boot(void);

DMI_EXTERN_C_END

#endif
