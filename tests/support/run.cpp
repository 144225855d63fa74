#include "run.h"

#include <algorithm>
#include <map>
#include <memory>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace e2e {

temp_dir::temp_dir()
    : temp_dir(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")
{
}

temp_dir::temp_dir(const std::string &base)
{
	std::string tmpl = base + "/filvet-e2e-XXXXXX";
	// mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in NUL.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (::mkdtemp(buf.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	path_ = buf.data();
}

// Gives the owner the bits of a directory of the test's that the clean-up
// needs: the one opened with O_PATH, which never follows a link, so no
// mode outside the tree can change.  Only an ordinary user needs it, for
// the directories a test made unreadable or unwritable; the superuser
// enters and empties any directory.
static void open_up(int dir_fd, const char *name)
{
	struct stat st;
	if (::geteuid() == 0 || ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !S_ISDIR(st.st_mode) || (st.st_mode & S_IRWXU) == S_IRWXU)
		return;
	int fd = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
	struct stat opened;
	if (fd < 0)
		return;
	if (::fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode) ||
	    opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
		::close(fd);
		return;
	}
	// A descriptor opened with O_PATH takes no fchmod: its /proc name
	// is that directory and no other file.
	std::string self = "/proc/self/fd/" + std::to_string(fd);
	::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU);
	::close(fd);
}

// Removes everything in the directory open on dir_fd, which is then
// closed.  Names are taken relative to their directory's descriptor and
// directories opened with O_NOFOLLOW: a link is removed, never followed.
// Nor is a file system mounted in the tree entered: what is there is not
// the test's.
static void empty_dir(int dir_fd)
{
	struct stat top;
	DIR *d = ::fstat(dir_fd, &top) == 0 ? ::fdopendir(dir_fd) : nullptr;
	if (d == nullptr) {
		::close(dir_fd);
		return;
	}
	std::vector<std::string> names;
	while (struct dirent *e = ::readdir(d)) {
		std::string n = e->d_name;
		if (n != "." && n != "..")
			names.push_back(n);
	}
	for (const std::string &n : names) {
		if (::unlinkat(dir_fd, n.c_str(), 0) == 0 || errno != EISDIR)
			continue;
		open_up(dir_fd, n.c_str());
		int sub = ::openat(dir_fd, n.c_str(),
		    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		struct stat st;
		if (sub >= 0 && ::fstat(sub, &st) == 0 && st.st_dev == top.st_dev)
			empty_dir(sub);
		else if (sub >= 0)
			::close(sub);
		::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR);
	}
	::closedir(d);
}

temp_dir::~temp_dir()
{
	open_up(AT_FDCWD, path_.c_str());
	int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd >= 0)
		empty_dir(fd);
	::rmdir(path_.c_str());
}

void write_file(const std::string &path, const std::string &bytes)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		throw std::runtime_error("cannot write " + path);
	size_t off = 0;
	// A write may take fewer bytes than asked, so the rest is offered again from off.
	while (off < bytes.size()) {
		ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
		if (n <= 0)
			throw std::runtime_error("write failed " + path);
		off += n;
	}
	::close(fd);
}

std::vector<std::string> dir_entries(const std::string &path)
{
	std::vector<std::string> names;
	if (DIR *d = ::opendir(path.c_str())) {
		while (struct dirent *e = ::readdir(d)) {
			std::string n = e->d_name;
			if (n != "." && n != "..")
				names.push_back(n);
		}
		::closedir(d);
	}
	// readdir gives no fixed order; sorted names can be compared with a literal list.
	std::sort(names.begin(), names.end());
	return names;
}

std::string read_file(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY);
	// No exception here: the marker fails a comparison visibly, and the /proc readers below take
	// it as a process that is gone.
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
	// lstat does not follow links, so a dangling symbolic link counts as existing.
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

// Low bit first, starting from 0, so no bytes give 0. The single byte 01h goes through a001h after
// one shift and ends as c0c1h after eight.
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

// The first CPU the test may run on: a container's set need not hold
// CPU 0.
static int first_cpu()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (::sched_getaffinity(0, sizeof set, &set) != 0)
		throw std::runtime_error("sched_getaffinity failed");
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(cpu, &set))
			return cpu;
	throw std::runtime_error("no CPU to run on");
}

// A copy of a file of the build, for a program run as another user: the
// build may be in a directory only its owner can enter (a home, a
// directory made by mktemp -d).  The copies are kept for the whole run in
// one directory under TMPDIR or /tmp that every user can search, removed
// at the end by the process that made it.
static std::string reachable_copy(const std::string &path)
{
	struct copies {
		pid_t owner = ::getpid();
		std::unique_ptr<temp_dir> dir = std::make_unique<temp_dir>();
		std::map<std::string, std::string> made;
		~copies()
		{
			if (::getpid() != owner)
				(void)dir.release();	// a fork's exit leaves it
		}
	};
	static copies c;
	auto it = c.made.find(path);
	if (it != c.made.end())
		return it->second;
	if (::chmod(c.dir->path().c_str(), 0755) != 0)
		throw std::runtime_error("cannot open up " + c.dir->path());
	std::string to = *c.dir / std::to_string(c.made.size()) + "-" +
	    path.substr(path.rfind('/') + 1);
	std::string bytes = read_file(path);
	if (bytes == "<missing>")
		throw std::runtime_error("cannot read " + path);
	write_file(to, bytes);
	if (::chmod(to.c_str(), 0755) != 0)
		throw std::runtime_error("cannot make " + to + " executable");
	return c.made[path] = to;
}

child::child(const std::string &dir, const std::vector<std::string> &args,
    const options &opt)
    : opt_(opt)
{
	const int cpu = opt.one_cpu ? first_cpu() : -1;
	std::string bin = opt.bin.empty() ? FILVET_BIN : opt.bin;
	std::vector<std::string> env = opt.env;
	if (opt.uid >= 0) {
		bin = reachable_copy(bin);
		const std::string preload = "LD_PRELOAD=";
		for (std::string &e : env)
			if (e.compare(0, preload.size(), preload) == 0)
				e = preload + reachable_copy(e.substr(preload.size()));
	}
	std::string out_path = cap_ / "out", err_path = cap_ / "err";
	int slave = -1;
	if (opt.out == out_to::pty) {
		if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) < 0)
			throw std::runtime_error("openpty failed");
		struct termios t;
		::tcgetattr(slave, &t);
		::cfmakeraw(&t);	// bytes pass as the program wrote them
		::tcsetattr(slave, TCSANOW, &t);
	} else if (opt.out == out_to::pipe || opt.out == out_to::gone_pipe) {
		int p[2];
		if (::pipe(p) < 0)
			throw std::runtime_error("pipe failed");
		master_ = p[0];
		slave = p[1];
		if (opt.out == out_to::gone_pipe) {
			::close(master_);
			master_ = -1;
		}
	}

	std::vector<char *> argv;
	argv.push_back(const_cast<char *>("filvet"));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	pid_ = ::fork();
	if (pid_ < 0)
		throw std::runtime_error("fork failed");
	if (pid_ == 0) {
		// /proc itself is made private first, so that the empty file
		// system over it stays in this namespace.
		if (opt.hide_proc && (::unshare(CLONE_NEWNS) != 0 ||
		    ::mount(nullptr, "/proc", nullptr, MS_PRIVATE, nullptr) != 0 ||
		    ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
			"size=4k,mode=555") != 0))
			::_exit(125);
		if (::chdir(dir.c_str()) < 0)
			::_exit(126);
		int out = opt.out != out_to::file ? slave
		    : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = ::open(opt.err_to.empty() ? err_path.c_str() : opt.err_to.c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int in = ::open("/dev/null", O_RDONLY);
		::dup2(in, 0);
		::dup2(out, 1);
		::dup2(err, 2);
		for (int fd = 3; fd < 1024; fd++)
			::close(fd);
		::signal(SIGINT, SIG_DFL);
		// Whatever the test runner was given.
		::signal(SIGPIPE, opt.sigpipe_ignored ? SIG_IGN : SIG_DFL);
		for (const std::string &e : env)
			::putenv(const_cast<char *>(e.c_str()));
		if (opt.fsize_limit >= 0) {
			struct rlimit rl = {(rlim_t)opt.fsize_limit, (rlim_t)opt.fsize_limit};
			::setrlimit(RLIMIT_FSIZE, &rl);
			::signal(SIGXFSZ, SIG_IGN);
		}
		if (opt.cpu_limit >= 0) {
			struct rlimit rl = {(rlim_t)opt.cpu_limit, (rlim_t)opt.cpu_limit};
			::setrlimit(RLIMIT_CPU, &rl);
		}
		if (opt.nofile_limit >= 0) {
			struct rlimit rl = {(rlim_t)opt.nofile_limit, (rlim_t)opt.nofile_limit};
			::setrlimit(RLIMIT_NOFILE, &rl);
		}
		if (opt.as_limit >= 0) {
			struct rlimit rl = {(rlim_t)opt.as_limit, (rlim_t)opt.as_limit};
			::setrlimit(RLIMIT_AS, &rl);
		}
		if (cpu >= 0) {
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(cpu, &one);
			if (::sched_setaffinity(0, sizeof one, &one) != 0)
				::_exit(126);
		}
		// Signals that dump core end a test's program without a core.
		struct rlimit no_core = {0, 0};
		::setrlimit(RLIMIT_CORE, &no_core);
		if (opt.gid >= 0 && (::setgroups(0, nullptr) != 0 ||
		    ::setgid(static_cast<gid_t>(opt.gid)) != 0))
			::_exit(126);
		if (opt.uid >= 0 && ::setuid(static_cast<uid_t>(opt.uid)) != 0)
			::_exit(126);
		::execv(bin.c_str(), argv.data());
		::_exit(127);
	}
	if (slave >= 0)
		::close(slave);
}

child::~child()
{
	// After finish pid_ is -1, and kill with -1 would signal every process the test may reach.
	if (pid_ > 0) {
		::kill(pid_, SIGKILL);
		::waitpid(pid_, nullptr, 0);
	}
	if (master_ >= 0)
		::close(master_);
}

// The descriptor the process sleeps on waiting for input, in a read of it
// or in a poll of it alone for input, which comes before a read that may
// wait; -1 when it sleeps otherwise or runs.
static int sleeps_reading(int pid)
{
	std::string proc = "/proc/" + std::to_string(pid);
	// The number of the system call the process sleeps in, then its
	// arguments; "running" when it sleeps in none.
	unsigned long nr, a0, a1;
	if (std::sscanf(read_file(proc + "/syscall").c_str(), "%lu %lx %lx",
		&nr, &a0, &a1) != 3)
		return -1;
	if (nr == SYS_read)
		return a0 < 1024 ? static_cast<int>(a0) : -1;
	// Both calls take the array's address first and the number of entries second; only a poll of
	// one descriptor counts.
	if ((nr != SYS_ppoll && nr != SYS_poll) || a1 != 1)
		return -1;
	struct pollfd p = {-1, 0, 0};
	int mem = ::open((proc + "/mem").c_str(), O_RDONLY);
	if (mem < 0)
		return -1;
	// a0 is an address in the other process, so the entry is read from that process's memory at
	// that offset.
	bool got = ::pread(mem, &p, sizeof p, a0) == sizeof p;
	::close(mem);
	return got && (p.events & POLLIN) ? p.fd : -1;
}

// Whether nothing written to the FIFO waits to be read (-1: nothing was).
static bool taken_all(int fifo)
{
	int pending = 0;
	// A failed query counts as input still pending, so the caller goes on waiting.
	if (fifo >= 0 && ::ioctl(fifo, FIONREAD, &pending) < 0)
		pending = 1;
	return pending == 0;
}

void child::wait_blocked_in_read(int fifo, int fd, int pid)
{
	for (int i = 0; i < 10000; i++) {
		// The FIFO is checked first. The other way round, a program seen asleep could wake, empty
		// the FIFO and be at work on the input when the second check passed.
		if (taken_all(fifo) && sleeps_reading(pid != 0 ? pid : pid_) == fd)
			return;
		::usleep(1000);
	}
	throw std::runtime_error("the program never waited in a read");
}

void child::wait_blocked_reading(const std::string &path, int fifo)
{
	struct stat want;
	if (::stat(path.c_str(), &want) != 0)
		throw std::runtime_error("cannot stat " + path);
	for (int i = 0; i < 10000; i++) {
		// The descriptor is known by what it is: until the exec the
		// child holds copies of the test's own, with other numbers.
		int fd = taken_all(fifo) ? sleeps_reading(pid_) : -1;
		struct stat st;
		if (fd >= 0 && ::stat(("/proc/" + std::to_string(pid_) + "/fd/" +
		    std::to_string(fd)).c_str(), &st) == 0 &&
		    st.st_dev == want.st_dev && st.st_ino == want.st_ino)
			return;
		::usleep(1000);
	}
	throw std::runtime_error("the program never waited to read " + path);
}

const std::string &child::terminal(std::size_t n)
{
	// shown_ grows over the whole run, so n counts from the program's start, not from the last
	// call.
	for (int i = 0; i < 500 && shown_.size() < n; i++) {
		struct pollfd p = {master_, POLLIN, 0};
		if (::poll(&p, 1, 10) <= 0)
			continue;
		char buf[4096];
		ssize_t got = ::read(master_, buf, sizeof buf);
		if (got > 0)
			shown_.append(buf, got);
	}
	return shown_;
}

void child::signal(int sig)
{
	::kill(pid_, sig);
}

result child::finish()
{
	result r;
	// Draining comes before waitpid: a program with more output than the pipe holds would block in
	// its write and never exit.
	if (master_ >= 0) {
		char buf[4096];
		for (;;) {
			ssize_t n = ::read(master_, buf, sizeof buf);
			if (n > 0)
				shown_.append(buf, n);
			else if (n < 0 && errno == EINTR)
				continue;
			else
				break;	// EIO once the child has closed the pty
		}
		::close(master_);
		master_ = -1;
	}
	int st = 0;
	while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR)
		;
	// The number may be reused once reaped, so the destructor must not signal it.
	pid_ = -1;
	// SIGKILL, 9, gives 137, as an exit with 137 would; the signal field tells them apart.
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
	r.out = opt_.out == out_to::file ? read_file(cap_ / "out") : shown_;
	// With err_to set, nothing is captured and this is normally "<missing>".
	r.err = read_file(cap_ / "err");
	return r;
}

options with_faults(const std::vector<std::string> &settings)
{
	const char *asan = std::getenv("ASAN_OPTIONS");
	options o;
	// The caller's own sanitizer options stay in front: "a=1" becomes
	// "a=1:verify_asan_link_order=0".
	o.env = {"LD_PRELOAD=" FILVET_FAULTS_LIB,
	    // A sanitized build must accept a library ahead of its runtime.
	    std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
	    ":verify_asan_link_order=0"};
	o.env.insert(o.env.end(), settings.begin(), settings.end());
	o.one_cpu = true;
	return o;
}

options with_fault(const std::string &err, const std::string &call,
    const std::string &file)
{
	return with_faults({"FILVET_FAULT=" + err, "FILVET_FAULT_CALL=" + call,
	    "FILVET_FAULT_FILE=" + file});
}

options with_truncation(const std::string &file, long size)
{
	return with_faults({"FILVET_TRUNCATE_FILE=" + file,
	    "FILVET_TRUNCATE_SIZE=" + std::to_string(size)});
}

bool ends_within(int pid, int ms)
{
	std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
	for (int i = 0; i < ms; i++) {
		std::string st = read_file(stat_path);
		// The name in parentheses may itself hold ')', so the last one is sought. In "12 (a) b) Z
		// 1" the state stands two places after it. Z lasts only until the process is reaped, so
		// this has to be asked before finish.
		std::size_t at = st.rfind(')');
		if (at != std::string::npos && at + 2 < st.size() && st[at + 2] == 'Z')
			return true;
		::usleep(1000);
	}
	return false;
}

result run(const std::string &dir, const std::vector<std::string> &args,
    const options &opt)
{
	child c(dir, args, opt);
	return c.finish();
}

}
