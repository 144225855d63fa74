# What MS-DOS does when a request meets a device error, played by
# CRITTEST.COM: the program's registers kept on the program's stack, then
# interrupt 24h with the error's registers.
	.code16
	.text

# Word offsets in the register sets below.
	.set	r_ax, 0
	.set	r_bx, 2
	.set	r_cx, 4
	.set	r_dx, 6
	.set	r_si, 8
	.set	r_di, 10
	.set	r_bp, 12
	.set	r_ds, 14
	.set	r_es, 16
	.set	r_sp, 18
	.set	r_flags, 20

# void fake_request(): the program makes an interrupt 21h request, with
# the registers fd_caller, and the request meets a device error.  MS-DOS
# keeps the program's registers on its stack and calls interrupt 24h with
# AX, DI, BP and SI from fd_crit.  Whichever way control comes back, the
# registers are stored in fd_back, and fd_how tells the way: 0 behind the
# program's interrupt 21h, 1 back in MS-DOS from interrupt 24h.  The
# program's 32-bit registers have A5A5h in their high halves, which
# neither MS-DOS nor the handler may change: fd_high holds them as they
# came back, EAX to EBP.
	.globl	fake_request
fake_request:
	pushal
	pushw	%ds
	pushw	%es
	movw	%sp, fd_sp0
	clc
	pushf			# the program's interrupt 21h
	pushw	%cs
	pushw	$in_program
	pushw	fd_caller + r_es	# MS-DOS keeps the program's registers
	pushw	fd_caller + r_ds
	pushw	fd_caller + r_bp
	pushw	fd_caller + r_di
	pushw	fd_caller + r_si
	pushw	fd_caller + r_dx
	pushw	fd_caller + r_cx
	pushw	fd_caller + r_bx
	pushw	fd_caller + r_ax
	movl	$0xa5a50000, %eax
	movl	%eax, %ebx
	movl	%eax, %ecx
	movl	%eax, %edx
	movl	%eax, %esi
	movl	%eax, %edi
	movl	%eax, %ebp
	movw	fd_caller + r_bx, %bx
	movw	fd_caller + r_cx, %cx
	movw	fd_caller + r_dx, %dx
	movw	fd_crit + r_ax, %ax
	movw	fd_crit + r_di, %di
	movw	fd_crit + r_bp, %bp
	movw	fd_crit + r_si, %si
	movw	fd_caller + r_es, %es
	movw	fd_caller + r_ds, %ds
	movb	$1, %cs:fd_in_hook
	int	$0x24
	pushf
	movb	$0, %cs:fd_in_hook
	popw	%cs:fd_back + r_flags
	movw	$1, %cs:fd_how
	jmp	keep
in_program:
	pushf
	movb	$0, %cs:fd_in_hook
	popw	%cs:fd_back + r_flags
	movw	$0, %cs:fd_how
keep:
	movw	%ax, %cs:fd_back + r_ax
	movw	%bx, %cs:fd_back + r_bx
	movw	%cx, %cs:fd_back + r_cx
	movw	%dx, %cs:fd_back + r_dx
	movw	%si, %cs:fd_back + r_si
	movw	%di, %cs:fd_back + r_di
	movw	%bp, %cs:fd_back + r_bp
	movw	%ds, %cs:fd_back + r_ds
	movw	%es, %cs:fd_back + r_es
	movw	%sp, %cs:fd_back + r_sp
	movl	%eax, %cs:fd_high
	movl	%ebx, %cs:fd_high + 4
	movl	%ecx, %cs:fd_high + 8
	movl	%edx, %cs:fd_high + 12
	movl	%esi, %cs:fd_high + 16
	movl	%edi, %cs:fd_high + 20
	movl	%ebp, %cs:fd_high + 24
	movw	%cs, %ax
	movw	%ax, %ds
	movw	fd_sp0, %sp
	popw	%es
	popw	%ds
	popal
	retl

# An interrupt 21h handler in front of MS-DOS's: the next request with
# AH = fd_armed meets a device error, as fake_request does it, with the
# registers fd_crit; every other request goes on to MS-DOS, and fd_verify
# counts those of function 54h.  While a critical-error handler runs, from
# its entry until control is back behind the request or in MS-DOS, the
# function of every request is kept in fd_calls (the first 64), and
# fd_ncalls counts them.
#
# A handler that returns into MS-DOS here asks for the abort, and gets what
# MS-DOS gives: the program ends with return code 0, and function 4Dh then
# tells termination type 2, the end by a critical error.
	.set	max_calls, 64
	.globl	fd_int21
fd_int21:
	cmpb	%ah, %cs:fd_armed
	je	1f
	cmpb	$0, %cs:fd_in_hook
	je	3f
	pushw	%bx
	movw	%cs:fd_ncalls, %bx
	incw	%cs:fd_ncalls
	cmpw	$max_calls, %bx
	jae	4f
	movb	%ah, %cs:fd_calls(%bx)
4:
	popw	%bx
3:
	cmpb	$0x4d, %ah
	je	5f
	cmpb	$0x54, %ah
	jne	2f
	incw	%cs:fd_verify
2:
	ljmp	*%cs:fd_old21
5:
	pushf
	lcall	*%cs:fd_old21
	cmpb	$0, %cs:fd_term
	je	6f
	movb	%cs:fd_term, %ah
	movb	$0, %cs:fd_term
6:
	iretw
1:
	movb	$0, %cs:fd_armed
	# The fail action comes back through the return address of the
	# request, IP and CS at SS:SP: through fd_returned instead, which
	# sees the handler's end.
	pushw	%bp
	movw	%sp, %bp
	pushw	%ax
	movw	2(%bp), %ax
	movw	%ax, %cs:fd_ret
	movw	4(%bp), %ax
	movw	%ax, %cs:fd_ret + 2
	movw	$fd_returned, 2(%bp)
	movw	%cs, 4(%bp)
	popw	%ax
	popw	%bp
	pushw	%es
	pushw	%ds
	pushw	%bp
	pushw	%di
	pushw	%si
	pushw	%dx
	pushw	%cx
	pushw	%bx
	pushw	%ax
	movw	%cs:fd_crit + r_ax, %ax
	movw	%cs:fd_crit + r_di, %di
	movw	%cs:fd_crit + r_bp, %bp
	movw	%cs:fd_crit + r_si, %si
	movb	$1, %cs:fd_in_hook
	int	$0x24
	movb	$0, %cs:fd_in_hook
	movb	$2, %cs:fd_term
	movw	$0x4c00, %ax
	int	$0x21
fd_returned:
	movb	$0, %cs:fd_in_hook
	ljmp	*%cs:fd_ret

	.bss
	.globl	fd_caller, fd_crit, fd_back, fd_how, fd_sp0, fd_armed, fd_old21
	.globl	fd_high, fd_verify, fd_calls, fd_ncalls
	.balign	4
fd_high:	.skip	28
fd_caller:	.skip	22
fd_crit:	.skip	22
fd_back:	.skip	22
fd_how:		.skip	2
fd_verify:	.skip	2
fd_sp0:		.skip	2
fd_old21:	.skip	4
fd_ret:		.skip	4
fd_ncalls:	.skip	2
fd_calls:	.skip	max_calls
fd_armed:	.skip	1
fd_in_hook:	.skip	1
fd_term:	.skip	1

	.section .note.GNU-stack, "", @progbits
