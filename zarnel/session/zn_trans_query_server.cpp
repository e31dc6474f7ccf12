#include "zarnel/session/zn_trans_query_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "halvex/datapath/hx_rw_thread.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/session/zn_file_root.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_query.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

#define QUERY_LOG(log, level, ...) log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

// File data moves through the server in pieces of about this size.
constexpr u64 kChunk = 0x100000;

u64 get_be(const u8* b, int n) {
  u64 v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}

void write_be_x(transact_t* t, u16 ch, u64 v, int n) {
  u8 b[8];
  for (int i = n - 1; i >= 0; i--, v >>= 8) b[i] = static_cast<u8>(v);
  tr_write_x(t, ch, b, static_cast<u64>(n));
}

std::string hex_of(const std::string& tag) {
  char text[ZN_BLOB_TAG_HEX_SIZE] = {};
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(tag.data()),
                           std::min<u64>(tag.size(), ZN_BLOB_TAG_MAX_WIDTH), text);
  return text;
}

// The peer's request, read whole: a channel holding more than its limit is
// refused rather than cut, so a long value never passes as a shorter one.
bool read_whole_x(transact_t* t, u16 ch, u64 limit, std::string* out) {
  out->clear();
  const u64 n = tr_bytes_available(t, ch);
  if (n > limit) return false;
  out->resize(n);
  if (n > 0 && tr_read(t, ch, out->data(), n) != n) {
    if (tr_has_error(t)) _exrai(TR_ERROR);
    return false;
  }
  return true;
}

bool read_word_x(transact_t* t, u16 ch, std::string* out) {
  return read_whole_x(t, ch, ZN_TRANS_WORD_LIMIT, out);
}

// True when none of the channels holds more than a word's 255 bytes; else
// the first such channel is logged. A flag word the request may leave out
// is still never cut to a shorter word.
bool words_fit_x(transact_t* t, log_object* log, std::initializer_list<u16> channels) {
  for (u16 ch : channels) {
    if (tr_bytes_available(t, ch) <= ZN_TRANS_WORD_LIMIT) continue;
    QUERY_LOG(log, LOG_SEVERE, "The word on channel %u is longer than %lu bytes.", ch,
              static_cast<unsigned long>(ZN_TRANS_WORD_LIMIT));
    return false;
  }
  return true;
}

// Exactly n bytes of the channel as a big-endian number.
bool read_number_x(transact_t* t, u16 ch, int n, u64* out) {
  if (tr_bytes_available(t, ch) != static_cast<u64>(n)) return false;
  u8 b[8];
  if (tr_read(t, ch, b, static_cast<u64>(n)) != static_cast<u64>(n)) {
    if (tr_has_error(t)) _exrai(TR_ERROR);
    return false;
  }
  *out = get_be(b, n);
  return true;
}

// The session's tag: exactly its width, which must be a width a tag has.
bool read_tag_x(transact_t* t, zn::session_port* session, std::string* tag) {
  const u64 width = session->tag_width();
  if (width == 0 || width > ZN_BLOB_TAG_MAX_WIDTH) return false;
  return tr_bytes_available(t, 1) == width && read_whole_x(t, 1, width, tag);
}

// A whole unsigned decimal of at most 255 bytes.
bool read_decimal_x(transact_t* t, u16 ch, u32* out) {
  std::string word;
  return read_word_x(t, ch, &word) && !word.empty() && word.size() == std::strlen(word.c_str()) &&
         hx_string_to_u32(word.c_str(), out) == nullptr;
}

// A block size: a whole decimal that zn_check_block_size accepts (0 would
// divide the chunk size).
bool read_block_size_x(transact_t* t, u16 ch, u32* out) {
  u32 v = 0;
  if (!read_decimal_x(t, ch, &v)) return false;
  if (u64 es = zn_check_block_size(v)) {
    es_free(es);
    return false;
  }
  *out = v;
  return true;
}

void send_status_x(transact_t* t, log_object* log, u64* es) {
  zn_trans_send_error_x(t, *es, 0, 1);
  if (*es) {
    zn_trans_log_error_stack(log, *es);
    es_free(*es);
    *es = 0;
  }
}

// Colocated: the client reached the server from the server's own address.
bool colocated(transact_t* t) {
  cs_t* cs = tr_get_cs(t);
  return hx_net_addr_equal(cs_get_remote_address(cs), cs_get_local_address(cs));
}

// Refuses a local-file request from another host, as the server refuses
// its local-only rows: the status, the EOT exchange, then close.
int refuse_remote_x(transact_t* t, log_object* log, const char* name) {
  cs_t* cs = tr_get_cs(t);
  rope* text = rope_create(nullptr);
  u64 step = hx_net_addr_to_text(cs_get_remote_address(cs), HX_NET_ADDR_NUMERIC, text);
  u64 es = es_create(ZN_ERROR_CONNECTION_REJECTED, "Transaction %s from %s is not allowed.", name,
                     step ? "Unknown" : rope_cstr(text));
  if (step) es_free(step);
  rope_destroy(text);
  send_status_x(t, log, &es);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
  return ZN_TRANS_CLOSE;
}

// A malformed request: logged line by line where found; no status.
int malformed_x(transact_t* t) {
  tr_send_eot_x(t);
  tr_end_x(t);
  return ZN_TRANS_CLOSE;
}

// What the file I/O of one local transaction adds to the pool's counts.
struct FileCounts {
  i64 opens = 0;
  i64 reads = 0;
  i64 read_bytes = 0;
  i64 writes = 0;
  i64 write_bytes = 0;
  void report(zn::session_port* session) const {
    const std::pair<u32, i64> rows[] = {{ZN_STAT_OPEN_COUNT, opens},
                                        {ZN_STAT_READ_COUNT, reads},
                                        {ZN_STAT_READ_BYTES, read_bytes},
                                        {ZN_STAT_WRITE_COUNT, writes},
                                        {ZN_STAT_WRITE_BYTES, write_bytes}};
    for (const auto& [id, amount] : rows) {
      if (amount == 0) continue;
      if (u64 es = session->add_statistic(id, amount)) es_free(es);
    }
  }
};

u64 file_error(const std::string& path, const char* step, int error) {
  return es_create(ZN_ERROR_FILE_IO, "%s \"%s\" failed: %s.", step, path.c_str(),
                   std::strerror(error));
}

// A piece size that is a whole number of blocks.
u64 chunk_for(u32 block_size) {
  const u64 b = block_size ? block_size : 512;
  return std::max<u64>(b, kChunk / b * b);
}

// ------------------------------------------------------------------ retrieve

struct RetrieveRequest {
  std::string path;
  std::string tag;
  bool range = false;
  u64 blob_offset = 0;
  u64 length = 0;
  bool verify = false;
  bool direct_io = true;
  u32 block_size = 512;
  u64 file_offset = 0;
  bool socket_allowed = true;  // kept; only regular files open beneath the root
  bool truncate = false;
};

// The RetrieveLocalBLOB request; false when malformed (each fault logged).
bool read_retrieve_x(transact_t* t, log_object* log, zn::session_port* session,
                     RetrieveRequest* r) {
  bool good = true;
  auto bad = [&](const char* line) {
    QUERY_LOG(log, LOG_SEVERE, "%s", line);
    good = false;
  };
  if (!read_whole_x(t, 2, ZN_FILE_ROOT_PATH_LIMIT, &r->path))
    bad("Error retrieving file path: longer than 4096 bytes.");
  if (!read_tag_x(t, session, &r->tag)) bad("Error retrieving BLOB tag.");
  std::string word;
  u64 v = 0;
  if (!read_word_x(t, 3, &word)) {
    bad("Error retrieving file request type.");
  } else if (word == "RandomAccess") {
    r->range = true;
    if (read_number_x(t, 4, 8, &v)) {
      r->blob_offset = v;
      if (read_number_x(t, 5, 8, &v)) {
        r->length = v;
      } else {
        bad("Error retrieving random access details.");
      }
    } else {
      bad("Error retrieving random access details.");
    }
  } else if (word != "File") {
    bad("Error retrieving file request type.");
  }
  if (!read_word_x(t, 6, &word) || (word != "Yes" && word != "No")) {
    bad("Error retrieving integrity check setting.");
  } else {
    r->verify = word == "Yes";
  }
  if (!read_word_x(t, 7, &word) || (word != "Yes" && word != "No" && !word.empty())) {
    bad("Error retrieving direct I/O flag.");
  } else {
    r->direct_io = word != "No";
  }
  if (tr_bytes_available(t, 8) != 0 && !read_block_size_x(t, 8, &r->block_size))
    bad("Error retrieving optimum block transfer size.");
  if (tr_bytes_available(t, 9) != 0) {
    if (read_number_x(t, 9, 8, &v)) {
      r->file_offset = v;
    } else {
      bad("Error retrieving file offset details.");
    }
  }
  if (!words_fit_x(t, log, {10, 11})) good = false;
  r->socket_allowed = read_word_x(t, 10, &word) && word == "Yes";
  r->truncate = read_word_x(t, 11, &word) && word == "Yes";
  return good;
}

// Direct I/O goes by the rule of the client's file operations: asked for,
// and the file offset and the byte count are whole sectors. What the file
// system cannot take direct (its own alignment, an odd tail) the file object
// sends through the page cache for that one call.
bool goes_direct(bool asked, u64 file_offset, u64 count) {
  return asked && file_offset % 512 == 0 && count % 512 == 0;
}

// A buffer of whole blocks aligned for direct I/O, freed with its scope.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(u64 size)
      : data_(size ? static_cast<u8*>(mb_aligned_allocate(size, kAlignment)) : nullptr),
        size_(size) {}
  ~AlignedBuffer() { mb_aligned_free(data_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  u8* data() const { return data_; }
  u64 size() const { return size_; }

 private:
  static constexpr u64 kAlignment = 4096;  // every sector and page size in use
  u8* data_;                               // owned; NULL for size 0
  u64 size_;                               // bytes at data_
};

// Closes the file, keeping the first error.
u64 close_file(file_object* file, u64 es) {
  if (file == nullptr) return es;
  const u64 closed = zn_wrap_set_error_number(file_close(file), 0);
  if (!es) return closed;
  if (closed) es_free(closed);
  return es;
}

// The BLOB (or its range) into the file beneath the root. The BLOB is
// looked up before the file is touched, so an unknown tag leaves no file.
u64 retrieve_to_file(zn::session_port* session, const zn_settings* settings, const char* root,
                     const RetrieveRequest& r, hx_observe_t* observe, FileCounts* counts) {
  zn::retrieve_stream_port* stream = nullptr;
  u64 es = session->create_retrieve_stream(reinterpret_cast<const u8*>(r.tag.data()), 0, observe,
                                           &stream);
  if (es) return es;
  const u64 size = stream->length();
  const u64 start = r.range ? std::min(r.blob_offset, size) : 0;
  const u64 n = r.range ? std::min(r.length, size - start) : size;
  // With a tag that is the hash of the data, the bytes written are hashed
  // and checked against it; other tags have no such check.
  signature* hash = nullptr;
  if (r.verify && !r.range && settings &&
      zn_settings_get_integer(settings, ZN_SETTING_BLOBTag) == 0)
    hash = sg_create(zn_settings_get_hash_function(settings));
  file_object* file = nullptr;
  if (r.range && start > 0) es = stream->seek(start);
  if (!es) {
    es = zn_file_root_open_file(root, r.path.c_str(), r.path.size(), ZN_FILE_ROOT_WRITE,
                                goes_direct(r.direct_io, r.file_offset, n), &file);
    counts->opens++;
  }
  if (!es && observe) hx_observe_set_value(observe, "Destination", r.path.c_str(), 0);
  if (!es && r.truncate) {
    struct stat st;
    const int fd = file_get_descriptor(file);
    if (fstat(fd, &st) != 0) {
      es = file_error(r.path, "Sizing", errno);
    } else if (static_cast<u64>(st.st_size) > r.file_offset + n &&
               ftruncate(fd, static_cast<off_t>(r.file_offset + n)) != 0) {
      es = file_error(r.path, "Truncating", errno);
    }
  }
  if (!es && r.file_offset != 0)
    es = zn_wrap_set_error_number(file_seek(file, static_cast<i64>(r.file_offset), 0), 0);
  // A write thread writes one buffer while the stream fills the other, so
  // the file's I/O (direct I/O waits for the disk) hides behind the read.
  // Each write is a whole buffer but the last: the stream may hand back
  // less than asked, and a short piece would leave every later write off
  // the file system's alignment.
  const u64 piece = std::min(chunk_for(r.block_size), std::max<u64>(n, 1));
  AlignedBuffer first(es ? 0 : piece);
  AlignedBuffer second(es ? 0 : piece);
  u8* a = first.data();   // the buffer being filled
  u8* b = second.data();  // the buffer the write thread may hold
  write_thread* writer = nullptr;
  if (!es) es = zn_wrap_set_error_number(write_thread_create(&writer, nullptr, file), 0);
  u64 pending = 0;  // bytes handed to the write thread, not yet waited for
  // Waits for the write thread's piece and counts it.
  auto wait_writer = [&]() -> u64 {
    const u64 step = zn_wrap_set_error_number(write_thread_wait(writer), 0);
    counts->writes++;
    if (!step) counts->write_bytes += static_cast<i64>(pending);
    pending = 0;
    return step;
  };
  u64 done = 0;
  while (!es && done < n) {
    const u64 want = std::min<u64>(piece, n - done);
    u64 filled = 0;
    while (!es && filled < want) {
      u64 got = 0;
      es = stream->read(a + filled, want - filled, &got);
      if (!es && got == 0)
        es = es_create(ZN_ERROR_CORRUPTION, "The BLOB ended early at offset %lu.",
                       static_cast<unsigned long>(start + done + filled));
      filled += got;
    }
    if (!es && pending > 0) es = wait_writer();
    if (es) break;
    write_thread_write(writer, a, filled);
    pending = filled;
    if (hash) sg_add_block(hash, a, filled);
    done += filled;
    std::swap(a, b);
    es = zn_error_check_termination();
  }
  if (pending > 0) {
    const u64 step = wait_writer();
    if (!es) {
      es = step;
    } else if (step) {
      es_free(step);
    }
  }
  // The thread lets a piece still handed over finish before it stops.
  if (writer != nullptr) write_thread_destroy(writer);
  es = close_file(file, es);
  if (!es && r.verify && !r.range) {
    if (hash) {
      u8 answer[SG_MAX_WIDTH];
      sg_retrieve(hash, answer);
      if (sg_get_width(hash) != r.tag.size() ||
          std::memcmp(answer, r.tag.data(), r.tag.size()) != 0)
        es = es_create(ZN_ERROR_CORRUPTION, "Final hash check failed.");
    } else if (!settings) {
      // Without the pool's settings there is no hash function to hash
      // with here: the engine rehashes.
      es = stream->check_hash(nullptr);
    }
  }
  if (hash) sg_destroy(hash);
  stream->destroy();
  if (observe && file != nullptr) {
    if (u64 step = hx_observe_remove(observe, "Destination", 0)) es_free(step);
  }
  if (es) es_add(es, "Error retrieving BLOB to file \"%s\".", r.path.c_str());
  return es;
}

// ------------------------------------------------------------------ store

struct StoreRequest {
  std::string path;
  u64 file_offset = 0;
  u64 length = 0;
  u32 block_size = 512;
  bool direct_io = true;
  bool socket_allowed = false;
  zn::store_stream_options options;
};

// The StoreLocalBLOB request; false when malformed (logged).
bool read_store_x(transact_t* t, log_object* log, StoreRequest* r) {
  auto bad = [&](const char* line) {
    QUERY_LOG(log, LOG_SEVERE, "%s", line);
    return false;
  };
  if (!read_whole_x(t, 1, ZN_FILE_ROOT_PATH_LIMIT, &r->path))
    return bad("Error retrieving file path: longer than 4096 bytes.");
  if (!words_fit_x(t, log, {2, 3, 9, 10, 11, 12})) return false;
  std::string word;
  u16 shift = 0;
  if (!read_word_x(t, 2, &word) || word.size() != std::strlen(word.c_str()) ||
      hx_string_to_u16(word.c_str(), &shift) != nullptr) {
    QUERY_LOG(log, LOG_WARNING, "Shift argument is invalid. The data will not be shifted.");
    shift = 0;
  }
  r->options.filter_argument = shift;
  r->options.check_data = read_word_x(t, 3, &word) && word == "Yes";
  if (!read_number_x(t, 4, 8, &r->file_offset) || !read_number_x(t, 5, 8, &r->length))
    return bad("Error retrieving random access details.");
  if (!read_word_x(t, 6, &word) || (word != "Yes" && word != "No" && !word.empty()))
    return bad("Error retrieving direct I/O flag.");
  r->direct_io = word != "No";
  if (tr_bytes_available(t, 7) != 0 && !read_block_size_x(t, 7, &r->block_size))
    return bad("Error retrieving optimum block transfer size.");
  if (tr_bytes_available(t, 8) != 0) {
    u64 type = 0;
    if (!read_number_x(t, 8, 4, &type)) return bad("Error retrieving filter type argument.");
    r->options.filter_type = static_cast<u32>(type);
  }
  r->options.skip_compression = read_word_x(t, 9, &word) && word == "Yes";
  r->options.skip_deduplication = read_word_x(t, 10, &word) && word == "Yes";
  r->socket_allowed = read_word_x(t, 11, &word) && word == "Yes";
  r->options.skip_compaction = read_word_x(t, 12, &word) && word == "Yes";
  return true;
}

// The file (from its offset; `length` bytes, or to its end for 0) as a
// new BLOB. A file that ends early stores what it holds.
u64 store_from_file(zn::session_port* session, const char* root, const StoreRequest& r,
                    hx_observe_t* observe, u8* tag, zn_operation_statistics* statistics,
                    FileCounts* counts) {
  file_object* file = nullptr;
  u64 es = zn_file_root_open_file(root, r.path.c_str(), r.path.size(), ZN_FILE_ROOT_READ,
                                  goes_direct(r.direct_io, r.file_offset, r.length), &file);
  counts->opens++;
  if (!es && r.file_offset != 0)
    es = zn_wrap_set_error_number(file_seek(file, static_cast<i64>(r.file_offset), 0), 0);
  zn::store_stream_port* stream = nullptr;
  if (!es) es = session->create_store_stream(r.options, observe, &stream);
  // A read thread fills one aligned buffer while the store takes the other,
  // so the file's I/O (direct I/O waits for the disk) hides behind the store.
  const u64 piece = chunk_for(r.block_size);
  AlignedBuffer first(es ? 0 : piece);
  AlignedBuffer second(es ? 0 : piece);
  u8* a = first.data();   // the buffer the read thread fills
  u8* b = second.data();  // the buffer the store takes next
  read_thread* reader = nullptr;
  if (!es) es = zn_wrap_set_error_number(read_thread_create(&reader, nullptr, file), 0);
  u64 total = 0;
  // The next read, at most to the requested length; false when none is due.
  auto load = [&](u8* into) {
    u64 want = piece;
    if (r.length != 0) want = std::min<u64>(want, r.length - total);
    if (want == 0) return false;
    read_thread_load(reader, into, want);
    return true;
  };
  bool loading = !es && load(a);
  while (loading) {
    loading = false;
    u64 got = 0;
    bool end = false;
    es = zn_wrap_set_error_number(read_thread_wait(reader, &got, &end), 0);
    counts->reads++;
    if (es || end || got == 0) break;
    counts->read_bytes += static_cast<i64>(got);
    total += got;
    loading = load(b);
    es = stream->write(a, got);
    std::swap(a, b);
    if (!es) es = zn_error_check_termination();
    if (es) break;
  }
  // The thread lets a load still handed over finish before it stops.
  if (reader != nullptr) read_thread_destroy(reader);
  if (!es) es = stream->finish(tag);
  if (!es) {
    u64 step = stream->operation_statistics(statistics);
    if (step && es_code(step) == ZN_ERROR_NOT_SUPPORTED) {
      es_free(step);
      zn_operation_statistics_initialise(statistics);
    } else {
      es = step;
    }
  }
  if (stream) {
    if (!stream->is_finished()) {
      if (u64 step = stream->cancel()) es ? es_free(step) : void(es = step);
    }
    stream->destroy();
  }
  es = close_file(file, es);
  if (es) es_add(es, "Error storing file \"%s\".", r.path.c_str());
  return es;
}

}  // namespace

// ------------------------------------------------------------------ queries

int zn_trans_query_blob_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    std::string tag;
    zn::blob_query q;
    if (!read_tag_x(t, session, &tag)) {
      *es = es_create(ZN_ERROR_NETWORK, "Internal reference #CDD74710.");
      es_add(*es, "Error retrieving BLOB tag.");
    } else {
      *es = session->operation_start(ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
      if (!*es) {
        QUERY_LOG(log, LOG_DEBUG, "Querying BLOB %s.", hex_of(tag).c_str());
        *es = session->query_blob(reinterpret_cast<const u8*>(tag.data()), &q);
        u64 step = session->operation_finish();
        if (step) *es ? es_free(step) : void(*es = step);
      }
    }
    if (!*es) {
      write_be_x(t, 2, q.reference_count, 4);
      write_be_x(t, 3, q.length, 8);
      write_be_x(t, 4, zn_trans_blob_flags_to_wire(q.flags), 4);
      write_be_x(t, 5, q.unique_clusters, 4);
      write_be_x(t, 6, q.lowest_cluster, 4);
      write_be_x(t, 7, q.highest_cluster, 4);
      write_be_x(t, 8, q.last_value, 8);
    }
    send_status_x(t, log, es);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}

int zn_trans_query_blob_length_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    std::string tag;
    bool exists = false;
    u64 length = 0;
    if (!read_tag_x(t, session, &tag)) {
      *es = es_create(ZN_ERROR_NETWORK, "Internal reference #AE3C3442.");
      es_add(*es, "Error retrieving BLOB tag.");
    } else {
      *es = session->operation_start(ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
      if (!*es) {
        QUERY_LOG(log, LOG_DEBUG, "Querying BLOB %s.", hex_of(tag).c_str());
        *es = session->query_blob_length(reinterpret_cast<const u8*>(tag.data()), &exists, &length);
        if (*es) es_add(*es, "Error querying BLOB %s.", hex_of(tag).c_str());
        u64 step = session->operation_finish();
        if (step) *es ? es_free(step) : void(*es = step);
      }
    }
    if (!*es) {
      tr_write_string_x(t, 2, exists ? "Yes" : "No");
      write_be_x(t, 3, exists ? length : 0, 8);
    }
    send_status_x(t, log, es);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}

// ------------------------------------------------------------------ local files

int zn_trans_retrieve_local_blob_server(transact_t* t, log_object* log, zn::session_port* session,
                                        const zn_settings* settings, const char* file_root) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    if (!colocated(t)) return refuse_remote_x(t, log, "Retrieve Local");
    tr_wait_eot_x(t);
    RetrieveRequest r;
    if (!read_retrieve_x(t, log, session, &r)) return malformed_x(t);
    FileCounts counts;
    *es = retrieve_to_file(session, settings, file_root, r, tr_get_observe(t), &counts);
    counts.report(session);
    send_status_x(t, log, es);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}

int zn_trans_store_local_blob_server(transact_t* t, log_object* log, zn::session_port* session,
                                     const char* file_root) {
  hx_observe_t* observe = tr_get_observe(t);
  // The items this store publishes go again however the half ends, a
  // package failure included.
  struct Clear {
    hx_observe_t* observe;
    ~Clear() {
      if (u64 es = zn_trans_store_observation_clear(observe)) es_free(es);
    }
  };
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    if (!colocated(t)) return refuse_remote_x(t, log, "Store Local");
    tr_wait_eot_x(t);
    const Clear clear{observe};
    StoreRequest r;
    if (!read_store_x(t, log, &r)) return malformed_x(t);
    hx_observe_set_value(observe, "Filename", r.path.c_str(), 0);
    hx_observe_set_value(observe, "Use Direct IO", r.direct_io ? "True" : "False", 0);
    u8 tag[ZN_BLOB_TAG_MAX_WIDTH] = {};
    const u64 width = std::min<u64>(session->tag_width(), ZN_BLOB_TAG_MAX_WIDTH);
    zn_operation_statistics statistics;
    zn_operation_statistics_initialise(&statistics);
    FileCounts counts;
    *es = store_from_file(session, file_root, r, observe, tag, &statistics, &counts);
    counts.report(session);
    if (*es) {
      // Nothing of a failed store reaches the client as a tag.
      std::memset(tag, 0, sizeof tag);
    } else if (statistics.valid) {
      write_be_x(t, 3, statistics.input, 8);
      write_be_x(t, 3, statistics.unique_before, 8);
      write_be_x(t, 3, statistics.unique_after, 8);
      tr_send_eoc_x(t, 3);
    }
    send_status_x(t, log, es);
    tr_write_x(t, 2, tag, width);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}

// ------------------------------------------------------------------ references

int zn_trans_store_parsed_tag_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    QUERY_LOG(log, LOG_DEBUG, "%s.", "StoreParsedTag");
    tr_wait_eot_x(t);
    u64 count = 0;
    if (!read_number_x(t, 2, 4, &count)) {
      QUERY_LOG(log, LOG_SEVERE, "Error retrieving increment count.");
      return malformed_x(t);
    }
    std::string tag;
    if (!read_tag_x(t, session, &tag)) {
      QUERY_LOG(log, LOG_SEVERE, "The server received a malformed tag.");
      return malformed_x(t);
    }
    if (!words_fit_x(t, log, {3})) return malformed_x(t);
    std::string word;
    const bool allow_corrupt = read_word_x(t, 3, &word) && word == "Yes";
    zn_operation_statistics statistics;
    zn_operation_statistics_initialise(&statistics);
    // A client's increment is an operation of its own: logged when the
    // pool logs operations, and kept by the store's bookkeeping.
    *es = session->increment_reference_count(reinterpret_cast<const u8*>(tag.data()), count,
                                             allow_corrupt, true, true, &statistics);
    if (!*es && statistics.valid) {
      write_be_x(t, 2, statistics.input, 8);
      write_be_x(t, 2, statistics.unique_before, 8);
      write_be_x(t, 2, statistics.unique_after, 8);
      tr_flush_x(t, 2);
    }
    send_status_x(t, log, es);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
