// Test support for the administration transactions: a scriptable fake
// maintenance port that records every call, a fake engine session that
// hands it out (or answers 7 as an engine without maintenance does), and
// a server half run in a loop on the server end of a connected transaction
// package while the test drives the client end (or a connected client, the
// remote session's, drives it). Header-only, for tests
// and benchmarks.
//
// Thread safety: the port's record and script are guarded by its mutex,
// since a server half calls the port on the server thread (and Verify2 on
// a thread of its own) while the test reads the record; a test scripts the
// port before it starts the server half.
#ifndef ZARNEL_ADMIN_ZN_ADMIN_TESTING_H
#define ZARNEL_ADMIN_ZN_ADMIN_TESTING_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"

namespace zn_admin_testing {

using zn_session_testing::CapturedLog;
using zn_session_testing::text_of;

// One call the port saw: its method name, its numbers in argument order
// (flags as 0/1) and its byte arguments (a tag, a cluster list as text).
struct Call {
  std::string method;
  std::vector<u64> numbers;
  std::string bytes;
};

// A scripted error: code 0 for none.
struct Scripted {
  u32 code = 0;
  std::string text;
};

class FakeMaintenance;

// The BLOB report cursor of the fake: the scripted rows from the first
// whose tag is not below the start tag.
class FakeBlobReport final : public zn::blob_report_port {
 public:
  FakeBlobReport(std::vector<zn::blob_report_row> rows, u64 fail_at, Scripted failure)
      : rows_(std::move(rows)), fail_at_(fail_at), failure_(std::move(failure)) {}
  u64 next(zn::blob_report_row* row, bool* end) override {
    if (fail_at_ != 0 && at_ + 1 == fail_at_)
      return es_create(failure_.code, "%s", failure_.text.c_str());
    if (at_ >= rows_.size()) {
      *end = true;
      return 0;
    }
    *end = false;
    *row = rows_[at_++];
    row->position = at_;
    return 0;
  }
  void destroy() override { delete this; }

 private:
  std::vector<zn::blob_report_row> rows_;
  u64 at_ = 0;
  u64 fail_at_;  // 1-based row whose next fails; 0: none
  Scripted failure_;
};

// The query iterator of the fake: the scripted records from the first
// whose tag is not below the start tag, then the end record.
class FakeQueryIterator final : public zn::query_iterator_port {
 public:
  FakeQueryIterator(std::vector<zn::blob_attributes> rows, u64 fail_at, Scripted failure)
      : rows_(std::move(rows)), fail_at_(fail_at), failure_(std::move(failure)) {}
  u64 next(log_object*, zn::blob_attributes* out) override {
    *out = zn::blob_attributes{};
    if (fail_at_ != 0 && at_ + 1 == fail_at_)
      return es_create(failure_.code, "%s", failure_.text.c_str());
    if (at_ < rows_.size()) *out = rows_[at_++];
    return 0;
  }
  void destroy() override { delete this; }

 private:
  std::vector<zn::blob_attributes> rows_;
  u64 at_ = 0;
  u64 fail_at_;  // 1-based record whose next fails; 0: none
  Scripted failure_;
};

class FakeMaintenance final : public zn::maintenance_port {
 public:
  FakeMaintenance() = default;

  // ---- the script (set before the server half runs)

  // An error for a method by its name ("compact_start", "delete_blob", ...).
  void fail(const std::string& method, u32 code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[method] = Scripted{code, text};
  }
  u32 highest = 1000;  // highest_cluster's answer
  // Compaction: the batch count start hands out, the figures, and the batch
  // after which compact_run reports finished (0: never).
  u32 batch_count = 4;
  zn::compact_figures figures{};
  u32 finish_after = 0;
  // Deletion: the operation statistics handed back (valid with these
  // figures when `statistics_valid`).
  bool statistics_valid = true;
  u64 statistics_input = 4096;
  // Liberation and verification answers.
  zn::liberation_status liberation{};
  u32 verify_status = 0;
  u32 blob_valid = 1;
  // A verify_repository that blocks until "Cancel Transaction" is "TRUE"
  // on the observe object it was handed, then answers 10017 as the store's
  // progress check does. `blocked()` waits until it has begun.
  bool verify_blocks = false;
  // Reports: a hook that fills the report, the description, the rows of
  // the BLOB report cursor (position set by the cursor) and a row whose
  // next fails with `blob_report_failure` (1-based, 0: none).
  std::function<u64(u32 kind, zn_report* report)> report_filler;
  zn::store_description description{};
  std::vector<zn::blob_report_row> blob_rows;
  u64 blob_report_fail_at = 0;
  Scripted blob_report_failure{10017, "Transaction has been canceled."};
  // The query iterator's records (in tag order) and a record whose next
  // fails with `query_failure` (1-based, 0: none).
  std::vector<zn::blob_attributes> query_rows;
  u64 query_fail_at = 0;
  Scripted query_failure{10017, "Transaction has been canceled."};
  // Dumps: a hook that writes to the context (default: nothing, 0).
  std::function<u64(zn_dump_context*, const zn::dump_request&)> dumper;
  // The tag width delete_blob and verify_blob record (the session's).
  u64 tag_width = 20;

  // ---- the record

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The method names in call order, joined by spaces ("" for none).
  std::string methods() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const Call& c : calls_) s += (s.empty() ? "" : " ") + c.method;
    return s;
  }
  // The last call of `method` (an empty Call when none).
  Call last(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
      if (it->method == method) return *it;
    return Call{};
  }
  int count(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Call& c : calls_) n += c.method == method;
    return n;
  }
  int destroys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroys_;
  }
  int batches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  hx_observe_t* observe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return observe_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    batches_ = 0;
    destroys_ = 0;
  }
  // Waits (bounded, 30 s) until a blocking verify has begun.
  bool blocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return entered_.wait_for(lock, std::chrono::seconds(30), [&] { return in_verify_; });
  }

  // ---- the port

  void set_observe(hx_observe_t* observe) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observe_ = observe;
    calls_.push_back({"set_observe", {observe != nullptr}, ""});
  }
  u64 highest_cluster(u32* out) override {
    if (u64 es = record("highest_cluster", {})) return es;
    *out = highest;
    return 0;
  }
  u64 compact_start(u32 flags, log_object*, u32* out) override {
    if (u64 es = record("compact_start", {flags})) return es;
    *out = batch_count;
    return 0;
  }
  u64 compact_run(u32 count, bool* finished) override {
    if (u64 es = record("compact_run", {count})) return es;
    std::lock_guard<std::mutex> lock(mutex_);
    batches_++;
    *finished = finish_after != 0 && batches_ >= static_cast<int>(finish_after);
    return 0;
  }
  u64 compact_figures(zn::compact_figures* out) override {
    if (u64 es = record("compact_figures", {})) return es;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = figures;
    return 0;
  }
  u64 compact_stop() override { return record("compact_stop", {}); }
  u64 defrag_sub_tree(log_object*, u32 sub_tree) override {
    return record("defrag_sub_tree", {sub_tree});
  }
  u64 delete_blob(log_object*, const u8* tag, const zn::delete_options& o,
                  zn_operation_statistics* statistics) override {
    if (u64 es = record("delete_blob", {o.amount, o.no_compaction, o.wait},
                        std::string(reinterpret_cast<const char*>(tag), tag_width)))
      return es;
    if (statistics && statistics_valid) {
      statistics->valid = true;
      statistics->input = statistics_input;
    }
    return 0;
  }
  u64 flush(log_object*, u32 mask, bool empty) override { return record("flush", {mask, empty}); }
  u64 liberate_start(log_object*, const u32* clusters, u64 count, bool verify_only) override {
    return record("liberate_start", {count, verify_only}, list_text(clusters, count));
  }
  u64 liberate_status(zn::liberation_status* out) override {
    if (u64 es = record("liberate_status", {})) return es;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = liberation;
    return 0;
  }
  u64 liberate_cancel() override { return record("liberate_cancel", {}); }
  u64 liberate_wait(log_object*) override { return record("liberate_wait", {}); }
  u64 verify_repository(log_object*, u32 actions, bool skip_compact, const u32* clusters, u64 count,
                        u32* status) override {
    if (u64 es =
            record("verify_repository", {actions, skip_compact, count}, list_text(clusters, count)))
      return es;
    if (verify_blocks) return wait_for_cancel();
    *status = verify_status;
    return 0;
  }
  u64 verify_blob(log_object*, const u8* tag, u32* valid) override {
    if (u64 es =
            record("verify_blob", {}, std::string(reinterpret_cast<const char*>(tag), tag_width)))
      return es;
    *valid = blob_valid;
    return 0;
  }
  u64 verify_cluster(log_object*, u32 actions, u32 cluster, bool wait, u32* status) override {
    if (u64 es = record("verify_cluster", {actions, cluster, wait})) return es;
    *status = verify_status;
    return 0;
  }
  u64 generate_report(log_object*, u32 kind, zn_report* report) override {
    if (u64 es = record("generate_report", {kind})) return es;
    return report_filler ? report_filler(kind, report) : 0;
  }
  u64 describe(zn::store_description* out) override {
    if (u64 es = record("describe", {})) return es;
    *out = description;
    return 0;
  }
  u64 create_blob_report(log_object*, const u8* start_tag, zn::blob_report_port** out) override {
    const std::string start =
        start_tag ? std::string(reinterpret_cast<const char*>(start_tag), tag_width) : "";
    if (u64 es = record("create_blob_report", {start_tag != nullptr}, start)) return es;
    std::vector<zn::blob_report_row> rows;
    for (const zn::blob_report_row& r : blob_rows)
      if (start.empty() || std::string(reinterpret_cast<const char*>(r.tag), r.tag_width) >= start)
        rows.push_back(r);
    *out = new FakeBlobReport(std::move(rows), blob_report_fail_at, blob_report_failure);
    return 0;
  }
  u64 create_query_iterator(log_object*, const u8* start_tag,
                            zn::query_iterator_port** out) override {
    const std::string start =
        start_tag ? std::string(reinterpret_cast<const char*>(start_tag), tag_width) : "";
    if (u64 es = record("create_query_iterator", {start_tag != nullptr}, start)) return es;
    std::vector<zn::blob_attributes> rows;
    for (const zn::blob_attributes& r : query_rows)
      if (start.empty() || std::string(reinterpret_cast<const char*>(r.tag), r.tag_length) >= start)
        rows.push_back(r);
    *out = new FakeQueryIterator(std::move(rows), query_fail_at, query_failure);
    return 0;
  }
  u64 dump(zn_dump_context* context, const zn::dump_request& r) override {
    if (u64 es =
            record("dump", {r.type, r.number, r.flag0, r.flag1, r.data_length, r.cluster_count},
                   std::string(reinterpret_cast<const char*>(r.data), r.data_length) +
                       list_text(r.clusters, r.cluster_count)))
      return es;
    return dumper ? dumper(context, r) : 0;
  }
  // The test owns the fake: destroy only counts.
  void destroy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    destroys_++;
  }

  // A query record with `tag` and figures derived from `n`.
  static zn::blob_attributes attributes(const std::string& tag, u64 n) {
    zn::blob_attributes a;
    a.tag_length = static_cast<u32>(tag.size());
    std::memcpy(a.tag, tag.data(), tag.size());
    a.reference_count = static_cast<u32>(n % 7 + 1);
    a.length = n * 4096 + 0x100000000ull;
    a.flags = static_cast<u32>(n % 3);
    a.unique_clusters = static_cast<u32>(n % 11);
    a.lowest_cluster = static_cast<u32>(n);
    a.highest_cluster = static_cast<u32>(n + 9);
    a.value = -1;
    return a;
  }

  // A row of the BLOB report cursor with `tag` and figures derived from `n`.
  static zn::blob_report_row row(const std::string& tag, u64 n) {
    zn::blob_report_row r;
    r.sequence = n;
    r.blob_references = static_cast<u32>(n % 7 + 1);
    r.blocklet_references = static_cast<u32>(n % 5);
    r.length = n * 4096;
    r.blocklets = n;
    r.flags = 0;
    r.tag_width = static_cast<u32>(tag.size());
    std::memcpy(r.tag, tag.data(), tag.size());
    return r;
  }

 private:
  u64 record(const char* method, std::vector<u64> numbers, std::string bytes = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({method, std::move(numbers), std::move(bytes)});
    auto it = script_.find(method);
    if (it == script_.end() || it->second.code == 0) return 0;
    return es_create(it->second.code, "%s", it->second.text.c_str());
  }
  static std::string list_text(const u32* clusters, u64 count) {
    std::string s;
    for (u64 i = 0; clusters && i < count; i++) s += (i ? "," : "") + std::to_string(clusters[i]);
    return s;
  }
  // Polls the observe object as the store's progress check does between
  // its steps; bounded so a test that never cancels fails instead of hanging.
  u64 wait_for_cancel() {
    hx_observe_t* observe;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_verify_ = true;
      observe = observe_;
    }
    entered_.notify_all();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (observe) {
        hx_observe_pair pair;
        hx_observe_get(observe, ZN_PROGRESS_CANCEL_KEY, 0, &pair);
        if (std::strcmp(pair.value, ZN_PROGRESS_CANCEL_VALUE) == 0)
          return es_create(ZN_ERROR_CANCELLED, "Transaction has been canceled.");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return es_create(ZN_ERROR_INTERNAL, "Fake verify was never cancelled.");
  }

  mutable std::mutex mutex_;
  std::condition_variable entered_;
  std::map<std::string, Scripted> script_;
  std::vector<Call> calls_;
  hx_observe_t* observe_ = nullptr;
  int batches_ = 0;
  int destroys_ = 0;
  bool in_verify_ = false;
};

// An engine session that hands out `port`, or answers 7 as an engine
// without maintenance does when `in_memory` (or `port` is NULL).
class FakeSession final : public zn::session_port {
 public:
  explicit FakeSession(FakeMaintenance* port = nullptr, bool in_memory = false)
      : port_(port), in_memory_(in_memory) {}
  u64 tag_width() override { return port_ ? port_->tag_width : 20; }
  u64 create_maintenance(zn::maintenance_port** out) override {
    creates++;
    *out = nullptr;
    if (in_memory_ || port_ == nullptr)
      return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
    *out = port_;
    return 0;
  }
  // The test owns the session.
  u64 end() override { return 0; }
  int creates = 0;

 private:
  FakeMaintenance* port_;
  bool in_memory_;
};

// A server half served on the server end of a connected pair, transaction
// after transaction, as the server loop calls it: until a half answers
// ZN_TRANS_CLOSE or raises (the package's error: the loop would close the
// connection), or the client goes. The client end is on the calling
// thread. results() (after finish()) holds each transaction's result, -1
// for a raise.
class Served {
 public:
  using Half = std::function<int(transact_t*)>;
  explicit Served(Half half, const char* host = "127.0.0.1")
      : halves_(
            [this, half](transact_t* t) {
              // A raise ends the loop here, so that the peer still destroys
              // its transaction (a raise through the body would leak it).
              for (;;) {
                int r = -1;
                const char* id = hx_ex_try([&] { r = half(t); });
                results_.push_back(r);
                if (id != nullptr || r == ZN_TRANS_CLOSE) return;
              }
            },
            host) {}
  transact_t* client() const { return halves_.client(); }
  // Drops the client end and joins the server.
  void finish() { halves_.finish(); }
  // Joins a server that ends by itself (its half answered ZN_TRANS_CLOSE).
  void join() { halves_.join(); }
  const std::vector<int>& results() const { return results_; }

 private:
  std::vector<int> results_;  // the server thread's until joined
  zn_session_testing::Halves halves_;
};

// A server half served as Served serves it, reached through a connected
// client (zn_client, what the operations of a remote session handle run
// on) whose server offers the features named in `features` (comma list of
// wire names, "" for none). finish() disconnects and frees the client,
// then joins the server.
class ServedClient {
 public:
  explicit ServedClient(Served::Half half, const char* features = "") {
    peer_.serve([this, half](cs_t* cs) {
      transact_t* t = tr_create(cs);
      tr_set_channel_count(t, 32);
      for (;;) {
        int r = -1;
        const char* id = hx_ex_try([&] { r = half(t); });
        results_.push_back(r);
        if (id != nullptr || r == ZN_TRANS_CLOSE) break;
      }
      tr_destroy(t);
    });
    cs_t* cs = nullptr;
    if (u64 es = cs_connect("127.0.0.1", peer_.port(), 30000, nullptr, nullptr, &cs)) {
      ADD_FAILURE() << text_of(es);
      return;
    }
    zn_settings* settings = zn_settings_create();
    zn_settings_set_defaults(settings);
    transact_t* t = tr_create(cs);
    tr_set_channel_count(t, 32);
    client_ = zn_client_create_connected(cs, t, rope_create("test V1"),
                                         zn_server_features_create(nullptr, 0, features),
                                         rope_create("/"), 0, settings);
  }
  ~ServedClient() { finish(); }
  ServedClient(const ServedClient&) = delete;
  ServedClient& operator=(const ServedClient&) = delete;
  zn_client* client() const { return client_; }
  transact_t* transaction() const { return zn_client_get_transaction_package(client_); }
  void finish() {
    if (client_) {
      if (u64 es = zn_client_disconnect(client_)) es_free(es);
      zn_client_destroy(client_);
      client_ = nullptr;
    }
    peer_.join();
  }
  const std::vector<int>& results() const { return results_; }

 private:
  std::vector<int> results_;  // the server thread's until joined
  hx_test::LoopbackServer peer_;
  zn_client* client_ = nullptr;
};

// The client's request channels written in order (each with EOC), then EOT;
// the answer is read by the test.
inline void write_request(transact_t* t, const std::map<u16, std::string>& channels) {
  for (const auto& [ch, bytes] : channels) tr_write_eoc_x(t, ch, bytes.data(), bytes.size());
  tr_send_eot_x(t);
}

// Big-endian bytes of v, n wide.
inline std::string be(u64 v, int n) {
  std::string b(n, '\0');
  for (int i = n - 1; i >= 0; i--, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  return b;
}

}  // namespace zn_admin_testing

#endif
