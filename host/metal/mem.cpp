/*
 * Bare-metal host: memcpy, memset, memmove. A file of their own, so an image
 * whose runtime library already has them can leave this object out.
 * String instructions: a loop here could be turned back into a call to itself.
 */
#include <string.h>

extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    void *d = dst;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

extern "C" void *memset(void *dst, int c, size_t n)
{
    void *d = dst;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

extern "C" void *memmove(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    // Overlap with the destination above: copy downwards from the last byte.
    d += n - 1;
    s += n - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dst;
}
