// A user-space file system whose server keeps a file's size and times
// fixed while its bytes change, as a network or FUSE server may: what a
// helper read there ahead of the program never stands for the file, and
// the program's own read at its turn gives the checksum.  Served here by
// the test itself through /dev/fuse, in a mount namespace of its own.
#include "run.h"
#include "texts.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

constexpr std::uint64_t file_node = 2;
constexpr std::size_t file_size = 4096;

// The file X in the root of the file system, whose bytes are all 'a' or
// all 'b', with the same size and times either way.
struct fixed_times_fs {
	int fd = -1;
	std::atomic<char> byte{'a'};
	std::atomic<int> releases{0};	// of X, by whoever opened it
	std::thread server;
};

void reply(int fd, std::uint64_t unique, int error, const void *body,
    std::size_t n)
{
	fuse_out_header h = {static_cast<std::uint32_t>(sizeof h + n), error, unique};
	struct iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(body), n}};
	ssize_t put = ::writev(fd, iov, n > 0 ? 2 : 1);
	(void)put;
}

fuse_attr attr_of(std::uint64_t node)
{
	fuse_attr a = {};
	a.ino = node;
	bool root = node == FUSE_ROOT_ID;
	a.mode = root ? S_IFDIR | 0755 : S_IFREG | 0644;
	a.nlink = root ? 2 : 1;
	a.size = root ? 0 : file_size;
	a.blocks = a.size / 512;
	a.blksize = 4096;
	// Long past, and never moved.
	a.atime = a.mtime = a.ctime = 1000000000;
	return a;
}

void serve(fixed_times_fs &fs)
{
	std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
	for (;;) {
		ssize_t n = ::read(fs.fd, buf.data(), buf.size());
		if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN))
			continue;
		if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
			return;	// unmounted
		const auto *in = reinterpret_cast<const fuse_in_header *>(buf.data());
		const char *arg = buf.data() + sizeof *in;
		switch (in->opcode) {
		case FUSE_INIT: {
			const auto *i = reinterpret_cast<const fuse_init_in *>(arg);
			fuse_init_out o = {};
			o.major = FUSE_KERNEL_VERSION;
			o.minor = i->minor < FUSE_KERNEL_MINOR_VERSION ? i->minor :
			    FUSE_KERNEL_MINOR_VERSION;
			o.max_readahead = i->max_readahead;
			o.max_write = 65536;
			o.time_gran = 1;
			reply(fs.fd, in->unique, 0, &o, sizeof o);
			break;
		}
		case FUSE_LOOKUP:
			if (in->nodeid == FUSE_ROOT_ID && std::strcmp(arg, "X") == 0) {
				fuse_entry_out e = {};
				e.nodeid = file_node;
				e.attr = attr_of(file_node);
				reply(fs.fd, in->unique, 0, &e, sizeof e);
			} else {
				reply(fs.fd, in->unique, -ENOENT, nullptr, 0);
			}
			break;
		case FUSE_GETATTR: {
			fuse_attr_out o = {};
			o.attr = attr_of(in->nodeid);
			reply(fs.fd, in->unique, 0, &o, sizeof o);
			break;
		}
		case FUSE_OPEN: {
			fuse_open_out o = {};
			reply(fs.fd, in->unique, 0, &o, sizeof o);
			break;
		}
		case FUSE_READ: {
			const auto *r = reinterpret_cast<const fuse_read_in *>(arg);
			std::string bytes(file_size, fs.byte.load());
			std::size_t at = r->offset < file_size ? r->offset : file_size;
			std::size_t len = file_size - at < r->size ? file_size - at : r->size;
			reply(fs.fd, in->unique, 0, bytes.data() + at, len);
			break;
		}
		case FUSE_RELEASE:
			if (in->nodeid == file_node)
				fs.releases++;
			reply(fs.fd, in->unique, 0, nullptr, 0);
			break;
		case FUSE_FLUSH:
			reply(fs.fd, in->unique, 0, nullptr, 0);
			break;
		case FUSE_STATFS: {
			fuse_statfs_out o = {};
			o.st.bsize = o.st.frsize = 4096;
			o.st.namelen = 255;
			reply(fs.fd, in->unique, 0, &o, sizeof o);
			break;
		}
		case FUSE_FORGET:
		case FUSE_BATCH_FORGET:
		case FUSE_INTERRUPT:
			break;	// no reply
		default:
			reply(fs.fd, in->unique, -ENOSYS, nullptr, 0);
		}
	}
}

TEST(Fuse, BytesChangedUnderFixedTimesAreTheProgramsOwnRead)
{
	cpu_set_t set;
	if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
		GTEST_SKIP() << "one processor: no helper reads ahead";
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to mount a FUSE file system";
	if (::access("/dev/fuse", R_OK | W_OK) != 0)
		GTEST_SKIP() << "no /dev/fuse to mount a FUSE file system with";
	// The mount is this process's alone, and goes with it.
	if (::unshare(CLONE_NEWNS) != 0 ||
	    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		GTEST_SKIP() << "no mount namespace here";
	temp_dir dir;
	ASSERT_EQ(::mkdir((dir / "MNT").c_str(), 0755), 0);
	fixed_times_fs fs;
	fs.fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fs.fd, 0);
	std::string opts = "fd=" + std::to_string(fs.fd) +
	    ",rootmode=40000,user_id=0,group_id=0";
	if (::mount("filvet-test", (dir / "MNT").c_str(), "fuse", MS_NOSUID | MS_NODEV,
	    opts.c_str()) != 0)
		GTEST_SKIP() << "cannot mount FUSE here: " << std::strerror(errno);
	fs.server = std::thread(serve, std::ref(fs));

	// The program waits in a FIFO of the list, before X, while the
	// helpers go ahead: one opens X, and may read it, then lets it go.
	ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
	int fifo = ::open((dir / "fifo").c_str(), O_RDWR);
	ASSERT_GE(fifo, 0);
	write_file(dir / "list", "fifo\nmnt/x\n");
	child c(dir.path(), {"-b", "crcs.dat", "list"});
	bool helper = false;
	for (int i = 0; i < 30000 && !helper; i++) {
		helper = fs.releases.load() > 0;
		if (!helper)
			::usleep(1000);
	}
	// Other bytes, the same size and times; then the program's turn.
	fs.byte = 'b';
	::close(fifo);
	result r = c.finish();
	std::string now = crc_hex(std::string(file_size, 'b'));
	EXPECT_TRUE(helper) << "no helper opened X";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, crlf("Building a list of valid crc's from the list in LIST\n"
	    "FIFO: crc = 0000\nMNT\\X: crc = " + now + "\n") +
	    closing_lines("CRCS.DAT"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "FIFO 0000\r\nMNT\\X " + now + "\r\n");

	// The unmount ends the server's reads; its descriptor goes after.
	::umount2((dir / "MNT").c_str(), MNT_DETACH);
	fs.server.join();
	::close(fs.fd);
}

}
