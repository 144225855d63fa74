// The list scanner of the parallel engine against the program's own
// reading: the names it picks out of a list file and of a CRC file, made
// canonical, must be the names the passes read with fgets or fscan_record
// and fix_name, or names it leaves alone (empty, or with a drive).  Both
// read with the same line and record reading and make names canonical
// with the same function; what differs is the source of the characters:
// the scanner's bytes one at a time, with its own text step and put-back
// slot, against the stream's buffer, its short cuts and its refills.
//
// The first input byte says which kind of file the rest is.
#include "dos_stdio.h"
#include "fnstuff.h"
#include "fuzz_file.h"
#include "plat_engine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

fuzz::scratch_file &input()
{
	static fuzz::scratch_file f("scan");
	return f;
}

struct bytes_at {
	const std::uint8_t *p;
	std::size_t n, at;
};

int next_byte(void *ctx)
{
	auto *b = static_cast<bytes_at *>(ctx);
	return b->at < b->n ? b->p[b->at++] : -1;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	bool records = data[0] & 1;
	data++;
	size--;
	input().put(data, size);

	std::vector<std::string> prog;
	dos::FILE *f = dos::fopen(input().dos_name(), "r");
	if (f == nullptr)
		std::abort();
	char name[filvet::name_size];
	unsigned short held = 0;
	while (records ? dos::fscan_record(f, name, sizeof name, &held) != dos::eof :
		   dos::fgets(name, sizeof name, f) != nullptr) {
		filvet::fix_name(name);
		prog.push_back(name);
	}
	dos::fclose(f);

	bytes_at b{data, size, 0};
	plat::name_reader r{next_byte, &b};
	std::size_t i = 0;
	while (records ? plat::next_record_name(r, name, sizeof name) :
		   plat::next_line_name(r, name, sizeof name)) {
		if (i == prog.size())
			std::abort();	// a name the program never reads
		const std::string &want = prog[i++];
		if (plat::engine_canonical(name)) {
			if (want != name)
				std::abort();
		} else if (!want.empty() && !(want.size() >= 2 && want[1] == ':')) {
			std::abort();	// left alone, yet an ordinary name
		}
	}
	if (i != prog.size())
		std::abort();
	return 0;
}
