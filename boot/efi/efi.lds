/*
 * Link map of the EFI boot image: an executable at a fixed address, like a
 * kernel. The module object may be built for the kernel code model, whose
 * absolute 32-bit addresses no load-time relocation could move, so the
 * image carries no relocations at all: the PE conversion marks it
 * "relocations stripped", and the firmware loads it at its image base,
 * DMI_EFI_BASE (the PE headers take its first page).
 *
 * The conversion copies only .text and .data: code (the module's
 * .init.text too) goes into .text; everything else, read-only data, the
 * module's .init.rodata and .init.data, and .bss (as zeros: the loader
 * zeroes nothing), into .data.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(efi_entry)
SECTIONS
{
  . = DMI_EFI_BASE;
  ImageBase = .;
  . += 0x1000;
  .text : {
    *(.text .text.*)
    *(.init.text .init.text.*)
  }
  . = ALIGN(4096);
  .data : {
    *(.rodata .rodata.*)
    *(.init.rodata .init.rodata.*)
    *(.data .data.*)
    *(.init.data .init.data.*)
    *(.got .got.plt)
    *(.bss .bss.*)
    *(COMMON)
  }
  /DISCARD/ : { *(.eh_frame) *(.note .note.*) *(.comment) }
}
