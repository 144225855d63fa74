// File names: canonical and display forms, the dot-name test and joins.
#include "fnstuff.h"
#include "dos_sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using filvet::name_size;

// The current-directory query as a test sees it: what it answers and what
// it was asked.
enum class query { none, answers, fails };

struct {
	query mode;
	std::string curdir;
	int calls;
	int drive;
} fake;

int fake_curdir(int drive, char *buf)
{
	fake.calls++;
	fake.drive = drive;
	if (fake.mode != query::answers)
		return -1;
	std::memcpy(buf, fake.curdir.c_str(), fake.curdir.size() + 1);
	return 0;
}

class FnstuffTest : public testing::Test {
protected:
	void SetUp() override
	{
		// A query nobody expects answers something that would show.
		fake = {query::answers, "UNEXPECTED", 0, -99};
		dos::test_set_curdir(fake_curdir);
	}
	void TearDown() override { dos::test_set_curdir(nullptr); }
};

// Run fix_name or show_name on a copy of given (80 bytes and more are
// copied without terminator) in a buffer followed by guard bytes.  The
// guard is a dot, so a name read past its 80 bytes gains an extension.
std::string run(char *(*fn)(char *), const std::string &given)
{
	constexpr char guard = '.';
	std::array<char, name_size + 16> buf;
	buf.fill(guard);
	std::size_t n = std::min(given.size(), name_size);
	std::memcpy(buf.data(), given.data(), n);
	if (n < name_size)
		buf[n] = '\0';

	EXPECT_EQ(fn(buf.data()), buf.data());
	for (std::size_t i = name_size; i < buf.size(); i++)
		EXPECT_EQ(buf[i], guard) << "written past the buffer at " << i;
	return std::string(buf.data(), strnlen(buf.data(), name_size));
}

struct name_case {
	std::string given;
	query mode;
	std::string curdir;
	int drive;		// the drive number the query is asked for
	std::string canonical;
	std::string display;
};

void PrintTo(const name_case &c, std::ostream *os)
{
	*os << testing::PrintToString(c.given);
}

name_case plain(std::string given, std::string canonical, std::string display)
{
	return {given, query::none, "", 0, canonical, display};
}

name_case in_dir(std::string given, int drive, std::string curdir,
    std::string canonical, std::string display)
{
	return {given, query::answers, curdir, drive, canonical, display};
}

name_case no_dir(std::string given, int drive, std::string canonical,
    std::string display)
{
	return {given, query::fails, "", drive, canonical, display};
}

class FnstuffNames : public FnstuffTest,
    public testing::WithParamInterface<name_case> {};

TEST_P(FnstuffNames, CanonicalAndDisplay)
{
	const name_case &c = GetParam();
	int want_calls = c.mode == query::none ? 0 : 1;

	if (c.mode != query::none) {
		fake.mode = c.mode;
		fake.curdir = c.curdir;
	}

	EXPECT_EQ(run(filvet::fix_name, c.given), c.canonical);
	EXPECT_EQ(fake.calls, want_calls);
	if (want_calls) {
		EXPECT_EQ(fake.drive, c.drive);
	}

	fake.calls = 0;
	EXPECT_EQ(run(filvet::show_name, c.given), c.display);
	EXPECT_EQ(fake.calls, want_calls);
}

INSTANTIATE_TEST_SUITE_P(FnstuffWorked, FnstuffNames, testing::Values(
	plain("c:/dos/format.com", "C:\\DOS\\FORMAT.COM", "c:/dos/format.com"),
	plain("dos\\format.com", "DOS\\FORMAT.COM", "dos/format.com"),
	plain("format.com\n", "FORMAT.COM", "format.com"),
	plain("  c:\\util\\x.exe", "C:\\UTIL\\X.EXE", "c:/util/x.exe"),
	in_dir("C:", 3, "", "C:", "c:"),
	in_dir("C:", 3, "DOS\\UTIL", "C:\\DOS\\UTIL", "c:/dos/util"),
	in_dir("C:FOO.COM", 3, "", "C:\\FOO.COM", "c:/foo.com"),
	in_dir("C:FOO.COM", 3, "DOS\\UTIL", "C:\\DOS\\UTIL\\FOO.COM",
	    "c:/dos/util/foo.com"),
	plain("C:\\", "C:", "c:"),
	plain("C:SUB\\FOO.COM", "C:SUB\\FOO.COM", "c:sub/foo.com"),
	in_dir("C:.", 3, "DOS\\UTIL", "C:\\DOS\\UTIL\\.", "c:/dos/util/."),
	no_dir("D:X.COM", 4, "D:\\X.COM", "d:/x.com"),
	plain("..\\FOO.COM", "..\\FOO.COM", "../foo.com"),
	plain(".", ".", "."),
	plain("..", "..", ".."),
	plain("\\", "\\", "/"),
	plain("\\DOS\\", "\\DOS", "/dos"),
	plain("C:\\DOS\\\\", "C:\\DOS\\", "c:/dos/"),
	plain("LONGFILENAME.TXT", "LONGFILE.TXT", "longfile.txt"),
	plain("FOO.TEXT", "FOO.TEX", "foo.tex"),
	plain(".PROFILE", ".PRO", ".pro"),
	plain("A.B.C", "A.B.C", "a.b.c"),
	plain("C:\\DOS.OLD\\FOO", "C:\\DOS.OLD\\FOO", "c:/dos.old/foo"),
	plain("FOO:BAR", "FOO:BAR", "foo:bar"),
	plain("*.COM", "*.COM", "*.com")));

// 84 characters, giving 73; a 63-character current directory, giving 79.
const std::string long_dir = "\\" + std::string(70, 'D') + "\\ABCDEFGH.COM";
const std::string cur63 = std::string(31, 'W') + "\\" + std::string(31, 'X');

INSTANTIATE_TEST_SUITE_P(FnstuffEdges, FnstuffNames, testing::Values(
	// All 80 bytes used: cut to 79, so the dot in the last byte is lost.
	plain(std::string(80, 'q'), "QQQQQQQQ", "qqqqqqqq"),
	plain(std::string(79, 'q') + ".", "QQQQQQQQ", "qqqqqqqq"),
	plain("abc\ndef", "ABC", "abc"),
	plain("sub\\x\n.com", "SUB\\X", "sub/x"),
	// Only ASCII letters have case, and only space is skipped.
	plain("\x80\xe1\xff@[`{~.\xc1z", "\x80\xe1\xff@[`{~.\xc1Z",
	    "\x80\xe1\xff@[`{~.\xc1z"),
	plain("\tfoo", "\tFOO", "\tfoo"),
	// The extension starts at the last dot.
	plain("name.old.backup", "NAME.OLD.BAC", "name.old.bac"),
	plain("   ", "", ""),
	plain("", "", ""),
	plain("FOO\r", "FOO\r", "foo\r"),
	plain("FOO.COM\r", "FOO.COM", "foo.com"),
	plain("FOO  ", "FOO  ", "foo  "),
	plain("FOO.COM  ", "FOO.COM", "foo.com"),
	in_dir("A:B:C", 1, "", "A:\\B:C", "a:/b:c"),
	in_dir("@:X", 0, "", "@:\\X", "@:/x"),
	no_dir("1:X", -15, "1:\\X", "1:/x"),
	in_dir("c:x", 3, "dos\\util", "C:\\dos\\util\\X", "c:/dos/util/x"),
	in_dir("\xc7:X", 0xc7 - 64, "", "\xc7:\\X", "\xc7:/x"),
	plain("C:\\DOS\\\\X", "C:\\DOS\\\\X", "c:/dos//x"),
	plain(long_dir, "\\" + std::string(64, 'D') + "\\ABCDEFG",
	    "/" + std::string(64, 'd') + "/abcdefg"),
	in_dir("C:LONGNAME.EXT", 3, cur63, "C:\\" + cur63 + "\\LONGNAME.EXT",
	    "c:/" + std::string(31, 'w') + "/" + std::string(31, 'x') +
	    "/longname.ext")));

// The canonical form alone, as the host's list scanner uses it: it never
// asks for a current directory, gives fix_name's answer for every name of
// which fix_name asks nothing, and says how the name starts.
filvet::name_start last_start;

char *pure(char *name)
{
	last_start = filvet::canonical_name(name);
	return name;
}

TEST_P(FnstuffNames, CanonicalNameAsksNothing)
{
	const name_case &c = GetParam();
	std::string got = run(pure, c.given);
	EXPECT_EQ(fake.calls, 0);
	if (c.mode == query::none) {
		EXPECT_EQ(got, c.canonical);
	}
	EXPECT_EQ(last_start == filvet::starts_drive_only, c.mode != query::none);
}

// A drive with no directory part stays so, for fix_name to complete; a
// directory part, even the root, is not completed.
TEST_F(FnstuffTest, CanonicalNameLeavesADriveWithoutDirectory)
{
	using filvet::starts_plain, filvet::starts_drive, filvet::starts_drive_only;
	struct {
		const char *given, *form;
		filvet::name_start start;
	} const cases[] = {
		{"  c:longname.ext\n", "C:LONGNAME.EXT", starts_drive_only},
		{"C:", "C:", starts_drive_only},
		{"c:.", "C:.", starts_drive_only},
		{"A:B:C", "A:B:C", starts_drive_only},
		{"C:\\", "C:", starts_drive},
		{"c:sub\\x", "C:SUB\\X", starts_drive},
		{"FOO:BAR", "FOO:BAR", starts_plain},
		{"\\", "\\", starts_plain},
		{"", "", starts_plain},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.given);
		EXPECT_EQ(run(pure, c.given), c.form);
		EXPECT_EQ(last_start, c.start);
	}
	EXPECT_EQ(fake.calls, 0);
}

// Nothing of one name leaks into the next.
TEST_F(FnstuffTest, PartsStartEmpty)
{
	fake.mode = query::fails;
	EXPECT_EQ(run(filvet::fix_name, "C:\\DOS\\FORMAT.COM"), "C:\\DOS\\FORMAT.COM");
	EXPECT_EQ(run(filvet::fix_name, "X"), "X");
	EXPECT_EQ(run(filvet::fix_name, "D:Y.EXE"), "D:\\Y.EXE");
	EXPECT_EQ(run(filvet::fix_name, "Z"), "Z");
}

TEST(FnstuffDotName, LastComponent)
{
	for (const char *name : {".", "..", "X\\.", "X/..", "X.\\.", "\\."})
		EXPECT_EQ(filvet::is_dot_name(name), 1) << name;
	for (const char *name : {"", "...", "A.", "C:.", ".\\", "X\\...",
	    "..\\FOO", ".X"})
		EXPECT_EQ(filvet::is_dot_name(name), 0) << name;
}

struct join_case {
	std::string dir;
	std::string file;
	const char *joined;	// null: the join fails
};

TEST(FnstuffJoin, Cases)
{
	const std::vector<join_case> cases = {
		{"C:\\DOS\\", "FOO", "C:\\DOS\\FOO"},
		{"C:\\DOS", "FOO", "C:\\DOS\\FOO"},
		{"C:\\DOS/", "FOO", "C:\\DOS\\FOO"},
		{"C:\\DOS\\\\", "FOO", "C:\\DOS\\\\FOO"},
		{"", "FOO", "FOO"},
		{"\\", "FOO", "\\FOO"},
		{"C:", "FOO", "C:\\FOO"},
	};
	for (const join_case &c : cases) {
		const char *got = filvet::join_name(c.dir.c_str(), c.file.c_str());
		ASSERT_NE(got, nullptr) << c.dir << " + " << c.file;
		EXPECT_STREQ(got, c.joined) << c.dir << " + " << c.file;
	}
}

TEST(FnstuffJoin, Limits)
{
	std::string dir70(70, 'D');
	std::string name8(8, 'N');

	const char *got = filvet::join_name(dir70.c_str(), name8.c_str());
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(std::string(got), dir70 + "\\" + name8);
	EXPECT_EQ(std::strlen(got), 79u);

	// The trailing separator goes before the length is judged.
	got = filvet::join_name((dir70 + "\\").c_str(), name8.c_str());
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(std::string(got), dir70 + "\\" + name8);

	EXPECT_EQ(filvet::join_name(dir70.c_str(), "NNNNNNNNN"), nullptr);
	EXPECT_EQ(filvet::join_name("", std::string(79, 'F').c_str()), nullptr);

	got = filvet::join_name("", std::string(78, 'F').c_str());
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(std::string(got), std::string(78, 'F'));
}

TEST(FnstuffJoin, FailureKeepsLastJoin)
{
	const char *first = filvet::join_name("A", "B");
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(filvet::join_name("", std::string(100, 'F').c_str()), nullptr);
	EXPECT_EQ(filvet::join_name(std::string(79, 'D').c_str(), "F"), nullptr);
	EXPECT_STREQ(first, "A\\B");

	// One buffer, reused by the next join.
	EXPECT_EQ(filvet::join_name("C", "D"), first);
	EXPECT_STREQ(first, "C\\D");
}

}
