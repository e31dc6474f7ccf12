/*
 * Copies a byte range of a file or a stored BLOB into a file on a remote target, and stores a
 * local file as a BLOB. Both copies check the source range before they open a WriteFile transfer,
 * push the data through it in buffers of about 1 MiB, close it and log the peer. A counter record
 * tied to the remote's connection feeds an optional observe object: it is created first, started,
 * refreshed for each buffer, stopped and only then destroyed. Errors collect in one es value, so
 * the cleanup at the end runs whichever step failed.
 */
#include "zarnel/admin/zn_write_file.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "halvex/datapath/hx_rw_thread.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_trans_write_file.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_file_root.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/stream/zn_handle_file.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"

namespace {

// A live record carries MAG1 and MAG2; zn_write_file_destroy overwrites them with DEAD1 and DEAD2
// before it frees the memory.
constexpr u32 MAG1 = 0x8c76cd70u;
constexpr u32 MAG2 = 0x8d951cb4u;
constexpr u32 DEAD1 = 0x7389328fu;
constexpr u32 DEAD2 = 0x726ae34bu;

constexpr u64 BUFFER_BASE = 1u << 20;
// The largest source block size the buffers are rounded to: a direct I/O
// unit is at most this, and a larger one without direct I/O only wastes
// memory.
constexpr u64 ROUNDING_LIMIT = 256u << 10;
// As a length this means the same as 0: everything from the offset to the end of the source.
constexpr u64 TO_THE_END = ~0ull;

// These texts are the keys for both registering and setting a value, so an observer that looks a
// counter up must use the same spelling.
constexpr const char* RX = "File actual Rx (bytes)";
constexpr const char* TX = "File actual Tx (bytes)";
constexpr const char* PRE_DEDUP = "File pre-dedup Tx (bytes)";

}  // namespace

// The state behind the three observed values. The connection may have carried traffic before this
// transfer, so its totals at creation are kept and subtracted later.
struct zn_write_file_counters {
  u32 mag1 = MAG1;
  // Borrowed from the remote client and not freed here. It may be null, and both connection
  // counters then report 0.
  transact_t* t = nullptr;
  u64 received = 0;  // the connection's totals when the record was made
  u64 sent = 0;
  u64 data = 0;  // bytes read from the source
  u32 mag2 = MAG2;
};

namespace {

cs_t* connection(const zn_write_file_counters* r) { return r->t ? tr_get_cs(r->t) : nullptr; }

// Reports the growth since the record was made: with 5000 bytes at creation and 5600 now, the text
// is "600". Without a connection the starting total stands in for the current one, which gives
// "0".
u64 get_bytes_received(void* context, char* value) {
  auto* r = static_cast<zn_write_file_counters*>(context);
  HX_ASSERT(zn_write_file_check(r), "get_bytes_received() failed!");
  cs_t* cs = connection(r);
  const u64 now = cs ? cs_get_bytes_received(cs) : r->received;
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(now - r->received));
  return 0;
}

// Counts what the connection sent, protocol overhead included, so an uncompressed transfer of
// 100000 data bytes shows more than 100000.
u64 get_bytes_transmitted(void* context, char* value) {
  auto* r = static_cast<zn_write_file_counters*>(context);
  HX_ASSERT(zn_write_file_check(r), "get_bytes_transmitted() failed!");
  cs_t* cs = connection(r);
  const u64 now = cs ? cs_get_bytes_sent(cs) : r->sent;
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(now - r->sent));
  return 0;
}

// Counts source bytes as they are read, before any compression, so it can run ahead of what has
// been sent.
u64 get_data_bytes_transmitted(void* context, char* value) {
  auto* r = static_cast<zn_write_file_counters*>(context);
  HX_ASSERT(zn_write_file_check(r), "get_data_bytes_transmitted() failed!");
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(r->data));
  return 0;
}

struct Value {
  const char* name;
  hx_observe_fn fn;
};
// One table drives both registration and refresh; a counter added here takes part in both.
constexpr Value VALUES[] = {
    {RX, get_bytes_received}, {TX, get_bytes_transmitted}, {PRE_DEDUP, get_data_bytes_transmitted}};

}  // namespace

// The caller owns the record and releases it with zn_write_file_destroy. Create it before the
// transfer starts, since traffic before this call is left out of the counts.
u64 zn_write_file_create(transact_t* t, zn_write_file_counters** out) {
  auto* r = new zn_write_file_counters;
  r->t = t;
  if (cs_t* cs = connection(r)) {
    r->received = cs_get_bytes_received(cs);
    r->sent = cs_get_bytes_sent(cs);
  }
  *out = r;
  return 0;
}

// There is no false result: a bad record is left to HX_ASSERT, and the true return lets the
// callbacks use the call as an assert condition.
bool zn_write_file_check(const zn_write_file_counters* record) {
  HX_ASSERT(record != nullptr, "NULL.");
  HX_ASSERT(record->mag1 == MAG1, "Magic 1.");
  HX_ASSERT(record->mag2 == MAG2, "Magic 2.");
  return true;
}

void zn_write_file_add_data(zn_write_file_counters* record, u64 bytes) {
  zn_write_file_check(record);
  record->data += bytes;
}

u64 zn_write_file_observe_start(zn_write_file_counters* record, hx_observe_t* observe) {
  zn_write_file_check(record);
  if (observe == nullptr) return 0;
  zn_znp_observe_set_start_time(observe);
  // Attached before the values are registered, so that if a registration fails,
  // zn_write_file_observe_stop still finds the record attached and detaches it.
  hx_observe_attach(observe, record);
  for (const Value& v : VALUES)
    if (u64 es = hx_observe_register(observe, v.fn, record, v.name, 0)) return es;
  return 0;
}

// Calls the value functions directly and stores their text at once. A null observe makes this do
// nothing, so the copy loops call it unconditionally.
u64 zn_write_file_update_observation(zn_write_file_counters* record, hx_observe_t* observe) {
  zn_write_file_check(record);
  if (observe == nullptr) return 0;
  // Only this record's values: other contexts refresh on their own time.
  for (const Value& v : VALUES) {
    char value[HX_OBSERVE_VALUE_SIZE] = {};
    if (u64 es = v.fn(record, value)) return es;
    hx_observe_set_value(observe, v.name, value, 0);
  }
  return 0;
}

// Must run before the record is destroyed, because the registered functions hold a pointer to it.
// The last refresh comes first, while the record is still attached, and the detach happens even if
// that refresh fails. A second call finds nothing attached and returns 0.
u64 zn_write_file_observe_stop(zn_write_file_counters* record, hx_observe_t* observe) {
  zn_write_file_check(record);
  if (observe == nullptr || !hx_observe_is_attached(observe, record)) return 0;
  u64 es = zn_write_file_update_observation(record, observe);
  hx_observe_detach(observe, record);
  return es;
}

void zn_write_file_destroy(zn_write_file_counters* record) {
  if (record == nullptr) return;
  zn_write_file_check(record);
  record->mag1 = DEAD1;
  record->mag2 = DEAD2;
  delete record;
}

namespace {

// The source's buffer size: 1 MiB rounded up to the block size.
u64 buffer_size(u32 block_size, bool direct) {
  // Without direct I/O an oversized block is ignored: 2^30 gives a plain 1 MiB buffer.
  if (block_size == 0 || (!direct && block_size > ROUNDING_LIMIT)) return BUFFER_BASE;
  // Rounding up makes a full buffer a whole number of blocks: 4096 leaves 1048576 as it is, while
  // 3000 gives 350 * 3000 = 1050000. With blocks of at most 256 KiB the result stays below 1.25
  // MiB, which is under the server's 2 MiB block limit and fits the u32 in settled().
  return (BUFFER_BASE + block_size - 1) / block_size * block_size;
}

// The first error stays; later ones are merged behind it.
void merge(u64* es, u64 later) { *es = es_merge(*es, later); }

// The peer text is a rope that this function must destroy, so it is copied into the string first.
std::string peer_of(transact_t* t) {
  rope* peer = t ? cs_get_peer_text(tr_get_cs(t)) : nullptr;
  std::string text = peer ? rope_cstr(peer) : "Unknown";
  if (peer) rope_destroy(peer);
  return text;
}

std::string tag_text(const u8* tag, u32 length) {
  std::string s;
  // Two hex digits and the terminator; the bytes 0a ff become "0aff".
  char b[3];
  for (u32 i = 0; i < length; i++) {
    std::snprintf(b, sizeof b, "%02x", tag[i]);
    s += b;
  }
  return s;
}

// The WriteFile transaction's target, its block size settled.
zn_write_file_target settled(const zn_write_file_target& target, u64 buffer) {
  zn_write_file_target t = target;
  // Only a direct I/O target keeps its own block size, and only from 1 up to the buffer size.
  // Otherwise a block is a whole buffer: a request for 512 without direct I/O becomes 1048576 when
  // the buffer is 1 MiB.
  if (t.block_size == 0 || t.block_size > buffer || !t.direct_io)
    t.block_size = static_cast<u32>(buffer);
  return t;
}

// Closes and frees the WriteFile object, its answer merged.
void finish_write(zn_trans_write_file* w, u64* es) {
  // The transfer was never opened, for instance because the source was refused, so there is
  // nothing to end.
  if (w == nullptr) return;
  // After an error of our own the transfer still ends in order: the
  // target keeps the blocks it wrote and answers, and our error comes first.
  merge(es, zn_trans_write_file_close(w));
  zn_trans_write_file_destroy(w);
}

// The modification time (ns) of an open file.
u64 modification_time(file_object* f, const std::string& path, u64* out) {
  struct stat st;
  // Asks the open descriptor rather than the path, so the answer belongs to the file that was read
  // even if the path now names another.
  if (fstat(file_get_descriptor(f), &st) != 0)
    return es_create(ZN_ERROR_FILE_IO, "Error accessing file closing properties for \"%s\".\n",
                     path.c_str());
  *out = static_cast<u64>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<u64>(st.st_mtim.tv_nsec);
  return 0;
}

// Compares to the exact nanosecond. It runs after the data has gone, so a mismatch reports the
// change but leaves the copy in place.
u64 check_time(file_object* f, const zn_write_file_source& source) {
  if (source.modification_time == ZN_WRITE_FILE_NO_TIME_CHECK) return 0;
  u64 now = 0;
  if (u64 es = modification_time(f, source.path, &now)) return es;
  if (now != source.modification_time)
    return es_create(ZN_ERROR_FILE_CHANGED,
                     "Error file modification time is incorrect for \"%s\".\n",
                     source.path.c_str());
  return 0;
}

// The byte range of the source: offset + length within the file, checked.
u64 source_range(file_object* f, const zn_write_file_source& source, u64* length) {
  u64 size = 0;
  if (u64 es = file_get_length(f, &size)) return es;
  const bool whole = source.length == 0 || source.length == TO_THE_END;
  const u64 wanted = whole ? 0 : source.length;
  // Compares by subtraction because offset + length can wrap: offset 16 with length 2^64 - 9 would
  // add up to 7 and seem to fit. An offset equal to the size is accepted for a whole copy and
  // gives length 0.
  if (source.offset > size || wanted > size - source.offset)
    return es_create(ZN_ERROR_REPLICATE_BEYOND_END, "Attempt to replicate beyond end of \"%s\".",
                     source.path.c_str());
  *length = whole ? size - source.offset : wanted;
  return 0;
}

// Sends `length` bytes of the open source through `w`, reading the next
// buffer while the current one goes.
u64 pump_file(file_object* f, zn_trans_write_file* w, zn_write_file_counters* counters,
              hx_observe_t* observe, u8* const buffers[2], u64 size, u64 length) {
  // The two buffers alternate: buffers[current] is being sent while the reader fills the other.
  // With 1 MiB buffers and a length of 2.5 MiB, the loads are 1, 1 and 0.5 MiB into buffers 0, 1
  // and 0.
  read_thread* reader = nullptr;
  u64 es = read_thread_create(&reader, nullptr, f);
  if (es) return es;
  u64 done = 0;
  int current = 0;
  if (length > 0) read_thread_load(reader, buffers[0], length < size ? length : size);
  u64 loaded = length < size ? length : size;  // bytes asked of the reader so far
  while (es == 0 && done < length) {
    merge(&es, zn_write_file_update_observation(counters, observe));
    u64 count = 0;
    bool end = false;
    if (es == 0) es = read_thread_wait(reader, &count, &end);
    if (es) break;
    done += count;
    zn_write_file_add_data(counters, count);
    // The next load starts before the current buffer is written, so that disk and network overlap.
    // It goes into the buffer whose write returned in the previous pass, never the one about to be
    // sent.
    if (!end && loaded < length) {
      const u64 next = length - loaded < size ? length - loaded : size;
      read_thread_load(reader, buffers[1 - current], next);
      loaded += next;
    }
    if (count > 0) {
      u64 total = 0;
      es = zn_trans_write_file_poll_ack(w, &total);
      if (es == 0) es = zn_trans_write_file_write(w, buffers[current], count);
    }
    if (es == 0) es = zn_error_check_termination();
    if (end || count == 0) break;
    current = 1 - current;
  }
  // After an error a load may still be outstanding into one of the buffers, so the reader has to
  // go before the caller frees them.
  read_thread_destroy(reader);
  return es;
}

}  // namespace

u64 zn_write_file_replicate(zn_session_handle* session, zn_client* remote, log_object* log,
                            const zn_write_file_source& source, const zn_write_file_target& target,
                            hx_observe_t* observe) {
  // A local session holds a shared read operation for the whole copy. Once it has started, every
  // way out must finish it, including the early return for a bad block size.
  const bool local = zn_session_handle_get_type(session) == ZN_SESSION_HANDLE_TYPE_LOCAL;
  if (local) {
    if (u64 es = zn_session_handle_start_operation(session, log, ZN_ACCESS_SHARED_READ,
                                                   ZN_OPERATION_NONE, ZN_ACCESS_WAIT))
      return es;
  }
  // Refuses, for example, 1000, which leaves 488 over a multiple of 512. Checked before the
  // buffers and counters exist, so only the operation has to be undone.
  if (source.direct_io && (source.block_size == 0 || source.block_size % 512 != 0 ||
                           source.block_size > ROUNDING_LIMIT)) {
    if (local) zn_session_handle_finish_operation(session);
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "Direct I/O block size %u is not a multiple of 512 from 512 to %lu.",
                     source.block_size, static_cast<unsigned long>(ROUNDING_LIMIT));
  }
  const u64 size = buffer_size(source.block_size, source.direct_io);
  transact_t* t = zn_client_get_transaction_package(remote);
  zn_write_file_counters* counters = nullptr;
  u64 es = zn_write_file_create(t, &counters);
  if (es == 0) es = zn_write_file_observe_start(counters, observe);
  // Direct I/O needs aligned memory as well as aligned sizes, hence the 4096 byte alignment.
  u8* buffers[2] = {static_cast<u8*>(mb_aligned_allocate(size, 4096)),
                    static_cast<u8*>(mb_aligned_allocate(size, 4096))};
  file_object* f = nullptr;
  u64 length = 0;
  // The source first: a refused path or range sends nothing.
  if (es == 0)
    es = zn_file_root_open_file(source.root.c_str(), source.path.c_str(), source.path.size(),
                                ZN_FILE_ROOT_READ, source.direct_io, &f);
  if (es == 0) es = source_range(f, source, &length);
  if (es == 0 && source.offset != 0) es = file_seek(f, static_cast<i64>(source.offset), SEEK_SET);
  zn_trans_write_file* w = nullptr;
  // The first step that involves the target's file; a source refused above therefore leaves no
  // file there.
  if (es == 0) es = zn_trans_write_file_create(remote, settled(target, size), &w);
  if (es == 0) es = pump_file(f, w, counters, observe, buffers, size, length);
  if (es == 0 && target.sync) es = zn_trans_write_file_sync_close(w);
  finish_write(w, &es);
  if (es == 0) {
    // Refreshed after the close, so that the bytes of the final exchange are counted too.
    merge(&es, zn_write_file_update_observation(counters, observe));
    log_optional(log, LOG_INFORMATION, "Replicated file %s %s %s.", source.path.c_str(), "to",
                 peer_of(t).c_str());
  }
  merge(&es, zn_write_file_observe_stop(counters, observe));
  // Needs the file still open, and runs only after success so that an earlier error is not
  // replaced.
  if (es == 0 && f != nullptr) es = check_time(f, source);
  if (f != nullptr) merge(&es, file_close(f));
  if (local) merge(&es, zn_session_handle_finish_operation(session));
  mb_aligned_free(buffers[0]);
  mb_aligned_free(buffers[1]);
  zn_write_file_destroy(counters);
  return es;
}

u64 zn_write_file_replicate_blob(zn_session_handle* session, zn_client* remote, log_object* log,
                                 const u8* tag, u32 tag_length, u64 offset, u64 length,
                                 const zn_write_file_target& target, hx_observe_t* observe) {
  transact_t* t = zn_client_get_transaction_package(remote);
  zn_write_file_counters* counters = nullptr;
  u64 es = zn_write_file_create(t, &counters);
  if (es == 0) es = zn_write_file_observe_start(counters, observe);
  // A single buffer is enough here, as each read finishes before its data is written out.
  u8* buffer = static_cast<u8*>(mb_aligned_allocate(BUFFER_BASE, 4096));
  zn_handle_retrieve_stream* stream = nullptr;
  if (es == 0)
    es =
        zn_handle_retrieve_stream_create(session, log, tag, tag_length, 1, false, nullptr, &stream);
  u64 remaining = 0;
  if (es == 0) {
    const u64 blob = zn_handle_retrieve_stream_get_length(stream);
    // Clamping the offset keeps the subtraction from wrapping. With a BLOB of 100 bytes and offset
    // 120, wanted becomes 0 and the offset test below refuses the request.
    const u64 wanted =
        length == 0 || length == TO_THE_END ? blob - (offset < blob ? offset : blob) : length;
    if (offset > blob || wanted > blob - offset)
      es = es_create(ZN_ERROR_REPLICATE_BEYOND_END, "Attempt to replicate beyond end of \"%s\".",
                     tag_text(tag, tag_length).c_str());
    remaining = wanted;
  }
  if (es == 0 && offset != 0) es = zn_handle_retrieve_stream_seek(stream, log, offset);
  zn_trans_write_file* w = nullptr;
  if (es == 0) es = zn_trans_write_file_create(remote, settled(target, BUFFER_BASE), &w);
  while (es == 0 && remaining > 0) {
    es = zn_write_file_update_observation(counters, observe);
    u64 count = 0;
    if (es == 0)
      es = zn_handle_retrieve_stream_read(
          stream, log, buffer, remaining < BUFFER_BASE ? remaining : BUFFER_BASE, &count);
    if (es) break;
    zn_write_file_add_data(counters, count);
    // Each read asks for at most the remaining bytes, so the last one is cut to the range and this
    // does not pass below zero.
    remaining -= count;
    const bool end = zn_handle_retrieve_stream_at_end(stream);
    if (count > 0) {
      u64 total = 0;
      es = zn_trans_write_file_poll_ack(w, &total);
      if (es == 0) es = zn_trans_write_file_write(w, buffer, count);
    }
    if (es == 0) es = zn_error_check_termination();
    if (end || count == 0) break;
  }
  if (es == 0 && target.sync) es = zn_trans_write_file_sync_close(w);
  finish_write(w, &es);
  if (es == 0) {
    merge(&es, zn_write_file_update_observation(counters, observe));
    log_optional(log, LOG_INFORMATION, "Replicated new %s %s %s.",
                 tag_text(tag, tag_length).c_str(), "to", peer_of(t).c_str());
  }
  merge(&es, zn_write_file_observe_stop(counters, observe));
  if (stream != nullptr) merge(&es, zn_handle_retrieve_stream_destroy(stream, log));
  mb_aligned_free(buffer);
  zn_write_file_destroy(counters);
  return es;
}

// The store does the reading here, so there is no WriteFile transfer or counter record; observe
// goes straight to the store. The remote, which may be null, only supplies the tag width.
u64 zn_write_file_replicate_from_file(zn_session_handle* session, zn_client* remote,
                                      log_object* log, const zn_write_file_source& source,
                                      const zn_write_file_store_options& options, std::string* tag,
                                      hx_observe_t* observe) {
  // The store opens the file by its path: the walk beneath the root (no
  // link, a regular file) is checked on an open of our own first, which
  // also reads the modification time checked after the store.
  file_object* f = nullptr;
  u64 es = zn_file_root_open_file(source.root.c_str(), source.path.c_str(), source.path.size(),
                                  ZN_FILE_ROOT_READ, false, &f);
  if (es) return es;
  zn_file_record record{};
  record.path = source.path.c_str();
  record.offset = source.offset;
  // The record gets 0 for "to the end", so both spellings reach the store as one.
  record.length = source.length == TO_THE_END ? 0 : source.length;
  record.block_size = source.block_size;
  record.direct_io = source.direct_io;
  record.socket_allowed = false;
  record.truncate = false;
  zn::store_stream_options o;
  o.check_data = options.check_data;
  o.skip_compression = options.do_not_compress;
  o.skip_deduplication = options.skip_deduplication;
  // The two numeric store parameters are the filter request: its type (0
  // asks for none, the default) and its argument.
  if ((options.parameter_a & 0xFFFF) != 0) o.filter_type = options.parameter_a & 0xFFFF;
  // Only the low byte counts: 0x1207 gives the argument 7.
  o.filter_argument = options.parameter_b & 0xFF;
  zn_blob_tag new_tag;
  zn_blob_tag_initialise(&new_tag, nullptr, 0);
  const u64 width = remote ? zn_settings_get_tag_width(zn_client_get_settings(remote))
                           : zn_session_handle_get_tag_length(session);
  u64 read = 0;
  es = zn_handle_store_file(session, log, nullptr, &record, o, options.do_not_compress, false,
                            false, observe, &new_tag, &read, nullptr, nullptr);
  if (es == 0) {
    const u64 n = zn_blob_tag_get_width(&new_tag);
    // The caller's tag ends up exactly width bytes long: for a width of 24, a 32 byte tag is cut
    // to its first 24 bytes and a 20 byte tag gets 4 zero bytes appended.
    tag->assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&new_tag)),
                n < width ? n : width);
    tag->resize(width, '\0');
    // The tag is already set at this point, so if the file has changed the caller gets the error
    // together with the tag of the BLOB that was stored.
    es = check_time(f, source);
  }
  zn_blob_tag_finalise(&new_tag);
  merge(&es, file_close(f));
  return es;
}
