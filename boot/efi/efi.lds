/*
 * Link map of the EFI boot image: gnu-efi's elf_x86_64_efi.lds, with the
 * module's boot-time sections placed inside the PE sections.
 *
 * The stock script leaves .init.text, .init.data and their dynamic
 * relocations (.rela.init.data) as orphan output sections; the conversion
 * to PE copies only the sections it names, so the module's code, its quirk
 * table and the relocations of the table's pointers would be dropped.
 * Here .init.text goes into .text, .init.data into .data and every dynamic
 * relocation into .rela, which _DYNAMIC's DT_RELA/DT_RELASZ then cover as
 * one range for gnu-efi's _relocate.
 */
OUTPUT_FORMAT("elf64-x86-64", "elf64-x86-64", "elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)
SECTIONS
{
  . = 0;
  ImageBase = .;
  /* .hash and/or .gnu.hash MUST come first! */
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  . = ALIGN(4096);
  .text :
  {
   _text = .;
   *(.text)
   *(.text.*)
   *(.init.text)
   *(.init.text.*)
   *(.gnu.linkonce.t.*)
   *(.plt)
   . = ALIGN(16);
  }
  _etext = .;
  _text_size = . - _text;
  . = ALIGN(4096);
  .reloc :
  {
   *(.reloc)
  }
  . = ALIGN(4096);
  .data :
  {
   _data = .;
   *(.rodata*)
   *(.got.plt)
   *(.got)
   *(.data*)
   *(.init.data)
   *(.init.data.*)
   *(.init.rodata)
   *(.init.rodata.*)
   *(.sdata)
   /* the EFI loader does not take a .bss section: it goes into .data */
   *(.sbss)
   *(.scommon)
   *(.dynbss)
   *(.bss)
   *(.bss.*)
   *(COMMON)
   *(.rel.local)
  }
  .note.gnu.build-id : { *(.note.gnu.build-id) }

  _edata = .;
  _data_size = . - _etext;
  . = ALIGN(4096);
  .dynamic  : { *(.dynamic) }
  . = ALIGN(4096);
  .rela :
  {
    *(.rela.text*)
    *(.rela.init.text*)
    *(.rela.data*)
    *(.rela.init.data*)
    *(.rela.rodata*)
    *(.rela.got)
    *(.rela.dyn)
    *(.rela.plt)
    *(.rela.stab)
  }
  . = ALIGN(4096);
  .dynsym   : { *(.dynsym) }
  . = ALIGN(4096);
  .dynstr   : { *(.dynstr) }
  . = ALIGN(4096);
  .ignored.reloc :
  {
    *(.rela.reloc)
    *(.note.GNU-stack)
  }
  .comment 0 : { *(.comment) }
  /DISCARD/ : { *(.eh_frame) *(.rela.eh_frame) }
}
