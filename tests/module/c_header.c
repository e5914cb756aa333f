/* The public header as C code uses it: a table of known machines with an
 * action, matched against the identity through dmi_check_system. */
#include <stddef.h>

#include "dmi.h"

/* The record layout C and C++ callers share. */
_Static_assert(offsetof(struct dmi_strmatch, slot) == 0, "slot first");
_Static_assert(offsetof(struct dmi_strmatch, substr) == 8, "substr naturally aligned");
_Static_assert(sizeof(struct dmi_strmatch) == 16, "strmatch size");
_Static_assert(offsetof(struct dmi_system_id, callback) == 0, "callback first");
_Static_assert(offsetof(struct dmi_system_id, ident) == 8, "ident");
_Static_assert(offsetof(struct dmi_system_id, matches) == 16, "matches");
_Static_assert(offsetof(struct dmi_system_id, driver_data) == 80, "driver_data");
_Static_assert(sizeof(struct dmi_system_id) == 88, "system_id size");
_Static_assert(DMI_STRING_MAX == 10, "ten slots");

static int c_calls;
static const char *c_last;

static int c_found(const struct dmi_system_id *d)
{
    c_calls++;
    c_last = d->ident;
    return 0;
}

static int c_flag = 7;

static const struct dmi_system_id c_table[] = {
    {c_found, "C: Acme widget",
     {DMI_MATCH(DMI_SYS_VENDOR, "Acme"), DMI_MATCH(DMI_PRODUCT_NAME, "Widget"), DMI_MATCH(DMI_NONE, NULL),
      DMI_MATCH(DMI_NONE, NULL)},
     &c_flag},
    {c_found, "C: other vendor",
     {DMI_MATCH(DMI_SYS_VENDOR, "Other"), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL),
      DMI_MATCH(DMI_NONE, NULL)},
     NULL},
    {NULL, "C: any board",
     {DMI_MATCH(DMI_BOARD_NAME, ""), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL)},
     NULL},
    {NULL, NULL, {DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL), DMI_MATCH(DMI_NONE, NULL)},
     NULL},
};

/* Matches the C table; reports the count, the actions run and the last one's name. */
int c_header_check(int *calls, const char **last)
{
    int count;
    c_calls = 0;
    c_last = NULL;
    count = dmi_check_system(c_table);
    *calls = c_calls;
    *last = c_last;
    return count;
}

/* The date through the C declaration. */
int c_header_year(void)
{
    int year = -1;
    if (!dmi_get_date(DMI_BIOS_DATE, &year, NULL, NULL))
        return -2;
    return year;
}
