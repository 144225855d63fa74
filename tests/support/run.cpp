#include "run.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <pty.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace e2e {

temp_dir::temp_dir()
{
	const char *base = std::getenv("TMPDIR");
	std::string tmpl = std::string(base ? base : "/tmp") + "/filvet-e2e-XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (::mkdtemp(buf.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	path_ = buf.data();
}

temp_dir::~temp_dir()
{
	::nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
		::chmod(p, 0700);
		return ::remove(p) == 0 ? 0 : 0;
	}, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &bytes)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		throw std::runtime_error("cannot write " + path);
	size_t off = 0;
	while (off < bytes.size()) {
		ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
		if (n <= 0)
			throw std::runtime_error("write failed " + path);
		off += n;
	}
	::close(fd);
}

std::string read_file(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return "<missing>";
	std::string s;
	char buf[65536];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof buf)) > 0)
		s.append(buf, n);
	::close(fd);
	return s;
}

bool exists(const std::string &path)
{
	struct stat st;
	return ::lstat(path.c_str(), &st) == 0;
}

std::string crlf(const std::string &s)
{
	std::string r;
	for (char c : s) {
		if (c == '\n')
			r += '\r';
		r += c;
	}
	return r;
}

unsigned crc16_arc(const std::string &bytes)
{
	unsigned crc = 0;
	for (unsigned char c : bytes) {
		crc ^= c;
		for (int k = 0; k < 8; k++)
			crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
	}
	return crc;
}

std::string crc_hex(const std::string &bytes)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "%04x", crc16_arc(bytes) & 0xffff);
	return buf;
}

result run(const std::string &dir, const std::vector<std::string> &args,
    const options &opt)
{
	std::string bin = opt.bin.empty() ? FILVET_BIN : opt.bin;
	temp_dir cap;
	std::string out_path = cap / "out", err_path = cap / "err";
	int master = -1, slave = -1;
	if (opt.out == out_to::pty) {
		if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
			throw std::runtime_error("openpty failed");
		struct termios t;
		::tcgetattr(slave, &t);
		::cfmakeraw(&t);	// bytes pass as the program wrote them
		::tcsetattr(slave, TCSANOW, &t);
	} else if (opt.out == out_to::pipe) {
		int p[2];
		if (::pipe(p) < 0)
			throw std::runtime_error("pipe failed");
		master = p[0];
		slave = p[1];
	}

	std::vector<char *> argv;
	argv.push_back(const_cast<char *>("filvet"));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	pid_t pid = ::fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		if (::chdir(dir.c_str()) < 0)
			::_exit(126);
		int out = opt.out != out_to::file ? slave
		    : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int in = ::open("/dev/null", O_RDONLY);
		::dup2(in, 0);
		::dup2(out, 1);
		::dup2(err, 2);
		for (int fd = 3; fd < 1024; fd++)
			::close(fd);
		if (opt.fsize_limit >= 0) {
			struct rlimit rl = {(rlim_t)opt.fsize_limit, (rlim_t)opt.fsize_limit};
			::setrlimit(RLIMIT_FSIZE, &rl);
			::signal(SIGXFSZ, SIG_IGN);
		}
		if (opt.nofile_limit >= 0) {
			struct rlimit rl = {(rlim_t)opt.nofile_limit, (rlim_t)opt.nofile_limit};
			::setrlimit(RLIMIT_NOFILE, &rl);
		}
		::execv(bin.c_str(), argv.data());
		::_exit(127);
	}
	result r;
	if (opt.out != out_to::file) {
		::close(slave);
		char buf[4096];
		for (;;) {
			ssize_t n = ::read(master, buf, sizeof buf);
			if (n > 0)
				r.out.append(buf, n);
			else if (n < 0 && errno == EINTR)
				continue;
			else
				break;	// EIO once the child has closed the pty
		}
		::close(master);
	}
	int st = 0;
	while (::waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	if (opt.out == out_to::file)
		r.out = read_file(out_path);
	r.err = read_file(err_path);
	return r;
}

}
