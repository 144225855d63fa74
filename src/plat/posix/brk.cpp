// Break requests and the break hook.
//
// SIGINT stands for Ctrl-C.  Its handler only records the request; the
// platform's requests notice it and run the hook in ordinary program
// context, as MS-DOS does.  A hook that ends the run ends it by SIGINT,
// so that the parent sees an interrupted program: a shell script stops,
// and $? is 130.
//
// A request that checks and then sleeps in read or write would miss a
// signal that came between the two until the sleep ended.  So requests
// sleep only in break_wait: SIGINT is blocked, the request checked for,
// and the sleep taken in ppoll, which lets SIGINT in only while it sleeps.
// A signal that came after the check is pending there and ends ppoll at
// once.  The descriptors the program opens that may wait are non-blocking,
// so their reads and writes never sleep: one that would gets EAGAIN and
// waits in break_wait.  Standard output and the error stream are shared
// with other processes and stay blocking; break_wait runs before each of
// their writes, which then find them ready.  The handler goes in without
// SA_RESTART, so a write that sleeps all the same ends with EINTR.
//
// A write to a character device or a pipe costs one system call where that
// is safe (break_write): a stub checks for a request and makes the call,
// and the handler, when it finds the thread stopped between the check and
// the call, moves it on to a way out that fails the write with EINTR.  A
// signal that comes during the call ends it with EINTR anyway.  It is used
// only while the write slot of the host calls holds the host's own write
// (a test that puts a function of its own there sees every write), and
// never while a hook runs.
#include "dos_sys.h"
#include "plat_hostcall.h"
#include "plat_replace.h"
#include "plat_request.h"

#include <cstdint>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__) && defined(__linux__)
#define FILVET_BREAK_WRITE 1
// long break_write_stub(int fd, const void *buf, size_t n,
//     const volatile int *requested): -errno on failure.
extern "C" long filvet_break_write_stub(int, const void *, size_t,
    const volatile int *);
extern "C" const char filvet_break_write_check[], filvet_break_write_call[],
    filvet_break_write_out[];
asm(".text\n"
    ".globl filvet_break_write_stub\n"
    ".hidden filvet_break_write_stub\n"
    ".type filvet_break_write_stub, @function\n"
    "filvet_break_write_stub:\n"
    "filvet_break_write_check:\n"
    "	movl (%rcx), %eax\n"
    "	testl %eax, %eax\n"
    "	jnz filvet_break_write_out\n"
    "	movl $1, %eax\n"		// SYS_write
    "	syscall\n"
    "filvet_break_write_call:\n"	// just behind the call
    "	ret\n"
    "filvet_break_write_out:\n"
    "	movq $-4, %rax\n"		// -EINTR
    "	ret\n"
    ".size filvet_break_write_stub, .-filvet_break_write_stub\n"
    ".globl filvet_break_write_check\n.hidden filvet_break_write_check\n"
    ".globl filvet_break_write_call\n.hidden filvet_break_write_call\n"
    ".globl filvet_break_write_out\n.hidden filvet_break_write_out\n");
#endif

namespace {

dos::break_handler break_hook;
volatile std::sig_atomic_t break_requested;
bool hook_running;

void note_break(int, siginfo_t *, void *uc)
{
	break_requested = 1;
#ifdef FILVET_BREAK_WRITE
	// Stopped after the check, before the call: the write must not sleep
	// with the request unseen.
	auto *ctx = static_cast<ucontext_t *>(uc);
	auto pc = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
	if (pc >= reinterpret_cast<std::uintptr_t>(filvet_break_write_check) &&
	    pc < reinterpret_cast<std::uintptr_t>(filvet_break_write_call))
		ctx->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(
		    reinterpret_cast<std::uintptr_t>(filvet_break_write_out));
#else
	(void)uc;
#endif
}

// A break waits while the critical-error hook runs, and while the break
// hook itself does; the first request after them notices it.
bool noticeable()
{
	return break_requested && !hook_running && !plat::in_crit_hook();
}

// The end of a run that the break hook ends: SIGINT with its default
// action, let through whatever the program or its parent had set for it.
// Nothing is flushed.  Should the signal come back all the same, the
// status is the one a shell gives a process that SIGINT ended.
[[noreturn]] void end_by_break()
{
	// A CRC file being written under a temporary name leaves no trace.
	plat::replace_drop_all();
	struct sigaction sa = {};
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	plat::sys.sigaction(SIGINT, &sa, nullptr);
	sigset_t intr;
	sigemptyset(&intr);
	sigaddset(&intr, SIGINT);
	plat::sys.sigprocmask(SIG_UNBLOCK, &intr, nullptr);
	std::raise(SIGINT);
	dos::exit_now(128 + SIGINT);
}

// A descriptor not open for writing fails a write at once, although
// poll never finds it ready for one.
bool writable(int fd)
{
	int fl = plat::sys.fcntl(fd, F_GETFL, 0);
	return fl < 0 || (fl & O_ACCMODE) != O_RDONLY;
}

}

namespace dos {

void set_break_hook(break_handler h)
{
	break_hook = h;
	struct sigaction sa = {};
	// A SIGINT that the parent ignores (a background job of a shell
	// without job control) is not meant for the program.
	if (plat::sys.sigaction(SIGINT, nullptr, &sa) == 0 &&
	    sa.sa_handler == SIG_IGN)
		return;
	sa = {};
	if (h != nullptr) {
		sa.sa_sigaction = note_break;
		sa.sa_flags = SA_SIGINFO;
	} else {
		sa.sa_handler = SIG_DFL;
	}
	sigemptyset(&sa.sa_mask);
	plat::sys.sigaction(SIGINT, &sa, nullptr);
}

}

namespace plat {

void break_point()
{
	if (!noticeable())
		return;
	break_requested = 0;
	if (break_hook == nullptr)
		return;
	hook_running = true;
	int r = break_hook();
	hook_running = false;
	if (r == 0)
		end_by_break();
}

void break_wait(int fd, bool output, const open_info *dev)
{
	if ((dev != nullptr && dev->regular) || (output && !writable(fd))) {
		break_point();
		return;
	}
	sigset_t intr, old;
	sigemptyset(&intr);
	sigaddset(&intr, SIGINT);
	struct pollfd p = {fd, static_cast<short>(output ? POLLOUT : POLLIN), 0};
	for (;;) {
		break_point();
		if (sys.sigprocmask(SIG_BLOCK, &intr, &old) < 0)
			return;
		bool wait = !noticeable();
		int r = wait ? sys.ppoll(&p, 1, nullptr, &old) : 0;
		bool cut = r < 0 && errno == EINTR;
		// A signal held back since ppoll ended arrives here.
		sys.sigprocmask(SIG_SETMASK, &old, nullptr);
		if (!wait || cut || noticeable())
			continue;
		return;
	}
}

ssize_t break_write(int fd, const void *buf, size_t n)
{
#ifdef FILVET_BREAK_WRITE
	if (sys.write == &::write && !hook_running && !plat::in_crit_hook()) {
		static_assert(sizeof break_requested == sizeof(int));
		long r = filvet_break_write_stub(fd, buf, n,
		    reinterpret_cast<const volatile int *>(&break_requested));
		if (r >= 0)
			return r;
		errno = static_cast<int>(-r);
		return -1;
	}
#endif
	errno = ENOSYS;
	return -1;
}

void break_nowait(int fd)
{
	int fl = sys.fcntl(fd, F_GETFL, 0);
	if (fl >= 0)
		sys.fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}
