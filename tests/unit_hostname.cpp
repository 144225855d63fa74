// Tests of finding and opening host files by their MS-DOS names.
#include "dos_errno.h"
#include "dos_sys.h"
#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_hostname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.h"

using namespace std::literals;
namespace fs = std::filesystem;

namespace {

constexpr const char *noent = "error: No such file or directory";
constexpr const char *acces = "error: Permission denied";
constexpr const char *ambig = "error: Ambiguous file name";
constexpr const char *mfile = "error: Too many open files";

plat::host_calls real;

std::string error_text()
{
	return "error: "s + dos::strerror(dos::errnum);
}

std::string contents(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::string &path, std::string_view text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// Makes one entry: "dir/" a directory, "link->target" a symbolic link,
// anything else a file that holds its own path.
void make(std::string_view item)
{
	std::size_t arrow = item.find("->");
	std::string path(item.substr(0, arrow));
	if (arrow != std::string_view::npos)
		ASSERT_EQ(::symlink(std::string(item.substr(arrow + 2)).c_str(),
		    path.c_str()), 0);
	else if (item.ends_with('/'))
		ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
	else
		put(path, path);
}

std::vector<std::string> listing(const char *dir = ".")
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

// What reading the name gives: the file's contents or the error text.
std::string read_name(const char *name)
{
	int fd = plat::host_open(name, plat::open_read, nullptr);
	return fd < 0 ? error_text() : slurp(fd);
}

// Writes text to the name; gives "" or the error text.
std::string write_name(const char *name, std::string_view text)
{
	int fd = plat::host_open(name, plat::open_write, nullptr);
	if (fd < 0)
		return error_text();
	EXPECT_EQ(::write(fd, text.data(), text.size()),
	    static_cast<ssize_t>(text.size()));
	::close(fd);
	return "";
}

int open_fds()
{
	int n = 0;
	for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd"))
		n++;
	return n;
}

// Every test runs in a fresh directory of its own, as a run of its own:
// the listings that other tests read are forgotten.
class Hostname : public scratch_test {
protected:
	void SetUp() override
	{
		scratch_test::SetUp();
		real = plat::sys;
	}
};

struct read_case {
	std::vector<const char *> tree;
	const char *name;
	std::string want;
};

TEST_F(Hostname, ReadFindsByTiers)
{
	const std::string long_name(300, 'A');
	const read_case cases[] = {
		{{"README.TXT"}, "README.TXT", "README.TXT"},
		{{"readme.TXT"}, "README.TXT", "readme.TXT"},
		{{"longfilename.txt"}, "LONGFILE.TXT", "longfilename.txt"},
		{{"verylongname"}, "VERYLONG", "verylongname"},
		{{".profile"}, ".PRO", ".profile"},
		{{"Foo", "fOO"}, "FOO", ambig},
		{{"longfilename1.txt", "longfilename2.txt"}, "LONGFILE.TXT", ambig},
		// The first tier that finds anything decides; but an entry
		// spelled as the name never stands in for a case twin beside
		// it, in the last component or on the way.
		{{"FOO", "foo"}, "FOO", ambig},
		{{"LS", "ls", "lS"}, "LS", ambig},
		{{"BIN/", "BIN/LS", "bin/"}, "BIN\\LS", ambig},
		{{"LS", "ls.txt"}, "LS", "LS"},
		{{"123", "1234"}, "123", "123"},
		{{"longfile.txt", "longfilename.txt"}, "LONGFILE.TXT",
		    "longfile.txt"},
		// Only ASCII letters have case.
		{{"caf\xe9"}, "CAF\xc9", noent},
		{{"caf\xe9"}, "CAF\xe9", "caf\xe9"},
		{{"foo:bar", "*.com"}, "FOO:BAR", "foo:bar"},
		{{"foo:bar", "*.com"}, "*.COM", "*.com"},
		{{}, "MISSING", noent},
		{{"x"}, long_name.c_str(), noent},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each tree is looked at by a run of its own.
		plat::dircache_clear();
		for (const auto &e : fs::directory_iterator("."))
			fs::remove_all(e.path());
		for (const char *item : c.tree)
			make(item);
		EXPECT_EQ(read_name(c.name), c.want);
	}
}

TEST_F(Hostname, ReadWalksDirectories)
{
	for (const char *item : {"Sub/", "Sub/Inner.txt", "x.txt", "FILE",
	    "longdirectory/", "longdirectory/x", "linkdir->Sub"})
		make(item);
	const read_case cases[] = {
		{{}, "SUB\\INNER.TXT", "Sub/Inner.txt"},
		{{}, "sub/inner.txt", "Sub/Inner.txt"},
		{{}, "SUB\\\\INNER.TXT\\", "Sub/Inner.txt"},
		{{}, "LINKDIR\\INNER.TXT", "Sub/Inner.txt"},
		{{}, "SUB\\..\\X.TXT", "x.txt"},
		{{}, ".\\X.TXT", "x.txt"},
		// The 8.3 form is for the last component only.
		{{}, "LONGDIRE\\X", noent},
		{{}, "FILE\\X", noent},
		{{}, "NODIR\\X.TXT", noent},
		{{}, "C:\\X.TXT", noent},
		{{}, "C:X.TXT", noent},
		{{}, "", noent},
		{{}, "SUB", acces},
		{{}, ".", acces},
		{{}, "SUB\\..", acces},
		{{}, "\\", acces},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(read_name(c.name), c.want);
	}

	// A leading backslash starts at the root.
	std::string abs = dir + "/sub/inner.txt";
	std::replace(abs.begin(), abs.end(), '/', '\\');
	EXPECT_EQ(read_name(abs.c_str()), "Sub/Inner.txt");
}

TEST_F(Hostname, ReadFollowsLinks)
{
	for (const char *item : {"target", "link->target", "dangle->nowhere",
	    "x", "X->nowhere"})
		make(item);
	EXPECT_EQ(read_name("LINK"), "target");
	EXPECT_EQ(read_name("DANGLE"), noent);
	// A dangling link is still an entry of that name: with the file x
	// beside it, the name X is ambiguous rather than the file x.
	EXPECT_EQ(read_name("X"), ambig);
}

// Creating keeps the entry spelled as the name, where reading finds the
// name ambiguous beside its case twin.
TEST_F(Hostname, WriteKeepsTheExactEntryBesideACaseTwin)
{
	put("CRCS.DAT", "old");
	put("crcs.dat", "twin");
	EXPECT_EQ(read_name("CRCS.DAT"), ambig);
	EXPECT_EQ(write_name("CRCS.DAT", "new"), "");
	EXPECT_EQ(contents("CRCS.DAT"), "new");
	EXPECT_EQ(contents("crcs.dat"), "twin");
}

TEST_F(Hostname, WriteCreatesUnderGivenSpelling)
{
	EXPECT_EQ(write_name("CRCS.DAT", "new"), "");
	EXPECT_EQ(listing(), std::vector<std::string>{"CRCS.DAT"});
	EXPECT_EQ(contents("CRCS.DAT"), "new");
}

TEST_F(Hostname, WriteReusesAndEmptiesCaseBlindMatch)
{
	put("crcs.dat", "old contents, longer");
	EXPECT_EQ(write_name("CRCS.DAT", "x"), "");
	EXPECT_EQ(listing(), std::vector<std::string>{"crcs.dat"});
	EXPECT_EQ(contents("crcs.dat"), "x");
}

TEST_F(Hostname, WriteNeverUsesShortForm)
{
	put("longfilename.txt", "keep");
	EXPECT_EQ(write_name("LONGFILE.TXT", "new"), "");
	EXPECT_EQ(listing(), (std::vector<std::string>{"LONGFILE.TXT",
	    "longfilename.txt"}));
	EXPECT_EQ(contents("longfilename.txt"), "keep");
	EXPECT_EQ(read_name("LONGFILE.TXT"), "new");
}

TEST_F(Hostname, WriteRefusals)
{
	for (const char *item : {"Foo", "fOO", "Sub/", "FILE"})
		make(item);
	put("ro.dat", "keep");
	ASSERT_EQ(::chmod("ro.dat", 0444), 0);

	EXPECT_EQ(write_name("FOO", ""), ambig);
	EXPECT_EQ(contents("Foo"), "Foo");
	EXPECT_EQ(contents("fOO"), "fOO");
	EXPECT_EQ(write_name("SUB", ""), acces);
	EXPECT_EQ(write_name(".", ""), acces);
	// The read-only attribute, which binds the superuser as well.
	EXPECT_EQ(write_name("RO.DAT", ""), acces);
	EXPECT_EQ(write_name("ro.dat", ""), acces);
	EXPECT_EQ(contents("ro.dat"), "keep");
	EXPECT_EQ(write_name("NODIR\\X", ""), noent);
	EXPECT_EQ(write_name("FILE\\X", ""), noent);
	EXPECT_EQ(write_name("C:\\X", ""), noent);
	EXPECT_EQ(write_name("", ""), noent);
	EXPECT_EQ(listing(), (std::vector<std::string>{"FILE", "Foo", "Sub",
	    "fOO", "ro.dat"}));
}

TEST_F(Hostname, WriteInCaseBlindDirectory)
{
	make("Sub/");
	EXPECT_EQ(write_name("SUB\\NEW.DAT", "n"), "");
	EXPECT_EQ(listing("Sub"), std::vector<std::string>{"NEW.DAT"});
}

TEST_F(Hostname, WriteLooksAgainAfterLosingRace)
{
	// Another process makes the file between the lookup and the create.
	static bool raced;
	raced = false;
	plat::sys.openat = [](int dirfd, const char *path, int flags,
	    mode_t mode) {
		if ((flags & O_CREAT) != 0 && !raced) {
			raced = true;
			put("CRCS.DAT", "theirs, and long");
		}
		return real.openat(dirfd, path, flags, mode);
	};
	EXPECT_EQ(write_name("CRCS.DAT", "ours"), "");
	EXPECT_TRUE(raced);
	EXPECT_EQ(listing(), std::vector<std::string>{"CRCS.DAT"});
	EXPECT_EQ(contents("CRCS.DAT"), "ours");
}

TEST_F(Hostname, Fifos)
{
	ASSERT_EQ(::mkfifo("pipe", 0666), 0);
	plat::open_info info;

	// Without a writer the open returns at once; reads block after it.
	::alarm(10);
	int fd = plat::host_open("PIPE", plat::open_read, &info);
	::alarm(0);
	ASSERT_GE(fd, 0) << error_text();
	EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_FALSE(info.chardev);
	EXPECT_FALSE(info.regular);
	::close(fd);

	EXPECT_EQ(write_name("PIPE", ""), "error: No such device or address");

	int reader = ::open("pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	fd = plat::host_open("PIPE", plat::open_write, nullptr);
	ASSERT_GE(fd, 0) << error_text();
	EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	::close(fd);
	::close(reader);
}

TEST_F(Hostname, Info)
{
	plat::open_info info;

	// A character device is not truncated when opened for writing.
	for (auto how : {plat::open_read, plat::open_write}) {
		int fd = plat::host_open("\\DEV\\NULL", how, &info);
		ASSERT_GE(fd, 0) << error_text();
		::close(fd);
		EXPECT_TRUE(info.chardev);
		EXPECT_FALSE(info.regular);
		EXPECT_STREQ(info.devname, "NULL");
	}

	for (const char *item : {"Sub/", "Sub/LongDeviceName.txt",
	    "Sub/lnk->LongDeviceName.txt"})
		make(item);
	int fd = plat::host_open("sub/longdevicename.txt", plat::open_read,
	    &info);
	ASSERT_GE(fd, 0) << error_text();
	::close(fd);
	EXPECT_FALSE(info.chardev);
	EXPECT_TRUE(info.regular);
	EXPECT_STREQ(info.devname, "LONGDEVI");

	// The name as given, not the one the link leads to.
	fd = plat::host_open("SUB\\LNK\\", plat::open_read, &info);
	ASSERT_GE(fd, 0) << error_text();
	::close(fd);
	EXPECT_STREQ(info.devname, "LNK");

	fd = plat::host_open("NEW", plat::open_write, &info);
	ASSERT_GE(fd, 0) << error_text();
	::close(fd);
	EXPECT_TRUE(info.regular);
	EXPECT_STREQ(info.devname, "NEW");
}

TEST_F(Hostname, TooManyOpenFiles)
{
	make("Sub/");
	make("exact");
	make("readme.TXT");
	plat::sys.openat = [](int, const char *, int, mode_t) {
		errno = EMFILE;
		return -1;
	};
	EXPECT_EQ(read_name("exact"), mfile);
	EXPECT_EQ(write_name("exact", ""), mfile);
	EXPECT_EQ(write_name("NEW", ""), mfile);
	EXPECT_EQ(read_name("Sub\\exact"), mfile);
	EXPECT_EQ(read_name("\\TMP"), mfile);
	// Even where the directory would have to be read to find the file.
	EXPECT_EQ(read_name("README.TXT"), mfile);
}

int getdents_calls;
int fstat_calls;

// Each component costs one fstatat, and the file found a regular file by
// it needs no status after the open: no directory is read for a name
// spelled as on disk that cannot have a case twin (no letters), nor for
// any name that is created.  Reading a name with letters reads its
// directories once, for a case twin.
TEST_F(Hostname, ExactNameReadsNoDirectory)
{
	make("12/");
	make("12/345.6");
	make("Sub/");
	make("Sub/FILE.TXT");
	getdents_calls = 0;
	fstat_calls = 0;
	plat::sys.getdents = [](int fd, void *buf, size_t n) {
		getdents_calls++;
		return real.getdents(fd, buf, n);
	};
	plat::sys.fstat = [](int fd, struct stat *st) {
		fstat_calls++;
		return real.fstat(fd, st);
	};
	plat::open_info info;
	int fd = plat::host_open("12\\345.6", plat::open_read, &info);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(slurp(fd), "12/345.6");
	EXPECT_TRUE(info.regular);
	EXPECT_FALSE(info.chardev);
	EXPECT_EQ(fstat_calls, 0);
	EXPECT_EQ(getdents_calls, 0);
	EXPECT_EQ(write_name("Sub\\FILE.TXT", "w"), "");
	EXPECT_EQ(getdents_calls, 0);
	EXPECT_EQ(read_name("Sub\\FILE.TXT"), "w");
	EXPECT_GT(getdents_calls, 0);
}

TEST_F(Hostname, UnreadableDirectoryMatchesNothing)
{
	make("readme.TXT");
	make("EXACT");
	plat::sys.getdents = [](int, void *, size_t) -> ssize_t {
		errno = EIO;
		return -1;
	};
	EXPECT_EQ(read_name("README.TXT"), noent);
	EXPECT_EQ(read_name("EXACT"), "EXACT");
}

TEST_F(Hostname, NoDescriptorLeaks)
{
	for (const char *item : {"Sub/", "Sub/Deep/", "Sub/Deep/file",
	    "Sub/Deep/lnk->file", "Sub/Foo", "Sub/fOO", "FILE", "pipe"})
		make(item);
	ASSERT_EQ(::unlink("pipe"), 0);
	ASSERT_EQ(::mkfifo("pipe", 0666), 0);
	put("ro", "r");
	ASSERT_EQ(::chmod("ro", 0444), 0);
	const char *names[] = {"SUB\\DEEP\\FILE", "SUB\\DEEP\\LNK",
	    "sub\\deep", "SUB\\FOO",
	    "SUB\\NONE\\X", "FILE\\X", "RO", "PIPE", "SUB\\DEEP\\NEW",
	    "SUB\\DEEP\\FILE\\", "\\", "C:\\X", "\\DEV\\NULL"};

	auto batch = [&] {
		for (const char *name : names)
			for (auto how : {plat::open_read, plat::open_write}) {
				int fd = plat::host_open(name, how, nullptr);
				if (fd >= 0)
					::close(fd);
			}
	};
	int before = open_fds();
	batch();
	plat::dircache_clear();
	EXPECT_EQ(open_fds(), before);

	// Failures after the file is open give it up again.
	plat::sys.fstat = [](int, struct stat *) {
		errno = EIO;
		return -1;
	};
	batch();
	// A regular file found in a listing is read without its status; a
	// link is looked at after the open.
	EXPECT_EQ(read_name("SUB\\DEEP\\LNK"), "error: Input/output error");
	EXPECT_EQ(write_name("SUB\\DEEP\\FILE", ""), "error: Input/output error");
	plat::reset_host_calls();
	plat::sys.fcntl = [](int, int, int) {
		errno = EBADF;
		return -1;
	};
	batch();
	plat::reset_host_calls();
	plat::sys.ftruncate = [](int, off_t) {
		errno = EIO;
		return -1;
	};
	batch();
	EXPECT_EQ(write_name("SUB\\DEEP\\FILE", ""), "error: Input/output error");
	plat::reset_host_calls();
	plat::sys.getdents = [](int, void *, size_t) -> ssize_t {
		errno = EIO;
		return -1;
	};
	batch();
	// Only the descriptor that watches directories stays, until the
	// listings are forgotten.
	plat::dircache_clear();
	EXPECT_EQ(open_fds(), before);
}

}

namespace {

struct hook_seen {
	int calls;
	int code;
};
hook_seen seen;

int recorder(int code, std::uint16_t, std::uint16_t, std::uint16_t)
{
	seen.calls++;
	seen.code = code;
	dos::crit_fail(-1);
}

// Which host call fails on the way to the file, and with what.
const char *failing;
int failing_errno;

int fail_fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
	if (std::strcmp(failing, "fstatat") == 0 && std::strcmp(path, "SUB") == 0) {
		errno = failing_errno;
		return -1;
	}
	return real.fstatat(dirfd, path, st, flags);
}

int fail_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	if (std::strcmp(failing, "opendir") == 0 && (flags & O_DIRECTORY) != 0) {
		errno = failing_errno;
		return -1;
	}
	return real.openat(dirfd, path, flags, mode);
}

ssize_t fail_getdents(int fd, void *buf, size_t n)
{
	if (std::strcmp(failing, "getdents") == 0) {
		errno = failing_errno;
		return -1;
	}
	return real.getdents(fd, buf, n);
}

struct path_error_case {
	const char *call;
	int err;
	plat::open_how how;
	int code;		// what the hook is told; -1: not called
	const char *want;
};

}

TEST_F(Hostname, DeviceErrorsOnThePathReachTheHook)
{
	const char *invfn = "error: Invalid function number";
	const path_error_case cases[] = {
		{"fstatat", EUCLEAN, plat::open_read, 12, invfn},
		{"fstatat", EUCLEAN, plat::open_write, 12, invfn},
		{"opendir", EUCLEAN, plat::open_read, 12, invfn},
		{"opendir", EBADMSG, plat::open_write, 12, invfn},
		{"getdents", EUCLEAN, plat::open_read, 12, invfn},
		{"getdents", ENOMEDIUM, plat::open_write, 2, invfn},
		// A read-only file system is a device error of writing only.
		{"fstatat", EROFS, plat::open_write, 0, invfn},
		{"fstatat", EROFS, plat::open_read, -1,
		    "error: Read-only file system"},
		// Not device errors: a failed status is reported, an
		// unreadable directory matches nothing.
		{"fstatat", EIO, plat::open_read, -1, "error: Input/output error"},
		{"opendir", EACCES, plat::open_read, -1, noent},
		{"getdents", EIO, plat::open_write, -1, noent},
	};
	make("Sub/");
	make("Sub/FILE");
	plat::sys.fstatat = fail_fstatat;
	plat::sys.openat = fail_openat;
	plat::sys.getdents = fail_getdents;
	dos::set_crit_hook(recorder);
	int before = open_fds();
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.err) +
		    (c.how == plat::open_read ? " read" : " write"));
		plat::dircache_clear();
		failing = c.call;
		failing_errno = c.err;
		seen = {};
		int fd = plat::host_open("SUB\\FILE", c.how, nullptr);
		EXPECT_EQ(fd, -1);
		if (fd >= 0)
			::close(fd);
		EXPECT_EQ(error_text(), c.want);
		EXPECT_EQ(seen.calls, c.code < 0 ? 0 : 1);
		if (c.code >= 0) {
			EXPECT_EQ(seen.code, c.code);
		}
	}
	dos::set_crit_hook(nullptr);
	plat::dircache_clear();
	EXPECT_EQ(open_fds(), before);
	EXPECT_EQ(contents("Sub/FILE"), "Sub/FILE");
}
