// The start of the program on a host, before main and before anything is
// opened: the standard descriptors held, and SIGXFSZ ignored (MS-DOS has
// neither).
#include "dos_errno.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "plat_hostcall.h"
#include "plat_startup.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

namespace plat {

// A closed standard descriptor would be the first file the program opens:
// the list read as standard input, the report lines written into the CRC
// file.  Standard input is held write-only and the other two read-only,
// so that using them still fails, as the closed ones did: a closed
// standard output is lost output that the ordinary exit reports.
namespace {

// The file the held descriptors are open on, once one is held.
bool any_held;
dev_t held_dev;
ino_t held_ino;

}

int hold_std_fds(int *fd)
{
	for (int n = 0; n <= 2; n++) {
		if (sys.fcntl(n, F_GETFD, 0) >= 0 || errno != EBADF)
			continue;
		// The lowest free descriptor is n.
		int got = sys.openat(AT_FDCWD, "/dev/null",
		    n == 0 ? O_WRONLY : O_RDONLY, 0);
		struct stat st;
		if (got < 0 || sys.fstat(got, &st) != 0) {
			*fd = n;
			return fail(errno);
		}
		any_held = true;
		held_dev = st.st_dev;
		held_ino = st.st_ino;
	}
	return 0;
}

// A name reaches a descriptor only through a link of /proc that names
// it (/dev/stdin leads to one): a lookup that may follow no such link
// fails with ELOOP there.  Without openat2 the host cannot tell, and the
// name is taken for the file it reaches.
bool reaches_held(const char *path, const struct stat &st)
{
	if (!any_held || !S_ISCHR(st.st_mode) || st.st_dev != held_dev ||
	    st.st_ino != held_ino)
		return false;
	::open_how how = {};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_MAGICLINKS;
	int fd = sys.openat2(AT_FDCWD, path, &how, sizeof how);
	if (fd >= 0) {
		sys.close(fd);
		return false;
	}
	return errno == ELOOP;
}

// SIGPIPE is left as the parent gave it.  With its default action a write
// to a pipe whose reader has gone ends the program quietly, as every tool
// in a pipeline ends; where it was inherited as ignored, the write fails
// with EPIPE, and the lost output is reported at the exit.
void ignore_fsize_signal()
{
	struct sigaction sa = {};
	sa.sa_handler = SIG_IGN;
	sigemptyset(&sa.sa_mask);
	sys.sigaction(SIGXFSZ, &sa, nullptr);
}

}

// Runs before every other initialiser of the program.  Without /dev/null
// the program cannot keep its files off the standard descriptors, and
// does not run.  Nothing calls it, so the link is told to keep it (see
// CMakeLists.txt).
extern "C" [[gnu::constructor(101)]] void filvet_host_start()
{
	int fd;
	if (plat::hold_std_fds(&fd) < 0) {
		dos::fprintf(dos::std_err, "filvet: cannot open /dev/null for %s",
		    fd == 0 ? "write" : "read");
		dos::perror("");
		dos::exit_now(1);
	}
	plat::ignore_fsize_signal();
}
