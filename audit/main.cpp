// filvet-audit: keeps a baseline of a tree in a state directory and
// checks the tree against it, telling changed, missing, added and
// unreadable files apart.  A POSIX program of ours beside filvet-list,
// built on the program's own checksum, name and record code and on
// filvet-list's walk and rules.
#include "commands.h"
#include "cpus.h"
#include "exclude.h"
#include "options.h"
#include "show.h"
#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// Turns the command line into an audit::options and hands it to the command it names. main settles
// the command word first, since it decides which options are accepted, then sorts the other
// arguments into options and operands, checks the operands' number and form, and only then sets
// the CPUs and the stream buffers and runs the command. Exclude patterns do not travel in the
// options: they go to tree's own list as they are read. A usage error ends the program with
// status_failed; otherwise the command's result is the exit status.
const char prog[] = "filvet-audit";
const char version[] = "filvet-audit (filvet) 1.0";

void help()
{
	std::fputs(
	    "Usage: filvet-audit init STATE TREE [--exclude PATTERN]... [--exclude-from FILE]\n"
	    "                         [--one-file-system] [--cpus N]\n"
	    "       filvet-audit check STATE [--json] [--expect-digest HEX] [--cpus N]\n"
	    "       filvet-audit accept STATE (NAME... | --all)\n"
	    "       filvet-audit digest STATE\n"
	    "Keep a baseline of the tree TREE in the directory STATE, and check the\n"
	    "tree against it: one line for each file changed (content, type, mode,\n"
	    "owner, group), missing, added or not checked, and a summary line.\n"
	    "\n"
	    "  --exclude PATTERN       leave out each path under TREE, and each name,\n"
	    "                          that the shell pattern matches; may be repeated\n"
	    "  --exclude-from FILE     the patterns of FILE, one a line\n"
	    "  --one-file-system       enter no other file system (always so)\n"
	    "  --json                  one JSON object a line for each finding and\n"
	    "                          the summary\n"
	    "  --expect-digest HEX     refuse a baseline whose digest is not HEX\n"
	    "  --cpus N                read and checksum on N CPUs of those allowed\n"
	    "  --all                   accept every finding\n"
	    "  -h, --help              show this help and exit\n"
	    "  -V, --version           show the version and exit\n"
	    "\n"
	    "Exit status of check: the OR of 1 (added), 2 (missing), 4 (changed) and\n"
	    "8 (not checked); 16 when the audit could not run.  The other commands\n"
	    "exit with 0, or 16 when they fail; init with 8 when a file could not\n"
	    "be read.\n",
	    stdout);
}

// Callers count on this not returning: main would otherwise go on with cmd unset. arg is null when
// there is nothing to quote; else it is escaped, being raw text from the command line.
[[noreturn]] void usage(const char *what, const char *arg)
{
	std::fprintf(stderr, "%s: %s", prog, what);
	if (arg != nullptr) {
		std::fputs(" '", stderr);
		tree::put_escaped(arg, std::strlen(arg), stderr, ::isatty(2) == 1);
		std::fputc('\'', stderr);
	}
	std::fprintf(stderr, "\nTry '%s --help' for more information.\n", prog);
	std::exit(audit::status_failed);
}

// The value of the option at argv[i] when it is name (tree::option_value);
// a usage error when its value is missing.
const char *value_of(const char *name, int &i, int argc, char **argv)
{
	// A null result without missing means that argv[i] is some other option, and main's chain goes
	// on to its next test.
	bool missing;
	const char *v = tree::option_value(name, i, argc, argv, missing);
	if (missing)
		usage("option requires an argument", argv[i]);
	return v;
}

enum command { c_init, c_check, c_accept, c_digest };

}

int main(int argc, char **argv)
{
	// Tested before the command word, so that no command is needed. The text may still sit in the
	// buffer, so the flush is what tells a failed write, and the exit status shows it.
	if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 ||
	    std::strcmp(argv[1], "-h") == 0)) {
		help();
		return std::fflush(stdout) == 0 ? 0 : audit::status_failed;
	}
	if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 ||
	    std::strcmp(argv[1], "-V") == 0)) {
		std::puts(version);
		return std::fflush(stdout) == 0 ? 0 : audit::status_failed;
	}
	if (argc < 2)
		usage("no command given", nullptr);
	command cmd;
	const char *c = argv[1];
	if (std::strcmp(c, "init") == 0)
		cmd = c_init;
	else if (std::strcmp(c, "check") == 0)
		cmd = c_check;
	else if (std::strcmp(c, "accept") == 0)
		cmd = c_accept;
	else if (std::strcmp(c, "digest") == 0)
		cmd = c_digest;
	else
		usage("unknown command", c);

	audit::options o;
	const char *cpus = nullptr;
	// The operands, in place at the front of argv + 2.
	char **ops = argv + 2;
	int nops = 0;
	bool dashes = false;
	// Operands are packed into the array being read. That overwrites nothing unread, as nops is at
	// most i - 2: for "init -- S T", S moves from argv[3] to argv[2] and T from argv[4] to
	// argv[3]. A lone "-" is an operand, and so is everything after "--".
	for (int i = 2; i < argc; i++) {
		const char *a = argv[i];
		if (dashes || a[0] != '-' || a[1] == '\0') {
			ops[nops++] = argv[i];
			continue;
		}
		if (std::strcmp(a, "--") == 0) {
			dashes = true;
		} else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
			help();
			return std::fflush(stdout) == 0 ? 0 : audit::status_failed;
		} else if (cmd == c_init && std::strcmp(a, "--one-file-system") == 0) {
		} else if (const char *v = cmd == c_init ?
		    value_of("--exclude", i, argc, argv) : nullptr) {
			// Patterns add up over repeated options. value_of is asked only for a command that
			// takes the option; for the others the test is null and the argument ends as an
			// unrecognized option.
			tree::exclude_add(v);
		} else if (const char *f = cmd == c_init ?
		    value_of("--exclude-from", i, argc, argv) : nullptr) {
			if (!tree::exclude_from(f)) {
				// Saved at once, as the output calls below may change errno.
				int err = errno;
				std::fprintf(stderr, "%s: ", prog);
				tree::put_escaped(f, std::strlen(f), stderr, ::isatty(2) == 1);
				std::fprintf(stderr, ": cannot read the patterns: %s\n",
				    std::strerror(err));
				return audit::status_failed;
			}
		} else if (cmd == c_check && std::strcmp(a, "--json") == 0) {
			o.json = true;
		} else if (const char *d = cmd == c_check ?
		    value_of("--expect-digest", i, argc, argv) : nullptr) {
			// A repeated option replaces the earlier value; the form is checked once, after the
			// loop.
			o.expect = d;
		} else if (const char *n = cmd != c_digest ?
		    value_of("--cpus", i, argc, argv) : nullptr) {
			cpus = n;
		} else if (cmd == c_accept && std::strcmp(a, "--all") == 0) {
			o.all = true;
		} else {
			usage("unrecognized option", a);
		}
	}
	// The exact number of operands for every command but accept, which takes any number of names.
	// It is also the index of the first one too many: in "check S X" want is 1 and ops[1] is X.
	std::size_t want = cmd == c_init ? 2 : 1;
	if (nops < 1)
		usage("no state directory given", nullptr);
	if (cmd == c_init && nops < 2)
		usage("no tree given", nullptr);
	if (cmd == c_accept && !o.all && nops < 2)
		usage("accept wants the names of files, or --all", nullptr);
	if (cmd == c_accept && o.all && nops > 1)
		usage("accept takes names or --all, not both", nullptr);
	if (cmd != c_accept && static_cast<std::size_t>(nops) > want)
		usage("unexpected operand", ops[want]);
	if (o.expect != nullptr) {
		bool hex = std::strlen(o.expect) == 64;
		// Stops at the first character that is no digit. The end of the string is tested first,
		// since strchr would find the terminating NUL too.
		for (const char *p = o.expect; hex && *p != '\0'; p++)
			hex = std::strchr("0123456789abcdefABCDEF", *p) != nullptr;
		if (!hex)
			usage("a digest is 64 hexadecimal digits, not", o.expect);
	}
	if (cpus != nullptr && !audit::use_cpus(cpus))
		return audit::status_failed;
	o.state = ops[0];
	o.tree = cmd == c_init ? ops[1] : nullptr;
	o.names = ops + 1;
	o.nnames = cmd == c_accept ? nops - 1 : 0;

	// Static, because the streams are still flushed from these buffers at exit, after main's own
	// variables are gone.
	static char outbuf[1 << 16];
	std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
	static char errbuf[4096];
	std::setvbuf(stderr, errbuf, _IOLBF, sizeof errbuf);

	switch (cmd) {
	case c_init: return audit::init_command(o);
	case c_check: return audit::check_command(o);
	case c_accept: return audit::accept_command(o);
	case c_digest: return audit::digest_command(o);
	}
	return audit::status_failed;
}
