/* Host services: the boot-time heap. */
#ifndef DMI_XMALLOC_H
#define DMI_XMALLOC_H

#include "types.h"

DMI_EXTERN_C_BEGIN

/* A block of at least size bytes aligned to align, or null. */
void *_xmalloc(unsigned long size, unsigned long align);
/* Releases a block from _xmalloc; null is accepted. */
void xfree(void *p);

DMI_EXTERN_C_END

#endif
