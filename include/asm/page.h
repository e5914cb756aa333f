/* Host services: address translation and the boot trampoline. */
#ifndef DMI_ASM_PAGE_H
#define DMI_ASM_PAGE_H

#include "../types.h"

DMI_EXTERN_C_BEGIN

/* Pointer into the host's direct map for a machine (physical) address. */
void *__maddr_to_virt(unsigned long ma);
/* Machine address of a pointer into the host image or the direct map. */
unsigned long __virt_to_maddr(const void *va);

/*
 * The trampoline image lives in the host image; its working copy lies at
 * trampoline_phys. video_flags is a word inside the image, so the same
 * offset inside the copy holds the copy's word.
 */
extern char trampoline_start[];
extern unsigned long trampoline_phys;
extern u32 video_flags;

DMI_EXTERN_C_END

#endif
