// Device errors from the kernel: the critical-error line on the console,
// then the failed request, or the abort.
#include "run.h"
#include "texts.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string building = "Building a list of valid crc's from the list in LIST\n";
const std::string crit = "Critical Error: ";

TEST(DeviceError, ReadFaultFailsTheReadAndThePassGoesOn)
{
	// Reading /proc/self/mem at offset 0 fails with EIO.
	char byte;
	int mem = ::open("/proc/self/mem", O_RDONLY);
	errno = 0;
	bool eio = mem >= 0 && ::read(mem, &byte, 1) < 0 && errno == EIO;
	if (mem >= 0)
		::close(mem);
	if (!eio)
		GTEST_SKIP() << "reading /proc/self/mem at offset 0 does not fail "
		    "with EIO here";
	temp_dir dir;
	write_file(dir / "a", "abc");
	write_file(dir / "b", "123456789");
	write_file(dir / "list", "a\n/proc/self/mem\nb\n");
	const std::string line = crit + "general read fault occurred (drive C)\n\r";
	const std::string a = crlf(building + "A: crc = 9738\n");
	const std::string rest = crlf("\\PROC\\SELF\\MEM: crc = 0000\nB: crc = bb3d\n") +
	    closing_lines("CRCS.DAT");
	// On a terminal the line stands where the request met the error; in
	// a file it comes before the report lines that wait in the buffer,
	// since the console services write past it.
	struct {
		out_to out;
		std::string want;
	} cases[] = {
		{out_to::pty, a + line + rest},
		{out_to::file, line + a + rest},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out == out_to::pty ? "terminal" : "file");
		options o;
		o.out = c.out;
		child p(dir.path(), {"-b", "crcs.dat", "list"}, o);
		if (c.out == out_to::pty)
			p.terminal(c.want.size());
		result r = p.finish();
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, c.want);
		EXPECT_EQ(read_file(dir / "CRCS.DAT"),
		    "A 9738\r\n\\PROC\\SELF\\MEM 0000\r\nB bb3d\r\n");
	}
}

TEST(DeviceError, FullCharacterDeviceIsOutOfPaper)
{
	// /dev/full fails every write with ENOSPC.
	struct stat st;
	if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
		GTEST_SKIP() << "no /dev/full character device here";
	temp_dir dir;
	write_file(dir / "a", "abc");
	write_file(dir / "list", "a\n");
	result r = run(dir.path(), {"-b", "/dev/full", "list"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, crit + "printer out of paper (device FULL    )\n\r" +
	    crlf(building + "A: crc = 9738\n"));
	EXPECT_EQ(r.err, crlf("filvet: cannot write /dev/full: Invalid function number\n"));
}

TEST(DeviceError, StandardStreamOnACharacterDeviceIsCon)
{
	struct stat st;
	if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
		GTEST_SKIP() << "no /dev/full character device here";
	// Both writes of the cannot-open diagnostic meet the error; the
	// framing line waits in the buffer of standard output, a file.
	temp_dir dir;
	options o;
	o.err_to = "/dev/full";
	result r = run(dir.path(), {"-c", "missing.dat"}, o);
	const std::string line = crit + "printer out of paper (device CON     )\n\r";
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, line + line +
	    crlf("Comparing crc's with the list in MISSING.DAT\n"));
}

TEST(DeviceError, ReadOnlyFileSystemIsWriteProtected)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to mount a read-only tmpfs";
	temp_dir dir;
	write_file(dir / "a", "abc");
	write_file(dir / "list", "a\n");
	::mkdir((dir / "ro").c_str(), 0755);
	// A private mount namespace, so the read-only tmpfs stays ours.
	const std::string script = "mount -t tmpfs -o ro none ro || exit 99; exec " +
	    std::string(FILVET_BIN) + " -b ro/crcs.dat list";
	options o;
	o.bin = "/usr/bin/unshare";
	result r = run(dir.path(), {"-m", "sh", "-c", script}, o);
	if (r.status == 127 || r.status == 99 ||
	    (r.status == 1 && r.err.find("unshare") != std::string::npos))
		GTEST_SKIP() << "cannot mount a read-only tmpfs in a private "
		    "mount namespace here: " << r.err;
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, crit + "attempt to write to a write-protected disk (drive C)\n\r" +
	    crlf(building));
	EXPECT_EQ(r.err, crlf("filvet: cannot open ro/crcs.dat for write: "
	    "Invalid function number\n"));
}


TEST(DeviceError, DamagedFileSystemAbortsAndLosesBufferedOutput)
{
	temp_dir dir;
	write_file(dir / "a", "abc");
	write_file(dir / "b", "123456789");
	write_file(dir / "bad", "xyz");
	write_file(dir / "list", "a\nb\nbad\nb\n");
	const std::string line = crit +
	    "general failure occurred (drive C); cannot access FAT, aborting\n\r";
	for (auto [err, call] : {std::pair{"EUCLEAN", "read"}, {"EBADMSG", "read"},
		 {"EUCLEAN", "openat"}}) {
		SCOPED_TRACE(std::string(err) + " on " + call);
		// The fault library works: the same run without the fault
		// completes.
		result ok = run(dir.path(), {"-b", "crcs.dat", "list"},
		    with_fault("", call, "bad"));
		ASSERT_EQ(ok.status, 0) << ok.err;

		result r = run(dir.path(), {"-b", "crcs.dat", "list"},
		    with_fault(err, call, "bad"));
		EXPECT_EQ(r.status, 2);
		// The framing line and the report lines of a and b were
		// still in the buffer of standard output, the records in
		// that of the CRC file.
		EXPECT_EQ(r.out, line);
		EXPECT_EQ(r.err, "");
		// The CRC file of the run that completed is kept.
		EXPECT_EQ(read_file(dir / "CRCS.DAT"),
		    "A 9738\r\nB bb3d\r\nBAD 6a22\r\nB bb3d\r\n");
	}
}

}
