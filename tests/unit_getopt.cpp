// Tests of the option scanner.
#include "getopt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A writable argument vector, null terminated; a null element stays null.
struct arg_vector {
	// Owns the bytes that v points into. The constructor sizes it once and it must not grow or be
	// copied apart from v afterwards, because moving the strings would leave the pointers
	// dangling.
	std::vector<std::string> store;
	std::vector<char *> v;

	explicit arg_vector(const std::vector<const char *> &args)
	    : store(args.size())
	{
		for (std::size_t i = 0; i < args.size(); i++)
			if (args[i] != nullptr)
				store[i] = args[i];
		// A null element keeps its unused empty string in store, so the indexes of store and v
		// stay equal.
		for (std::size_t i = 0; i < args.size(); i++)
			v.push_back(args[i] ? store[i].data() : nullptr);
		v.push_back(nullptr);
	}

	// Leaves out the closing null but counts null elements: {"filvet", "-s"} makes v three long
	// and gives 2.
	int argc() const { return static_cast<int>(v.size()) - 1; }

	// Whether p points into one of the arguments themselves.
	bool holds(const char *p) const
	{
		// The built-in < gives no dependable order for pointers into different strings; std::less
		// does.
		std::less<const char *> lt;
		// The range includes the terminating null, so a pointer to an empty argument or to an
		// argument's end also counts.
		for (const char *a : v)
			if (a != nullptr && !lt(p, a) && !lt(a + std::strlen(a), p))
				return true;
		return false;
	}
};

// What fn writes to file descriptor 2.
std::string stderr_of(const std::function<void()> &fn)
{
	// Text already buffered must reach the real stream before the descriptor is swapped.
	std::fflush(stderr);
	std::FILE *tmp = std::tmpfile();
	if (tmp == nullptr)
		return "tmpfile failed";
	// Keeps the original descriptor 2 open so that it can be put back once fn returns.
	const int saved = ::dup(2);
	::dup2(::fileno(tmp), 2);
	// Only the descriptor is redirected, so what fn leaves in a stdio buffer on return is not
	// captured.
	fn();
	::dup2(saved, 2);
	::close(saved);

	std::string out;
	// The duplicate shares its file offset with tmp, so writing has left the position at the end
	// of the text.
	std::rewind(tmp);
	for (int c; (c = std::getc(tmp)) != EOF;)
		out += static_cast<char>(c);
	std::fclose(tmp);
	return out;
}

struct step {
	// An option comes back as an unsigned byte value, so "\xff" is 0xff and cannot be confused
	// with the -1 that ends the scan.
	int ret;			// what getopt returns
	// Null demands that optarg be null; it is not compared after '?' or -1.
	const char *arg = nullptr;	// optarg after an option
	int opt = 0;			// optopt after '?'
};

struct scan_case {
	const char *name;
	char sw;
	const char *opts;
	std::vector<const char *> args;
	// One entry per call, in order, since each call goes on from where the last one stopped.
	std::vector<step> steps;
	int optind_after;
};

// In "grouped", 's' and 'c' both come from "-sc", 'c' takes "crcs.dat" from the next element, and
// the scan ends with optind at 3, the argument count.
const scan_case scan_cases[] = {
	{"grouped", '-', "sb:c:", {"filvet", "-sc", "crcs.dat"},
	    {{'s'}, {'c', "crcs.dat"}, {-1}}, 3},
	{"attached argument", '-', "sb:c:", {"filvet", "-bcrcs.dat", "list"},
	    {{'b', "crcs.dat"}, {-1}}, 2},
	{"separate argument", '-', "sb:c:", {"filvet", "-b", "x.crc", "list"},
	    {{'b', "x.crc"}, {-1}}, 3},
	{"argument that looks like an option", '-', "sb:c:",
	    {"filvet", "-c", "-s"}, {{'c', "-s"}, {-1}}, 3},
	{"double switch ends and is skipped", '-', "sb:c:",
	    {"filvet", "-b", "x.crc", "--", "list"}, {{'b', "x.crc"}, {-1}}, 4},
	{"lone switch ends and stays", '-', "sb:c:",
	    {"filvet", "-s", "-", "list"}, {{'s'}, {-1}}, 2},
	{"first non-option ends", '-', "sb:c:",
	    {"filvet", "-c", "crcs.dat", "extra", "-s"},
	    {{'c', "crcs.dat"}, {-1}}, 3},
	{"options after an argument", '-', "sb:c:",
	    {"filvet", "-c", "crcs.dat", "-s"},
	    {{'c', "crcs.dat"}, {'s'}, {-1}}, 4},
	{"repeated options", '-', "sb:c:", {"filvet", "-s", "-s", "-ss"},
	    {{'s'}, {'s'}, {'s'}, {'s'}, {-1}}, 4},
	{"no arguments", '-', "sb:c:", {"filvet"}, {{-1}, {-1}}, 1},
	{"switch twice with more", '-', "sb:c:", {"filvet", "--s"},
	    {{'?', nullptr, '-'}, {'s'}, {-1}}, 2},
	{"unknown option", '-', "sb:c:", {"filvet", "-x"},
	    {{'?', nullptr, 'x'}, {-1}}, 2},
	{"colon is never an option", '-', "sb:c:", {"filvet", "-:"},
	    {{'?', nullptr, ':'}, {-1}}, 2},
	{"unknown inside a group", '-', "sb:c:", {"filvet", "-sxs"},
	    {{'s'}, {'?', nullptr, 'x'}, {'s'}, {-1}}, 2},
	{"unknown, then the next argument", '-', "sb:c:",
	    {"filvet", "-x", "-s"}, {{'?', nullptr, 'x'}, {'s'}, {-1}}, 3},
	{"missing argument", '-', "sb:c:", {"filvet", "-c"},
	    {{'?', nullptr, 'c'}, {-1}}, 2},
	{"missing argument in a group", '-', "sb:c:", {"filvet", "-sb"},
	    {{'s'}, {'?', nullptr, 'b'}, {-1}}, 2},
	{"high byte unknown", '-', "s", {"filvet", "-\xe9"},
	    {{'?', nullptr, 0xe9}, {-1}}, 2},
	{"high byte option", '-', "\xff", {"filvet", "-\xff"},
	    {{0xff}, {-1}}, 2},
	{"slash switch", '/', "sb:c:", {"filvet", "/sc", "crcs.dat", "-s"},
	    {{'s'}, {'c', "crcs.dat"}, {-1}}, 3},
	{"slash twice ends", '/', "sb:c:", {"filvet", "//", "/s"}, {{-1}}, 2},
	{"lone slash ends", '/', "sb:c:", {"filvet", "/", "/s"}, {{-1}}, 1},
	{"dash is no option under slash", '/', "sb:c:", {"filvet", "-s"},
	    {{-1}}, 1},
};

TEST(GetoptScan, Cases)
{
	for (const auto &c : scan_cases) {
		SCOPED_TRACE(c.name);
		// The reset puts opterr and switch_char back to their defaults, so it has to come before
		// the two assignments.
		filvet::getopt_reset();
		filvet::opterr = 0;
		filvet::switch_char = c.sw;
		arg_vector av(c.args);

		for (std::size_t i = 0; i < c.steps.size(); i++) {
			SCOPED_TRACE("call " + std::to_string(i + 1));
			const step &s = c.steps[i];
			const int r = filvet::getopt(av.argc(), av.v.data(),
			    c.opts);
			// A wrong result leaves the scan at another position, so the remaining steps would
			// mean nothing.
			ASSERT_EQ(r, s.ret);
			if (r == -1)
				continue;
			// After a recognised option optopt equals the returned value; after '?' it names the
			// rejected character or the option lacking its argument.
			EXPECT_EQ(filvet::optopt, r == '?' ? s.opt : r);
			if (r == '?')
				continue;
			if (s.arg == nullptr) {
				EXPECT_EQ(filvet::optarg, nullptr);
			} else {
				ASSERT_NE(filvet::optarg, nullptr);
				EXPECT_STREQ(filvet::optarg, s.arg);
				// Points into argv: the caller copies from it.
				EXPECT_TRUE(av.holds(filvet::optarg));
			}
		}
		EXPECT_EQ(filvet::optind, c.optind_after);
	}
	filvet::getopt_reset();
}

// The scanner stops at the argument count, not at a null element.
TEST(GetoptScan, HonoursArgumentCount)
{
	filvet::getopt_reset();
	filvet::opterr = 0;
	arg_vector av({"filvet", "-s", "-c", "crcs.dat"});

	// A count of 2 covers only "filvet" and "-s", so the next call ends although "-c" follows in
	// the vector.
	EXPECT_EQ(filvet::getopt(2, av.v.data(), "sb:c:"), 's');
	EXPECT_EQ(filvet::getopt(2, av.v.data(), "sb:c:"), -1);
	filvet::getopt_reset();
	filvet::opterr = 0;
	EXPECT_EQ(filvet::getopt(3, av.v.data(), "sb:c:"), 's');
	// With 3, "-c" is visible but "crcs.dat" at index 3 is not, so the argument counts as missing.
	EXPECT_EQ(filvet::getopt(3, av.v.data(), "sb:c:"), '?');
	EXPECT_EQ(filvet::optopt, 'c');
	filvet::getopt_reset();
}

struct report_case {
	const char *argv0;
	const char *arg;
	int opterr;
	int ret;
	// Compared byte for byte, line ending included; "" means that nothing may be written.
	const char *want;
};

TEST(GetoptReport, ErrorStream)
{
	const report_case cases[] = {
		{"filvet", "-x", 1, '?', "filvet: 'x' is an illegal option\r\n"},
		{"filvet", "-:", 1, '?', "filvet: ':' is an illegal option\r\n"},
		{"filvet", "-c", 1, '?', "filvet: 'c' requires an argument\r\n"},
		{nullptr, "-x", 1, '?', "getopt: 'x' is an illegal option\r\n"},
		{nullptr, "-sb", 1, 's', ""},
		{nullptr, "-b", 1, '?', "getopt: 'b' requires an argument\r\n"},
		{"filvet", "-x", 0, '?', ""},
		{"filvet", "-c", 0, '?', ""},
		{"filvet", "-s", 1, 's', ""},
	};
	for (const auto &c : cases) {
		// A std::string must not be built from a null pointer, hence the substitute text.
		SCOPED_TRACE(std::string(c.argv0 ? c.argv0 : "(null)") + " " +
		    c.arg + " opterr " + std::to_string(c.opterr));
		filvet::getopt_reset();
		filvet::opterr = c.opterr;
		arg_vector av({c.argv0, c.arg});
		int r = 0;
		const std::string out = stderr_of([&] {
			r = filvet::getopt(av.argc(), av.v.data(), "sb:c:");
		});
		EXPECT_EQ(r, c.ret);
		EXPECT_EQ(out, c.want);
	}
	filvet::getopt_reset();
}

TEST(GetoptReset, RestoresStartingState)
{
	char prog[] = "filvet", group[] = "-sc", arg[] = "a.crc";
	char *argv[] = {prog, group, arg, nullptr};

	filvet::getopt_reset();
	filvet::opterr = 0;
	// Stop inside the group, so that the scan has a position to forget.
	ASSERT_EQ(filvet::getopt(3, argv, "sc:"), 's');
	// The reset can only be seen to work on values that differ from the defaults; 's' takes no
	// argument, so optarg is set by hand.
	filvet::switch_char = '/';
	filvet::optarg = arg;

	filvet::getopt_reset();
	EXPECT_EQ(filvet::optind, 1);
	EXPECT_EQ(filvet::opterr, 1);
	EXPECT_EQ(filvet::optopt, 0);
	EXPECT_EQ(filvet::optarg, nullptr);
	EXPECT_EQ(filvet::switch_char, '-');

	// A fresh vector is scanned from its start, not from the old group.
	char word[] = "list";
	char *fresh[] = {prog, word, nullptr};
	// A position kept from "-sc" would still point at 'c'; "list" is no option, so the scan ends
	// with optind at 1.
	EXPECT_EQ(filvet::getopt(2, fresh, "sc:"), -1);
	EXPECT_EQ(filvet::optind, 1);
	filvet::getopt_reset();
}

}
