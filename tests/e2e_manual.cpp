// Every diagnostic that the manual page quotes is one that the program
// prints: the runs below make each of them happen, and every text of the
// page's DIAGNOSTICS section must stand in what they printed.  The page's
// example of a list read from standard input runs as it stands there.
#include "run.h"
#include "texts.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

std::string unescape(std::string s)
{
	std::string r;
	for (std::size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			r += s[i + 1] == 'e' ? '\\' : s[i + 1];
			i++;
		} else {
			r += s[i];
		}
	}
	return r;
}

// The arguments of a macro line: quoted strings and bare words.
std::vector<std::pair<std::string, bool>> args_of(const std::string &line)
{
	std::vector<std::pair<std::string, bool>> v;
	std::size_t i = line.find(' ');
	while (i != std::string::npos && i < line.size()) {
		while (i < line.size() && line[i] == ' ')
			i++;
		if (i >= line.size())
			break;
		if (line[i] == '"') {
			std::size_t end = line.find('"', i + 1);
			v.push_back({unescape(line.substr(i + 1, end - i - 1)), true});
			i = end + 1;
		} else {
			std::size_t end = line.find(' ', i);
			v.push_back({unescape(line.substr(i, end - i)), false});
			i = end;
		}
	}
	return v;
}

// A line pattern: literal pieces, with some text of at least one
// character between each two.
using pattern = std::vector<std::string>;

bool matches(const std::string &line, const pattern &p)
{
	if (p.empty() || line.compare(0, p.front().size(), p.front()) != 0)
		return false;
	std::size_t at = p.front().size();
	for (std::size_t i = 1; i < p.size(); i++) {
		bool last = i + 1 == p.size();
		std::size_t found = last ? line.size() - std::min(line.size(), p[i].size())
		    : line.find(p[i], at + 1);
		if (found == std::string::npos || found < at + 1 ||
		    line.compare(found, p[i].size(), p[i]) != 0)
			return false;
		at = found + p[i].size();
	}
	return p.size() > 1 ? at == line.size() : line.size() == at;
}

// What the DIAGNOSTICS section quotes: literal texts, and line patterns
// whose italic words stand for a name or a text.
struct quotes {
	std::vector<std::string> texts;
	std::vector<pattern> patterns;
};

quotes diagnostics_of_manual()
{
	std::istringstream page(read_file(FILVET_SOURCE_DIR "/doc/filvet.1"));
	quotes q;
	std::string line;
	bool in = false, literal = false;
	while (std::getline(page, line)) {
		if (line.rfind(".SH", 0) == 0) {
			in = line.find("DIAGNOSTICS") != std::string::npos;
			continue;
		}
		if (!in)
			continue;
		if (line == ".nf" || line == ".fi") {
			literal = line == ".nf";
			continue;
		}
		if (literal) {
			q.texts.push_back(unescape(line));
		} else if (line.rfind(".BI ", 0) == 0) {
			// Quoted pieces are literal, italic words stand for
			// a name or a text.
			pattern p;
			bool wild = false;
			for (const auto &[text, quoted] : args_of(line)) {
				if (!quoted) {
					wild = true;
					continue;
				}
				if (p.empty() || wild)
					p.push_back(text);
				else
					p.back() += text;
				wild = false;
			}
			if (wild)
				p.push_back("");
			q.patterns.push_back(p);
		} else if (line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0) {
			auto a = args_of(line);
			if (!a.empty())
				q.texts.push_back(a[0].first);
		}
	}
	return q;
}

std::string strip_cr(const std::string &s)
{
	std::string r;
	for (char c : s)
		if (c != '\r')
			r += c;
	return r;
}

TEST(Manual, EveryQuotedDiagnosticIsPrinted)
{
	temp_dir dir;
	std::string seen;
	auto keep = [&](const result &r) { seen += strip_cr(r.out) + strip_cr(r.err); };

	write_file(dir / "A.COM", "abc");
	write_file(dir / "Foo", "1");
	write_file(dir / "fOO", "2");
	write_file(dir / "list", "a.com\ngone.exe\nfoo\n/proc/self/mem\n");
	keep(run(dir.path(), {"-b", "crcs.dat", "list"}));
	options few;
	few.nofile_limit = 5;
	keep(run(dir.path(), {"-b", "crcs.dat", "list"}, few));
	::chmod((dir / "CRCS.DAT").c_str(), 0444);
	keep(run(dir.path(), {"-b", "crcs.dat", "list"}));
	::chmod((dir / "CRCS.DAT").c_str(), 0644);
	keep(run(dir.path(), {"-b", "/dev/full", "list"}));
	::mkfifo((dir / "nobody").c_str(), 0644);
	keep(run(dir.path(), {"-b", "nobody", "list"}));
	keep(run(dir.path(), {"-b", "crcs.dat", "list"}, with_fault("EIO", "write", "(new)")));
	keep(run(dir.path(), {"-b", "crcs.dat", "list"}, with_fault("ENOSPC", "write", "(new)")));
	keep(run(dir.path(), {"-b", "crcs.dat", "list"}, with_fault("EUCLEAN", "read", "A.COM")));
	keep(run(dir.path(), {"-b", "crcs.dat", "list"}, with_fault("EIO", "read", "list")));
	write_file(dir / "spaced", "my file.txt\n");
	keep(run(dir.path(), {"-b", "crcs.dat", "spaced"}));

	::mkdir((dir / "ro").c_str(), 0755);
	options ns;
	ns.bin = "/usr/bin/unshare";
	keep(run(dir.path(), {"-m", "sh", "-c", "mount -t tmpfs -o ro none ro && exec " +
	    std::string(FILVET_BIN) + " -b ro/crcs.dat list"}, ns));

	// Standard output closed.
	options sh;
	sh.bin = "/bin/sh";
	keep(run(dir.path(), {"-c", "exec '" FILVET_BIN "' -b crcs.dat list >&-"}, sh));

	// A break while the list is still coming.
	::mkfifo((dir / "slow").c_str(), 0644);
	int fifo = ::open((dir / "slow").c_str(), O_RDWR);
	ASSERT_GE(fifo, 0);
	{
		child c(dir.path(), {"-b", "crcs.dat", "slow"});
		c.wait_blocked_in_read(fifo);
		c.signal(SIGINT);
		keep(c.finish());
	}
	::close(fifo);

	quotes q = diagnostics_of_manual();
	ASSERT_GT(q.texts.size(), 10u);
	ASSERT_GE(q.patterns.size(), 3u);
	for (const std::string &t : q.texts) {
		if (t == "Critical Error: attempt to write to a write-protected disk (drive C)" ||
		    t == "attempt to write to a write-protected disk") {
			if (seen.find("write-protected") == std::string::npos)
				continue;	// no private mount here: see the device tests
		}
		EXPECT_NE(seen.find(t), std::string::npos) << "not printed: " << t;
	}
	for (const pattern &p : q.patterns) {
		bool found = false;
		std::istringstream lines(seen);
		for (std::string l; std::getline(lines, l);)
			found = found || matches(l, p);
		std::string shown;
		for (const std::string &piece : p)
			shown += (shown.empty() ? "" : "...") + piece;
		EXPECT_TRUE(found) << "no line matches: " << shown;
	}
}

// The example's command line, from the page, over a tree that holds files
// a list cannot name: filvet-list leaves them out and says why, and the
// build records the others and says nothing else.
TEST(Manual, TheListFromStandardInputIsFilvetListsOwn)
{
	std::istringstream page(read_file(FILVET_SOURCE_DIR "/doc/filvet.1"));
	std::string command;
	for (std::string line; std::getline(page, line);)
		if (line.rfind("$ ", 0) == 0 && line.find("/dev/stdin") != std::string::npos)
			command = unescape(line.substr(2));
	ASSERT_EQ(command, "filvet-list /srv/tools | filvet -b tools.crc /dev/stdin");
	command.replace(command.find("/srv/tools"), 10, "tree");

	temp_dir dir;
	for (const char *d : {"tree", "tree/sub"})
		ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
	write_file(dir / "tree/a.sh", "a\n");
	write_file(dir / "tree/my file.sh", "b\n");
	write_file(dir / "tree/sub/longname1.txt", "c\n");
	write_file(dir / "tree/sub/longname2.txt", "d\n");
	write_file(dir / "tree/sub/kept.txt", "e\n");
	std::string bin = FILVET_BIN;
	options o;
	o.bin = "/bin/sh";
	o.env = {"PATH=" + bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin"};
	result r = run(dir.path(), {"-c", command}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, crlf("Building a list of valid crc's from the list in \\DEV\\STDIN\n"
	    "TREE\\A.SH: crc = " + crc_hex("a\n") + "\n"
	    "TREE\\SUB\\KEPT.TXT: crc = " + crc_hex("e\n") + "\n") +
	    closing_lines("TOOLS.CRC"));
	EXPECT_EQ(r.err, "filvet-list: tree/my file.sh: white space in the name\n"
	    "filvet-list: tree/sub/longname1.txt: canonical name TREE\\SUB\\LONGNAME.TXT "
	    "is ambiguous\n"
	    "filvet-list: tree/sub/longname2.txt: canonical name TREE\\SUB\\LONGNAME.TXT "
	    "is ambiguous\n"
	    "filvet-list: 2 listed, 3 left out: 1 name with white space, "
	    "2 ambiguous names\n");
	EXPECT_EQ(read_file(dir / "TOOLS.CRC"), crlf("TREE\\A.SH " + crc_hex("a\n") + "\n"
	    "TREE\\SUB\\KEPT.TXT " + crc_hex("e\n") + "\n"));
}

}
