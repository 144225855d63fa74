/*
 * Reads a stored baseline back and checks that its parts agree. read_rules turns the rules file
 * into the tree's path and the walk's exclusions. open_records, next_record and close_records,
 * called in that order, stream the records file through one line buffer kept in records_in.
 * verify_baseline drives them while it steps through the CRC file in parallel.
 */
#include "baseline.h"

#include "exclude.h"
#include "status.h"
#include "walk.h"

#include "dos_stdio.h"
#include "fnstuff.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace audit {

namespace {

// The line without its line feed; false at the end or on an error.
bool get_line(std::FILE *f, char *&line, std::size_t &size, std::size_t &n)
{
	// getline grows the one buffer as needed and reuses it from call to call, so a line is good
	// only until the next call; the caller frees it.
	ssize_t got = ::getline(&line, &size, f);
	if (got < 0)
		return false;
	n = static_cast<std::size_t>(got);
	if (n > 0 && line[n - 1] == '\n')
		line[--n] = '\0';
	return true;
}

// The diagnostic for a first line that is not the one wanted.
int bad_header(const state &s, const char *file, const char *line,
    const char *want)
{
	// The same kind of file, of another version.
	std::size_t stem = std::strlen(want) - 1;
	// Everything but the last character of want must match: with a want of "x 1", the line "x 2"
	// is reported as version 2.
	if (std::strncmp(line, want, stem) == 0)
		state_error(s, "%s is of an unknown version (%s)", file, line + stem);
	else
		state_error(s, "damaged: %s does not begin with \"%s\"", file, want);
	return status_failed;
}

}

int read_rules(const state &s, buf &tree_dir)
{
	std::FILE *f = open_gen_file(s, rules_file);
	if (f == nullptr)
		return status_failed;
	char *line = nullptr;
	std::size_t size = 0, n;
	int status = 0;
	bool have_tree = false;
	unsigned long no = 0;
	buf value;
	while (status == 0 && get_line(f, line, size, n)) {
		no++;
		if (no == 1) {
			if (std::strcmp(line, rules_header) != 0)
				status = bad_header(s, rules_file, line, rules_header);
			continue;
		}
		char *sp = std::strchr(line, ' ');
		// For "tree /a" n is 7, key is 4 and vn is 2; a line without a space is all key, with no
		// value.
		std::size_t key = sp == nullptr ? n : static_cast<std::size_t>(sp - line);
		const char *v = sp == nullptr ? "" : sp + 1;
		std::size_t vn = sp == nullptr ? 0 : n - key - 1;
		// A second tree line fails this test and matches no other rule, so it is refused as
		// damage.
		if (key == 4 && std::strncmp(line, "tree", 4) == 0 && !have_tree &&
		    vn > 0 && unescape(v, vn, value) && value.p[0] == '/') {
			assign(tree_dir, value.p, value.n);
			have_tree = true;
		} else if (key == 7 && std::strncmp(line, "exclude", 7) == 0 &&
		    vn > 0 && unescape(v, vn, value)) {
			tree::exclude_add(value.p);
		} else if (std::strcmp(line, "one-file-system") != 0) {
			state_error(s, "damaged: %s line %lu is not a rule", rules_file, no);
			status = status_failed;
		}
	}
	// get_line returns false at the end and on an error alike; only ferror tells them apart.
	if (status == 0 && std::ferror(f)) {
		state_error(s, "cannot read %s: %s", rules_file, std::strerror(errno));
		status = status_failed;
	} else if (status == 0 && no == 0) {
		state_error(s, "damaged: %s is empty", rules_file);
		status = status_failed;
	} else if (status == 0 && !have_tree) {
		state_error(s, "damaged: %s names no tree", rules_file);
		status = status_failed;
	}
	std::free(line);
	release(value);
	std::fclose(f);
	return status;
}

// On failure the file and the line stay in the struct, so the caller must still call
// close_records.
int open_records(const state &s, records_in &in)
{
	in.f = open_gen_file(s, records_file);
	if (in.f == nullptr)
		return status_failed;
	std::size_t n;
	if (!get_line(in.f, in.line, in.size, n)) {
		state_error(s, "damaged: %s is empty", records_file);
		return status_failed;
	}
	in.line_no = 1;
	if (std::strcmp(in.line, records_header) != 0)
		return bad_header(s, records_file, in.line, records_header);
	return 0;
}

int next_record(const state &s, records_in &in, record &r, const record *prev)
{
	std::size_t n;
	errno = 0;
	if (!get_line(in.f, in.line, in.size, n)) {
		if (!std::ferror(in.f))
			return 0;
		state_error(s, "cannot read %s: %s", records_file, std::strerror(errno));
		return status_failed;
	}
	in.line_no++;
	if (!parse_record(in.line, n, r)) {
		state_error(s, "damaged: %s line %lu is not a record", records_file,
		    in.line_no);
		return status_failed;
	}
	// Equal names are refused too, so a duplicate record counts as out of order.
	if (prev != nullptr && tree::path_order(prev->name.p, prev->name.n,
	    r.name.p, r.name.n) >= 0) {
		state_error(s, "damaged: %s line %lu is out of order", records_file,
		    in.line_no);
		return status_failed;
	}
	return 1;
}

// Afterwards the struct is as newly made: closing it again is harmless, and it can be opened anew.
void close_records(records_in &in)
{
	if (in.f != nullptr)
		std::fclose(in.f);
	std::free(in.line);
	in = records_in();
}

int verify_baseline(const state &s, unsigned long &count)
{
	records_in in;
	int status = open_records(s, in);
	if (status != 0) {
		close_records(in);
		return status;
	}
	// The CRC file is read as filvet -c reads it, by its canonical name.
	char crcs_name[filvet::name_size];
	dos::FILE *crcs = crcs_path(s, false, crcs_name) ?
	    dos::fopen(crcs_name, "r") : nullptr;
	if (crcs == nullptr) {
		state_error(s, "cannot read %s as filvet reads it", crcs_file);
		close_records(in);
		return status_failed;
	}
	record r[2];
	// The two records take turns, so the previous name stays intact while the next is parsed: the
	// first goes to r[0], the second to r[1] with r[0] as prev.
	int cur = 0;
	count = 0;
	char name[filvet::name_size], canon[filvet::name_size];
	unsigned short held = 0;
	while (status == 0 &&
	    (status = next_record(s, in, r[cur], count > 0 ? &r[1 - cur] : nullptr)) == 1) {
		// The 1 only says that a record came; left in place it would end the loop.
		status = 0;
		count++;
		const record &now = r[cur];
		cur = 1 - cur;
		if (!now.in_crcs)
			continue;
		std::memset(canon, 0, sizeof canon);
		bool fits = now.name.n < sizeof canon;
		if (fits)
			std::memcpy(canon, now.name.p, now.name.n);
		filvet::fix_name(canon);
		if (!fits || dos::fscan_record(crcs, name, sizeof name, &held) == dos::eof) {
			state_error(s, "damaged: %s ends before the record of %s line %lu",
			    crcs_file, records_file, in.line_no);
			status = status_failed;
			break;
		}
		// Both names go through fix_name, so they are compared in the same form.
		filvet::fix_name(name);
		if (std::strcmp(name, canon) != 0 || held != now.crc) {
			state_error(s, "damaged: %s does not hold the record of %s line %lu",
			    crcs_file, records_file, in.line_no);
			status = status_failed;
		}
	}
	// Every record has found its match by now, so one more here is a surplus.
	if (status == 0 && dos::fscan_record(crcs, name, sizeof name, &held) != dos::eof) {
		state_error(s, "damaged: %s holds more records than %s", crcs_file,
		    records_file);
		status = status_failed;
	}
	if (dos::ferror(crcs) && status == 0) {
		state_error(s, "cannot read %s", crcs_file);
		status = status_failed;
	}
	dos::fclose(crcs);
	release(r[0].name);
	release(r[0].target);
	release(r[1].name);
	release(r[1].target);
	close_records(in);
	return status;
}

}
