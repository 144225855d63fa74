// placeholder: replaced by the critical-error handler
#include "chandler.h"
#include "dos_sys.h"

namespace filvet {

int chandler(int, std::uint16_t, std::uint16_t, std::uint16_t)
{
	dos::crit_fail(-1);
}

}
