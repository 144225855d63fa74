// Replacing a file: the order of the calls that put the new file on the
// device and in place, what the new file keeps of the old one, and when
// the old one is rewritten in place instead.
#include "dos_errno.h"
#include "dos_stdio.h"
#include "support/scratch.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace {

std::vector<std::string> calls;

// Whether the signals that end a process are all held now.
bool all_held()
{
	sigset_t now;
	::pthread_sigmask(SIG_BLOCK, nullptr, &now);
	for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM,
	    SIGPIPE, SIGRTMIN})
		if (!sigismember(&now, sig))
			return false;
	return true;
}

int fsync_errno;	// for a regular file; 0: it goes through

int recording_fsync(int fd)
{
	struct stat st;
	bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
	calls.push_back(dir ? "fsync dir" : "fsync file");
	if (!dir && fsync_errno != 0) {
		errno = fsync_errno;
		return -1;
	}
	return ::fsync(fd);
}

int recording_linkat(int ofd, const char *op, int nfd, const char *np, int fl)
{
	calls.push_back(all_held() ? "linkat held" : "linkat");
	return ::linkat(ofd, op, nfd, np, fl);
}

int recording_renameat(int ofd, const char *op, int nfd, const char *np)
{
	calls.push_back(all_held() ? "renameat held" : "renameat");
	return ::renameat(ofd, op, nfd, np);
}

ssize_t recording_pwrite(int fd, const void *buf, size_t n, off_t at)
{
	calls.push_back(all_held() ? "pwrite held" : "pwrite");
	return ::pwrite(fd, buf, n, at);
}

int no_tmpfile(int dirfd, const char *path, int flags, mode_t mode)
{
	if ((flags & O_TMPFILE) == O_TMPFILE) {
		errno = EOPNOTSUPP;
		return -1;
	}
	return ::openat(dirfd, path, flags, mode);
}

// A directory that takes no new file.
int dir_refuses(int dirfd, const char *path, int flags, mode_t mode)
{
	if ((flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT)) {
		errno = EACCES;
		return -1;
	}
	return ::openat(dirfd, path, flags, mode);
}

int fails_eperm_fchown(int, uid_t, gid_t)
{
	errno = EPERM;
	return -1;
}

int fails_eperm_fchmod(int, mode_t)
{
	errno = EPERM;
	return -1;
}

int fails_eperm_fsetxattr(int, const char *, const void *, size_t, int)
{
	errno = EPERM;
	return -1;
}

int fails_enospc_fallocate(int, int, off_t, off_t)
{
	errno = ENOSPC;
	return -1;
}

class Replacing : public scratch_test {
protected:
	void SetUp() override
	{
		scratch_test::SetUp();
		calls.clear();
		fsync_errno = 0;
	}
	static void put(const char *name, const std::string &s)
	{
		int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size());
		::close(fd);
	}
	static std::string get(const char *name)
	{
		int fd = ::open(name, O_RDONLY);
		return fd < 0 ? "<missing>" : slurp(fd);
	}
	static ino_t inode(const char *name)
	{
		struct stat st;
		return ::stat(name, &st) == 0 ? st.st_ino : 0;
	}
	// Writes the text to the file as a build writes its CRC file; the
	// close's result.
	static int write_crcs(const char *name, const char *text)
	{
		dos::FILE *f = dos::fopen(name, "w");
		if (f == nullptr)
			return -2;
		dos::fputs(text, f);
		return dos::fclose(f);
	}
	std::vector<std::string> names() const
	{
		std::vector<std::string> v;
		for (const auto &e : std::filesystem::directory_iterator(dir))
			v.push_back(e.path().filename());
		std::sort(v.begin(), v.end());
		return v;
	}
	// A way the new file cannot be made the old one, and the fault that
	// makes it so.
	struct in_place_case {
		const char *what;
		void (*fault)();
	};
	void rewritten_in_place(const in_place_case &c) const;
};

// The new file is flushed before it has a name, linked and renamed with
// every signal held, so that nothing can end the process between the two,
// and the directory is flushed after.  Rewritten in place, the old file is
// written with the signals held and then flushed.
TEST_F(Replacing, OnTheDeviceBeforeTheRunSaysDone)
{
	struct tcase {
		const char *what;
		int (*openat)(int, const char *, int, mode_t);
		std::vector<std::string> want;
	} cases[] = {
		{"unnamed", nullptr, {"fsync file", "linkat held", "renameat held",
		    "fsync dir"}},
		{"named", no_tmpfile, {"fsync file", "renameat held", "fsync dir"}},
		{"in place", dir_refuses, {"pwrite held", "fsync file"}},
	};
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.what);
		put("OLD.DAT", "old\r\n");
		calls.clear();
		plat::reset_host_calls();
		plat::sys.fsync = recording_fsync;
		plat::sys.linkat = recording_linkat;
		plat::sys.renameat = recording_renameat;
		plat::sys.pwrite = recording_pwrite;
		if (c.openat != nullptr)
			plat::sys.openat = c.openat;
		EXPECT_EQ(write_crcs("OLD.DAT", "new\n"), 0);
		EXPECT_EQ(calls, c.want);
		EXPECT_FALSE(all_held());
		EXPECT_EQ(get("OLD.DAT"), "new\r\n");
		EXPECT_EQ(names(), std::vector<std::string>{"OLD.DAT"});
	}
}

// A flush or a reservation of space that fails fails the close, and the
// old file stays byte for byte, with nothing beside it.
TEST_F(Replacing, AFailedFlushKeepsTheOldFile)
{
	struct tcase {
		const char *what;
		int (*openat)(int, const char *, int, mode_t);
		bool fallocate_fails;
		const char *text;
	} cases[] = {
		{"unnamed", nullptr, false, "Input/output error"},
		{"named", no_tmpfile, false, "Input/output error"},
		{"in place, no room", dir_refuses, true, "No space left on device"},
	};
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.what);
		put("OLD.DAT", "old\r\n");
		plat::reset_host_calls();
		fsync_errno = EIO;
		plat::sys.fsync = recording_fsync;
		if (c.openat != nullptr)
			plat::sys.openat = c.openat;
		if (c.fallocate_fails)
			plat::sys.fallocate = fails_enospc_fallocate;
		EXPECT_EQ(write_crcs("OLD.DAT", "new and longer\n"), dos::eof);
		EXPECT_STREQ(dos::strerror(dos::errnum), c.text);
		EXPECT_EQ(get("OLD.DAT"), "old\r\n");
		EXPECT_EQ(names(), std::vector<std::string>{"OLD.DAT"});
		EXPECT_FALSE(all_held());
	}
}

// The new file gets the old one's owner and group (where this process may
// give them), permission bits, set-id bits among them, and extended
// attributes, and none of its own.
TEST_F(Replacing, TheNewFileIsTheOldOneToEveryoneElse)
{
	put("OLD.DAT", "old\r\n");
	if (::setxattr("OLD.DAT", "user.filvet", "kept", 4, 0) != 0)
		GTEST_SKIP() << "no extended attributes here";
	bool root = ::geteuid() == 0;
	if (root) {
		ASSERT_EQ(::chown("OLD.DAT", 65534, 65534), 0);
	}
	ASSERT_EQ(::chmod("OLD.DAT", root ? 02640 : 0640), 0);
	struct stat was, now;
	ASSERT_EQ(::stat("OLD.DAT", &was), 0);

	mode_t mask = ::umask(077);
	EXPECT_EQ(write_crcs("OLD.DAT", "new\n"), 0);
	::umask(mask);
	ASSERT_EQ(::stat("OLD.DAT", &now), 0);
	EXPECT_NE(now.st_ino, was.st_ino);	// a new file, renamed
	EXPECT_EQ(now.st_uid, was.st_uid);
	EXPECT_EQ(now.st_gid, was.st_gid);
	EXPECT_EQ(now.st_mode, was.st_mode);
	char value[16] = {};
	EXPECT_EQ(::getxattr("OLD.DAT", "user.filvet", value, sizeof value), 4);
	EXPECT_STREQ(value, "kept");
	char list[256];
	EXPECT_EQ(::listxattr("OLD.DAT", list, sizeof list),
	    (ssize_t)sizeof "user.filvet");
	EXPECT_EQ(get("OLD.DAT"), "new\r\n");
}

// Where the new file could not be made the old one, the old file keeps its
// inode and is rewritten in place, but only at the close: until then it
// holds its old records.
void Replacing::rewritten_in_place(const in_place_case &c) const
{
	SCOPED_TRACE(c.what);
	::unlink("OTHER.DAT");
	put("OLD.DAT", std::string(1000, 'o'));
	if (::setxattr("OLD.DAT", "user.filvet", "kept", 4, 0) != 0 &&
	    std::strcmp(c.what, "attribute") == 0)
		return;
	if (::geteuid() == 0) {
		ASSERT_EQ(::chown("OLD.DAT", 65534, 65534), 0);
	}
	ino_t ino = inode("OLD.DAT");
	plat::reset_host_calls();
	c.fault();
	dos::FILE *f = dos::fopen("OLD.DAT", "w");
	ASSERT_NE(f, nullptr);
	dos::fputs("new\n", f);
	EXPECT_EQ(get("OLD.DAT"), std::string(1000, 'o'));
	EXPECT_EQ(dos::fclose(f), 0);
	EXPECT_EQ(get("OLD.DAT"), "new\r\n");
	EXPECT_EQ(inode("OLD.DAT"), ino);
	if (std::strcmp(c.what, "second link") == 0) {
		EXPECT_EQ(get("OTHER.DAT"), "new\r\n");
		EXPECT_EQ(names(), (std::vector<std::string>{"OLD.DAT",
		    "OTHER.DAT"}));
	} else {
		EXPECT_EQ(names(), std::vector<std::string>{"OLD.DAT"});
	}
}

TEST_F(Replacing, WhatCannotBeGivenBackIsRewrittenInPlace)
{
	const in_place_case cases[] = {
		{"bits", [] { plat::sys.fchmod = fails_eperm_fchmod; }},
		{"attribute", [] { plat::sys.fsetxattr = fails_eperm_fsetxattr; }},
		{"directory", [] { plat::sys.openat = dir_refuses; }},
		{"second link", [] { ::link("OLD.DAT", "OTHER.DAT"); }},
	};
	for (const in_place_case &c : cases)
		rewritten_in_place(c);
}

// An owner that cannot be given back: only the superuser's old file can
// have another owner than the new one's, so only it changes the owner.
TEST_F(Replacing, AnOwnerThatCannotBeGivenBackIsRewrittenInPlace)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to give the old file another owner (chown)";
	rewritten_in_place({"owner", [] { plat::sys.fchown = fails_eperm_fchown; }});
}

}
