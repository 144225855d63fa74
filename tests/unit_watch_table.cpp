// Tests of the table of watched directories against a model: after any
// run of entries added and subtrees removed, every entry is found by its
// parent and name and by its path, nothing removed is, the descriptors
// find their entries, and the one used longest ago is the model's.
#include "watch_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using plat::names::no_node;
using plat::names::node;

struct model_entry {
	node parent;
	std::string name, path;
	int wd;
	std::vector<node> children;
};

class WatchTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		plat::names::wt_clear();
		ASSERT_TRUE(plat::names::wt_ready());
	}

	void TearDown() override { plat::names::wt_clear(); }

	node add(node parent, const std::string &name, int wd)
	{
		node n = plat::names::wt_add(parent, name, wd);
		EXPECT_NE(n, no_node);
		std::string path = parent == no_node ? name :
		    model[parent].path == "." ? name :
		    model[parent].path == "/" ? "/" + name :
		    model[parent].path + "/" + name;
		model[n] = {parent, name, path, wd, {}};
		if (parent != no_node)
			model[parent].children.push_back(n);
		use.push_back(n);
		return n;
	}

	void touch(node n)
	{
		plat::names::wt_touch(n);
		use.erase(std::find(use.begin(), use.end(), n));
		use.push_back(n);
	}

	// The subtree of top, leaves first, as the watches forget one.
	void remove_tree(node top)
	{
		for (;;) {
			node n = plat::names::wt_leaf(top);
			ASSERT_TRUE(model[n].children.empty());
			plat::names::wt_remove(n);
			node p = model[n].parent;
			if (p != no_node) {
				auto &c = model[p].children;
				c.erase(std::find(c.begin(), c.end(), n));
			}
			model.erase(n);
			use.erase(std::find(use.begin(), use.end(), n));
			if (n == top)
				return;
		}
	}

	void check()
	{
		ASSERT_EQ(plat::names::wt_count(), model.size());
		ASSERT_EQ(plat::names::wt_oldest(),
		    use.empty() ? no_node : use.front());
		for (const auto &[n, e] : model) {
			ASSERT_EQ(plat::names::wt_find(e.parent, e.name), n) << e.path;
			ASSERT_EQ(plat::names::wt_find_path(e.path), n) << e.path;
			char out[plat::host_path_size];
			std::size_t len = plat::names::wt_path(n, out);
			ASSERT_EQ(std::string(out, len), e.path);
			ASSERT_EQ(plat::names::wt_wd(n), e.wd);
			ASSERT_EQ(plat::names::wt_parent(n), e.parent);
		}
		// Each descriptor gives each of its entries once.
		std::map<int, std::vector<node>> by_wd;
		for (const auto &[n, e] : model)
			by_wd[e.wd].push_back(n);
		for (auto &[wd, want] : by_wd) {
			std::vector<node> got;
			++mark;
			for (node n; (n = plat::names::wt_next_with_wd(wd, mark)) !=
			    no_node;)
				got.push_back(n);
			std::sort(got.begin(), got.end());
			std::sort(want.begin(), want.end());
			ASSERT_EQ(got, want) << wd;
			ASSERT_TRUE(plat::names::wt_wd_used(wd));
		}
	}

	std::map<node, model_entry> model;
	std::vector<node> use;	// the model's order of use, oldest first
	std::uint32_t mark = 0;
};

TEST_F(WatchTable, AgreesWithAModelThroughAddsAndRemovals)
{
	std::mt19937 gen(41);
	auto pick = [&](std::size_t n) {
		return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
	};
	node dot = add(no_node, ".", 1);
	node slash = add(no_node, "/", 2);
	int next_wd = 3;
	// Long names half the time, so that the pool fills with the names of
	// entries removed and is squeezed again and again.
	std::size_t name_bytes = 0;
	for (int step = 0; step < 100000; step++) {
		std::vector<node> all;
		for (const auto &[n, e] : model)
			all.push_back(n);
		node at = all[pick(all.size())];
		std::size_t op = pick(8);
		if (op < 5) {
			std::string name = "d" + std::to_string(step);
			if (pick(2) == 0)
				name += std::string(240, 'x');
			// The watches add no path longer than a host path.
			if (model.size() >= 3000 ||
			    plat::names::wt_find(at, name) != no_node ||
			    model[at].path.size() + 1 + name.size() >=
			    plat::host_path_size)
				continue;
			// A directory seen again by another path keeps its
			// descriptor.
			int wd = pick(8) == 0 ? model[at].wd : next_wd++;
			add(at, name, wd);
			name_bytes += name.size();
		} else if (op == 5) {
			if (at != dot && at != slash)
				remove_tree(at);
		} else {
			touch(at);
		}
		ASSERT_EQ(plat::names::wt_find(at, "absent"), no_node);
		if (step % 997 == 0)
			check();
	}
	// More than the pool holds, twice over.
	EXPECT_GT(name_bytes, 2 * plat::names::table_size * 255);
	check();
	EXPECT_EQ(plat::names::wt_find_path("./x"), no_node);
	EXPECT_EQ(plat::names::wt_find_path(""), no_node);
}

// Entries removed leave their names in the pool until it must make room
// for a new one: the names of those still there move down, and every
// entry is found as before.
TEST_F(WatchTable, TheNamesOfEntriesRemovedMakeRoom)
{
	std::mt19937 gen(7);
	node top = add(no_node, "/", 1);
	int wd = 2;
	for (int round = 0; round < 6; round++) {
		for (int i = 0; i < 4000; i++, wd++)
			add(top, std::to_string(wd) + std::string(250, 'a' + round),
			    wd);
		check();
		std::vector<node> kids = model[top].children;
		std::shuffle(kids.begin(), kids.end(), gen);
		for (std::size_t i = 0; i < kids.size() * 7 / 8; i++)
			remove_tree(kids[i]);
		check();
	}
}

// The table holds as many entries as it was made for, and no more.
TEST_F(WatchTable, HoldsItsSizeAndNoMore)
{
	node top = add(no_node, "/", 1);
	for (std::size_t i = 1; i < plat::names::table_size; i++)
		ASSERT_NE(plat::names::wt_add(top, std::to_string(i) +
		    std::string(250, 'n'), static_cast<int>(i + 1)), no_node);
	EXPECT_EQ(plat::names::wt_count(), plat::names::table_size);
	EXPECT_EQ(plat::names::wt_add(top, "more", 0), no_node);
	EXPECT_EQ(plat::names::wt_find(top, "17" + std::string(250, 'n')),
	    plat::names::wt_find_path("/17" + std::string(250, 'n')));
	EXPECT_NE(plat::names::wt_find(top, "17" + std::string(250, 'n')),
	    no_node);
}

}
