/*
 * Legacy boot image: Multiboot entry in 32-bit protected mode, a check that
 * the CPU has long mode, identity map of the low 4 GiB with 2 MiB pages,
 * switch to long mode, call legacy_main.
 *
 * The header's address fields (flags bit 16) tell the loader where the
 * image goes, so it takes this ELF64 file as it is.
 */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00010003   /* page-aligned modules, memory info, address fields valid */
#define COM1 0x3F8
#define EXIT_PORT 0xF4          /* QEMU's isa-debug-exit */
#define EXIT_CPU 0x14           /* METAL_EXIT_CPU in host/metal/metal.h */

    .section .multiboot, "a"
    .balign 4
multiboot_header:
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)
    .long multiboot_header      /* header_addr */
    .long __image_start         /* load_addr */
    .long __load_end            /* load_end_addr: file bytes end here */
    .long __bss_end             /* bss_end_addr */
    .long _start                /* entry_addr */

    .section .bss.boot, "aw", @nobits
    .balign 4096
pml4:   .skip 4096
pdpt:   .skip 4096
pd:     .skip 4 * 4096          /* four directories: 4 x 512 x 2 MiB = 4 GiB */
    .balign 16
stack:  .skip 32768
stack_top:

    .section .rodata.boot, "a"
no_long_mode_line:
    .asciz "legacy: this CPU has no long mode (CPUID 0x80000001 EDX bit 29 clear); the image needs an x86-64 CPU, e.g. qemu -cpu qemu64\n"
no_cpuid_line:
    .asciz "legacy: this CPU has no CPUID instruction, so no long mode; the image needs an x86-64 CPU, e.g. qemu -cpu qemu64\n"
    .balign 16
gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF    /* 0x08: 64-bit code */
    .quad 0x00CF92000000FFFF    /* 0x10: data */
gdt_end:
gdt_ptr:
    .word gdt_end - gdt - 1
    .quad gdt

    .section .text.boot, "ax"
    .code32
    .globl _start
_start:
    cli
    cld
    movl %eax, %ebp             /* loader magic; %ebx holds the information block */

    /* Zero .bss (page tables and stack included): the loader need not. */
    movl $__bss_start, %edi
    movl $__bss_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb

    movl $stack_top, %esp

    /*
     * Long mode, or one line on COM1 and a failure exit: a CPU without it
     * would fault on the switch and reset the machine without a word.
     * CPUID exists when EFLAGS.ID (bit 21) can be flipped. CPUID writes
     * %ebx, which holds the information block.
     */
    pushl %ebx
    pushfl
    popl %eax
    movl %eax, %ecx
    xorl $0x200000, %eax
    pushl %eax
    popfl
    pushfl
    popl %eax
    pushl %ecx
    popfl
    xorl %ecx, %eax
    movl $no_cpuid_line, %esi
    testl $0x200000, %eax
    jz no_long_mode
    movl $0x80000000, %eax
    cpuid
    movl $no_long_mode_line, %esi
    cmpl $0x80000001, %eax
    jb no_long_mode
    movl $0x80000001, %eax
    cpuid
    testl $(1 << 29), %edx
    jz no_long_mode
    popl %ebx

    /* PML4[0] -> PDPT; PDPT[0..3] -> the four directories. */
    movl $pdpt, %eax
    orl $0x3, %eax
    movl %eax, pml4
    movl $pd, %eax
    orl $0x3, %eax
    movl $pdpt, %edi
    movl $4, %ecx
1:  movl %eax, (%edi)
    addl $4096, %eax
    addl $8, %edi
    loop 1b

    /* 2048 entries of 2 MiB: present, writable, large page. */
    movl $pd, %edi
    movl $0x83, %eax
    xorl %edx, %edx             /* high half of the physical address */
    movl $2048, %ecx
2:  movl %eax, (%edi)
    movl %edx, 4(%edi)
    addl $0x200000, %eax
    adcl $0, %edx
    addl $8, %edi
    loop 2b

    movl $pml4, %eax
    movl %eax, %cr3
    movl %cr4, %eax
    orl $0x20, %eax             /* PAE */
    movl %eax, %cr4
    movl $0xC0000080, %ecx      /* EFER */
    rdmsr
    orl $0x100, %eax            /* LME */
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax       /* PG, PE */
    movl %eax, %cr0

    lgdt gdt_ptr
    ljmp $0x08, $long_mode

    .code64
long_mode:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    xorw %ax, %ax
    movw %ax, %fs
    movw %ax, %gs
    movq $stack_top, %rsp
    movl %ebp, %edi             /* legacy_main(magic, info) */
    movl %ebx, %esi
    call legacy_main
3:  cli
    hlt
    jmp 3b

/*
 * No long mode: the line at %esi on COM1 (115200 8N1, polled), then
 * isa-debug-exit; without that device the machine halts.
 */
    .code32
no_long_mode:
    movw $COM1 + 1, %dx
    movb $0x00, %al             /* no interrupts */
    outb %al, %dx
    movw $COM1 + 3, %dx
    movb $0x80, %al             /* divisor latch */
    outb %al, %dx
    movw $COM1 + 0, %dx
    movb $0x01, %al             /* 115200 baud */
    outb %al, %dx
    movw $COM1 + 1, %dx
    movb $0x00, %al
    outb %al, %dx
    movw $COM1 + 3, %dx
    movb $0x03, %al             /* 8N1 */
    outb %al, %dx
4:  movb (%esi), %bl
    testb %bl, %bl
    jz 6f
    movl $100000, %ecx          /* bounded: a missing UART reads all-ones */
    movw $COM1 + 5, %dx
5:  inb %dx, %al
    testb $0x20, %al
    jnz 7f
    pause
    loop 5b
7:  movw $COM1, %dx
    movb %bl, %al
    outb %al, %dx
    incl %esi
    jmp 4b
6:  movw $EXIT_PORT, %dx
    movb $EXIT_CPU, %al
    outb %al, %dx
8:  cli
    hlt
    jmp 8b
    .code64

    .section .note.GNU-stack, "", @progbits
