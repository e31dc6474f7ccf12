// Maintenance over the wire beside the same work in process, on one pool.
//
//   (a) compaction: a pool at the defaults (CompressionFunction None) of
//       BLOBs of random data, every other one deleted with its space left
//       to compaction, copied afresh for each side of each round. Wire:
//       vexa-sim serving the copy, one Compact transaction (start, then
//       status polls until the server says stopped, close), timed from the
//       start to the close. Peer: zn_compact_all on a transaction of the
//       other copy opened in this process. Target: the wire at least 0.9x
//       the peer's rate (the transaction's control loop must not slow the
//       compaction).
//   (b) BLOB report: the rows of a pool of many small BLOBs, over loopback
//       through BLOBReport pages (the remote handle operation) beside the
//       local report through the maintenance port of a session in this
//       process; rows per second of each.
//
// Interleaved rounds (the side that goes first alternates), medians, the
// load average beside them. ZN_MAINT_WIRE_BENCH_DIR (default
// zn_maint_wire_bench_data/ in the working directory), _MIB (64 stored
// before the deletes), _BLOBS (small BLOBs of (b), 5000), _ROUNDS (3).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/rounds.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_stream.h"
#include "testsupport/sim_process_testing.h"
#include "zarnel/admin/zn_handle_report.h"
#include "zarnel/admin/zn_trans_compact.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/local/zn_local_maintenance.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_compact.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"

namespace {

using bench_rounds::median;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using zn_pool_testing::Bytes;

constexpr u64 kMiB = 1024 * 1024;
constexpr u64 kBlobBytes = 4 * kMiB;   // (a)'s BLOBs
constexpr u64 kSmallBytes = 2 * 1024;  // (b)'s BLOBs

u64 env_u64(const char* name, u64 fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 10) : fallback;
}

bool ok(u64 es, const char* what) {
  if (es == 0) return true;
  fprintf(stderr, "%s: %s\n", what, zn_pool_testing::text_of(es).c_str());
  return false;
}

// A pool at the defaults with CompressionFunction None at `root`, holding
// `blobs` BLOBs of `bytes` random bytes; every other one deleted with its
// space left to compaction when `delete_half`.
bool make_pool(const std::string& root, u64 blobs, u64 bytes, bool delete_half) {
  zn_pool_testing::Log log;
  zn_settings* s = zn_pool_testing::default_settings();
  zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, 0);
  u64 es = zn_pool_testing::create_pool(root, s, log.get());
  zn_settings_destroy(s);
  zn_pool_testing::Pool pool(root);
  if (es == 0) es = pool.open(log.get());
  std::vector<Bytes> tags;
  {
    zn_pool_testing::Session session(pool.get(), log.get());
    if (es == 0) es = session.begin();
    for (u64 i = 0; es == 0 && i < blobs; i++) {
      Bytes tag;
      es = session.store(zn_pool_testing::random_bytes(bytes, 6600 + i), &tag);
      tags.push_back(tag);
    }
    if (es == 0) es = session.end();
  }
  if (delete_half) {
    zn_transaction* t = nullptr;
    if (es == 0) es = zn_transaction_create(pool.get(), log.get(), &t);
    for (u64 i = 0; es == 0 && i < tags.size(); i += 2) {
      const zn_delete_request request = {tags[i].data(), 1, 1, 0};
      es = zn_delete_blob(t, log.get(), &request, nullptr);
    }
    if (t != nullptr) {
      const u64 destroyed = zn_transaction_destroy(t, log.get());
      es = es != 0 ? (zn_pool_testing::code_of(destroyed), es) : destroyed;
    }
  }
  if (es == 0) es = pool.close(true, log.get());
  return ok(es, "making the pool");
}

void copy_tree(const std::string& from, const std::string& to) {
  std::error_code ignored;
  fs::remove_all(to, ignored);
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
}

// vexa-sim on `zn_dir` (the pool below stores/srv1/: the simulator's
// modelled server, whose root its "ost" shares), security None, and one
// remote session on "ost".
class Served {
 public:
  explicit Served(const std::string& zn_dir) {
    sim_ = std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(
        KORVANE_SIM_TOOL, {"--zn-security", "None", "--zn-profile", "default", "--zn-dir", zn_dir,
                           "--zn-engine", "local"}));
    if (sim_->port() == 0) return;
    if (!ok(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential_),
            "credential"))
      return;
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", sim_->port(), "ost", credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    const bool connected = ok(zn_handle_connect(handle_, info), "connect");
    zn_connect_info_destroy(info);
    ok_ = connected && ok(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr), "open") &&
          ok(zn_session_handle_create(handle_, nullptr, &session_), "session") &&
          ok(zn_session_handle_start(session_), "start");
  }
  ~Served() {
    if (session_ != nullptr) {
      if (ok_) ok(zn_session_handle_finish(session_), "finish");
      ok(zn_session_handle_destroy(session_, nullptr), "session destroy");
    }
    if (handle_ != nullptr) {
      ok(zn_handle_end(handle_), "end");
      zn_handle_destroy(handle_);
    }
    if (credential_ != nullptr) zn_credential_destroy(credential_);
    if (sim_) sim_->stop(SIGTERM);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  bool ready() const { return ok_; }
  zn_session_handle* session() const { return session_; }
  transact_t* package() const {
    return zn_client_get_transaction_package(zn_handle_get_client(handle_));
  }

 private:
  std::unique_ptr<test_sim::SimProcess> sim_;
  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  bool ok_ = false;
};

struct Compacted {
  bool ok = false;
  double seconds = 0;
  u64 reclaimed = 0;
};

// The Compact transaction on the pool below `zn_dir`, from its start to
// its close.
Compacted compact_over_the_wire(const std::string& zn_dir) {
  Compacted out;
  Served served(zn_dir);
  if (!served.ready()) return out;
  zn_trans_compact* c = nullptr;
  const auto t0 = Clock::now();
  if (!ok(zn_trans_compact_create(served.package(), 0, &c), "compact create")) return out;
  bool started = ok(zn_trans_compact_start(c), "compact start");
  bool good = started;
  while (good && started) good = ok(zn_trans_compact_receive_status(c, &started), "status");
  zn_trans_compact_statistics figures{};
  good = good && ok(zn_trans_compact_get_statistics(c, &figures), "figures");
  if (!zn_trans_compact_is_closed(c)) good = ok(zn_trans_compact_close(c), "compact close") && good;
  out.seconds = seconds_since(t0);
  zn_trans_compact_destroy(c);
  out.ok = good;
  out.reclaimed = figures.reclaimed;
  return out;
}

// zn_compact_all on a transaction of the pool at `root`, opened here.
Compacted compact_in_process(const std::string& root) {
  Compacted out;
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root);
  u64 es = pool.open(log.get());
  const i64 before =
      es == 0 ? zn_statistics_get(zn_zarnel_get_statistics(pool.get()), ZN_STAT_DISK) : 0;
  const auto t0 = Clock::now();
  zn_transaction* t = nullptr;
  if (es == 0) es = zn_transaction_create(pool.get(), log.get(), &t);
  bool cancelled = false;
  if (es == 0) es = zn_compact_all(t, &cancelled, log.get());
  if (t != nullptr) {
    const u64 destroyed = zn_transaction_destroy(t, log.get());
    es = es != 0 ? (zn_pool_testing::code_of(destroyed), es) : destroyed;
  }
  out.seconds = seconds_since(t0);
  const i64 after =
      es == 0 ? zn_statistics_get(zn_zarnel_get_statistics(pool.get()), ZN_STAT_DISK) : 0;
  if (es == 0) es = pool.close(true, log.get());
  out.ok = ok(es, "in-process compaction");
  out.reclaimed = before > after ? static_cast<u64>(before - after) : 0;
  return out;
}

void compaction(const std::string& dir, u64 rounds) {
  const u64 blobs = std::max<u64>(2, env_u64("ZN_MAINT_WIRE_BENCH_MIB", 64) * kMiB / kBlobBytes);
  const std::string template_dir = dir + "/compact_template";
  const std::string template_pool = template_dir + "/stores/srv1";
  std::error_code ignored;
  fs::remove_all(template_dir, ignored);
  fs::create_directories(template_dir);
  fs::permissions(template_dir, fs::perms::owner_all, fs::perm_options::replace);
  if (!make_pool(template_pool + "/", blobs, kBlobBytes, true)) return;
  printf(
      "\n(a) compaction: %llu BLOBs of %llu MiB (defaults, CompressionFunction None), every\n"
      "    other one deleted without compaction; a fresh copy per side and round\n",
      static_cast<unsigned long long>(blobs), static_cast<unsigned long long>(kBlobBytes / kMiB));
  printf("  %-5s %12s %14s %12s %14s\n", "round", "wire_s", "wire_reclaim", "local_s",
         "local_reclaim");
  std::vector<double> wire, local;
  for (u64 r = 0; r < rounds; r++) {
    const std::string wire_dir = dir + "/compact_wire";
    const std::string local_root = dir + "/compact_local/ost";
    copy_tree(template_dir, wire_dir);
    copy_tree(template_pool, local_root);
    Compacted w, l;
    if (r % 2 == 0) {
      w = compact_over_the_wire(wire_dir);
      l = compact_in_process(local_root + "/");
    } else {
      l = compact_in_process(local_root + "/");
      w = compact_over_the_wire(wire_dir);
    }
    printf("  %-5llu %12.3f %14llu %12.3f %14llu%s\n", static_cast<unsigned long long>(r),
           w.seconds, static_cast<unsigned long long>(w.reclaimed), l.seconds,
           static_cast<unsigned long long>(l.reclaimed), w.ok && l.ok ? "" : "  (failed)");
    if (w.ok && l.ok) {
      wire.push_back(w.seconds);
      local.push_back(l.seconds);
    }
  }
  const double mw = median(wire), ml = median(local);
  printf(
      "  median: wire %.3f s, in process %.3f s: wire at %.2fx the in-process rate "
      "(target >= 0.9x); load %s\n",
      mw, ml, mw > 0 ? ml / mw : 0.0, bench_rounds::load_average().c_str());
}

// A stream that drops what it is given, counting the bytes.
void count_bytes(void* object, const void*, u64 length) { *static_cast<u64*>(object) += length; }

void blob_report(const std::string& dir, u64 rounds) {
  const u64 blobs = env_u64("ZN_MAINT_WIRE_BENCH_BLOBS", 5000);
  const std::string zn_dir = dir + "/report";
  const std::string root = zn_dir + "/stores/srv1/";
  std::error_code ignored;
  fs::remove_all(zn_dir, ignored);
  fs::create_directories(zn_dir);
  fs::permissions(zn_dir, fs::perms::owner_all, fs::perm_options::replace);
  if (!make_pool(root, blobs, kSmallBytes, false)) return;
  printf("\n(b) BLOB report: %llu BLOBs of %llu KiB, every row\n",
         static_cast<unsigned long long>(blobs),
         static_cast<unsigned long long>(kSmallBytes / 1024));
  printf("  %-5s %14s %14s\n", "round", "wire_rows_s", "local_rows_s");
  std::vector<double> wire, local;
  for (u64 r = 0; r < rounds; r++) {
    double w = 0, l = 0;
    auto remote = [&] {
      Served served(zn_dir);
      if (!served.ready()) return;
      u64 bytes = 0;
      o_stream* out = os_create();
      os_att(out, &bytes, count_bytes, nullptr);
      const auto t0 = Clock::now();
      if (ok(zn_handle_report_blobs(served.session(), out, nullptr, nullptr), "remote report"))
        w = static_cast<double>(blobs) / seconds_since(t0);
      os_destroy(out);
    };
    auto in_process = [&] {
      zn_pool_testing::Log log;
      zn_pool_testing::Pool pool(root);
      if (!ok(pool.open(log.get()), "open")) return;
      {
        zn_pool_testing::Session session(pool.get(), log.get());
        zn::maintenance_port* port = nullptr;
        if (ok(session.begin(), "session") &&
            ok(session.port()->create_maintenance(&port), "maintenance port")) {
          u64 bytes = 0;
          o_stream* out = os_create();
          os_att(out, &bytes, count_bytes, nullptr);
          const auto t0 = Clock::now();
          if (ok(zn_blob_report_write_local(port, out, nullptr, log.get()), "local report"))
            l = static_cast<double>(blobs) / seconds_since(t0);
          os_destroy(out);
          port->destroy();
        }
        ok(session.end(), "session end");
      }
      ok(pool.close(false, log.get()), "close");
    };
    if (r % 2 == 0) {
      remote();
      in_process();
    } else {
      in_process();
      remote();
    }
    printf("  %-5llu %14.0f %14.0f\n", static_cast<unsigned long long>(r), w, l);
    if (w > 0 && l > 0) {
      wire.push_back(w);
      local.push_back(l);
    }
  }
  const double mw = median(wire), ml = median(local);
  printf("  median: wire %.0f rows/s, local %.0f rows/s (%.2fx); load %s\n", mw, ml,
         ml > 0 ? mw / ml : 0.0, bench_rounds::load_average().c_str());
}

}  // namespace

int main() {
  char* message = nullptr;
  if (mivo2_initialize("zn_maint_wire_bench", &message) != 0) {
    fprintf(stderr, "mivo2_initialize: %s\n", message != nullptr ? message : "");
    mivo2_free_error_message(message);
    return 1;
  }
  zn_local_maintenance_install();
  const char* dir_env = getenv("ZN_MAINT_WIRE_BENCH_DIR");
  const std::string dir = dir_env != nullptr && *dir_env != '\0'
                              ? dir_env
                              : (fs::current_path() / "zn_maint_wire_bench_data").string();
  const u64 rounds = std::max<u64>(1, env_u64("ZN_MAINT_WIRE_BENCH_ROUNDS", 3));
  printf("zn_maint_wire_bench: work in %s, %llu rounds\n", dir.c_str(),
         static_cast<unsigned long long>(rounds));
  compaction(dir, rounds);
  blob_report(dir, rounds);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  mivo2_finalize(&message);
  mivo2_free_error_message(message);
  return 0;
}
