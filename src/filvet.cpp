// filvet: builds a list of file checksums, and later checks the files
// against it.
//
//	filvet [-s] [-b crc_file list_file] [-c crc_file]
#include "c_break.h"
#include "chandler.h"
#include "crcfile.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "filvet.h"
#include "fnstuff.h"
#include "getopt.h"

namespace filvet {

int silent;

namespace {

int build_mode;
int compare_mode;
char crc_name[name_size];
char list_name[name_size];

// Both identification strings are also the first lines of the usage text.
[[gnu::used, gnu::retain]] const char version_id[] = "@(#)filvet: version 1.0, 11 Jan 88";
[[gnu::used, gnu::retain]] const char notice_id[] =
    "@(#)Free to copy and use; it comes with no warranty.";

constexpr int id_mark = 4;	// "@(#)", left off when printed

[[noreturn]] void usage()
{
	dos::fprintf(dos::std_err, "%s\n", version_id + id_mark);
	dos::fprintf(dos::std_err, "%s\n\n", notice_id + id_mark);
	dos::fputs("usage: filvet [-s] [-b crc_file list_file] [-c crc_file]\n",
	    dos::std_err);
	dos::fputs("-s: be silent when comparing files\n", dos::std_err);
	dos::fputs("-b: build a good crc file\n", dos::std_err);
	dos::fputs("-c: compare current crc's to file\n", dos::std_err);
	dos::exit(1);
}

// A name from the command line, cut to what a name buffer holds.
void take_name(char *buf, const char *arg)
{
	std::size_t i = 0;
	for (; i < name_size - 1 && arg[i] != '\0'; i++)
		buf[i] = arg[i];
	buf[i] = '\0';
	fix_name(buf);
}

[[noreturn]] void run(int argc, char **argv)
{
	if (dos::get_version().major < 2) {
		dos::fputs("Requires DOS 2.x or greater!\n", dos::std_err);
		dos::exit(1);
	}
	dos::set_crit_hook(chandler);
	dos::set_break_hook(c_break);

	opterr = 0;
	int c;
	while ((c = getopt(argc, argv, "sb:c:")) != -1) {
		switch (c) {
		case 's':
			silent = !silent;
			break;
		case 'b':
			build_mode = 1;
			take_name(crc_name, optarg);
			break;
		case 'c':
			compare_mode = 1;
			take_name(crc_name, optarg);
			break;
		default:
			usage();
		}
	}
	if (build_mode && compare_mode)
		usage();

	if (build_mode) {
		if (optind >= argc)
			usage();
		take_name(list_name, argv[optind]);
		dos::printf("Building a list of valid crc's from the list in %s\n",
		    list_name);
		if (build_crcs(crc_name, list_name) != 0)
			dos::exit(1);
		dos::printf("The crc list has been stored in %s\n", crc_name);
		dos::printf("To check the crc's, use:\n");
		dos::printf("    filvet -c %s      or\n", crc_name);
		dos::printf("    filvet -sc %s     (for silent checking)\n", crc_name);
		dos::exit(0);
	}
	if (compare_mode) {
		if (!silent)
			dos::printf("Comparing crc's with the list in %s\n", crc_name);
		dos::exit(compare_crcs(crc_name));
	}
	usage();
}

}

}

int main(int argc, char **argv)
{
	filvet::run(argc, argv);
}
