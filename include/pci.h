/* Host services: PCI configuration space. */
#ifndef DMI_PCI_H
#define DMI_PCI_H

#include "types.h"

DMI_EXTERN_C_BEGIN

u16 pci_conf_read16(unsigned int seg, unsigned int bus, unsigned int dev,
                    unsigned int func, unsigned int reg);

DMI_EXTERN_C_END

#endif
