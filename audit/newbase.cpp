/*
 * Writes a new baseline beside the one in force and switches to it only when it is whole.
 * new_baseline writes the rules and leaves the records file open in records_out, add_record
 * appends to it, and finish_baseline closes it, derives the list and the CRC file from it and
 * commits. drop_baseline is the other way out, for a pass that failed. The calls must come in that
 * order, one baseline at a time, as records_out is shared.
 */
#include "newbase.h"

#include "baseline.h"
#include "exclude.h"
#include "status.h"

#include "crcfile.h"
#include "dos_errno.h"
#include "dos_stdio.h"
#include "fnstuff.h"

#include <cerrno>
#include <cstring>

namespace audit {

namespace {

std::FILE *records_out;

// The list and the CRC file from the records just written: the list
// holds the files' paths as filvet-list writes them, the CRC file their
// records by filvet's own record writer, in the same order.
int write_crcs(state &s)
{
	std::FILE *list = create_gen_file(s, list_file);
	if (list == nullptr)
		return status_failed;
	char name[filvet::name_size];
	// Created as a build creates its CRC file, by its canonical name.
	dos::FILE *crcs = crcs_path(s, true, name) ? dos::fopen(name, "w") : nullptr;
	if (crcs == nullptr) {
		state_error(s, "cannot write the new baseline's %s: %s", crcs_file,
		    dos::strerror(dos::errnum));
		std::fclose(list);
		return status_failed;
	}
	// The new records, read back as the next check will read them.
	records_in in;
	int status = 0;
	{
		buf p;
		gen_path(s, records_file, p, true);
		std::FILE *f = std::fopen(p.p, "re");
		release(p);
		if (f == nullptr) {
			state_error(s, "cannot read the new baseline: %s", std::strerror(errno));
			status = status_failed;
		}
		in.f = f;
		std::size_t n = 0;
		if (f != nullptr && (::getline(&in.line, &n, f) < 0 ||
		    std::strncmp(in.line, records_header, sizeof records_header - 1) != 0)) {
			state_error(s, "cannot read the new baseline");
			status = status_failed;
		}
		// The size of the buffer getline allocated, not the line's length; it belongs with
		// in.line.
		in.size = n;
		in.line_no = 1;
	}
	record r;
	// next_record gives 1 for a record, so status is put back to 0 for each; 0 ends the loop well
	// and any other value is the failure to return.
	while (status == 0 && (status = next_record(s, in, r, nullptr)) == 1) {
		status = 0;
		if (!r.in_crcs)
			continue;
		std::fwrite(r.name.p, 1, r.name.n, list);
		std::putc('\n', list);
		// Zeroed, so that the copied bytes end in a NUL. fix_name works on this copy, while the
		// list keeps the path as it was.
		char canon[filvet::name_size] = {};
		std::memcpy(canon, r.name.p, r.name.n);
		filvet::fix_name(canon);
		filvet::put_record(crcs, canon, static_cast<std::uint16_t>(r.crc));
	}
	close_records(in);
	release(r.name);
	release(r.target);
	if (status != 0) {
		dos::fdiscard(crcs);
		std::fclose(list);
		return status;
	}
	// Both files are closed even when the first close fails, and either failure fails the
	// baseline.
	bool ok = close_gen_file(s, list, list_file);
	if (dos::fclose(crcs) == dos::eof) {
		state_error(s, "cannot write the new baseline's %s: %s", crcs_file,
		    dos::strerror(dos::errnum));
		ok = false;
	}
	return ok ? 0 : status_failed;
}

}

int new_baseline(state &s, const char *tree_dir)
{
	if (begin_gen(s) != 0)
		return status_failed;
	std::FILE *rules = create_gen_file(s, rules_file);
	if (rules == nullptr) {
		discard_gen(s);
		return status_failed;
	}
	// Escaping keeps each rule on one line: the pattern "my dir" is written as "exclude
	// my\x20dir".
	std::fprintf(rules, "%s\ntree ", rules_header);
	escape(rules, tree_dir, std::strlen(tree_dir));
	std::fputc('\n', rules);
	for (std::size_t i = 0; i < tree::exclude_count(); i++) {
		const char *pat = tree::exclude_pattern(i);
		std::fputs("exclude ", rules);
		escape(rules, pat, std::strlen(pat));
		std::fputc('\n', rules);
	}
	std::fputs("one-file-system\n", rules);
	if (!close_gen_file(s, rules, rules_file)) {
		discard_gen(s);
		return status_failed;
	}
	records_out = create_gen_file(s, records_file);
	if (records_out == nullptr) {
		discard_gen(s);
		return status_failed;
	}
	std::fprintf(records_out, "%s\n", records_header);
	return 0;
}

void add_record(const record &r)
{
	put_record(records_out, r);
}

int finish_baseline(state &s)
{
	std::FILE *f = records_out;
	// Cleared first, so that a later drop_baseline does not close the file again. The close must
	// come before write_crcs, which opens the records by name and needs them all written out.
	records_out = nullptr;
	if (!close_gen_file(s, f, records_file) || write_crcs(s) != 0) {
		discard_gen(s);
		return status_failed;
	}
	return commit_gen(s);
}

void drop_baseline(state &s)
{
	// Null when the records file was not opened or finish_baseline has taken it.
	if (records_out != nullptr)
		std::fclose(records_out);
	records_out = nullptr;
	discard_gen(s);
}

}
