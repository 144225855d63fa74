# Function 4Bh for the test programs (ERRTO.COM, CRITTEST.COM).
	.code16
	.text

# int dos_exec(const char *program, void *block): loads and runs the
# program (AL = 0).  Returns 0, or the MS-DOS error code.  MS-DOS 2 keeps
# no register but CS:IP across the request, so the stack is found again
# through the code segment.
	.globl	dos_exec
dos_exec:
	pushal
	pushw	%ds
	pushw	%es
	movl	40(%esp), %edx
	movl	44(%esp), %ebx
	movw	%sp, %cs:exec_sp
	movw	%ss, %cs:exec_ss
	movw	$0x4b00, %ax
	int	$0x21
	lssw	%cs:exec_sp, %sp
	movzwl	%sp, %esp
	jc	1f
	xorw	%ax, %ax
1:
	movzwl	%ax, %eax
	movl	%eax, 32(%esp)	# EAX of the pushal image
	popw	%es
	popw	%ds
	popal
	retl

	.bss
exec_sp:	.skip	2
exec_ss:	.skip	2

	.section .note.GNU-stack, "", @progbits
