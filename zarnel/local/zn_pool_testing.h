// The pool rig (test support, header-only, no test framework): pools made
// and opened by the real opening code (zn_zarnel_open.h) and closed by the
// real close, in a scratch root, on the rule-valid small profile; local
// sessions over them, each on a local transaction of its own
// (zn_transaction_create, made by the session, destroyed and so flushed at
// its end), that store BLOB streams and read them back through the store
// code; the BLOBs a pool lists; and a pool held by a forked child, for what
// another process sees.
//
//   zn_pool_testing::start_halvex();
//   zn_pool_testing::ScratchRoot scratch;             // removed at scope end
//   const std::string root = scratch.pool_root("p");  // ends with '/'
//   zn_pool_testing::Log log;                         // outlives the pool's open
//   zn_settings* s = zn_pool_testing::small_settings();
//   u64 es = zn_pool_testing::create_pool(root, s, log.get());
//   zn_pool_testing::Pool pool(root);
//   es = pool.open(log.get());
//   zn_pool_testing::Session session(pool.get(), log.get());
//   es = session.begin();
//   es = session.store(bytes, &tag);
//   es = session.retrieve(tag, &back);
//   session.end();
//   es = pool.close(true, log.get());
//
// Errors: every u64 is an error stack the caller owns (0 on success);
// HeldPool answers with small codes of its own (its answer() and exit
// statuses). Nothing here asserts on the pool's behalf: a test checks.
//
// Thread safety: one thread drives a rig; HeldPool forks, so it is made
// while the test runs no other thread of its own (the pools the parent has
// open keep their threads: a child uses none of them).
#ifndef ZARNEL_LOCAL_ZN_POOL_TESTING_H
#define ZARNEL_LOCAL_ZN_POOL_TESTING_H

#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_log_testing.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_zarnel_open.h"
#include "zarnel/local/zn_zarnel_close.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"
#include "testsupport/scratch_dir.h"

namespace zn_pool_testing {

using Bytes = std::vector<u8>;

// Halvex started once for the process (every pool needs it).
inline bool start_halvex() { return hxlib_is_initialised() || hxlib_initialise(); }

// The code of an error stack, which it frees (0 for success).
inline u32 code_of(u64 es) {
  const u32 code = es == 0 ? 0 : es_code(es);
  if (es != 0) es_free(es);
  return code;
}

// Every message of an error stack, which it frees ("" for success).
inline std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string out = es_text(es, 3);
  es_free(es);
  return out;
}

// Whether `text` (a log's or an error's) holds `part`.
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `n` bytes of a 64-bit Mersenne twister seeded with `seed`.
inline Bytes random_bytes(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (u8& b : out) b = static_cast<u8>(rng());
  return out;
}

// The whole file at `path`; empty when it cannot be read.
inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A log writing every level into memory, for a pool's life: a pool keeps
// the log its open was given (its cluster machinery starts on first use
// and logs there), so every open gets one that outlives the pool's open.
using Log = hx_log_testing::RopeLog;

// ------------------------------------------------------------ the scratch root

// A fresh directory in memory when /dev/shm is a tmpfs (the pool's syncs
// then cost nothing; what a disk keeps is the crash harness's business),
// else under the tests' scratch root (testsupport/scratch_dir.h); removed with everything in it
// when the object goes.
class ScratchRoot {
 public:
  ScratchRoot() {
    struct statfs fs {};
    const bool memory = statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
    std::string name =
        memory ? "/dev/shm/zn_pool_rig_XXXXXX" : test_scratch::path("zn_pool_rig_XXXXXX");
    if (mkdtemp(name.data()) != nullptr) path_ = name + "/";
  }
  ~ScratchRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  // The directory, ending with '/'; "" when none could be made.
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }
  // A pool root inside it (not made), ending with '/'.
  std::string pool_root(const std::string& name) const { return path_ + name + "/"; }

 private:
  std::string path_;
};

// ------------------------------------------------------------ settings and create

// A new settings object (the caller destroys it with zn_settings_destroy):
// the defaults, the rule-valid small profile, then `configure`.
inline zn_settings* small_settings(const std::function<void(zn_settings*)>& configure = {}) {
  zn_settings* s = zn_settings_create();
  zn_settings_set_defaults(s);
  zn_settings_small_testing::apply_valid(s);
  if (configure) configure(s);
  return s;
}

// The defaults alone (the caller destroys the object).
inline zn_settings* default_settings() {
  zn_settings* s = zn_settings_create();
  zn_settings_set_defaults(s);
  return s;
}

// Makes a pool at `root` (ending with '/') with `settings`.
inline u64 create_pool(const std::string& root, const zn_settings* settings, log_object* log) {
  return zn_zarnel_create_on_disk(root.c_str(), settings, log);
}

// ------------------------------------------------------------ the pool

// One pool object over a root: opened and closed as often as a test likes;
// the object goes (closed without saving, with the open's log, when still
// open) with the rig. The log given to open must outlive the pool's open.
class Pool {
 public:
  explicit Pool(std::string root) : root_(std::move(root)) {
    pool_ = zn_zarnel_create(root_.c_str());
  }
  ~Pool() {
    if (open_) code_of(close(false, log_));
    zn_zarnel_destroy(pool_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // zn_zarnel_open with `recovery_mode` and the operation-logging flag.
  u64 open(log_object* log, bool operation_logging = false, u32 recovery_mode = 0) {
    zn_zarnel_open_options options;
    options.operation_logging = operation_logging;
    const u64 es = zn_zarnel_open(pool_, recovery_mode, &options, log);
    open_ = es == 0;
    log_ = log;
    return es;
  }
  // zn_zarnel_close; the pool is closed afterwards whatever it answers.
  u64 close(bool save, log_object* log) {
    open_ = false;
    return zn_zarnel_close(pool_, save, log);
  }

  bool is_open() const { return open_; }
  zn_zarnel* get() const { return pool_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  zn_zarnel* pool_;
  bool open_ = false;
  log_object* log_ = nullptr;  // the open's, for a close at destruction
};

// A new pool at `root` on the small profile with `configure` applied,
// created and opened. Answers the text of the step that failed ("" once
// it is open); `*out` holds the pool object either way.
inline std::string create_and_open(const std::string& root, log_object* log,
                                   const std::function<void(zn_settings*)>& configure,
                                   std::unique_ptr<Pool>* out) {
  zn_settings* s = small_settings(configure);
  const std::string created = text_of(create_pool(root, s, log));
  zn_settings_destroy(s);
  *out = std::make_unique<Pool>(root);
  if (!created.empty()) return created;
  return text_of((*out)->open(log));
}

// ------------------------------------------------------------ a local session

// A local session on an open pool (zn_local_session.h: its own local
// transaction, cluster view and session journal) that stores BLOB streams
// and reads them back. end() (or the object going) ends it; the pool
// outlives it.
class Session {
 public:
  Session(zn_zarnel* pool, log_object* log) : pool_(pool), log_(log) {}
  // A session ended by its going has no one to report to: a test that
  // cares for the ending's error calls end() itself.
  ~Session() {
    if (u64 es = end()) es_free(es);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  u64 begin() { return zn_local_session_create(pool_, log_, &port_); }
  // Ends the session (its streams are gone by then): the ending's error
  // (the caller's). Nothing when not begun.
  u64 end() {
    const u64 es = port_ != nullptr ? port_->end() : 0;
    port_ = nullptr;
    return es;
  }

  zn::session_port* port() const { return port_; }
  zn_transaction* transaction() const { return zn_local_session_get_transaction(port_); }

  // Stores `data` as one unfiltered BLOB in writes of `write_size` bytes
  // and finishes it: *tag (the pool's tag width) on success.
  u64 store(const Bytes& data, Bytes* tag, u64 write_size = 64 * 1024) {
    zn::store_stream_port* s = nullptr;
    u64 es = port_->create_store_stream({}, nullptr, &s);
    for (u64 at = 0; es == 0 && at < data.size(); at += write_size)
      es = s->write(data.data() + at, std::min<u64>(write_size, data.size() - at));
    Bytes out(port_->tag_width());
    if (es == 0) es = s->finish(out.data());
    if (s != nullptr) s->destroy();
    if (es == 0) *tag = out;
    return es;
  }

  // The BLOB of `tag` read back whole through a retrieve stream.
  u64 retrieve(const Bytes& tag, Bytes* data) {
    data->clear();
    zn::retrieve_stream_port* r = nullptr;
    u64 es = port_->create_retrieve_stream(tag.data(), 0, nullptr, &r);
    Bytes buffer(256 * 1024);
    for (u64 got = 1; es == 0 && got > 0;) {
      es = r->read(buffer.data(), buffer.size(), &got);
      if (es == 0) data->insert(data->end(), buffer.begin(), buffer.begin() + got);
    }
    if (r != nullptr) r->destroy();
    return es;
  }

 private:
  zn_zarnel* pool_;  // not owned
  log_object* log_;  // not owned
  zn::session_port* port_ = nullptr;
};

// Stores `data` in a session of its own (begun and ended here).
inline u64 store_blob(zn_zarnel* pool, const Bytes& data, Bytes* tag, log_object* log) {
  Session s(pool, log);
  u64 es = s.begin();
  if (es == 0) es = s.store(data, tag);
  return es;
}

// Reads a BLOB back in a session of its own.
inline u64 retrieve_blob(zn_zarnel* pool, const Bytes& tag, Bytes* data, log_object* log) {
  Session s(pool, log);
  u64 es = s.begin();
  if (es == 0) es = s.retrieve(tag, data);
  return es;
}

// The tags of the live BLOBs of the pool's BLOB tree, in tag order (each
// once).
inline u64 list_blobs(zn_zarnel* pool, log_object* log, std::vector<Bytes>* tags) {
  tags->clear();
  zn_blob_iterator* it = zn_blob_iterator_create_all(zn_zarnel_get_blob_tree(pool), nullptr, 0);
  u64 es = 0;
  for (;;) {
    zn_blob_header* h = nullptr;
    es = zn_blob_iterator_next_header(it, log, &h, nullptr);
    if (es != 0 || h == nullptr) break;
    const u8* t = zn_blob_header_get_tag(h);
    tags->emplace_back(t, t + zn_blob_header_get_tag_width(h));
    zn_blob_header_destroy(h);
  }
  zn_blob_iterator_destroy(it);
  return es;
}

// ------------------------------------------------------------ a pool held by another process

// A forked child that opens the pool at `root`, runs `work` on it (may be
// empty; its result is the child's answer), tells the parent, and then
// waits for the parent: release() makes it close the pool (saving) and
// exit, kill() ends it with SIGKILL while it holds the pool. The child
// leaves with _exit and touches nothing of the parent's test framework.
class HeldPool {
 public:
  // What the child does with the open pool (`log` is the pool's): 0 when it
  // succeeded; `report` goes back to the parent (tags of what it stored).
  using Work = std::function<int(zn_zarnel* pool, log_object* log, Bytes* report)>;

  HeldPool(const std::string& root, Work work) {
    int to_parent[2];
    int to_child[2];
    if (pipe2(to_parent, O_CLOEXEC) != 0) return;
    if (pipe2(to_child, O_CLOEXEC) != 0) {
      ::close(to_parent[0]);
      ::close(to_parent[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      _exit(child(root, work, to_parent[1], to_child[0]));
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    from_child_ = to_parent[0];
    to_child_ = to_child[1];
    if (pid_ < 0) return;
    // The child's answer: its status byte, the report's length and bytes.
    u8 status = 0xFF;
    u32 length = 0;
    if (read_all(from_child_, &status, 1) && read_all(from_child_, &length, sizeof length)) {
      report_.resize(length);
      if (!read_all(from_child_, report_.data(), length)) status = 0xFF;
    }
    answer_ = status;
  }
  ~HeldPool() {
    if (pid_ > 0 && !reaped_) kill();
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  // 0 when the child holds the pool and its work succeeded; 1 the open
  // failed; 2 the work failed; 0xFF no answer (the child died or was never
  // made).
  int answer() const { return answer_; }
  pid_t pid() const { return pid_; }
  const Bytes& report() const { return report_; }

  // The child closes the pool (saving) and exits: its exit status (0 when
  // the close succeeded), or 1000 + the signal that ended it.
  int release() {
    const u8 go = 1;
    if (write(to_child_, &go, 1) != 1) return -1;
    return reap();
  }
  // SIGKILL while the child holds the pool: the status as release gives it.
  int kill() {
    ::kill(pid_, SIGKILL);
    return reap();
  }

 private:
  static bool read_all(int fd, void* data, u64 length) {
    u8* at = static_cast<u8*>(data);
    while (length > 0) {
      const ssize_t n = read(fd, at, length);
      if (n <= 0) return false;
      at += n;
      length -= static_cast<u64>(n);
    }
    return true;
  }
  static bool write_all(int fd, const void* data, u64 length) {
    const u8* at = static_cast<const u8*>(data);
    while (length > 0) {
      const ssize_t n = write(fd, at, length);
      if (n <= 0) return false;
      at += n;
      length -= static_cast<u64>(n);
    }
    return true;
  }

  static int child(const std::string& root, const Work& work, int out, int in) {
    Log log;
    Pool pool(root);
    u8 status = code_of(pool.open(log.get())) == 0 ? 0 : 1;
    Bytes report;
    if (status == 0 && work && work(pool.get(), log.get(), &report) != 0) status = 2;
    const u32 length = static_cast<u32>(report.size());
    if (!write_all(out, &status, 1) || !write_all(out, &length, sizeof length) ||
        !write_all(out, report.data(), length))
      _exit(3);
    u8 go = 0;
    if (!read_all(in, &go, 1)) _exit(4);
    if (status != 0) _exit(5);
    _exit(code_of(pool.close(true, log.get())) == 0 ? 0 : 6);
  }

  int reap() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  int answer_ = 0xFF;
  bool reaped_ = false;
  Bytes report_;
};

// The sum of every blocklet's count over a pool's clusters (all ones when
// no transaction can be made): plain returns, so a forked child may call it.
inline u64 cluster_references(zn_zarnel* pool, log_object* log) {
  zn_transaction* t = nullptr;
  if (code_of(zn_transaction_create(pool, log, &t)) != 0) return ~u64{0};
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  u64 sum = 0;
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
  for (u32 n = 1; n <= highest; n++) {
    zn_cluster* c = nullptr;
    if (code_of(zn_cluster_view_check_out(view, log, n, 0, &c)) != 0 || c == nullptr) continue;
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++)
      sum += zn_cluster_get_reference_count(c, i);
    code_of(zn_cluster_view_check_in(view, c, 0));
  }
  code_of(zn_transaction_destroy(t, log));
  return sum;
}

}  // namespace zn_pool_testing

#endif
