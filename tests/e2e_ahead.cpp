// What helpers read ahead never stands for a file changed since: here the
// one change that no time stamp shows, a write through a shared mapping
// into a page already dirty, made after a helper read the file and well
// before the program's turn for it.
#include "file_age.h"
#include "run.h"
#include "texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

using namespace e2e;

namespace {

TEST(Ahead, AWriteThroughASharedMappingAfterAHelpersReadIsSeen)
{
	cpu_set_t set;
	if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
		GTEST_SKIP() << "one processor: no helper reads ahead";
	temp_dir dir;
	std::string data(4096, 'a');
	write_file(dir / "x", data);
	int fd = ::open((dir / "x").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	char *map = static_cast<char *>(::mmap(nullptr, data.size(),
	    PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	ASSERT_NE(map, MAP_FAILED);
	// The page is dirty from here on: later writes into it move no time.
	map[0] = data[0] = 'b';
	test::wait_older(dir / "x");

	// The program waits in a FIFO of the list, before x, while the
	// helpers go ahead.
	ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
	int fifo = ::open((dir / "fifo").c_str(), O_RDWR);
	ASSERT_GE(fifo, 0);
	write_file(dir / "list", "fifo\nx\n");
	int watch = ::inotify_init1(IN_CLOEXEC);
	ASSERT_GE(watch, 0);
	ASSERT_GE(::inotify_add_watch(watch, (dir / "x").c_str(), IN_ACCESS), 0);

	child c(dir.path(), {"-b", "crcs.dat", "list"});
	struct pollfd p = {watch, POLLIN, 0};
	ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no helper read x";
	map[1] = data[1] = 'c';
	// Longer than a helper's checksum may wait for the program's turn.
	::usleep(100000);
	::close(fifo);
	result r = c.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, crlf("Building a list of valid crc's from the list in LIST\n"
	    "FIFO: crc = 0000\nX: crc = " + crc_hex(data) + "\n") +
	    closing_lines("CRCS.DAT"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "FIFO 0000\r\nX " + crc_hex(data) +
	    "\r\n");
	::munmap(map, data.size());
	::close(fd);
	::close(watch);
}

// A list of one name gives helpers nothing to do ahead of the program:
// none starts, and the job costs what the file does.  A list of two names
// starts them while the program waits at its first.
TEST(Ahead, AListOfOneNameStartsNoHelper)
{
	cpu_set_t set;
	if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
		GTEST_SKIP() << "one processor: no helper starts anyway";
	for (const char *list : {"fifo\n", "fifo\nx\n"}) {
		SCOPED_TRACE(list);
		bool one = std::string(list) == "fifo\n";
		temp_dir dir;
		write_file(dir / "x", "some bytes");
		test::wait_older(dir / "x");
		ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
		int fifo = ::open((dir / "fifo").c_str(), O_RDWR);
		ASSERT_GE(fifo, 0);
		write_file(dir / "list", list);
		child c(dir.path(), {"-b", "crcs.dat", "list"});
		c.wait_blocked_reading(dir / "fifo", -1);
		const std::string tasks = "/proc/" + std::to_string(c.pid()) + "/task";
		// Helpers, when they start, do so before the program reads.
		std::size_t threads = dir_entries(tasks).size();
		for (int i = 0; i < 3000 && !one && threads == 1; i++) {
			::usleep(1000);
			threads = dir_entries(tasks).size();
		}
		if (one) {
			EXPECT_EQ(threads, 1u);
		} else {
			EXPECT_GT(threads, 1u);
		}
		::close(fifo);
		result r = c.finish();
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		std::string x = one ? "" : "X: crc = " + crc_hex("some bytes") + "\n";
		EXPECT_EQ(r.out, crlf("Building a list of valid crc's from the list in LIST\n"
		    "FIFO: crc = 0000\n" + x) + closing_lines("CRCS.DAT"));
	}
}

}
