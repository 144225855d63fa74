/*
 * Computes one SHA-256 over four files of the baseline, each preceded by its name and length, and
 * writes it in hexadecimal. The order of the files is part of the result, and a failure leaves hex
 * unwritten.
 */
#include "digest.h"

#include "status.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstring>

namespace audit {

int baseline_digest(const state &s, char *hex)
{
	struct sha256_ctx ctx;
	sha256_init(&ctx);
	static unsigned char block[1 << 16];
	for (const char *file : {rules_file, records_file, list_file, crcs_file}) {
		std::FILE *f = open_gen_file(s, file);
		if (f == nullptr)
			return status_failed;
		// The length first, so that no bytes can move from one file
		// to the next without changing the digest.
		std::fseek(f, 0, SEEK_END);
		long size = std::ftell(f);
		std::rewind(f);
		char head[128];
		int n = std::snprintf(head, sizeof head, "%s\n%ld\n", file, size);
		sha256_update(&ctx, static_cast<std::size_t>(n),
		    reinterpret_cast<const std::uint8_t *>(head));
		long total = 0;
		std::size_t got;
		while ((got = std::fread(block, 1, sizeof block, f)) > 0) {
			sha256_update(&ctx, got, block);
			total += static_cast<long>(got);
		}
		// A file that grew or shrank after its length was hashed is refused, as that length would
		// no longer fit its bytes.
		bool ok = !std::ferror(f) && total == size;
		// Saved before fclose, which may change errno.
		int err = errno;
		std::fclose(f);
		if (!ok) {
			state_error(s, "cannot read %s: %s", file,
			    size < 0 || total != size ? "it changed while read" :
			    std::strerror(err));
			return status_failed;
		}
	}
	std::uint8_t d[SHA256_DIGEST_SIZE];
	sha256_digest(&ctx, sizeof d, d);
	// Each call writes two digits and a terminator that the next one overwrites, so hex needs 65
	// bytes.
	for (std::size_t i = 0; i < sizeof d; i++)
		std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
	return 0;
}

}
