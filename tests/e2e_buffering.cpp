// Standard output: fully buffered in 512-byte blocks to a file, unbuffered
// to a terminal.  The list comes through a FIFO, so the test knows what
// the program has had when it waits for more.
#include "run.h"
#include "texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

class Buffering : public ::testing::Test {
protected:
	void SetUp() override
	{
		write_file(dir_ / "A.COM", "abc");
		ASSERT_EQ(::mkfifo((dir_ / "list").c_str(), 0644), 0);
		// Read and write, so that opening it does not wait for the program.
		fifo_ = ::open((dir_ / "list").c_str(), O_RDWR);
		ASSERT_GE(fifo_, 0);
	}
	void TearDown() override
	{
		if (fifo_ >= 0)
			::close(fifo_);
	}
	void send(int lines)
	{
		std::string s;
		for (int i = 0; i < lines; i++)
			s += "a.com\n";
		ASSERT_EQ(::write(fifo_, s.data(), s.size()), (ssize_t)s.size());
	}
	void end_list()
	{
		::close(fifo_);
		fifo_ = -1;
	}
	static std::string report(int lines)
	{
		std::string s;
		for (int i = 0; i < lines; i++)
			s += "A.COM: crc = 9738\r\n";
		return s;
	}
	temp_dir dir_;
	int fifo_ = -1;
	const std::string building = crlf("Building a list of valid crc's from the list in LIST\n");
};

TEST_F(Buffering, ToAFileNothingAppearsBeforeAFullBlock)
{
	child c(dir_.path(), {"-b", "crcs.dat", "list"});
	std::string out_file = "/proc/" + std::to_string(c.pid()) + "/fd/1";
	send(20);	// 56 + 20 * 19 = 436 bytes
	c.wait_blocked_in_read(fifo_);
	EXPECT_EQ(read_file(out_file), "");
	send(5);	// 531 bytes: the first 512 go out
	c.wait_blocked_in_read(fifo_);
	EXPECT_EQ(read_file(out_file), (building + report(25)).substr(0, 512));
	end_list();
	result r = c.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, building + report(25) + closing_lines("CRCS.DAT"));
}

TEST_F(Buffering, OnATerminalEveryLineAppearsAtOnce)
{
	options o;
	o.out = out_to::pty;
	child c(dir_.path(), {"-b", "crcs.dat", "list"}, o);
	send(1);
	c.wait_blocked_in_read(fifo_);
	std::string want = building + report(1);
	EXPECT_EQ(c.terminal(want.size()), want);
	send(2);
	c.wait_blocked_in_read(fifo_);
	want = building + report(3);
	EXPECT_EQ(c.terminal(want.size()), want);
	end_list();
	result r = c.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, building + report(3) + closing_lines("CRCS.DAT"));
}

}
