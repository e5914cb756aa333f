/*
 * Bare-metal host: the processor state it owns. A copy of the loader's GDT
 * (same selectors, inside the image, so the strict address space keeps it
 * mapped), an IDT whose 32 exception vectors report through metal_fault,
 * a stack inside the image, and the firmware's own state kept for the way
 * back (metal_restore_firmware).
 */
#include <string.h>

#include "internal.h"

extern "C" char metal_isr_table[];

// Exception entry points, one per vector 0..31, 16 bytes apart. Vectors
// without an error code push a zero in its place.
asm(R"(
    .pushsection .text.metal_isr, "ax", @progbits
    .balign 16
    .globl metal_isr_table
    .hidden metal_isr_table
metal_isr_table:
    .irp vec, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .balign 16
    .if (\vec == 8) || (\vec >= 10 && \vec <= 14) || (\vec == 17) || (\vec == 21) || (\vec == 29) || (\vec == 30)
    .else
    pushq $0
    .endif
    pushq $\vec
    jmp metal_isr_common
    .endr
metal_isr_common:
    movq (%rsp), %rdi           /* vector */
    movq 8(%rsp), %rsi          /* error code */
    movq 16(%rsp), %rdx         /* faulting rip */
    andq $-16, %rsp
    call metal_fault
    .popsection

    .pushsection .text.metal_stack, "ax", @progbits
    .globl metal_run_on_host_stack
    .type metal_run_on_host_stack, @function
metal_run_on_host_stack:        /* (fn, arg): fn(arg) on the host's stack */
    pushq %rbp
    movq %rsp, %rbp
    leaq metal_stack_top(%rip), %rsp
    movq %rdi, %rax
    movq %rsi, %rdi
    call *%rax
    movq %rbp, %rsp
    popq %rbp
    ret
    .size metal_run_on_host_stack, . - metal_run_on_host_stack
    .popsection

    .pushsection .bss.metal_stack, "aw", @nobits
    .balign 16
    .skip 65536
    .hidden metal_stack_top
metal_stack_top:
    .popsection
)");

namespace metal {

namespace {

struct __attribute__((packed)) Gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type;
    u16 offset_mid;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(Gate) == 16);

struct __attribute__((packed)) Pointer {
    u16 limit;
    u64 base;
};
static_assert(sizeof(Pointer) == 10);

Gate idt[32];
alignas(16) u8 gdt[4096];

// No image runs constructors: zero-initialized data only.
struct Saved {
    bool taken;
    Pointer gdtr, idtr;
    u64 cr3;
};
constinit Saved firmware = {};

}  // namespace

void cpu_init()
{
    asm volatile("cli");
    Pointer gdtr, idtr;
    asm volatile("sgdt %0" : "=m"(gdtr));
    if (gdtr.base == reinterpret_cast<u64>(gdt))
        return;  // done already
    asm volatile("sidt %0" : "=m"(idtr));
    u64 cr3;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    firmware = {true, gdtr, idtr, cr3};

    const unsigned long bytes = gdtr.limit + 1ul;
    if (bytes > sizeof gdt) {
        console_puts("metal: the loader's GDT is larger than 4 KiB; cannot copy it\n");
        metal_poweroff(METAL_EXIT_SETUP);
    }
    memcpy(gdt, reinterpret_cast<const void *>(gdtr.base), bytes);
    const Pointer mine_gdt = {gdtr.limit, reinterpret_cast<u64>(gdt)};
    asm volatile("lgdt %0" : : "m"(mine_gdt));

    u16 cs;
    asm volatile("mov %%cs, %0" : "=r"(cs));
    for (unsigned v = 0; v < 32; v++) {
        const u64 entry = reinterpret_cast<u64>(metal_isr_table) + 16 * v;
        idt[v] = {static_cast<u16>(entry), cs, 0, 0x8E, static_cast<u16>(entry >> 16),
                  static_cast<u32>(entry >> 32), 0};
    }
    const Pointer mine_idt = {sizeof idt - 1, reinterpret_cast<u64>(idt)};
    asm volatile("lidt %0" : : "m"(mine_idt));
}

}  // namespace metal

extern "C" void metal_cpu_init(void) { metal::cpu_init(); }

extern "C" void metal_restore_firmware(void)
{
    using metal::firmware;
    if (!firmware.taken)
        return;
    asm volatile("mov %0, %%cr3" : : "r"(firmware.cr3) : "memory");
    asm volatile("lgdt %0" : : "m"(firmware.gdtr));
    asm volatile("lidt %0" : : "m"(firmware.idtr));
    firmware.taken = false;
}

extern "C" void metal_fault(u64 vector, u64 error, u64 rip)
{
    // A fault while reporting one: no second line, and no loop of them.
    static bool reporting;
    if (reporting)
        metal_poweroff(METAL_EXIT_FAULT);
    reporting = true;
    if (vector == 14) {
        u64 cr2;
        asm volatile("mov %%cr2, %0" : "=r"(cr2));
        metal::describe_page_fault(cr2, error, rip);
        metal_poweroff(METAL_EXIT_PAGE_FAULT);
    }
    metal::console_puts("metal: CPU exception ");
    metal::console_dec(vector);
    metal::console_puts(" error ");
    metal::console_hex(error);
    metal::console_puts(" at ");
    metal::console_hex(rip);
    metal::console_puts("\n");
    metal_poweroff(METAL_EXIT_FAULT);
}
