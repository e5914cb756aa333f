/* An object the symbol check must refuse: it calls the C library's malloc. */
#include <stdlib.h>
#include <string.h>

void *symbols_bad(const void *src, unsigned long n)
{
    void *p = malloc(n);
    if (p)
        memcpy(p, src, n);
    return p;
}
