/*
 * Bare-metal host: the boot trampoline image. Its working copy goes to low
 * memory at trampoline_phys (metal_init); the resume path would run the copy,
 * so flags for it, video_flags among them, are set in the copy.
 *
 * The image: a real-mode entry that parks the processor (this host starts no
 * other processor and does not resume), then the flag word at offset 0x40.
 */
asm(R"(
    .pushsection .data.trampoline, "aw", @progbits
    .balign 16
    .globl trampoline_start
    .globl trampoline_end
    .globl video_flags
    .type trampoline_start, @object
    .type video_flags, @object
trampoline_start:
    .code16
    cli
1:  hlt
    jmp 1b
    .code64
    .org trampoline_start + 0x40
video_flags:
    .long 0
    .size video_flags, 4
    .org trampoline_start + 0x80
trampoline_end:
    .size trampoline_start, trampoline_end - trampoline_start
    .popsection
)");
