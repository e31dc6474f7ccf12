// A header log store for tests that run it in forked children and reopen
// what they left (the crash runs, the fuzzing of open, the golden log):
// plain calls only, no gtest checks inside, so a child may use it. The
// small profile of the header log (2 KiB entries: L 128, K 32, B 32, a
// capacity of at least 64) over the F = 4, D = 3 body tree (64 clusters),
// in memory-backed scratch (/dev/shm, else /tmp): only what reaches the
// files matters, and the crash harness builds power-cut images itself.
// Entries are built from the record layout with OpenSSL's MD5
// (zn_cluster_record_testing.h), never by the log: the integrity tag of
// each carries a version number the tests follow. Header-only; tests
// include it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_CRASH_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_CRASH_TESTING_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/cluster/zn_cluster_record_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_cluster_header_log_crash_testing {

using Bytes = std::vector<u8>;

// The text of an error stack (freed), "" for success.
inline std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string text = std::string(es_text(es, 1)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

class Store {
 public:
  Store() {
    file_initialise();
    zn_settings_small_testing::apply(settings_);
    zn_settings_small_testing::apply_cluster_header_log(settings_);
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeFurcation, 4);
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeDepth, 3);
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string templ = std::string(base) + "/zn_chl_XXXXXX";
      if (mkdtemp(templ.data()) != nullptr) {
        scratch_ = templ;
        break;
      }
    }
    directory_ = scratch_ + "/store";
    root_ = directory_ + "/";
    const u64 es = hx_quarantine_create(nullptr, 0, (scratch_ + "/quarantine").c_str(), 1 << 30,
                                        HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine_);
    if (es != 0) es_free(es);
  }
  ~Store() {
    close();
    if (quarantine_ != nullptr) hx_quarantine_destroy(quarantine_);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    if (!scratch_.empty()) hx_disk_test::remove_tree(scratch_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store directory without and with its trailing '/'.
  const std::string& directory() const { return directory_; }
  const std::string& root() const { return root_; }
  zn_settings* settings() const { return settings_; }
  zn_states* states() const { return states_; }
  zn_statistics* statistics() const { return statistics_; }
  log_object* log() const { return log_.get(); }
  zn_cluster_testing::Log& captured() { return log_; }
  zn_cluster_header_log* header_log() const { return header_log_; }
  zn_cluster_pool* pool() const { return pool_; }
  i64 stat(u32 id) const { return zn_statistics_get(statistics_, id); }
  i64 state(u32 id) const { return zn_states_get(states_, id); }
  void set_state(u32 id, i64 value) { zn_states_set(states_, id, value); }
  void set(u32 setting, i64 value) { zn_settings_set_integer(settings_, setting, value); }

  // A fresh store: the directory emptied, fresh states, the body tree's
  // directory and the log made, bodies prepared up to `clusters`.
  u64 make(u32 clusters) {
    close();
    hx_disk_test::remove_tree(directory_);
    mkdir(directory_.c_str(), 0755);
    zn_states_destroy(states_);
    states_ = zn_states_create();
    u64 es = zn_cluster_body_tree_create_directory(statistics_, log(), root_.c_str());
    if (es == 0)
      es = zn_cluster_header_log_create(statistics_, settings_, states_, log(), root_.c_str());
    if (es == 0) es = open_tree();
    if (es == 0 && clusters > 0) es = zn_cluster_body_tree_prepare(tree_, log(), clusters);
    close();
    return es;
  }

  // Opens the body tree, the pool and the log.
  u64 open() {
    u64 es = open_tree();
    if (es == 0 && pool_ == nullptr)
      es = zn_cluster_pool_create(settings_, states_, 8, log(), &pool_);
    if (es == 0)
      es = zn_cluster_header_log_open(tree_, pool_, quarantine_, log(), settings_, states_,
                                      statistics_, root_.c_str(), &header_log_);
    return es;
  }
  // Destroys what is open; the first failure.
  u64 close() {
    u64 es = 0;
    if (header_log_ != nullptr) es = zn_cluster_header_log_destroy(header_log_, log());
    header_log_ = nullptr;
    if (tree_ != nullptr) {
      const u64 e = zn_cluster_body_tree_destroy(tree_, log(), false);
      if (es == 0)
        es = e;
      else if (e != 0)
        es_free(e);
    }
    tree_ = nullptr;
    if (pool_ != nullptr) zn_cluster_pool_destroy(pool_, log());
    pool_ = nullptr;
    return es;
  }

  // An entry of cluster `cluster` at version `version` (its integrity
  // tag), bytes 0-63 zero: a record with no blocklets, as the layout makes
  // it.
  Bytes entry(u32 cluster, u32 version) const {
    zn_cluster_record_testing::Record r;
    r.number = cluster;
    r.integrity_tag = version;
    r.write_count = version;
    return zn_cluster_record_testing::encode(
        zn_cluster_record_testing::layout_of(settings_, states_), r);
  }

 private:
  u64 open_tree() {
    if (tree_ != nullptr) return 0;
    return zn_cluster_body_tree_create(&tree_, quarantine_, log(), settings_, states_, statistics_,
                                       root_.c_str());
  }

  zn_settings* settings_ = zn_settings_create();
  zn_states* states_ = zn_states_create();
  zn_statistics* statistics_ = zn_statistics_create();
  hx_quarantine* quarantine_ = nullptr;
  zn_cluster_testing::Log log_;
  std::string scratch_, directory_, root_;
  zn_cluster_body_tree* tree_ = nullptr;
  zn_cluster_pool* pool_ = nullptr;
  zn_cluster_header_log* header_log_ = nullptr;
};

// The version a loaded entry carries (its record's integrity tag).
inline u32 version_of(const u8* entry) {
  return u32{entry[72]} | u32{entry[73]} << 8 | u32{entry[74]} << 16 | u32{entry[75]} << 24;
}

}  // namespace zn_cluster_header_log_crash_testing

#endif
