// The list read ahead: whether the helpers are worth starting for it, and
// the scanner given its copy of the list.
#include "plat_engine.h"
#include "program.h"

#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_stream.h"

#include <cerrno>

#include <sys/stat.h>

namespace plat {

using namespace engine;

namespace engine {

handle *list_h;
dos::FILE *list_f;

}

namespace {

struct bytes_at {
	const unsigned char *p, *end;
};

int next_of(void *ctx)
{
	bytes_at &b = *static_cast<bytes_at *>(ctx);
	return b.p < b.end ? *b.p++ : -1;
}

// Whether the helpers are worth starting for the list open on fd: it names
// more than one file, or one that is large enough to be split.  Starting
// them would cost a job of one small file more than the file itself.  A
// list of some lines or records has more than one name; a shorter one is
// read as the scanner will read it, and its one name looked at as the
// scanner guesses it (a guess that misses leaves it to the split, which
// starts them then, later).
bool worth_helpers(int fd, dos::name_list kind)
{
	unsigned char buf[1024];
	ssize_t n;
	do
		n = sys.pread(fd, buf, sizeof buf, 0);
	while (n < 0 && errno == EINTR);
	if (n < 0 || n == static_cast<ssize_t>(sizeof buf))
		return true;
	bytes_at b = {buf, buf + n};
	name_reader r{next_of, &b};
	char name[name_len];
	int names = 0;
	char first[name_len];
	while (names < 2 && (kind == dos::names_lines ?
	    next_line_name(r, names == 0 ? first : name, sizeof name) :
	    next_record_name(r, names == 0 ? first : name, sizeof name)))
		names++;
	if (names != 1)
		return names > 1;
	char path[host_path_size];
	struct stat st;
	return engine_canonical(first) &&
	    (scan_guess(first, path, sizeof path, true, st) ||
	    scan_guess(first, path, sizeof path, false, st)) &&
	    static_cast<std::uint64_t>(st.st_size) >= split_from;
}

}

}

namespace dos {

void fnames_ahead(FILE *f, name_list kind)
{
	plat::on_program_thread();
	plat::handle *h = plat::stream_handle(f);
	if (h == plat::last.h && plat::last.regular)
		plat::dir_list_ahead(plat::last.fd);
	if (h != plat::last.h || !plat::last.regular ||
	    plat::engine_threads() == 0 ||
	    !plat::worth_helpers(plat::last.fd, kind))
		return;
	// Copied high before any helper starts: the host grows the table of
	// descriptors for it, and in a process of more than one thread it
	// then waits for every CPU to pass a quiet point, some milliseconds.
	int fd = plat::dup_high(plat::last.fd);
	if (fd < 0)
		return;
	if (!plat::start()) {
		plat::sys.close(fd);
		return;
	}
	plat::held_lock held(*plat::shared.lock);
	// What is left of an earlier list goes.
	plat::shared.generation++;
	for (std::uint64_t j = plat::shared.tail; j < plat::shared.head; j++)
		plat::pass(j);
	plat::shared.tail.store(plat::shared.head.load());
	plat::shared.next_work = plat::shared.head.load();
	if (plat::shared.scan_fd >= 0)
		plat::sys.close(plat::shared.scan_fd);
	plat::shared.scan_fd = fd;
	plat::shared.scan_kind = kind;
	plat::list_h = h;
	plat::list_f = f;
	plat::shared.program_at.store(0);
	plat::shared.sum_ahead.store(plat::host_reads_plain());
	plat::shared.space_cv->notify_all();
}

}
