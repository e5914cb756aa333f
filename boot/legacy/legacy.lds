/*
 * Link map of the legacy boot image: one loadable segment at 1 MiB, so the
 * file bytes from the Multiboot header on are the memory image up to
 * __load_end, and .bss follows up to __bss_end.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x100000;
  __image_start = .;
  .text : {
    KEEP(*(.multiboot))
    *(.text.boot)
    *(.text .text.*)
    *(.init.text .init.text.*)
  } :image
  .rodata : { *(.rodata.boot) *(.rodata .rodata.*) *(.init.rodata .init.rodata.*) } :image
  .data : {
    *(.data .data.*)
    *(.init.data .init.data.*)
    *(.got .got.plt)
  } :image
  . = ALIGN(16);
  __load_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss.boot)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :image
  /DISCARD/ : { *(.eh_frame) *(.note.gnu.property) *(.comment) }
}
