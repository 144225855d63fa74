// The rules a helper's checksum stands by: taken a short time before the
// program's turn for the file, only on file systems whose time stamps tell
// every change, and of nothing but the regular file the helper looked at.
#include "dos_stdio.h"
#include "readahead.h"
#include "fnstuff.h"
#include "plat_engine.h"
#include "plat_hostcall.h"
#include "support/crc_reference.h"
#include "support/engine_test.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

class EngineRules : public test::engine_test {
protected:
	static void put(const std::string &path, const std::string &bytes)
	{
		int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
		    static_cast<ssize_t>(bytes.size()));
		::close(fd);
	}
	// Lets the helpers do all they can with the list, then moves the
	// monotonic clock on by ms and comes to the first name's file:
	// whether the program took a helper's checksum for it.
	static bool taken_after(const std::string &list, long ms, std::uint16_t *crc)
	{
		dos::FILE *l = dos::fopen(list.c_str(), "r");
		EXPECT_NE(l, nullptr);
		if (l == nullptr)
			return false;
		dos::fnames_ahead(l, dos::names_lines);
		char name[filvet::name_size];
		bool taken = false;
		if (dos::fgets(name, sizeof name, l) != nullptr) {
			filvet::fix_name(name);
			EXPECT_TRUE(plat::engine_settle());
			test::monotonic_now += ms * 1000000;
			dos::FILE *f = dos::fopen(name, "rb");
			EXPECT_NE(f, nullptr);
			*crc = 0;
			taken = f != nullptr && dos::fcrc_rest(f, 0, 10240, crc);
			if (f != nullptr)
				dos::fclose(f);
		}
		dos::fclose(l);
		return taken;
	}
};

// A checksum taken more than 50 ms before the program's turn is not used:
// a write through a shared mapping into a dirty page would not show.
TEST_F(EngineRules, AChecksumTooOldIsNotTaken)
{
	put("a", "123456789");
	put("b", "the next file");
	put("list", "a\nb\n");
	test::wait_older("b");
	test::stop_clock();
	for (auto [ms, want] : {std::pair{0L, true}, {49L, true}, {51L, false},
		 {10000L, false}}) {
		SCOPED_TRACE(std::to_string(ms) + " ms");
		std::uint16_t crc;
		EXPECT_EQ(taken_after("list", ms, &crc), want);
		if (want) {
			EXPECT_EQ(crc, 0xbb3d);
		}
	}
}

// On a file system whose time stamps are not known to tell every change,
// helpers only bring files in: the program reads every one itself, and a
// large file is not split.
long fake_type;
std::atomic<int> asked;
int fake_fstatfs(int fd, struct statfs *fs)
{
	int r = ::fstatfs(fd, fs);
	if (r == 0 && fake_type != 0)
		fs->f_type = fake_type;
	asked++;
	return r;
}

TEST_F(EngineRules, OnlyFileSystemsWithFineTimesGiveChecksumsAhead)
{
	std::string big(5 << 20, 'x');
	put("a", "123456789");
	put("big", big);
	put("list", "a\na\n");
	test::wait_older("big");
	test::stop_clock();
	struct tcase {
		const char *what;
		long type;
		bool fine;
	} cases[] = {
		{"as it is (ext4 or tmpfs here)", 0, true},
		{"NFS", 0x6969, false},
		{"FUSE", 0x65735546, false},
		{"CIFS", static_cast<long>(0xff534d42), false},
		{"9p", 0x01021997, false},
	};
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.what);
		// The helpers read through the table too.
		EXPECT_TRUE(plat::engine_settle());
		fake_type = c.type;
		asked = 0;
		plat::sys.fstatfs = fake_fstatfs;
		std::uint16_t crc;
		EXPECT_EQ(taken_after("list", 0, &crc), c.fine);
		EXPECT_GT(asked.load(), 0);
		int fd = ::open("big", O_RDONLY);
		ASSERT_GE(fd, 0);
		crc = 0;
		EXPECT_EQ(plat::engine_split(fd, 0, 1, &crc), c.fine);
		if (c.fine) {
			EXPECT_EQ(crc, test::reference_crc(0,
			    reinterpret_cast<const unsigned char *>(big.data()),
			    big.size()));
		}
		::close(fd);
	}
}

// A name swapped for a FIFO just after a helper looked at it: the helper
// must not open the FIFO (opening one, or a device, may do something).
pid_t main_thread;
std::atomic<bool> swapped, opened_other;

void swap_victim(const char *path)
{
	std::string p = path;
	if (::gettid() == main_thread || swapped ||
	    p.size() < 6 || p.compare(p.size() - 6, 6, "victim") != 0)
		return;
	swapped = true;
	::rename("fifo", "victim");
}

int swapping_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	int fd = ::openat(dirfd, path, flags, mode);
	if (::gettid() != main_thread && fd >= 0 &&
	    !(flags & (O_PATH | O_DIRECTORY))) {
		struct stat st;
		if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
			opened_other = true;
	}
	if (fd >= 0 && (flags & O_PATH))
		swap_victim(path);
	return fd;
}

// The scanner looks at the name first, when it finds the file; a worker's
// look is the one after.
std::atomic<int> looks;
int swapping_fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
	int r = ::fstatat(dirfd, path, st, flags);
	if (r == 0 && S_ISREG(st->st_mode) && ::gettid() != main_thread &&
	    ++looks > 1)
		swap_victim(path);
	return r;
}

TEST_F(EngineRules, AHelperOpensOnlyTheRegularFileItLookedAt)
{
	put("victim", "123456789");
	ASSERT_EQ(::mkfifo("fifo", 0644), 0);
	put("list", "victim\nvictim\n");
	test::wait_older("victim");
	main_thread = ::gettid();
	swapped = false;
	opened_other = false;
	looks = 0;
	plat::sys.openat = swapping_openat;
	plat::sys.fstatat = swapping_fstatat;
	dos::FILE *l = dos::fopen("list", "r");
	ASSERT_NE(l, nullptr);
	dos::fnames_ahead(l, dos::names_lines);
	ASSERT_TRUE(plat::engine_settle());
	dos::fclose(l);
	plat::reset_host_calls();
	EXPECT_TRUE(swapped.load());
	EXPECT_FALSE(opened_other.load());
	struct stat st;
	ASSERT_EQ(::stat("victim", &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}
