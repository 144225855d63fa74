/* A .COM image: flat, loaded at offset 100h of its segment behind the
   program segment prefix.  Code, data, uninitialised data and the stack
   share that one 64 KiB segment, the stack at its top. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

__psp_tail = 0x80;
__stack_room = 0x2000;	/* the least the stack gets below SP */

SECTIONS
{
	. = 0x100;
	.text : {
		KEEP(*(.start))
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
	}
	.init_array : {
		__init_array_start = .;
		KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
		KEEP(*(.init_array))
		__init_array_end = .;
	}
	.data : {
		*(.data .data.*)
	}
	__image_end = .;
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.* COMMON)
		__bss_end = .;
	}
	__mem_needed = __bss_end + __stack_room;

	/* Static destructors never run: the program ends through MS-DOS. */
	/DISCARD/ : {
		*(.fini_array .fini_array.*)
		*(.comment)
		*(.note .note.*)
		*(.eh_frame .eh_frame_hdr)
	}
}

ASSERT(__mem_needed <= 0xfffe,
    "code, data and stack do not fit in one 64 KiB segment")
