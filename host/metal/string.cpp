/* Bare-metal host: the string routines and number parsing the module calls. */
#include <lib.h>
#include <string.h>

// Byte-by-byte versions of the C string calls, with no allocation and no shared state. strstr
// builds on strlen and memcmp, and strlcpy on strlen, so a change to either helper reaches its
// callers. String arguments must end in a zero byte, since nothing else stops the scans.
extern "C" size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

extern "C" char *strstr(const char *haystack, const char *needle)
{
    const size_t n = strlen(needle);
    for (const char *p = haystack;; p++) {
        // Never reads past the haystack's terminator, because memcmp stops at the first differing
        // byte. An empty needle matches at once.
        if (memcmp(p, needle, n) == 0)
            return const_cast<char *>(p);
        if (!*p)
            return nullptr;
    }
}

extern "C" char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    const char ch = static_cast<char>(c);
    for (;; s++) {
        // Compared before the end check, so searching for 0 finds the terminator.
        if (*s == ch)
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}

extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
{
    const size_t len = strlen(src);
    if (size) {
        // Size 4 with "abcdef" stores "abc" and still returns 6, which shows the caller the cut.
        const size_t n = len < size - 1 ? len : size - 1;
        for (size_t i = 0; i < n; i++)
            dst[i] = src[i];
        dst[n] = 0;
    }
    return len;
}

extern "C" unsigned long simple_strtoul(const char *cp, const char **endp, unsigned int base)
{
    unsigned long v = 0;
    for (;; cp++) {
        unsigned digit;
        if (*cp >= '0' && *cp <= '9')
            digit = static_cast<unsigned>(*cp - '0');
        else if (*cp >= 'a' && *cp <= 'z')
            digit = static_cast<unsigned>(*cp - 'a') + 10;
        else if (*cp >= 'A' && *cp <= 'Z')
            digit = static_cast<unsigned>(*cp - 'A') + 10;
        else
            break;
        // "1F" gives 1 * 16 + 15 = 31 in base 16; in base 10 it gives 1 and endp is left at the F.
        if (digit >= base)
            break;
        v = v * base + digit;
    }
    if (endp)
        *endp = cp;
    return v;
}
