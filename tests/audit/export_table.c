/* The tables dmiscan export-c wrote for fleet.match and escapes.match,
   compiled as C11 with -pedantic against the module's header. */
#include "dmi.h"

#include "exported_tables.c"

const struct dmi_system_id *audit_exported_fleet(void) { return fleet_dmi_table; }
const struct dmi_system_id *audit_exported_escapes(void) { return escapes_dmi_table; }
