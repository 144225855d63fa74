// The handles of a POSIX host: descriptors, read and written with break
// requests noticed and device errors handed to the critical-error hook, and
// host errors turned into the program's error numbers.
#include "dos_errno.h"
#include "plat_handle.h"
#include "plat_hostcall.h"
#include "plat_hostname.h"
#include "plat_request.h"

#include <cerrno>
#include <cstring>

namespace plat {

int handle_open(const char *name, open_how how, open_info *info)
{
	break_point();
	int fd = host_open(name, how, info);
	if (fd >= 0 && !info->regular)
		break_nowait(fd);
	return fd;
}

long handle_read(int fd, void *buf, std::size_t n, const open_info *info)
{
	for (;;) {
		break_point();
		ssize_t got = sys.read(fd, buf, n);
		if (got >= 0)
			return got;
		if (errno == EAGAIN)
			break_wait(fd, false, nullptr);
		else if (errno != EINTR)
			return request_failed(errno, req_read, info);
	}
}

int handle_write(int fd, const void *buf, std::size_t n, const open_info *info)
{
	const char *p = static_cast<const char *>(buf);
	while (n > 0) {
		break_wait(fd, true, info);
		ssize_t put = sys.write(fd, p, n);
		if (put < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (put < 0)
			return request_failed(errno, req_write, info);
		if (put == 0)
			return fail(EIO);
		p += put;
		n -= put;
	}
	return 0;
}

int handle_close(int fd, const open_info *info)
{
	break_point();
	if (sys.close(fd) < 0 && errno != EINTR)
		return request_failed(errno, req_close, info);
	return 0;
}

// A device error on a standard stream names the device CON.
bool handle_probe(int fd, open_info *info)
{
	struct stat st;
	if (sys.fstat(fd, &st) != 0)
		return false;
	info->chardev = S_ISCHR(st.st_mode);
	info->regular = S_ISREG(st.st_mode);
	std::strcpy(info->devname, info->chardev ? "CON" : "");
	return true;
}

const char *host_text(int n)
{
	return ::strerror(n);
}

int fail(int host_errno)
{
	switch (host_errno) {
	case ENOENT:
	case ENOTDIR:
	case ENAMETOOLONG:
	case ELOOP:
		return fail_dos(dos::e_noent);
	case EMFILE:
	case ENFILE:
		return fail_dos(dos::e_mfile);
	case EACCES:
	case EPERM:
	case EISDIR:
		return fail_dos(dos::e_acces);
	}
	return fail_dos(dos::e_host + host_errno);
}

}
