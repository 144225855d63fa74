// The look by name that may stand in for the program's open of a file
// whose checksum a helper has taken.
#include "plat_engine.h"
#include "program.h"

#include "plat_hostcall.h"
#include "plat_hostname.h"
#include "plat_hostrules.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

using namespace engine;

namespace {

// The program's turn for a file whose checksum a helper has taken may be
// one look at it by name instead of an open, a status and a close.  The
// look answers as the open would at that moment:
// - The helper opened this same host path (the program's own lookup
//   found the path the scanner put in the slot, byte for byte) a few
//   milliseconds ago (fresh_ns), with the process's credentials, which
//   no thread changes: then every directory on the way was searchable and
//   the file readable.
// - The look follows the path as the open does, and needs the same search
//   permission on every directory on the way: a directory made
//   unsearchable since, or a component gone, fails the look, and the
//   program opens the file, which then fails as it must.
// - The file's own permission, owner and access lists are the inode's:
//   a change to any of them moves its change time, and the look then
//   differs from the helper's signs.
// - The name now another file (renamed over, replaced, mounted over, a
//   link now leading elsewhere) shows another device or inode; a FIFO or
//   a device now is another inode and not a regular file.  Each differs,
//   and the program opens what is there.
// - A mount moved onto the way that leaves device and inode as they were
//   (a bind or id-mapped mount of the same file system, which may let
//   this user read less) shows another mount id.  Where the host gives no
//   mount id, no look stands in.
// - What an open decides and leaves no sign of on the file (a
//   permission-event policy of another program, a lease taken since the
//   helper's read, an audit rule) the look cannot repeat: for those the
//   answer is the helper's open's, at most fresh_ns earlier, as for a
//   program that keeps a descriptor it opened then.
// - Size, modification and change times are the same as when the
//   helper's checksum was taken, as take_sum asks of an opened file.
// The look needs no descriptor, so it cannot run out of descriptors where
// the open would; the program's handles are as many as before, the look
// taking one of them as the open would.
struct look_state {
	const slot *s;		// the slot of the name, done and summed
	std::uint64_t slots_end;	// as find_slot gave it
	std::uint16_t crc;
	dev_t dev;
	ino_t ino;
};
look_state look_at;

bool look_by_name(const char *path, void *)
{
	const slot &s = *look_at.s;
	struct stat st;
	std::uint64_t mnt;
	if (std::strcmp(path, s.path) != 0 ||
	    status_and_mount(AT_FDCWD, path, 0, st, mnt) != 0 ||
	    !S_ISREG(st.st_mode) || !same(s.id, id_of(st)) || mnt == 0 ||
	    mnt != s.mnt)
		return false;
	// Fresh at the look's end, the moment it stands for.
	std::int64_t now = monotonic_ns();
	if (now < 0 || now - s.began_ns > fresh_ns)
		return false;
	look_at.crc = s.crc;
	look_at.dev = st.st_dev;
	look_at.ino = st.st_ino;
	return true;
}

constexpr open_look the_look = {look_by_name, nullptr};

}

const open_look *engine_look(const char *name)
{
	on_program_thread();
	if (!started || list_h == nullptr || !host_reads_plain())
		return nullptr;
	const slot *found;
	std::uint64_t end = find_slot(hash_bytes(name), program_pos(), found);
	if (found == nullptr || found->state.load() != s_done || !found->summed)
		return nullptr;
	look_at.s = found;
	look_at.slots_end = end;
	return &the_look;
}

void engine_looked(handle *h, dev_t *dev, ino_t *ino)
{
	on_program_thread();
	last.h = h;
	last.fd = -1;
	last.regular = true;
	last.asked = false;
	last.declined = false;
	last.name_hash = 0;
	last.crc = look_at.crc;
	last.slots_end = look_at.slots_end;
	*dev = look_at.dev;
	*ino = look_at.ino;
}

}
