// What the tests of the cluster bodies on disk share (the path, the
// strategies, the body tree, the cluster table, the pool and its
// pre-allocator): a scratch root, settings of one of the test shapes,
// statistics, states, a quarantine store and a captured log. Header-only;
// tests include it.
//
// Shapes: kSmall is F = 4, D = 3 (64 clusters, leaf directories of 4), for
// boundaries; kDefault keeps the defaults (F = 256, D = 4); kWide is
// F = 65536, D = 2 (five-digit file names). Every shape sets
// ClusterTableBlockSize to 32 (runs of 128 clusters) and keeps the small
// profile's 64 KiB bodies and 512-byte transfers.
//
// Roots: by default a fresh directory under /tmp (tmpfs is fine). A bench
// made with on_disk = true uses the disk-backed scratch of
// halvex/disk/hx_disk_test_util.h; on a machine whose /var/tmp is tmpfs its
// root() is empty and the test skips with skip_reason(). Direct I/O and
// allocation sizes need the real disk.
//
//   zn_cluster_body_tree_testing::Bench b(Shape::kSmall);
//   zn_cluster_body_tree* tree = b.open_tree();   // creates the directory
//   ...
//   b.close_tree();                                // or let the bench do it
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_TESTING_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "testsupport/scratch_dir.h"

namespace zn_cluster_body_tree_testing {

using zn_cluster_testing::Log;

enum class Shape {
  kSmall,    // F = 4, D = 3
  kDefault,  // F = 256, D = 4
  kWide,     // F = 65536, D = 2
};

inline void apply_shape(zn_settings* settings, Shape shape) {
  zn_settings_small_testing::apply(settings);
  zn_settings_set_integer(settings, ZN_SETTING_ClusterTableBlockSize, 32);
  switch (shape) {
    case Shape::kSmall:
      zn_settings_set_integer(settings, ZN_SETTING_ClusterTreeFurcation, 4);
      zn_settings_set_integer(settings, ZN_SETTING_ClusterTreeDepth, 3);
      break;
    case Shape::kDefault:
      break;
    case Shape::kWide:
      zn_settings_set_integer(settings, ZN_SETTING_ClusterTreeFurcation, 65536);
      zn_settings_set_integer(settings, ZN_SETTING_ClusterTreeDepth, 2);
      break;
  }
}

// The text of an error stack for a failed expectation; frees it.
inline std::string take_text(u64 es) {
  if (es == 0) return "";
  std::string text = std::string(es_text(es, 1)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

// Expects success; on failure shows the stack and frees it.
#define ZN_EXPECT_OK(expression) EXPECT_EQ(zn_cluster_body_tree_testing::take_text(expression), "")
#define ZN_ASSERT_OK(expression) ASSERT_EQ(zn_cluster_body_tree_testing::take_text(expression), "")

class Bench {
 public:
  explicit Bench(Shape shape = Shape::kSmall, bool on_disk = false) {
    file_initialise();
    apply_shape(settings_, shape);
    if (on_disk) {
      scratch_ = hx_disk_test::make_scratch();
    } else {
      std::string name = test_scratch::path("zn_body_tree_XXXXXX");
      if (mkdtemp(name.data()) != nullptr) scratch_ = name;
    }
    if (scratch_.empty()) return;
    root_ = scratch_ + "/store/";
    mkdir(root_.c_str(), 0755);
    const u64 es = hx_quarantine_create(nullptr, 0, (scratch_ + "/quarantine").c_str(), 1 << 30,
                                        HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine_);
    if (es != 0) es_free(es);
  }
  ~Bench() {
    close_tree();
    if (quarantine_ != nullptr) hx_quarantine_destroy(quarantine_);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    if (!scratch_.empty()) hx_disk_test::remove_tree(scratch_);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  static const char* skip_reason() {
    return "/var/tmp is not on a real disk; disk-backed body tree cases skipped";
  }

  // The store's root directory, ending in '/'; empty when no scratch could
  // be made (on_disk on a tmpfs machine): skip.
  const std::string& root() const { return root_; }
  const std::string& scratch() const { return scratch_; }
  std::string bodies() const { return root_ + "cluster_bodies/"; }

  zn_settings* settings() const { return settings_; }
  zn_states* states() const { return states_; }
  zn_statistics* statistics() const { return statistics_; }
  hx_quarantine* quarantine() const { return quarantine_; }
  log_object* log() const { return log_.get(); }
  Log& captured() { return log_; }
  i64 stat(u32 id) const { return zn_statistics_get(statistics_, id); }
  void set(u32 setting, i64 value) { zn_settings_set_integer(settings_, setting, value); }

  // Replaces the quarantine store by one allowing `events` events (0: every
  // event fails, code 50010). Before open.
  void limit_quarantine(i64 events) {
    if (quarantine_ != nullptr) hx_quarantine_destroy(quarantine_);
    quarantine_ = nullptr;
    const u64 es = hx_quarantine_create(nullptr, 0, (scratch_ + "/quarantine").c_str(), 1 << 30,
                                        events, &quarantine_);
    if (es != 0) es_free(es);
  }
  // Bytes the quarantine store holds.
  i64 quarantined() const { return hx_quarantine_get_disk_usage(quarantine_); }

  // Creates "cluster_bodies" and the tree; the tree stays the bench's.
  u64 open(zn_cluster_body_tree** out) {
    u64 es = zn_cluster_body_tree_create_directory(statistics_, log(), root_.c_str());
    if (es != 0) return es;
    return zn_cluster_body_tree_create(out, quarantine_, log(), settings_, states_, statistics_,
                                       root_.c_str());
  }
  // open, expecting success; nullptr after a failed expectation.
  zn_cluster_body_tree* open_tree() {
    close_tree();
    EXPECT_EQ(take_text(open(&tree_)), "");
    return tree_;
  }
  zn_cluster_body_tree* tree() const { return tree_; }
  void close_tree(bool sync = true) {
    if (tree_ == nullptr) return;
    EXPECT_EQ(take_text(zn_cluster_body_tree_destroy(tree_, log(), sync)), "");
    tree_ = nullptr;
  }

  // The body path of a cluster as the tree names it.
  std::string path(u32 cluster) const;

 private:
  zn_settings* settings_ = zn_settings_create();
  zn_states* states_ = zn_states_create();
  zn_statistics* statistics_ = zn_statistics_create();
  hx_quarantine* quarantine_ = nullptr;
  Log log_;
  std::string scratch_;
  std::string root_;
  zn_cluster_body_tree* tree_ = nullptr;
};

inline std::string Bench::path(u32 cluster) const {
  rope* r = zn_cluster_body_tree_get_path(tree_, cluster);
  std::string out = rope_cstr(r);
  rope_destroy(r);
  return out;
}

// Files and sizes on disk, by plain system calls (not the code under test).
inline bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
inline bool is_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline i64 file_size(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
inline zn_cluster_testing::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return zn_cluster_testing::Bytes(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const zn_cluster_testing::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zn_cluster_body_tree_testing

#endif
