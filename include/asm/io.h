/* Host services: port I/O. */
#ifndef DMI_ASM_IO_H
#define DMI_ASM_IO_H

#include "../types.h"

DMI_EXTERN_C_BEGIN

u32 inl(u16 port);
void outl(u32 value, u16 port);

DMI_EXTERN_C_END

#endif
