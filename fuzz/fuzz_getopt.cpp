// The option scanner on arbitrary argument vectors.
//
// The input gives the option list (one of a few fixed ones, or its own),
// the switch character, opterr, and the arguments, split on NUL bytes,
// each in a heap block of its exact size.  The scanner is called until
// the options end, on past every '?', and a few times more; every call is
// checked against a slow model of the scanner, and the reports it writes
// on the error stream against the model's.  The error stream is caught in
// a memory file for the calls and given back before any check.
#include "getopt.h"
#include "fuzz_file.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t max_args = 16;

const char *const fixed_opts[] = {
	"sb:c:", "abc", "a:b:c:", "x", "", ":a", "a::b", "-a:", "?", "ab:b",
	"\x80\xff:",
};

struct scanner {
	// Arguments and the option list of this run.
	int argc;
	char *const *argv;
	const char *opts;
	char sc;
	bool reports;

	// State, as the scanner keeps it: next_char is argv[arg] + off, or
	// null when arg is -1.
	int optind = 1;
	int arg = -1;
	std::size_t off = 0;
	int optopt = 0;
	char *optarg = nullptr;
	std::string err;

	void report(const char *text)
	{
		if (!reports)
			return;
		std::string line = argv[0] != nullptr ?
		    std::string(argv[0]) + ": " : "getopt: ";
		line += '\'';
		line += static_cast<char>(optopt);
		line += "' ";
		line += text;
		line += '\n';
		for (char c : line) {
			if (c == '\n')
				err += '\r';
			err += c;
		}
	}

	void next_arg()
	{
		optind++;
		arg = -1;
	}

	int call()
	{
		if (arg < 0) {
			if (optind >= argc)
				return -1;
			const char *a = argv[optind];
			if (a[0] != sc || a[1] == '\0')
				return -1;
			if (a[1] == sc && a[2] == '\0') {
				optind++;
				return -1;
			}
			arg = optind;
			off = 1;
		}
		char *a = argv[arg];
		char c = a[off++];
		optopt = static_cast<unsigned char>(c);

		const char *p = nullptr;
		if (c != ':')
			for (const char *q = opts; *q != '\0' && p == nullptr; q++)
				if (*q == c)
					p = q;
		if (p == nullptr) {
			report("is an illegal option");
			// A later call must not start on the terminator.
			if (a[off] == '\0')
				next_arg();
			return '?';
		}
		if (p[1] == ':') {
			if (a[off] != '\0') {
				optarg = a + off;
				next_arg();
				return optopt;
			}
			next_arg();
			if (optind >= argc) {
				report("requires an argument");
				return '?';
			}
			optarg = argv[optind];
			next_arg();
			return optopt;
		}
		optarg = nullptr;
		if (a[off] == '\0')
			next_arg();
		return optopt;
	}
};

struct outcome {
	int result;
	int optind;
	int optopt;
	char *optarg;
};

// The error stream in memory for the time of the calls.
struct caught_stderr {
	int saved;
	int mem;
	caught_stderr()
	{
		saved = ::dup(2);
		mem = ::memfd_create("getopt-stderr", 0);
		if (saved < 0 || mem < 0)
			std::abort();
		// Sanitizer reports still reach the real error stream.
		__sanitizer_set_report_fd(reinterpret_cast<void *>(
		    static_cast<std::intptr_t>(saved)));
	}
	void begin() const
	{
		if (::ftruncate(mem, 0) != 0 || ::lseek(mem, 0, SEEK_SET) != 0 ||
		    ::dup2(mem, 2) < 0)
			std::abort();
	}
	std::string end() const
	{
		if (::dup2(saved, 2) < 0)
			std::abort();
		std::string s;
		char buf[4096];
		for (off_t at = 0;;) {
			ssize_t n = ::pread(mem, buf, sizeof buf, at);
			if (n <= 0)
				return s;
			s.append(buf, static_cast<std::size_t>(n));
			at += n;
		}
	}
};

const caught_stderr &err_stream()
{
	static caught_stderr c;
	return c;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider in(data, size);

	std::string own_opts;
	const char *opts;
	std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0,
	    std::size(fixed_opts));
	if (pick < std::size(fixed_opts)) {
		opts = fixed_opts[pick];
	} else {
		own_opts = in.ConsumeRandomLengthString(12);
		own_opts = own_opts.substr(0, own_opts.find('\0'));
		opts = own_opts.c_str();
	}
	char sc = '-';
	if (in.ConsumeIntegralInRange(0, 3) == 0) {
		sc = in.ConsumeIntegral<char>();
		// A NUL switch character would make every empty argument an
		// option: not a setting the program can have.
		if (sc == '\0')
			sc = '-';
	}
	bool reports = in.ConsumeBool();
	bool null_name = in.ConsumeIntegralInRange(0, 7) == 0;
	bool no_args = in.ConsumeIntegralInRange(0, 15) == 0;

	// The arguments: the rest, split on NUL.
	std::string rest = in.ConsumeRemainingBytesAsString();
	std::vector<std::string> args;
	for (std::size_t at = 0; args.size() < max_args;) {
		std::size_t nul = rest.find('\0', at);
		args.push_back(rest.substr(at, nul == std::string::npos ?
		    std::string::npos : nul - at));
		if (nul == std::string::npos)
			break;
		at = nul + 1;
	}
	int argc = no_args && args.size() == 1 && args[0].empty() ? 0 :
	    static_cast<int>(args.size());
	std::vector<char *> argv(argc + 1, nullptr);
	for (int i = 0; i < argc; i++) {
		argv[i] = static_cast<char *>(std::malloc(args[i].size() + 1));
		std::memcpy(argv[i], args[i].c_str(), args[i].size() + 1);
	}
	char *name = argc > 0 ? argv[0] : nullptr;
	if (null_name && argc > 0)
		argv[0] = nullptr;

	scanner m;
	m.argc = argc;
	m.argv = argv.data();
	m.opts = opts;
	m.sc = sc;
	m.reports = reports;

	// Every call that does not end the options takes a character or an
	// argument.
	std::size_t limit = argc + 2;
	for (const std::string &a : args)
		limit += a.size();

	filvet::getopt_reset();
	filvet::switch_char = sc;
	filvet::opterr = reports ? 1 : 0;

	std::vector<outcome> got, want;
	err_stream().begin();
	std::size_t moves = 0;
	for (int ends = 0; ends < 3 && moves <= limit;) {
		int r = filvet::getopt(argc, argv.data(), opts);
		got.push_back({r, filvet::optind, filvet::optopt, filvet::optarg});
		if (r == -1)
			ends++;
		else
			moves++;
	}
	std::string written = err_stream().end();

	for (std::size_t i = 0; i < got.size(); i++) {
		int r = m.call();
		want.push_back({r, m.optind, m.optopt, m.optarg});
	}

	fuzz::check(moves <= limit, "the scanner never ends");
	for (std::size_t i = 0; i < got.size(); i++) {
		const outcome &g = got[i];
		const outcome &w = want[i];
		// It starts at 1, even for an empty vector.
		fuzz::check(g.optind >= 1 && g.optind <= (argc > 1 ? argc : 1),
		    "optind out of range");
		fuzz::check(g.result == w.result, "getopt result");
		fuzz::check(g.optind == w.optind, "optind");
		fuzz::check(g.optopt == w.optopt, "optopt");
		if (g.result == -1 || g.result == '?')
			continue;
		fuzz::check(g.optarg == w.optarg, "optarg");
		if (g.optarg == nullptr)
			continue;
		bool inside = false;
		for (int k = 1; k < argc; k++) {
			std::size_t len = std::strlen(argv[k]);
			inside |= g.optarg >= argv[k] && g.optarg <= argv[k] + len;
		}
		fuzz::check(inside, "optarg outside the arguments");
	}
	fuzz::check(written == m.err, "reports on the error stream");

	if (argc > 0)
		argv[0] = name;
	for (char *a : argv)
		std::free(a);
	return 0;
}
