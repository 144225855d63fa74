// The four commands of filvet-audit.
#pragma once

namespace audit {

struct options {
	const char *state = nullptr;
	const char *tree = nullptr;	// init
	const char *const *names = nullptr;	// accept
	int nnames = 0;
	bool all = false;		// accept --all
	bool json = false;		// check --json
	const char *expect = nullptr;	// check --expect-digest
};

int init_command(const options &o);
int check_command(const options &o);
int accept_command(const options &o);
int digest_command(const options &o);

}
