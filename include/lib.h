/* Host services: logging and number parsing. */
#ifndef DMI_LIB_H
#define DMI_LIB_H

#include "types.h"

DMI_EXTERN_C_BEGIN

/* One log line per call; fmt starts with a severity tag "<0>".."<2>". */
int printk(const char *fmt, ...) __attribute__((__format__(__printf__, 1, 2)));

/* Value of the leading digits (0 if none); *endp is the first byte not used. */
unsigned long simple_strtoul(const char *cp, const char **endp, unsigned int base);

DMI_EXTERN_C_END

#endif
