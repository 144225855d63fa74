// Tests of the cache of directory listings behind the case-blind and 8.3
// lookups: how often directories are read, and that answers stay exact
// when directories change or do not fit.
#include "dos_errno.h"
#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_hostname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scratch.h"

using namespace std::literals;
namespace fs = std::filesystem;

namespace {

plat::host_calls real;
int dir_reads;

// The file's contents, or the error text.
std::string read_name(const std::string &name)
{
	int fd = plat::host_open(name.c_str(), plat::open_read, nullptr);
	return fd < 0 ? "error: "s + dos::strerror(dos::errnum) : slurp(fd);
}

void put(const std::string &path)
{
	std::ofstream(path, std::ios::binary) << path;
}

std::string upper(std::string s)
{
	for (char &c : s)
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	return s;
}

// Waits until the directory's last change lies in an earlier clock tick,
// after which its listing may be kept.
void wait_settled(const char *dir = ".")
{
	for (;;) {
		struct stat st;
		struct timespec now;
		ASSERT_EQ(::stat(dir, &st), 0);
		ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
		bool whole = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
		if (whole ? st.st_ctim.tv_sec + 2 <= now.tv_sec :
		    (st.st_ctim.tv_sec < now.tv_sec ||
		    (st.st_ctim.tv_sec == now.tv_sec &&
		    st.st_ctim.tv_nsec < now.tv_nsec)))
			return;
		::usleep(1000);
	}
}

class Dircache : public scratch_test {
protected:
	void SetUp() override
	{
		scratch_test::SetUp();
		plat::dircache_limit(0);
		real = plat::sys;
		dir_reads = 0;
		// Only the reading of a directory opens one.
		plat::sys.openat = [](int dirfd, const char *path, int flags,
		    mode_t mode) {
			if ((flags & O_DIRECTORY) != 0)
				dir_reads++;
			return real.openat(dirfd, path, flags, mode);
		};
	}

	void TearDown() override
	{
		scratch_test::TearDown();
		plat::dircache_limit(0);
	}
};

TEST_F(Dircache, ManyNamesOneRead)
{
	std::vector<std::string> names;
	for (int i = 0; i < 1000; i++) {
		std::string n = "File" + std::to_string(i) + ".Dat";
		put(n);
		names.push_back(n);
	}
	wait_settled();
	std::mt19937 gen(3);
	std::shuffle(names.begin(), names.end(), gen);
	for (std::size_t i = 0; i < names.size(); i++) {
		// Never the spelling on disk, so the exact lookup misses.
		std::string ask = upper(names[i]);
		if (i % 3 == 1)
			std::transform(ask.begin(), ask.end(), ask.begin(),
			    [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
		if (i % 3 == 2)
			ask[ask.size() - 1] = static_cast<char>(ask.back() + 32);
		ASSERT_EQ(read_name(ask), names[i]) << ask;
	}
	EXPECT_EQ(dir_reads, 1);

	// Names not there, and 8.3 forms, also come from the listing.
	EXPECT_EQ(read_name("NOSUCH.DAT"), "error: No such file or directory");
	put("longfilename.txt");
	wait_settled();
	EXPECT_EQ(read_name("LONGFILE.TXT"), "longfilename.txt");
	EXPECT_EQ(read_name("FILE7.DAT"), "File7.Dat");
	EXPECT_EQ(dir_reads, 2);
}

TEST_F(Dircache, PathOfDirectoriesReadOnceEach)
{
	for (const char *d : {"Top", "Top/Mid", "Top/Mid/Low"})
		ASSERT_EQ(::mkdir(d, 0777), 0);
	for (int i = 0; i < 50; i++)
		put("Top/Mid/Low/n" + std::to_string(i));
	wait_settled("Top/Mid/Low");
	wait_settled();
	for (int round = 0; round < 3; round++)
		for (int i = 0; i < 50; i++)
			ASSERT_EQ(read_name("TOP\\MID\\LOW\\N" + std::to_string(i)),
			    "Top/Mid/Low/n" + std::to_string(i));
	EXPECT_EQ(dir_reads, 4);
}

// Another process changes the directory after its listing was kept: the
// change is seen.
TEST_F(Dircache, ChangeByAnotherProcessIsSeen)
{
	put("Keep");
	wait_settled();
	EXPECT_EQ(read_name("KEEP"), "Keep");
	pid_t pid = ::fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		put("Late");
		::_exit(0);
	}
	int status;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	EXPECT_EQ(read_name("LATE"), "Late");
	EXPECT_EQ(dir_reads, 2);
}

// Changes that come within the clock tick of the reading, so that the
// directory's times may not move: a name that the listing lacks has the
// directory read again, and what that reading shows is seen.
TEST_F(Dircache, ChangesWithinOneTickAreSeen)
{
	put("Foo");
	for (int round = 0; round < 50; round++) {
		SCOPED_TRACE(round);
		// Each round is a run of its own.
		plat::dircache_clear();
		std::string late = "Late" + std::to_string(round);
		EXPECT_EQ(read_name("FOO"), "Foo");
		put(late);
		if (round % 2 == 0)
			ASSERT_EQ(::rename("Foo", "fOO"), 0);
		else
			put("fOO");
		EXPECT_EQ(read_name(upper(late)), late);
		// Renamed, the file keeps what it holds.
		if (round % 2 == 0)
			EXPECT_EQ(read_name("FOO"), "Foo");
		else
			EXPECT_EQ(read_name("FOO"), "error: Ambiguous file name");
		fs::remove_all("fOO");
		put("Foo");
	}
}

TEST_F(Dircache, OwnCreationKeepsListingRight)
{
	put("Old.Dat");
	wait_settled();
	EXPECT_EQ(read_name("OLD.DAT"), "Old.Dat");
	int reads = dir_reads;
	int fd = plat::host_open("NEW.DAT", plat::open_write, nullptr);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::write(fd, "made", 4), 4);
	::close(fd);
	EXPECT_EQ(read_name("new.dat"), "made");
	EXPECT_EQ(read_name("OLD.DAT"), "Old.Dat");
	EXPECT_GT(dir_reads, reads);
	// Written again under a case-blind match: the same file.
	fd = plat::host_open("new.DAT", plat::open_write, nullptr);
	ASSERT_GE(fd, 0);
	::close(fd);
	EXPECT_EQ(read_name("NEW.DAT"), "");
}

// The names a directory's lookups should find, worked out by hand.
struct expect_case {
	std::string ask;
	std::string want;
};

// Above the limit of what may be kept, every lookup that the exact name
// does not answer reads the directory: slow, but the answers stay exact.
TEST_F(Dircache, BiggerThanCacheStaysExact)
{
	std::vector<expect_case> cases;
	for (int i = 0; i < 600; i++) {
		char n[32];
		std::snprintf(n, sizeof n, "Item%04d.Bin", i);
		put(n);
		cases.push_back({upper(n), n});
	}
	// Long names: one with an 8.3 form of its own, and a group of them
	// that share one.
	put("longfilename.txt");
	cases.push_back({"LONGFILE.TXT", "longfilename.txt"});
	for (const char *n : {"reportsofjanuary.doc", "reportsoffebruary.doc"})
		put(n);
	cases.push_back({"REPORTSO.DOC", "error: Ambiguous file name"});
	cases.push_back({"REPORTSOFJANUARY.DOC", "reportsofjanuary.doc"});
	put("Twin");
	put("tWIN");
	cases.push_back({"TWIN", "error: Ambiguous file name"});
	cases.push_back({"ITEM9999.BIN", "error: No such file or directory"});
	cases.push_back({"AAAA", "error: No such file or directory"});
	cases.push_back({"ZZZZ", "error: No such file or directory"});

	for (std::size_t limit : {std::size_t{0}, std::size_t{40}}) {
		SCOPED_TRACE(limit);
		plat::dircache_clear();
		plat::dircache_limit(limit);
		std::mt19937 gen(4);
		std::shuffle(cases.begin(), cases.end(), gen);
		dir_reads = 0;
		for (const auto &c : cases)
			EXPECT_EQ(read_name(c.ask), c.want) << c.ask;
		EXPECT_EQ(dir_reads, limit == 0 ? 1 : static_cast<int>(cases.size()));
	}
}

// Host calls other than the reading of directories, counted.
struct call_count {
	int stats;	// fstatat and fstat
	int opens;	// openat of anything but a directory
};
call_count calls;

void count_calls()
{
	calls = {};
	plat::sys.fstatat = [](int dirfd, const char *path, struct stat *st,
	    int flags) {
		calls.stats++;
		return real.fstatat(dirfd, path, st, flags);
	};
	plat::sys.fstat = [](int fd, struct stat *st) {
		calls.stats++;
		return real.fstat(fd, st);
	};
	plat::sys.openat = [](int dirfd, const char *path, int flags,
	    mode_t mode) {
		if ((flags & O_DIRECTORY) != 0)
			dir_reads++;
		else
			calls.opens++;
		return real.openat(dirfd, path, flags, mode);
	};
}

// Once a directory is read, every tier, the exact name included, is
// answered from its listing: a regular file costs only its open.
TEST_F(Dircache, KeptListingAnswersWithoutHostCalls)
{
	ASSERT_EQ(::mkdir("Dir", 0777), 0);
	ASSERT_EQ(::mkdir("Dir/Sub", 0777), 0);
	for (const char *n : {"Dir/Alpha.txt", "Dir/BETA", "Dir/gamma",
	    "Dir/longfilename.txt", "Dir/Sub/Inner"})
		put(n);
	ASSERT_EQ(::symlink("Alpha.txt", "Dir/lnk"), 0);
	EXPECT_EQ(read_name("DIR\\ALPHA.TXT"), "Dir/Alpha.txt");
	EXPECT_EQ(read_name("DIR\\SUB\\INNER"), "Dir/Sub/Inner");
	int reads = dir_reads;

	count_calls();
	const expect_case cases[] = {
		{"DIR\\ALPHA.TXT", "Dir/Alpha.txt"},
		{"DIR\\BETA", "Dir/BETA"},
		{"DIR\\GAMMA", "Dir/gamma"},
		{"DIR\\LONGFILE.TXT", "Dir/longfilename.txt"},
		{"dir\\sub\\inner", "Dir/Sub/Inner"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ask);
		calls = {};
		plat::open_info info;
		int fd = plat::host_open(c.ask.c_str(), plat::open_read, &info);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(slurp(fd), c.want);
		EXPECT_EQ(calls.stats, 0);
		EXPECT_EQ(calls.opens, 1);
		EXPECT_TRUE(info.regular);
		EXPECT_FALSE(info.chardev);
	}
	// A link, and a file opened for writing, are looked at after the
	// open.
	calls = {};
	EXPECT_EQ(read_name("DIR\\LNK"), "Dir/Alpha.txt");
	EXPECT_EQ(calls.stats, 1);
	calls = {};
	int fd = plat::host_open("DIR\\GAMMA", plat::open_write, nullptr);
	ASSERT_GE(fd, 0);
	::close(fd);
	EXPECT_EQ(calls.stats, 1);
	EXPECT_EQ(dir_reads, reads);
}

// A directory that changed since it was listed is looked at anew: a name
// found as spelled costs no reading, one found by the other tiers reads it
// again; a name that the current listing lacks costs no host call at all.
TEST_F(Dircache, NameMadeSinceListingIsFound)
{
	put("Old");
	wait_settled();
	EXPECT_EQ(read_name("OLD"), "Old");
	EXPECT_EQ(dir_reads, 1);
	put("NEW");
	put("other");
	wait_settled();
	count_calls();
	EXPECT_EQ(read_name("NEW"), "NEW");
	EXPECT_EQ(dir_reads, 1);
	EXPECT_EQ(read_name("OTHER"), "other");
	EXPECT_EQ(dir_reads, 2);
	calls = {};
	EXPECT_EQ(read_name("NONE"), "error: No such file or directory");
	EXPECT_EQ(calls.stats, 0);
	EXPECT_EQ(calls.opens, 0);
	EXPECT_EQ(dir_reads, 2);
}

// Names in one directory reuse the walk to it; a miss there still looks at
// the directory anew, and a directory that went away fails the open.
TEST_F(Dircache, WalkedDirectoryIsReusedButMissesLookAgain)
{
	ASSERT_EQ(::mkdir("Sub", 0777), 0);
	put("Sub/old");
	wait_settled("Sub");
	wait_settled();
	EXPECT_EQ(read_name("SUB\\OLD"), "Sub/old");
	put("Sub/new");
	wait_settled("Sub");
	EXPECT_EQ(read_name("SUB\\NEW"), "Sub/new");
	EXPECT_EQ(read_name("sub\\old"), "Sub/old");
	ASSERT_EQ(::rename("Sub", "Gone"), 0);
	EXPECT_EQ(read_name("SUB\\OLD"), "error: No such file or directory");
	EXPECT_EQ(read_name("SUB\\NEW"), "error: No such file or directory");
	ASSERT_EQ(::mkdir("Sub", 0777), 0);
	put("Sub/third");
	EXPECT_EQ(read_name("SUB\\THIRD"), "Sub/third");
}

TEST_F(Dircache, UnreadableDirectoryIsNotKept)
{
	put("Name");
	wait_settled();
	plat::sys.getdents = [](int, void *, size_t) -> ssize_t {
		errno = EIO;
		return -1;
	};
	EXPECT_EQ(read_name("NAME"), "error: No such file or directory");
	plat::sys.getdents = real.getdents;
	EXPECT_EQ(read_name("NAME"), "Name");
}

}
