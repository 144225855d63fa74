// Break requests and the break hook.
#include "dos_sys.h"
#include "plat_request.h"

namespace dos {

namespace {

break_handler break_hook;

}

void set_break_hook(break_handler h)
{
	break_hook = h;
}

}

namespace plat {

void break_point()
{
}

}
