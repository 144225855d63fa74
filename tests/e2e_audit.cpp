// filvet-audit: a baseline of a tree in a state directory, and the check
// of the tree against it: what each finding prints, the exit status, the
// JSON report, accepting, the digest, the lock, and bad input.
#include "run.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// The options come in by value and only the program path is replaced, so a user id, a CPU limit or
// a fault that a test has set goes through to the audit unchanged.
options auditor(options o = {})
{
	o.bin = FILVET_AUDIT_BIN;
	return o;
}

// The audit runs with the temporary directory as its working directory, so "state" and "tree" can
// be given as relative names, and diagnostics can be compared word for word. The status is not
// looked at here: that is left to the caller.
result audit(const temp_dir &dir, const std::vector<std::string> &args,
    const options &o = {})
{
	return run(dir.path(), args, auditor(o));
}

// At 90 bytes this is over the 78 characters that a line of filvet's list may have, so the file
// can be watched only through the audit's own records.
const std::string long_name(90, 'n');

// A small tree: files filvet names, one whose name is too long for it,
// a directory, a link and a FIFO.  Each file holds its own name.
void make_tree(const temp_dir &dir)
{
	// Parents come before children, since mkdir makes one level only. A failed ASSERT in here
	// returns from this helper alone: the calling test is marked failed but goes on with a tree
	// half made.
	for (const char *d : {"tree", "tree/bin", "tree/doc"})
		ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
	for (const std::string &f : {std::string("bin/tool"), std::string("doc/readme.txt"),
		 std::string("data"), long_name})
		write_file(dir / ("tree/" + f), f);
	// The mode is set outright because the expected records hold 0755 for this file, while the
	// other files are expected with 0644.
	ASSERT_EQ(::chmod((dir / "tree/bin/tool").c_str(), 0755), 0);
	ASSERT_EQ(::symlink("data", (dir / "tree/link").c_str()), 0);
	ASSERT_EQ(::mkfifo((dir / "tree/fifo").c_str(), 0644), 0);
}

// The numbers follow from make_tree: four files, of which the one with the long name stays out of
// the CRC file, and as other entries bin, doc, link and fifo. The 4 + 4 entries are the 8 that a
// clean check reports as checked.
const std::string init_summary =
    "4 files, 3 in the CRC file, 1 only in the audit's records, 4 other entries, "
    "0 left out by the rules\n";

// This is for trees where init has nothing to say: any line on the error output fails the test, so
// a tree with unreadable files must call audit itself.
void init(const temp_dir &dir, const std::vector<std::string> &more = {})
{
	std::vector<std::string> args = {"init", "state", "tree"};
	args.insert(args.end(), more.begin(), more.end());
	result r = audit(dir, args);
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(r.err, "");
}

// Changed entries are among the checked ones and added ones are not, so checked, missing and not
// checked add up to the entries of the baseline. With 8 entries, one file changed, one gone and
// one new give summary(7, 1, 1, 1, 0).
std::string summary(int checked, int changed, int missing, int added, int unchecked)
{
	return std::to_string(checked) + " checked, " + std::to_string(changed) +
	    " changed, " + std::to_string(missing) + " missing, " +
	    std::to_string(added) + " added, " + std::to_string(unchecked) +
	    " not checked\n";
}

// The owner and group of the files the test makes, as records give them.
const std::string ids = std::to_string(::getuid()) + " " + std::to_string(::getgid());

// The path leads through "current", so after an accept the same call reads the new baseline,
// whatever number its directory has.
std::string base(const temp_dir &dir, const std::string &file)
{
	return read_file(dir / ("state/current/" + file));
}

TEST(Audit, InitWritesTheBaselineThatFilvetReadsAndACleanCheckSaysSo)
{
	temp_dir dir;
	make_tree(dir);
	result r = audit(dir, {"init", "state", "tree"});
	EXPECT_EQ(r.out, init_summary);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	// The list and the CRC file, exactly as filvet -b writes them from
	// that list; the long name only in the audit's records.
	const std::string list = "bin/tool\ndata\ndoc/readme.txt\n";
	// The list holds regular files only, in byte order and relative to the top of the tree. The
	// directories, the link, the FIFO and the long name must not show up in it.
	EXPECT_EQ(base(dir, "FILES.LST"), list);
	write_file(dir / "files.lst", list);
	options in_tree;
	in_tree.bin = FILVET_BIN;
	// filvet has to run inside the tree, because the names in the list are relative to it; hence
	// the "../" before both files. The CRC file it is told to write as crcs.dat is then read back
	// as CRCS.DAT.
	result b = run(dir / "tree", {"-b", "../crcs.dat", "../files.lst"}, in_tree);
	ASSERT_EQ(b.status, 0) << b.err;
	EXPECT_EQ(base(dir, "CRCS.DAT"), read_file(dir / "CRCS.DAT"));
	EXPECT_EQ(base(dir, "CRCS.DAT"), crlf("BIN\\TOOL " + crc_hex("bin/tool") +
	    "\nDATA " + crc_hex("data") + "\nDOC\\README.TXT " + crc_hex("doc/readme.txt") + "\n"));
	// The rules hold the tree's absolute path with links resolved, so the temporary directory's
	// own path, which may lead through a link, has to be resolved before comparing.
	char real[4096];
	ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
	EXPECT_EQ(base(dir, "rules"), "filvet-audit rules 1\ntree " + std::string(real) +
	    "/tree\none-file-system\n");
	// A record gives type, mode, owner, group, a "c" if the CRC file holds the file too, the
	// checksum and the name, with "-" where a field does not apply. A link has its target after
	// the name. A directory sorts just before what it holds.
	EXPECT_EQ(base(dir, "records"), "filvet-audit records 1\n"
	    "d 0755 " + ids + " - - bin\n"
	    "f 0755 " + ids + " c " + crc_hex("bin/tool") + " bin/tool\n"
	    "f 0644 " + ids + " c " + crc_hex("data") + " data\n"
	    "d 0755 " + ids + " - - doc\n"
	    "f 0644 " + ids + " c " + crc_hex("doc/readme.txt") + " doc/readme.txt\n"
	    "p 0644 " + ids + " - - fifo\n"
	    "l 0777 " + ids + " - - link data\n"
	    "f 0644 " + ids + " - " + crc_hex(long_name) + " " + long_name + "\n");
	EXPECT_EQ(dir_entries(dir / "state"), (std::vector<std::string>{"base.1", "current", "lock"}));

	// filvet -c reads the state's CRC file as it is, from the tree.
	result c = run(dir / "tree", {"-sc", std::string(real) + "/state/current/CRCS.DAT"}, in_tree);
	EXPECT_EQ(c.out, "");
	EXPECT_EQ(c.err, "");
	EXPECT_EQ(c.status, 0);

	r = audit(dir, {"check", "state"});
	EXPECT_EQ(r.out, summary(8, 0, 0, 0, 0));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// Each kind of finding alone, with its exit bit, then all at once.
TEST(Audit, EachFindingItsLineAndItsExitBit)
{
	const std::string tool = crc_hex("bin/tool");
	// The change is a plain function pointer, so the lambdas can capture nothing and get the
	// directory as an argument. The expected output is built in the test's own scope and may use
	// local values such as the old checksum.
	struct change {
		const char *what;
		void (*make)(const temp_dir &);
		std::string out;
		int status;
	};
	// The checksum bb3d is that of the text "123456789", written out here so that the expected
	// value does not come from the same helper as the others. The exit bits seen are 1 for added,
	// 2 for missing and 4 for changed.
	const std::vector<change> cases = {
		{"content", [](const temp_dir &d) { write_file(d / "tree/bin/tool", "123456789"); },
		 "changed: bin/tool: content " + tool + " -> bb3d\n" + summary(8, 1, 0, 0, 0), 4},
		{"mode", [](const temp_dir &d) { ::chmod((d / "tree/bin/tool").c_str(), 04755); },
		 "changed: bin/tool: mode 0755 -> 4755\n" + summary(8, 1, 0, 0, 0), 4},
		{"owner", [](const temp_dir &d) { ASSERT_EQ(::lchown((d / "tree/data").c_str(), 7, 8), 0); },
		 "changed: data: owner 0 -> 7, group 0 -> 8\n" + summary(8, 1, 0, 0, 0), 4},
		{"type", [](const temp_dir &d) {
			 ::unlink((d / "tree/data").c_str());
			 // The old name must go first, since symlink does not replace an existing file. The
			 // mode is reported along with the type because a link has mode 0777, but no content
			 // or target line is expected.
			 ASSERT_EQ(::symlink("bin/tool", (d / "tree/data").c_str()), 0); },
		 "changed: data: type regular file -> symbolic link, mode 0644 -> 0777\n" +
		     summary(8, 1, 0, 0, 0), 4},
		{"target", [](const temp_dir &d) {
			 ::unlink((d / "tree/link").c_str());
			 ASSERT_EQ(::symlink("doc", (d / "tree/link").c_str()), 0); },
		 "changed: link: target data -> doc\n" + summary(8, 1, 0, 0, 0), 4},
		{"missing", [](const temp_dir &d) { ::unlink((d / "tree/doc/readme.txt").c_str()); },
		 "missing: doc/readme.txt\n" + summary(7, 0, 1, 0, 0), 2},
		{"missing empty directory", [](const temp_dir &d) {
			 ::unlink((d / "tree/doc/readme.txt").c_str());
			 ::rmdir((d / "tree/doc").c_str()); },
		 "missing: doc\nmissing: doc/readme.txt\n" + summary(6, 0, 2, 0, 0), 2},
		// A name that differs only in case is another file, never the same.
		{"added beside", [](const temp_dir &d) { write_file(d / "tree/Data", "x"); },
		 "added: Data\n" + summary(8, 0, 0, 1, 0), 1},
		{"all", [](const temp_dir &d) {
			 write_file(d / "tree/bin/tool", "123456789");
			 ::unlink((d / "tree/doc/readme.txt").c_str());
			 // Findings come in the order of names, not by kind, so the added bin/new is printed
			 // before the changed bin/tool. The status is 1 + 2 + 4 = 7, and 7 of the 8 recorded
			 // entries are still there to be checked.
			 write_file(d / "tree/bin/new", "x"); },
		 "added: bin/new\nchanged: bin/tool: content " + tool + " -> bb3d\n"
		     "missing: doc/readme.txt\n" + summary(7, 1, 1, 1, 0), 7},
	};
	for (const change &c : cases) {
		// Only the superuser gives a file away.
		if (std::string(c.what) == "owner" && ::geteuid() != 0)
			continue;
		// A new tree and baseline for every case keep one change from showing up in the next
		// case's report.
		temp_dir dir;
		make_tree(dir);
		init(dir);
		c.make(dir);
		result r = audit(dir, {"check", "state"});
		EXPECT_EQ(r.out, c.out) << c.what;
		EXPECT_EQ(r.err, "") << c.what;
		EXPECT_EQ(r.status, c.status) << c.what;
	}
}

// What cannot be read is not checked, never missing; the names of other
// files stay as they are.
TEST(Audit, UnreadableFilesAndDirectoriesAreNotChecked)
{
	// The superuser reads everything: the audit runs as nobody.
	if (::geteuid() != 0)
		GTEST_SKIP() << "running as another user needs the superuser";
	temp_dir dir;
	make_tree(dir);
	ASSERT_EQ(::mkdir((dir / "tree/shut").c_str(), 0755), 0);
	write_file(dir / "tree/shut/a", "a");
	write_file(dir / "tree/secret", "s");
	// The temporary directory itself is given away as well, since the audit, running as 65534, has
	// to create its state directories in it.
	ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
	options nobody;
	nobody.uid = nobody.gid = 65534;
	// The tree is given away by a shell that still runs as the superuser. Once the audit's user
	// owns the files, the owner bits decide, and mode 0 shuts that user out.
	result r = run(dir.path(), {"-c", "chown -R 65534:65534 tree"}, [] {
		options o;
		o.bin = "/bin/sh";
		return o;
	}());
	ASSERT_EQ(r.status, 0) << r.err;
	// The baseline is taken while everything can still be read, so that secret and shut/a have
	// records which the later check cannot compare.
	r = audit(dir, {"init", "state", "tree"}, nobody);
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(::chmod((dir / "tree/shut").c_str(), 0), 0);
	ASSERT_EQ(::chmod((dir / "tree/secret").c_str(), 0), 0);
	r = audit(dir, {"check", "state"}, nobody);
	// The baseline has 11 entries: the usual 8, shut, shut/a and secret. Two cannot be read, which
	// leaves 9 checked. The directory shut counts as checked, because its mode can be seen from
	// outside although its contents cannot.
	EXPECT_EQ(r.out, "not checked: secret: Permission denied\n"
	    "changed: shut: mode 0755 -> 0000\n"
	    "not checked: shut/a: Permission denied\n" + summary(9, 1, 0, 0, 2));
	EXPECT_EQ(r.err, "");
	// The bits add up: 4 for the changed mode of shut and 8 for what was not checked.
	EXPECT_EQ(r.status, 12);

	// init says so too, and leaves them to the next check.
	r = audit(dir, {"init", "state2", "tree"}, nobody);
	EXPECT_EQ(r.err, "filvet-audit: secret: not checked: Permission denied\n");
	// Neither secret nor shut/a is counted among the files, so there are 4 as in the plain tree.
	// The directory shut itself is recorded, which makes 5 other entries instead of 4.
	EXPECT_EQ(r.out, "4 files, 3 in the CRC file, 1 only in the audit's records, "
	    "5 other entries, 0 left out by the rules\n");
	EXPECT_EQ(r.status, 8);

	// A tree that cannot be entered at all: nothing is made.
	ASSERT_EQ(::chmod((dir / "tree").c_str(), 0), 0);
	r = audit(dir, {"init", "state3", "tree"}, nobody);
	char real[4096];
	ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "filvet-audit: state3: the tree " + std::string(real) +
	    "/tree cannot be read: Permission denied\n");
	EXPECT_EQ(r.status, 16);
	EXPECT_FALSE(exists(dir / "state3"));
	// With the top of the tree closed the check has to fail as a whole: a report that every entry
	// is missing would blame the files for what is a matter of permission.
	r = audit(dir, {"check", "state"}, nobody);
	EXPECT_EQ(r.err, "filvet-audit: state: the tree " + std::string(real) +
	    "/tree cannot be read: Permission denied\n");
	EXPECT_EQ(r.status, 16);
	::chmod((dir / "tree").c_str(), 0755);
}

TEST(Audit, NamesWithControlBytesAndBytesThatAreNotText)
{
	temp_dir dir;
	make_tree(dir);
	init(dir);
	write_file(dir / "tree/new\nline", "1");
	write_file(dir / "tree/bad\xff", "2");
	result r = audit(dir, {"check", "state"});
	// The report escapes the newline, so that a file name cannot break one finding into two lines,
	// but passes the byte that is not text through as it is.
	EXPECT_EQ(r.out, "added: bad\xff\nadded: new\\nline\n" + summary(8, 0, 0, 2, 0));
	EXPECT_EQ(r.status, 1);
	// Names are given to accept as the raw bytes of the file name, not in the escaped form that
	// the report prints.
	r = audit(dir, {"accept", "state", "new\nline", "bad\xff"});
	EXPECT_EQ(r.status, 0) << r.err;
	// The records have an escape of their own, \x and two digits, which keeps them at one record a
	// line. The "-" before the checksum says that this name is not in the CRC file.
	EXPECT_NE(base(dir, "records").find(" - " + crc_hex("1") + " new\\x0aline\n"), std::string::npos);
	EXPECT_NE(base(dir, "records").find(" " + crc_hex("2") + " bad\\xff\n"), std::string::npos);
	r = audit(dir, {"check", "state"});
	EXPECT_EQ(r.out, summary(10, 0, 0, 0, 0));
}

// The JSON report read back by a JSON parser.
TEST(Audit, JsonReportParses)
{
	temp_dir dir;
	make_tree(dir);
	init(dir);
	write_file(dir / "tree/bin/tool", "123456789");
	::chmod((dir / "tree/bin/tool").c_str(), 0700);
	::unlink((dir / "tree/data").c_str());
	// This name is valid UTF-8 but holds a quote and a tab, which JSON must escape. The next one
	// holds bytes that are not UTF-8 at all.
	write_file(dir / "tree/caf\xc3\xa9 \"q\"\t", "1");
	write_file(dir / "tree/bad\xff\xc3", "2");
	result r = audit(dir, {"check", "state", "--json"});
	EXPECT_EQ(r.status, 7);
	EXPECT_EQ(r.err, "");
	write_file(dir / "report", r.out);
	options py;
	py.bin = "/usr/bin/env";
	// Each line has to parse as a JSON value by itself. It is printed again with sorted keys and
	// in ASCII, so the comparison does not depend on the order of keys or on spacing in the
	// report.
	result p = run(dir.path(), {"python3", "-c",
	    "import json, sys\n"
	    "for line in open('report', encoding='utf-8'):\n"
	    "    print(json.dumps(json.loads(line), sort_keys=True, ensure_ascii=True))\n"}, py);
	ASSERT_EQ(p.status, 0) << p.err;
	// A name that is not UTF-8 is shown with replacement characters, which could stand for other
	// bytes too, so its exact bytes follow in name_hex: 62 61 64 is "bad", then ff and c3. The
	// other names carry no such field.
	EXPECT_EQ(p.out,
	    "{\"finding\": \"added\", \"name\": \"bad\\ufffd\\ufffd\", \"name_hex\": \"626164ffc3\"}\n"
	    "{\"content\": {\"new\": \"bb3d\", \"old\": \"" + crc_hex("bin/tool") + "\"}, "
	    "\"finding\": \"changed\", \"mode\": {\"new\": \"0700\", \"old\": \"0755\"}, "
	    "\"name\": \"bin/tool\"}\n"
	    "{\"finding\": \"added\", \"name\": \"caf\\u00e9 \\\"q\\\"\\t\"}\n"
	    "{\"finding\": \"missing\", \"name\": \"data\"}\n"
	    "{\"status\": 7, \"summary\": {\"added\": 2, \"changed\": 1, \"checked\": 7, "
	    "\"missing\": 1, \"not_checked\": 0}}\n");
}

TEST(Audit, AcceptByNameAndAllReportsEachChangeOnce)
{
	temp_dir dir;
	make_tree(dir);
	init(dir);
	write_file(dir / "tree/bin/tool", "123456789");
	::unlink((dir / "tree/data").c_str());
	write_file(dir / "tree/new", "x");
	const std::string before = base(dir, "records");

	// A name with no finding takes nothing.
	result r = audit(dir, {"accept", "state", "bin/tool", "doc/readme.txt"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "filvet-audit: doc/readme.txt: no change to accept\n");
	EXPECT_EQ(r.status, 16);
	EXPECT_EQ(base(dir, "records"), before);
	EXPECT_EQ(dir_entries(dir / "state"), (std::vector<std::string>{"base.1", "current", "lock"}));

	r = audit(dir, {"accept", "state", "bin/tool"});
	EXPECT_EQ(r.out, "accepted changed: bin/tool: content " + crc_hex("bin/tool") +
	    " -> bb3d\n1 accepted\n");
	EXPECT_EQ(r.status, 0);
	r = audit(dir, {"check", "state"});
	// Only the accepted change is gone from the report. The other two findings stay, and the
	// status is 2 + 1 = 3.
	EXPECT_EQ(r.out, "missing: data\nadded: new\n" + summary(7, 0, 1, 1, 0));
	EXPECT_EQ(r.status, 3);

	r = audit(dir, {"accept", "state", "--all"});
	EXPECT_EQ(r.out, "accepted missing: data\naccepted added: new\n2 accepted\n");
	EXPECT_EQ(r.status, 0);
	r = audit(dir, {"check", "state"});
	EXPECT_EQ(r.out, summary(8, 0, 0, 0, 0));
	EXPECT_EQ(r.status, 0);
	// One earlier baseline is kept.
	EXPECT_EQ(dir_entries(dir / "state"), (std::vector<std::string>{"base.2", "base.3", "current", "lock"}));
	// The list follows the accepted findings: data is dropped and new is put in at its sorted
	// place.
	EXPECT_EQ(base(dir, "FILES.LST"), "bin/tool\ndoc/readme.txt\nnew\n");
	EXPECT_EQ(base(dir, "CRCS.DAT"), crlf("BIN\\TOOL bb3d\nDOC\\README.TXT " +
	    crc_hex("doc/readme.txt") + "\nNEW " + crc_hex("x") + "\n"));

	// A directory named takes its tree with it.
	ASSERT_EQ(::system(("rm -r " + (dir / "tree/doc")).c_str()), 0);
	// The trailing slash is allowed, and the one name covers both the directory's record and that
	// of the file below it, which is why two are accepted. The check after it has 8 - 2 = 6
	// entries left.
	r = audit(dir, {"accept", "state", "doc/"});
	EXPECT_EQ(r.out, "accepted missing: doc\naccepted missing: doc/readme.txt\n2 accepted\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(audit(dir, {"check", "state"}).out, summary(6, 0, 0, 0, 0));
}

// A state inside the tree it watches is left out by a rule of its own,
// anchored at the top of the tree.
TEST(Audit, AStateInsideItsTreeIsLeftOut)
{
	temp_dir dir;
	make_tree(dir);
	// This file has the same last name as the state. It must still be counted, which makes 5 files
	// instead of 4; a rule that matched "st" at any depth would lose it.
	write_file(dir / "tree/doc/st", "a file named as the state");
	result r = audit(dir, {"init", "tree/st", "tree"});
	EXPECT_EQ(r.out, "5 files, 4 in the CRC file, 1 only in the audit's records, "
	    "4 other entries, 1 left out by the rules\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(read_file(dir / "tree/st/current/rules").find("\nexclude /st\n"), std::string::npos);
	// Accepting writes a new baseline inside the tree. If the state were not left out, the check
	// that follows would find the audit's own new files instead of 9 entries without a finding.
	write_file(dir / "tree/data", "changed");
	ASSERT_EQ(audit(dir, {"accept", "tree/st", "data"}).status, 0);
	r = audit(dir, {"check", "tree/st"});
	EXPECT_EQ(r.out, summary(9, 0, 0, 0, 0));
	EXPECT_EQ(r.status, 0);
}

// A file added beside another under the same 8.3 form makes both
// ambiguous to filvet: accepted, both leave the CRC file, and stay watched.
TEST(Audit, AcceptKeepsTheCrcFileToWhatFilvetNames)
{
	temp_dir dir;
	ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
	// Cut to eight characters, longname1 and longname2 both become LONGNAME, with the same
	// extension TXT. Alone, the first file is still listed.
	write_file(dir / "tree/longname1.txt", "1");
	init(dir);
	EXPECT_EQ(base(dir, "FILES.LST"), "longname1.txt\n");
	write_file(dir / "tree/longname2.txt", "2");
	result r = audit(dir, {"accept", "state", "--all"});
	EXPECT_EQ(r.status, 0) << r.err;
	// The file that was listed before loses its place too, since its short name no longer means
	// one file.
	EXPECT_EQ(base(dir, "FILES.LST"), "");
	EXPECT_EQ(base(dir, "CRCS.DAT"), "");
	// The checksum in the audit's own records must be enough to see this, now that the CRC file is
	// empty.
	write_file(dir / "tree/longname1.txt", "changed");
	r = audit(dir, {"check", "state"});
	EXPECT_EQ(r.out, "changed: longname1.txt: content " + crc_hex("1") + " -> " +
	    crc_hex("changed") + "\n" + summary(2, 1, 0, 0, 0));
	EXPECT_EQ(r.status, 4);
}

TEST(Audit, ExclusionsAreThoseOfFilvetList)
{
	temp_dir dir;
	make_tree(dir);
	ASSERT_EQ(::mkdir((dir / "tree/build").c_str(), 0755), 0);
	write_file(dir / "tree/build/x.c", "c");
	write_file(dir / "tree/bin/tool.o", "o");
	write_file(dir / "tree/doc/skip.txt", "s");
	// Comments and blank lines are part of the pattern file on purpose. "*.o" has no slash and
	// reaches bin/tool.o one level down, while "doc/skip.*" names its directory.
	write_file(dir / "rules", "# objects\n*.o\n\ndoc/skip.*\n");
	// Anchored, "/build" leaves doc/build in.
	write_file(dir / "tree/doc/build", "b");
	const std::vector<std::string> rules = {"--exclude", "/build", "--exclude-from", "rules"};
	std::vector<std::string> args = {"init", "state", "tree"};
	args.insert(args.end(), rules.begin(), rules.end());
	result r = audit(dir, args);
	// Three paths are left out: build, bin/tool.o and doc/skip.txt. The file build/x.c is not
	// counted apart, because its directory is already out. The file doc/build stays and makes the
	// fifth file.
	EXPECT_EQ(r.out, "5 files, 4 in the CRC file, 1 only in the audit's records, "
	    "4 other entries, 3 left out by the rules\n");
	EXPECT_EQ(r.status, 0);

	options lister;
	lister.bin = FILVET_LIST_BIN;
	// The lister runs inside the tree, so the pattern file is one level up. Given the same rules
	// it must print just what the audit wrote to FILES.LST.
	result l = run(dir / "tree", {"--exclude", "/build", "--exclude-from", "../rules", "."}, lister);
	EXPECT_EQ(l.out, "bin/tool\ndata\ndoc/build\ndoc/readme.txt\n");
	EXPECT_EQ(l.out, base(dir, "FILES.LST"));
	EXPECT_EQ(l.err, "filvet-list: " + long_name + ": line longer than 78 characters\n"
	    "filvet-list: 4 listed, 6 left out: 1 line too long, 1 symbolic link, "
	    "1 special file, 3 paths excluded\n");
	EXPECT_EQ(l.status, 1);

	// What the rules leave out is never reported.
	write_file(dir / "tree/more.o", "o");
	write_file(dir / "tree/build/y.c", "c");
	r = audit(dir, {"check", "state"});
	EXPECT_EQ(r.out, summary(9, 0, 0, 0, 0));
	EXPECT_EQ(r.status, 0);

	// A pattern file that cannot be read stops init before anything is made; going on without it
	// would watch files the user meant to leave out.
	r = audit(dir, {"init", "state2", "tree", "--exclude-from", "gone"});
	EXPECT_EQ(r.err, "filvet-audit: gone: cannot read the patterns: No such file or directory\n");
	EXPECT_EQ(r.status, 16);
	EXPECT_FALSE(exists(dir / "state2"));
}

TEST(Audit, DigestRefusesABaselineChangedByOneByte)
{
	temp_dir dir;
	make_tree(dir);
	init(dir);
	result d = audit(dir, {"digest", "state"});
	ASSERT_EQ(d.status, 0);
	// The digest is 64 hexadecimal digits and a newline; only the digits are passed on to
	// --expect-digest.
	ASSERT_EQ(d.out.size(), 65u);
	const std::string hex = d.out.substr(0, 64);
	result r = audit(dir, {"check", "state", "--expect-digest", hex});
	EXPECT_EQ(r.out, summary(8, 0, 0, 0, 0));
	EXPECT_EQ(r.status, 0);

	// A record that still reads as one: mode 0644 of data made 0645.
	std::string rec = base(dir, "records");
	std::size_t at = rec.find("f 0644 " + ids + " c " + crc_hex("data") + " data");
	ASSERT_NE(at, std::string::npos);
	// In "f 0644" the last digit of the mode is at offset 5, so the line keeps its length and its
	// form, and only the digest can tell that it was altered.
	rec[at + 5] = '5';
	write_file(dir / "state/current/records", rec);
	result d2 = audit(dir, {"digest", "state"});
	ASSERT_EQ(d2.status, 0);
	r = audit(dir, {"check", "state", "--expect-digest", hex});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "filvet-audit: state: the digest of the baseline is " +
	    d2.out.substr(0, 64) + ", not " + hex + "\n");
	EXPECT_EQ(r.status, 16);
	// Without it the change to the record is a change of the file.
	r = audit(dir, {"check", "state"});
	// The record is the old side and the file the new one, so the untouched file is reported as
	// going from 0645 to 0644.
	EXPECT_EQ(r.out, "changed: data: mode 0645 -> 0644\n" + summary(8, 1, 0, 0, 0));
}

TEST(Audit, ASecondAuditOfTheStateWaitsForNone)
{
	temp_dir dir;
	make_tree(dir);
	init(dir);
	// The descriptor is closed on exec, so the lock belongs to the test alone and the audit has to
	// open the file and ask for the lock itself.
	int fd = ::open((dir / "state/lock").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::flock(fd, LOCK_EX), 0);
	// Even digest and check, which only read the baseline, are refused, and at once: an audit that
	// waited would hang here, since the lock is released only after the loop.
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		 {"check", "state"}, {"accept", "state", "--all"}, {"digest", "state"}}) {
		result r = audit(dir, args);
		EXPECT_EQ(r.out, "") << args[0];
		EXPECT_EQ(r.err, "filvet-audit: state: another audit of this state is running\n");
		EXPECT_EQ(r.status, 16);
	}
	::close(fd);
	EXPECT_EQ(audit(dir, {"check", "state"}).status, 0);
}

// Each bad state or tree: one diagnostic, status 16, the baseline as it was.
TEST(Audit, BadStatesAndTrees)
{
	struct bad {
		const char *what;
		void (*make)(const temp_dir &);
		std::string err;
	};
	const std::vector<bad> cases = {
		{"no state", [](const temp_dir &d) { ASSERT_EQ(::system(("rm -r " + (d / "state")).c_str()), 0); },
		 "filvet-audit: state: No such file or directory\n"},
		{"no baseline", [](const temp_dir &d) { ::unlink((d / "state/current").c_str());
			 ::rename((d / "state/base.1").c_str(), (d / "state/other").c_str()); },
		 "filvet-audit: state: no baseline here (filvet-audit init makes one)\n"},
		{"records version", [](const temp_dir &d) {
			 std::string s = read_file(d / "state/current/records");
			 // The first 22 characters are the header with its version digit. The rest is kept, so
			 // the version is the only thing wrong; for the rules the header is 20 characters
			 // long.
			 write_file(d / "state/current/records", "filvet-audit records 2" + s.substr(22)); },
		 "filvet-audit: state: records is of an unknown version (2)\n"},
		{"rules version", [](const temp_dir &d) {
			 std::string s = read_file(d / "state/current/rules");
			 write_file(d / "state/current/rules", "filvet-audit rules 9" + s.substr(20)); },
		 "filvet-audit: state: rules is of an unknown version (9)\n"},
		{"record", [](const temp_dir &d) {
			 std::string s = read_file(d / "state/current/records");
			 s.replace(s.find("d 0755"), 6, "d 0x55");
			 write_file(d / "state/current/records", s); },
		 "filvet-audit: state: damaged: records line 2 is not a record\n"},
		{"order", [](const temp_dir &d) {
			 std::string s = read_file(d / "state/current/records");
			 write_file(d / "state/current/records", s + "d 0755 0 0 - - a\n"); },
		 "filvet-audit: state: damaged: records line 10 is out of order\n"},
		{"crc record", [](const temp_dir &d) {
			 std::string s = read_file(d / "state/current/CRCS.DAT");
			 s[s.find("DATA ") + 5] ^= 1;
			 write_file(d / "state/current/CRCS.DAT", s); },
		 "filvet-audit: state: damaged: CRCS.DAT does not hold the record of records line 4\n"},
		{"crc extra", [](const temp_dir &d) {
			 std::string s = read_file(d / "state/current/CRCS.DAT");
			 write_file(d / "state/current/CRCS.DAT", s + "X 0000\r\n"); },
		 "filvet-audit: state: damaged: CRCS.DAT holds more records than records\n"},
		{"tree gone", [](const temp_dir &d) { ASSERT_EQ(::system(("rm -r " + (d / "tree")).c_str()), 0); },
		 ""},
	};
	for (const bad &c : cases) {
		temp_dir dir;
		make_tree(dir);
		init(dir);
		c.make(dir);
		std::vector<std::string> before;
		if (exists(dir / "state"))
			before = dir_entries(dir / "state");
		// Both commands run on the same damaged state, so check must not have repaired or changed
		// it before accept meets the same error.
		for (const char *cmd : {"check", "accept"}) {
			std::vector<std::string> args = {cmd, "state"};
			if (std::string(cmd) == "accept")
				args.push_back("--all");
			result r = audit(dir, args);
			std::string want = c.err;
			// This message holds the resolved path of the temporary directory, which is not known
			// when the table is built, so the row leaves it empty and it is put together here.
			if (std::string(c.what) == "tree gone") {
				char real[4096];
				ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
				want = "filvet-audit: state: the tree " + std::string(real) +
				    "/tree cannot be read: No such file or directory\n";
			}
			EXPECT_EQ(r.out, "") << c.what << " " << cmd;
			EXPECT_EQ(r.err, want) << c.what << " " << cmd;
			EXPECT_EQ(r.status, 16) << c.what << " " << cmd;
		}
		if (exists(dir / "state")) {
			EXPECT_EQ(dir_entries(dir / "state"), before) << c.what;
		}
	}
}

TEST(Audit, UsageAndInitErrors)
{
	temp_dir dir;
	make_tree(dir);
	// The hint follows mistakes in the command line. The errors about a CPU number out of range
	// and about the tree come without it.
	const std::string more = "\nTry 'filvet-audit --help' for more information.\n";
	write_file(dir / "plain", "p");
	for (const auto &[args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
		 {{}, "filvet-audit: no command given" + more},
		 {{"look", "state"}, "filvet-audit: unknown command 'look'" + more},
		 {{"check"}, "filvet-audit: no state directory given" + more},
		 {{"check", "state", "--all"}, "filvet-audit: unrecognized option '--all'" + more},
		 {{"init", "state"}, "filvet-audit: no tree given" + more},
		 {{"accept", "state"}, "filvet-audit: accept wants the names of files, or --all" + more},
		 {{"check", "state", "--expect-digest", "12"},
		  "filvet-audit: a digest is 64 hexadecimal digits, not '12'" + more},
		 {{"check", "state", "--cpus", "0"},
		  "filvet-audit: --cpus wants a number from 1 to " + std::to_string(
		      [] { cpu_set_t s; sched_getaffinity(0, sizeof s, &s); return CPU_COUNT(&s); }()) +
		  ", the CPUs this process may run on, not '0'\n"},
		 {{"init", "state", "plain"}, "filvet-audit: plain: Not a directory\n"},
		 {{"init", "state", "gone"}, "filvet-audit: gone: No such file or directory\n"}}) {
		std::vector<std::string> a = args;
		result r = audit(dir, a);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, err);
		EXPECT_EQ(r.status, 16);
	}
	EXPECT_FALSE(exists(dir / "state"));
	result h = audit(dir, {"--help"});
	// Searching backwards from position 0 can match only at the start, so this tests that the help
	// begins with the usage line.
	EXPECT_EQ(h.out.rfind("Usage: filvet-audit init STATE TREE", 0), 0u);
	EXPECT_EQ(h.status, 0);
	EXPECT_EQ(audit(dir, {"--version"}).out, "filvet-audit (filvet) 1.0\n");

	init(dir);
	result r = audit(dir, {"init", "state", "tree"});
	EXPECT_EQ(r.err, "filvet-audit: state: already holds a baseline\n");
	EXPECT_EQ(r.status, 16);

	// An empty tree and an empty baseline: nothing was checked.
	ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
	r = audit(dir, {"init", "e", "empty"});
	EXPECT_EQ(r.out, "0 files, 0 in the CRC file, 0 only in the audit's records, "
	    "0 other entries, 0 left out by the rules\n");
	EXPECT_EQ(r.status, 0);
	// Making a baseline of an empty tree is allowed, but checking it is an error: status 0 would
	// look like a good result though nothing was compared.
	r = audit(dir, {"check", "e"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "filvet-audit: e: nothing to check: the baseline and the tree are empty\n");
	EXPECT_EQ(r.status, 16);
	r = audit(dir, {"check", "e", "--cpus", "1"});
	EXPECT_EQ(r.status, 16);
}

// A full disk or a signal while the new baseline is written: the old one
// stays in force, whole, and nothing is left beside it.
TEST(Audit, AFailedAcceptKeepsTheOldBaseline)
{
	temp_dir dir;
	make_tree(dir);
	init(dir);
	write_file(dir / "tree/new", "x");
	const std::string records = base(dir, "records"), crcs = base(dir, "CRCS.DAT");
	const std::vector<std::string> entries = dir_entries(dir / "state");
	struct fault {
		options o;
		std::string err;
		int status;
	};
	// The failures hit the writing of each of the three files, and the last row sends signal 15
	// after a linkat call, where the expected status is 128 + 15 = 143.
	const std::vector<fault> faults = {
		{with_fault("ENOSPC", "fsync", "records"),
		 "filvet-audit: state: cannot write the new baseline's records: No space left on device\n", 16},
		// The CRC file has no name until it is complete.
		{with_fault("ENOSPC", "write", "(new)"),
		 "filvet-audit: state: cannot write the new baseline's CRCS.DAT: No space left on device\n", 16},
		{with_fault("EIO", "fsync", "FILES.LST"),
		 "filvet-audit: state: cannot write the new baseline's FILES.LST: Input/output error\n", 16},
		{with_faults({"FILVET_SIGNAL_AFTER=linkat", "FILVET_SIGNAL=15"}), "", 128 + 15},
	};
	// All faults hit the same state in turn, so anything left behind by one failed accept would
	// show in the entries compared after it.
	for (const fault &f : faults) {
		result r = audit(dir, {"accept", "state", "--all"}, f.o);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, f.err);
		EXPECT_EQ(r.status, f.status);
		EXPECT_EQ(dir_entries(dir / "state"), entries);
		EXPECT_EQ(base(dir, "records"), records);
		EXPECT_EQ(base(dir, "CRCS.DAT"), crcs);
	}
	// The new file is still reported as added, so none of the failed runs took it into the
	// baseline.
	result r = audit(dir, {"check", "state"});
	EXPECT_EQ(r.out, "added: new\n" + summary(8, 0, 0, 1, 0));

	// So too for init, which then leaves no state at all.
	r = audit(dir, {"init", "state2", "tree"}, with_fault("ENOSPC", "fsync", "records"));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "filvet-audit: state2: cannot write the new baseline's records: "
	    "No space left on device\n");
	EXPECT_EQ(r.status, 16);
	EXPECT_FALSE(exists(dir / "state2"));
}

}

namespace {

// A large file is checksummed in segments by the platform's helpers: the
// same checksum as a byte at a time, and a change of one byte in its
// middle is seen.  On one CPU no helper runs: the same again.
TEST(Audit, LargeFilesAreCheckedWhole)
{
	// This is 6 MiB, filled from a fixed start value so that the bytes are the same in every run.
	// The unsigned arithmetic may wrap, which is well defined.
	std::string big(6 << 20, '\0');
	unsigned x = 12345;
	for (char &c : big) {
		x = x * 1103515245 + 12345;
		c = static_cast<char>(x >> 16);
	}
	for (bool one : {false, true}) {
		temp_dir dir;
		ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
		write_file(dir / "tree/big", big);
		options o;
		o.one_cpu = one;
		result r = audit(dir, {"init", "state", "tree"}, o);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(base(dir, "CRCS.DAT"), crlf("BIG " + crc_hex(big) + "\n"));
		std::string changed = big;
		// Byte 3 << 20 is the middle of the 6 MiB. A CRC changes whenever a single bit does, so
		// the two checksums are sure to differ, while the size stays the same.
		changed[3 << 20] ^= 1;
		write_file(dir / "tree/big", changed);
		const std::string report = "changed: big: content " + crc_hex(big) +
		    " -> " + crc_hex(changed) + "\n" + summary(1, 1, 0, 0, 0);
		r = audit(dir, {"check", "state"}, o);
		EXPECT_EQ(r.out, report);
		EXPECT_EQ(r.status, 4);
		// The CPU set of --cpus 1: no helper either.
		r = audit(dir, {"check", "state", "--cpus", "1"});
		// This run does without the options above, so in the first pass, where one_cpu is off,
		// --cpus 1 alone limits the audit. The report must not depend on how the work was shared
		// out.
		EXPECT_EQ(r.out, report);
		EXPECT_EQ(r.status, 4);
	}
}

}
