/* The tables dmiscan export-c wrote for fleet.match and escapes.match,
   compiled as C11 with -pedantic against the module's header. */
#include "exported_tables.c"

/* The callback export-c declares static, defined here as a driver would. */
int audit_export_record(const struct dmi_system_id *d);
static int audit_export_hit(const struct dmi_system_id *id) { return audit_export_record(id); }
int (*audit_export_callback(void))(const struct dmi_system_id *) { return audit_export_hit; }

const struct dmi_system_id *audit_exported_fleet(void) { return fleet_dmi_table; }
const struct dmi_system_id *audit_exported_escapes(void) { return escapes_dmi_table; }
