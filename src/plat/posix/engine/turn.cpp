// The program's turn for a file it opened: a helper's checksum taken where
// it stands, or the first blocks read as ever, and the rest split.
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
}

void engine_closed(handle *h)
{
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
			plat::program_at.store(at, std::memory_order_relaxed);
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
			}
			plat::pass_before(end);
			if (taken) {
				o.declined = true;
				return true;
			}
		}
	}
	// The first blocks the program reads itself, as it always did: a file
	// that changes or fails early meets the same reads as before, and a
	// file of a few blocks costs no more system calls than before.  A
	// file large enough to be split starts the helpers now, where no list
	// has, so that they are there by then.
	if (done < plat::split_after * block) {
		if (done == 0 && !plat::started)
			plat::start_for(o.fd, plat::split_from);
		return false;
	}
	o.declined = true;
	return plat::engine_split(o.fd, done, plat::split_min, crc);
}

}
