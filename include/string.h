/* Host services: string and memory routines. */
#ifndef DMI_STRING_H
#define DMI_STRING_H

#include "types.h"

DMI_EXTERN_C_BEGIN

size_t strlen(const char *s);
int memcmp(const void *a, const void *b, size_t n);
char *strstr(const char *haystack, const char *needle);
char *strrchr(const char *s, int c);
/* Copies at most size - 1 bytes and always terminates (size > 0). */
size_t strlcpy(char *dst, const char *src, size_t size);

/* The compiler may emit calls to these for record copies. */
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);

DMI_EXTERN_C_END

#endif
