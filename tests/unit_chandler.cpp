// The critical-error handler and the platform's critical-error hook.
#include "chandler.h"
#include "dos_errno.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "plat_hostcall.h"
#include "plat_request.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Whatever is written to descriptor 1 while it lives.  gtest writes there
// too, so nothing may be checked before done().
class fd1_capture {
public:
	fd1_capture()
	{
		std::fflush(stdout);
		file_ = std::tmpfile();
		saved_ = ::dup(1);
		::dup2(::fileno(file_), 1);
	}
	~fd1_capture() { done(); }
	std::string done()
	{
		if (saved_ >= 0) {
			::dup2(saved_, 1);
			::close(saved_);
			saved_ = -1;
			std::rewind(file_);
			char buf[256];
			std::size_t n;
			while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
				text_.append(buf, n);
			std::fclose(file_);
		}
		return text_;
	}

private:
	std::FILE *file_;
	int saved_;
	std::string text_;
};

// A device header at seg:off, with the offsets wrapping in the segment.
void put_header(std::uint16_t seg, std::uint16_t off, std::uint16_t attr,
    const char *name)
{
	plat::test_poke_far(seg, off + 4, attr & 0xff);
	plat::test_poke_far(seg, off + 5, attr >> 8);
	for (int i = 0; i < 8; i++)
		plat::test_poke_far(seg, off + 10 + i, name[i]);
}

struct call {
	int code;
	std::uint16_t ax, bp, si;
};

// The hook runs chandler with the inputs of the case at hand rather than
// the platform's, from inside a real failing request.
const call *current;

int relay(int, std::uint16_t, std::uint16_t, std::uint16_t)
{
	return filvet::chandler(current->code, current->ax, current->bp, current->si);
}

class Chandler : public ::testing::Test {
protected:
	void TearDown() override
	{
		dos::set_crit_hook(nullptr);
		plat::reset_host_calls();
	}
};

TEST_F(Chandler, LinesOfTheFailAction)
{
	put_header(0x2000, 0x0100, 0x8000, "PRN     ");
	put_header(0x2000, 0x8000, 0x8000, "LPT1    ");
	// At FFFAh the name runs past the end of the segment and wraps to
	// its start, not into the next 64K.
	put_header(0x2000, 0xfffa, 0x8000, "COM1    ");
	for (int i = 0; i < 8; i++)
		plat::test_poke_far(0x3000, 0x0004 + i, 'X');
	put_header(0x2000, 0x0200, 0x0000, "        ");

	struct {
		call in;
		std::string text;
	} cases[] = {
		{{2, 0x0000, 0x2000, 0x0200}, "drive not ready (drive A)"},
		{{0, 0x0001, 0x2000, 0x0200}, "attempt to write to a write-protected disk (drive B)"},
		{{12, 0x0002, 0x2000, 0x0200}, "general failure occurred (drive C)"},
		{{13, 0x0002, 0x2000, 0x0200}, "unknown error 0x0d (drive C)"},
		{{255, 0x0000, 0x2000, 0x0200}, "unknown error 0xff (drive A)"},
		// Only AL and bit 15 count; a character device's header is
		// not read for a disk error.
		{{6, 0x7f03, 0x2000, 0x0100}, "seek error occurred (drive D)"},
		{{9, 0x8002, 0x2000, 0x0100}, "printer out of paper (device PRN     )"},
		{{10, 0x8000, 0x2000, 0x8000}, "general write fault occurred (device LPT1    )"},
		{{11, 0x8000, 0x2000, 0xfffa}, "general read fault occurred (device COM1    )"},
	};
	dos::set_crit_hook(relay);
	for (const auto &c : cases) {
		current = &c.in;
		dos::errnum = 0;
		fd1_capture cap;
		int r = plat::request_failed(EIO, plat::req_read, nullptr);
		std::string out = cap.done();
		SCOPED_TRACE(c.in.code);
		EXPECT_EQ(out, "Critical Error: " + c.text + "\n\r");
		EXPECT_EQ(r, -1);
		EXPECT_STREQ(dos::strerror(dos::errnum), "Invalid function number");
		EXPECT_FALSE(plat::in_crit_hook());
	}
}

TEST_F(Chandler, NonDiskErrorOnABlockDeviceAborts)
{
	// 0080h has bit 7 of the low byte set, not bit 15 of the word.
	put_header(0x2000, 0x0200, 0x0000, "        ");
	put_header(0x4000, 0x9000, 0x0080, "ABCDEFGH");
	struct {
		call in;
		std::string text;
	} cases[] = {
		{{12, 0x8002, 0x2000, 0x0200}, "general failure occurred (drive C)"},
		{{4, 0x8000, 0x4000, 0x9000}, "CRC data error occurred (drive A)"},
	};
	for (const auto &c : cases) {
		std::FILE *file = std::tmpfile();
		EXPECT_EXIT({
			::dup2(::fileno(file), 1);
			filvet::chandler(c.in.code, c.in.ax, c.in.bp, c.in.si);
		}, ::testing::ExitedWithCode(2), "");
		std::string out(200, '\0');
		std::rewind(file);
		out.resize(std::fread(out.data(), 1, out.size(), file));
		std::fclose(file);
		EXPECT_EQ(out, "Critical Error: " + c.text +
		    "; cannot access FAT, aborting\n\r");
	}
}

// What the platform hands to the hook, and what the hook finds at BP:SI.
struct seen {
	int calls;
	int code;
	std::uint16_t ax;
	unsigned attr;
	std::string name;
	bool active;
};
seen hook_saw;

int recorder(int code, std::uint16_t ax, std::uint16_t bp, std::uint16_t si)
{
	hook_saw.calls++;
	hook_saw.code = code;
	hook_saw.ax = ax;
	hook_saw.attr = dos::peek_far(bp, si + 4) | dos::peek_far(bp, si + 5) << 8;
	hook_saw.name.clear();
	for (int i = 0; i < 8; i++)
		hook_saw.name += static_cast<char>(dos::peek_far(bp, si + 10 + i));
	hook_saw.active = plat::in_crit_hook();
	dos::crit_fail(-1);
}

TEST_F(Chandler, HostErrorsThatAreDeviceErrors)
{
	const plat::open_info regular = {false, true, "A.DAT"};
	const plat::open_info full = {true, false, "FULL"};
	const plat::open_info lp0 = {true, false, "lp0"};
	const plat::open_info eight = {true, false, "ABCDEFGH"};
	const std::string block = "";
	// code -1: not a device error, an ordinary failure with errnum.
	struct {
		int err;
		plat::request req;
		const plat::open_info *dev;
		int code;
		std::uint16_t ax;
		std::string name;	// empty: a block device
		int errnum;
	} cases[] = {
		{EROFS, plat::req_create, nullptr, 0, 0x0002, block, 0},
		{EROFS, plat::req_write, &regular, 0, 0x0002, block, 0},
		{EROFS, plat::req_open, nullptr, -1, 0, block, dos::e_host + EROFS},
		{ENOMEDIUM, plat::req_open, nullptr, 2, 0x0002, block, 0},
		{ENXIO, plat::req_write, &lp0, 2, 0x0002, block, 0},
		{EIO, plat::req_read, &regular, 11, 0x0002, block, 0},
		{EIO, plat::req_write, &regular, 10, 0x0002, block, 0},
		{EIO, plat::req_read, &lp0, 11, 0x8002, "LP0     ", 0},
		{EIO, plat::req_write, &eight, 10, 0x8002, "ABCDEFGH", 0},
		{EIO, plat::req_close, &regular, -1, 0, block, dos::e_host + EIO},
		{ENOSPC, plat::req_write, &full, 9, 0x8002, "FULL    ", 0},
		{ENOSPC, plat::req_write, &regular, -1, 0, block, dos::e_host + ENOSPC},
		{EUCLEAN, plat::req_open, nullptr, 12, 0x8002, block, 0},
		{EBADMSG, plat::req_read, &full, 12, 0x8002, block, 0},
		{ENOENT, plat::req_open, nullptr, -1, 0, block, dos::e_noent},
	};
	dos::set_crit_hook(recorder);
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(strerrorname_np(c.err)) + " request " +
		    std::to_string(c.req));
		hook_saw = {};
		dos::errnum = 0;
		EXPECT_EQ(plat::request_failed(c.err, c.req, c.dev), -1);
		EXPECT_FALSE(plat::in_crit_hook());
		if (c.code < 0) {
			EXPECT_EQ(hook_saw.calls, 0);
			EXPECT_EQ(dos::errnum, c.errnum);
			continue;
		}
		EXPECT_EQ(hook_saw.calls, 1);
		EXPECT_TRUE(hook_saw.active);
		EXPECT_EQ(dos::errnum, dos::e_invfn);
		EXPECT_EQ(hook_saw.code, c.code);
		EXPECT_EQ(hook_saw.ax, c.ax);
		EXPECT_EQ(hook_saw.attr, c.name.empty() ? 0u : 0x8000u);
		if (!c.name.empty()) {
			EXPECT_EQ(hook_saw.name, c.name);
		}
	}

	// Without a hook a device error is an ordinary failure.
	dos::set_crit_hook(nullptr);
	hook_saw = {};
	EXPECT_EQ(plat::request_failed(EIO, plat::req_read, &regular), -1);
	EXPECT_EQ(dos::errnum, dos::e_host + EIO);
}

// When descriptor 1, where the handler writes its line, is a terminal,
// each control byte of the device name in the header is '?'.
TEST_F(Chandler, ControlBytesOfADeviceNameOnATerminal)
{
	const plat::open_info dev = {true, false, "e\x1b[J\x7f\x9b\xa0~"};
	struct {
		bool terminal;
		std::string name;
	} cases[] = {
		{false, "E\x1b[J\x7f\x9b\xa0~"},
		{true, "E?[J??\xa0~"},
	};
	dos::set_crit_hook(recorder);
	for (const auto &c : cases) {
		plat::sys.isatty = c.terminal ? [](int fd) { return fd == 1 ? 1 : 0; }
		    : [](int) { return 0; };
		hook_saw = {};
		EXPECT_EQ(plat::request_failed(EIO, plat::req_read, &dev), -1);
		EXPECT_EQ(hook_saw.calls, 1);
		EXPECT_EQ(hook_saw.name, c.name) << "terminal " << c.terminal;
	}
}

// Reads the first call gives, then fails with EIO.
int reads;
ssize_t read_then_eio(int fd, void *buf, size_t n)
{
	if (reads++ == 0)
		return ::read(fd, buf, n);
	errno = EIO;
	return -1;
}

// Fails every write but the console's.
ssize_t write_eio(int fd, const void *buf, size_t n)
{
	if (fd == 1)
		return ::write(fd, buf, n);
	errno = EIO;
	return -1;
}

TEST_F(Chandler, FailedRequestComesBackToTheStream)
{
	char tmpl[] = "/tmp/filvet-crit-XXXXXX";
	int fd = ::mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::write(fd, std::string(100, 'q').data(), 100), 100);
	::close(fd);
	std::string dos_name = tmpl;
	for (char &c : dos_name)
		if (c == '/')
			c = '\\';

	dos::set_crit_hook(filvet::chandler);
	dos::FILE *f = dos::fopen(dos_name.c_str(), "rb");
	ASSERT_NE(f, nullptr);
	reads = 0;
	plat::sys.read = read_then_eio;
	static char buf[1000];
	std::size_t got[2];
	fd1_capture cap;
	got[0] = dos::fread(buf, 1, sizeof buf, f);
	got[1] = dos::fread(buf, 1, sizeof buf, f);
	std::string out = cap.done();
	EXPECT_EQ(out, "Critical Error: general read fault occurred (drive C)\n\r");
	EXPECT_EQ(got[0], 100u);
	EXPECT_EQ(got[1], 0u);	// the stream stays in its error state
	EXPECT_EQ(reads, 2);
	EXPECT_TRUE(dos::ferror(f));
	EXPECT_STREQ(dos::strerror(dos::errnum), "Invalid function number");
	dos::fclose(f);
	::unlink(tmpl);

	// A write to a character device names it.
	f = dos::fopen("\\dev\\null", "wb");
	ASSERT_NE(f, nullptr);
	plat::sys.write = write_eio;
	EXPECT_EQ(dos::fputs("lost", f), 0);	// held in the buffer
	fd1_capture cap2;
	int closed = dos::fclose(f);
	plat::reset_host_calls();
	out = cap2.done();
	EXPECT_EQ(out, "Critical Error: general write fault occurred (device NULL    )\n\r");
	EXPECT_EQ(closed, dos::eof);
	EXPECT_STREQ(dos::strerror(dos::errnum), "Invalid function number");
}

}
