/*
 * The thunks a kernel provides for code built with the kernel line
 * (-mindirect-branch=thunk-extern -mfunction-return=thunk-extern), in their
 * plainest form, so a hosted test executable can run that very object.
 */
    .text
    .globl __x86_return_thunk
    .type __x86_return_thunk, @function
__x86_return_thunk:
    ret
    .size __x86_return_thunk, . - __x86_return_thunk

    .irp reg, rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15
    .globl __x86_indirect_thunk_\reg
    .type __x86_indirect_thunk_\reg, @function
__x86_indirect_thunk_\reg:
    jmp *%\reg
    .size __x86_indirect_thunk_\reg, . - __x86_indirect_thunk_\reg
    .endr

    .section .note.GNU-stack, "", @progbits
