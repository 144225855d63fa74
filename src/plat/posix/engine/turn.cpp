// The program's turn for a file it opened: a helper's checksum taken where
// it stands, or a large file split from its first byte, or the file read
// as ever.
#include "plat_engine.h"
#include "program.h"

#include "plat_hostrules.h"
#include "plat_stream.h"

namespace plat {

using namespace engine;

namespace engine {

opened_file last;

std::uint64_t program_pos()
{
	return handle_got(list_h) - stream_unread(list_f);
}

}

void engine_opened(handle *h, const char *name, int fd, bool regular)
{
	on_program_thread();
	last.h = h;
	last.fd = fd;
	last.regular = regular;
	last.asked = false;
	last.declined = !regular || engine_threads() == 0;
	last.name_hash = last.declined ? 0 : hash_bytes(name);
	last.size_hint = no_size;
}

void engine_closed(handle *h)
{
	on_program_thread();
	if (h == list_h)
		list_h = nullptr;
	if (h == last.h)
		last.h = nullptr;
}

}

namespace dos {

bool fcrc_rest(FILE *f, unsigned long done, std::size_t block,
    std::uint16_t *crc)
{
	plat::on_program_thread();
	plat::opened_file &o = plat::last;
	if (o.declined || plat::stream_handle(f) != o.h)
		return false;
	if (!o.asked) {
		o.asked = true;
		if (plat::started && plat::list_h != nullptr) {
			std::uint64_t at = plat::program_pos();
			plat::shared.program_at.store(at,
			    std::memory_order_relaxed);
			std::uint64_t end;
			bool taken = false;
			if (o.fd < 0) {
				// A look stood in for the open, at the same place
				// in the list; nothing has read the file since, or
				// it would be open.
				*crc = o.crc;
				taken = true;
				end = o.slots_end;
			} else {
				const plat::slot *found;
				end = plat::find_slot(o.name_hash, at, found);
				taken = found != nullptr && done == 0 &&
				    plat::take_sum(*found, o.fd, crc);
				// A slot done stays as it is until it is passed.
				if (found != nullptr &&
				    found->state.load() == plat::s_done)
					o.size_hint = found->size;
			}
			plat::pass_before(end);
			if (taken) {
				o.declined = true;
				return true;
			}
		}
	}
	// A file large enough to be split is split where the helpers run:
	// from its first byte when a worker has seen its size, or when no
	// list has started the helpers (they start now, for such a file);
	// else from the end of its first block, so that the status that
	// tells the size is taken only of files that fill a block.  The
	// segments are read with pread, so a split that fails or finds the
	// file changed leaves the program reading on from where it stands, as
	// it always did; so does every other file.
	if (done == 0 && !plat::started) {
		plat::start_for(o.fd, plat::split_from);
		o.declined = true;
		return plat::started &&
		    plat::engine_split(o.fd, 0, plat::split_from, crc);
	}
	if (done == 0 && o.size_hint == plat::no_size)
		return false;
	o.declined = true;
	if (done == 0 ? o.size_hint < plat::split_from : done < block)
		return false;
	return done <= plat::split_from &&
	    plat::engine_split(o.fd, done, plat::split_from - done, crc);
}

}
