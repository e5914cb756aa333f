/* Host data: what the EFI start-up code was handed by the firmware. */
#ifndef DMI_EFI_H
#define DMI_EFI_H

#include "types.h"

/* All-ones in a field means the firmware offered no such table. */
#define EFI_INVALID_TABLE_ADDR (~0ULL)

DMI_EXTERN_C_BEGIN

struct efi {
    u64 mps;
    u64 acpi;
    u64 acpi20;
    u64 smbios;
    u64 smbios3;
};

extern struct efi efi;
/* True when the host was started through EFI firmware; read only. */
extern bool_t efi_enabled;

DMI_EXTERN_C_END

#endif
