// The command line: usage errors, option scanning, the version refusal.
#include "run.h"
#include "texts.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

TEST(CommandLine, MisuseGivesTheUsageTextAndStatusOne)
{
	std::vector<std::vector<std::string>> cases = {
		{},
		{"-s"},
		{"-x"},
		{"-b"},
		{"-c"},
		{"-:"},
		{"-b", "crcs.dat"},
		{"-c", "a.crc", "-b", "b.crc", "list"},
		{"-b", "b.crc", "-c", "a.crc"},
		{"-sbx.crc"},
		{"list", "-b", "x.crc"},
		{"-", "-c", "x.crc"},
	};
	temp_dir dir;
	for (const auto &args : cases) {
		result r = run(dir.path(), args);
		std::string shown;
		for (const auto &a : args)
			shown += a + " ";
		EXPECT_EQ(r.status, 1) << shown;
		EXPECT_EQ(r.out, "") << shown;
		// The scanner itself reports nothing: only the usage text.
		EXPECT_EQ(r.err, usage_text) << shown;
	}
	EXPECT_FALSE(exists(dir / "CRCS.DAT"));
	EXPECT_FALSE(exists(dir / "X.CRC"));
}

// Under a small limit of its address space, as `ulimit -v 8000` sets, the
// program runs as anywhere: it prints its usage, and builds and checks a
// short list.  What it maps for helpers and listings it maps only when
// they are wanted, and does without where there is no room.
TEST(CommandLine, RunsUnderASmallAddressSpace)
{
#ifdef FILVET_SANITIZED
	GTEST_SKIP() << "a sanitizer's runtime reserves more address space";
#endif
	temp_dir dir;
	write_file(dir / "a.com", "abc");
	write_file(dir / "list", "A.COM\n");
	options o;
	o.as_limit = 8000L * 1024;
	result r = run(dir.path(), {}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, usage_text);
	r = run(dir.path(), {"-b", "crcs.dat", "list"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "A.COM 9738\r\n");
	r = run(dir.path(), {"-c", "crcs.dat"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, crlf("Comparing crc's with the list in CRCS.DAT\n"
	    "A.COM: oldcrc = 9738, newcrc = 9738\n"));
}

TEST(CommandLine, OptionsAreScannedUntilTheFirstOtherArgument)
{
	temp_dir dir;
	write_file(dir / "a.com", "abc");
	write_file(dir / "list", "a.com\n");
	write_file(dir / "list2", "nothing.here\n");
	write_file(dir / "CRCS.DAT", "A.COM 9738\r\n");
	const std::string report = crlf("A.COM: oldcrc = 9738, newcrc = 9738\n");
	const std::string opening = crlf("Comparing crc's with the list in CRCS.DAT\n");
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{"-c", "crcs.dat"}, opening + report},
		{{"-s", "-c", "crcs.dat"}, ""},
		{{"-sc", "crcs.dat"}, ""},
		{{"-sccrcs.dat"}, ""},
		{{"-s", "-s", "-c", "crcs.dat"}, opening + report},
		{{"-ss", "-c", "crcs.dat"}, opening + report},
		// -s after the argument of -c is still an option...
		{{"-c", "crcs.dat", "-s"}, ""},
		// ...but not after the first other argument.
		{{"-c", "crcs.dat", "extra", "-s"}, opening + report},
		{{"-c", "crcs.dat", "--", "-s"}, opening + report},
		// The later of -c and -c names the CRC file.
		{{"-c", "none.dat", "-c", "crcs.dat"}, opening + report},
		{{"-c", "crcs.dat", "-"}, opening + report},
	};
	for (const auto &c : cases) {
		result r = run(dir.path(), c.args);
		EXPECT_EQ(r.status, 0) << c.args[0];
		EXPECT_EQ(r.err, "") << c.args[0];
		EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
	}
}

TEST(CommandLine, BuildTakesTheFirstArgumentAfterTheOptions)
{
	temp_dir dir;
	write_file(dir / "a.com", "abc");
	write_file(dir / "list", "a.com\n");
	write_file(dir / "list2", "b.com\n");
	struct {
		std::vector<std::string> args;
	} cases[] = {
		{{"-b", "x.crc", "list", "list2"}},
		{{"-b", "x.crc", "--", "list"}},
		{{"-bx.crc", "list"}},
		{{"-sbx.crc", "list"}},
	};
	for (const auto &c : cases) {
		result r = run(dir.path(), c.args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, crlf("Building a list of valid crc's from the list in LIST\n"
		    "A.COM: crc = 9738\n") + closing_lines("X.CRC"));
		EXPECT_EQ(read_file(dir / "X.CRC"), "A.COM 9738\r\n");
	}
}

TEST(CommandLine, ALongNameArgumentIsCutToSeventyNineCharacters)
{
	temp_dir dir;
	write_file(dir / "lis", "");
	// Leading blanks are dropped, but only after the cut: 76 blanks leave
	// three characters of the name.
	result r = run(dir.path(), {"-b", "x.crc", std::string(76, ' ') + "listfile"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, crlf("Building a list of valid crc's from the list in LIS\n") +
	    closing_lines("X.CRC"));
}

TEST(CommandLine, RefusesASystemOlderThanVersionTwo)
{
	temp_dir dir;
	write_file(dir / "list", "");
	options o;
	o.bin = FILVET_DOS1_BIN;
	for (auto args : {std::vector<std::string>{"-b", "x.crc", "list"},
		 std::vector<std::string>{}}) {
		result r = run(dir.path(), args, o);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "Requires DOS 2.x or greater!\r\n");
	}
	EXPECT_FALSE(exists(dir / "X.CRC"));
}

}
