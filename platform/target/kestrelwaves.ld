/* Memory of a Cortex-M3 radio chip of this class: 192 KB flash, 12 KB RAM. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 192K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 12K
}

/* Main stack at the top of RAM, shared by the foreground and the handlers.
   There is no heap. */
__stack_size = 2K;
__stack_top = ORIGIN(RAM) + LENGTH(RAM);

/* The parameter record lives at 0x0801FF00 (userFlashAddress). The page size
   is not known here, so the image keeps the 2 KB below the record free as well. */
__param_page_guard = 0x0801F800;

SECTIONS
{
  .isr_vector : ALIGN(4)
  {
    LONG(__stack_top)
    KEEP(*(.isr_vector))
  } > FLASH

  .text : ALIGN(4)
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables of the C library's objects; the firmware has no exceptions. */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .init_array : ALIGN(4)
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);
  __flash_end = __data_load + SIZEOF(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  /DISCARD/ : { *(.fini_array*) *(.comment) }
}

ASSERT(__bss_end + __stack_size <= __stack_top, "static RAM leaves no room for the stack")
ASSERT(__flash_end <= __param_page_guard, "the image reaches the parameter page")
