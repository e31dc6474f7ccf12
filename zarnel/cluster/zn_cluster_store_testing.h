// A fake cluster store for the tests of what reads clusters through the
// cluster view (the retrieve fetch, the retrieve queue, the blocklet
// comparison of the BLOB tree): real clusters (zn_cluster, its blocklet
// tables, plain or LZJB bodies with their checks) held in memory, behind
// the cluster view's test seam (zn_cluster_view_seam_testing.h: a program
// including this links the target zarnel_view_fake_seam); the store floor's
// seam (store/zn_maint_seam_testing.h) puts its quarantine records and
// repair behind the quarantine and repair calls. For what needs its knobs;
// the rest runs on the real view. Header-only; a test registers it for its scope:
//
//   zn_cluster_testing::Pool pool;                  // settings, states, statistics
//   zn_cluster_store_testing::FakeClusterStore store(pool.settings(), pool.states(),
//                                                    pool.statistics());
//   zn_cluster_store_testing::Registered on(&store);  // the view's calls go to it
//   u32 c = store.add_cluster();                    // clusters from 1
//   auto b = store.add_blocklet(c, data);           // b.key is the partial hash
//
// What it is: clusters numbered from 1, each with its blocklet table (hash,
// lengths, input length, a reference count saturating as the cluster's
// does, flags); a body element plain or compressed by the pool's
// CompressionFunction (LZJB in zn_cluster_testing::Pool), checked on read by
// the cluster's own hash or block CRC. One holder per cluster: a check-out
// waits while another holds the cluster. The cluster table's flags per
// cluster (ZN_CLUSTER_TABLE_CORRUPT = 16). Verification is the
// cluster's own (zn_cluster_verify: damage rebuilds the header, the lost
// blocklet becoming a placeholder, and answers 6); repair puts back, from
// the second copy kept of every blocklet added, what is missing or a
// placeholder.
//
// Store clusters (zn_cluster_view_get_store_cluster): the one last handed
// out while idle and not released as full, else a new cluster; with
// matching, an idle cluster that already holds the hash comes back marked
// matched.
//
// Knobs (each waits until no holder has the cluster checked out): corrupt
// a blocklet's stored bytes, drop a blocklet (the cluster rebuilt without
// it), zero a count, fail the next check-outs of a cluster
// with a code, tolerate zero counts, and delay: a gate that holds a
// cluster's check-outs until the test opens it (wait_gated tells when one
// waits there). Counts of what was asked; the quarantine's records.
//
// Crash tests: with mirror_to(directory), each flush through the view
// (zn_cluster_view_flush) writes every changed cluster to
// "<directory>/cluster-%08u" through a temporary name and a rename, the
// file and the directory synced, all through the file layer's crash seam,
// a failure answering the store's code (10007, or 10014 for a full disk);
// load(directory) reads them back into an empty store.
//
// Thread safety: every entry takes the store's mutex; a checked-out cluster
// belongs to its holder until checked in. The knobs may be set from any
// thread.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_STORE_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_STORE_TESTING_H

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/cluster/zn_cluster_view_seam_testing.h"

struct zn_blocklet_quarantine;
struct zn_transaction;

namespace zn_cluster_store_testing {

using Bytes = std::vector<u8>;

// One blocklet as added: where it is and how to ask for it.
struct StoredBlocklet {
  u32 cluster = 0;  // from 1
  u32 index = 0;    // in the cluster's table when added
  u64 key = 0;      // the partial hash: the first 8 hash bytes, little-endian
  Bytes hash;       // the full hash, of the pool's hash width
  Bytes data;       // the plain data
};

// A record the quarantine took.
struct QuarantineRecord {
  u32 cluster = 0;
  u32 index = 0;
  std::string reason;
  std::string detail;
};

// What the store was asked.
struct StoreCounts {
  u64 check_outs = 0;      // successful ones
  u64 reads = 0;           // zn_cluster_view_read_blocklets calls
  u64 blocklets_read = 0;  // requests of those calls
  u64 verifies = 0;
  u64 repairs = 0;             // zn_repair_cluster_blocklets calls
  u64 blocklets_repaired = 0;  // put back by them
  u64 quarantines = 0;         // created
  u64 reports = 0;             // low-reference reports (each frees one)
  u64 flushes = 0;
  u64 drains = 0;  // zn_cluster_view_drain_queue calls
};

class FakeClusterStore final : public zn::cluster_view_fake {
 public:
  // Clusters of the pool whose settings, states and statistics are given
  // (the caller keeps them alive longer than the store).
  FakeClusterStore(zn_settings* settings, zn_states* states, zn_statistics* statistics)
      : settings_(settings), states_(states), statistics_(statistics) {}
  ~FakeClusterStore() override {
    for (auto& c : clusters_) zn_cluster_destroy(c.cluster);
  }
  FakeClusterStore(const FakeClusterStore&) = delete;
  FakeClusterStore& operator=(const FakeClusterStore&) = delete;

  // ------------------------------------------------------------ building

  // A new empty cluster; numbers run from 1.
  u32 add_cluster() {
    std::lock_guard<std::mutex> lock(mutex_);
    return add_cluster_locked();
  }

  // Adds a blocklet of `data` to `cluster` under the pool's hash (or the
  // given hash, for collision cases), compressed as the pool compresses.
  // Asserts when the cluster has no room ("Fake cluster is full.").
  StoredBlocklet add_blocklet(u32 cluster, const Bytes& data, u32 flags = 0,
                              u32 reference_count = 1, const Bytes& hash = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    Entry& e = idle(lock, cluster);
    StoredBlocklet b;
    b.cluster = cluster;
    b.data = data;
    b.hash = hash.empty() ? hash_of(data) : hash;
    b.key = hx_le_get64(b.hash.data());
    HX_ASSERT(add_to(e.cluster, b, flags, reference_count) == 1, "Fake cluster is full.");
    b.index = zn_cluster_get_blocklet_count(e.cluster) - 1;
    e.copies.push_back({b, flags, reference_count});
    e.changed = true;
    return b;
  }

  // The blocklet hash of the pool's hash function.
  Bytes hash_of(const Bytes& data) const {
    signature* s = sg_create(zn_settings_get_hash_function(settings_));
    Bytes out(sg_get_width(s));
    sg_whole(s, data.data(), data.size(), out.data());
    sg_destroy(s);
    return out;
  }

  // ------------------------------------------------------------ knobs

  // Flips bytes in the middle of the blocklet's stored element: its check
  // fails on the next read.
  void corrupt_bytes(u32 cluster, u32 index) {
    std::unique_lock<std::mutex> lock(mutex_);
    zn_cluster* c = idle(lock, cluster).cluster;
    zn_cluster_blocklet_entry be;
    zn_cluster_get_blocklet_entry(c, index, &be);
    u8* body = zn_cluster_body_get_data(zn_cluster_get_body(c));
    const u64 at = be.offset + be.serialised_length / 2;
    body[at] ^= 0xA5;
    body[at + 1] ^= 0x5A;
  }

  // Rebuilds the cluster without the blocklet `index` (the others from
  // their second copies, with their present counts and flags). Repair puts
  // it back.
  void drop_blocklet(u32 cluster, u32 index) {
    std::unique_lock<std::mutex> lock(mutex_);
    Entry& e = idle(lock, cluster);
    zn_cluster* old = e.cluster;
    zn_cluster_blocklet_entry gone;
    zn_cluster_get_blocklet_entry(old, index, &gone);
    zn_cluster* fresh = zn_cluster_create(cluster, true, settings_, states_);
    for (const Copy& copy : e.copies) {
      const i64 at = zn_cluster_find_blocklet(old, copy.blocklet.hash.data());
      if (at < 0 || static_cast<u32>(at) == index) continue;
      zn_cluster_blocklet_entry be;
      zn_cluster_get_blocklet_entry(old, static_cast<u32>(at), &be);
      add_to(fresh, copy.blocklet, copy.flags, be.reference_count);
    }
    zn_cluster_destroy(old);
    e.cluster = fresh;
    e.changed = true;
  }

  // Sets the blocklet's reference count to 0.
  void zero_count(u32 cluster, u32 index) {
    std::unique_lock<std::mutex> lock(mutex_);
    zn_cluster_set_reference_count(idle(lock, cluster).cluster, statistics_, nullptr, index, 0);
  }

  // The next `times` check-outs of the cluster fail with `code`.
  void fail_check_out(u32 cluster, u32 code, u32 times = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entry(cluster);
    e.fail_code = code;
    e.fail_times = times;
  }

  // Delay: check-outs of the cluster wait at a gate until open_gate.
  void close_gate(u32 cluster) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry(cluster).gated = true;
  }
  void open_gate(u32 cluster) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry(cluster).gated = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` check-outs wait at the cluster's gate.
  void wait_gated(u32 cluster, u32 count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entry(cluster).waiting_at_gate >= count; });
  }

  void set_table_flags(u32 cluster, u32 flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry(cluster).table_flags = flags;
  }
  void set_tolerate_zero_references(bool tolerate) {
    std::lock_guard<std::mutex> lock(mutex_);
    tolerate_zero_ = tolerate;
  }

  // ------------------------------------------------------------ inspection

  StoreCounts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  std::vector<QuarantineRecord> quarantined() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quarantined_;
  }
  u32 cluster_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<u32>(clusters_.size());
  }
  // The current table entry of a blocklet, found by its hash; false when
  // the cluster no longer holds it.
  bool find(const StoredBlocklet& b, zn_cluster_blocklet_entry* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    zn_cluster* c = clusters_.at(b.cluster - 1).cluster;
    const i64 at = zn_cluster_find_blocklet(c, b.hash.data());
    if (at < 0) return false;
    zn_cluster_get_blocklet_entry(c, static_cast<u32>(at), out);
    return true;
  }

  // ------------------------------------------------------------ crash tests

  // Each flush then writes the changed clusters to `directory` (which
  // exists).
  void mirror_to(const std::string& directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    mirror_ = directory;
  }
  // Reads every "cluster-%08u" file of `directory` back, numbers from 1
  // without gaps, into an empty store; every blocklet with data is read
  // once, to be kept as its second copy. Code 6 for a file that does not
  // read back as a cluster (its digests, its body, a blocklet's check).
  u64 load(const std::string& directory, log_object* log) {
    std::lock_guard<std::mutex> lock(mutex_);
    HX_ASSERT(clusters_.empty(), "Load into an empty fake cluster store.");
    for (u32 n = 1;; n++) {
      const std::string path = file_of(directory, n);
      bool exists = false;
      if (u64 error = file_exists(path.c_str(), &exists)) return error;
      if (!exists) return 0;
      rope* bytes = rope_create_length(0);
      u64 error = file_read_into_rope(path.c_str(), FILE_BINARY, bytes);
      if (error == 0) error = restore(n, rope_data(bytes), rope_length(bytes), log);
      rope_destroy(bytes);
      if (error != 0) return error;
    }
  }

  // ------------------------------------------------------------ the view (a seam fake)

  u64 check_out(zn_cluster_view*, log_object*, u32 number, u32, zn_cluster** out) override {
    *out = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (number == 0 || number > clusters_.size())
      return es_create(ZN_ERROR_CORRUPTION, "Cluster %u does not exist.", number);
    Entry& e = clusters_[number - 1];
    if (e.gated) {
      e.waiting_at_gate++;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !e.gated; });
      e.waiting_at_gate--;
    }
    if (e.fail_times > 0) {
      e.fail_times--;
      return es_create(e.fail_code, "Fake check-out failure of cluster %u.", number);
    }
    changed_.wait(lock, [&] { return !e.held; });
    e.held = true;
    counts_.check_outs++;
    *out = e.cluster;
    return 0;
  }

  u64 check_in(zn_cluster_view*, zn_cluster* cluster, u32) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Entry& e = entry(zn_cluster_get_number(cluster));
      HX_ASSERT(e.held && e.cluster == cluster, "Cluster %u is not checked out.",
                zn_cluster_get_number(cluster));
      e.held = false;
      if (zn_cluster_is_modified(cluster)) e.changed = true;
    }
    changed_.notify_all();
    return 0;
  }

  u64 read_blocklets(zn_cluster_view*, log_object* log, zn_cluster* cluster, hx_compress_set set,
                     zn_cluster_context* context, zn_cluster_blocklet_request* requests,
                     u32 count) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counts_.reads++;
      counts_.blocklets_read += count;
    }
    // The holder owns the cluster: read it outside the store's mutex.
    return zn_cluster_get_blocklets_data(cluster, log, set, context, requests, count);
  }

  // Damage found is success with *corrupt set, as the real view answers.
  u64 verify_cluster(zn_cluster_view*, log_object* log, zn_cluster_context* context,
                     zn_cluster* cluster, u32, bool* corrupt) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counts_.verifies++;
    }
    u64 es = zn_cluster_verify(cluster, log, context, true);
    const bool damaged = es != 0 && es_code(es) == ZN_ERROR_CORRUPTION;
    if (damaged) {
      es_free(es);
      es = 0;
    }
    if (corrupt != nullptr) *corrupt = damaged;
    return es;
  }

  // Store clusters: with `match`, the first idle cluster holding the hash;
  // else the last cluster handed out for storing while it is idle and not
  // released, else a new cluster. Room is the caller's to check: a full
  // cluster is released and the next call makes a new one.
  u64 get_store_cluster(zn_cluster_view*, log_object*, const zn_blocklet_hash* hash, bool match,
                        zn_cluster** out, bool* matched) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *matched = false;
    u32 number = 0;
    if (match)
      for (const Entry& e : clusters_)
        if (!e.held && zn_cluster_find_blocklet(e.cluster, hash->bytes) >= 0) {
          number = zn_cluster_get_number(e.cluster);
          *matched = true;
          break;
        }
    if (number == 0 && store_cluster_ != 0 && !entry(store_cluster_).held &&
        !entry(store_cluster_).released)
      number = store_cluster_;
    if (number == 0) number = add_cluster_locked();
    if (!*matched) store_cluster_ = number;
    Entry& e = entry(number);
    e.held = true;
    counts_.check_outs++;
    *out = e.cluster;
    return 0;
  }
  u64 release_cluster(zn_cluster_view* view, log_object*, zn_cluster* cluster) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry(zn_cluster_get_number(cluster)).released = true;
    }
    return check_in(view, cluster, 0);
  }

  // Nothing waits in a queue here: a flush writes at once.
  u64 drain_queue(zn_cluster_view*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.drains++;
    return 0;
  }

  u32 get_highest_cluster_number(zn_cluster_view*) override { return cluster_count(); }

  bool tolerates_zero_references(zn_cluster_view*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return tolerate_zero_;
  }

  u64 get_cluster_table_flag(zn_cluster_view*, u32 number, u32 flags, bool all,
                             bool* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const u32 set = entry(number).table_flags & flags;
    *out = all ? set == flags : set != 0;
    return 0;
  }

  u64 flush(zn_cluster_view*, log_object*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.flushes++;
    if (mirror_.empty()) return 0;
    for (u32 n = 1; n <= clusters_.size(); n++) {
      Entry& e = clusters_[n - 1];
      if (!e.changed) continue;
      if (u64 error = write_mirror(n, e.cluster)) return error;
      e.changed = false;
    }
    return 0;
  }

  // ------------------------------------------------------------ quarantine, repair

  // What the store-level seam (store/zn_maint_seam_testing.h) sends here:
  // the quarantine's calls, its handles this store's own, recording what
  // it is told (the detail taken, as the quarantine takes it).
  u64 quarantine_create(zn_transaction* transaction, zn_blocklet_quarantine** out) {
    HX_ASSERT(transaction != nullptr, "Must supply started transaction object.");
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.quarantines++;
    *out = reinterpret_cast<zn_blocklet_quarantine*>(new QuarantineHandle{this});
    return 0;
  }

  void quarantine_record(zn_blocklet_quarantine* quarantine, u32 cluster, u32 index,
                         const char* reason, rope* detail) {
    HX_ASSERT(handle(quarantine)->store == this, "Not a quarantine of this store.");
    std::lock_guard<std::mutex> lock(mutex_);
    quarantined_.push_back(
        {cluster, index, reason,
         detail ? std::string(reinterpret_cast<const char*>(rope_data(detail)), rope_length(detail))
                : std::string()});
    handle(quarantine)->records++;
    if (detail != nullptr) rope_destroy(detail);
  }

  bool quarantine_has_records(zn_blocklet_quarantine* quarantine) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handle(quarantine)->records != 0;
  }

  void quarantine_report(zn_blocklet_quarantine* quarantine) {
    delete handle(quarantine);
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.reports++;
  }

  // Puts back every blocklet of the cluster's second copies that is
  // missing (added again, with its flags and count) or a placeholder
  // (repaired in place). *status: how many were put back. Waits while the
  // cluster is held.
  u64 repair_cluster_blocklets(u32 number, u32* status, log_object* log) {
    std::unique_lock<std::mutex> lock(mutex_);
    counts_.repairs++;
    if (number == 0 || number > clusters_.size())
      return es_create(ZN_ERROR_CORRUPTION, "Cluster %u does not exist.", number);
    Entry& e = clusters_[number - 1];
    changed_.wait(lock, [&] { return !e.held; });
    u32 repaired = 0;
    for (const Copy& copy : e.copies) {
      const StoredBlocklet& b = copy.blocklet;
      const i64 present = zn_cluster_find_blocklet(e.cluster, b.hash.data());
      if (present < 0) {
        if (add_to(e.cluster, b, copy.flags, copy.reference_count) == 1) repaired++;
        continue;
      }
      zn_cluster_blocklet_entry be;
      zn_cluster_get_blocklet_entry(e.cluster, static_cast<u32>(present), &be);
      if ((be.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) == 0) continue;
      i64 index = present;
      bool done = false;
      zn_cluster_repair_blocklet_by_hash(e.cluster, log, &index, b.hash.data(), b.data.data(),
                                         static_cast<u32>(b.data.size()), &done);
      if (done) repaired++;
    }
    counts_.blocklets_repaired += repaired;
    if (status != nullptr) *status = repaired;
    e.changed = true;
    return 0;
  }

 private:
  struct Copy {
    StoredBlocklet blocklet;  // as added
    u32 flags;                // as added
    u32 reference_count;      // as added
  };
  struct Entry {
    zn_cluster* cluster = nullptr;  // owned; complete
    std::vector<Copy> copies;       // second copies of what was added
    bool held = false;              // checked out
    bool changed = false;           // since the last mirror write
    bool gated = false;             // check-outs wait at the gate
    u32 waiting_at_gate = 0;
    u32 fail_code = 0;
    u32 fail_times = 0;
    u32 table_flags = 0;
    bool released = false;  // closed as full: never a store cluster again
  };
  struct QuarantineHandle {
    FakeClusterStore* store;
    u64 records = 0;  // recorded through it
  };

  static QuarantineHandle* handle(zn_blocklet_quarantine* q) {
    return reinterpret_cast<QuarantineHandle*>(q);
  }

  u32 add_cluster_locked() {
    Entry e;
    e.cluster = zn_cluster_create(static_cast<u32>(clusters_.size() + 1), true, settings_, states_);
    e.changed = true;
    clusters_.push_back(std::move(e));
    return static_cast<u32>(clusters_.size());
  }

  Entry& entry(u32 number) {
    HX_ASSERT(number >= 1 && number <= clusters_.size(), "No fake cluster %u.", number);
    return clusters_[number - 1];
  }
  // The entry once no holder has it checked out: the knobs and additions
  // change a cluster only between holders.
  Entry& idle(std::unique_lock<std::mutex>& lock, u32 number) {
    Entry& e = entry(number);
    changed_.wait(lock, [&] { return !e.held; });
    return e;
  }
  const Entry& entry(u32 number) const {
    HX_ASSERT(number >= 1 && number <= clusters_.size(), "No fake cluster %u.", number);
    return clusters_[number - 1];
  }

  u32 add_to(zn_cluster* cluster, const StoredBlocklet& b, u32 flags, u32 reference_count) {
    return zn_cluster_add_blocklet(cluster, statistics_, ZN_CLUSTER_OWN_COMPRESSION, b.data.data(),
                                   static_cast<u32>(b.data.size()), static_cast<u32>(b.data.size()),
                                   b.hash.data(), flags, reference_count, nullptr);
  }

  static std::string file_of(const std::string& directory, u32 number) {
    char name[32];
    std::snprintf(name, sizeof name, "cluster-%08u", number);
    return directory + "/" + name;
  }

  // The mirror file: u32 record length, the header record, then the body
  // up to its length, little-endian words.
  u64 write_mirror(u32 number, zn_cluster* cluster) {
    const u64 record_size = zn_cluster_blocklets_get_record_size(settings_, states_) - 64;
    const u64 body_length = zn_cluster_get_body_length(cluster);
    Bytes bytes(4 + record_size + body_length);
    hx_le_put32(bytes.data(), static_cast<u32>(record_size));
    zn_cluster_serialise_header(cluster, bytes.data() + 4);
    std::memcpy(bytes.data() + 4 + record_size,
                zn_cluster_body_get_data(zn_cluster_get_body(cluster)), body_length);
    const std::string path = file_of(mirror_, number);
    const std::string temporary = path + ".tmp";
    u64 error = file_write_path(temporary.c_str(), FILE_BINARY | FILE_TRUNC, true, bytes.data(),
                                bytes.size(), nullptr);
    if (error == 0)
      error = file_rename(temporary.c_str(), temporary.size(), path.c_str(), path.size(), FT_FILE);
    if (error == 0) error = file_sync_parent_directory(path.c_str());
    // Cluster files are the store's own: their failures answer the store's
    // codes (10014 for a full disk, which rolls a store back; 10007 for
    // the rest), as the counting wrappers give them.
    return zn_wrap_set_error_number(error, 1);
  }

  u64 restore(u32 number, const u8* bytes, u64 length, log_object* log) {
    const u64 record_size = zn_cluster_blocklets_get_record_size(settings_, states_) - 64;
    const char* failed = nullptr;
    if (length < 4 || hx_le_get32(bytes) != record_size || length < 4 + record_size ||
        zn_cluster_verify_header_record(settings_, states_, log, bytes + 4, &failed) != number)
      return es_create(ZN_ERROR_CORRUPTION, "Fake cluster file %u is damaged.", number);
    zn_cluster* cluster = zn_cluster_create(number, false, settings_, states_);
    u64 error = zn_cluster_load_header(cluster, log, bytes + 4);
    zn_cluster_body* body = nullptr;
    if (error == 0)
      error = zn_cluster_body_create_sized(log, "fake cluster store",
                                           zn_cluster_body_get_allocation_size(settings_), &body);
    if (error == 0)
      error = zn_cluster_body_set_content(body, log, "fake cluster store", bytes + 4 + record_size,
                                          length - 4 - record_size);
    if (error == 0) {
      error = zn_cluster_complete(cluster, log, statistics_, body, false, nullptr);
      if (error == 0) body = nullptr;
    }
    if (body != nullptr) zn_cluster_body_destroy(body);
    if (error != 0) {
      zn_cluster_destroy(cluster);
      return error;
    }
    Entry e;
    e.cluster = cluster;
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(cluster); i++) {
      zn_cluster_blocklet_entry be;
      zn_cluster_get_blocklet_entry(cluster, i, &be);
      Copy copy;
      copy.blocklet.cluster = number;
      copy.blocklet.index = i;
      copy.blocklet.hash.assign(be.hash.bytes, be.hash.bytes + be.hash.width);
      copy.blocklet.key = hx_le_get64(be.hash.bytes);
      copy.blocklet.data.resize(be.length);
      if ((be.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) continue;  // nothing to copy
      if (u64 read = zn_cluster_get_blocklet_data(cluster, log, nullptr, i,
                                                  copy.blocklet.data.data(), be.length)) {
        zn_cluster_destroy(cluster);
        return read;
      }
      copy.flags = be.flags & (ZN_BLOCKLET_FLAG_META_DATA);
      copy.reference_count = be.reference_count;
      e.copies.push_back(std::move(copy));
    }
    clusters_.push_back(std::move(e));
    return 0;
  }

  zn_settings* settings_;            // the pool's; not owned
  zn_states* states_;                // the pool's; not owned
  zn_statistics* statistics_;        // the pool's; not owned
  mutable std::mutex mutex_;         // guards everything below
  std::condition_variable changed_;  // a check-in, a gate opened, a waiter at a gate
  // Cluster n at n - 1. A deque: a check-out waiting for its cluster
  // holds a reference to the entry while another thread adds a cluster,
  // which would move a vector's entries under it.
  std::deque<Entry> clusters_;
  u32 store_cluster_ = 0;  // the last one handed out for storing, 0 none
  StoreCounts counts_;
  std::vector<QuarantineRecord> quarantined_;
  bool tolerate_zero_ = false;
  std::string mirror_;  // "" no mirror
};

// Registers a store behind the cluster view's seam for one scope (the
// store-level seam adds its quarantine and repair: store/zn_maint_seam_testing.h).
class Registered {
 public:
  explicit Registered(FakeClusterStore* store) : cluster_(store) {}

 private:
  zn::scoped_seam_fake<zn::cluster_view_fake> cluster_;
};

}  // namespace zn_cluster_store_testing

#endif
