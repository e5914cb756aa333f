/*
 * Bare-metal host: the thunks a kernel provides for code built with the
 * kernel line (-mindirect-branch=thunk-extern -mfunction-return=thunk-extern
 * -mindirect-branch-register), so the boot images run that very object.
 * Indirect branches go through a retpoline: the return address is replaced
 * by the target and the speculated path spins on pause/lfence. Returns are
 * plain: this host needs no return mitigation.
 */
asm(R"(
    .pushsection .text.metal_thunks, "ax", @progbits
    .globl __x86_return_thunk
    .type __x86_return_thunk, @function
__x86_return_thunk:
    ret
    int3
    .size __x86_return_thunk, . - __x86_return_thunk

    .irp reg, rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15
    .balign 16
    .globl __x86_indirect_thunk_\reg
    .type __x86_indirect_thunk_\reg, @function
__x86_indirect_thunk_\reg:
    call 1f
2:  pause
    lfence
    jmp 2b
1:  movq %\reg, (%rsp)
    ret
    .size __x86_indirect_thunk_\reg, . - __x86_indirect_thunk_\reg
    .endr
    .popsection
)");
