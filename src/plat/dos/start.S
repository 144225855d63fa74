# The start of the program on MS-DOS, and the entries of the critical-error
# hook (interrupt 24h) and the break hook (interrupt 23h).
#
# MS-DOS loads a .COM image at offset 100h of one segment, behind the
# program segment prefix, with CS = DS = ES = SS and SP at the top of the
# segment, or of the memory it could give when that is less than 64 KiB.
# The compiled code is 80386 code in real mode (gcc -m16): it addresses
# locals through ESP, calls with 32-bit call and ret, and assumes SS = DS =
# ES and a clear direction flag.

	.code16

	.section .start, "ax"
	.globl	_start
_start:
	# Only 8086 instructions until the processor is known.  The 8086 and
	# 80186 keep bits 12-15 of the flags set; the 80286 in real mode
	# keeps them clear; the 80386 lets a program change them.
	pushf
	popw	%bx
	movw	%bx, %ax
	andw	$0x0fff, %ax
	pushw	%ax
	popf
	pushf
	popw	%ax
	andw	$0xf000, %ax
	cmpw	$0xf000, %ax
	je	old_cpu
	movw	%bx, %ax
	orw	$0xf000, %ax
	pushw	%ax
	popf
	pushf
	popw	%ax
	pushw	%bx
	popf
	testw	$0xf000, %ax
	jnz	cpu_ok
old_cpu:
	movw	$cpu_msg, %dx
	movb	$0x09, %ah
	int	$0x21
	movw	$0x4cff, %ax
	int	$0x21
	int	$0x20		# MS-DOS 1 has no function 4Ch

# A local label: gas relaxes a jump to it into the 8086's short form.
cpu_ok:
	# An 80386 or later from here on.
	movzwl	%sp, %esp
	cld
	# A .COM program gets all free memory, which can be less than 64
	# KiB; PSP 02h holds the segment just past it.  The image, its
	# uninitialised data and room for the stack must fit, and the stack
	# then starts at the top of the block: MS-DOS puts SP there, DOSBox
	# leaves it at FFFEh.
	movw	2, %ax
	movw	%cs, %dx
	subw	%dx, %ax
	cmpw	$0x1000, %ax
	jae	1f
	shlw	$4, %ax
	cmpw	$__mem_needed, %ax
	jb	no_memory
	movzwl	%ax, %esp
1:
	movw	$__bss_start, %di
	movw	$__bss_end, %cx
	subw	%di, %cx
	xorb	%al, %al
	rep stosb
	calll	dos_setup
	pushl	plat_argv
	pushl	plat_argc
	calll	main
	pushl	%eax
	calll	dos_exit

no_memory:
	movw	$mem_msg, %dx
	movb	$0x09, %ah
	int	$0x21
	movw	$0x4cff, %ax
	int	$0x21
	int	$0x20

cpu_msg:
	.ascii	"filvet: requires an 80386 or later\r\n$"
mem_msg:
	.ascii	"filvet: not enough memory\r\n$"

	.text

# Interrupt 24h.  MS-DOS calls it from inside the request that met the
# device error, on the program's stack, which holds, from SP up:
#
#	IP, CS, FLAGS	the call of interrupt 24h, back into MS-DOS
#	AX, BX, CX, DX, SI, DI, BP, DS, ES
#			the program's registers at its interrupt 21h
#	IP, CS, FLAGS	the program's interrupt 21h, back to the program
#
# with the error code in the low byte of DI, the AX word in AX and the
# device header at BP:SI.  The entry keeps that frame where it is, moves to
# a stack of its own, keeps the 32-bit registers there and calls
# plat_crit_call(code, ax, bp, si), which ends in crit_fail_exit or
# crit_abort_exit.
	.globl	crit_entry
crit_entry:
	movw	%ss, %cs:crit_ss
	movw	%sp, %cs:crit_sp
	pushw	%cs
	popw	%ss		# no interrupt until ESP is loaded too
	movl	$crit_top, %esp
	pushal
	pushw	%ds
	pushw	%es
	movzwl	%si, %ecx
	pushl	%ecx
	movzwl	%bp, %ecx
	pushl	%ecx
	movzwl	%ax, %ecx
	pushl	%ecx
	movw	%di, %cx
	movzbl	%cl, %ecx
	pushl	%ecx
	movw	%cs, %cx
	movw	%cx, %ds
	movw	%cx, %es
	cld
	calll	plat_crit_call

# The fail action, done as MS-DOS programs do it: instead of returning to
# MS-DOS, which would fail the request its own way (action 3, not known
# before MS-DOS 3), the MS-DOS frame is dropped and control goes straight
# back to the program behind its interrupt 21h, with the carry flag set
# and AX = FFFFh, as from a request that failed.  MS-DOS is then still
# inside the abandoned request; the next request above 0Ch puts it right,
# so function 54h (get verify flag) is made before the return.
#
# The program's 32-bit registers are put back first: MS-DOS keeps only
# their low halves in its frame, and the compiled code keeps values in
# the high halves across interrupt 21h.
	.globl	crit_fail_exit
crit_fail_exit:
	movw	%cs, %ax
	movw	%ax, %ss
	movl	$crit_top - 36, %esp
	popw	%es
	popw	%ds
	popal
	lssw	%cs:crit_sp, %sp
	addw	$6, %sp		# the call of interrupt 24h
	popw	%ax
	popw	%bx
	popw	%cx
	popw	%dx
	popw	%si
	popw	%di
	popw	%bp
	popw	%ds
	popw	%es
	movb	$0x54, %ah
	int	$0x21
	pushw	%bp
	movw	%sp, %bp
	orw	$1, 6(%bp)	# carry in the program's FLAGS
	popw	%bp
	movw	$0xffff, %ax
	iretw

# The abort action: back into MS-DOS, registers as it gave them, AL = 2.
# MS-DOS ends the program.
	.globl	crit_abort_exit
crit_abort_exit:
	movw	%cs, %ax
	movw	%ax, %ss
	movl	$crit_top - 36, %esp
	popw	%es
	popw	%ds
	popal
	lssw	%cs:crit_sp, %sp
	movb	$2, %al
	iretw

# Interrupt 23h.  MS-DOS calls it with the program's registers and stack
# as they were at the request that noticed the break.  plat_break_call
# runs the break hook and ends the program when the hook says so; when it
# returns, the program goes on: back into MS-DOS with every register kept.
	.globl	break_entry
break_entry:
	movw	%ss, %cs:break_ss
	movw	%sp, %cs:break_sp
	pushw	%cs
	popw	%ss
	movl	$break_top, %esp
	pushal
	pushw	%ds
	pushw	%es
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	cld
	calll	plat_break_call
	popw	%es
	popw	%ds
	popal
	lssw	%cs:break_sp, %sp
	iretw

	.bss
	.balign	4
crit_sp:	.skip	2	# MS-DOS's SS:SP at interrupt 24h, for lss
crit_ss:	.skip	2
break_sp:	.skip	2
break_ss:	.skip	2
	.balign	16
	.skip	2048
crit_top:
	.skip	2048
break_top:

	.section .note.GNU-stack, "", @progbits
