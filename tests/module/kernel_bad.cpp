// An object the kernel-line check must refuse on every count: built with
// the toolchain's defaults, it has SSE code, unwind tables, a literal in
// .rodata, a call into the C library, a plain indirect call and a function
// reached through a pointer without a landing pad.
extern "C" int printk(const char *fmt, ...);
extern "C" void *malloc(unsigned long n);

static int scaled(int x) { return x + 1; }
int (*volatile kernel_bad_hook)(int) = scaled;

extern "C" double kernel_bad_scale(double x)
{
    return x * 1.5;
}

extern "C" int kernel_bad_call(int x)
{
    printk("kernel_bad %d\n", x);
    return kernel_bad_hook(x) + (malloc(16) != nullptr);
}
