/* Fixed-width types shared by the module and every host. Valid C and C++. */
#ifndef DMI_TYPES_H
#define DMI_TYPES_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed int s32;
typedef signed long long s64;

typedef u64 paddr_t;
typedef u8 bool_t;

/* x86-64: the same type the C library uses, so both declarations agree. */
typedef unsigned long size_t;

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#ifdef __cplusplus
#define DMI_EXTERN_C_BEGIN extern "C" {
#define DMI_EXTERN_C_END }
#else
#define DMI_EXTERN_C_BEGIN
#define DMI_EXTERN_C_END
#endif

#endif
