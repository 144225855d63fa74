// A test with a directory of its own and a FIFO in it that the test holds
// open for reading and writing: opening it does not wait for the program,
// and the program never sees its end, so it is known to wait for more
// input until the test says what happens.
#pragma once
#include "run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

class fifo_test : public ::testing::Test {
protected:
	void TearDown() override
	{
		if (fifo_ >= 0)
			::close(fifo_);
	}
	void make_fifo(const std::string &name)
	{
		ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0644), 0);
		fifo_ = ::open((dir_ / name).c_str(), O_RDWR);
		ASSERT_GE(fifo_, 0);
	}
	void send(const std::string &s)
	{
		ASSERT_EQ(::write(fifo_, s.data(), s.size()), (ssize_t)s.size());
	}
	temp_dir dir_;
	int fifo_ = -1;
};

}
