// The option scanner: walks the options of an argument vector one
// character at a time, options grouped or not.
#include "getopt.h"
#include "dos_stdio.h"

namespace filvet {

[[gnu::used, gnu::retain]] static const char getopt_ident[] =
    "@(#)getopt() v2.0 (31Dec87) Released for free use and copying, "
    "without warranty.";

int optind = 1;
int opterr = 1;
int optopt = 0;
char *optarg = nullptr;
char switch_char = '-';

namespace {

// Position inside the current argument; null: start on argv[optind].
char *next_char = nullptr;

const char *find_option(const char *opts, char c)
{
	for (; *opts != '\0'; opts++)
		if (*opts == c)
			return opts;
	return nullptr;
}

void report(char *const *argv, const char *text)
{
	if (opterr == 0)
		return;
	if (argv[0] != nullptr)
		dos::fprintf(dos::std_err, "%s: ", argv[0]);
	else
		dos::fputs("getopt: ", dos::std_err);
	dos::fprintf(dos::std_err, "'%c' %s\n", optopt, text);
}

// Moves on to the next argument.
void next_arg()
{
	optind++;
	next_char = nullptr;
}

}

int getopt(int argc, char *const *argv, const char *opts)
{
	if (next_char == nullptr) {
		if (optind >= argc)
			return -1;
		char *arg = argv[optind];
		if (arg[0] != switch_char || arg[1] == '\0')
			return -1;
		if (arg[1] == switch_char && arg[2] == '\0') {
			optind++;
			return -1;
		}
		next_char = arg + 1;
	}

	char c = *next_char++;
	// Bytes are 0 to 255, so that no option character reads as -1.
	optopt = static_cast<unsigned char>(c);

	const char *p = c == ':' ? nullptr : find_option(opts, c);
	if (p == nullptr) {
		report(argv, "is an illegal option");
		// Never leave next_char on the terminator.
		if (*next_char == '\0')
			next_arg();
		return '?';
	}

	if (p[1] == ':') {
		if (*next_char != '\0') {
			optarg = next_char;
			next_arg();
			return optopt;
		}
		next_arg();
		if (optind >= argc) {
			report(argv, "requires an argument");
			return '?';
		}
		optarg = argv[optind];
		next_arg();
		return optopt;
	}

	optarg = nullptr;
	if (*next_char == '\0')
		next_arg();
	return optopt;
}

void getopt_reset()
{
	optind = 1;
	opterr = 1;
	optopt = 0;
	optarg = nullptr;
	switch_char = '-';
	next_char = nullptr;
}

}
