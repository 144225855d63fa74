// The table of watched directories: its entries in a fixed array, their
// names in a fixed pool, and two indexes by open addressing with linear
// probing, one by parent and name, one by watch descriptor.  All of it is
// zeroed memory of a fixed size, mapped once, that the process touches
// only as the table fills, from the bottom of the array and of the pool:
// a job that watches a few directories touches a few pages, and none of
// it grows with the list.
#include "watch_table.h"

#include "plat_hostcall.h"
#include "plat_hostrules.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

namespace plat::names {

namespace {

struct entry {
	bool used;
	int wd;
	std::uint32_t key;		// its slot's key in by_name
	node parent;			// no_node: a root
	node child;			// the first entry below it
	node next, prev;		// its siblings; next: the free list too
	node older, newer;		// in the order of use
	std::uint32_t mark;		// wt_next_with_wd's
	std::uint32_t name_at;		// in the pool
	std::uint16_t name_len;
};

// Every name fits in its entry's share of the pool, so the pool never
// runs out once the names of entries removed are squeezed out.
constexpr std::size_t name_max = host_name_size - 1;
constexpr std::size_t pool_size = table_size * name_max;

// At least twice as many slots as entries: probes stay short, and a probe
// always ends at an empty slot.
constexpr unsigned index_bits = 14;
constexpr std::size_t index_size = std::size_t{1} << index_bits;
static_assert(index_size >= 2 * table_size);

struct slot {
	std::uint32_t key;
	std::uint32_t at;	// the entry + 1; 0: empty
};

// The table's memory, mapped when the first watch is set, so that a job
// that sets none spends neither memory nor address space on it; pages
// come as they are touched.
struct memory {
	entry entries[table_size];
	slot by_name[index_size];
	slot by_wd[index_size];	// one slot for each entry, so keys repeat
	char pool[pool_size];
	node order[table_size];	// squeeze's
};

memory *mem;
entry *entries;
slot *by_name, *by_wd;
char *pool;
node *order;

node top;			// the entries below it have been used
node free_list = no_node;	// entries removed, through next
std::size_t count;
node oldest = no_node, newest = no_node;
std::size_t pool_top;		// names below it, some of them dead

std::size_t home(std::uint32_t key)
{
	return (key * 2654435769u) >> (32 - index_bits);
}

std::size_t after(std::size_t i)
{
	return (i + 1) & (index_size - 1);
}

std::uint32_t key_of(node parent, std::string_view name)
{
	return hash_bytes(name) ^ ((parent + 1) * 0x85ebca6bu);
}

void put_slot(slot *ix, std::uint32_t key, node n)
{
	std::size_t i = home(key);
	while (ix[i].at != 0)
		i = after(i);
	ix[i] = {key, n + 1};
}

// Takes the slot of n out, and moves up each later one of the run that a
// probe would no longer reach past the hole.
void take_slot(slot *ix, std::uint32_t key, node n)
{
	std::size_t i = home(key);
	while (ix[i].at != n + 1)
		i = after(i);
	for (std::size_t j = after(i); ix[j].at != 0; j = after(j)) {
		std::size_t k = home(ix[j].key);
		bool reached = i <= j ? i < k && k <= j : i < k || k <= j;
		if (reached)
			continue;
		ix[i] = ix[j];
		i = j;
	}
	ix[i] = {0, 0};
}

std::string_view name_of(const entry &e)
{
	return {pool + e.name_at, e.name_len};
}

// Moves the names of the entries there down over those of the entries
// removed, in the order they lie in.
void squeeze()
{
	std::size_t n = 0;
	for (node i = 0; i < top; i++)
		if (entries[i].used)
			order[n++] = i;
	std::sort(order, order + n, [](node a, node b) {
		return entries[a].name_at < entries[b].name_at;
	});
	std::size_t at = 0;
	for (std::size_t k = 0; k < n; k++) {
		entry &e = entries[order[k]];
		std::memmove(pool + at, pool + e.name_at, e.name_len);
		e.name_at = static_cast<std::uint32_t>(at);
		at += e.name_len;
	}
	pool_top = at;
}

void unlink_use(node n)
{
	entry &e = entries[n];
	(e.older != no_node ? entries[e.older].newer : oldest) = e.newer;
	(e.newer != no_node ? entries[e.newer].older : newest) = e.older;
}

void link_use(node n)
{
	entry &e = entries[n];
	e.older = newest;
	e.newer = no_node;
	(newest != no_node ? entries[newest].newer : oldest) = n;
	newest = n;
}

}

bool wt_ready()
{
	if (mem != nullptr)
		return true;
	void *m = sys.mmap(nullptr, sizeof(memory), PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (m == MAP_FAILED)
		return false;
	mem = static_cast<memory *>(m);
	entries = mem->entries;
	by_name = mem->by_name;
	by_wd = mem->by_wd;
	pool = mem->pool;
	order = mem->order;
	return true;
}

node wt_find(node parent, std::string_view name)
{
	if (mem == nullptr)
		return no_node;
	std::uint32_t key = key_of(parent, name);
	for (std::size_t i = home(key); by_name[i].at != 0; i = after(i)) {
		if (by_name[i].key != key)
			continue;
		const entry &e = entries[by_name[i].at - 1];
		if (e.parent == parent && name_of(e) == name)
			return by_name[i].at - 1;
	}
	return no_node;
}

node wt_find_path(std::string_view dir)
{
	if (dir.empty() || (dir.size() > 1 && dir.back() == '/'))
		return no_node;
	bool absolute = dir[0] == '/';
	node n = wt_find(no_node, absolute ? "/" : ".");
	if (dir == "." || dir == "/")
		return n;
	for (std::size_t i = absolute ? 1 : 0; n != no_node && i < dir.size();) {
		std::size_t end = std::min(dir.find('/', i), dir.size());
		n = wt_find(n, dir.substr(i, end - i));
		i = end + 1;
	}
	return n;
}

node wt_add(node parent, std::string_view name, int wd)
{
	if (count >= table_size || name.size() > name_max)
		return no_node;
	node n = free_list;
	if (n != no_node)
		free_list = entries[n].next;
	else
		n = top++;
	if (pool_top + name.size() > pool_size)
		squeeze();
	entry &e = entries[n];
	e = entry{};
	e.used = true;
	e.wd = wd;
	e.key = key_of(parent, name);
	e.parent = parent;
	e.child = no_node;
	e.prev = no_node;
	e.next = parent != no_node ? entries[parent].child : no_node;
	if (e.next != no_node)
		entries[e.next].prev = n;
	if (parent != no_node)
		entries[parent].child = n;
	std::memcpy(pool + pool_top, name.data(), name.size());
	e.name_at = static_cast<std::uint32_t>(pool_top);
	e.name_len = static_cast<std::uint16_t>(name.size());
	pool_top += name.size();
	put_slot(by_name, e.key, n);
	put_slot(by_wd, static_cast<std::uint32_t>(wd), n);
	link_use(n);
	count++;
	return n;
}

void wt_remove(node n)
{
	entry &e = entries[n];
	if (e.prev != no_node)
		entries[e.prev].next = e.next;
	else if (e.parent != no_node)
		entries[e.parent].child = e.next;
	if (e.next != no_node)
		entries[e.next].prev = e.prev;
	take_slot(by_name, e.key, n);
	take_slot(by_wd, static_cast<std::uint32_t>(e.wd), n);
	unlink_use(n);
	e.used = false;
	e.next = free_list;
	free_list = n;
	count--;
}

node wt_leaf(node n)
{
	while (entries[n].child != no_node)
		n = entries[n].child;
	return n;
}

node wt_parent(node n)
{
	return entries[n].parent;
}

int wt_wd(node n)
{
	return entries[n].wd;
}

void wt_touch(node n)
{
	if (n != newest) {
		unlink_use(n);
		link_use(n);
	}
}

node wt_oldest()
{
	return oldest;
}

std::size_t wt_count()
{
	return count;
}

// A root's path is its name; below "." a path is the names joined by
// slashes, below "/" the same after a slash.
std::size_t wt_path(node n, char (&out)[host_path_size])
{
	std::size_t len = 0, depth = 0;
	node m = n;
	for (; entries[m].parent != no_node; m = entries[m].parent, depth++)
		len += entries[m].name_len;
	char root = pool[entries[m].name_at];
	if (depth == 0) {
		out[0] = root;
		out[1] = '\0';
		return 1;
	}
	len += depth - 1 + (root == '/' ? 1 : 0);
	// Every path added fitted.
	if (len >= host_path_size)
		return 0;
	out[len] = '\0';
	std::size_t pos = len;
	for (m = n; entries[m].parent != no_node; m = entries[m].parent) {
		const entry &e = entries[m];
		pos -= e.name_len;
		std::memcpy(out + pos, pool + e.name_at, e.name_len);
		if (pos > 0)
			out[--pos] = '/';
	}
	return len;
}

node wt_next_with_wd(int wd, std::uint32_t mark)
{
	if (mem == nullptr)
		return no_node;
	std::uint32_t key = static_cast<std::uint32_t>(wd);
	for (std::size_t i = home(key); by_wd[i].at != 0; i = after(i)) {
		entry &e = entries[by_wd[i].at - 1];
		if (by_wd[i].key == key && e.mark != mark) {
			e.mark = mark;
			return by_wd[i].at - 1;
		}
	}
	return no_node;
}

bool wt_wd_used(int wd)
{
	if (mem == nullptr)
		return false;
	std::uint32_t key = static_cast<std::uint32_t>(wd);
	for (std::size_t i = home(key); by_wd[i].at != 0; i = after(i))
		if (by_wd[i].key == key)
			return true;
	return false;
}

node wt_end()
{
	return top;
}

bool wt_used(node n)
{
	return entries[n].used;
}

// The memory goes back to the host: a table used again starts afresh.
void wt_clear()
{
	if (mem != nullptr)
		sys.munmap(mem, sizeof(memory));
	mem = nullptr;
	top = 0;
	free_list = no_node;
	count = 0;
	oldest = newest = no_node;
	pool_top = 0;
}

}
