/*
 * Tests one argument against one option name, moving i only past a separate value.
 */
#include "options.h"

#include <cstring>

namespace tree {

const char *option_value(const char *name, int &i, int argc, char **argv,
    bool &missing)
{
	const char *a = argv[i];
	std::size_t n = std::strlen(name);
	missing = false;
	if (std::strncmp(a, name, n) != 0)
		return nullptr;
	if (a[n] == '=')
		return a + n + 1;
	// A longer option: --exclude-from is not --exclude.
	if (a[n] != '\0')
		return nullptr;
	if (i + 1 >= argc) {
		missing = true;
		return nullptr;
	}
	return argv[++i];
}

}
