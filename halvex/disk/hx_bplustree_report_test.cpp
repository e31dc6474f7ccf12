// The disk B+ tree's reports: the statistics text with its node list and
// cache memory, and the quarantine of the leaf holding an element.
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_bplustree_test_util.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {
namespace hx_bplustree_report_test {

using namespace hx_bplustree_testing;

// Five keys at leaf order 4: a root over leaves [1 2] and [3 4 5]. The
// list runs from the root down, each level left to right, fullness against
// the internal order (10) and the leaf order (4). The right leaf is the one
// that split: it once held four.
TEST_F(BplusTree, StatisticsListTheNodes) {
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  for (u64 k = 1; k <= 5; k++) ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
  u64 leaf1 = 0, leaf2 = 0, left = 0;
  u32 pos = 0;
  leaf_of(1, &leaf1, &pos, &left);
  leaf_of(5, &leaf2, &pos, &left);
  u64 root = tree_->h.root;
  bplustree_info info{};
  bplustree_get_info(tree_, &info);
  // Three nodes in use; the most counts every entry the caches may make
  // (the internal cache may grow past the 16 asked for).
  EXPECT_EQ(info.node_cache_memory, 2 * bp::node_memory(tree_, 1) + bp::node_memory(tree_, 2));
  EXPECT_GE(info.max_node_cache_memory,
            16 * bp::node_memory(tree_, 1) + 16 * bp::node_memory(tree_, 2));
  EXPECT_GT(info.max_journal_cache_memory, 0u);
  rope* r = rope_create("");
  o_stream* out = os_create();
  os_attach_rope(out, r);
  ASSERT_EQ(code_of(bplustree_print_statistics(tree_, log_.get(), out, true)), 0u);
  os_flush(out);
  std::string text(rope_cstr(r), rope_length(r));
  os_destroy(out);
  rope_destroy(r);
  auto field = [&](const std::string& name) {
    size_t at = text.find(name + ":");
    if (at == std::string::npos) return std::string("absent");
    size_t end = text.find('\n', at);
    std::string v = text.substr(at + name.size() + 1, end - at - name.size() - 1);
    return v.substr(v.find_first_not_of(' '));
  };
  EXPECT_EQ(field("Internal Order"), "10");
  EXPECT_EQ(field("Leaf Order"), "4");
  EXPECT_EQ(field("Leaf Element count"), "5");
  EXPECT_EQ(field("Clean"), "UNCLEAN");
  EXPECT_EQ(field("Key Width (bytes)"), "8");
  EXPECT_EQ(field("User Data Length (bytes)"), "34");
  EXPECT_EQ(field("B+ Tree Depth (Level)"), "2");
  EXPECT_EQ(field("Current Node Cache Memory (bytes)"), std::to_string(info.node_cache_memory));
  char want[512];
  snprintf(want, sizeof want,
           "--------------------------------------------------------------------------\n"
           "    2  %8lu  N      Y            2         2   20%%         0         0\n"
           "    1  %8lu  N      Y            2         2   50%%         0  %8lu\n"
           "    1  %8lu  N      Y            3         4   75%%  %8lu         0\n",
           static_cast<unsigned long>(root), static_cast<unsigned long>(leaf1),
           static_cast<unsigned long>(leaf2), static_cast<unsigned long>(leaf2),
           static_cast<unsigned long>(leaf1));
  ASSERT_GE(text.size(), strlen(want));
  EXPECT_EQ(text.substr(text.size() - strlen(want)), want) << text;
  EXPECT_NE(text.find("\nB+ TREE NODE LIST\n"), std::string::npos);
}

// The leaf holding an element is kept as its node block; an absent element
// leaves the description instead, and no user data.
TEST_F(BplusTree, QuarantineKeepsTheLeafOrTheDescription) {
  struct Case {
    const char* what;
    u64 key;
    u32 serial;
    bool found;
  } cases[] = {{"present", 3, 1, true}, {"absent", 4, 1, false}, {"absent serial", 3, 2, false}};
  ASSERT_EQ(code_of(create()), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  for (u64 k : {1, 3, 5}) ASSERT_EQ(code_of(insert(k, k, &s, static_cast<u8>(k))), 0u);
  hx_quarantine* q = nullptr;
  ASSERT_EQ(
      hx_quarantine_create(nullptr, 0, p("q").c_str(), 1 << 20, HX_QUARANTINE_EVENTS_UNLIMITED, &q),
      0u);
  for (const Case& c : cases) {
    hx_quarantine_event* e = nullptr;
    ASSERT_EQ(hx_quarantine_event_create(q, nullptr, 0, "node", &e), 0u);
    Bytes key = key8(c.key);
    hx_block kb;
    hx_block_set(&kb, key.data(), 8);
    hx_block* ud = nullptr;
    ASSERT_EQ(code_of(bplustree_quarantine_node(e, tree_, &kb, c.serial, &ud, log_.get())), 0u);
    std::string dir = hx_quarantine_event_get_directory(e);
    std::string block = hx_disk_test::read_text(dir + "00-attach.dat");
    std::string text = hx_disk_test::read_text(dir + "00-attach.txt");
    std::string head = "B+ tree node containing key (" + std::string(15, '0') +
                       std::to_string(c.key) + "), serial " + std::to_string(c.serial) + ". ";
    ASSERT_EQ(block.size(), 256u) << c.what;
    if (c.found) {
      EXPECT_NE(
          text.find(head + "Taken from disk stash index " + std::to_string(tree_->h.root) + "."),
          std::string::npos)
          << c.what << ": " << text;
      // The node block as written, digest included.
      bplustree_node* node = nullptr;
      ASSERT_EQ(bp::node_read(tree_, 1, tree_->h.root, reinterpret_cast<const u8*>(block.data()),
                              256, &node),
                0u);
      EXPECT_EQ(node->count, 3u);
      bp::node_free(node);
      ASSERT_NE(ud, nullptr);
      EXPECT_EQ(Bytes(static_cast<u8*>(ud->address), static_cast<u8*>(ud->address) + 16),
                Bytes(16, 3));
      hx_block_destroy(ud);
    } else {
      std::string desc = head + "B+ tree node not found while searching.";
      EXPECT_NE(text.find(desc), std::string::npos) << c.what << ": " << text;
      EXPECT_EQ(block.substr(0, desc.size()), desc) << c.what;
      EXPECT_EQ(ud, nullptr) << c.what;
    }
    hx_quarantine_event_destroy(e, nullptr, nullptr);
  }
  hx_quarantine_destroy(q);
}

}  // namespace hx_bplustree_report_test
}  // namespace
