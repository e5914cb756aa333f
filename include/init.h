/* Boot-time section markers: a host may discard these sections once boot is over. */
#ifndef DMI_INIT_H
#define DMI_INIT_H

#define __init __attribute__((__section__(".init.text"), __cold__))
#define __initdata __attribute__((__section__(".init.data")))
#define __initconst __attribute__((__section__(".init.rodata")))

#endif
