// The checksum of one file, and the two passes over the list file and the
// CRC file.
#include "crcfile.h"

#include "crcfast.h"
#include "dos_errno.h"
#include "dos_stdio.h"
#include "filvet.h"
#include "fnstuff.h"
#include "readahead.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace filvet {

namespace {

// One buffer for every file; aligned so the host copies into it quickly.
constexpr std::size_t read_size = 10240;
alignas(64) unsigned char read_buf[read_size];

// A fatal cannot-open diagnostic: the message names the file in display
// form, and the error report completes the line.
[[noreturn]] void cannot_open(char *name, const char *how)
{
	dos::fprintf(dos::std_err, "filvet: cannot open %s for %s",
	    show_name(name), how);
	dos::perror("");
	dos::exit(1);
}

// Closes an input file of a pass.  False, after a diagnostic, when it
// could not be read to its end: a read error stopped the pass early.
bool read_to_end(dos::FILE *f, char *name)
{
	bool failed = dos::ferror(f) != 0;
	// The close reports the stream's first error in errnum.
	dos::fclose(f);
	if (!failed)
		return true;
	dos::fprintf(dos::std_err, "filvet: cannot read %s", show_name(name));
	dos::perror("");
	return false;
}

// Whether a record can hold the name: its fields are white-space
// delimited.  Blanks at the end read back as the same name (and name the
// same file), so only white space before the end is refused.
bool recordable(const char *name)
{
	std::size_t end = std::string_view(name).find_last_not_of(' ');
	if (end == std::string_view::npos)
		return true;
	for (std::size_t i = 0; i < end; i++)
		if (dos::isspace(static_cast<unsigned char>(name[i])))
			return false;
	return true;
}

}

std::uint16_t file_crc(char *name)
{
	dos::FILE *f = dos::fopen(name, "rb");
	if (f == nullptr) {
		// From here on the caller holds the name in display form.
		dos::fprintf(dos::std_err, "filvet: cannot open %s for read",
		    show_name(name));
		dos::perror("");
		return 0;
	}
	std::uint16_t crc = 0;
	unsigned long done = 0;
	std::size_t n;
	while (!dos::fcrc_rest(f, done, read_size, &crc) &&
	    (n = dos::fread(read_buf, 1, read_size, f)) != 0) {
		crc = crc16_fast(crc, read_buf, n);
		done += n;
	}
	dos::fclose(f);
	return crc;
}

int build_crcs(char *crc_name, char *list_name)
{
	// The list first, so that a missing list leaves the CRC file alone.
	dos::FILE *list = dos::fopen(list_name, "r");
	if (list == nullptr)
		cannot_open(list_name, "read");
	dos::FILE *crcs = dos::fopen(crc_name, "w");
	if (crcs == nullptr)
		cannot_open(crc_name, "write");

	dos::fnames_ahead(list, dos::names_lines);
	char name[name_size];
	int refused = 0;
	while (dos::fgets(name, name_size, list) != nullptr) {
		fix_name(name);
		// A record is read back by its white-space delimited fields.
		if (!recordable(name)) {
			dos::fprintf(dos::std_err,
			    "filvet: cannot record %s: white space in the name\n",
			    show_name(name));
			refused = 1;
			continue;
		}
		std::uint16_t crc = file_crc(name);
		dos::printf("%s: crc = %04x\n", name, crc);
		put_record(crcs, name, crc);
	}

	// A CRC file that lost records, or was made from part of the list,
	// must not pass for a good one.
	if (!read_to_end(list, list_name) || refused) {
		dos::fdiscard(crcs);
		return 1;
	}
	if (dos::fclose(crcs) == dos::eof) {
		dos::fprintf(dos::std_err, "filvet: cannot write %s",
		    show_name(crc_name));
		dos::perror("");
		return 1;
	}
	return 0;
}

int compare_crcs(char *crc_name)
{
	dos::FILE *crcs = dos::fopen(crc_name, "r");
	if (crcs == nullptr)
		cannot_open(crc_name, "read");

	char name[name_size];
	// A record whose checksum cannot be read is compared against the one
	// before it; before the first, against 0.
	unsigned short held = 0;
	dos::fnames_ahead(crcs, dos::names_records);
	while (dos::fscan_record(crcs, name, name_size, &held) != dos::eof) {
		fix_name(name);
		std::uint16_t now = file_crc(name);
		if (!silent)
			dos::printf("%s: oldcrc = %04x, newcrc = %04x\n", name,
			    held, now);
		if (now == held)
			continue;
		dos::printf("\n*** WARNING: %s has been altered! *******\n", name);
		dos::printf("*** The crc of %s was %04x and now is %04x\n", name,
		    held, now);
		dos::printf("*** If there is no reason for this change, a virus could have\n");
		dos::printf("*** infected the file!  Consider replacing this file with a\n");
		dos::printf("*** sterile backup copy.  Please realize that some files are\n");
		dos::printf("*** designed to be self-modifying: this is only a warning.\n\n");
	}
	return read_to_end(crcs, crc_name) ? 0 : 1;
}

}
