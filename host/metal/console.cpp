/* Bare-metal host: the first serial port and the formatter behind printk. */
#include "internal.h"

namespace metal {

namespace {

// Drives the first serial port by polling and turns numbers and printf-style formats into text.
// The console functions send each character straight to the UART through console_putc, while
// format writes into a caller's buffer through Out. Both paths share put_number, which takes the
// destination as a callable. console_init has to run first for the line settings to hold.
constexpr u16 kCom1 = 0x3F8;
constexpr u16 kLineStatus = kCom1 + 5;
constexpr u8 kTransmitEmpty = 0x20;

}  // namespace

void console_init()
{
    port_out8(kCom1 + 1, 0x00);  // no interrupts
    // While this bit is set, offsets 0 and 1 hold the divisor's low and high byte, here 1. Writing
    // 0x03 to the same register clears the bit, so offset 0 carries data again.
    port_out8(kCom1 + 3, 0x80);  // divisor latch
    port_out8(kCom1 + 0, 0x01);  // 115200 baud
    port_out8(kCom1 + 1, 0x00);
    port_out8(kCom1 + 3, 0x03);  // 8 bits, no parity, one stop bit
    port_out8(kCom1 + 2, 0xC7);  // FIFO on, cleared
    port_out8(kCom1 + 4, 0x03);  // DTR, RTS
}

void console_putc(char c)
{
    // Bounded: a missing UART reads all-ones, which says "empty" at once.
    for (int i = 0; i < 100000 && !(port_in8(kLineStatus) & kTransmitEmpty); i++)
        asm volatile("pause");
    // Sent even when the wait ran out, so a stuck port costs time and perhaps characters but never
    // hangs the host.
    port_out8(kCom1, static_cast<u8>(c));
}

void console_write(const char *s, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        console_putc(s[i]);
}

void console_puts(const char *s)
{
    while (*s)
        console_putc(*s++);
}

namespace {

// The one number printer: v in `base`, at least `min` digits, each handed to put.
template <class Put>
void put_number(unsigned long long v, unsigned base, int min, Put put)
{
    // Enough for 64 bits in base 2; `min` must not exceed 64 either, which is why console_hex caps
    // it.
    char digits[64];
    int n = 0;
    // Digits come out lowest first and are handed over in reverse. The body runs before the test,
    // so zero still prints "0".
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v || n < min);
    while (n)
        put(digits[--n]);
}

}  // namespace

void console_dec(u64 v) { put_number(v, 10, 1, console_putc); }

void console_hex(u64 v, int digits)
{
    console_puts("0x");
    put_number(v, 16, digits < 64 ? digits : 64, console_putc);
}

void console_span(const char *s, unsigned long len)
{
    for (unsigned long i = 0; i < len && i < 64; i++)
        console_putc(s[i] >= 0x20 && s[i] < 0x7f ? s[i] : '?');
}

namespace {

struct Out {
    char *buf;
    unsigned long size;
    unsigned long n = 0;
    void put(char c)
    {
        // Keeps the last byte for the terminator, while n counts dropped characters too. With size
        // 4, "hello" stores "hel" and n ends at 5.
        if (n + 1 < size)
            buf[n] = c;
        n++;
    }
};

void put_unsigned(Out &o, unsigned long long v, unsigned base)
{
    put_number(v, base, 1, [&](char c) { o.put(c); });
}

}  // namespace

int format(char *buf, unsigned long size, const char *fmt, __builtin_va_list ap)
{
    Out o{buf, size};
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        const char *start = p++;
        int longs = 0;
        while (*p == 'l' && longs < 2) {
            longs++;
            p++;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            long long v = longs == 2 ? __builtin_va_arg(ap, long long)
                        : longs == 1 ? __builtin_va_arg(ap, long)
                                     : __builtin_va_arg(ap, int);
            // Negated as unsigned, because the most negative value has no positive signed
            // counterpart.
            unsigned long long mag = static_cast<unsigned long long>(v);
            if (v < 0) {
                o.put('-');
                mag = 0 - mag;
            }
            put_unsigned(o, mag, 10);
            break;
        }
        case 'u':
        case 'x': {
            unsigned long long v = longs == 2 ? __builtin_va_arg(ap, unsigned long long)
                                 : longs == 1 ? __builtin_va_arg(ap, unsigned long)
                                              : __builtin_va_arg(ap, unsigned int);
            put_unsigned(o, v, *p == 'x' ? 16 : 10);
            break;
        }
        case 'p':
            o.put('0');
            o.put('x');
            put_unsigned(o, reinterpret_cast<unsigned long>(__builtin_va_arg(ap, void *)), 16);
            break;
        case 's': {
            const char *s = __builtin_va_arg(ap, const char *);
            for (s = s ? s : "(null)"; *s; s++)
                o.put(*s);
            break;
        }
        case 'c':
            o.put(static_cast<char>(__builtin_va_arg(ap, int)));
            break;
        case '%':
            o.put('%');
            break;
        // No argument is consumed here: "%5d" prints as written, and the next conversion reads the
        // value meant for it.
        default:
            // Unknown conversion: shown as written, so the line shows the fault.
            for (const char *q = start; q <= p && *q; q++)
                o.put(*q);
            // The format ended right after '%' or its l's; stepping back lets the loop's p++ land
            // on the NUL instead of passing it.
            if (!*p)
                p--;
            break;
        }
    }
    if (size)
        buf[o.n < size ? o.n : size - 1] = 0;
    return static_cast<int>(o.n);
}

}  // namespace metal

extern "C" void metal_console_write(const char *s) { metal::console_puts(s); }
extern "C" void metal_console_dec(u64 v) { metal::console_dec(v); }
extern "C" void metal_console_hex(u64 v, int digits) { metal::console_hex(v, digits); }
extern "C" void metal_console_span(const char *s, unsigned long len) { metal::console_span(s, len); }
