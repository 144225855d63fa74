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

}
