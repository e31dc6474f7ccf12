// Opening the index over what a crash, a reorder or damage left behind, as
// a table: each case damages a saved index of 1500 entries, then open must
// answer without asserting, say what it did, keep the tree consistent with
// the data array (every entry owned by its cycle) and find what it should.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "halvex/disk/hx_log.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_object_testing.h"

namespace zn_index_open_test {

using namespace zn_index_object_testing;

constexpr u64 kSaved = 1500;  // entries in the saved index: a few splits

u32 cluster_of(u64 i) { return static_cast<u32>(i) + 1; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class IndexOpen : public IndexTest {
 public:
  std::string data_name() const { return index_dir() + "index_data"; }
  std::string reorder_name() const { return data_name() + "_reorder"; }
  std::string tree_file() const { return index_dir() + "index_tree.dat"; }
  bool array_exists(const std::string& name) {
    bool exists = false;
    EXPECT_TRUE(ok(
        zn_disk_array_exists(nullptr, nullptr, name.c_str(), ZN_INDEX_DATA_EXTENSION, 1, &exists)));
    return exists;
  }
  // Rewrites cycle n's header mask bit count in the data array.
  void set_mask_bits(u32 n, u32 bits) {
    hx_disk_array* array = nullptr;
    bool created = false;
    ASSERT_TRUE(ok(zn_disk_array_open(nullptr, nullptr, &array, nullptr, data_name().c_str(),
                                      ZN_INDEX_DATA_EXTENSION, 1, 1, kCycleBytes, 0, 0, &created)));
    u8* cycle = zn_cycle_create(settings_, n, 0, 0);
    EXPECT_TRUE(ok(zn_cycle_read(nullptr, nullptr, settings_, array, cycle, n)));
    zn_cycle_set_mask_bits(cycle, bits);
    EXPECT_TRUE(ok(zn_cycle_write(nullptr, nullptr, array, cycle)));
    zn_cycle_destroy(cycle);
    EXPECT_TRUE(ok(zn_disk_array_close(nullptr, nullptr, array)));
  }
};

struct OpenCase {
  const char* name;
  std::function<void(IndexOpen&)> damage;
  bool created;      // a fresh, empty index
  bool rebuilt;      // the tree was rebuilt (the loaded flag set)
  const char* said;  // a line of the open's log
  bool saved_found;  // every saved entry is found
};

class IndexOpenCases : public IndexOpen, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(IndexOpenCases, AnswersAndKeepsTheTreeTrue) {
  const OpenCase& c = GetParam();
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  for (u64 i = 0; i < kSaved; ++i) ASSERT_TRUE(ok(add(x_, spread_key(i), cluster_of(i))));
  ASSERT_TRUE(close());
  c.damage(*this);

  hx_disk_test::CapturedLog log;
  bool created = false;
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY, &created, log.get())));
  EXPECT_EQ(created, c.created);
  EXPECT_EQ(zn_index_is_loaded(x_), c.rebuilt);
  if (c.said[0] != '\0') {
    bool said = false;
    for (const auto& line : log.lines()) said |= line.second.find(c.said) != std::string::npos;
    EXPECT_TRUE(said) << c.said;
  }
  EXPECT_TRUE(every_entry_owned(x_));
  EXPECT_FALSE(array_exists(reorder_name()));
  if (c.saved_found) {
    for (u64 i = 0; i < kSaved; ++i) ASSERT_TRUE(has(x_, spread_key(i), cluster_of(i))) << i;
    EXPECT_GE(zn_index_get_entry_count(x_), kSaved);
  }
  if (c.created) {
    EXPECT_EQ(zn_index_get_entry_count(x_), 0u);
  }
  // What open settled on is stable: the next open needs no rebuild.
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  EXPECT_FALSE(zn_index_is_loaded(x_));
}

const OpenCase kCases[] = {
    {"Intact", [](IndexOpen&) {}, false, false, "", true},
    {"MissingDirectory", [](IndexOpen& t) { hx_disk_test::remove_tree(t.index_dir()); }, true,
     false, "Index directory is missing. Recreating...", false},
    {"MissingDataArray",
     [](IndexOpen& t) {
       ASSERT_TRUE(ok(zn_disk_array_delete(nullptr, nullptr, t.data_name().c_str(),
                                           ZN_INDEX_DATA_EXTENSION, 1)));
     },
     true, false, "Index data file(s) are missing.", false},
    {"ReorderedArrayOnly",
     [](IndexOpen& t) {
       ASSERT_TRUE(ok(zn_disk_array_rename(t.data_name().c_str(), t.reorder_name().c_str(),
                                           ZN_INDEX_DATA_EXTENSION, 1)));
       unlink(t.tree_file().c_str());  // a reorder deletes the tree before it swaps
     },
     false, true, "Moving reordered index disk array into place.", true},
    {"BothArrays",
     [](IndexOpen& t) {
       u64 grown = 0;
       ASSERT_TRUE(ok(zn_disk_array_create(nullptr, nullptr, nullptr, t.reorder_name().c_str(),
                                           ZN_INDEX_DATA_EXTENSION, 1, 1, kCycleBytes, 0, &grown)));
       ASSERT_TRUE(t.array_exists(t.reorder_name()));
     },
     false, false, "Removing temporary disk array left by a previous index reorder operation.",
     true},
    {"NoTreeFile", [](IndexOpen& t) { unlink(t.tree_file().c_str()); }, false, true,
     "Rebuilding index tree...", true},
    {"TreeOfFewerCycles",
     [](IndexOpen& t) {
       // The tree of the same index before more splits: as saved, then a
       // crash after the cycles of later splits reached the array.
       const std::string before = read_file(t.tree_file());
       ASSERT_TRUE(ok(t.open(ZN_CACHE_MODE_MEMORY)));
       for (u64 i = kSaved; i < 2 * kSaved; ++i)
         ASSERT_TRUE(ok(add(t.x_, spread_key(i), cluster_of(i))));
       ASSERT_TRUE(t.close());
       write_file(t.tree_file(), before);
     },
     false, true, "are out of sync.", true},
    {"HeaderDisagreesWithTree",
     [](IndexOpen& t) {
       const u32 last = static_cast<u32>(
           (read_file(t.data_name() + ZN_INDEX_DATA_EXTENSION).size() / kCycleBytes) - 1);
       t.set_mask_bits(last, 9);
     },
     false, true, "is not consistent.", false},
    {"TreeFileGarbage", [](IndexOpen& t) { write_file(t.tree_file(), std::string(77, '\x5a')); },
     false, true, "Rebuilding index tree...", true},
    {"TreeFileEmpty", [](IndexOpen& t) { write_file(t.tree_file(), ""); }, false, true,
     "Rebuilding index tree...", true},
};

INSTANTIATE_TEST_SUITE_P(Table, IndexOpenCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace zn_index_open_test
