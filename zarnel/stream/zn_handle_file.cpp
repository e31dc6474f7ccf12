#include "zarnel/stream/zn_handle_file.h"

#include <cstring>
#include <utility>

#include "halvex/datapath/hx_rw_thread.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_page.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/stream/zn_file_buffers.h"

namespace {

constexpr u32 kFileCritical = 0;  // the input's failures are file failures

u64 round_down(u64 value, u64 block) { return value / block * block; }
u64 round_up(u64 value, u64 block) { return (value + block - 1) / block * block; }

// Each of the two buffers: StoreBufferSize halved (no filtering) or cut to
// a third, in whole blocks, whole huge pages, then whole blocks again.
u64 buffer_size(const zn_settings* settings, const zn::store_stream_options& options, u64 block) {
  const i64 store_buffer = zn_settings_get_integer(settings, ZN_SETTING_StoreBufferSize);
  const u64 share = static_cast<u64>(store_buffer) / (options.filter_type == 1 ? 2 : 3);
  const u64 blocks = round_down(share, block);
  if (blocks == 0) return 0;
  return round_down(mb_hp_round_size(blocks), block);
}

// What one store of a file holds while it runs.
struct store_context {
  zn_handle_store_stream* stream = nullptr;
  file_object* file = nullptr;
  read_thread* reader = nullptr;
  zn_file_buffers buffers;  // the pair, taken for the store
  u8* a = nullptr;          // the buffer being written from
  u8* b = nullptr;          // the buffer being read into
  u64 size = 0;             // of each buffer
  u64 window = 0;           // room in front of the read for carried bytes
};

// Reads the file into the two buffers in turn and hands each to the store
// while the other fills. *total: bytes read; *ended: the file ended.
u64 feed(store_context& c, log_object* log, zn_statistics* statistics, const zn_file_record* r,
         u64* total, bool* ended) {
  const u64 room = c.size - c.window;
  u64 plan = r->length != 0 && r->length < room ? r->length : room;
  bool planned = plan > 0;
  if (planned) read_thread_load(c.reader, c.a + c.window, plan);
  u64 carried = 0;
  while (planned) {
    u64 got = 0;
    bool end = false;
    u64 es = zn_wrap_read_thread_wait(statistics, log, c.reader, &got, &end);
    if (es) return es;
    planned = false;
    if (end) *ended = true;
    if (got > 0) {
      *total += got;
      if (!end) {
        plan = room;
        if (r->length != 0 && r->length - *total < plan) plan = r->length - *total;
        if (plan > 0) {
          read_thread_load(c.reader, c.b + c.window, plan);
          planned = true;
        }
      }
      const u8* data = c.a + c.window - carried;
      u64 consumed = 0;
      es =
          zn_handle_store_stream_write_partial(c.stream, log, data, carried, got, false, &consumed);
      if (es) return es;
      const u64 left = carried + got - consumed;
      HX_ASSERT(left <= c.window, "Unstored length too big.");
      // In front of where the read into the other buffer lands.
      std::memmove(c.b + c.window - left, data + consumed, left);
      carried = left;
      std::swap(c.a, c.b);
    }
    es = zn_error_check_termination();
    if (es) return es;
  }
  if (carried == 0) return 0;
  u64 consumed = 0;
  return zn_handle_store_stream_write_partial(c.stream, log, c.a + c.window - carried, carried, 0,
                                              true, &consumed);
}

u64 merged(u64 first, u64 second) {
  if (first == 0) return second;
  if (second != 0) es_free(second);
  return first;
}

}  // namespace

u64 zn_handle_store_file(zn_session_handle* session, log_object* log,
                         zn_statistics* file_statistics, const zn_file_record* r,
                         const zn::store_stream_options& options, bool skip_source_compression,
                         bool colocated, bool znp, hx_observe_t* observe, zn_blob_tag* tag,
                         u64* bytes_read, zn_store_link_statistics* link,
                         zn_operation_statistics* statistics) {
  HX_ASSERT(r != nullptr && r->path != nullptr, "File record is NULL.");
  HX_ASSERT(tag != nullptr && bytes_read != nullptr, "File store output is NULL.");
  HX_ASSERT(r->block_size != 0, "Block size is 0.");
  *bytes_read = 0;
  zn_blob_tag_initialise(tag, nullptr, 0);
  if (log != nullptr)
    log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__, "Storing file \"%s\".", r->path);

  const zn_settings* settings = zn_session_handle_get_settings(session);
  store_context c;
  c.size = buffer_size(settings, options, r->block_size);
  c.window = round_up(zn_blob_parser_buffer_size(settings), r->block_size);
  u64 es = 0;
  // A window that fills the buffer would leave reads of 0 bytes: refused
  // before the file is touched.
  if (c.window >= c.size)
    es = es_create(ZN_ERROR_BAD_SETTINGS, "The store buffer size setting is too small.");

  if (!es) {
    if (std::strcmp(r->path, "-") == 0) {
      es = zn_wrap_console_open(1, &c.file);
    } else {
      u64 flags = FILE_RDONLY | FILE_BINARY;
      if (r->direct_io && r->offset % 512 == 0 && r->length % 512 == 0) flags |= FILE_DIRECT;
      if (r->socket_allowed) flags |= FILE_SOCKET_ALLOWED;
      es = zn_wrap_file_open(file_statistics, log, 0, kFileCritical, r->path, flags, &c.file);
      if (!es && r->offset != 0)
        es = zn_wrap_file_seek(file_statistics, log, 0, kFileCritical, c.file,
                               static_cast<i64>(r->offset), 0);
    }
  }
  if (!es) es = zn_wrap_read_thread_create(&c.reader, c.file);
  if (!es) {
    c.buffers = zn_file_buffers_take(c.size);
    c.a = c.buffers.a;
    c.b = c.buffers.b;
    es = znp ? zn_handle_store_stream_create_znp(session, log, options, skip_source_compression,
                                                 colocated, observe, &c.stream)
             : zn_handle_store_stream_create(session, log, options, colocated, observe, &c.stream);
  }
  bool ended = false;
  if (!es) es = feed(c, log, file_statistics, r, bytes_read, &ended);
  if (!es) es = zn_handle_store_stream_finish(c.stream, log, tag);
  if (!es && r->length != 0 && !ended)
    HX_ASSERT(*bytes_read == r->length, "Stored BLOB segment wrong size. Expected: %lu got: %lu.",
              static_cast<unsigned long>(r->length), static_cast<unsigned long>(*bytes_read));
  if (!es) {
    const bool remote = zn_session_handle_get_type(session) == ZN_SESSION_HANDLE_TYPE_REMOTE;
    if (link != nullptr && remote) zn_handle_store_stream_get_link_statistics(c.stream, link);
    if (statistics != nullptr) {
      const u64 stats = zn_handle_store_stream_get_operation_statistics(c.stream, statistics);
      if (stats != 0 && es_code(stats) == ZN_ERROR_NOT_SUPPORTED) {
        es_free(stats);
      } else {
        es = stats;
      }
    }
  }
  // What was written must not become a BLOB when the failure asks for a
  // rollback: cancel before anything else.
  if (es && c.stream != nullptr && zn_error_needs_rollback(es_code(es)) &&
      !zn_handle_store_stream_is_finished(c.stream)) {
    const u64 cancelled = zn_handle_store_stream_cancel(c.stream, log);
    if (cancelled) es_free(cancelled);
  }

  // Always, in this order: the reader (it may still be reading into a
  // buffer), the stream, the file, the buffers (kept as the process's
  // spare pair).
  if (c.reader != nullptr) read_thread_destroy(c.reader);
  if (c.stream != nullptr) {
    if (!zn_handle_store_stream_is_finished(c.stream))
      es = merged(es, zn_handle_store_stream_cancel(c.stream, log));
    es = merged(es, zn_handle_store_stream_destroy(c.stream, log));
  }
  if (c.file != nullptr)
    es = merged(es, zn_wrap_file_close(file_statistics, log, 0, kFileCritical, c.file));
  zn_file_buffers_give(&c.buffers);
  if (es) es_add(es, "Error storing file \"%s\".", r->path);
  return es;
}
