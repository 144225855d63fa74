// Tests of the cache of directory listings behind the case-blind and 8.3
// lookups: how often directories are read, and that answers stay exact
// when directories change or do not fit.
#include "dos_errno.h"
#include "listing.h"
#include "plat_dircache.h"
#include "plat_engine.h"
#include "plat_hostcall.h"
#include "plat_hostname.h"
#include "readahead.h"
#include "shelf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/file_age.h"
#include "support/mount_table.h"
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

// Waits until the directory's last change lies far enough behind the
// clock that its listing may be kept (test::settle_margin_ns); coarse: as
// where time stamps may come in steps of seconds, for both its times.
void wait_settled(const char *dir = ".", bool coarse = false)
{
	for (;;) {
		struct stat st;
		ASSERT_EQ(::stat(dir, &st), 0);
		std::int64_t before = test::now_ns() -
		    test::settle_margin_ns(coarse || st.st_ctim.tv_nsec == 0);
		if (test::ns_of(st.st_ctim) < before &&
		    (!coarse || test::ns_of(st.st_mtim) < before))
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
		// These tests are of the kept listings and their watches, set
		// from the first reading; WatchesPay tests when they are set.
		plat::dircache_watch_at_once(true);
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
		plat::dircache_watch_at_once(false);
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
	// A change that the host reports is put into the listing.
	EXPECT_EQ(dir_reads, plat::dircache_watching() ? 1 : 2);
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
	EXPECT_EQ(dir_reads, plat::dircache_watching() ? 1 : 2);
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
	if (!plat::dircache_watching())
		GTEST_SKIP() << "the host does not watch directories here";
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

// Entries made in a directory since it was listed are put into its
// listing as the host reports them: names found by any tier cost no
// reading, and a name that the current listing lacks costs no host call.
TEST_F(Dircache, NameMadeSinceListingIsFound)
{
	put("Old");
	wait_settled();
	EXPECT_EQ(read_name("OLD"), "Old");
	EXPECT_EQ(dir_reads, 1);
	if (!plat::dircache_watching())
		GTEST_SKIP() << "the host does not watch directories here";
	put("NEW");
	put("other");
	wait_settled();
	count_calls();
	EXPECT_EQ(read_name("NEW"), "NEW");
	EXPECT_EQ(dir_reads, 1);
	EXPECT_EQ(read_name("OTHER"), "other");
	EXPECT_EQ(dir_reads, 1);
	calls = {};
	EXPECT_EQ(read_name("NONE"), "error: No such file or directory");
	EXPECT_EQ(calls.stats, 0);
	EXPECT_EQ(calls.opens, 0);
	EXPECT_EQ(dir_reads, 1);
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

// A listing takes in many more names than it was read with, and loses
// them again, as the host reports them: every answer is a fresh lookup's,
// and the directory is read once.
TEST_F(Dircache, ListingGrowsAndShrinksWithTheChanges)
{
	for (int i = 0; i < 100; i++)
		put("first" + std::to_string(i));
	wait_settled();
	EXPECT_EQ(read_name("FIRST7"), "first7");
	if (!plat::dircache_watching())
		GTEST_SKIP() << "the host does not watch directories here";
	for (int round = 0; round < 4; round++) {
		SCOPED_TRACE(round);
		// Ten times what it had: laid out again, bigger, on the way.
		for (int i = 0; i < 1000; i++)
			put("r" + std::to_string(round) + "n" + std::to_string(i));
		for (int i = 0; i < 1000; i += 97) {
			std::string n = "r" + std::to_string(round) + "n" +
			    std::to_string(i);
			ASSERT_EQ(read_name(upper(n)), n);
		}
		// The last round's names go, one of them comes back in
		// another case, another is renamed to a twin's spelling.
		if (round > 0) {
			std::string was = "r" + std::to_string(round - 1) + "n";
			// n1 was renamed in the round before.
			for (int i = 0; i < 1000; i++) {
				if (i == 1 && round > 1)
					continue;
				ASSERT_EQ(::unlink((was + std::to_string(i)).c_str()), 0);
			}
			put(upper(was) + "5");
			EXPECT_EQ(read_name(upper(was) + "5"), upper(was) + "5");
			EXPECT_EQ(read_name(upper(was) + "6"),
			    "error: No such file or directory");
			ASSERT_EQ(::rename(("r" + std::to_string(round) + "n1").c_str(),
			    ("R" + std::to_string(round) + "n2").c_str()), 0);
			EXPECT_EQ(read_name("R" + std::to_string(round) + "N1"),
			    "error: No such file or directory");
			EXPECT_EQ(read_name("R" + std::to_string(round) + "N2"),
			    "error: Ambiguous file name");
		}
	}
	EXPECT_EQ(read_name("FIRST99"), "first99");
	EXPECT_EQ(dir_reads, 1);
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

// --- Always current: a change made after a directory was listed is seen
// by the next lookup, in both ways of keeping listings current.

struct change_case {
	const char *what;
	std::vector<const char *> files;	// made first, each holding its name
	const char *ask;			// looked up once before the change
	void (*change)();
	const char *ask_after;
	std::string want;
};

void make_dir_in_place_of(const char *path)
{
	ASSERT_EQ(::unlink(path), 0);
	ASSERT_EQ(::mkdir(path, 0777), 0);
}

const change_case change_cases[] = {
	{"renamed to its exact spelling", {"beta.txt", "alpha.txt"},
	    "ALPHA.TXT", [] { ASSERT_EQ(::rename("beta.txt", "BETA.TXT"), 0); },
	    "BETA.TXT", "beta.txt"},
	{"replaced by a directory", {"gamma.txt", "alpha.txt"}, "ALPHA.TXT",
	    [] { make_dir_in_place_of("gamma.txt"); }, "GAMMA.TXT",
	    "error: Permission denied"},
	{"replaced by a link to a directory", {"gamma.txt", "alpha.txt"},
	    "GAMMA.TXT", [] {
		    ASSERT_EQ(::unlink("gamma.txt"), 0);
		    ASSERT_EQ(::mkdir("d", 0777), 0);
		    ASSERT_EQ(::symlink("d", "gamma.txt"), 0);
	    }, "GAMMA.TXT", "error: Permission denied"},
	{"a case twin appears", {"delta.txt"}, "DELTA.TXT",
	    [] { put("Delta.txt"); }, "DELTA.TXT",
	    "error: Ambiguous file name"},
	{"an 8.3 twin appears", {"longfilename1.txt"}, "LONGFILE.TXT",
	    [] { put("longfilename2.txt"); }, "LONGFILE.TXT",
	    "error: Ambiguous file name"},
	{"the entry goes", {"eps.txt", "alpha.txt"}, "EPS.TXT",
	    [] { ASSERT_EQ(::unlink("eps.txt"), 0); }, "EPS.TXT",
	    "error: No such file or directory"},
	{"a directory of the path swapped for another", {"sub/", "sub/x.txt"},
	    "SUB\\X.TXT", [] {
		    ASSERT_EQ(::rename("sub", "old"), 0);
		    ASSERT_EQ(::mkdir("sub", 0777), 0);
		    put("sub/X.txt");
	    }, "SUB\\X.TXT", "sub/X.txt"},
	{"an exact spelling of a directory of the path appears beside it",
	    {"sub/", "sub/x.txt"}, "SUB\\X.TXT", [] {
		    ASSERT_EQ(::mkdir("SUB", 0777), 0);
		    put("SUB/x.txt");
	    }, "SUB\\X.TXT", "error: Ambiguous file name"},
	{"an exact spelling of a directory of the path takes its place",
	    {"sub/", "sub/x.txt"}, "SUB\\X.TXT", [] {
		    ASSERT_EQ(::rename("sub", "SUB"), 0);
	    }, "SUB\\X.TXT", "sub/x.txt"},
	{"a case twin of a directory of the path appears",
	    {"sub/", "sub/x.txt"}, "SUB\\X.TXT",
	    [] { ASSERT_EQ(::mkdir("Sub", 0777), 0); }, "SUB\\X.TXT",
	    "error: Ambiguous file name"},
	{"a directory of the path goes", {"sub/", "sub/x.txt", "sub/y.txt"},
	    "SUB\\X.TXT", [] { fs::remove_all("sub"); }, "SUB\\Y.TXT",
	    "error: No such file or directory"},
	{"a link on the path leads elsewhere", {"a/", "a/x.txt", "b/",
	    "b/X.txt"}, "LNK\\X.TXT", [] {
		    ASSERT_EQ(::unlink("lnk"), 0);
		    ASSERT_EQ(::symlink("b", "lnk"), 0);
	    }, "LNK\\X.TXT", "b/X.txt"},
};

class DircacheModes : public Dircache,
    public ::testing::WithParamInterface<bool> {};

TEST_P(DircacheModes, ChangesAfterTheListingAreSeen)
{
	// Watched, the changes are told by SIGIO; where it is blocked, by
	// reading the watching descriptor for every lookup.
	sigset_t io, old;
	sigemptyset(&io);
	sigaddset(&io, SIGIO);
	for (int blocked = 0; blocked < (GetParam() ? 2 : 1); blocked++)
	for (const auto &c : change_cases) {
		SCOPED_TRACE(c.what + std::string(blocked ? ", SIGIO blocked" : ""));
		if (blocked) {
			ASSERT_EQ(::sigprocmask(SIG_BLOCK, &io, &old), 0);
		}
		plat::dircache_clear();
		plat::dircache_watch(GetParam());
		for (const auto &e : fs::directory_iterator("."))
			fs::remove_all(e.path());
		for (std::string f : c.files) {
			if (f.ends_with('/'))
				ASSERT_EQ(::mkdir(f.c_str(), 0777), 0);
			else
				put(f);
		}
		if (std::string_view(c.ask).starts_with("LNK")) {
			ASSERT_EQ(::symlink("a", "lnk"), 0);
		}
		// Checked by status, the listings must be able to show a later
		// change by the times.
		if (!GetParam()) {
			wait_settled();
			for (std::string f : c.files)
				if (f.ends_with('/'))
					wait_settled(f.c_str());
		}
		// Listed, and the first answer right; then the change.
		EXPECT_NE(read_name(c.ask).substr(0, 6), "error:");
		c.change();
		EXPECT_EQ(read_name(c.ask_after), c.want);
		if (blocked) {
			plat::dircache_clear();
			ASSERT_EQ(::sigprocmask(SIG_SETMASK, &old, nullptr), 0);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(, DircacheModes, ::testing::Values(true, false),
    [](const auto &p) { return p.param ? "Watched" : "ByStatus"; });

// --- At any size: one listing of a big directory answers every name, in
// any order.

int getdents_calls, listings_read;

void count_listings()
{
	getdents_calls = listings_read = 0;
	plat::sys.getdents = [](int fd, void *buf, size_t n) {
		getdents_calls++;
		ssize_t r = real.getdents(fd, buf, n);
		if (r == 0)
			listings_read++;
		return r;
	};
}

// Makes count empty files f0000000.dat on, in directory order of their
// numbers; their names, lower case.
std::vector<std::string> make_many(const char *dir, int count)
{
	std::vector<std::string> names;
	for (int i = 0; i < count; i++) {
		char n[32];
		std::snprintf(n, sizeof n, "f%07d.dat", i);
		std::string path = std::string(dir) + "/" + n;
		int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
		EXPECT_GE(fd, 0);
		::close(fd);
		names.push_back(n);
	}
	return names;
}

// Each name opens; the directory is read once, and once more after it
// changed where it is checked by status.
TEST_P(DircacheModes, BigDirectoryIsListedOnce)
{
	ASSERT_EQ(::mkdir("Big", 0777), 0);
	std::vector<std::string> names = make_many("Big", 60000);
	wait_settled("Big");
	wait_settled();
	struct order {
		const char *what;
		int size;
		bool shuffle;
	};
	for (const order &o : {order{"30,000 shuffled", 30000, true},
	    order{"60,000 in the order of the directory", 60000, false},
	    order{"60,000 shuffled", 60000, true}}) {
		SCOPED_TRACE(o.what);
		plat::dircache_clear();
		plat::dircache_watch(GetParam());
		if (o.size < 60000) {
			fs::remove_all("Part");
			ASSERT_EQ(::mkdir("Part", 0777), 0);
			make_many("Part", o.size);
			wait_settled("Part");
			wait_settled();
		}
		const char *where = o.size < 60000 ? "PART\\" : "BIG\\";
		std::vector<std::string> ask;
		for (int i = 0; i < o.size; i++)
			ask.push_back(upper(names[i]));
		if (o.shuffle) {
			std::mt19937 gen(9);
			std::shuffle(ask.begin(), ask.end(), gen);
		}
		ask.resize(2000);
		count_listings();
		for (const std::string &a : ask) {
			int fd = plat::host_open((where + a).c_str(), plat::open_read,
			    nullptr);
			ASSERT_GE(fd, 0) << a;
			::close(fd);
		}
		// The directory of the files and the one it is in.
		EXPECT_EQ(listings_read, 2);
		int once = getdents_calls;
		EXPECT_EQ(read_name(std::string(where) + "NONE.DAT"),
		    "error: No such file or directory");
		EXPECT_EQ(getdents_calls, once);
		std::string made = names[7] + ".n" + std::to_string(o.shuffle);
		std::string path = std::string(o.size < 60000 ? "Part/" : "Big/") +
		    made;
		put(path);
		EXPECT_EQ(read_name(std::string(where) + upper(made)), path);
		// Watched, the new name is put into the listing.
		EXPECT_EQ(listings_read, GetParam() ? 2 : 3);
		plat::reset_host_calls();
	}
}

// Without an arena to keep it in, a listing is read for every lookup, and
// the answers are the same.
TEST_F(Dircache, WithoutMemoryAnswersStayExact)
{
	put("Alpha");
	put("longfilename.txt");
	put("Twin");
	put("tWIN");
	plat::sys.mmap = [](void *, size_t, int, int, int, off_t) {
		errno = ENOMEM;
		return MAP_FAILED;
	};
	for (int round = 0; round < 2; round++) {
		EXPECT_EQ(read_name("ALPHA"), "Alpha");
		EXPECT_EQ(read_name("LONGFILE.TXT"), "longfilename.txt");
		EXPECT_EQ(read_name("TWIN"), "error: Ambiguous file name");
		EXPECT_EQ(read_name("NONE"), "error: No such file or directory");
	}
	EXPECT_EQ(dir_reads, 8);
}

// --- Differential: every answer against a model of the three tiers that
// reads each directory afresh for every name, while the tree changes
// between lookups.

std::vector<std::string> fresh_entries(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = ::opendir(dir.c_str());
	if (d == nullptr)
		return names;
	while (const struct dirent *e = ::readdir(d)) {
		std::string n = e->d_name;
		if (n != "." && n != "..")
			names.push_back(n);
	}
	::closedir(d);
	return names;
}

// The 8.3 form: the name part before the last dot cut to 8, the extension
// from the last dot cut to 4, upper case.
std::string short_form(const std::string &e)
{
	std::size_t dot = e.rfind('.');
	std::string base = dot == std::string::npos ? e : e.substr(0, dot);
	std::string ext = dot == std::string::npos ? "" : e.substr(dot, 4);
	return upper(base.substr(0, 8) + ext);
}

std::string model_read(const std::string &name)
{
	std::vector<std::string> comps;
	std::size_t at = 0;
	while (at <= name.size()) {
		std::size_t end = name.find('\\', at);
		if (end == std::string::npos)
			end = name.size();
		comps.push_back(name.substr(at, end - at));
		at = end + 1;
	}
	std::string path = ".";
	for (std::size_t i = 0; i < comps.size(); i++) {
		bool last = i + 1 == comps.size();
		std::vector<std::string> tier[3];
		for (const std::string &e : fresh_entries(path)) {
			if (e == comps[i])
				tier[0].push_back(e);
			else if (upper(e) == upper(comps[i]))
				tier[1].push_back(e);
			else if (last && short_form(e) == comps[i])
				tier[2].push_back(e);
		}
		const auto &pick = !tier[0].empty() ? tier[0] :
		    !tier[1].empty() ? tier[1] : tier[2];
		if (pick.empty())
			return "error: No such file or directory";
		// An exact entry beside a case twin is no answer either.
		if (pick.size() > 1 || (&pick == &tier[0] && !tier[1].empty()))
			return "error: Ambiguous file name";
		path += "/" + pick[0];
		struct stat st;
		if (::stat(path.c_str(), &st) != 0)
			return "error: No such file or directory";
		if (S_ISDIR(st.st_mode) == !last)
			continue;
		return last ? "error: Permission denied" :
		    "error: No such file or directory";
	}
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

// A tree that changes at random: names with case twins and with shared
// 8.3 forms, in the current directory and in Sub.
class churn {
public:
	explicit churn(unsigned key) : gen_(key) {}

	void fill(int bulk, int odd)
	{
		ASSERT_EQ(::mkdir("Sub", 0777), 0);
		for (int i = 0; i < bulk; i++) {
			char n[32];
			std::snprintf(n, sizeof n, "f%06d.dat", i);
			make_file(n);
		}
		for (int i = 0; i < odd; i++)
			make_file(odd_name());
		for (int i = 0; i < 20; i++)
			make_file("Sub/" + odd_name());
	}

	// A canonical name to look up: mostly one that some entry has.
	std::string ask()
	{
		int k = pick(10);
		if (k == 0)
			return "NOSUCH" + std::to_string(pick(100)) + ".TXT";
		if (k <= 2) {
			auto sub = fresh_entries("Sub");
			if (!sub.empty())
				return pick_dir() + "\\" + short_form(sub[pick(sub.size())]);
		}
		if (names_.empty())
			return "EMPTY";
		return short_form(names_[pick(names_.size())]);
	}

	void change()
	{
		if (names_.empty())
			return;
		std::size_t i = pick(names_.size());
		std::string n = names_[i];
		switch (pick(7)) {
		case 0:		// renamed to another case
			rename_to(i, flip(n));
			break;
		case 1:		// a case twin
			make_file(flip(n));
			break;
		case 2:		// removed
			fs::remove_all(n);
			names_.erase(names_.begin() + static_cast<long>(i));
			break;
		case 3:		// a new name, perhaps an 8.3 twin
			make_file(odd_name());
			break;
		case 4:		// a file made a directory
			if (fs::is_regular_file(n)) {
				ASSERT_EQ(::unlink(n.c_str()), 0);
				ASSERT_EQ(::mkdir(n.c_str(), 0777), 0);
			}
			break;
		case 5: {	// the directory of the path: its case, twins
			if (fs::exists("sub") && pick(2) == 0) {
				fs::remove_all("sub");
			} else if (!fs::exists("sub")) {
				ASSERT_EQ(::mkdir("sub", 0777), 0);
			}
			std::string from = pick(2) ? "Sub" : "SUB";
			std::string to = from == "Sub" ? "SUB" : "Sub";
			if (pick(2) == 0 && fs::exists(from) && !fs::exists(to)) {
				ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
			}
			break;
		}
		case 6:		// a file in Sub
			if (fs::is_directory(pick_dir()))
				make_file(pick_dir() + "/" + odd_name());
			break;
		}
	}

private:
	std::size_t pick(std::size_t n)
	{
		return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
	}

	std::string pick_dir()
	{
		const char *dirs[] = {"SUB", "Sub", "sub"};
		return dirs[pick(3)];
	}

	std::string odd_name()
	{
		const char *stems[] = {"reportsof", "document", "longfile",
		    "alpha", "Beta", "GAMMA", "x"};
		const char *exts[] = {".txt", ".TXT", ".text", ".doc", "", ".d.c"};
		std::string n = stems[pick(7)];
		if (pick(2) == 0)
			n += std::to_string(pick(30));
		return n + exts[pick(6)];
	}

	std::string flip(std::string n)
	{
		for (char &c : n)
			if (std::isalpha(static_cast<unsigned char>(c)) && pick(2) == 0)
				c = static_cast<char>(c ^ 0x20);
		return n;
	}

	void make_file(const std::string &n)
	{
		if (fs::exists(fs::symlink_status(n)))
			return;
		put(n);
		if (n.find('/') == std::string::npos)
			names_.push_back(n);
	}

	void rename_to(std::size_t i, const std::string &to)
	{
		if (fs::exists(fs::symlink_status(to)))
			return;
		ASSERT_EQ(::rename(names_[i].c_str(), to.c_str()), 0);
		names_[i] = to;
	}

	std::mt19937 gen_;
	std::vector<std::string> names_;
};

TEST_P(DircacheModes, AgreesWithAFreshLookupWhileTheTreeChanges)
{
	struct round {
		int bulk, odd, lookups;
	};
	int mismatches = 0;
	unsigned key = 11;
	for (const round &r : {round{0, 40, 3000}, round{2000, 300, 1500},
	    round{100000, 300, 30}}) {
		SCOPED_TRACE(r.bulk + r.odd);
		plat::dircache_clear();
		plat::dircache_watch(GetParam());
		for (const auto &e : fs::directory_iterator("."))
			fs::remove_all(e.path());
		churn tree(key++);
		tree.fill(r.bulk, r.odd);
		std::mt19937 gen(key++);
		for (int i = 0; i < r.lookups; i++) {
			// Now and then a quiet spell, so that a listing checked
			// by status may be trusted.
			if (!GetParam() && i % 500 == 250) {
				wait_settled();
				if (fs::is_directory("Sub"))
					wait_settled("Sub");
			}
			std::string ask = tree.ask();
			std::string got = read_name(ask);
			std::string want = model_read(ask);
			if (got != want && ++mismatches < 10)
				ADD_FAILURE() << ask << ": got \"" << got <<
				    "\", a fresh lookup gives \"" << want << "\"";
			if (gen() % 3 != 0)
				tree.change();
		}
	}
	EXPECT_EQ(mismatches, 0);
}

// A directory on a network file system may change on another machine,
// which the host does not report: its listing is checked by status.
TEST_F(Dircache, NetworkDirectoriesAreCheckedByStatus)
{
	put("Alpha");
	// Its times may come in steps of seconds.
	wait_settled(".", true);
	plat::sys.statfs = [](const char *path, struct statfs *f) {
		int r = real.statfs(path, f);
		f->f_type = 0x6969;
		return r;
	};
	EXPECT_EQ(read_name("ALPHA"), "Alpha");
	count_calls();
	EXPECT_EQ(read_name("ALPHA"), "Alpha");
	EXPECT_EQ(calls.stats, 1);
	EXPECT_EQ(dir_reads, 1);
	// Changed behind the host's back: a status that differs shows it.
	// The name now spelled as on disk is read for a case twin too, and
	// the directory, changed just now, is read again for the next name.
	ASSERT_EQ(::rename("Alpha", "ALPHA"), 0);
	EXPECT_EQ(read_name("ALPHA"), "Alpha");
	EXPECT_EQ(read_name("alpha"), "Alpha");
	EXPECT_EQ(dir_reads, 3);
}

// Where time stamps may come in steps of seconds (vfat keeps modification
// times in two-second steps), a listing checked by status is trusted only
// once the directory's last change is two seconds (and two clock ticks)
// older than the reading: a change made sooner might not move the times.
TEST_F(Dircache, CoarseTimesAreTrustedOnlyOnceOld)
{
	plat::dircache_watch(false);
	put("Alpha");
	wait_settled();
	plat::sys.statfs = [](const char *path, struct statfs *f) {
		int r = real.statfs(path, f);
		f->f_type = 0x4d44;	// vfat
		return r;
	};
	struct stat st;
	ASSERT_EQ(::stat(".", &st), 0);
	EXPECT_EQ(read_name("ALPHA"), "Alpha");
	// The reading came before this: if the directory is young now, it
	// was then.
	std::int64_t now = test::now_ns();
	EXPECT_EQ(read_name("ALPHA"), "Alpha");
	if (test::ns_of(st.st_ctim) >= now - test::settle_margin_ns(true)) {
		EXPECT_EQ(dir_reads, 2) << "a young listing was trusted";
	}
	wait_settled(".", true);
	EXPECT_EQ(read_name("ALPHA"), "Alpha");
	int reads = dir_reads;
	EXPECT_EQ(read_name("ALPHA"), "Alpha");
	EXPECT_EQ(dir_reads, reads);
}

// --- Listings read by another store (the list scanner's) and put on the
// shelf: the program takes one instead of reading the directory when it
// answers as its own reading would, and reads the directory itself when
// anything may have changed since.

plat::names::store other;

// Reads dir into the other store and shelves its listing, as the scanner
// does; the listing read.
const plat::names::listing *shelve_reading(const char *dir)
{
	plat::names::tiers t;
	int err = 0;
	plat::names::listing *l = plat::names::read(other, dir, {"", false},
	    t, err);
	EXPECT_NE(l, nullptr) << dir;
	if (l != nullptr)
		plat::names::shelve(other, *l);
	return l;
}

// Whether a listing's times will show any later change, on a file system
// with fine times (the tests' model of the rule).
bool settled_reading(const plat::names::listing &l)
{
	return test::ns_of(l.ctime) < test::ns_of(l.read_at) -
	    test::settle_margin_ns(l.ctime.tv_nsec == 0);
}

struct shelf_case {
	const char *what;
	void (*change)();	// after the shelving; null: none
	const char *ask, *want;
	int reads;		// directories the program reads itself
};

const shelf_case shelf_cases[] = {
	{"unchanged", nullptr, "SUB\\ALPHA.TXT", "Sub/alpha.txt", 0},
	{"an entry made", [] { put("Sub/New.txt"); }, "SUB\\NEW.TXT",
	    "Sub/New.txt", 1},
	{"an entry removed", [] { ASSERT_EQ(::unlink("Sub/alpha.txt"), 0); },
	    "SUB\\ALPHA.TXT", "error: No such file or directory", 1},
	{"a case twin made", [] { put("Sub/Alpha.txt"); }, "SUB\\ALPHA.TXT",
	    "error: Ambiguous file name", 1},
	{"the directory replaced", [] {
		ASSERT_EQ(::rename("Sub", "Old"), 0);
		ASSERT_EQ(::mkdir("Sub", 0777), 0);
		put("Sub/ALPHA.TXT");
	}, "SUB\\ALPHA.TXT", "Sub/ALPHA.TXT", 2},
};

TEST_P(DircacheModes, ShelvedListingIsTakenOnlyWhileUnchanged)
{
	if (plat::engine_threads() == 0)
		GTEST_SKIP() << "one CPU: no listing is ever taken";
	for (const shelf_case &c : shelf_cases) {
		SCOPED_TRACE(c.what);
		plat::dircache_clear();
		plat::dircache_watch(GetParam());
		fs::remove_all("Sub");
		fs::remove_all("Old");
		ASSERT_EQ(::mkdir("Sub", 0777), 0);
		put("Sub/alpha.txt");
		put("Sub/beta.txt");
		wait_settled("Sub");
		wait_settled();
		shelve_reading(".");
		shelve_reading("Sub");
		if (c.change != nullptr)
			c.change();
		count_listings();
		EXPECT_EQ(read_name(c.ask), c.want);
		EXPECT_EQ(listings_read, c.reads);
		// What the program took answers the next name too.
		if (c.change == nullptr) {
			EXPECT_EQ(read_name("SUB\\BETA.TXT"), "Sub/beta.txt");
			EXPECT_EQ(listings_read, 0);
		}
		plat::names::clear(other);
	}
}

// A listing read while the directory had only just changed cannot show a
// later change by its times; a test's sequential run reads every
// directory itself.
TEST_P(DircacheModes, ShelvedListingIsNotTakenUnsettledOrSequential)
{
	if (plat::engine_threads() == 0)
		GTEST_SKIP() << "one CPU: no listing is ever taken";
	plat::dircache_watch(GetParam());
	ASSERT_EQ(::mkdir("Sub", 0777), 0);
	put("Sub/alpha.txt");
	wait_settled();
	bool unsettled = false;
	for (int i = 0; i < 100 && !unsettled; i++) {
		plat::names::clear(other);
		put("Sub/f" + std::to_string(i));
		const plat::names::listing *l = shelve_reading("Sub");
		unsettled = l != nullptr && !settled_reading(*l);
	}
	ASSERT_TRUE(unsettled) << "every reading came well after the change";
	shelve_reading(".");
	count_listings();
	EXPECT_EQ(read_name("SUB\\ALPHA.TXT"), "Sub/alpha.txt");
	EXPECT_EQ(listings_read, 1);

	plat::dircache_clear();
	plat::dircache_watch(GetParam());
	plat::names::clear(other);
	wait_settled("Sub");
	shelve_reading(".");
	shelve_reading("Sub");
	dos::test_set_sequential(true);
	count_listings();
	EXPECT_EQ(read_name("SUB\\ALPHA.TXT"), "Sub/alpha.txt");
	dos::test_set_sequential(false);
	EXPECT_EQ(listings_read, 2);
	plat::names::clear(other);
}

// More listings than the shelf holds, by count and by bytes: the oldest
// give way, and every listing that can still be taken is whole.  (The
// shelf's rule of currency is the program's; here only its bytes.)
plat::names::store taker;

TEST_F(Dircache, ShelfKeepsEveryListingWholeAsItFillsUp)
{
	plat::names::shelf_clear();
	ASSERT_EQ(::mkdir("Big", 0777), 0);
	std::vector<std::string> big = make_many("Big", 6000);
	struct shelved {
		std::string path;
		std::vector<std::string> names;
	};
	std::vector<shelved> dirs;
	// Small directories, and between them the big one by paths of its
	// own (links), so that the ring of bytes wraps round too.
	for (int i = 0; i < 700; i++) {
		shelved d{"d" + std::to_string(i), {}};
		ASSERT_EQ(::mkdir(d.path.c_str(), 0777), 0);
		for (int k = 0; k <= i % 5; k++) {
			d.names.push_back("n" + std::to_string(k) + "_" +
			    std::to_string(i));
			put(d.path + "/" + d.names.back());
		}
		dirs.push_back(d);
		if (i % 40 == 0) {
			shelved b{"big" + std::to_string(i), big};
			ASSERT_EQ(::symlink("Big", b.path.c_str()), 0);
			dirs.push_back(b);
		}
	}
	for (const shelved &d : dirs) {
		plat::names::clear(other);
		shelve_reading(d.path.c_str());
	}
	plat::names::clear(other);
	int taken = 0;
	for (std::size_t i = 0; i < dirs.size(); i++) {
		const shelved &d = dirs[i];
		SCOPED_TRACE(d.path);
		plat::names::clear(taker);
		plat::names::listing *l = plat::names::unshelve(taker, d.path);
		// The last ones shelved are all there.
		if (i + 100 >= dirs.size()) {
			EXPECT_NE(l, nullptr);
		}
		if (l == nullptr)
			continue;
		taken++;
		EXPECT_EQ(plat::names::path_of(*l), d.path);
		EXPECT_EQ(l->live, d.names.size());
		for (std::size_t k = 0; k < d.names.size(); k += 97) {
			plat::names::tiers t;
			plat::names::lookup(taker, *l, {upper(d.names[k]), true}, t);
			const plat::names::matches *m;
			ASSERT_EQ(plat::names::deciding(t, true, m), 1);
			EXPECT_EQ(m->first, d.names[k]);
		}
		plat::names::tiers t;
		plat::names::lookup(taker, *l, {"NONE", true}, t);
		EXPECT_EQ(t.exact.count + t.nocase.count + t.shortm.count, 0);
	}
	// Fewer than were shelved: the count and the bytes are bounded.
	EXPECT_GE(taken, 100);
	EXPECT_LT(taken, static_cast<int>(dirs.size()));
	plat::names::clear(taker);
	plat::names::shelf_clear();
}

// More directories than listings and watches are kept for: the oldest
// give way, and the answers stay those of a fresh lookup.
TEST_P(DircacheModes, ManyDirectoriesStayExact)
{
	plat::dircache_watch(GetParam());
	const int count = 400;
	for (int i = 0; i < count; i++) {
		char d[32];
		std::snprintf(d, sizeof d, "dir%03d", i);
		ASSERT_EQ(::mkdir(d, 0777), 0);
		put(std::string(d) + "/file.txt");
	}
	std::mt19937 gen(13);
	std::vector<int> order(count);
	for (int i = 0; i < count; i++)
		order[i] = i;
	int mismatches = 0;
	for (int round = 0; round < 4; round++) {
		std::shuffle(order.begin(), order.end(), gen);
		for (int i : order) {
			char ask[32];
			std::snprintf(ask, sizeof ask, "DIR%03d\\FILE.TXT", i);
			std::string got = read_name(ask), want = model_read(ask);
			if (got != want && ++mismatches < 10)
				ADD_FAILURE() << ask << ": got \"" << got <<
				    "\", a fresh lookup gives \"" << want << "\"";
			// Now and then the directory changes after it was used.
			char d[32];
			std::snprintf(d, sizeof d, "dir%03d", i);
			switch (gen() % 8) {
			case 0:
				put(std::string(d) + "/File.txt");
				break;
			case 1:
				fs::remove_all(std::string(d) + "/File.txt");
				break;
			case 2:
				::rename((std::string(d) + "/file.txt").c_str(),
				    (std::string(d) + "/FILE.TXT").c_str());
				break;
			}
		}
	}
	EXPECT_EQ(mismatches, 0);
}

// --- When watches are set.  A process that ends holding a watch waits for
// the kernel, so a small job sets none: its listings are checked by their
// status.  Watches come once the lookups have cost more than that wait,
// or once a directory had to be read again; each answer stays a fresh
// lookup's while the watches begin.

namespace {

int watch_adds, watch_inits;

// inotify_add_watch, counted in watch_adds.
int counted_add_watch(int fd, const char *path, uint32_t mask)
{
	watch_adds++;
	return real.inotify_add_watch(fd, path, mask);
}

class WatchesPay : public Dircache {
protected:
	void SetUp() override
	{
		Dircache::SetUp();
		plat::dircache_watch_at_once(false);
		plat::dircache_clear();
		watch_adds = watch_inits = 0;
		plat::sys.inotify_add_watch = counted_add_watch;
		plat::sys.inotify_init1 = [](int flags) {
			watch_inits++;
			return real.inotify_init1(flags);
		};
	}
};

TEST_F(WatchesPay, AFewNamesSetNoWatch)
{
	ASSERT_EQ(::mkdir("Tools", 0777), 0);
	ASSERT_EQ(::mkdir("Tools/Bin", 0777), 0);
	for (int i = 0; i < 20; i++)
		put("Tools/Bin/tool" + std::to_string(i) + ".exe");
	// Read again and again while it is too new for its status to show a
	// later change: still no watch for one name.
	EXPECT_EQ(read_name("TOOLS\\BIN\\TOOL0.EXE"), "Tools/Bin/tool0.exe");
	EXPECT_EQ(watch_inits, 0);
	EXPECT_EQ(watch_adds, 0);
	wait_settled("Tools/Bin");
	wait_settled("Tools");
	wait_settled();
	plat::dircache_clear();
	int reads = dir_reads;
	for (int round = 0; round < 5; round++)
		for (int i = 0; i < 20; i++) {
			std::string n = "tool" + std::to_string(i) + ".exe";
			ASSERT_EQ(read_name("TOOLS\\BIN\\" + upper(n)),
			    "Tools/Bin/" + n);
		}
	EXPECT_EQ(watch_inits, 0);
	EXPECT_EQ(watch_adds, 0);
	EXPECT_FALSE(plat::dircache_watching());
	// Each of the three directories read once, checked by status since.
	EXPECT_EQ(dir_reads - reads, 3);
}

TEST_F(WatchesPay, ManyLookupsAreWatchedAndThenCostNoHostCall)
{
	ASSERT_EQ(::mkdir("Dir", 0777), 0);
	for (int i = 0; i < 100; i++)
		put("Dir/name" + std::to_string(i));
	wait_settled("Dir");
	wait_settled();
	int lookups = 0;
	while (!plat::dircache_watching() && lookups < 100000) {
		std::string n = "name" + std::to_string(lookups++ % 100);
		ASSERT_EQ(read_name("DIR\\" + upper(n)), "Dir/" + n);
	}
	ASSERT_TRUE(plat::dircache_watching()) << lookups << " lookups";
	EXPECT_GT(lookups, 1000) << "a small job would wait for the kernel";
	EXPECT_GT(watch_adds, 0);
	count_calls();
	for (int i = 0; i < 100; i++) {
		std::string n = "name" + std::to_string(i);
		ASSERT_EQ(read_name("DIR\\" + upper(n)), "Dir/" + n);
	}
	EXPECT_EQ(calls.stats, 0);
	EXPECT_EQ(calls.opens, 100);
	// The listings read by status are kept, watched: "." and Dir.
	EXPECT_EQ(dir_reads, 2);
	put("Dir/NAME100");
	EXPECT_EQ(read_name("DIR\\NAME100"), "Dir/NAME100");
	// Beside a case twin, reading the exact spelling is ambiguous.
	put("Dir/NAME7");
	EXPECT_EQ(read_name("DIR\\NAME7"), "error: Ambiguous file name");
	EXPECT_EQ(read_name("dir\\NAME8"), "Dir/name8");
}

// A long list of names to come is watched from the first of them; a short
// one waits for the lookups to show it.
TEST_F(WatchesPay, ALongListIsWatchedFromItsFirstName)
{
	ASSERT_EQ(::mkdir("Dir", 0777), 0);
	put("Dir/name");
	wait_settled("Dir");
	wait_settled();
	for (std::size_t size : {std::size_t{1000}, std::size_t{100000}}) {
		SCOPED_TRACE(size);
		plat::dircache_clear();
		std::ofstream("list.txt") << std::string(size, 'x');
		int fd = ::open("list.txt", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		plat::dir_list_ahead(fd);
		::close(fd);
		EXPECT_EQ(read_name("DIR\\NAME"), "Dir/name");
		EXPECT_EQ(plat::dircache_watching(), size > 1000);
	}
}

// A directory that changes under its listing is watched from its second
// reading on: its changes then cost no reading.
TEST_F(WatchesPay, ADirectoryReadAgainIsWatched)
{
	ASSERT_EQ(::mkdir("Spool", 0777), 0);
	for (int i = 0; i < 50; i++)
		put("Spool/job" + std::to_string(i));
	wait_settled("Spool");
	wait_settled();
	EXPECT_EQ(read_name("SPOOL\\JOB1"), "Spool/job1");
	EXPECT_EQ(watch_adds, 0);
	int reads = dir_reads;
	for (int i = 0; i < 50; i++) {
		put("Spool/new" + std::to_string(i));
		wait_settled("Spool");
		EXPECT_EQ(read_name("SPOOL\\NEW" + std::to_string(i)),
		    "Spool/new" + std::to_string(i));
		EXPECT_EQ(read_name("SPOOL\\JOB" + std::to_string(i)),
		    "Spool/job" + std::to_string(i));
	}
	EXPECT_TRUE(plat::dircache_watching());
	EXPECT_GT(watch_adds, 0);
	// The spool once more, and the current directory again, watched.
	EXPECT_LE(dir_reads - reads, 2);
}

// A listing whose directory changed before the watches began is read
// again; one that did not is kept.
TEST_F(WatchesPay, AListingThatChangedBeforeTheWatchesIsReadAgain)
{
	for (const char *d : {"Same", "Changed", "Busy"})
		ASSERT_EQ(::mkdir(d, 0777), 0);
	for (const char *f : {"Same/one", "Changed/one", "Busy/one"})
		put(f);
	for (const char *d : {"Same", "Changed", "Busy", "."})
		wait_settled(d);
	EXPECT_EQ(read_name("SAME\\ONE"), "Same/one");
	EXPECT_EQ(read_name("CHANGED\\ONE"), "Changed/one");
	EXPECT_EQ(read_name("BUSY\\ONE"), "Busy/one");
	EXPECT_EQ(watch_adds, 0);
	int reads = dir_reads;
	// Unseen by the listings: Changed gets a case twin.
	put("Changed/One");
	wait_settled("Changed");
	// Busy changes, and its listing is read again: the watches begin.
	put("Busy/two");
	wait_settled("Busy");
	EXPECT_EQ(read_name("BUSY\\TWO"), "Busy/two");
	EXPECT_EQ(dir_reads - reads, 1);
	EXPECT_EQ(read_name("SAME\\ONE"), "Same/one");
	EXPECT_EQ(read_name("CHANGED\\ONE"), "error: Ambiguous file name");
	EXPECT_TRUE(plat::dircache_watching());
	// Changed read again; Same and "." kept, watched.
	EXPECT_EQ(dir_reads - reads, 2);
	put("Same/One");
	EXPECT_EQ(read_name("SAME\\ONE"), "error: Ambiguous file name");
	EXPECT_EQ(dir_reads - reads, 2);
}

// Answers while the tree changes and the watches begin part of the way.
TEST_F(WatchesPay, AnswersStayFreshAsWatchesBegin)
{
	const int count = 40;
	for (int i = 0; i < count; i++) {
		char d[32];
		std::snprintf(d, sizeof d, "dir%03d", i);
		ASSERT_EQ(::mkdir(d, 0777), 0);
		put(std::string(d) + "/file.txt");
	}
	wait_settled();
	std::mt19937 gen(17);
	int mismatches = 0;
	bool watched_before = false;
	for (int step = 0; step < 6000; step++) {
		int i = static_cast<int>(gen() % count);
		char ask[32], d[32];
		std::snprintf(ask, sizeof ask, "DIR%03d\\FILE.TXT", i);
		std::snprintf(d, sizeof d, "dir%03d", i);
		watched_before = watched_before || plat::dircache_watching();
		std::string got = read_name(ask), want = model_read(ask);
		if (got != want && ++mismatches < 10)
			ADD_FAILURE() << step << " " << ask << ": got \"" << got <<
			    "\", a fresh lookup gives \"" << want << "\"";
		switch (gen() % 64) {
		case 0:
			put(std::string(d) + "/File.txt");
			break;
		case 1:
			fs::remove_all(std::string(d) + "/File.txt");
			break;
		case 2:
			::rename((std::string(d) + "/file.txt").c_str(),
			    (std::string(d) + "/FILE.TXT").c_str());
			break;
		case 3:
			::rename((std::string(d) + "/FILE.TXT").c_str(),
			    (std::string(d) + "/file.txt").c_str());
			break;
		}
	}
	EXPECT_EQ(mismatches, 0);
	EXPECT_TRUE(plat::dircache_watching());
}

}

// --- The bound of the watches.  A tree bigger than the table holds keeps
// answering as a fresh lookup: the watch used longest ago gives way, with
// everything below it, and its listings go with it.  A small bound shows
// on a small tree what a real one does beyond the usual bound.

namespace {

int watch_removals;

class WatchBound : public Dircache {
protected:
	void SetUp() override
	{
		Dircache::SetUp();
		watch_adds = watch_removals = 0;
		plat::sys.inotify_add_watch = counted_add_watch;
		plat::sys.inotify_rm_watch = [](int fd, int wd) {
			watch_removals++;
			return real.inotify_rm_watch(fd, wd);
		};
	}

	void TearDown() override
	{
		plat::dircache_watch_limit(0);
		Dircache::TearDown();
	}
};

// A directory whose watch gave way changes unseen by the host: its next
// lookup reads it again.
TEST_F(WatchBound, ADirectoryWhoseWatchGaveWayIsReadAgain)
{
	plat::dircache_watch_limit(3);
	for (const char *d : {"A", "B", "C"}) {
		ASSERT_EQ(::mkdir(d, 0777), 0);
		put(std::string(d) + "/f");
	}
	wait_settled();
	EXPECT_EQ(read_name("A\\F"), "A/f");
	EXPECT_EQ(read_name("B\\F"), "B/f");
	EXPECT_EQ(watch_removals, 0);
	// ".", A and B fill the table: A, used longest ago, gives way.
	EXPECT_EQ(read_name("C\\F"), "C/f");
	EXPECT_EQ(watch_removals, 1);
	put("A/F");
	EXPECT_EQ(read_name("A\\F"), "error: Ambiguous file name");
	ASSERT_EQ(::unlink("A/F"), 0);
	ASSERT_EQ(::rename("A/f", "A/g"), 0);
	EXPECT_EQ(read_name("B\\F"), "B/f");
	EXPECT_EQ(read_name("A\\G"), "A/f");
	EXPECT_EQ(read_name("A\\F"), "error: No such file or directory");
	EXPECT_TRUE(plat::dircache_watching());
}

// Where the table's memory cannot be had, nothing is watched: listings
// are checked by status.
TEST_F(WatchBound, WithoutTheTablesMemoryListingsAreCheckedByStatus)
{
	ASSERT_EQ(::mkdir("Dir", 0777), 0);
	put("Dir/name");
	wait_settled("Dir");
	wait_settled();
	// The listings' arena is mapped without MAP_NORESERVE.
	plat::sys.mmap = [](void *at, size_t len, int prot, int flags, int fd,
	    off_t off) {
		if ((flags & MAP_NORESERVE) != 0) {
			errno = ENOMEM;
			return MAP_FAILED;
		}
		return real.mmap(at, len, prot, flags, fd, off);
	};
	EXPECT_EQ(read_name("DIR\\NAME"), "Dir/name");
	EXPECT_FALSE(plat::dircache_watching());
	EXPECT_EQ(watch_adds, 0);
	int reads = dir_reads;
	EXPECT_EQ(read_name("DIR\\NAME"), "Dir/name");
	EXPECT_EQ(dir_reads, reads);
	put("Dir/NAME");
	EXPECT_EQ(read_name("DIR\\NAME"), "error: Ambiguous file name");
	EXPECT_FALSE(plat::dircache_watching());
}

// Many directories, some deeper than the bound can watch, looked up at
// random while they change: every answer a fresh lookup's.
TEST_F(WatchBound, BeyondTheBoundAnswersStayFresh)
{
	plat::dircache_watch_limit(4);
	std::vector<std::string> dirs;
	for (int i = 0; i < 12; i++) {
		std::string d = "dir" + std::to_string(i);
		if (i % 3 == 1)
			d += "/Sub";
		if (i % 6 == 5)
			d += "/Deeper/Still";
		fs::create_directories(d);
		put(d + "/file.txt");
		dirs.push_back(d);
	}
	wait_settled();
	std::mt19937 gen(29);
	int mismatches = 0;
	for (int step = 0; step < 3000; step++) {
		const std::string &d = dirs[gen() % dirs.size()];
		std::string ask = upper(d);
		std::replace(ask.begin(), ask.end(), '/', '\\');
		ask += gen() % 2 ? "\\FILE.TXT" : "\\FILE2.TXT";
		std::string got = read_name(ask), want = model_read(ask);
		if (got != want && ++mismatches < 10)
			ADD_FAILURE() << step << " " << ask << ": got \"" << got <<
			    "\", a fresh lookup gives \"" << want << "\"";
		// Anywhere: most often where the watch gave way.
		const std::string &c = dirs[gen() % dirs.size()];
		switch (gen() % 8) {
		case 0:
			put(c + "/File.txt");
			break;
		case 1:
			fs::remove_all(c + "/File.txt");
			break;
		case 2:
			put(c + "/file2.txt");
			break;
		case 3:
			fs::remove_all(c + "/file2.txt");
			break;
		}
	}
	EXPECT_EQ(mismatches, 0);
	EXPECT_GT(watch_removals, 0) << "no watch gave way";
	EXPECT_TRUE(plat::dircache_watching());
}

// Below the bound, a tree of more directories than a table of a few
// hundred would hold is watched once a directory, none of them removed.
TEST_F(WatchBound, ATreeWithinTheBoundIsWatchedOnceADirectory)
{
	const int count = 600;
	for (int i = 0; i < count; i++) {
		std::string d = "tree/d" + std::to_string(i / 20) + "/s" +
		    std::to_string(i);
		fs::create_directories(d);
		put(d + "/file.txt");
	}
	wait_settled();
	mount_table_seen mounts;
	for (int i = 0; i < count; i++) {
		std::string d = "TREE\\D" + std::to_string(i / 20) + "\\S" +
		    std::to_string(i);
		ASSERT_EQ(read_name(d + "\\FILE.TXT"), "tree/d" +
		    std::to_string(i / 20) + "/s" + std::to_string(i) +
		    "/file.txt");
	}
	EXPECT_EQ(watch_removals, 0);
	// ".", tree, 30 d and 600 s directories: each watched once, before
	// it is read, and not asked for again after the reading.
	const int dirs = 1 + 1 + 30 + count;
	if (!mounts.changed()) {
		EXPECT_EQ(watch_adds, dirs);
	}
}

}
