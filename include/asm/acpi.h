/* Host services: boot-time table mappings and the ACPI policy flags. */
#ifndef DMI_ASM_ACPI_H
#define DMI_ASM_ACPI_H

#include "../types.h"

DMI_EXTERN_C_BEGIN

/*
 * Readable bytes [phys, phys + size), or null. Valid until the next call;
 * never unmapped.
 */
void *__acpi_map_table(paddr_t phys, unsigned long size);

extern bool_t acpi_force;    /* read: the user asked for ACPI whatever the quirks say */
extern bool_t acpi_disabled; /* written */
extern bool_t acpi_noirq;    /* written */
extern bool_t acpi_ht;       /* written */

DMI_EXTERN_C_END

#endif
