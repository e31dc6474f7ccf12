#include "zarnel/server/zn_trans_stream_server.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_shared_memory.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/server/zn_server_access.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/stream/zn_trans_stream.h"

namespace {

constexpr const char* kAborted = "The transaction was aborted by the client.";

// Channels.
enum : u16 {
  CH_CODE = 0,
  CH_TEXT = 1,
  CH_ACCESS = 2,  // also: the length and read counts
  CH_DATA_OUT = 3,
  CH_FILTER_ARGUMENT = 4,  // also: the tag out
  CH_TAG = 5,
  CH_COMMAND = 6,
  CH_ARGUMENT = 7,
  CH_DATA_IN = 8,
  CH_FILTER_TYPE = 9,
  CH_SKIP_COMPRESSION = 10,
  CH_SKIP_DEDUPLICATION = 11,
  CH_SEGMENT_OFFSET = 12,
  CH_BUFFER_MODE = 13,
  CH_STORE_CORRUPT = 14,
  CH_SOURCE_TAG = 15,
  CH_SKIP_COMPACTION = 16,
  CH_RANGE_LENGTH = 17,
  CH_SOURCE_OFFSET = 18,
  CH_SEGMENT_TYPE = 19,
  CH_ASYNC = 20,
  CH_STITCH = 21,
};

void put_be32(u8* p, u32 v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = static_cast<u8>(v);
}
void put_be64(u8* p, u64 v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<u8>(v);
}
u32 get_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u64 get_be64(const u8* p) { return u64(get_be32(p)) << 32 | get_be32(p + 4); }

void write_u64_x(transact_t* t, u16 ch, u64 v) {
  u8 b[8];
  put_be64(b, v);
  tr_write_x(t, ch, b, 8);
}
void write_u32_x(transact_t* t, u16 ch, u32 v) {
  u8 b[4];
  put_be32(b, v);
  tr_write_x(t, ch, b, 4);
}
// Reads n queued bytes (the caller waited for them).
void read_queued_x(transact_t* t, u16 ch, void* out, u64 n) {
  const u64 got = tr_read(t, ch, out, n);
  HX_ASSERT(got == n, "Expected more data.");
}
u64 read_u64_x(transact_t* t, u16 ch) {
  u8 b[8];
  read_queued_x(t, ch, b, 8);
  return get_be64(b);
}
u32 read_u32_x(transact_t* t, u16 ch) {
  u8 b[4];
  read_queued_x(t, ch, b, 4);
  return get_be32(b);
}

u64 not_supported() {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}

// The state of one StreamBLOB.
struct stream {
  transact_t* t = nullptr;
  log_object* log = nullptr;
  zn::session_port* session = nullptr;
  zn_server_access* access = nullptr;
  bool colocated = false;                 // the client is on the server's own address
  hx_shared_memory_t* segment = nullptr;  // held between commands
  std::string segment_key;
  u32 compression = 0;
  u64 tag_width = 0;
  u32 mode = 0;         // 0 open, 1 create
  u32 access_mode = 0;  // 0 read, 1 write
  bool non_blocking_stitch = false;
  zn::retrieve_stream_port* retrieve = nullptr;
  zn::store_stream_port* store = nullptr;
  zn::store_stream_options options;
  u32 buffer_mode = 1;
  bool modification_check = false;
  bool finished = false;
  u64 buffered = 0;
  std::vector<u8> write_buffer;  // 1 MiB for a create with write access
  // Reads pass through it; made at the first read and kept for the
  // stream's life (reads are often many and small).
  std::unique_ptr<u8[]> read_buffer;
  // The pass after the one being sent lands here (a read of more than one
  // pass), made at the first such read.
  std::unique_ptr<u8[]> read_ahead_buffer;
  // Asynchronous requests handed to the retrieve stream, by token.
  std::map<u64, std::unique_ptr<zn::retrieve_request>> requests;
  std::map<u64, std::unique_ptr<u8[]>> request_buffers;
  u64 request_bytes = 0;  // the buffer bytes of `requests`
};

// ------------------------------------------------------------------ endings

// The end sequence: the status (es may be 0) on channels 0 and 1, EOT, the
// client's EOT, the end of the transaction. Frees es. 0, or 2 when the
// transaction package failed.
int end_sequence(stream& s, u64 es) {
  if (es) zn_trans_log_error_stack(s.log, es);
  u64 step = zn_trans_send_error(s.t, es, CH_CODE, CH_TEXT);
  if (!step) step = tr_send_eot(s.t);
  if (!step) step = tr_wait_eot(s.t);
  if (!step) step = tr_end(s.t);
  if (es) es_free(es);
  s.finished = true;
  s.write_buffer.clear();
  s.write_buffer.shrink_to_fit();
  if (!step) return 0;
  zn_trans_log_error_stack(s.log, step);
  es_free(step);
  return ZN_TRANS_CLOSE;
}

// The client stopped sending where arguments were due.
int client_aborted(stream& s) {
  log_printf(s.log, LOG_SEVERE, nullptr, nullptr, 0, "%s", kAborted);
  s.finished = true;
  if (u64 es = tr_send_eot(s.t)) es_free(es);
  return ZN_TRANS_CLOSE;
}

bool at_end(stream& s) {
  if (s.access_mode == 0) return s.retrieve->at_end();
  return s.store->tell() >= s.store->length();
}

// Logs and frees a loop turn's side error.
void log_free(stream& s, u64 es) {
  if (!es) return;
  zn_trans_log_error_stack(s.log, es);
  es_free(es);
}

// ------------------------------------------------------------------ request

// Reads a word that stands queued on a channel (the client wrote it before
// a channel the server waited on).
std::string word_of(stream& s, u16 ch) {
  char w[ZN_TRANS_WORD_SIZE];
  zn_trans_read_word_x(s.t, ch, w);
  return w;
}

// Parses the request and opens the stream. 0 to serve commands (s.finished
// set when an error was already sent), 2 on a failure.
int open_request(stream& s) {
  transact_t* t = s.t;
  tr_set_buffering(t, CH_ACCESS, TR_REGIME_NONE, 0);
  tr_set_buffering(t, CH_FILTER_ARGUMENT, TR_REGIME_NONE, 0);
  tr_set_buffering(t, CH_ARGUMENT, TR_REGIME_NONE, 0);
  if (s.compression != 0) {
    tr_enable_compression_x(t, CH_DATA_OUT, s.compression);
    tr_enable_decompression_x(t, CH_DATA_IN);
  }
  tr_wait_eoc_x(t, CH_TEXT);
  const std::string mode = word_of(s, CH_TEXT);
  if (mode == "OpenBLOB") {
    s.mode = 0;
  } else if (mode == "CreateBLOB") {
    s.mode = 1;
  } else {
    return end_sequence(
        s, es_create(ZN_ERROR_NOT_SUPPORTED,
                     "The server received an unknown mode. Try upgrading the server."));
  }
  tr_wait_eoc_x(t, CH_ACCESS);
  const std::string access = word_of(s, CH_ACCESS);
  if (access == "ReadOnly") {
    s.access_mode = 0;
  } else if (access == "ReadWrite" || access == "WriteOnly") {
    s.access_mode = 1;
  } else {
    return end_sequence(
        s, es_create(ZN_ERROR_NOT_SUPPORTED,
                     "The server received an unknown access type. Try upgrading the server."));
  }
  if (s.mode != s.access_mode) {
    return end_sequence(s, es_create(ZN_ERROR_NOT_SUPPORTED,
                                     "The server received an unsupported mode/access "
                                     "combination.\nTry upgrading the server."));
  }
  const std::string buffering = word_of(s, CH_BUFFER_MODE);
  if (buffering == "Yes") s.buffer_mode = 1;
  if (buffering == "No") s.buffer_mode = 0;
  if (tr_get_channel_count(t) > CH_STITCH) s.non_blocking_stitch = word_of(s, CH_STITCH) == "Yes";
  s.options.non_blocking_stitch = s.non_blocking_stitch;

  u64 es = 0;
  if (s.mode == 1) {
    tr_wait_eoc_x(t, CH_DATA_OUT);
    const std::string check = word_of(s, CH_DATA_OUT);
    if (check == "CheckData") {
      s.options.check_data = true;
    } else if (check == "DontCheckData") {
      s.options.check_data = false;
    } else {
      return end_sequence(
          s, es_create(ZN_ERROR_NETWORK, "The server received an unknown check data setting."));
    }
    if (!tr_wait_for_bytes_x(t, CH_FILTER_ARGUMENT, 2))
      return end_sequence(s, es_create(ZN_ERROR_NETWORK, "%s", kAborted));
    u8 argument[2];
    read_queued_x(t, CH_FILTER_ARGUMENT, argument, 2);
    s.options.filter_argument = u32(argument[0]) << 8 | argument[1];
    s.options.skip_compression = word_of(s, CH_SKIP_COMPRESSION) == "Yes";
    s.options.skip_deduplication = word_of(s, CH_SKIP_DEDUPLICATION) == "Yes";
    if (tr_get_channel_count(t) > CH_SKIP_COMPACTION)
      s.options.skip_compaction = word_of(s, CH_SKIP_COMPACTION) == "Yes";
    const u64 type_bytes = tr_bytes_available(t, CH_FILTER_TYPE);
    if (type_bytes == 4) {
      s.options.filter_type = read_u32_x(t, CH_FILTER_TYPE);
      s.options.skipped_filter = s.options.filter_type == 1;
    } else if (type_bytes != 0) {
      return end_sequence(
          s, es_create(ZN_ERROR_NETWORK, "The server received an incorrect filter data type."));
    }
    es = s.session->create_store_stream(s.options, tr_get_observe(t), &s.store);
    if (!es && s.access_mode == 1) s.write_buffer.assign(ZN_STREAM_SERVER_BUFFER, 0);
  } else {
    if (!tr_wait_for_bytes_x(t, CH_TAG, s.tag_width)) return client_aborted(s);
    // The client ends the tag with EOC: wait for it, so that a tag longer
    // than the store's width is seen whole rather than cut at the width.
    tr_wait_eoc_x(t, CH_TAG);
    const u64 sent = tr_bytes_available(t, CH_TAG);
    if (sent != s.tag_width) {
      return end_sequence(
          s, es_create(ZN_ERROR_TAG_LENGTH,
                       "The BLOB tag is %lu bytes long; the zarnel's tags are "
                       "%lu bytes.",
                       static_cast<unsigned long>(sent), static_cast<unsigned long>(s.tag_width)));
    }
    std::vector<u8> tag(s.tag_width);
    read_queued_x(t, CH_TAG, tag.data(), s.tag_width);
    es = s.session->create_retrieve_stream(tag.data(), s.buffer_mode, tr_get_observe(t),
                                           &s.retrieve);
    if (!es) {
      write_u64_x(t, CH_ACCESS, s.retrieve->length());
      tr_flush_x(t, CH_ACCESS);
    }
  }
  if (es) return end_sequence(s, es);
  return 0;
}

// ------------------------------------------------------------------ segments

// Reads a key rope from channel 8: at most ZN_STREAM_SERVER_KEY_MAX bytes.
// False when it did not arrive (the abort path); *es set for a key too long.
bool read_key_x(stream& s, std::string* key, u64* es) {
  if (!tr_wait_for_bytes_x(s.t, CH_DATA_IN, 4)) return false;
  const u32 n = read_u32_x(s.t, CH_DATA_IN);
  if (n > ZN_STREAM_SERVER_KEY_MAX) {
    *es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                    "The shared memory key is %u bytes long, at most %lu are accepted.", n,
                    static_cast<unsigned long>(ZN_STREAM_SERVER_KEY_MAX));
    return true;
  }
  if (!tr_wait_for_bytes_x(s.t, CH_DATA_IN, n)) return false;
  key->assign(n, '\0');
  read_queued_x(s.t, CH_DATA_IN, key->data(), n);
  return true;
}

// Shared memory is for a client on the server's own host, over POSIX or
// XSI segments. Type 2 is refused like any type the server does not know.
u64 shared_refusal(stream& s, u32 type) {
  if (!s.colocated || s.access == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "Shared memory is served only to a client on the server's own address.");
  if (type != 1 && type != 3)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Unknown Shared Memory segment type received.");
  return 0;
}

void release_segment(stream& s) {
  if (!s.segment) return;
  zn_server_access_release_segment(s.access, s.segment_key.c_str());
  s.segment = nullptr;
  s.segment_key.clear();
}

u64 get_segment(stream& s, const std::string& key, u32 type) {
  if (s.segment && s.segment_key == key) return 0;
  release_segment(s);
  hx_shared_memory_t* segment = nullptr;
  u64 es = zn_server_access_get_segment(s.access, key.c_str(), type, &segment);
  HX_ASSERT(!(es && segment), "A segment and an error.");
  if (es) return es;
  s.segment = segment;
  s.segment_key = key;
  return 0;
}

// The segment's range [offset, offset + length), checked by subtraction so
// that no sum wraps.
u64 segment_range(stream& s, u64 offset, u64 length, u8** out) {
  const u64 size = hx_shared_memory_get_size(s.segment);
  if (offset > size || length > size - offset)
    return es_create(ZN_ERROR_NO_CODE,
                     "Shared memory segment overflow. Offset %lu length %lu segment size %lu.",
                     static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
                     static_cast<unsigned long>(size));
  *out = static_cast<u8*>(hx_shared_memory_get_address(s.segment)) + offset;
  return 0;
}

// The shared arguments: key on 8, offset on 12 (0 when none), type on 19
// (1 when none). False: the key did not arrive.
bool shared_arguments_x(stream& s, u64* offset, u32* type, std::string* key, u64* es) {
  transact_t* t = s.t;
  // The key is the client's last argument of both commands, and the one
  // the server waits for: once it is here, the offset and type written
  // before it are here too. Read before it, they may still be on the way
  // (the write command sends them after the length the server waited for).
  if (!read_key_x(s, key, es)) return false;
  *offset = tr_bytes_available(t, CH_SEGMENT_OFFSET) >= 8 ? read_u64_x(t, CH_SEGMENT_OFFSET) : 0;
  *type = 1;
  if (tr_get_channel_count(t) > CH_SEGMENT_TYPE && tr_bytes_available(t, CH_SEGMENT_TYPE) >= 4)
    *type = read_u32_x(t, CH_SEGMENT_TYPE);
  if (!*es) *es = shared_refusal(s, *type);
  return true;
}

// ------------------------------------------------------------------ commands

// Runs a read command's passes one ahead of the connection thread, which
// sends the pass before meanwhile: a pass's retrieval is most of a read's
// time, and the stream would otherwise wait for every send. One pass is in
// flight at a time and the stream sees the reads a serial loop makes, in its
// order, one caller at a time (each start and finish is a hand-over under
// the mutex), so its position and errors are the serial loop's.
class pass_reader {
 public:
  explicit pass_reader(zn::retrieve_stream_port* retrieve)
      : retrieve_(retrieve), thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "stream-read");
  }
  // Waits for a pass in flight (its bytes and error are dropped): a send
  // that raised leaves the stream one pass further than a serial loop, but
  // the transaction is over then.
  ~pass_reader() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (es_) es_free(es_);
  }
  pass_reader(const pass_reader&) = delete;
  pass_reader& operator=(const pass_reader&) = delete;

  // REQUIRES: no pass in flight.
  void start(u8* buffer, u64 length) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      buffer_ = buffer;
      length_ = length;
      asked_ = true;
      done_ = false;
    }
    changed_.notify_all();
  }
  // The started pass's result: its error (the caller's) and *got.
  u64 finish(u64* got) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [this] { return done_; });
    done_ = false;
    *got = got_;
    return std::exchange(es_, 0);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
      changed_.wait(g, [this] { return asked_ || stop_; });
      if (!asked_) return;
      asked_ = false;
      u8* buffer = buffer_;
      const u64 length = length_;
      g.unlock();
      u64 got = 0;
      const u64 es = retrieve_->read(buffer, length, &got);
      g.lock();
      got_ = got;
      es_ = es;
      done_ = true;
      changed_.notify_all();
    }
  }

  zn::retrieve_stream_port* const retrieve_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;  // a pass to read: buffer_, length_
  bool done_ = false;   // a pass read: got_, es_
  bool stop_ = false;
  u8* buffer_ = nullptr;
  u64 length_ = 0;
  u64 got_ = 0;
  u64 es_ = 0;
  std::thread thread_;  // last: it starts on the members above
};

// A read command's bytes, in passes of at most ZN_STREAM_SERVER_BUFFER:
// written to the client as they come, a pass after the first read while
// the one before is sent. A failing pass ends it with what came before it
// sent and its error returned; *sent is the bytes sent.
u64 read_passes_x(stream& s, u64 length, u64* sent) {
  *sent = 0;
  if (length == 0 || at_end(s)) return 0;
  if (!s.read_buffer) s.read_buffer.reset(new u8[ZN_STREAM_SERVER_BUFFER]);
  u8* current = s.read_buffer.get();
  u64 got = 0;
  u64 es = s.retrieve->read(current, std::min(length, ZN_STREAM_SERVER_BUFFER), &got);
  std::optional<pass_reader> ahead;
  while (!es && got > 0) {
    const u64 next = *sent + got;
    const bool more = next < length && !at_end(s);
    u8* other = nullptr;
    if (more) {
      if (!s.read_ahead_buffer) s.read_ahead_buffer.reset(new u8[ZN_STREAM_SERVER_BUFFER]);
      other = current == s.read_buffer.get() ? s.read_ahead_buffer.get() : s.read_buffer.get();
      if (!ahead) ahead.emplace(s.retrieve);
      ahead->start(other, std::min(length - next, ZN_STREAM_SERVER_BUFFER));
    }
    tr_write_x(s.t, CH_DATA_OUT, current, got);
    *sent = next;
    if (!more) break;
    es = ahead->finish(&got);
    current = other;
  }
  return es;
}

int read_command(stream& s, bool shared) {
  transact_t* t = s.t;
  if (s.access_mode == 1)
    return end_sequence(s, es_create(ZN_ERROR_NETWORK, "Attempt to read with write-only access."));
  if (!tr_wait_for_bytes_x(t, CH_ARGUMENT, 8)) return client_aborted(s);
  const u64 length = read_u64_x(t, CH_ARGUMENT);
  u64 sent = 0;
  u64 es = 0;
  if (!shared) {
    es = read_passes_x(s, length, &sent);
    tr_flush_x(t, CH_DATA_OUT);
  } else {
    u64 offset = 0;
    u32 type = 1;
    std::string key;
    if (!shared_arguments_x(s, &offset, &type, &key, &es)) return client_aborted(s);
    if (!es && !at_end(s)) {
      es = get_segment(s, key, type);
      u8* place = nullptr;
      if (!es) es = segment_range(s, offset, length, &place);
      if (!es) es = s.retrieve->read(place, length, &sent);
    }
  }
  if (es) return end_sequence(s, es);
  write_u64_x(t, CH_ACCESS, sent);
  tr_flush_x(t, CH_ACCESS);
  return 0;
}

// Hands the gathered bytes to the store.
u64 flush_buffer(stream& s) {
  if (s.buffered == 0) return 0;
  u64 es = s.store->write(s.write_buffer.data(), s.buffered);
  if (!es) es = s.store->flush();
  s.buffered = 0;
  return es;
}

int write_command(stream& s, bool shared) {
  transact_t* t = s.t;
  if (s.access_mode == 0)
    return end_sequence(s, es_create(ZN_ERROR_NETWORK, "Attempt to write with read-only access."));
  if (!tr_wait_for_bytes_x(t, CH_ARGUMENT, 8)) return client_aborted(s);
  const u64 length = read_u64_x(t, CH_ARGUMENT);
  u64 es = 0;
  if (!shared) {
    if (length == 0) es = flush_buffer(s);
    u64 received = 0;
    while (received < length && !es) {
      // The client's EOT (or an early end of the channel) in the middle of
      // the data is its abort, not a broken server.
      if (tr_bytes_available(t, CH_DATA_IN) == 0 && !tr_wait_for_bytes_x(t, CH_DATA_IN, 1))
        return client_aborted(s);
      const u64 room = ZN_STREAM_SERVER_BUFFER - s.buffered;
      const u64 want = std::min({length - received, room, tr_bytes_available(t, CH_DATA_IN)});
      const u64 got = tr_read(t, CH_DATA_IN, s.write_buffer.data() + s.buffered, want);
      s.buffered += got;
      received += got;
      HX_ASSERT(s.buffered <= ZN_STREAM_SERVER_BUFFER, "Buffer overrun.");
      if (s.buffered == ZN_STREAM_SERVER_BUFFER || tr_bytes_available(t, CH_DATA_IN) == 0)
        es = flush_buffer(s);
    }
    if (es) return end_sequence(s, es);
    return 0;
  }
  u64 offset = 0;
  u32 type = 1;
  std::string key;
  if (!shared_arguments_x(s, &offset, &type, &key, &es)) return client_aborted(s);
  if (!es) es = get_segment(s, key, type);
  u8* place = nullptr;
  if (!es) es = segment_range(s, offset, length, &place);
  if (!es) {
    u8 before[16] = {};
    u8 after[16] = {};
    if (s.modification_check) {
      signature* sg = sg_create(SG_MD5);
      sg_add_block(sg, place, length);
      sg_retrieve(sg, before);
      sg_destroy(sg);
    }
    es = s.store->write(place, length);
    if (!es) es = s.store->flush();
    if (!es && s.modification_check) {
      signature* sg = sg_create(SG_MD5);
      sg_add_block(sg, place, length);
      sg_retrieve(sg, after);
      sg_destroy(sg);
      if (std::memcmp(before, after, sizeof before) != 0)
        es = es_create(ZN_ERROR_SHARED_BUFFER_CHANGED,
                       "Data in shared memory buffer changed while being stored.");
    }
  }
  tr_write_x(t, CH_DATA_OUT, "Complete", 8);
  tr_flush_x(t, CH_DATA_OUT);
  if (es) return end_sequence(s, es);
  return 0;
}

int seek_command(stream& s) {
  if (!tr_wait_for_bytes_x(s.t, CH_ARGUMENT, 8)) return client_aborted(s);
  const u64 offset = read_u64_x(s.t, CH_ARGUMENT);
  u64 es = 0;
  if (s.access_mode == 0) {
    es = s.retrieve->seek(offset);
  } else {
    es = s.store->seek(offset);
    if (u64 more = s.store->flush()) es = es_merge(es, more);
  }
  if (es) return end_sequence(s, es);
  return 0;
}

int close_command(stream& s) {
  transact_t* t = s.t;
  u64 es = 0;
  zn_operation_statistics statistics;
  zn_operation_statistics_initialise(&statistics);
  if (s.mode == 1) {
    std::vector<u8> tag(s.tag_width);
    es = s.store->finish(tag.data());
    if (!es) {
      tr_write_x(t, CH_FILTER_ARGUMENT, tag.data(), s.tag_width);
      es = s.store->operation_statistics(&statistics);
    }
  }
  zn_trans_send_error_x(t, es, CH_CODE, CH_TEXT);
  if (!es && s.mode == 1) {
    if (u64 step = zn_trans_write_operation_statistics(t, CH_ARGUMENT, &statistics)) es_free(step);
  }
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
  s.finished = true;
  s.write_buffer.clear();
  s.write_buffer.shrink_to_fit();
  if (es) log_free(s, es);
  return 0;
}

int release_command(stream& s) {
  std::string key;
  u64 es = 0;
  if (!read_key_x(s, &key, &es)) return client_aborted(s);
  if (!es) es = shared_refusal(s, 1);
  if (es) return end_sequence(s, es);
  if (s.segment && s.segment_key == key) release_segment(s);
  es = zn_server_access_drop_segment(s.access, key.c_str());
  const char* reply = "Complete";
  if (es && es_code(es) == ZN_ERROR_BUSY) {
    reply = "BusyBusy";
  } else if (es && es_code(es) == ES_NOT_FOUND) {
    reply = "NotFound";
  } else if (es) {
    return end_sequence(s, es);
  }
  if (es) es_free(es);
  tr_write_x(s.t, CH_DATA_OUT, reply, 8);
  tr_flush_x(s.t, CH_DATA_OUT);
  return 0;
}

int range_command(stream& s) {
  transact_t* t = s.t;
  if (s.access_mode == 0)
    return end_sequence(s, es_create(ZN_ERROR_NETWORK, "Attempt to write with read-only access."));
  if (!tr_wait_for_bytes_x(t, CH_SOURCE_TAG, s.tag_width) ||
      !tr_wait_for_bytes_x(t, CH_SOURCE_OFFSET, 8) || !tr_wait_for_bytes_x(t, CH_RANGE_LENGTH, 8))
    return client_aborted(s);
  std::vector<u8> tag(s.tag_width);
  read_queued_x(t, CH_SOURCE_TAG, tag.data(), s.tag_width);
  const u64 source_offset = read_u64_x(t, CH_SOURCE_OFFSET);
  const u64 length = read_u64_x(t, CH_RANGE_LENGTH);
  // The store-corrupt word was flushed before the tag: it stands there.
  bool store_corrupt = false;
  u8 first = 0;
  if (tr_bytes_available(t, CH_STORE_CORRUPT) > 0) read_queued_x(t, CH_STORE_CORRUPT, &first, 1);
  if (first == 'Y' && tr_bytes_available(t, CH_STORE_CORRUPT) >= 2) {
    tr_skip_x(t, CH_STORE_CORRUPT, 2);
    store_corrupt = true;
  } else if (first == 'N' && tr_bytes_available(t, CH_STORE_CORRUPT) >= 1) {
    tr_skip_x(t, CH_STORE_CORRUPT, 1);
  } else {
    u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Received an invalid store corrupt request.");
    log_free(s, es);
    return ZN_TRANS_CLOSE;
  }
  u64 written = 0;
  bool source_corrupt = false;
  u64 es = s.store->write_blob_range(tag.data(), source_offset, length, store_corrupt, &written,
                                     &source_corrupt);
  // A refusal answers 0 bytes and "No": the client takes a count short of a
  // non-zero length as the sign that the error and EOT follow.
  if (es) {
    written = 0;
    source_corrupt = false;
  }
  if (length == 0 || !s.non_blocking_stitch) {
    write_u64_x(t, CH_TAG, written);
    tr_flush_x(t, CH_TAG);
    tr_write_string_x(t, CH_COMMAND, source_corrupt ? "Yes" : "No");
    tr_flush_x(t, CH_COMMAND);
  }
  if (es) return end_sequence(s, es);
  return 0;
}

int tag_command(stream& s) {
  if (s.mode != 1) return 0;
  std::vector<u8> tag(s.tag_width);
  u64 es = s.store->get_tag(tag.data());
  if (es) return end_sequence(s, es);
  tr_write_x(s.t, CH_FILTER_ARGUMENT, tag.data(), s.tag_width);
  tr_flush_x(s.t, CH_FILTER_ARGUMENT);
  return 0;
}

int statistics_command(stream& s) {
  if (s.mode != 1) return 0;
  zn_operation_statistics statistics;
  zn_operation_statistics_initialise(&statistics);
  // The client waits for 24 bytes: a failure must reach it as the end
  // sequence, or it waits for ever.
  if (u64 es = s.store->operation_statistics(&statistics)) return end_sequence(s, es);
  write_u64_x(s.t, CH_ARGUMENT, statistics.input);
  write_u64_x(s.t, CH_ARGUMENT, statistics.unique_before);
  write_u64_x(s.t, CH_ARGUMENT, statistics.unique_after);
  tr_flush_x(s.t, CH_ARGUMENT);
  return 0;
}

// ------------------------------------------------------------------ asynchronous retrieve

// One request record, read and bounded by the stream's own reader; then
// what only a request may hold. *es: why it is refused.
void read_request(stream& s, zn::retrieve_request* r, u64* es) {
  zn_stream_record record{};
  *es = zn_stream_read_record(s.t, CH_ASYNC, &record);
  if (*es) return;
  r->blob_offset = record.blob_offset;
  const bool carries_error = record.error != 0 || record.error_number != 0;
  if (record.error) es_free(record.error);
  if (record.token != 0 || record.data_length != 0 || carries_error || record.error_size != 4) {
    *es =
        es_create(ZN_ERROR_INVALID_ARGUMENT, "Received an invalid asynchronous retrieve request.");
    return;
  }
  // Only the low 32 bits travel on as the buffer's fields; the buffer is
  // allocated from them only within the limit.
  r->buffer.end = record.end;
  r->buffer.offset = record.offset;
  r->length = record.length;
  if (r->buffer.end > ZN_STREAM_SERVER_ASYNC_BUFFER_MAX || r->buffer.offset > r->buffer.end ||
      r->length > r->buffer.end - r->buffer.offset) {
    *es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                    "Invalid asynchronous retrieve buffer: end %u, offset %u, length %u.",
                    r->buffer.end, r->buffer.offset, r->length);
  }
}

// A failure to read the arguments or write the reply ends the transaction.
int async_issue(stream& s) {
  transact_t* t = s.t;
  if (!tr_wait_for_bytes_x(t, CH_ASYNC, 4)) return ZN_TRANS_CLOSE;
  const u32 count = read_u32_x(t, CH_ASYNC);
  u64 es = 0;
  if (!s.retrieve) es = not_supported();
  if (!es && count > ZN_STREAM_SERVER_ASYNC_MAX)
    es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                   "Too many asynchronous retrieve requests: %u, at most %u.", count,
                   ZN_STREAM_SERVER_ASYNC_MAX);
  std::vector<std::unique_ptr<zn::retrieve_request>> prepared;
  std::vector<std::unique_ptr<u8[]>> buffers;
  if (!es) {
    // Every record takes at least its minimum: wait for that much before
    // believing the count.
    if (!tr_wait_for_bytes_x(t, CH_ASYNC, u64{count} * ZN_STREAM_RECORD_MIN_SIZE))
      es = es_create(ZN_ERROR_NETWORK, "Network transaction error.");
  }
  u64 bytes = s.request_bytes;
  for (u32 i = 0; i < count && !es; i++) {
    auto r = std::make_unique<zn::retrieve_request>();
    read_request(s, r.get(), &es);
    if (es) break;
    // Each buffer is bounded; so is what they hold together.
    bytes += r->buffer.end;
    if (bytes > ZN_STREAM_SERVER_ASYNC_BYTES_MAX) {
      es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "Asynchronous retrieve requests would hold more than %lu bytes.",
                     static_cast<unsigned long>(ZN_STREAM_SERVER_ASYNC_BYTES_MAX));
      break;
    }
    buffers.push_back(std::make_unique<u8[]>(r->buffer.end));
    r->buffer.data = buffers.back().get();
    prepared.push_back(std::move(r));
  }
  if (!es) {
    std::vector<zn::retrieve_request*> list;
    for (auto& r : prepared) list.push_back(r.get());
    es = s.retrieve->issue(list.data(), list.size());
  }
  if (es) {
    prepared.clear();
    buffers.clear();
  }
  write_u32_x(t, CH_DATA_IN, static_cast<u32>(prepared.size()));
  for (size_t i = 0; i < prepared.size(); i++) {
    const u64 token = prepared[i]->token;
    write_u64_x(t, CH_DATA_IN, token);
    s.request_bytes += prepared[i]->buffer.end;
    s.request_buffers[token] = std::move(buffers[i]);
    s.requests[token] = std::move(prepared[i]);
  }
  const u64 step = zn_trans_write_error(t, CH_DATA_IN, es);
  if (es) {
    zn_trans_log_error_stack(s.log, es);
    es_free(es);
  }
  if (step) {
    log_free(s, step);
    return ZN_TRANS_CLOSE;
  }
  tr_flush_x(t, CH_DATA_IN);
  return 0;
}

int async_next(stream& s) {
  transact_t* t = s.t;
  if (!tr_wait_for_bytes_x(t, CH_ASYNC, 4)) return ZN_TRANS_CLOSE;
  const u32 timeout = read_u32_x(t, CH_ASYNC);
  zn::retrieve_request* r = nullptr;
  u64 es = s.retrieve ? s.retrieve->next(timeout, &r) : not_supported();
  u64 step = zn_trans_write_error(t, CH_DATA_IN, es);
  if (es) {
    zn_trans_log_error_stack(s.log, es);
    es_free(es);
  }
  if (!es && !step && r) {
    const u64 l = zn_trans_error_size(r->error);
    u8 head[60];
    put_be32(head, static_cast<u32>(56 + l));
    put_be32(head + 4, ZN_STREAM_BUFFER_PLAIN);
    put_be64(head + 8, r->buffer.end);
    put_be64(head + 16, r->buffer.offset);
    put_be64(head + 24, r->blob_offset);
    put_be64(head + 32, r->length);
    put_be64(head + 40, r->token);
    put_be64(head + 48, r->data_length);
    tr_write_x(t, CH_DATA_IN, head, 56);
    step = zn_trans_write_error(t, CH_DATA_IN, r->error);
    if (!step && r->data_length) {
      tr_write_x(t, CH_DATA_OUT, r->buffer.data + r->buffer.offset, r->data_length);
      tr_flush_x(t, CH_DATA_OUT);
    }
  }
  if (r) {
    if (r->error) es_free(r->error);
    s.request_bytes -= r->buffer.end;
    s.request_buffers.erase(r->token);
    s.requests.erase(r->token);
  }
  if (step) {
    log_free(s, step);
    return ZN_TRANS_CLOSE;
  }
  tr_flush_x(t, CH_DATA_IN);
  return 0;
}

int async_cancel(stream& s) {
  transact_t* t = s.t;
  if (!tr_wait_for_bytes_x(t, CH_ASYNC, 8)) return ZN_TRANS_CLOSE;
  const u64 token = read_u64_x(t, CH_ASYNC);
  u64 es = s.retrieve ? s.retrieve->cancel(token) : not_supported();
  const u64 step = zn_trans_write_error(t, CH_DATA_IN, es);
  if (es) {
    zn_trans_log_error_stack(s.log, es);
    es_free(es);
  }
  if (step) {
    log_free(s, step);
    return ZN_TRANS_CLOSE;
  }
  tr_flush_x(t, CH_DATA_IN);
  return 0;
}

// ------------------------------------------------------------------ the loop

int serve_command(stream& s) {
  transact_t* t = s.t;
  if (!tr_wait_for_bytes_x(t, CH_COMMAND, 1)) return client_aborted(s);
  u8 command = 0;
  read_queued_x(t, CH_COMMAND, &command, 1);
  if (s.buffered > 0 && command != 2) {
    if (u64 es = flush_buffer(s)) return end_sequence(s, es);
  }
  int result = 0;
  switch (command) {
    case 1:
    case 7:
      result = read_command(s, command == 7);
      break;
    case 2:
    case 8:
      result = write_command(s, command == 8);
      break;
    case 3:
      result = seek_command(s);
      break;
    case 4:
      result = end_sequence(s, 0);
      break;
    case 5:
      result = close_command(s);
      break;
    case 9:
      result = release_command(s);
      break;
    case 10:
      result = range_command(s);
      break;
    case 11:
      result = tag_command(s);
      break;
    case 12:
      result = statistics_command(s);
      break;
    case 13:
      result = async_issue(s);
      break;
    case 14:
      result = async_next(s);
      break;
    case 15:
      result = async_cancel(s);
      break;
    default:
      return end_sequence(
          s, es_create(ZN_ERROR_NOT_SUPPORTED,
                       "The server received an unknown command. Try upgrading the server."));
  }
  if (s.mode == 1 && !s.finished && s.store &&
      (command == 2 || command == 8 || command == 10 || command == 11))
    log_free(s, s.store->flush());
  return result;
}

void cleanup(stream& s) {
  HX_ASSERT(!(s.retrieve && s.store), "Both objects can't be in use!");
  if (s.retrieve) {
    s.retrieve->destroy();
    s.retrieve = nullptr;
  }
  // The engine has let go of every request with its stream.
  s.requests.clear();
  s.request_buffers.clear();
  s.request_bytes = 0;
  if (s.store) {
    if (!s.store->is_finished()) log_free(s, s.store->cancel());
    s.store->destroy();
    s.store = nullptr;
  }
  release_segment(s);
}

bool same_host(transact_t* t) {
  cs_t* cs = tr_get_cs(t);
  return hx_net_addr_equal(cs_get_remote_address(cs), cs_get_local_address(cs));
}

}  // namespace

int zn_trans_stream_server(transact_t* t, log_object* log, zn::session_port* session,
                           zn_server_access* access, u32 compression, const zn_settings* settings) {
  HX_ASSERT(session != nullptr, "Invalid handle type.");
  stream s;
  s.t = t;
  s.log = log;
  s.session = session;
  s.access = access;
  s.compression = compression;
  s.colocated = same_host(t);
  s.tag_width = session->tag_width();
  s.modification_check =
      settings && zn_settings_get_integer(settings, ZN_SETTING_SharedMemoryModificationCheck) == 1;
  int result = 0;
  const char* raised = hx_ex_try([&] {
    result = open_request(s);
    while (result == 0 && !s.finished) result = serve_command(s);
  });
  cleanup(s);
  if (raised) _exrai(raised);
  return result;
}

int zn_trans_transaction_start_server(transact_t* t, log_object* log, log_object* session_log,
                                      zn_server_access* access, const zn_config_vserver* vserver,
                                      zn::session_port** slot, zn::pool_port** pool_slot) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    if (*slot) {
      *es =
          es_create(ZN_ERROR_CALL_ORDER, "Attempt to create a handle when one is already created.");
    } else {
      zn::pool_port* pool = nullptr;
      *es = zn_server_access_acquire(access, tr_get_observe(t), vserver, &pool);
      if (!*es) {
        // Not `log`: that one is freed when this transaction returns, and
        // the session logs through every later transaction until its end.
        *es = pool->begin_session(session_log, slot);
        if (*es) {
          *slot = nullptr;
          zn_server_access_release(access, vserver);
        } else if (pool_slot) {
          *pool_slot = pool;
        }
      }
    }
    zn_trans_send_error_x(t, *es, CH_CODE, CH_TEXT);
    int result = 0;
    if (*es) {
      zn_trans_log_error_stack(log, *es);
      es_free(*es);
      *es = 0;
      result = 1;
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}

int zn_trans_transaction_finish_server(transact_t* t, log_object* log, zn_server_access* access,
                                       const zn_config_vserver* vserver, zn::session_port** slot,
                                       zn::pool_port** pool_slot) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    if (*slot) {
      // The ending makes the session's work durable: a failure goes back
      // to the client, which must not take its data as stored.
      *es = (*slot)->end();
      *slot = nullptr;
      if (pool_slot) *pool_slot = nullptr;
      zn_server_access_release(access, vserver);
    } else {
      *es = es_create(ZN_ERROR_CALL_ORDER, "Attempt to destroy a handle when none is create.");
    }
    zn_trans_send_error_x(t, *es, CH_CODE, CH_TEXT);
    if (*es) {
      zn_trans_log_error_stack(log, *es);
      es_free(*es);
      *es = 0;
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return 0;
  });
}
