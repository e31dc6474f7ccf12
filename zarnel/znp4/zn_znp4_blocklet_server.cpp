#include "zarnel/znp4/zn_znp4_blocklet_server.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/znp4/zn_znp4_msg.h"

namespace {

constexpr u64 kGranule = 4096;

u64 round_up(u64 n) { return (std::max<u64>(n, 1) + kGranule - 1) / kGranule * kGranule; }

// The slab: pieces are taken in job order and given back oldest first, so
// the buffer is used as a ring of contiguous pieces.
class slab {
 public:
  explicit slab(u64 size) : size_(round_up(size)) {
    base_ = static_cast<u8*>(std::aligned_alloc(kGranule, size_));
  }
  ~slab() { std::free(base_); }
  slab(const slab&) = delete;
  slab& operator=(const slab&) = delete;

  u64 size() const { return size_; }
  // A piece of n bytes, or NULL when there is no room now.
  u8* take(u64 n) {
    n = round_up(n);
    if (n > size_) return nullptr;
    u64 at = 0;
    if (live_.empty()) {
      head_ = 0;
    } else {
      const u64 oldest = live_.front().first;
      if (head_ > oldest) {
        if (n <= size_ - head_) {
          at = head_;
        } else if (n <= oldest) {
          at = 0;
        } else {
          return nullptr;
        }
      } else if (head_ < oldest && n <= oldest - head_) {
        at = head_;
      } else {
        return nullptr;
      }
    }
    live_.emplace_back(at, n);
    head_ = at + n;
    return base_ + at;
  }
  // Gives back the oldest piece, which must be `piece`.
  void give_back(const u8* piece) {
    HX_ASSERT(!live_.empty(), "Slab has no piece to give back.");
    HX_ASSERT(base_ + live_.front().first == piece, "Slab piece given back out of order.");
    live_.pop_front();
  }
  // Gives back the piece just taken, which nothing has used: the older
  // pieces may still be filled by running retrievals.
  void give_back_newest() {
    HX_ASSERT(!live_.empty(), "Slab has no piece to give back.");
    live_.pop_back();
    head_ = live_.empty() ? 0 : live_.back().first + live_.back().second;
  }

 private:
  u64 size_;
  u8* base_;
  u64 head_ = 0;                          // where the newest piece ends
  std::deque<std::pair<u64, u64>> live_;  // (offset, size), oldest first
};

struct job {
  std::vector<zn_parsed_blocklet> blocklets;
  zn_blob_tag* tag = nullptr;  // the request's, owned
  u16 flags = 0;               // the request's bits 0, 1 and 2
  u64 data_length = 0;         // sum of the blocklet lengths
  u64 handle = 0;              // the retrieval's job
  u8* piece = nullptr;         // in the slab
  bool waited = false;         // its retrieval was waited for
  ~job() {
    if (tag) zn_blob_tag_destroy(tag);
  }
};

}  // namespace

struct zn_znp4_blocklet_server {
  u32 mag1;
  transact_t* t;
  u16 ch;
  log_object* log;
  u32 version;
  u64 compression_set;
  zn_statistics* statistics;
  bool end_seen = false;
  zn::parsed_retrieval_port* retrieval;
  u64 kept_error = 0;
  std::unique_ptr<slab> buffer;
  u64 started = 0;
  bool failed = false;
  std::deque<std::unique_ptr<job>> jobs;
  u64 replies = 0;
  u32 mag2;
};

u64 zn_znp4_blocklet_server_create(transact_t* t, u16 ch, log_object* log, u32 version,
                                   u64 compression_set, zn::parsed_retrieval_port* retrieval,
                                   u64 buffer_size, u64 max_blocklet_length,
                                   zn_statistics* statistics, zn_znp4_blocklet_server** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "Blocklet server NULL check.");
  auto* s = new zn_znp4_blocklet_server{};
  s->mag1 = ZN_ZNP4_BLOCKLET_SERVER_MAG1;
  s->t = t;
  s->ch = ch;
  s->log = log;
  s->version = version;
  s->compression_set = compression_set;
  s->statistics = statistics;
  s->retrieval = retrieval;
  s->buffer = std::make_unique<slab>(std::max(4 * max_blocklet_length, buffer_size));
  s->mag2 = ZN_ZNP4_BLOCKLET_SERVER_MAG2;
  *out = s;
  return 0;
}

void zn_znp4_blocklet_server_check(const zn_znp4_blocklet_server* s) {
  HX_GUARD_CHECK(s, ZN_ZNP4_BLOCKLET_SERVER_MAG1, ZN_ZNP4_BLOCKLET_SERVER_MAG2,
                 "Blocklet server is NULL.", "Blocklet server MAG1.", "Blocklet server MAG2.");
}

u64 zn_znp4_blocklet_server_get_job_count(const zn_znp4_blocklet_server* s) {
  zn_znp4_blocklet_server_check(s);
  return s->jobs.size();
}
u64 zn_znp4_blocklet_server_get_started_count(const zn_znp4_blocklet_server* s) {
  zn_znp4_blocklet_server_check(s);
  return s->started;
}
u64 zn_znp4_blocklet_server_get_unstarted_count(const zn_znp4_blocklet_server* s) {
  zn_znp4_blocklet_server_check(s);
  return s->jobs.size() - s->started;
}
u64 zn_znp4_blocklet_server_get_replies_sent(const zn_znp4_blocklet_server* s) {
  zn_znp4_blocklet_server_check(s);
  return s->replies;
}

void zn_znp4_blocklet_server_set_error(zn_znp4_blocklet_server* s, u64 es) {
  zn_znp4_blocklet_server_check(s);
  if (!s->kept_error && es) s->kept_error = es_copy(es);
}

namespace {

using server = zn_znp4_blocklet_server;

// Starts the retrieval of every queued job not yet started, while the
// slab has room.
u64 start_jobs(server* s) {
  for (u64 i = s->started; i < s->jobs.size(); i++) {
    if (!s->failed && s->kept_error) return es_copy(s->kept_error);
    if (s->failed) return 0;
    job& j = *s->jobs[i];
    u8* piece = s->buffer->take(j.data_length);
    if (!piece) return 0;  // the job waits for room
    const u64 set = (j.flags & ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED) ? s->compression_set : ~u64{0};
    const u64 es = s->retrieval->start_job(piece, round_up(j.data_length), j.blocklets.data(),
                                           j.blocklets.size(), set, &j.handle);
    if (es) {
      s->buffer->give_back_newest();
      return es;
    }
    j.piece = piece;
    s->started++;
  }
  return 0;
}

// One reply: the blocklet with its data, or the error without.
u64 send_reply(server* s, const job& j, zn_parsed_blocklet* b, u64 error, bool last) {
  if (error) b->data = nullptr;
  zn_znp4_blocklet_reply r;
  zn_znp4_blocklet_reply_initialise(&r, zn_znp4_blocklet_reply_flags(j.flags), error, b);
  u64 es = zn_znp4_blocklet_reply_write(&r, s->version, s->t, s->ch, s->statistics, s->log);
  r.error = 0;  // the caller's
  zn_znp4_blocklet_reply_finalise(&r);
  if (!es && last) {
    if (s->end_seen && tr_bytes_available(s->t, s->ch) == 0 && s->jobs.size() <= 1) {
      es = tr_send_eoc(s->t, s->ch);
      if (!es) es = tr_reset_channel(s->t, s->ch);
    } else {
      es = tr_flush(s->t, s->ch);
    }
  }
  if (!es) s->replies++;
  return es;
}

// Waits for the oldest job and sends its replies.
u64 complete_job(server* s) {
  job& j = *s->jobs.front();
  u64 count = 0;
  u64 es = s->retrieval->wait_job(j.handle, &count);
  j.waited = true;
  if (es) {
    s->failed = true;
    if (s->log)
      log_printf(s->log, LOG_DEBUG_2, nullptr, nullptr, 0, "Blocklet reply failed [%lu]",
                 static_cast<unsigned long>(j.blocklets.size()));
    return es;
  }
  if (s->failed) return 0;
  if (count == 0 || count > 0xFFFFFFFFu)
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Blocklet count too large.");
  if (count != j.blocklets.size()) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Retrieve failed without reporting error.");
  }
  for (u64 i = 0; i < count && !es; i++) {
    es = send_reply(s, j, &j.blocklets[i], 0, i + 1 == count);
  }
  if (s->log)
    log_printf(s->log, LOG_DEBUG_2, nullptr, nullptr, 0, "Blocklet reply %s [%lu]",
               es ? "failed" : "sent", static_cast<unsigned long>(count));
  return es;
}

// Removes the oldest job; its piece goes back when it had one.
void remove_oldest(server* s) {
  std::unique_ptr<job> j = std::move(s->jobs.front());
  s->jobs.pop_front();
  if (j->piece) {
    s->buffer->give_back(j->piece);
    s->started--;
  }
}

// Drops the oldest job unserved, once the engine is done with its piece.
void abandon_oldest(server* s) {
  job& j = *s->jobs.front();
  if (j.piece && !j.waited) {
    u64 n = 0;
    if (u64 e = s->retrieval->wait_job(j.handle, &n)) es_free(e);
  }
  remove_oldest(s);
}

// Drops every job unserved; the server serves nothing more.
void abandon_all(server* s) {
  s->failed = true;
  while (!s->jobs.empty()) abandon_oldest(s);
}

u64 finish_jobs(server* s, u64 failure, u64 count) {
  for (u64 i = 0; i < count && !s->jobs.empty(); i++) {
    u64 es = s->started == 0 ? start_jobs(s) : 0;
    if (!es && s->started == 0) es = es_create(ZN_ERROR_ZNP4_PROTOCOL, "No room to serve a job.");
    if (!es) es = complete_job(s);
    if (es) {
      if (failure) es_free(failure);
      failure = es;
      break;
    }
    remove_oldest(s);
  }
  u64 reported = 0;
  if (!s->jobs.empty()) {
    // The target waits for this job's replies: its first one carries the
    // failure, so that the target stops waiting and fails alike.
    job& j = *s->jobs.front();
    if (!tr_has_error(s->t) && !j.blocklets.empty()) {
      reported = send_reply(s, j, &j.blocklets.front(), failure, true);
    }
    abandon_oldest(s);
  }
  abandon_all(s);
  return es_merge(failure, reported);
}

// Cuts a request into jobs of at most a quarter of the buffer.
u64 queue_request(server* s, zn_znp4_blocklet_request& r) {
  const u64 quarter = s->buffer->size() / 4;
  const u64 n = array_get_length(r.blocklets);
  const u16 flags = zn_znp4_blocklet_request_flags(&r);
  auto fresh = [&] {
    auto j = std::make_unique<job>();
    j->flags = flags;
    if (r.tag) j->tag = zn_blob_tag_duplicate(r.tag);
    return j;
  };
  std::unique_ptr<job> j = fresh();
  for (u64 i = 0; i < n; i++) {
    const auto* b = static_cast<const zn_parsed_blocklet*>(array_get_element(r.blocklets, i));
    if (round_up(b->length) > s->buffer->size()) {
      // It would never fit: waiting for room would wait for ever.
      return es_create(ZN_ERROR_ZNP4_PROTOCOL,
                       "Requested blocklet of %lu bytes exceeds the %lu-byte blocklet buffer.",
                       static_cast<unsigned long>(b->length),
                       static_cast<unsigned long>(s->buffer->size()));
    }
    if (!j->blocklets.empty() && j->data_length + b->length > quarter) {
      s->jobs.push_back(std::move(j));
      j = fresh();
    }
    j->blocklets.push_back(*b);
    j->data_length += b->length;
  }
  if (!j->blocklets.empty()) s->jobs.push_back(std::move(j));
  return 0;
}

}  // namespace

u64 zn_znp4_blocklet_server_poll(zn_znp4_blocklet_server* s) {
  zn_znp4_blocklet_server_check(s);
  for (;;) {
    if (tr_bytes_available(s->t, s->ch) == 0 || s->jobs.size() >= ZN_ZNP4_BLOCKLET_SERVER_JOBS) {
      if (tr_bytes_available(s->t, s->ch) == 0 && tr_eoc_received(s->t, s->ch)) s->end_seen = true;
      const u64 es = start_jobs(s);
      if (!es) return 0;
      return finish_jobs(s, es, s->started);
    }
    zn_znp4_blocklet_request r;
    zn_znp4_blocklet_request_initialise(&r, 0, nullptr, nullptr);
    u64 es = zn_znp4_blocklet_request_read(&r, s->t, s->ch, s->log);
    if (!es && !s->failed) es = queue_request(s, r);
    zn_znp4_blocklet_request_release(&r);
    if (es) return finish_jobs(s, es, s->jobs.size());
  }
}

u64 zn_znp4_blocklet_server_send_next(zn_znp4_blocklet_server* s) {
  zn_znp4_blocklet_server_check(s);
  if (s->jobs.empty()) return 0;
  u64 es = s->started == 0 ? start_jobs(s) : 0;
  if (!es && s->started == 0) es = es_create(ZN_ERROR_ZNP4_PROTOCOL, "No room to serve a job.");
  if (!es) es = complete_job(s);
  if (es) return finish_jobs(s, es, 0);
  remove_oldest(s);
  return 0;
}

void zn_znp4_blocklet_server_destroy(zn_znp4_blocklet_server* s) {
  zn_znp4_blocklet_server_check(s);
  abandon_all(s);
  if (s->kept_error) es_free(s->kept_error);
  s->buffer.reset();
  s->mag1 = ZN_ZNP4_BLOCKLET_SERVER_DEAD1;
  s->mag2 = ZN_ZNP4_BLOCKLET_SERVER_DEAD2;
  delete s;
}
