// A hostile block store, one fault at a time: for each transaction of a
// ZNP4 backup and each kind of parcel the server sends in it, the fault a
// broken or malicious appliance could do. With the stall limit at a second
// every row must end in an error within a bounded time: no abort, no hang,
// no success for data the store does not hold. A loaded machine may keep a
// healthy answer back longer than that second, ending the backup before
// the fault's parcel came: such a run says nothing about the fault, and
// the row runs again with twice the stall limit. After each row a backup
// straight to the healthy store still works in the same process. Rows run
// a few at a time, each on its own proxy and connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blockstore_sim_fixture.h"
#include "tests/support/hostile_proxy.h"
#include "testsupport/test_size.h"
#include "zarnel/api/mivo2.h"

namespace {
// This folder's tests compile together: this file's names stay apart.
namespace blockstore_hostile_test {

using hostile_proxy::Fault;
using hostile_proxy::Target;

constexpr int64_t kStallMs = 1000;
// The last stall limit a row is run with: a healthy answer kept back this
// long is a hang, not load.
constexpr int64_t kLastStallMs = 32000;
// Far above what the slowest row needs beyond its few stall limits: a row
// that passes it has hung, whatever the machine's load.
constexpr auto kHang = std::chrono::seconds(60);
// A row's backup through the proxy and the healthy one after it. Under a
// sanitizer a quarter of each (testsupport/test_size.h): still several
// blocklet requests and parcels of the store, so every fault's parcel
// comes (a row whose parcel never came fails), over a quarter of the bytes
// the instrumented client, proxy and simulator copy and hash.
constexpr size_t kBackupBytes = test_size::Pick(1 << 20, 256 << 10);
constexpr size_t kNextBackupBytes = test_size::Pick(256 << 10, 64 << 10);

// What one backup came to.
struct Outcome {
  bool ok = true;         // every call succeeded
  std::string failed_at;  // the first call that failed
  std::string message;    // its message
  std::string tag;        // the stored BLOB's tag, when the store gave one
  std::string read_back;  // the BLOB read back on the same session
};

// The calls of one backup on one connection, as the plug-in's bridge makes
// them: connect, open, a session, a ZNP4 store of `data`, its tag and
// finish, then (with `verify`) the BLOB read back, and the ends. Every call
// runs even after a failure, as a host's clean-up would; the first failure
// is the outcome.
class Backup {
 public:
  // `stall_ms`: the stall limit, 0 for the handle's own.
  Backup(uint16_t port, bool verify, int64_t stall_ms = 0)
      : port_(port), verify_(verify), stall_ms_(stall_ms) {}

  Outcome run(const std::string& data) {
    step("handle", [&](char** m) {
      return mivo2_handle_create_remote("127.0.0.1", port_, 0, MIVO2_SECURITY_METHOD_SHA256_NONE,
                                        "ost", "secret", 0, &handle_, m);
    });
    if (handle_ == nullptr) return out_;
    if (stall_ms_ != 0)
      step("stall limit", [&](char** m) {
        return mivo2_handle_set_socket_option(handle_, MIVO2_SOCKET_OPTION_STALL_LIMIT_MS,
                                              stall_ms_, 0, m);
      });
    step("connect", [&](char** m) { return mivo2_connect(handle_, 0, m); });
    step("open", [&](char** m) { return mivo2_open(handle_, 0, m); });
    uint32_t tag_length = 0;
    step("tag length", [&](char** m) { return mivo2_get_tag_length(handle_, &tag_length, m); });
    step("buffer", [&](char** m) { return mivo2_buffer_create(0, &buffer_, m); });
    step("session", [&](char** m) { return mivo2_session_create(handle_, 0, &session_, m); });
    if (session_ != nullptr) {
      step("session start", [&](char** m) { return mivo2_session_start(session_, 0, m); });
      step("store", [&](char** m) { return mivo2_store_create(session_, 0, &store_, m); });
    }
    if (store_ != nullptr && buffer_ != nullptr) {
      step("store start", [&](char** m) { return mivo2_store_start(store_, MIVO2_FLAG_ZNP, m); });
      step("attach", [&](char** m) {
        return mivo2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, m);
      });
      step("store buffer",
           [&](char** m) { return mivo2_store_buffer(store_, buffer_, data.size(), 0, m); });
      std::vector<_mivo2_tag_t> tag(1 + tag_length);
      tag[0] = static_cast<_mivo2_tag_t>(tag_length);
      if (tag_length != 0 &&
          step("store tag", [&](char** m) { return mivo2_store_tag(store_, 0, tag.data(), m); }))
        out_.tag.assign(reinterpret_cast<const char*>(tag.data() + 1), tag_length);
      step("store finish", [&](char** m) { return mivo2_store_finish(store_, 0, m); });
      step("detach", [&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
      step("store destroy", [&](char** m) { return mivo2_store_destroy(store_, 0, m); });
    }
    if (verify_ && out_.ok) read_back(data.size(), tag_length);
    if (session_ != nullptr) {
      step("session finish", [&](char** m) { return mivo2_session_finish(session_, 0, m); });
      step("session destroy", [&](char** m) { return mivo2_session_destroy(session_, 0, m); });
    }
    if (buffer_ != nullptr)
      step("buffer destroy", [&](char** m) { return mivo2_buffer_destroy(buffer_, 0, m); });
    step("disconnect", [&](char** m) { return mivo2_disconnect(handle_, 0, m); });
    step("handle destroy", [&](char** m) { return mivo2_handle_destroy(handle_, 0, m); });
    return out_;
  }

  // The BLOB of `tag` read through a session of this handle.
  Outcome read_tag(const std::string& tag, uint64_t length) {
    step("handle", [&](char** m) {
      return mivo2_handle_create_remote("127.0.0.1", port_, 0, MIVO2_SECURITY_METHOD_SHA256_NONE,
                                        "ost", "secret", 0, &handle_, m);
    });
    step("connect", [&](char** m) { return mivo2_connect(handle_, 0, m); });
    step("open", [&](char** m) { return mivo2_open(handle_, 0, m); });
    step("buffer", [&](char** m) { return mivo2_buffer_create(0, &buffer_, m); });
    step("session", [&](char** m) { return mivo2_session_create(handle_, 0, &session_, m); });
    step("session start", [&](char** m) { return mivo2_session_start(session_, 0, m); });
    out_.tag = tag;
    read_back(length, static_cast<uint32_t>(tag.size()));
    step("session finish", [&](char** m) { return mivo2_session_finish(session_, 0, m); });
    step("session destroy", [&](char** m) { return mivo2_session_destroy(session_, 0, m); });
    step("buffer destroy", [&](char** m) { return mivo2_buffer_destroy(buffer_, 0, m); });
    step("close", [&](char** m) { return mivo2_close(handle_, 0, m); });
    step("disconnect", [&](char** m) { return mivo2_disconnect(handle_, 0, m); });
    step("handle destroy", [&](char** m) { return mivo2_handle_destroy(handle_, 0, m); });
    return out_;
  }

 private:
  template <typename F>
  bool step(const char* name, F&& entry) {
    char* m = nullptr;
    const mivo2_error_t code = entry(&m);
    if (code != 0 && out_.ok) {
      out_.ok = false;
      out_.failed_at = name;
      out_.message = m != nullptr ? m : "";
    }
    mivo2_free_error_message(m);
    return code == 0;
  }

  void read_back(uint64_t length, uint32_t tag_length) {
    if (out_.tag.size() != tag_length || tag_length == 0) return;
    std::vector<_mivo2_tag_t> tag(1 + tag_length);
    tag[0] = static_cast<_mivo2_tag_t>(tag_length);
    std::memcpy(tag.data() + 1, out_.tag.data(), tag_length);
    _mivo2_retrieve_t* r = nullptr;
    if (!step("retrieve", [&](char** m) { return mivo2_retrieve_create(session_, 0, &r, m); }))
      return;
    std::string into(length, '\0');
    if (step("retrieve start",
             [&](char** m) { return mivo2_retrieve_start(r, tag.data(), 0, m); }) &&
        step("attach", [&](char** m) {
          return mivo2_buffer_attach_memory(buffer_, into.data(), into.size(), 0, m);
        })) {
      uint64_t got = 0, left = 0;
      step("retrieve buffer",
           [&](char** m) { return mivo2_retrieve_buffer(r, buffer_, length, 0, &got, &left, m); });
      into.resize(got);
      out_.read_back = into;
      step("detach", [&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
    }
    step("retrieve finish", [&](char** m) { return mivo2_retrieve_finish(r, 0, m); });
    step("retrieve destroy", [&](char** m) { return mivo2_retrieve_destroy(r, 0, m); });
  }

  uint16_t port_;
  bool verify_;
  int64_t stall_ms_;
  Outcome out_;
  _mivo2_handle_t* handle_ = nullptr;
  _mivo2_session_t* session_ = nullptr;
  _mivo2_store_t* store_ = nullptr;
  _mivo2_buffer_t* buffer_ = nullptr;
};

// What a row may end in. Some faults are within the protocol's rules
// (parcels of two channels in the other order, a channel left for the end
// of the transaction to close, bytes on a channel the client has done
// with): those may succeed, but only with every byte stored.
enum Expect { kError, kErrorOrStored };

struct Row {
  std::string name;
  Fault fault;
  Target target;
  Expect expect = kError;
};

// The parcel that carries each transaction's answer (a status, the
// greeting, the methods offered), by its channel.
struct Answer {
  const char* transaction;
  int channel;
};
const std::vector<Answer> kSetUp = {
    {"Hello", 1},
    {"SelectServer", 0},
    {"Authenticate", 5},
    {"SelectCompression", 2},
    {"SelectDifference", 2},
    {"Open", 0},
};
const std::vector<Answer> kSession = {
    {"TransactionStart", 0}, {"ZNP4Server", 0}, {"TransactionFinish", 0}};

// ZNP4's channels.
constexpr int kMenu = 4;      // menu replies
constexpr int kBlocklet = 5;  // blocklet requests
constexpr int kControl = 6;   // the server's configuration

// Every transaction of `answers`: its answer withheld, cut, swapped,
// repeated or the last thing sent; its end of channel and of transaction
// kept back.
std::vector<Row> transaction_rows(const std::vector<Answer>& answers) {
  std::vector<Row> all;
  for (const Answer& a : answers) {
    const std::string t = a.transaction;
    const Target answer{t, a.channel};
    all.push_back({t + ": answer withheld", Fault::kWithhold, answer});
    all.push_back({t + ": answer cut short", Fault::kTruncate, answer});
    all.push_back({t + ": answer after the next parcel", Fault::kReorder, answer, kErrorOrStored});
    all.push_back({t + ": answer twice", Fault::kDuplicate, answer,
                   t == "ZNP4Server" ? kErrorOrStored : kError});
    all.push_back({t + ": silent from the answer on", Fault::kSilent, answer});
    all.push_back(
        {t + ": no end of channel", Fault::kDropEoc, Target{t, -1, 0, true}, kErrorOrStored});
    all.push_back(
        {t + ": end of transaction withheld", Fault::kWithhold, Target{t, 0, 0, false, true}});
    all.push_back({t + ": no end of transaction", Fault::kDropEot, Target{t, 0, 0, false, true}});
  }
  return all;
}

// The greeting, parcels broken as parcels, and ZNP4's own messages.
std::vector<Row> parcel_rows() {
  std::vector<Row> all = {
      {"greeting cut short", Fault::kSilent, {"ZNIP"}},
      {"greeting then closed", Fault::kClose, {"ZNIP"}},
  };
  // The parcel itself broken, early and in the middle of a store.
  for (const Target& t : {Target{"Hello"}, Target{"ZNP4Server", kBlocklet}}) {
    all.push_back({t.transaction + ": bad CRC", Fault::kBadCrc, t});
    all.push_back({t.transaction + ": huge parcel length", Fault::kHugeLength, t});
    all.push_back({t.transaction + ": parcel cut on the wire", Fault::kCutWire, t});
    all.push_back({t.transaction + ": connection closed", Fault::kClose, t});
  }
  // ZNP4's own messages: the configuration, a blocklet request, a menu reply.
  for (const auto& [what, channel] : {std::pair<std::string, int>{"configuration", kControl},
                                      {"blocklet request", kBlocklet},
                                      {"menu reply", kMenu}}) {
    const Target t{"ZNP4Server", channel};
    all.push_back({"ZNP4 " + what + " withheld", Fault::kWithhold, t});
    all.push_back({"ZNP4 " + what + " cut short", Fault::kTruncate, t});
    all.push_back({"ZNP4 " + what + " twice", Fault::kDuplicate, t,
                   channel == kControl ? kErrorOrStored : kError});
    all.push_back({"ZNP4 " + what + " of a huge length", Fault::kHugeMessage, t});
    all.push_back({"ZNP4 silent from the " + what + " on", Fault::kSilent, t});
  }
  all.push_back({"ZNP4 blocklet request after the next parcel", Fault::kReorder,
                 Target{"ZNP4Server", kBlocklet}});
  return all;
}

class BlockStoreHostile : public blockstore_sim::SimApiTest {
 protected:
  void SetUp() override {
    launch_sim({});
    initialize("blockstore_hostile_test");
  }
  void TearDown() override { finalize(); }

  // One row: the backup through the hostile proxy, then one straight to
  // the store. Returns a text of what went wrong, "" when nothing did.
  std::string run_row(const Row& row, uint64_t seed) {
    std::string wrong;
    const std::string data = blockstore_sim::random_bytes(kBackupBytes, seed);
    Outcome hostile;
    bool fired = false;
    std::string transactions;
    for (int64_t stall_ms = kStallMs;; stall_ms *= 2) {
      const auto start = std::chrono::steady_clock::now();
      {
        hostile_proxy::Proxy proxy(static_cast<uint16_t>(sim_->port()), row.fault, row.target);
        if (proxy.port() == 0) return "the proxy did not listen";
        hostile = Backup(proxy.port(), false, stall_ms).run(data);
        fired = proxy.fired();
        transactions = proxy.transactions();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      if (took > kHang + 4 * std::chrono::milliseconds(stall_ms))
        wrong += " it took " + std::to_string(took / std::chrono::seconds(1)) + " s;";
      // A backup that failed before its fault came gave up on a healthy
      // answer: only a longer limit shows what the fault does.
      if (fired || hostile.ok || stall_ms >= kLastStallMs) break;
    }
    if (!fired) wrong += " the fault's parcel never came (transactions: " + transactions + ");";
    if (hostile.ok) {
      // A success must mean the data is stored.
      const Outcome check =
          Backup(static_cast<uint16_t>(sim_->port()), false).read_tag(hostile.tag, data.size());
      if (check.read_back != data)
        wrong += " it succeeded without the data;";
      else if (row.expect == kError)
        wrong += " it succeeded;";
    }
    const std::string more = blockstore_sim::random_bytes(kNextBackupBytes, seed + 1000);
    const Outcome healthy = Backup(static_cast<uint16_t>(sim_->port()), true).run(more);
    if (!healthy.ok)
      wrong += " the next backup failed at " + healthy.failed_at + ": " + healthy.message + ";";
    else if (healthy.read_back != more)
      wrong += " the next backup read back other bytes;";
    return wrong;
  }

  // Runs the rows a few at a time; each holds at most two of the store's
  // 16 connections at once.
  void run_table(const std::vector<Row>& table) {
    constexpr size_t kAtOnce = 6;
    std::vector<std::string> wrong(table.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < kAtOnce; w++)
      workers.emplace_back([&] {
        for (size_t i = next++; i < table.size(); i = next++) wrong[i] = run_row(table[i], 7 + i);
      });
    for (std::thread& t : workers) t.join();
    for (size_t i = 0; i < table.size(); i++) EXPECT_EQ(wrong[i], "") << table[i].name;
  }
};

TEST_F(BlockStoreHostile, SetUpFaultsEndInAnErrorAndTheNextBackupWorks) {
  run_table(transaction_rows(kSetUp));
}

TEST_F(BlockStoreHostile, SessionFaultsEndInAnErrorAndTheNextBackupWorks) {
  run_table(transaction_rows(kSession));
}

TEST_F(BlockStoreHostile, ParcelAndZnp4FaultsEndInAnErrorAndTheNextBackupWorks) {
  run_table(parcel_rows());
}

}  // namespace blockstore_hostile_test
}  // namespace
