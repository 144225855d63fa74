// filvet-list, the list maker: what it lists, what it leaves out and why,
// and that filvet then checks every listed file as itself.
#include "run.h"

#include <gtest/gtest.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace e2e;

namespace {

options lister()
{
	options o;
	o.bin = FILVET_LIST_BIN;
	return o;
}

result list(const std::string &dir, const std::vector<std::string> &args)
{
	return run(dir, args, lister());
}

// Runs filvet-list without the superuser's right to read anything, where
// the host allows it: a user namespace of its own.  Null when it does not.
bool list_unprivileged(const std::string &dir, const std::vector<std::string> &args,
    result &r)
{
	options o;
	std::vector<std::string> a = args;
	if (::geteuid() == 0) {
		o.bin = "/usr/bin/unshare";
		a.insert(a.begin(), {"-U", FILVET_LIST_BIN});
	} else {
		o.bin = FILVET_LIST_BIN;
	}
	r = run(dir, a, o);
	return !(r.status == 1 && r.err.find("unshare") != std::string::npos);
}

const std::string a73(73, 'a'), b74(74, 'b'), d60(60, 'd'), e61(61, 'e');

// A tree with a file for every way of being left out, beside files that
// are checked as themselves; each file holds its own name.
void make_tree(const temp_dir &dir)
{
	for (const char *d : {"tree", "tree/bin", "tree/beta", "tree/names", "tree/DATADIRE.X"})
		ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
	ASSERT_EQ(::mkdir((dir / ("tree/" + d60)).c_str(), 0755), 0);
	ASSERT_EQ(::mkdir((dir / ("tree/" + e61)).c_str(), 0755), 0);
	for (const std::string &f : std::vector<std::string>{"bin/hello.sh", "Zed", "alpha", "beta/x", "beta.txt",
		 "longfilename.txt", "cppcheck", "cppcheck-htmlreport", "names/README",
		 "names/Readme", "longname1.txt", "longname2.txt", "two words", "new\nline",
		 "ctrl\x1az", "datadirectory.x", "DATADIRE.X/f", "secret", a73, b74, d60 + "/x", e61 + "/y"})
		write_file(dir / ("tree/" + f), f);
	::chmod((dir / "tree/secret").c_str(), 0);
	::symlink("alpha", (dir / "tree/link").c_str());
	::symlink("beta", (dir / "tree/dirlink").c_str());
	::mkfifo((dir / "tree/fifo").c_str(), 0644);
}

// Sorted by byte value within each directory: "beta/x" before "beta.txt".
const std::string listed =
    "tree/DATADIRE.X/f\n"
    "tree/Zed\n"
    "tree/" + a73 + "\n"
    "tree/alpha\n"
    "tree/beta/x\n"
    "tree/beta.txt\n"
    "tree/bin/hello.sh\n"
    "tree/cppcheck\n"
    "tree/" + d60 + "/x\n"
    "tree/longfilename.txt\n";

const std::string left_out =
    "filvet-list: tree/" + b74 + ": line longer than 78 characters\n"
    "filvet-list: tree/cppcheck-htmlreport: canonical name TREE\\CPPCHECK is another file: tree/cppcheck\n"
    "filvet-list: tree/ctrl\\x1az: a Ctrl-Z in the name would end the list\n"
    "filvet-list: tree/datadirectory.x: canonical name TREE\\DATADIRE.X cannot be opened: Permission denied\n"
    "filvet-list: tree/" + e61 + "/y: directory longer than 65 characters\n"
    "filvet-list: tree/longname1.txt: canonical name TREE\\LONGNAME.TXT is ambiguous\n"
    "filvet-list: tree/longname2.txt: canonical name TREE\\LONGNAME.TXT is ambiguous\n"
    "filvet-list: tree/names/README: canonical name TREE\\NAMES\\README is ambiguous\n"
    "filvet-list: tree/names/Readme: canonical name TREE\\NAMES\\README is ambiguous\n"
    "filvet-list: tree/new\\nline: white space in the name\n";
const std::string left_out_end =
    "filvet-list: tree/two words: white space in the name\n";

TEST(ListMaker, ListsWhatFilvetChecksAndSaysWhyTheRestIsLeftOut)
{
	temp_dir dir;
	make_tree(dir);
	result r;
	if (!list_unprivileged(dir.path(), {"tree"}, r))
		GTEST_SKIP() << "no user namespace here";
	EXPECT_EQ(r.out, listed);
	EXPECT_EQ(r.err, left_out + "filvet-list: tree/secret: not readable\n" + left_out_end +
	    "filvet-list: 10 listed, 15 left out: 1 line too long, 1 directory too long, "
	    "2 names with white space, 1 name with a Ctrl-Z, 4 ambiguous names, "
	    "1 name that reaches another file, 1 unreadable file, "
	    "1 name that cannot be opened, 2 symbolic links, 1 special file\n");
	EXPECT_EQ(r.status, 1);
}

// A record follows its name to whatever it reaches when the check runs, so
// a link is never listed; links and special files are counted by kind, one
// line for them all, and leave the status 0, as nothing can be done
// about them.
TEST(ListMaker, LinksAndSpecialFilesAreCountedNotListed)
{
	temp_dir dir;
	ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
	ASSERT_EQ(::mkdir((dir / "t/sub").c_str(), 0755), 0);
	write_file(dir / "t/file", "x");
	ASSERT_EQ(::symlink("file", (dir / "t/to-file").c_str()), 0);
	ASSERT_EQ(::symlink("sub", (dir / "t/to-dir").c_str()), 0);
	ASSERT_EQ(::symlink("nowhere", (dir / "t/sub/dangling").c_str()), 0);
	ASSERT_EQ(::mkfifo((dir / "t/fifo").c_str(), 0644), 0);
	int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(s, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	const std::string sock = dir / "t/sub/sock";
	ASSERT_LT(sock.size(), sizeof addr.sun_path);
	std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
	ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	::close(s);

	result r = list(dir.path(), {"t"});
	EXPECT_EQ(r.out, "t/file\n");
	EXPECT_EQ(r.err, "filvet-list: 1 listed, 5 left out: 3 symbolic links, 2 special files\n");
	EXPECT_EQ(r.status, 0);

	// One of each, beside a file left out for its name, which decides
	// the status.
	ASSERT_EQ(::unlink((dir / "t/to-dir").c_str()), 0);
	ASSERT_EQ(::unlink((dir / "t/sub/dangling").c_str()), 0);
	ASSERT_EQ(::unlink(sock.c_str()), 0);
	write_file(dir / "t/two words", "x");
	r = list(dir.path(), {"t"});
	EXPECT_EQ(r.out, "t/file\n");
	EXPECT_EQ(r.err, "filvet-list: t/two words: white space in the name\n"
	    "filvet-list: 1 listed, 3 left out: 1 name with white space, 1 symbolic link, "
	    "1 special file\n");
	EXPECT_EQ(r.status, 1);
}

TEST(ListMaker, FilvetChecksEveryListedFileAsItself)
{
	temp_dir dir;
	make_tree(dir);
	::chmod((dir / "tree/secret").c_str(), 0644);
	result l = list(dir.path(), {"tree"});
	ASSERT_EQ(l.out, listed + "tree/secret\n");
	// Two runs over an unchanged tree say the same.
	result again = list(dir.path(), {"tree"});
	EXPECT_EQ(again.out, l.out);
	EXPECT_EQ(again.err, l.err);
	EXPECT_EQ(again.status, l.status);

	write_file(dir / "files.lst", l.out);
	result b = run(dir.path(), {"-b", "crcs.dat", "files.lst"});
	EXPECT_EQ(b.status, 0);
	EXPECT_EQ(b.err, "");
	std::string records;
	for (const auto &[canon, file] : std::vector<std::pair<std::string, std::string>>{
		 {"TREE\\DATADIRE.X\\F", "DATADIRE.X/f"}, {"TREE\\ZED", "Zed"},
		 {"TREE\\AAAAAAAA", a73}, {"TREE\\ALPHA", "alpha"}, {"TREE\\BETA\\X", "beta/x"},
		 {"TREE\\BETA.TXT", "beta.txt"}, {"TREE\\BIN\\HELLO.SH", "bin/hello.sh"},
		 {"TREE\\CPPCHECK", "cppcheck"},
		 {"TREE\\" + std::string(60, 'D') + "\\X", d60 + "/x"},
		 {"TREE\\LONGFILE.TXT", "longfilename.txt"},
		 {"TREE\\SECRET", "secret"}})
		records += canon + " " + crc_hex(file) + "\r\n";
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), records);

	result c = run(dir.path(), {"-sc", "crcs.dat"});
	EXPECT_EQ(c.status, 0);
	EXPECT_EQ(c.out, "");
	EXPECT_EQ(c.err, "");
}

TEST(ListMaker, NamesAreGivenFromTheDirectoryAsNamed)
{
	temp_dir dir;
	ASSERT_EQ(::mkdir((dir / "top").c_str(), 0755), 0);
	ASSERT_EQ(::mkdir((dir / "top/sub").c_str(), 0755), 0);
	write_file(dir / "top/one", "1");
	write_file(dir / "top/sub/two", "2");
	const std::string summary = "filvet-list: 2 listed, 0 left out\n";
	struct {
		std::string in;
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{"top", {}, "one\nsub/two\n"},
		{"top", {"."}, "one\nsub/two\n"},
		{"top", {"./"}, "one\nsub/two\n"},
		{"", {"top/"}, "top/one\ntop/sub/two\n"},
		{"", {"./top"}, "./top/one\n./top/sub/two\n"},
		{"", {dir / "top"}, dir / "top/one\n" + dir / "top/sub/two\n"},
		{"top/sub", {"..//"}, "../one\n../sub/two\n"},
	};
	for (const auto &c : cases) {
		result r = list(dir / c.in, c.args);
		EXPECT_EQ(r.out, c.out) << c.in << " " << (c.args.empty() ? "" : c.args[0]);
		EXPECT_EQ(r.err, summary);
		EXPECT_EQ(r.status, 0);
	}
	// Each tree in turn; filvet, run where the list was made, finds them.
	result r = list(dir / "top", {"sub", "."});
	EXPECT_EQ(r.out, "sub/two\none\nsub/two\n");
	EXPECT_EQ(r.err, "filvet-list: 3 listed, 0 left out\n");
	write_file(dir / "top/files.lst", r.out);
	result b = run(dir / "top", {"-b", "crcs.dat", "files.lst"});
	EXPECT_EQ(b.err, "");
	EXPECT_EQ(b.status, 0);
}

// Control bytes of names: C0, DEL and C1 (0x80-0x9F, also as the second
// byte of their UTF-8 forms C2 80 to C2 9F).  On a terminal, either stream
// shows each one as '?', as filvet shows names.  Elsewhere the list keeps
// every byte, since filvet reads it, and the error stream writes C escapes,
// one report a line.  0xA0 and C2 A0 are not controls.
TEST(ListMaker, ControlBytesOfNamesOnTerminalsFilesAndPipes)
{
	struct name {
		std::string file, shown, escaped;
	};
	// Listed, in the order of the walk.
	const name listed_names[] = {
		{"c0\x1b[2J", "c0?[2J", ""},
		{"c1\x80\x85\x9b\x9f\xa0", "c1????\xa0", ""},
		{"del\x7f", "del?", ""},
		{"u8\xc2\x85\xc2\x9b\xc2\xa0", "u8\xc2?\xc2?\xc2\xa0", ""},
	};
	// Left out, each with what the report says after its name.
	const std::pair<name, std::string> left[] = {
		{{"long\x85name1.txt", "long?name1.txt", "long\\x85name1.txt"},
		    ": canonical name T\\LONG%NAM.TXT is ambiguous\n"},
		{{"long\x85name2.txt", "long?name2.txt", "long\\x85name2.txt"},
		    ": canonical name T\\LONG%NAM.TXT is ambiguous\n"},
		{{"nl\n\x7f", "nl??", "nl\\n\\x7f"}, ": white space in the name\n"},
		{{"sp \x1b\x85\xc2\x9b", "sp ??\xc2?", "sp \\x1b\\x85\xc2\\x9b"},
		    ": white space in the name\n"},
	};
	temp_dir dir;
	ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
	std::string raw_list, shown_list;
	for (const name &n : listed_names) {
		write_file(dir / "t/" + n.file, "x");
		raw_list += "t/" + n.file + "\n";
		shown_list += "t/" + n.shown + "\n";
	}
	// "%" in a reason stands for the canonical form of 0x85.
	auto with = [](std::string why, const char *byte) {
		std::size_t at = why.find('%');
		return at == std::string::npos ? why : why.replace(at, 1, byte);
	};
	std::string shown_err, escaped_err;
	for (const auto &[n, why] : left) {
		write_file(dir / "t/" + n.file, "x");
		shown_err += "filvet-list: t/" + n.shown + with(why, "?");
		escaped_err += "filvet-list: t/" + n.escaped + with(why, "\\x85");
	}
	const std::string summary =
	    "filvet-list: 4 listed, 4 left out: 2 names with white space, 2 ambiguous names\n";

	// Standard output on a file, a pipe and a terminal, the error stream
	// in a file.
	struct {
		out_to out;
		std::string list;
	} outs[] = {
		{out_to::file, raw_list},
		{out_to::pipe, raw_list},
		{out_to::pty, shown_list},
	};
	for (const auto &c : outs) {
		SCOPED_TRACE(static_cast<int>(c.out));
		options o = lister();
		o.out = c.out;
		result r = run(dir.path(), {"t"}, o);
		EXPECT_EQ(r.out, c.list);
		EXPECT_EQ(r.err, escaped_err + summary);
		EXPECT_EQ(r.status, 1);
	}

	// The error stream on a terminal, the list in a file; and an option
	// in a usage error, shown as a name is.
	const std::string more = "'\nTry 'filvet-list --help' for more information.\n";
	options sh;
	sh.out = out_to::pty;
	sh.bin = "/bin/sh";
	result r = run(dir.path(), {"-c", "exec '" FILVET_LIST_BIN "' t 2>&1 >list"}, sh);
	EXPECT_EQ(r.out, shown_err + summary);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(dir / "list"), raw_list);
	const std::string option = "-\x9b" "2J";
	r = run(dir.path(), {"-c", "exec '" FILVET_LIST_BIN "' \"$0\" 2>&1", option}, sh);
	EXPECT_EQ(r.out, "filvet-list: invalid option '-?2J" + more);
	EXPECT_EQ(r.status, 2);
	r = list(dir.path(), {option});
	EXPECT_EQ(r.err, "filvet-list: invalid option '-\\x9b" "2J" + more);
	EXPECT_EQ(r.status, 2);
}

TEST(ListMaker, UsageAndTreesThatCannotBeWalked)
{
	temp_dir dir;
	result h = list(dir.path(), {"--help"});
	EXPECT_EQ(h.status, 0);
	EXPECT_EQ(h.out.rfind("Usage: filvet-list [OPTION]... [DIR]...\n", 0), 0u) << h.out;
	EXPECT_EQ(h.err, "");
	result v = list(dir.path(), {"--version"});
	EXPECT_EQ(v.out, "filvet-list (filvet) 1.0\n");
	EXPECT_EQ(v.status, 0);

	const std::string more = "Try 'filvet-list --help' for more information.\n";
	for (const auto &[arg, err] : std::vector<std::pair<std::string, std::string>>{
		 {"-x", "filvet-list: invalid option '-x'\n" + more},
		 {"--bogus", "filvet-list: unrecognized option '--bogus'\n" + more}}) {
		result r = list(dir.path(), {arg});
		EXPECT_EQ(r.status, 2) << arg;
		EXPECT_EQ(r.out, "") << arg;
		EXPECT_EQ(r.err, err);
	}

	// A tree that cannot be walked is an error; the others are listed.
	write_file(dir / "plain", "p");
	ASSERT_EQ(::mkdir((dir / "ok").c_str(), 0755), 0);
	write_file(dir / "ok/f", "f");
	result r = list(dir.path(), {"--", "gone", "plain", "ok", "-x"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "ok/f\n");
	EXPECT_EQ(r.err, "filvet-list: gone: No such file or directory\n"
	    "filvet-list: plain: Not a directory\n"
	    "filvet-list: -x: No such file or directory\n"
	    "filvet-list: 1 listed, 0 left out\n");

	// So is a directory inside that cannot be read.
	ASSERT_EQ(::mkdir((dir / "ok/shut").c_str(), 0), 0);
	result u;
	if (!list_unprivileged(dir.path(), {"ok"}, u))
		GTEST_SKIP() << "no user namespace here";
	EXPECT_EQ(u.status, 2);
	EXPECT_EQ(u.out, "ok/f\n");
	EXPECT_EQ(u.err, "filvet-list: ok/shut: cannot read directory: Permission denied\n"
	    "filvet-list: 1 listed, 0 left out\n");
}

TEST(ListMaker, StaysOnTheFileSystemOfTheTree)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to mount a tmpfs inside the tree";
	temp_dir dir;
	ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
	ASSERT_EQ(::mkdir((dir / "t/mnt").c_str(), 0755), 0);
	write_file(dir / "t/a", "a");
	options o;
	o.bin = "/usr/bin/unshare";
	result r = run(dir.path(), {"-m", "sh", "-c", "mount -t tmpfs none t/mnt && "
	    "echo x > t/mnt/inside && exec " FILVET_LIST_BIN " t"}, o);
	if (r.status != 0 && r.err.find("unshare") != std::string::npos)
		GTEST_SKIP() << "no mount namespace here";
	EXPECT_EQ(r.out, "t/a\n");
	EXPECT_EQ(r.err, "filvet-list: t/mnt: not entered: another file system\n"
	    "filvet-list: 1 listed, 0 left out\n");
	EXPECT_EQ(r.status, 0);
}

}
