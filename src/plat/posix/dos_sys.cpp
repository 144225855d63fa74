// The MS-DOS services beyond the streams: version, current directories,
// console output, termination.
#include "dos_sys.h"
#include "plat_hostcall.h"
#include "plat_replace.h"
#include "plat_request.h"

#include <cerrno>
#include <unistd.h>

namespace dos {

namespace {

version_info reported_version = {5, 0};

// The host has no MS-DOS drives, so no drive has a current directory.
int no_curdir(int, char *)
{
	return -1;
}

int (*curdir_query)(int, char *) = no_curdir;

}

version_info get_version()
{
	return reported_version;
}

int get_curdir(int drive, char *buf)
{
	return curdir_query(drive, buf);
}

void con_putc(char c)
{
	plat::break_point();
	while (plat::sys.write(1, &c, 1) < 0 && errno == EINTR)
		;
}

void con_puts(const char *s)
{
	plat::break_point();
	const char *end = s;
	while (*end != '$')
		end++;
	while (s < end) {
		ssize_t n = plat::sys.write(1, s, end - s);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		s += n;
	}
}

void exit_now(int status)
{
	plat::replace_drop_all();
	::_exit(status);
}

void test_set_version(version_info v)
{
	reported_version = v;
}

void test_set_curdir(int (*query)(int, char *))
{
	curdir_query = query ? query : no_curdir;
}

}

namespace plat {

// Callers on a host go by the status: a run whose report lines were lost
// is not a success.
bool exit_reports_lost_output()
{
	return true;
}

}
