// vexa-sim's view of the local store engine. See sim_local_engine.h.
#include "tools/appliance/sim_local_engine.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>

#include "tools/appliance/sim_memory_engine_settings.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "plugin/bridge/pgn_read_pipe.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_zarnel_settings.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_blocklets.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace vexa {

namespace {

void drop(u64 es) {
  if (es != 0) es_free(es);
}

// The hooks' work is durable once the session ends: false when the end
// failed, which the pools' log then says (the caller has only a count).
bool end_session(zn::session_port* session, log_object* log) {
  const u64 es = session->end();
  if (es == 0) return true;
  log_printf_errstack(log, LOG_ERROR, es, __FILE__, __func__, __LINE__,
                      "Error ending a session of the simulator's reader.");
  es_free(es);
  return false;
}

// The zn_setting values as the settings update takes them. False with
// *error set for a name no setting has or a value its text form refuses.
bool settings_array_of(const std::vector<std::string>& settings, zn_settings_array* array,
                       std::string* error) {
  for (const std::string& a : settings) {
    std::string name, value;
    const bool split = split_setting(a, &name, &value);
    const i64 id = split ? zn_settings_find_by_name(name.c_str()) : -1;
    if (id < 0) {
      *error = "zn_setting " + a + ": no setting is called \"" + name + "\"";
      return false;
    }
    if (u64 es = zn_settings_array_set_text(array, static_cast<u64>(id), value.c_str())) {
      *error = "zn_setting " + a + ": " + take_messages(es);
      return false;
    }
  }
  return true;
}

// The statistic of an open pool, never below 0.
uint64_t statistic(zn_zarnel* pool, u32 id) {
  const i64 v = zn_statistics_get(zn_zarnel_get_statistics(pool), id);
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// The first blocklet of `blob` whose data lies in a cluster (neither
// meta-data nor a pattern): its cluster and partial hash. False when the
// BLOB has none.
bool first_data_blocklet(zn_blob* blob, log_object* log, u32* cluster, u64* key) {
  zn_blob_blocklet_list* list = nullptr;
  if (u64 es = zn_blob_get_blocklet_list(blob, log, &list)) {
    es_free(es);
    return false;
  }
  bool found = false;
  zn_blob_blocklet* b = zn_blob_create_blocklet(blob);
  const u64 n = zn_blob_blocklet_list_get_count(list);
  for (u64 i = 0; i < n && !found; i++) {
    zn_blob_blocklet_list_get(list, i, b);
    if (zn_blob_blocklet_test_flag(b, ZN_BLOB_BLOCKLET_FLAG_METADATA |
                                          ZN_BLOB_BLOCKLET_FLAG_PATTERN |
                                          ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER) ||
        zn_blob_blocklet_get_cluster_number(b) == 0 || zn_blob_blocklet_get_data_length(b) == 0) {
      continue;
    }
    *cluster = zn_blob_blocklet_get_cluster_number(b);
    *key = zn_blob_blocklet_get_partial_hash(b);
    found = true;
  }
  zn_blob_blocklet_destroy(b);
  zn_blob_blocklet_list_destroy(list);
  return found;
}

// Changes one byte in the middle of the element of blocklet `key` in
// `cluster`, through the session's view: the cluster checked out with its
// body, marked modified, checked in and the view flushed, so the changed
// body is on disk as a store would have left it.
bool flip_in_cluster(zn::session_port* session, log_object* log, u32 number, u64 key) {
  zn_transaction* t = zn_local_session_get_transaction(session);
  zn_cluster_view* view = t != nullptr ? zn_transaction_get_cluster_view(t) : nullptr;
  if (view == nullptr) return false;
  zn_cluster* cluster = nullptr;
  if (u64 es = zn_cluster_view_check_out(view, log, number, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE,
                                         &cluster)) {
    es_free(es);
    return false;
  }
  bool flipped = false;
  const i64 index = zn_cluster_header_find_key(zn_cluster_get_header(cluster), key);
  if (index >= 0) {
    const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
    const u32 at = zn_cluster_blocklets_get_offset(table, static_cast<u32>(index));
    const u32 size = zn_cluster_blocklets_get_serialised_length(table, static_cast<u32>(index));
    zn_cluster_body* body = zn_cluster_get_body(cluster);
    if (size > ZN_CLUSTER_ELEMENT_HEADER_SIZE && at + size <= zn_cluster_body_get_size(body)) {
      // Past the element's length word: the data (or, compressed, the
      // block that expands to it).
      const u32 middle =
          ZN_CLUSTER_ELEMENT_HEADER_SIZE + (size - ZN_CLUSTER_ELEMENT_HEADER_SIZE) / 2;
      zn_cluster_body_prepare_write(body, at + middle);
      zn_cluster_body_get_data(body)[at + middle] ^= 0x01;
      zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_BODY);
      flipped = true;
    }
  }
  u64 es = zn_cluster_view_check_in(view, cluster, flipped ? ZN_CLUSTER_CACHE_CHECK_IN_WRITE : 0);
  if (es == 0 && flipped) es = zn_cluster_view_flush(view, log);
  if (es != 0) {
    es_free(es);
    return false;
  }
  return flipped;
}

// Whether a delete of `tag` waits in the pool of `session`: it waits for
// every reference on the tag to go, a held stream's too.
bool delete_waits(zn::session_port* session, const std::string& tag) {
  zn_transaction* t = zn_local_session_get_transaction(session);
  if (t == nullptr) return false;
  zn_blob_space* space = zn_zarnel_get_blob_tree(zn_transaction_get_zarnel(t))->space;
  // The stream's own reference keeps the record while it is read.
  zn_blob_record* record = zn_blob_space_find(space, reinterpret_cast<const u8*>(tag.data()));
  if (record == nullptr) return false;
  zn_blob_record_counts counts{};
  zn_blob_space_get_record_counts(space, record, &counts);
  return counts.delete_requests > 0;
}

}  // namespace

// A reader's stream reads straight into the caller's memory: a read-ahead
// buffer of the stream's own would add a copy of every byte.
constexpr u32 kReaderBufferMode = 0;

// A restore asks for windows of 256 KiB, one after another, and waits for
// each reply before the service answers the next request: read alone, a
// window's blocklets keep the retrieve queue's threads busy only for its
// own short pass, and nothing is fetched while the reply goes out. Once
// windows follow on from one another, the reader's pipe reads the BLOB
// ahead in larger windows on threads of its own (passes large enough to
// spread over the queue's threads, the next ones fetched while the current
// one is copied out). Memory: (kAhead + 1) windows per reader, from its
// second window in a row until it is released or goes.
constexpr uint64_t kAheadWindow = 16 << 20;
constexpr int kAhead = 2;
// A pass hands its blocklets to the queue in one batch and waits for the
// slowest: one pass at a time leaves the queue's threads idle while a
// pass's last blocklets finish and between passes. Two producers keep a
// second pass queued beside it, each on a stream of its own (a stream
// serves one pass at a time), within the same windows.
constexpr int kProducers = 2;

// One holder's reads, with the session and retrieve stream of the BLOB it
// read last.
class SimLocalEngine::Reader final : public SimBlobReader {
 public:
  explicit Reader(const SimLocalEngine* engine)
      : engine_(engine), ahead_window_(engine->read_ahead_window_.load()) {
    std::lock_guard<std::mutex> g(engine_->readers_mu_);
    engine_->readers_.insert(this);
  }
  ~Reader() override {
    {
      std::lock_guard<std::mutex> g(engine_->readers_mu_);
      engine_->readers_.erase(this);
    }
    std::lock_guard<std::mutex> g(mu_);
    forget();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool read(const std::string& tag, uint64_t offset, uint64_t length, unsigned char* out,
            uint64_t* got) override {
    *got = 0;
    std::lock_guard<std::mutex> g(mu_);
    // A delete of the BLOB waits for the streams' references on its tag:
    // the streams go first, and the window is read as a new one.
    if (stream_ != nullptr && (tag != tag_ || delete_waits(session_, tag_))) let_go();
    if (stream_ == nullptr && !open(tag)) return false;
    const bool follows = offset == last_end_ || in_window(offset);
    uint64_t placed = 0;
    const bool ok = follows && offset < end_ ? read_ahead(offset, length, out, &placed)
                                             : read_direct(offset, length, out, &placed);
    if (!ok) {
      // The BLOB is here, its bytes are not: no other pool reads them for
      // it, and a failed stream is not kept.
      let_go();
      return false;
    }
    last_end_ = offset + placed;
    *got = placed;
    return true;
  }

  void release() override {
    std::lock_guard<std::mutex> g(mu_);
    forget();
  }

  // The streams and their sessions go (the sessions back to the idle ones),
  // the pipe stopped first; its windows stay for the next BLOB.
  // REQUIRES: mu_ held.
  void let_go() {
    if (stream_ == nullptr) return;
    if (pipe_ != nullptr) pgn_read_pipe_stop(pipe_);
    window_ = nullptr;
    if (second_ != nullptr) {
      second_->destroy();
      engine_->give_session(root_, second_session_, true);
    }
    second_ = nullptr;
    second_session_ = nullptr;
    stream_->destroy();
    engine_->give_session(root_, session_, true);
    stream_ = nullptr;
    session_ = nullptr;
    root_.clear();
    tag_.clear();
  }

  // As let_go, and the pipe's windows go too: nothing of the reader stays.
  // REQUIRES: mu_ held.
  void forget() {
    let_go();
    pgn_read_pipe_destroy(pipe_);
    pipe_ = nullptr;
  }

  // REQUIRES: mu_ held.
  bool holds_stream() const { return stream_ != nullptr; }

 private:
  friend class SimLocalEngine;  // takes mu_ to let go of a reader's stream

  // A stream over the BLOB of `tag` in the first held pool that has it.
  bool open(const std::string& tag) {
    for (const std::string& root : engine_->roots_for(tag)) {
      zn::session_port* s = nullptr;
      zn::retrieve_stream_port* r = nullptr;
      if (!open_stream(root, tag, &s, &r)) continue;
      session_ = s;
      stream_ = r;
      root_ = root;
      tag_ = tag;
      end_ = r->length();
      last_end_ = UINT64_MAX;  // the first window is read alone
      return true;
    }
    return false;
  }

  // A stream for one of the pipe's fills: the reader's own when no other
  // fill reads it, else the second one; without a second one the fill
  // waits for the reader's own.
  // REQUIRES: the pipe's threads, while it runs.
  zn::retrieve_stream_port* take_stream() {
    std::unique_lock<std::mutex> g(streams_mu_);
    for (;;) {
      if (!own_busy_) {
        own_busy_ = true;
        return stream_;
      }
      if (second_ != nullptr && !second_busy_) {
        second_busy_ = true;
        return second_;
      }
      stream_free_.wait(g);
    }
  }

  void give_stream(zn::retrieve_stream_port* stream) {
    std::lock_guard<std::mutex> g(streams_mu_);
    (stream == stream_ ? own_busy_ : second_busy_) = false;
    stream_free_.notify_all();
  }

  // The second stream over the BLOB held; nothing when none opens (the
  // fills then share the reader's own).
  // REQUIRES: mu_ held, the pipe stopped.
  void open_second() { open_stream(root_, tag_, &second_session_, &second_); }

  // A stream over `tag` in the pool at `root`, on a session taken from the
  // engine; false (nothing kept, the outs untouched) when none opens.
  bool open_stream(const std::string& root, const std::string& tag, zn::session_port** session,
                   zn::retrieve_stream_port** stream) {
    zn::session_port* s = engine_->take_session(root);
    if (s == nullptr) return false;
    zn::retrieve_stream_port* r = nullptr;
    if (u64 es = s->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()),
                                           kReaderBufferMode, nullptr, &r)) {
      es_free(es);
      engine_->give_session(root, s, true);
      return false;
    }
    *session = s;
    *stream = r;
    return true;
  }

  // Up to `length` bytes at `offset` from `stream`, as many as the BLOB
  // holds; false when the stream fails.
  // REQUIRES: the stream is not read elsewhere meanwhile; it may be NULL
  // when `offset` lies at or past the BLOB's end.
  bool read_stream(zn::retrieve_stream_port* stream, uint64_t offset, uint64_t length,
                   unsigned char* out, uint64_t* placed) {
    *placed = 0;
    const uint64_t fail_from = engine_->fail_reads_from_.load();
    bool fail = false;
    if (fail_from < offset + length) {
      length = fail_from > offset ? fail_from - offset : 0;
      fail = true;
    }
    // A window that follows on from the last one reads on; any other
    // positions the stream first.
    u64 es = offset < end_ && stream->tell() != offset ? stream->seek(offset) : 0;
    while (es == 0 && *placed < length && offset + *placed < end_) {
      u64 n = 0;
      es = stream->read(out + *placed, length - *placed, &n);
      if (n == 0) break;
      *placed += n;
    }
    if (es != 0) {
      es_free(es);
      return false;
    }
    return !fail;
  }

  // A window read alone: the pipe stops first, as it reads the same stream.
  // REQUIRES: mu_ held.
  bool read_direct(uint64_t offset, uint64_t length, unsigned char* out, uint64_t* placed) {
    if (pipe_ != nullptr) pgn_read_pipe_stop(pipe_);
    window_ = nullptr;
    return read_stream(stream_, offset, length, out, placed);
  }

  static int fill(void* buf, uint64_t offset, uint64_t len, void* context, uint64_t* got) {
    auto* r = static_cast<Reader*>(context);
    // Past the BLOB's end a fill reads nothing and needs no stream.
    zn::retrieve_stream_port* stream = offset < r->end_ ? r->take_stream() : nullptr;
    const bool ok = r->read_stream(stream, offset, len, static_cast<unsigned char*>(buf), got);
    if (stream != nullptr) r->give_stream(stream);
    return ok ? 0 : EIO;
  }

  // The pipe, its producers' fills sharing the reader's streams.
  pgn_read_pipe* make_pipe() {
    void* contexts[kProducers];
    for (void*& c : contexts) c = this;
    return pgn_read_pipe_create_parallel(ahead_window_, kAhead, fill, contexts, kProducers);
  }

  // REQUIRES: mu_ held.
  bool in_window(uint64_t offset) const {
    return window_ != nullptr && offset >= window_offset_ && offset < window_offset_ + window_got_;
  }

  // The bytes from the pipe's windows, the pipe (re)started where the one
  // held does not cover them and the next does not start there; false when
  // a fill failed (the pipe is stopped then).
  // REQUIRES: mu_ held; offset < end_.
  bool read_ahead(uint64_t offset, uint64_t length, unsigned char* out, uint64_t* placed) {
    *placed = 0;
    if (pipe_ == nullptr) pipe_ = make_pipe();
    if (pipe_ == nullptr) return read_direct(offset, length, out, placed);
    while (*placed < length && offset + *placed < end_) {
      const uint64_t at = offset + *placed;
      if (!in_window(at)) {
        window_ = nullptr;
        if (!pgn_read_pipe_running(pipe_) || pgn_read_pipe_next_offset(pipe_) != at) {
          pgn_read_pipe_stop(pipe_);
          // Two fills at once need the second stream once the pipe's
          // second window lies inside the BLOB.
          if (second_ == nullptr && end_ - at > ahead_window_) open_second();
          // Out of memory or threads: the rest is read alone.
          if (pgn_read_pipe_start(pipe_, at) != 0) {
            uint64_t n = 0;
            const bool ok = read_stream(stream_, at, length - *placed, out + *placed, &n);
            *placed += n;
            return ok;
          }
        }
        const uint8_t* data = nullptr;
        uint64_t got = 0;
        if (pgn_read_pipe_take(pipe_, &data, &got) != 0) return false;
        if (got == 0) break;  // the BLOB ends here
        window_ = data;
        window_offset_ = at;
        window_got_ = got;
      }
      const uint64_t from = at - window_offset_;
      const uint64_t n = std::min(length - *placed, window_got_ - from);
      memcpy(out + *placed, window_ + from, n);
      *placed += n;
    }
    return true;
  }

  const SimLocalEngine* engine_;                // borrowed; outlives the reader
  const uint64_t ahead_window_;                 // bytes per read-ahead window
  std::mutex mu_;                               // guards what follows; held while reading
  zn::session_port* session_ = nullptr;         // the stream's, taken from the engine
  zn::retrieve_stream_port* stream_ = nullptr;  // owned; NULL: nothing held
  std::string root_;                            // the pool of both
  std::string tag_;                             // the BLOB the stream reads
  uint64_t end_ = 0;                            // the BLOB's length
  uint64_t last_end_ = UINT64_MAX;              // where the last read ended
  // The read-ahead: while it runs, its threads alone read the streams.
  pgn_read_pipe* pipe_ = nullptr;    // owned; from the first window that follows on
  const uint8_t* window_ = nullptr;  // the pipe's held window, or NULL
  uint64_t window_offset_ = 0;       // BLOB offset of window_[0]
  uint64_t window_got_ = 0;          // its bytes
  // The second stream, for the pipe's fills only: opened and let go under
  // mu_ with the pipe stopped.
  zn::session_port* second_session_ = nullptr;  // second_'s, taken from the engine
  zn::retrieve_stream_port* second_ = nullptr;  // owned; NULL: none
  std::mutex streams_mu_;                       // guards the two flags
  std::condition_variable stream_free_;         // a stream was given back
  bool own_busy_ = false;                       // a fill reads stream_
  bool second_busy_ = false;                    // a fill reads second_
};

SimLocalEngine::SimLocalEngine(zn::local_store_engine* engine, log_object* log)
    : engine_(engine), log_(log), read_ahead_window_(kAheadWindow), fail_reads_from_(UINT64_MAX) {}

void SimLocalEngine::set_read_ahead_window(uint64_t bytes) {
  if (bytes != 0) read_ahead_window_ = bytes;
}

void SimLocalEngine::fail_reads_from(uint64_t offset) { fail_reads_from_ = offset; }

SimLocalEngine::~SimLocalEngine() {
  std::vector<PoolSummary> ignored;
  std::string error;
  close_all(&ignored, &error);
}

bool SimLocalEngine::hold(const std::string& root, const std::vector<std::string>& settings,
                          bool* created, std::string* error) {
  *created = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (held_.count(root) != 0) return true;
  }
  if (u64 es = engine_->create_on_disk_if_absent(root.c_str(), log_, created)) {
    *error = "cannot make the pool " + root + ": " + take_messages(es);
    return false;
  }
  zn::pool_port* pool = nullptr;
  if (u64 es = engine_->create_pool(root.c_str(), log_, &pool)) {
    *error = "pool " + root + ": " + take_messages(es);
    return false;
  }
  if (u64 es = pool->open(ZN_RECOVER_FOREGROUND, 0, log_)) {
    *error = "cannot open the pool " + root + ": " + take_messages(es);
    pool->destroy();
    return false;
  }
  // A new pool was made with these values already; an existing one keeps
  // what it was made with, and takes the others through the local update,
  // which checks them by the same rules a client's change meets.
  if (!*created && !settings.empty()) {
    zn_settings_array* array = zn_settings_array_create();
    bool ok = settings_array_of(settings, array, error);
    bool changed = false;
    if (ok) {
      engine_->for_each_open([&](const char* r, zn_zarnel* p) {
        if (root != r) return;
        // Unchanged values leave the settings file alone.
        zn_settings* next = zn_settings_create();
        zn_settings_copy(p->pending_settings, next);
        u64 es = zn_settings_array_apply(array, next);
        changed =
            es != 0 || !zn_settings_compare(next, p->pending_settings, ZN_COMPARE_ALL, nullptr);
        drop(es);
        zn_settings_destroy(next);
        if (!changed) return;
        if (u64 update = zn_zarnel_update_settings_locally(p, array, log_, true)) {
          *error = "pool " + root + ": " + take_messages(update);
          ok = false;
        }
      });
    }
    zn_settings_array_destroy(array);
    // The local update takes effect at the next open: reopen now, so the
    // run has the values asked for.
    if (ok && changed) {
      if (u64 es = pool->close(true, log_)) {
        *error = "pool " + root + ": " + take_messages(es);
        ok = false;
      } else if (u64 es2 = pool->open(ZN_RECOVER_FOREGROUND, 0, log_)) {
        *error = "cannot open the pool " + root + ": " + take_messages(es2);
        pool->destroy();
        return false;
      }
    }
    if (!ok) {
      drop(pool->close(true, log_));
      pool->destroy();
      return false;
    }
  }
  // The cluster cache would start at its first use, the first backup's
  // first new blocklet, and hold that store up for the time it takes to
  // build (most of a second at the defaults): a server starts it before it
  // listens.
  engine_->for_each_open([&](const char* r, zn_zarnel* p) {
    if (root == r) zn_cluster_cache_ensure_started(zn_zarnel_get_cluster_cache(p));
  });
  std::lock_guard<std::mutex> g(mu_);
  held_[root] = pool;
  return true;
}

bool SimLocalEngine::close_all(std::vector<PoolSummary>* summaries, std::string* error) {
  // A held stream keeps its pool's access grant: a pool closed under it
  // would find itself still in use.
  release_readers();
  std::map<std::string, zn::pool_port*> held;
  std::map<std::string, std::vector<zn::session_port*>> idle;
  {
    std::lock_guard<std::mutex> g(mu_);
    held.swap(held_);
    idle.swap(idle_);
  }
  for (auto& [root, sessions] : idle) {
    for (zn::session_port* s : sessions) end_session(s, log_);
  }
  bool ok = true;
  for (auto& [root, pool] : held) {
    PoolSummary s;
    s.root = root;
    engine_->for_each_open([&](const char* r, zn_zarnel* p) {
      if (root != r) return;
      s.blobs = statistic(p, ZN_STAT_DATA_BLOBS);
      s.input_bytes = statistic(p, ZN_STAT_INPUT_BYTES);
      s.stored_bytes = statistic(p, ZN_STAT_DATA_BYTES);
      s.disk_bytes = statistic(p, ZN_STAT_DISK);
    });
    summaries->push_back(s);
    if (u64 es = pool->close(true, log_)) {
      *error += (error->empty() ? "" : "; ") + ("pool " + root + ": " + take_messages(es));
      ok = false;
    }
    pool->destroy();
  }
  return ok;
}

std::unique_ptr<SimBlobReader> SimLocalEngine::open_reader() {
  return std::make_unique<Reader>(this);
}

void SimLocalEngine::release_readers() {
  std::lock_guard<std::mutex> g(readers_mu_);
  for (Reader* r : readers_) {
    std::lock_guard<std::mutex> rg(r->mu_);
    r->forget();
  }
}

size_t SimLocalEngine::streams_held() const {
  std::lock_guard<std::mutex> g(readers_mu_);
  size_t n = 0;
  for (Reader* r : readers_) {
    std::lock_guard<std::mutex> rg(r->mu_);
    if (r->holds_stream()) n++;
  }
  return n;
}

zn::session_port* SimLocalEngine::take_session(const std::string& root) const {
  zn::pool_port* pool = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto idle = idle_.find(root);
    if (idle != idle_.end() && !idle->second.empty()) {
      zn::session_port* s = idle->second.back();
      idle->second.pop_back();
      return s;
    }
    auto it = held_.find(root);
    if (it == held_.end()) return nullptr;
    pool = it->second;
  }
  zn::session_port* session = nullptr;
  if (u64 es = pool->begin_session(log_, &session)) {
    es_free(es);
    return nullptr;
  }
  return session;
}

bool SimLocalEngine::give_session(const std::string& root, zn::session_port* session,
                                  bool keep) const {
  if (keep) {
    std::lock_guard<std::mutex> g(mu_);
    if (held_.count(root) != 0) {
      idle_[root].push_back(session);
      return true;
    }
  }
  return end_session(session, log_);
}

std::vector<std::string> SimLocalEngine::roots_for(const std::string& tag) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> roots;
  for (const auto& [root, pool] : held_) {
    if (zn_settings_get_tag_width(pool->settings()) == tag.size()) roots.push_back(root);
  }
  return roots;
}

EngineTotals SimLocalEngine::totals() const {
  EngineTotals t;
  engine_->for_each_open([&t](const char*, zn_zarnel* p) {
    t.stores++;
    t.blobs += statistic(p, ZN_STAT_DATA_BLOBS);
    t.blocklets += statistic(p, ZN_STAT_DATA_BLOCKLETS);
    t.unique_bytes += statistic(p, ZN_STAT_DATA_BYTES);
    t.disk_bytes += statistic(p, ZN_STAT_DISK);
    t.unclean_stops += statistic(p, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT);
  });
  return t;
}

bool SimLocalEngine::find_blob_anywhere(const std::string& tag, EngineBlobInfo* out) const {
  const u8* t = reinterpret_cast<const u8*>(tag.data());
  for (const std::string& root : roots_for(tag)) {
    zn::session_port* s = take_session(root);
    if (s == nullptr) continue;
    zn::blob_properties p;
    const u64 es = s->find_blob(t, &p);
    give_session(root, s, true);
    if (es != 0) {
      es_free(es);
      continue;
    }
    *out = EngineBlobInfo{p.reference_count, p.length, p.header_flags};
    return true;
  }
  return false;
}

bool SimLocalEngine::read_blob_anywhere(const std::string& tag, uint64_t offset, uint64_t length,
                                        unsigned char* out, uint64_t* got) const {
  // A reader of one range: what it opens goes when it does.
  Reader once(this);
  return once.read(tag, offset, length, out, got);
}

size_t SimLocalEngine::mark_corrupt_everywhere(const std::string& tag) {
  // A stream opened before the mark would go on reading the BLOB as it was.
  release_readers();
  const u8* t = reinterpret_cast<const u8*>(tag.data());
  size_t marked = 0;
  for (const std::string& root : roots_for(tag)) {
    zn::session_port* s = take_session(root);
    if (s == nullptr) continue;
    zn_blob* blob = nullptr;
    u64 es = zn_local_session_find_blob(s, t, ZN_BLOB_LOCK_READ, log_, &blob, nullptr);
    if (es == 0) {
      // The flag's write takes the BLOB's write lock itself.
      zn_blob_unlock(blob);
      es = zn_retrieve_set_blob_flag(blob, log_, zn::ZN_BLOB_FLAG_CORRUPT, true);
      zn_blob_destroy(blob);
    }
    const bool set = es == 0;
    drop(es);
    // Ending the session makes the header change durable with the rest: a
    // mark that may not be on disk is not counted.
    if (give_session(root, s, false) && set) marked++;
  }
  return marked;
}

size_t SimLocalEngine::flip_everywhere(const std::string& tag) {
  // As for the mark: no stream read before the flip serves after it.
  release_readers();
  const u8* t = reinterpret_cast<const u8*>(tag.data());
  size_t flipped = 0;
  for (const std::string& root : roots_for(tag)) {
    zn::session_port* s = take_session(root);
    if (s == nullptr) continue;
    zn_blob* blob = nullptr;
    u32 cluster = 0;
    u64 key = 0;
    u64 es = zn_local_session_find_blob(s, t, ZN_BLOB_LOCK_READ, log_, &blob, nullptr);
    bool found = false;
    if (es == 0) {
      found = first_data_blocklet(blob, log_, &cluster, &key);
      // The BLOB's lock goes before the cluster is taken: a store holds
      // them the other way round.
      zn_blob_destroy(blob);
    }
    drop(es);
    const bool changed = found && flip_in_cluster(s, log_, cluster, key);
    // As for the mark: the change counts once the session's end has it.
    if (give_session(root, s, false) && changed) flipped++;
  }
  return flipped;
}

bool SimLocalEngine::hook_matches(zn::match_answer, uint64_t, std::string* error) {
  *error = "the local engine has no match hook (start vexa-sim with --zn-engine memory)";
  return false;
}

bool SimLocalEngine::hook_lost_blocklets(uint64_t, std::string* error) {
  *error = "the local engine has no lose hook (start vexa-sim with --zn-engine memory)";
  return false;
}

}  // namespace vexa
