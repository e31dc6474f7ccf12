// The kill campaign: vexa-sim serves pools on disk (the local engine, its
// own zn_dir) while a driver stores seeded streams through the block
// store's API, as the plug-in does: ZNP4 stores with the plug-in's flags
// and plain StreamBLOB stores, some of them the bytes of an earlier BLOB
// again, so that blocklets deduplicate. The program is killed at a seeded
// moment of the driver's calls (SIGKILL), or at its k-th mutating file
// operation through the crash seam (VEXA_SIM_CRASH_AT); it is started again
// on the same zn_dir, and now and then killed again inside that start's
// open, where recovery runs. A BLOB is acknowledged once its session's
// TransactionFinish answered success, in flight from its store's start
// until then. At the end of a round the program comes up once more and:
//   - every acknowledged BLOB reads back byte for byte;
//   - a BLOB in flight reads back exactly, or fails as not found or
//     corrupt, never with other bytes;
// then it stops cleanly and the pool is opened in this process with
// recovery and checked through campaign_pool_check.h.
//
// Rounds: ZN_SOAK_ROUNDS in the environment, else two (one, of at most two
// cycles, under a sanitizer); each round has a seed of its own (ZN_SOAK_SEED, else 1,
// is the first), printed with every failure so that a round can be run
// again alone. No round waits for a time: the kills come at numbered
// calls and operations, and the program's starts and stops are waited on
// through its output and its exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/runtime/hx_lib.h"
#include "testsupport/build_tree.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_size.h"
#include "tests/support/campaign_pool_check.h"
#include "zarnel/api/mivo2.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace campaign_kill_test {

constexpr uint64_t kKiB = 1024;
// The status of a program the crash seam ended (HX_SEAM_EXIT_STATUS).
constexpr int kSeamExit = 86;
// The plug-in's store flags (its bridge's start_mivo_store): the metadata
// filter and no compaction, with ZNP for client-side deduplication (ZNP4
// on this server) or without it for a StreamBLOB store.
constexpr uint64_t kStreamFlags = MIVO2_FLAG_FILTER_METADATA | 0x200;
constexpr uint64_t kZnp4Flags = kStreamFlags | MIVO2_FLAG_ZNP;

uint64_t env_number(const char* name, uint64_t otherwise) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return strtoull(text, nullptr, 10);
}

// What a round stored, by tag: the bytes, and whether any store of them
// was acknowledged.
struct Stored {
  std::string data;
  bool acknowledged = false;
};

// A round's figures, summed over the rounds for the soak's report.
struct Figures {
  uint64_t rounds = 0;
  uint64_t kills = 0;           // SIGKILLs and seam exits
  uint64_t seam_kills = 0;      // of them, at a numbered file operation
  uint64_t recovery_kills = 0;  // of them, inside a start's open
  uint64_t acknowledged = 0;    // BLOBs acknowledged (each store)
  uint64_t in_flight = 0;       // BLOB stores not acknowledged
  uint64_t bytes = 0;           // bytes of acknowledged stores
  uint64_t failures = 0;        // rounds that failed
};

// Runs an API entry; the message goes to *why when the entry failed.
template <typename F>
mivo2_error_t api(std::string* why, const char* what, F&& entry) {
  char* m = nullptr;
  const mivo2_error_t code = entry(&m);
  if (code != 0 && why != nullptr && why->empty()) {
    *why = std::string(what) + ": " + mivo2_get_error_string(code) + (m != nullptr ? " " : "") +
           (m != nullptr ? m : "");
  }
  if (m != nullptr) mivo2_free_error_message(m);
  return code;
}

// One connection of the API to the program's "ost" virtual server, a
// session on it and a memory buffer: what the plug-in's bridge holds. Every
// call is counted; `before_call`, when set, runs before each (the kill at a
// seeded call). After a failure the connection is ended whatever its
// state, so that the API can be finalised.
class Client {
 public:
  explicit Client(uint16_t port, std::function<void(uint64_t)> before_call = {})
      : before_call_(std::move(before_call)) {
    ok_ =
        call("handle",
             [&](char** m) {
               return mivo2_handle_create_remote("127.0.0.1", port, 0,
                                                 MIVO2_SECURITY_METHOD_SHA_NONE, "ost", "secret", 0,
                                                 &handle_, m);
             }) &&
        call("connect", [&](char** m) { return mivo2_connect(handle_, 0, m); }) &&
        call("open", [&](char** m) { return mivo2_open(handle_, 0, m); }) &&
        call("tag length",
             [&](char** m) { return mivo2_get_tag_length(handle_, &tag_length_, m); }) &&
        call("buffer", [&](char** m) { return mivo2_buffer_create(0, &buffer_, m); }) &&
        call("session", [&](char** m) { return mivo2_session_create(handle_, 0, &session_, m); }) &&
        call("session start", [&](char** m) { return mivo2_session_start(session_, 0, m); });
    started_ = ok_;
  }
  ~Client() {
    if (store_ != nullptr)
      api(nullptr, "", [&](char** m) { return mivo2_store_destroy(store_, 0, m); });
    if (retrieve_ != nullptr)
      api(nullptr, "", [&](char** m) { return mivo2_retrieve_destroy(retrieve_, 0, m); });
    if (session_ != nullptr) {
      if (started_)
        api(nullptr, "", [&](char** m) { return mivo2_session_finish(session_, 0, m); });
      api(nullptr, "", [&](char** m) { return mivo2_session_destroy(session_, 0, m); });
    }
    if (handle_ != nullptr) {
      api(nullptr, "", [&](char** m) { return mivo2_close(handle_, 0, m); });
      api(nullptr, "", [&](char** m) { return mivo2_disconnect(handle_, 0, m); });
      api(nullptr, "", [&](char** m) { return mivo2_handle_destroy(handle_, 0, m); });
    }
    if (buffer_ != nullptr)
      api(nullptr, "", [&](char** m) { return mivo2_buffer_destroy(buffer_, 0, m); });
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Stores `data` as one BLOB with `flags`, written in pieces of `piece`
  // bytes: its tag once the store has been tagged (`*tagged`), "" before.
  // False when a call failed (the store is then in flight).
  bool store(const std::string& data, uint64_t flags, uint64_t piece, std::string* tag) {
    tag->clear();
    if (!ok_) return false;
    ok_ = call("store create",
               [&](char** m) { return mivo2_store_create(session_, 0, &store_, m); }) &&
          call("store start", [&](char** m) { return mivo2_store_start(store_, flags, m); });
    for (uint64_t at = 0; ok_ && at < data.size(); at += piece) {
      const uint64_t n = std::min(piece, data.size() - at);
      ok_ = call("buffer",
                 [&](char** m) {
                   api(nullptr, "", [&](char** d) { return mivo2_buffer_detach(buffer_, 0, d); });
                   return mivo2_buffer_attach_memory(buffer_, data.data() + at, n, 0, m);
                 }) &&
            call("store buffer",
                 [&](char** m) { return mivo2_store_buffer(store_, buffer_, n, 0, m); });
    }
    std::vector<_mivo2_tag_t> t(1 + tag_length_);
    t[0] = static_cast<_mivo2_tag_t>(tag_length_);
    ok_ =
        ok_ && call("store tag", [&](char** m) { return mivo2_store_tag(store_, 0, t.data(), m); });
    if (ok_) tag->assign(reinterpret_cast<const char*>(t.data() + 1), tag_length_);
    ok_ = ok_ && call("store finish", [&](char** m) { return mivo2_store_finish(store_, 0, m); });
    if (store_ != nullptr) {
      const bool destroyed =
          call("store destroy", [&](char** m) { return mivo2_store_destroy(store_, 0, m); });
      if (destroyed || !ok_) store_ = nullptr;
      ok_ = ok_ && destroyed;
    }
    return ok_;
  }

  // The session's TransactionFinish, then a new start: true when the
  // finish answered success (what it stored is acknowledged).
  bool finish_session() {
    if (!ok_) return false;
    started_ = false;
    const bool finished =
        call("session finish", [&](char** m) { return mivo2_session_finish(session_, 0, m); });
    ok_ = finished &&
          call("session start", [&](char** m) { return mivo2_session_start(session_, 0, m); });
    started_ = ok_;
    return finished;
  }

  // Reads the BLOB of `tag` whole: 0 and the bytes, or the failing code.
  mivo2_error_t read(const std::string& tag, std::string* out) {
    out->clear();
    if (!ok_) return MIVO2_ERROR_NOT_CONNECTED;
    std::vector<_mivo2_tag_t> t(1 + tag.size());
    t[0] = static_cast<_mivo2_tag_t>(tag.size());
    memcpy(t.data() + 1, tag.data(), tag.size());
    std::string ignored;
    mivo2_error_t code = api(
        &ignored, "", [&](char** m) { return mivo2_retrieve_create(session_, 0, &retrieve_, m); });
    if (code == 0) {
      code = api(&ignored, "",
                 [&](char** m) { return mivo2_retrieve_start(retrieve_, t.data(), 0, m); });
    }
    std::string chunk(256 * kKiB, '\0');
    for (uint64_t remaining = 1; code == 0 && remaining > 0;) {
      uint64_t got = 0;
      api(nullptr, "", [&](char** d) { return mivo2_buffer_detach(buffer_, 0, d); });
      code = api(&ignored, "", [&](char** m) {
        return mivo2_buffer_attach_memory(buffer_, chunk.data(), chunk.size(), 0, m);
      });
      if (code == 0) {
        code = api(&ignored, "", [&](char** m) {
          return mivo2_retrieve_buffer(retrieve_, buffer_, 0, 0, &got, &remaining, m);
        });
      }
      out->append(chunk.data(), got);
      if (code == 0 && got == 0 && remaining > 0) code = MIVO2_ERROR_INTERNAL;
    }
    if (retrieve_ != nullptr) {
      api(nullptr, "", [&](char** m) { return mivo2_retrieve_finish(retrieve_, 0, m); });
      api(nullptr, "", [&](char** m) { return mivo2_retrieve_destroy(retrieve_, 0, m); });
      retrieve_ = nullptr;
    }
    return code;
  }

 private:
  template <typename F>
  bool call(const char* what, F&& entry) {
    if (before_call_) before_call_(calls_);
    calls_++;
    return api(&why_, what, entry) == 0;
  }

  std::function<void(uint64_t)> before_call_;
  uint64_t calls_ = 0;  // calls made so far
  bool ok_ = false;
  bool started_ = false;  // the session is started
  std::string why_;       // the first failure's text
  uint32_t tag_length_ = 0;
  _mivo2_handle_t* handle_ = nullptr;
  _mivo2_session_t* session_ = nullptr;
  _mivo2_store_t* store_ = nullptr;
  _mivo2_retrieve_t* retrieve_ = nullptr;
  _mivo2_buffer_t* buffer_ = nullptr;
};

// The API initialised for a phase of a round and finalised after it: the
// in-process check between two phases starts the general library itself.
struct ApiLibrary {
  ApiLibrary() {
    ok = api(&why, "initialize",
             [](char** m) { return mivo2_initialize("campaign_kill_test", m); }) == 0;
  }
  ~ApiLibrary() {
    if (ok) {
      EXPECT_EQ(api(nullptr, "", [](char** m) { return mivo2_finalize(m); }), 0u);
    }
  }
  bool ok = false;
  std::string why;
};

// One round: a scratch zn_dir, the program started, stored to and killed
// a seeded number of times, then the checks.
class Round {
 public:
  Round(uint64_t seed, Figures* figures) : seed_(seed), rng_(seed), figures_(figures) {
    std::string tmpl = test_scratch::path("korvane-kill-XXXXXX");
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    for (int i = 0; i < 6; i++) chunks_.push_back(random_bytes(64 * kKiB + uniform(0, 4096)));
  }
  ~Round() {
    sim_.reset();
    std::error_code ec;
    if (!failed_ && !dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Runs the round; "" when every check held, else what failed.
  std::string run() {
    if (dir_.empty()) return "no scratch directory";
    std::string why;
    // Under a sanitizer every start of the instrumented program costs
    // seconds: two cycles there, the first of the normal tree's round.
    const int cycles = static_cast<int>(std::min<uint64_t>(uniform(2, 3), test_size::Pick(3, 2)));
    for (int c = 0; c < cycles && why.empty(); c++) why = cycle(c);
    if (why.empty()) why = final_checks();
    failed_ = !why.empty();
    if (failed_) why += "\n(the round's zn_dir stays: " + dir_ + ")";
    return why;
  }

 private:
  uint64_t uniform(uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }

  std::string random_bytes(uint64_t n) {
    std::string out(n, '\0');
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t w = rng_();
      memcpy(out.data() + i, &w, 8);
    }
    for (; i < n; i++) out[i] = static_cast<char>(rng_());
    return out;
  }

  // A new BLOB's bytes: chunks the round shares between its BLOBs (their
  // blocklets deduplicate) and fresh ones, in a seeded order.
  std::string new_blob() {
    std::string out;
    const uint64_t pieces = uniform(2, 8);
    for (uint64_t i = 0; i < pieces; i++) {
      if (uniform(0, 2) == 0) {
        out += random_bytes(uniform(1, 96 * kKiB));
      } else {
        out += chunks_[uniform(0, chunks_.size() - 1)];
      }
    }
    return out;
  }

  // Starts the program on the round's zn_dir; with `crash_at` > 0 its
  // crash seam is armed at that operation.
  void start(uint64_t crash_at) {
    std::vector<std::string> argv = test_sim::blockstore_argv(
        KORVANE_SIM_TOOL, {"--zn-dir", dir_ + "/zn", "--zn-engine", "local"});
    if (crash_at > 0) {
      // Only the program's environment gets the variable: env(1) sets it
      // and runs the program in the same process.
      argv.insert(argv.begin(), {"/usr/bin/env", "VEXA_SIM_CRASH_AT=" + std::to_string(crash_at)});
    }
    sim_ = std::make_unique<test_sim::SimProcess>(argv);
  }

  // The program's output so far, for a failure's text.
  std::string output() const {
    std::string out;
    if (sim_ != nullptr) {
      for (const std::string& line : sim_->lines()) out += "  " + line;
    }
    return out;
  }

  // Ends the program by SIGKILL (when the seam has not ended it first):
  // "" when its end was a kill or the seam's exit.
  std::string kill_now() {
    const int status = sim_->stop(SIGKILL);
    if (status == 128 + SIGKILL || status == kSeamExit) {
      figures_->kills++;
      if (status == kSeamExit) figures_->seam_kills++;
      return "";
    }
    return "vexa-sim ended with status " + std::to_string(status) + " instead of a kill:\n" +
           output();
  }

  // One start of the program, the driver's stores, and a kill: at a
  // seeded call of the driver, or at a seeded file operation. After an
  // unclean stop the start is, now and then, itself killed inside its
  // open first (once or twice), which is where recovery runs.
  std::string cycle(int c) {
    if (c > 0) {
      for (uint64_t again = uniform(0, 3); again >= 2; again--) {
        // A seam armed early enough to fire in the open: the program never
        // says it listens.
        start(uniform(1, kOpenOperations));
        if (sim_->port() != 0) break;  // the open took fewer operations
        const std::string why = kill_now();
        if (!why.empty()) return why;
        figures_->recovery_kills++;
      }
    }
    const bool by_seam = c > 0 && uniform(0, 1) == 0;
    if (sim_ == nullptr || sim_->pid() <= 0) start(by_seam ? uniform(1, kCycleOperations) : 0);
    if (sim_->port() == 0) {
      // Only the seam may stop a start, in its open.
      const std::string why = kill_now();
      if (why.empty()) figures_->recovery_kills++;
      return why;
    }
    const uint64_t kill_call = by_seam ? ~uint64_t{0} : uniform(0, kCycleCalls);
    std::string why;
    {
      ApiLibrary library;
      if (!library.ok) return library.why;
      Client client(sim_->port(), [&](uint64_t call) {
        if (call == kill_call && sim_->pid() > 0) why = kill_now();
      });
      drive(&client);
    }
    if (!why.empty()) return why;
    if (sim_->pid() > 0) return kill_now();
    return "";
  }

  // Sessions of one to three stores each until the connection fails or
  // the cycle's stores are done; what each finish acknowledged recorded.
  void drive(Client* client) {
    const uint64_t sessions = uniform(2, 4);
    for (uint64_t s = 0; s < sessions && client->ok(); s++) {
      std::vector<std::string> tags;
      const uint64_t stores = uniform(1, 3);
      for (uint64_t b = 0; b < stores && client->ok(); b++) {
        // Now and then the bytes of an earlier BLOB again, under either
        // kind of store.
        std::string data =
            stored_.empty() || uniform(0, 3) != 0
                ? new_blob()
                : std::next(stored_.begin(), uniform(0, stored_.size() - 1))->second.data;
        const uint64_t flags = uniform(0, 1) == 0 ? kZnp4Flags : kStreamFlags;
        std::string tag;
        client->store(data, flags, uniform(16 * kKiB, 256 * kKiB), &tag);
        figures_->in_flight++;
        if (tag.empty()) continue;  // never tagged: nothing to look up
        tags.push_back(tag);
        Stored& s = stored_[tag];
        if (s.data.empty()) s.data = data;
        if (s.data != data) {
          collision_ = "two BLOBs of different bytes share a tag";
        }
      }
      if (!client->finish_session()) break;
      for (const std::string& tag : tags) {
        stored_[tag].acknowledged = true;
        figures_->in_flight--;
        figures_->acknowledged++;
        figures_->bytes += stored_[tag].data.size();
      }
    }
  }

  // The last start, the reads, the clean stop and the in-process check.
  std::string final_checks() {
    if (!collision_.empty()) return collision_;
    start(0);
    if (sim_->port() == 0) return "vexa-sim did not start after the kills:\n" + output();
    std::string why;
    {
      ApiLibrary library;
      if (!library.ok) return library.why;
      Client client(sim_->port());
      if (!client.ok()) return "cannot connect after the kills: " + client.why();
      for (const auto& [tag, s] : stored_) {
        std::string back;
        const mivo2_error_t code = client.read(tag, &back);
        if (code == 0 && back == s.data) continue;
        const bool lost = code == MIVO2_ERROR_BLOB_NOT_FOUND || code == MIVO2_ERROR_CORRUPTION;
        if (!s.acknowledged && lost) continue;
        why += std::string(s.acknowledged ? "an acknowledged" : "a BLOB in flight") + " of " +
               std::to_string(s.data.size()) + " bytes read back " +
               (code == 0 ? std::to_string(back.size()) + " other bytes"
                          : std::string("failing: ") + mivo2_get_error_string(code)) +
               "\n";
      }
    }
    const int status = sim_->stop(SIGTERM);
    if (status != 0) {
      why += "vexa-sim's clean stop ended with status " + std::to_string(status) + ":\n" + output();
    }
    if (!why.empty()) return why;
    return check_pool_in_process();
  }

  // After the clean stop: the program's one pool (its one modelled
  // server's, which the "ost" virtual server shares) opened here with
  // recovery and held to the campaign's invariants. The API is finalised
  // by now, and with it the general library, which the check starts for
  // itself and ends again.
  std::string check_pool_in_process() {
    std::vector<std::string> roots;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/zn/stores", ec)) {
      roots.push_back(entry.path().string() + "/");
    }
    if (roots.size() != 1) {
      return "expected one pool below " + dir_ + "/zn/stores, found " +
             std::to_string(roots.size());
    }
    campaign::Ledger ledger;
    for (const auto& [tag, s] : stored_) {
      campaign::Blob b{campaign::Bytes(tag.begin(), tag.end()),
                       campaign::Bytes(s.data.begin(), s.data.end())};
      (s.acknowledged ? ledger.acknowledged : ledger.in_flight).push_back(std::move(b));
    }
    if (!hxlib_initialise()) return "cannot start the general library for the check";
    const std::string broken = campaign::check_pool(roots[0], ledger);
    if (!hxlib_finalise()) return "cannot end the general library after the check";
    return broken.empty() ? "" : "in-process check of " + roots[0] + ": " + broken;
  }

  // Where the seeded kills fall, measured on the small profile: a start's
  // open of the pool after a kill takes about 14 mutating file operations
  // (a seam armed at 1 to kOpenOperations mostly fires there, and
  // otherwise early in the stores); a cycle's open, stores and clean close
  // take 280 to 520 (so a seam armed at 1 to kCycleOperations mostly fires
  // among them); a cycle's driver makes 30 to 120 calls.
  static constexpr uint64_t kOpenOperations = 24;
  static constexpr uint64_t kCycleOperations = 450;
  static constexpr uint64_t kCycleCalls = 120;

  const uint64_t seed_;
  std::mt19937_64 rng_;
  Figures* figures_;
  std::string dir_;
  bool failed_ = false;
  std::vector<std::string> chunks_;       // bytes the BLOBs share
  std::map<std::string, Stored> stored_;  // by tag
  std::string collision_;
  std::unique_ptr<test_sim::SimProcess> sim_;
};

// Seeded rounds of kills and restarts; every round's checks hold.
TEST(CampaignKillCrash, AcknowledgedBlobsSurviveKillsAndKillsDuringRecovery) {
  const uint64_t rounds = env_number("ZN_SOAK_ROUNDS", test_size::Pick(2, 1));
  const uint64_t first = env_number("ZN_SOAK_SEED", 1);
  Figures figures;
  for (uint64_t r = 0; r < rounds; r++) {
    const uint64_t seed = first + r;
    const std::string why = Round(seed, &figures).run();
    figures.rounds++;
    if (!why.empty()) {
      figures.failures++;
      ADD_FAILURE() << "round of seed " << seed << " (ZN_SOAK_SEED=" << seed
                    << " ZN_SOAK_ROUNDS=1 runs it alone): " << why;
    }
  }
  std::cout << "kill campaign: rounds=" << figures.rounds << " kills=" << figures.kills
            << " seam_kills=" << figures.seam_kills << " recovery_kills=" << figures.recovery_kills
            << " acknowledged=" << figures.acknowledged << " in_flight=" << figures.in_flight
            << " bytes=" << figures.bytes << " failures=" << figures.failures << "\n";
}

}  // namespace campaign_kill_test
}  // namespace
