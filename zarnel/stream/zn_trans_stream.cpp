/*
 * Drives one BLOB stream as the client side of a transaction on a connection it borrows. Creation
 * sends the request; after that an operation writes a command byte and its arguments on numbered
 * channels, reads whatever reply it expects, and usually ends in check_eot_x, which turns an end
 * forced by the server into the operation's error. The bodies run inside run(), so a package
 * failure comes back as an error object and marks the stream closed. Position and length are
 * tracked on this side and move after an operation succeeds. Asynchronous requests pass from the
 * caller into the stream's table when issued and come back out with their result.
 */
#include "zarnel/stream/zn_trans_stream.h"

#include <cstring>
#include <unordered_map>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr u32 kStreamMag1 = ZN_KIND_TRANSACTION_STREAM;  // 0xDFE17E65
constexpr u32 kStreamMag2 = 0xEF44F28Cu;

// Channels, client to server.
constexpr u16 kChName = 0;
constexpr u16 kChMode = 1;
constexpr u16 kChAccess = 2;
constexpr u16 kChCheckData = 3;
constexpr u16 kChFilterArgument = 4;
constexpr u16 kChTag = 5;
constexpr u16 kChCommand = 6;
constexpr u16 kChArgument = 7;
constexpr u16 kChData = 8;
constexpr u16 kChFilterType = 9;
constexpr u16 kChSkipCompression = 10;
constexpr u16 kChSkipDeduplication = 11;
constexpr u16 kChSegmentOffset = 12;
constexpr u16 kChBufferMode = 13;
constexpr u16 kChStoreCorrupt = 14;
constexpr u16 kChSourceTag = 15;
constexpr u16 kChSkipCompaction = 16;
constexpr u16 kChRangeLength = 17;
constexpr u16 kChSourceOffset = 18;
constexpr u16 kChSegmentType = 19;
constexpr u16 kChRequests = 20;
constexpr u16 kChStitch = 21;
// Channels, server to client.
constexpr u16 kInStatusCode = 0;
constexpr u16 kInStatusText = 1;
constexpr u16 kInCount = 2;
constexpr u16 kInData = 3;
constexpr u16 kInTag = 4;
constexpr u16 kInRangeWritten = 5;
constexpr u16 kInRangeCorrupt = 6;
constexpr u16 kInStatistics = 7;
constexpr u16 kInReplies = 8;

constexpr u64 kUnbufferedSlack = 1024;
// Four bytes of buffer type plus six 8-byte fields (end, offset, BLOB offset, length, token, data
// length): 4 + 6 * 8 = 52. The writer's head array and the reader's room calculation both depend
// on it, so a new field must change all three places.
constexpr u64 kRecordFields = 52;  // after the size, before the shared part

const char kProtocolReference[] = "Internal reference #B2F51D03.";
const char kProtocolText[] = "Error detected in the ZNP protocol.";
const char kNotAsync[] = "The asynchronous retrieve operation is not supported by the server.";

// Most significant byte first: the bytes 01 02 with n = 2 give 0x0102. With n above 8 the leading
// bytes would be shifted out of the result.
u64 be(const u8* b, int n) {
  u64 v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}

// Fills from the last byte backwards and keeps the low n bytes of v, so a value too wide for n
// loses its top without notice: 0x12345 with n = 2 is written as 23 45.
void put_be(u8* b, u64 v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    b[i] = static_cast<u8>(v);
    v >>= 8;
  }
}

void write_u64_x(transact_t* t, u16 ch, u64 v) {
  u8 b[8];
  put_be(b, v, 8);
  tr_write_x(t, ch, b, 8);
}

void write_u32_x(transact_t* t, u16 ch, u32 v) {
  u8 b[4];
  put_be(b, v, 4);
  tr_write_x(t, ch, b, 4);
}

// Reads a big-endian integer that must already stand queued (the caller
// waited for it).
u64 read_queued_x(transact_t* t, u16 ch, int n) {
  u8 b[8] = {};
  const u64 got = tr_read(t, ch, b, static_cast<u64>(n));
  if (tr_has_error(t)) _exrai(TR_ERROR);
  // A short read here means that the caller did not wait for n bytes first, which is a programming
  // error and not a network condition.
  HX_ASSERT(got == static_cast<u64>(n), "Queued bytes vanished.");
  return be(b, n);
}

// Waits for n bytes and reads them as a big-endian integer; false when the
// channel ended first (the peer's EOT ends every channel).
bool read_wait_x(transact_t* t, u16 ch, int n, u64* v) {
  // On false *v is left as it was, so callers that look at the value afterwards set it to zero
  // beforehand.
  if (!tr_wait_for_bytes_x(t, ch, static_cast<u64>(n))) return false;
  *v = read_queued_x(t, ch, n);
  return true;
}

// Waits for exactly n bytes into buffer (NULL discards); false when the
// channel ended first.
bool read_exact_x(transact_t* t, u16 ch, void* buffer, u64 n) {
  bool complete = false;
  u64 count = 0;
  const u64 es = tr_read_exact(t, ch, buffer, n, &complete, &count);
  // The error object is dropped in favour of the package's exception; the frame around the
  // operation then builds the error the caller sees.
  if (es) {
    es_free(es);
    _exrai(TR_ERROR);
  }
  return complete;
}

// A read's reply: the server sends the data (channel 3) before its count
// (channel 2). The data is copied into `buffer` as it arrives, so the
// receiver recycles its parcel blocks instead of queueing a whole large
// read until the count comes. *placed gets the bytes copied; more than
// `length` arriving stops the wait at once (*placed = length + 1, nothing
// written beyond the buffer). True when the count stands on channel 2 (in
// *count); false when a channel ended first (the peer's EOT ends every
// channel).
bool read_data_then_count_x(transact_t* t, u8* buffer, u64 length, u64* placed, u64* count) {
  *placed = 0;
  // Each turn looks at the data first, then the count, then the ends of the channels, and blocks
  // for another parcel when none of them settles the matter. Looking at the ends last lets bytes
  // that were queued before an end still be used.
  for (;;) {
    const u64 queued = tr_bytes_available(t, kInData);
    // *placed stays at or below length while the loop runs, so the subtraction cannot wrap. With
    // length 100 and 60 bytes placed, 50 queued bytes exceed the 40 left, and *placed becomes 101
    // to tell the caller of the excess.
    if (queued > length - *placed) {
      *placed = length + 1;
      return false;
    }
    // Taking what is queued and starting over means the count is looked at when no data is
    // waiting. Data may still follow the count's arrival, so the caller fetches the remainder
    // itself.
    if (queued > 0) {
      *placed += tr_read(t, kInData, buffer + *placed, queued);
      if (tr_has_error(t)) _exrai(TR_ERROR);
      continue;
    }
    if (tr_bytes_available(t, kInCount) >= 8) {
      *count = read_queued_x(t, kInCount, 8);
      return true;
    }
    if (tr_eoc_received(t, kInCount) || tr_eoc_received(t, kInData)) return false;
    tr_receive_parcel_x(t);
  }
}

void merge(u64* own, u64 other) { *own = es_merge(*own, other); }

u64 network(const char* first, const char* second = nullptr) {
  const u64 es = es_create(ZN_ERROR_NETWORK, "%s", first);
  if (second != nullptr) es_add(es, "%s", second);
  return es;
}

const char* yes_no(bool v) { return v ? "Yes" : "No"; }

}  // namespace

// State of one stream, framed by two guard words that check() tests on entry to the public calls.
// Once closed is set the exchanges are refused by check_open; position, length, statistics and
// destruction stay available.
struct zn_trans_stream {
  u32 mag1;                       // kStreamMag1
  transact_t* t;                  // the connection's transaction package (not owned)
  u32 mode;                       // ZN_STREAM_MODE_*
  u32 access;                     // ZN_STREAM_ACCESS_*
  bool tag_without_close;         // feature 9 and write-only
  bool extended_channels;         // more than 16 channels
  bool async_retrieve;            // feature 17
  bool non_blocking_stitch;       // feature 18, and asked for by the request
  const zn_settings* settings;    // the server's settings (not owned)
  u64 tag_width;                  // from settings
  u64 position;                   // current offset in the BLOB
  u64 length;                     // the BLOB's length, or the highest offset written
  bool closed;                    // the transaction has ended or failed
  bool statistics_supported;      // feature 14 and write-only
  zn_operation_statistics stats;  // what command 12 or the close received
  std::unordered_map<u64, zn_stream_request*> requests;  // outstanding, by token (owned)
  u32 mag2;                                              // kStreamMag2
};

namespace {

void check(const zn_trans_stream* s) {
  HX_GUARD_CHECK(s, kStreamMag1, kStreamMag2, "Transaction stream is NULL.", "Mag1.", "Mag2.");
}

void check_open(const zn_trans_stream* s) {
  check(s);
  HX_ASSERT(!s->closed, "Transaction stream already closed.");
}

void check_request(const zn_stream_request* r) {
  HX_GUARD_CHECK(r, ZN_STREAM_REQUEST_MAG1, ZN_STREAM_REQUEST_MAG2, "Request is NULL.", "Mag1.",
                 "Mag2.");
}

// The server ended the transaction (its EOT stands): its status, our EOT,
// the end. Without a status the result is the server's abort.
u64 collect_server_end_x(zn_trans_stream* s) {
  // Set before the calls below, which can raise: if sending our EOT fails, the stream must still
  // count as closed.
  s->closed = true;
  // Both EOTs crossing ends the transaction either way, so the connection
  // stays in step for the next one.
  const u64 es = tr_bytes_available(s->t, kInStatusCode) >= 4
                     ? zn_trans_receive_error(s->t, kInStatusCode, kInStatusText)
                     : es_create(ZN_ERROR_NETWORK, "The transaction was aborted by the server.");
  tr_send_eot_x(s->t);
  tr_end_x(s->t);
  return es;
}

// Run after every exchange. `complete` says whether the exchange got the
// reply it waited for. A server that ended the transaction gives its error
// (an incomplete exchange without one is the server's abort). A reply that
// stopped short without the server's EOT (a channel closed early) cannot
// be resumed: 10021, and the stream is closed rather than asserted on.
void check_eot_x(zn_trans_stream* s, bool complete, u64* own) {
  if (tr_eot_received(s->t)) {
    u64 server = collect_server_end_x(s);
    // A status that reads as success does not excuse a missing reply. The abort error is added
    // when neither the server nor the operation has reported anything, so a more precise error is
    // not buried.
    if (server == 0 && !complete && *own == 0)
      server = es_create(ZN_ERROR_NETWORK, "The transaction was aborted by the server.");
    merge(own, server);
    return;
  }
  if (!complete) {
    s->closed = true;
    merge(own, network("Expecting EOT.", "Network connection lost."));
  }
}

// Looks for a waiting EOT without blocking.
void poll_x(zn_trans_stream* s) {
  // An EOT already received needs no further look at the network.
  if (!tr_eot_received(s->t)) tr_poll_receive_x(s->t);
}

// One operation: the package's failures become 10021 and close the stream.
template <class F>
u64 run(zn_trans_stream* s, F&& body) {
  // The body reports its own failures through the error pointer it is handed, while failures of
  // the package leave the body as exceptions and are turned into the returned error by the frame.
  const u64 es = zn_trans_client_frame(s->t, body);
  // A package in error cannot carry another command, so the stream is closed even when the body
  // did not get as far as setting the flag itself.
  if (tr_has_error(s->t)) s->closed = true;
  return es;
}

void send_command_x(zn_trans_stream* s, u8 command) { tr_write_x(s->t, kChCommand, &command, 1); }

// The command byte and its argument travel on different channels, the argument as eight big-endian
// bytes.
void send_argument_x(zn_trans_stream* s, u8 command, u64 argument) {
  send_command_x(s, command);
  write_u64_x(s->t, kChArgument, argument);
}

void check_key(const rope* key) {
  HX_ASSERT(key != nullptr, "Missing shared memory key.");
  HX_ASSERT(rope_length(key) <= ZN_STREAM_KEY_LIMIT, "Key too long.");
}

void send_segment_type_x(zn_trans_stream* s, u32 segment_type) {
  // Channel numbers start at 0, so channel 19 exists from a count of 20 upwards. With fewer
  // channels the segment type is left out and the rest of the command is unchanged.
  if (tr_get_channel_count(s->t) >= 20) write_u32_x(s->t, kChSegmentType, segment_type);
}

// Writes the opening request without waiting for an answer. filter and options may be NULL when
// opening an existing BLOB, and tag is NULL when creating one, so each is touched only under the
// matching mode.
void send_request_x(zn_trans_stream* s, const zn_stream_filter_request* filter,
                    const zn_stream_store_options* options, u32 buffer_mode, const zn_blob_tag* tag,
                    u32 compression) {
  transact_t* t = s->t;
  const u32 channels = tr_get_channel_count(t);
  for (u16 ch : {kChTag, kChCommand, kChArgument, kChSegmentOffset})
    tr_set_buffering(t, ch, TR_REGIME_NONE, kUnbufferedSlack);
  // Channels 16 and 19 are set up only if the connection has that many: more than 16 for the
  // first, at least 20 for the second.
  if (channels > 16) tr_set_buffering(t, kChSkipCompaction, TR_REGIME_NONE, kUnbufferedSlack);
  if (channels >= 20) tr_set_buffering(t, kChSegmentType, TR_REGIME_NONE, kUnbufferedSlack);
  // Both directions are switched before anything is written to or read from the two data channels,
  // so that a channel does not carry a mixture of plain and compressed bytes.
  if (compression != COMPRESS_NONE) {
    tr_enable_compression_x(t, kChData, compression);
    tr_enable_decompression_x(t, kInData);
  }
  const bool create = s->mode == ZN_STREAM_MODE_CREATE;
  tr_write_string_eoc_x(t, kChName, ZN_STREAM_TRANSACTION);
  tr_write_string_eoc_x(t, kChMode, create ? ZN_STREAM_WORD_CREATE : ZN_STREAM_WORD_OPEN);
  // The server reads channels 9, 10, 11, 13, 16 and 21 without waiting
  // once channels 2 to 4 have arrived: they go first.
  tr_write_string_eoc_x(t, kChBufferMode, yes_no(buffer_mode == 1));
  // Until here the flag says that the server offers the feature; afterwards it says that this
  // request uses it. The word is sent either way when the feature exists, and
  // zn_trans_stream_write_blob_range relies on the narrowed value to decide whether a reply is
  // due.
  if (s->non_blocking_stitch) {
    const bool stitch = filter != nullptr && filter->non_blocking_stitch != 0;
    tr_write_string_eoc_x(t, kChStitch, yes_no(stitch));
    s->non_blocking_stitch = stitch;
  }
  if (create) {
    // The type goes out as a 4-byte big-endian integer of which only the low byte is filled, so a
    // type above 255 would be cut.
    const u8 type[4] = {0, 0, 0, static_cast<u8>(filter->type)};
    tr_write_eoc_x(t, kChFilterType, type, 4);
    tr_write_string_eoc_x(t, kChSkipCompression, yes_no(options->skip_compression != 0));
    tr_write_string_eoc_x(t, kChSkipDeduplication, yes_no(options->skip_deduplication != 0));
    // Without channel 16 the option cannot be sent. zn_trans_stream_create has already refused a
    // request that asked for it, so nothing the caller wanted is lost here.
    if (channels > 16)
      tr_write_string_eoc_x(t, kChSkipCompaction, yes_no(options->skip_compaction != 0));
  }
  // The access word on channel 2 begins the group the server waits for. Moving it, or channels 3
  // and 4, above the optional channels could let the server look for those before they have
  // arrived.
  tr_write_string_eoc_x(t, kChAccess,
                        s->access == ZN_STREAM_ACCESS_WRITE_ONLY ? ZN_STREAM_WORD_WRITE_ONLY
                                                                 : ZN_STREAM_WORD_READ_ONLY);
  if (create) {
    tr_write_string_eoc_x(
        t, kChCheckData,
        options->check_data ? ZN_STREAM_WORD_CHECK_DATA : ZN_STREAM_WORD_DONT_CHECK_DATA);
    // Two bytes, high byte first: an argument of 0x0102 is sent as 01 02.
    const u8 argument[2] = {static_cast<u8>(filter->argument >> 8),
                            static_cast<u8>(filter->argument)};
    tr_write_eoc_x(t, kChFilterArgument, argument, 2);
  } else {
    tr_write_eoc_x(t, kChTag, zn_blob_tag_get_bytes(tag), s->tag_width);
  }
}

// Requests still in the table belong to the stream, so they are freed with it. A pointer to an
// issued request that the caller kept is dangling after this.
void free_requests(zn_trans_stream* s) {
  for (auto& [token, request] : s->requests) zn_stream_request_destroy(request);
  s->requests.clear();
}

void destroy_object(zn_trans_stream* s) {
  free_requests(s);
  // The complements replace the guard words before the memory is released, so that a later call
  // with the old pointer is likely to fail its check instead of working on freed state.
  s->mag1 = ~kStreamMag1;
  s->mag2 = ~kStreamMag2;
  delete s;
}

}  // namespace

// ------------------------------------------------------------------ bounds

u64 zn_stream_check_request_count(u64 count, u64 bytes_present) {
  // Dividing the bytes present, rather than multiplying the count, keeps the comparison free of
  // overflow for a count taken from the wire. A count of zero passes.
  if (count > ZN_STREAM_ASYNC_COUNT_LIMIT || count > bytes_present / ZN_STREAM_RECORD_MIN_SIZE)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "The number of asynchronous requests %lu is not valid.", count);
  return 0;
}

u64 zn_stream_check_segment_range(u32 segment_type, u64 offset, u64 length, u64 segment_size) {
  if (segment_type != ZN_STREAM_SEGMENT_TYPE_1 && segment_type != ZN_STREAM_SEGMENT_TYPE_3)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", segment_type);
  // The offset is tested first so that the subtraction cannot wrap, and offset + length is not
  // computed because it could. In a segment of 120 bytes, offset 100 with length 20 passes and
  // length 21 fails; offset 120 passes with length 0.
  if (offset > segment_size || length > segment_size - offset)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "The shared memory range %lu + %lu is beyond the segment's %lu bytes.", offset,
                     length, segment_size);
  return 0;
}

// ------------------------------------------------------------------ asynchronous record

u64 zn_stream_record_size(const zn_stream_record* record) {
  u64 size = ZN_STREAM_RECORD_FIXED_SIZE + zn_trans_error_size(record->error);
  // The 8 covers the segment type and the key length, four bytes each, which go before the key
  // itself. This must match what zn_stream_write_record_x sends for a shared buffer, or the reader
  // loses the start of the next record.
  if (record->buffer_type == ZN_STREAM_BUFFER_SHARED) size += 8 + rope_length(record->key);
  return size;
}

// Writes the size, the fixed fields, the shared part if there is one, and the error block, in the
// order read_record_x takes them. Failures are raised and not returned, so it has to run inside a
// frame such as run().
void zn_stream_write_record_x(transact_t* t, u16 ch, const zn_stream_record* record) {
  const bool shared = record->buffer_type == ZN_STREAM_BUFFER_SHARED;
  HX_ASSERT(shared || record->buffer_type == ZN_STREAM_BUFFER_PLAIN, "Invalid buffer type.");
  if (shared) HX_ASSERT(rope_length(record->key) <= 0x3FFFFFFEu, "Key too long.");
  // Size word plus fixed fields: 4 + 52 = 56 bytes, the last field starting at 48 and filling the
  // array exactly.
  u8 head[4 + kRecordFields];
  // The reader takes kRecordFields off this size to find the room left, so the size does not count
  // its own four bytes.
  put_be(head, zn_stream_record_size(record), 4);
  put_be(head + 4, record->buffer_type, 4);
  put_be(head + 8, record->end, 8);
  put_be(head + 16, record->offset, 8);
  put_be(head + 24, record->blob_offset, 8);
  put_be(head + 32, record->length, 8);
  put_be(head + 40, record->token, 8);
  put_be(head + 48, record->data_length, 8);
  tr_write_x(t, ch, head, sizeof head);
  if (shared) {
    write_u32_x(t, ch, record->segment_type);
    write_u32_x(t, ch, static_cast<u32>(rope_length(record->key)));
    tr_write_x(t, ch, rope_data(record->key), rope_length(record->key));
  }
  const u64 es = zn_trans_write_error(t, ch, record->error);
  if (es) {
    es_free(es);
    _exrai(TR_ERROR);
  }
}

namespace {

// The needs value is the smallest size that would have held what was announced, so callers work it
// out from the record's size and not from the room that is left.
u64 too_small(const char* what, u64 is, u64 needs) {
  return es_create(ZN_ERROR_INVALID_ARGUMENT,
                   "The %s parameter is too small, it is %lu, needs to be at least %lu.", what, is,
                   needs);
}

u64 malformed_block() {
  return es_create(ZN_ERROR_NETWORK, "Malformed error block returned by server.");
}

// The error block within `room` bytes: u32 L, then L bytes (u32 number,
// and for a nonzero number with more room u32 text length and the text).
u64 read_record_error_x(transact_t* t, u16 ch, u64 room, u64 record_size, u64* consumed,
                        zn_stream_record* r) {
  // Points straight into the record, so an error built here is owned by the record even if a later
  // step fails; zn_stream_read_record frees it in that case.
  u64* received = &r->error;
  u64 length = 0;
  // The room is tested before anything is read, so the reader does not run into the next record.
  // With a size of 60 and 2 bytes of room left, the size reported as needed is 60 - 2 + 4 = 62.
  if (room < 4 || !read_wait_x(t, ch, 4, &length))
    return room < 4 ? too_small("request size", record_size, record_size - room + 4)
                    : network("Network transaction error.");
  // The room also has to cover the four length bytes just read. A size of 70 without a shared part
  // leaves 70 - 52 = 18 bytes; L = 20 exceeds 14, and the size needed is 70 - 18 + 4 + 20 = 76.
  if (length > room - 4)
    return too_small("request size", record_size, record_size - room + 4 + length);
  // Four bytes are the least that hold an error number, and the 8 in the upper bound is the number
  // plus the text length word. Testing before the allocation keeps the peer from choosing how much
  // memory is taken.
  if (length < 4 || length > ZN_TRANS_TEXT_LIMIT + 8) return malformed_block();
  r->error_size = static_cast<u32>(length);
  // The extra byte makes space for a terminator when the text fills the block: L = 20 leaves 12
  // bytes of text, and the terminator goes to index 20.
  u8* block = static_cast<u8*>(mb_allocate(length + 1));
  u64 es = 0;
  if (!read_exact_x(t, ch, block, length)) {
    es = network("Network transaction error.");
  } else {
    const u32 number = static_cast<u32>(be(block, 4));
    // Kept apart from the error object, because a block of just four bytes carries a number
    // without text and then no object is made.
    r->error_number = number;
    if (number != 0 && length > 4) {
      const u64 text_length = length >= 8 ? be(block + 4, 4) : ~u64{0};
      if (text_length > length - 8) {
        es = malformed_block();
      } else if (text_length > 0) {
        block[8 + text_length] = '\0';
        *received = es_from_text(ES_LAYOUT_WIRE, reinterpret_cast<char*>(block + 8));
        if (*received) es_set_code(*received, number);
      }
    }
  }
  mb_free(block);
  *consumed = 4 + length;
  return es;
}

// Parses one record front to back, taking the room down as parts are consumed. Protocol trouble is
// returned as an error and transaction trouble is raised. A return before the end leaves the rest
// of the record unread on the channel, so the caller must not simply read another.
u64 read_record_x(transact_t* t, u16 ch, zn_stream_record* r) {
  u64 size = 0;
  if (!read_wait_x(t, ch, 4, &size)) return network("Network transaction error.");
  // The minimum has to be no less than kRecordFields, because the room is later found by
  // subtracting that from the size.
  if (size < ZN_STREAM_RECORD_MIN_SIZE)
    return too_small("request size", size, ZN_STREAM_RECORD_MIN_SIZE);
  // Nor is a record larger than any the peer has cause to send believed:
  // its size would have us wait for, and skip, that many bytes.
  if (size > ZN_STREAM_RECORD_MAX_SIZE)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "The request size %u is above the limit of %lu.",
                     static_cast<u32>(size), static_cast<unsigned long>(ZN_STREAM_RECORD_MAX_SIZE));
  u64 type = 0;
  if (!read_wait_x(t, ch, 4, &type)) return network("Network transaction error.");
  r->buffer_type = static_cast<u32>(type);
  const bool shared = type == ZN_STREAM_BUFFER_SHARED;
  // The type decides the layout that follows, so parsing cannot go on past an unknown one.
  if (!shared && type != ZN_STREAM_BUFFER_PLAIN)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", r->buffer_type);
  u8 fields[48];
  if (!read_exact_x(t, ch, fields, sizeof fields)) return network("Network transaction error.");
  // Four of the fields are 64 bits wide on the wire but kept as 32: end, offset, length and data
  // length. BLOB offset and token stay whole. zn_trans_stream_next_result casts the request's end
  // and offset in the same way before comparing them.
  r->end = static_cast<u32>(be(fields, 8));
  r->offset = static_cast<u32>(be(fields + 8, 8));
  r->blob_offset = be(fields + 16, 8);
  r->length = static_cast<u32>(be(fields + 24, 8));
  r->token = be(fields + 32, 8);
  r->data_length = static_cast<u32>(be(fields + 40, 8));
  // For a plain buffer with a size of 60 this is 8 bytes, just enough for an error block of L = 4
  // (the length word and the number).
  u64 room = size - kRecordFields;  // the shared part and the error block
  if (shared) {
    u64 segment_type = 0;
    u64 key_length = 0;
    if (room < 8) return too_small("shared memory size", size, size - room + 8);
    if (!read_wait_x(t, ch, 4, &segment_type) || !read_wait_x(t, ch, 4, &key_length))
      return network("Network transaction error.");
    room -= 8;
    r->segment_type = static_cast<u32>(segment_type);
    if (segment_type != ZN_STREAM_SEGMENT_TYPE_1 && segment_type != ZN_STREAM_SEGMENT_TYPE_3)
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", r->segment_type);
    // The length is checked before the rope is resized or any key byte is read, both against the
    // fixed limit and against what the record still has room for.
    if (key_length > ZN_STREAM_KEY_LIMIT || key_length > room)
      return too_small("shared memory key", room, key_length);
    rope* key = r->key;
    // A caller that passed no rope has no use for the key, but its bytes must still leave the
    // channel for the error block to be found.
    if (key != nullptr) {
      rope_set_length(key, key_length);
      if (!read_exact_x(t, ch, rope_data(key), key_length))
        return network("Network transaction error.");
    } else if (!read_exact_x(t, ch, nullptr, key_length)) {
      return network("Network transaction error.");
    }
    room -= key_length;
  }
  u64 consumed = 0;
  u64 es = read_record_error_x(t, ch, room, size, &consumed, r);
  if (es) return es;
  // Bytes the size still covers are skipped, so the next record is found.
  if (!read_exact_x(t, ch, nullptr, room - consumed)) return network("Network transaction error.");
  // The refusal comes after the whole record has been read. This is why
  // zn_trans_stream_next_result can treat ZN_ERROR_NOT_SUPPORTED as the one read failure that
  // leaves the replies in step.
  if (shared)
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "Asynchronous retrieve into shared memory is not supported.");
  return 0;
}

}  // namespace

u64 zn_stream_read_record(transact_t* t, u16 ch, zn_stream_record* record) {
  HX_ASSERT(record != nullptr, "Record is NULL.");
  rope* key = record->key;
  HX_ASSERT(key == nullptr || rope_is_empty(key), "Not empty.");
  // The caller's rope is the one field that survives the clearing. An error left in the record
  // from earlier use would be overwritten and not freed, so the caller has to take or free it
  // first.
  std::memset(record, 0, sizeof *record);
  record->key = key;
  u64 es = 0;
  const char* id = hx_ex_try([&] { es = read_record_x(t, ch, record); });
  if (id != nullptr) {
    // Only transaction failures become a returned error; any other exception goes on to the
    // caller's own frame.
    if (id != TR_ERROR) _exrai(id);
    if (es == 0) es = zn_trans_exception_error(t);
  }
  // After a failure the record owns no error and the rope is empty again, so the caller has
  // nothing to free and may pass the same record once more. The plain fields may still hold what
  // was parsed.
  if (es) {
    if (record->error) es_free(record->error);
    record->error = 0;
    if (key != nullptr) rope_clear(key);
  }
  return es;
}

// ------------------------------------------------------------------ requests

zn_stream_request* zn_stream_request_create(u64 end, u64 offset, u64 blob_offset, u64 length) {
  // Written without offset + length, which could overflow: for an end of 100 and an offset of 40 a
  // length of 60 is accepted and 61 is not.
  HX_ASSERT(offset <= end && length <= end - offset, "Request does not fit its buffer.");
  auto* r = static_cast<zn_stream_request*>(mb_allocate(sizeof(zn_stream_request)));
  r->mag1 = ZN_STREAM_REQUEST_MAG1;
  // The buffer covers everything up to end, not just the requested part, because results are
  // placed at buffer + offset. An end of 0 still allocates one byte, so the pointer is a real one.
  r->buffer = static_cast<u8*>(mb_allocate(end == 0 ? 1 : end));
  r->end = end;
  r->offset = offset;
  r->blob_offset = blob_offset;
  r->length = length;
  // Zero marks a request that is not in a stream's table. zn_trans_stream_issue_requests insists
  // on it, and a server that hands out token 0 is refused.
  r->token = 0;
  r->data_length = 0;
  r->error = 0;
  r->mag2 = ZN_STREAM_REQUEST_MAG2;
  return r;
}

void zn_stream_request_destroy(zn_stream_request* request) {
  // NULL is accepted because zn_trans_stream_next_result calls this on its failure path whether or
  // not it had found a request.
  if (request == nullptr) return;
  check_request(request);
  if (request->error) es_free(request->error);
  mb_free(request->buffer);
  request->mag1 = ~ZN_STREAM_REQUEST_MAG1;
  request->mag2 = ~ZN_STREAM_REQUEST_MAG2;
  mb_free(request);
}

// ------------------------------------------------------------------ create and destroy

u64 zn_trans_stream_create(const zn_stream_link* link, u32 mode, u32 access,
                           const zn_stream_filter_request* filter,
                           const zn_stream_store_options* options, u32 buffer_mode,
                           const zn_blob_tag* tag, log_object* log, zn_trans_stream** out) {
  (void)log;
  HX_ASSERT(out != nullptr, "Output stream pointer is NULL.");
  *out = nullptr;
  HX_ASSERT(link != nullptr && link->transaction != nullptr && link->features != nullptr &&
                link->settings != nullptr,
            "Missing client connection.");
  HX_ASSERT(mode == ZN_STREAM_MODE_OPEN || mode == ZN_STREAM_MODE_CREATE, "Unknown mode.");
  HX_ASSERT(access == ZN_STREAM_ACCESS_READ_ONLY || access == ZN_STREAM_ACCESS_WRITE_ONLY,
            "Unknown access.");
  HX_ASSERT(!(mode == ZN_STREAM_MODE_CREATE && access == ZN_STREAM_ACCESS_READ_ONLY),
            "Illegal mode/access pair.");
  // A tag is required to open a BLOB and forbidden when creating one, since a new BLOB gets its
  // tag from the server later.
  HX_ASSERT((mode == ZN_STREAM_MODE_OPEN) == (tag != nullptr),
            "Stream mode and BLOB tag are incompatible.");
  HX_ASSERT(buffer_mode == 0 || buffer_mode == 1, "Unknown buffering mode.");
  if (mode == ZN_STREAM_MODE_CREATE)
    HX_ASSERT(filter != nullptr && options != nullptr, "Missing store options.");

  // Value initialisation zeroes position, length and closed, so a created stream starts at offset
  // 0 with length 0.
  auto* s = new zn_trans_stream{};
  s->mag1 = kStreamMag1;
  s->mag2 = kStreamMag2;
  s->t = link->transaction;
  s->mode = mode;
  s->access = access;
  const bool writer = access == ZN_STREAM_ACCESS_WRITE_ONLY;
  const zn_server_features* f = link->features;
  s->tag_without_close = writer && zn_server_features_has(f, ZN_SERVER_FEATURES_TAG_AND_FINISH);
  s->statistics_supported =
      writer && zn_server_features_has(f, ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
  s->async_retrieve = zn_server_features_has(f, ZN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE);
  s->non_blocking_stitch = zn_server_features_has(f, ZN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH);
  s->extended_channels = tr_get_channel_count(s->t) > 16;
  s->settings = link->settings;
  s->tag_width = zn_settings_get_tag_width(link->settings);
  zn_operation_statistics_initialise(&s->stats);
  if (tag != nullptr)
    HX_ASSERT(zn_blob_tag_get_width(tag) == s->tag_width, "Inconsistent BLOB tag width.");

  // Refused before the first byte goes out, so no transaction has begun and the connection needs
  // no tidying up.
  if (mode == ZN_STREAM_MODE_CREATE && !s->extended_channels && options->skip_compaction) {
    destroy_object(s);
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "The server does not support the skip compaction request.\nTry upgrading "
                     "the server.");
  }
  // Opening waits for the BLOB's length and so learns at once whether the tag was accepted.
  // Creating does not wait: unless an EOT has already arrived, a refusal shows up in a later
  // operation.
  const u64 es = run(s, [&](u64* own) {
    send_request_x(s, filter, options, buffer_mode, tag, link->compression);
    if (mode == ZN_STREAM_MODE_OPEN) {
      u64 length = 0;
      const bool got = read_wait_x(s->t, kInCount, 8, &length);
      if (got) s->length = length;
      check_eot_x(s, got, own);
    } else if (tr_eot_received(s->t)) {
      check_eot_x(s, true, own);
    }
  });
  // The caller gets no stream to close, so the object goes here, and *out stays NULL.
  if (es) {
    s->closed = true;
    destroy_object(s);
    return es;
  }
  *out = s;
  return 0;
}

void zn_trans_stream_destroy(zn_trans_stream* stream, log_object* log) {
  (void)log;
  check(stream);
  // Destroying does not talk to the server. The caller must close or abort first, unless a failed
  // operation has already closed the stream.
  HX_ASSERT(stream->closed, "Transaction stream is still open.");
  destroy_object(stream);
}

bool zn_trans_stream_is_closed(const zn_trans_stream* stream) {
  check(stream);
  return stream->closed;
}

// ------------------------------------------------------------------ data

u64 zn_trans_stream_read(zn_trans_stream* stream, void* buffer, u64 length, u64* count) {
  check_open(stream);
  HX_ASSERT(stream->access != ZN_STREAM_ACCESS_WRITE_ONLY, "Write only access.");
  HX_ASSERT(count != nullptr && (buffer != nullptr || length == 0), "NULL buffer.");
  zn_trans_stream* s = stream;
  *count = 0;
  u64 n = 0;
  const u64 es = run(s, [&](u64* own) {
    send_argument_x(s, ZN_STREAM_COMMAND_READ, length);
    u64 placed = 0;
    const bool got = read_data_then_count_x(s->t, static_cast<u8*>(buffer), length, &placed, &n);
    if (got || placed > length) {
      // n is still 0 when the wait stopped because of excess data, so placed has to be tested
      // beside it. In the normal case, with 50 bytes placed and a count of 80, the next branch
      // reads the 30 that are missing straight behind them.
      if (n > length || placed > length) {
        // The data cannot be placed and the stream cannot be resumed.
        *own = network("Server sent too much data.");
        s->closed = true;
      } else if (placed > n ||
                 !read_exact_x(s->t, kInData, static_cast<u8*>(buffer) + placed, n - placed) ||
                 tr_bytes_available(s->t, kInData) > 0) {
        // Data beyond the count would otherwise be taken for the next
        // read's.
        *own = network(kProtocolReference, kProtocolText);
        s->closed = true;
      }
    }
    // Excess data counts as a complete exchange here, because the stream has already been closed
    // with its own error and a lost connection should not be reported on top of it.
    check_eot_x(s, got || placed > length, own);
  });
  if (es) return es;
  HX_ASSERT(n <= length, "Read too much data.");
  *count = n;
  // Moves by what was delivered and not by what was asked for, so a short read near the end leaves
  // the position correct.
  s->position += n;
  return 0;
}

u64 zn_trans_stream_read_shared(zn_trans_stream* stream, const rope* key, u32 segment_type,
                                u64 segment_offset, u64 length, u64* count) {
  check_open(stream);
  HX_ASSERT(stream->access != ZN_STREAM_ACCESS_WRITE_ONLY, "Write only access.");
  check_key(key);
  zn_trans_stream* s = stream;
  *count = 0;
  u64 n = 0;
  const u64 es = run(s, [&](u64* own) {
    // The key names the segment, and the offset says where in it the data belongs. The BLOB data
    // itself does not come over the channel: only the count is awaited.
    send_command_x(s, ZN_STREAM_COMMAND_READ_SHARED);
    send_segment_type_x(s, segment_type);
    write_u64_x(s->t, kChSegmentOffset, segment_offset);
    write_u64_x(s->t, kChArgument, length);
    tr_write_rope_x(s->t, kChData, key);
    tr_flush_x(s->t, kChData);
    const bool got = read_wait_x(s->t, kInCount, 8, &n);
    // The count comes from the server and would be added to the position, so one larger than the
    // request is refused and the stream closed.
    if (got && n > length) {
      *own = network("Server sent too much data.");
      s->closed = true;
    }
    check_eot_x(s, got, own);
  });
  if (es) return es;
  *count = n;
  s->position += n;
  return 0;
}

namespace {

// The length only grows. With a length of 100 and a position of 50, writing 30 gives position 80
// and length 100; writing 40 more gives 120 for both.
void advance_written(zn_trans_stream* s, u64 n) {
  s->position += n;
  if (s->position > s->length) s->length = s->position;
}

}  // namespace

u64 zn_trans_stream_write(zn_trans_stream* stream, const void* buffer, u64 length) {
  check_open(stream);
  HX_ASSERT(stream->access != ZN_STREAM_ACCESS_READ_ONLY, "Read only access.");
  zn_trans_stream* s = stream;
  const u64 es = run(s, [&](u64* own) {
    send_argument_x(s, ZN_STREAM_COMMAND_WRITE, length);
    tr_write_x(s->t, kChData, buffer, length);
    tr_flush_x(s->t, kChData);
    // Not acknowledged: only an error the server already sent is seen here.
    poll_x(s);
    check_eot_x(s, true, own);
  });
  // Success means that the data was sent and no error had been seen yet, so the position can run
  // ahead of what the server has accepted. A later call, at the latest the close, reports a
  // refusal.
  if (es == 0) advance_written(s, length);
  return es;
}

u64 zn_trans_stream_write_shared(zn_trans_stream* stream, const rope* key, u32 segment_type,
                                 u64 segment_offset, u64 length) {
  check_open(stream);
  HX_ASSERT(stream->access != ZN_STREAM_ACCESS_READ_ONLY, "Read only access.");
  check_key(key);
  zn_trans_stream* s = stream;
  const u64 es = run(s, [&](u64* own) {
    send_argument_x(s, ZN_STREAM_COMMAND_WRITE_SHARED, length);
    send_segment_type_x(s, segment_type);
    write_u64_x(s->t, kChSegmentOffset, segment_offset);
    tr_write_rope_x(s->t, kChData, key);
    tr_flush_x(s->t, kChData);
    char reply[ZN_STREAM_REPLY_LENGTH];
    // Unlike a plain write this one is acknowledged, and the call does not return before the
    // fixed-length reply is in or the channel has ended.
    const bool got = read_exact_x(s->t, kInData, reply, sizeof reply);
    if (got && std::memcmp(reply, ZN_STREAM_WORD_COMPLETE, sizeof reply) != 0) {
      *own = network(kProtocolText);
      s->closed = true;
    }
    check_eot_x(s, got, own);
  });
  if (es == 0) advance_written(s, length);
  return es;
}

u64 zn_trans_stream_seek(zn_trans_stream* stream, u64 offset) {
  check_open(stream);
  zn_trans_stream* s = stream;
  // Seeking to the current position costs no command. Other offsets are not checked here against
  // the length; if the server objects, that may be seen only by a later call.
  if (offset == s->position) return 0;
  const u64 es = run(s, [&](u64* own) {
    send_argument_x(s, ZN_STREAM_COMMAND_SEEK, offset);
    poll_x(s);
    check_eot_x(s, true, own);
  });
  if (es == 0) s->position = offset;
  return es;
}

u64 zn_trans_stream_tell(const zn_trans_stream* stream) {
  check(stream);
  return stream->position;
}

u64 zn_trans_stream_get_length(const zn_trans_stream* stream) {
  check(stream);
  return stream->length;
}

bool zn_trans_stream_at_end(const zn_trans_stream* stream) {
  check(stream);
  // Uses >= because a seek may have gone past the end. For a writer that appends, this holds after
  // each write.
  return stream->position >= stream->length;
}

u64 zn_trans_stream_write_blob_range(zn_trans_stream* stream, const zn_blob_tag* source,
                                     bool store_corrupt, u64 source_offset, u64 length,
                                     u64* written, bool* source_corrupt) {
  check_open(stream);
  HX_ASSERT(stream->access == ZN_STREAM_ACCESS_WRITE_ONLY, "Read only access.");
  HX_ASSERT(written != nullptr && source_corrupt != nullptr, "NULL output.");
  HX_ASSERT(zn_blob_tag_get_width(source) == stream->tag_width, "Inconsistent BLOB tag width.");
  zn_trans_stream* s = stream;
  *written = 0;
  *source_corrupt = false;
  // Preset to the whole range, because with a non-blocking stitch no count is read and the range
  // is taken as copied until the server says otherwise.
  u64 copied = length;
  bool corrupt = false;
  const u64 es = run(s, [&](u64* own) {
    transact_t* t = s->t;
    send_command_x(s, ZN_STREAM_COMMAND_WRITE_BLOB_RANGE);
    tr_write_string_x(t, kChStoreCorrupt, yes_no(store_corrupt));
    tr_flush_x(t, kChStoreCorrupt);
    tr_write_x(t, kChSourceTag, zn_blob_tag_get_bytes(source), s->tag_width);
    tr_flush_x(t, kChSourceTag);
    write_u64_x(t, kChSourceOffset, source_offset);
    tr_flush_x(t, kChSourceOffset);
    write_u64_x(t, kChRangeLength, length);
    tr_flush_x(t, kChRangeLength);
    bool complete = true;
    // An empty range waits for the reply even when stitching does not block; the copied count then
    // comes from the server.
    if (length == 0 || !s->non_blocking_stitch) {
      complete = read_wait_x(t, kInRangeWritten, 8, &copied);
      // The corrupt word may come in a later parcel than the count: it is
      // waited for, so a late "Yes" is not taken for a clean copy.
      char word[4] = {};
      // Two bytes are what both words are sure to have: "No" is complete with them, while "Ye"
      // needs a third. Asking for three at once would wait for a byte that "No" does not bring.
      if (complete) complete = read_exact_x(t, kInRangeCorrupt, word, 2);
      if (complete && std::memcmp(word, "Ye", 2) == 0) {
        complete = read_exact_x(t, kInRangeCorrupt, word + 2, 1);
        if (complete && word[2] != 's') {
          *own = network(kProtocolText);
          s->closed = true;
        }
        corrupt = true;
      } else if (complete && std::memcmp(word, "No", 2) != 0) {
        *own = network(kProtocolText);
        s->closed = true;
      }
      // A served range of non-zero length is copied whole (a range outside
      // the source is an error), so any other count is the server's refusal:
      // its error and EOT follow the reply words. Waiting for them here
      // gives the refusal to this call instead of the next exchange.
      if (complete && *own == 0 && length != 0 && copied != length) tr_wait_eot_x(t);
    }
    // When no reply was due, this is the chance to notice an error the server has already sent. It
    // does not block.
    if (complete && !tr_eot_received(t)) poll_x(s);
    check_eot_x(s, complete, own);
  });
  if (es) return es;
  *written = copied;
  *source_corrupt = corrupt;
  advance_written(s, copied);
  return 0;
}

u64 zn_trans_stream_release_segment(zn_trans_stream* stream, const rope* key) {
  check_open(stream);
  check_key(key);
  zn_trans_stream* s = stream;
  return run(s, [&](u64* own) {
    send_command_x(s, ZN_STREAM_COMMAND_RELEASE_SEGMENT);
    tr_write_rope_x(s->t, kChData, key);
    tr_flush_x(s->t, kChData);
    char reply[ZN_STREAM_REPLY_LENGTH];
    const bool got = read_exact_x(s->t, kInData, reply, sizeof reply);
    if (got) {
      const int key_length = static_cast<int>(rope_length(key));
      const char* key_text = rope_cstr(key);
      // Busy and not found are ordinary answers: the error is returned but the stream stays open,
      // so the caller can go on or try again. Only an unknown reply closes it.
      if (std::memcmp(reply, ZN_STREAM_WORD_BUSY, sizeof reply) == 0) {
        *own = es_create(ZN_ERROR_BUSY, "The shared memory segment \"%.*s\" is currently in use.",
                         key_length, key_text);
      } else if (std::memcmp(reply, ZN_STREAM_WORD_NOT_FOUND, sizeof reply) == 0) {
        *own = es_create(50005, "The shared memory segment \"%.*s\" can not be found.", key_length,
                         key_text);
      } else if (std::memcmp(reply, ZN_STREAM_WORD_COMPLETE, sizeof reply) != 0) {
        *own = network(kProtocolText);
        s->closed = true;
      }
    }
    check_eot_x(s, got, own);
  });
}

u64 zn_trans_stream_get_tag(zn_trans_stream* stream, zn_blob_tag* tag) {
  check_open(stream);
  HX_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  zn_trans_stream* s = stream;
  if (!s->tag_without_close)
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "The server does not support access to the tag without closing the stream.");
  return run(s, [&](u64* own) {
    send_command_x(s, ZN_STREAM_COMMAND_GET_TAG);
    if (s->mode != ZN_STREAM_MODE_CREATE) return;
    u8 bytes[ZN_BLOB_TAG_MAX_WIDTH];
    const bool got = read_exact_x(s->t, kInTag, bytes, s->tag_width);
    if (got) {
      zn_blob_tag_initialise(tag, bytes, s->tag_width);
      check_eot_x(s, true, own);
      return;
    }
    // Collected directly and not through check_eot_x, so that a tag that failed to come without a
    // server error gets the more specific message below.
    if (tr_eot_received(s->t)) merge(own, collect_server_end_x(s));
    if (*own == 0) {
      *own = network("Internal reference #B7E9A711.", "Error retrieving BLOB tag.");
      s->closed = true;
    }
  });
}

u64 zn_trans_stream_get_operation_statistics(zn_trans_stream* stream,
                                             zn_operation_statistics* statistics) {
  check(stream);
  HX_ASSERT(statistics != nullptr, "NULL statistics.");
  zn_trans_stream* s = stream;
  // A closed stream sends nothing and answers from the statistics the close left behind. If there
  // were none, the valid flag is still false and the call ends in the not supported error below.
  if (!s->closed) {
    if (!s->statistics_supported)
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "The server does not support access to the operation statistics.");
    if (s->mode == ZN_STREAM_MODE_OPEN)
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "Operation statistics are only available when storing data to the server.");
    const u64 es = run(s, [&](u64* own) {
      send_command_x(s, ZN_STREAM_COMMAND_GET_OPERATION_STATISTICS);
      // Three counts of 8 bytes make 24. Waiting for them together lets read_queued_x take them
      // without blocking.
      const bool got = tr_wait_for_bytes_x(s->t, kInStatistics, 24);
      if (got) {
        s->stats.input = read_queued_x(s->t, kInStatistics, 8);
        s->stats.unique_before = read_queued_x(s->t, kInStatistics, 8);
        s->stats.unique_after = read_queued_x(s->t, kInStatistics, 8);
        s->stats.valid = true;
      }
      check_eot_x(s, got, own);
    });
    // A failed exchange wipes the statistics, so a later call cannot hand out values from an
    // earlier one as current.
    if (es) {
      zn_operation_statistics_initialise(&s->stats);
      return es;
    }
  }
  if (!s->stats.valid) return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  zn_operation_statistics_copy(statistics, &s->stats);
  return 0;
}

// Ends the transaction in the normal way: command, the server's EOT, status, tag and statistics,
// then our EOT. tag may be NULL if the caller does not want it, and it is filled only for a
// created BLOB.
u64 zn_trans_stream_close(zn_trans_stream* stream, zn_blob_tag* tag) {
  check_open(stream);
  zn_trans_stream* s = stream;
  const u64 es = run(s, [&](u64* own) {
    transact_t* t = s->t;
    send_command_x(s, ZN_STREAM_COMMAND_CLOSE);
    // With the server's EOT in, nothing more can arrive, so the tag's bytes are either queued in
    // full or missing, and their number can be compared without waiting.
    tr_wait_eot_x(t);
    *own = zn_trans_receive_error(t, kInStatusCode, kInStatusText);
    if (*own == 0 && s->mode == ZN_STREAM_MODE_CREATE) {
      if (tag != nullptr) {
        u8 bytes[ZN_BLOB_TAG_MAX_WIDTH];
        if (tr_bytes_available(t, kInTag) == s->tag_width &&
            read_exact_x(t, kInTag, bytes, s->tag_width)) {
          zn_blob_tag_initialise(tag, bytes, s->tag_width);
        } else {
          *own = network("Internal reference #A3EB5747.", "Error retrieving BLOB tag.");
        }
      }
      if (*own == 0 && s->statistics_supported) {
        *own = zn_trans_read_operation_statistics(t, kInStatistics, &s->stats);
        if (*own) zn_operation_statistics_initialise(&s->stats);
      }
    }
    // Sent even when the status or the tag was an error, because both sides must end the
    // transaction before the connection can carry the next one.
    tr_send_eot_x(t);
    tr_end_x(t);
  });
  // Set whatever the outcome, so a failed close is not tried again and the stream may be
  // destroyed. Requests still outstanding stay in the table until then.
  s->closed = true;
  return es;
}

u64 zn_trans_stream_abort(zn_trans_stream* stream) {
  check_open(stream);
  zn_trans_stream* s = stream;
  const u64 es = run(s, [&](u64* own) {
    transact_t* t = s->t;
    // The status is read before the EOTs are exchanged, and the server's error, if it sends one,
    // becomes the result. No tag or statistics are fetched.
    send_command_x(s, ZN_STREAM_COMMAND_ABORT);
    *own = zn_trans_receive_error(t, kInStatusCode, kInStatusText);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  });
  s->closed = true;
  return es;
}

// ------------------------------------------------------------------ asynchronous retrieve

namespace {

// Builds the wire form of a request. Token and data length stay zero, since the server assigns the
// one and reports the other. The error is borrowed: the request still owns it, so the record's
// copy must not be freed.
zn_stream_record record_of(const zn_stream_request* r) {
  zn_stream_record record{};
  record.buffer_type = ZN_STREAM_BUFFER_PLAIN;
  record.end = static_cast<u32>(r->end);
  record.offset = static_cast<u32>(r->offset);
  record.blob_offset = r->blob_offset;
  record.length = static_cast<u32>(r->length);
  record.error = r->error;
  return record;
}

void check_async(const zn_trans_stream* s) {
  check_open(s);
  HX_ASSERT(s->access != ZN_STREAM_ACCESS_WRITE_ONLY, "Write only access.");
}

u64 not_async() { return es_create(ZN_ERROR_NOT_SUPPORTED, "%s", kNotAsync); }

}  // namespace

u64 zn_trans_stream_issue_requests(zn_trans_stream* stream, zn_stream_request** requests,
                                   u64 count) {
  check_async(stream);
  HX_ASSERT(count >= 1, "No requests.");
  HX_ASSERT(count <= ZN_STREAM_ASYNC_COUNT_LIMIT, "Too many requests.");
  zn_trans_stream* s = stream;
  if (!s->async_retrieve) return not_async();
  // The whole array is checked before the command goes out, so a bad entry cannot leave a
  // half-written batch on the channel.
  for (u64 i = 0; i < count; i++) {
    check_request(requests[i]);
    HX_ASSERT(requests[i]->token == 0, "Request already issued.");
  }
  u64 tokened = 0;  // requests[0..tokened) are in the table
  u64 es = run(s, [&](u64* own) {
    transact_t* t = s->t;
    send_command_x(s, ZN_STREAM_COMMAND_ISSUE_REQUESTS);
    write_u32_x(t, kChRequests, static_cast<u32>(count));
    for (u64 i = 0; i < count; i++) {
      const zn_stream_record record = record_of(requests[i]);
      zn_stream_write_record_x(t, kChRequests, &record);
    }
    tr_flush_x(t, kChRequests);
    u64 received = 0;
    bool got = read_wait_x(t, kInReplies, 4, &received);
    // The server answers with as many tokens as there were requests, or with none when it refused
    // the batch; in the second case the error block below says why.
    if (got && received != count && received != 0) {
      *own = es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "The number of asynchronous results does not match the number of "
                       "requests. Number issued %lu, received %u.",
                       count, static_cast<u32>(received));
    }
    for (u64 i = 0; got && *own == 0 && i < received; i++) {
      u64 token = 0;
      got = read_wait_x(t, kInReplies, 8, &token);
      if (!got) break;
      if (token == 0) {
        *own = es_create(ZN_ERROR_INTERNAL, "Internal reference #DE44EFE1.");
        es_add(*own, "Request token 0x%lx is invalid.", token);
      } else if (s->requests.count(token) != 0) {
        *own = es_create(ZN_ERROR_INTERNAL, "Internal reference #1A02E4F0.");
        es_add(*own, "Request token 0x%lx is already in use.", token);
      } else {
        // From here the table owns the request. tokened grows with each entry, so a failure
        // further on knows which ones to take back.
        requests[i]->token = token;
        s->requests.emplace(token, requests[i]);
        tokened = i + 1;
      }
    }
    // An error block follows the tokens even on success and has to be read, or its bytes would be
    // taken for the start of the next reply.
    if (got && *own == 0) {
      u64 server = 0;
      const u64 read = zn_trans_read_error(t, kInReplies, &server);
      if (read) {
        *own = read;
        zn_trans_mark_network_error(own);
        // The replies cannot be followed any further, so the exchange counts as incomplete and
        // check_eot_x closes the stream.
        got = false;
      } else if (server) {
        *own = server;
      } else if (received == 0) {
        *own = es_create(ZN_ERROR_INTERNAL, "Error expected, none received.");
      }
    }
    check_eot_x(s, got, own);
  });
  // Undoes the handover so that the caller owns the whole batch again. If the second of three
  // tokens is refused, tokened is 1: the first request leaves the table and gets token 0, and the
  // other two were not entered.
  if (es) {
    for (u64 i = 0; i < tokened; i++) {
      const auto found = s->requests.find(requests[i]->token);
      HX_ASSERT(found != s->requests.end(), "Token not found in hash table.");
      s->requests.erase(found);
      requests[i]->token = 0;
    }
    const u32 code = es_code(es);
    // With these codes there may be replies left unread or requests the server holds but the table
    // does not, so the transaction is given up. A stream that is closed already must not be
    // aborted again, as check_open would assert.
    if ((code == ZN_ERROR_INTERNAL || code == ZN_ERROR_INVALID_ARGUMENT) && !s->closed)
      es = es_merge(es, zn_trans_stream_abort(s));
  }
  return es;
}

u64 zn_trans_stream_next_result(zn_trans_stream* stream, u32 timeout, log_object* log,
                                zn_stream_request** out) {
  (void)log;
  check_async(stream);
  HX_ASSERT(out != nullptr, "NULL output.");
  *out = nullptr;
  zn_trans_stream* s = stream;
  if (!s->async_retrieve) return not_async();
  zn_stream_request* request = nullptr;
  bool resync = false;  // the record reader lost its place in the replies
  const u64 es = run(s, [&](u64* own) {
    transact_t* t = s->t;
    send_command_x(s, ZN_STREAM_COMMAND_NEXT_RESULT);
    write_u32_x(t, kChRequests, timeout);
    tr_flush_x(t, kChRequests);
    u64 server = 0;
    // An error block comes ahead of the record. If it holds an error no record is read, the table
    // is left alone, and outstanding requests stay outstanding.
    u64 read = zn_trans_read_error(t, kInReplies, &server);
    if (read || server) {
      if (read) zn_trans_mark_network_error(&read);
      *own = read ? read : server;
      if (read && server) es_free(server);
      check_eot_x(s, read == 0, own);
      return;
    }
    zn_stream_record record{};
    read = zn_stream_read_record(t, kInReplies, &record);
    if (read) {
      *own = read;
      // Reading the rest of a broken record is not possible, so the stream is aborted at the end
      // of the function unless the record was read whole and merely refused.
      resync = es_code(read) != ZN_ERROR_NOT_SUPPORTED;
      check_eot_x(s, true, own);
      return;
    }
    const auto found = s->requests.find(record.token);
    // The data follows on another channel even when the record is rejected. It has to be drained,
    // or the next result would begin with these bytes.
    u64 discard = record.data_length;
    if (found == s->requests.end()) {
      *own = es_create(ZN_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.", record.token);
    } else {
      request = found->second;
      // Taken out before the checks, so this call owns the request from here on: it goes to the
      // caller on success and is destroyed on failure.
      s->requests.erase(found);
      // A result belongs to its request when it echoes the type, end and
      // offset the request carried.
      if (record.buffer_type != ZN_STREAM_BUFFER_PLAIN ||
          record.end != static_cast<u32>(request->end) ||
          record.offset != static_cast<u32>(request->offset)) {
        *own = es_create(ZN_ERROR_INTERNAL, "Internal reference #1212ABD1.");
      } else if (record.data_length > request->end - request->offset) {
        *own = network("Server sent too much data.");
      } else {
        discard = 0;
        if (!read_exact_x(t, kInData, request->buffer + request->offset, record.data_length)) {
          *own = es_create(ZN_ERROR_INTERNAL, "%s", kProtocolReference);
          resync = true;
        } else {
          // The request takes over the record's error, and zeroing the record's copy keeps the
          // cleanup below from freeing it as well. An error that came with the data is not a
          // failure of this call; the caller finds it in the request.
          if (request->error) es_free(request->error);
          request->error = record.error;
          record.error = 0;
          request->data_length = record.data_length;
        }
      }
    }
    if (record.error) es_free(record.error);
    bool complete = true;
    if (discard > 0) complete = read_exact_x(t, kInData, nullptr, discard);
    check_eot_x(s, complete, own);
  });
  if (es) {
    // The request is no longer in the table and *out stays NULL, so this is the last place that
    // can free it.
    zn_stream_request_destroy(request);
    // A record or its data only partly read leaves the replies out of step.
    if (resync && !s->closed) return es_merge(es, zn_trans_stream_abort(s));
    return es;
  }
  *out = request;
  return 0;
}

u64 zn_trans_stream_cancel_request(zn_trans_stream* stream, u64 token) {
  check_async(stream);
  zn_trans_stream* s = stream;
  if (!s->async_retrieve) return not_async();
  // Tokens this stream does not hold are refused locally, without bothering the server.
  if (s->requests.count(token) == 0)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.", token);
  return run(s, [&](u64* own) {
    transact_t* t = s->t;
    send_command_x(s, ZN_STREAM_COMMAND_CANCEL_REQUEST);
    // Eight bytes for the token, on the same channel where zn_trans_stream_next_result sends a
    // 4-byte timeout; the command byte tells the server which to expect.
    write_u64_x(t, kChRequests, token);
    tr_flush_x(t, kChRequests);
    u64 server = 0;
    u64 read = zn_trans_read_error(t, kInReplies, &server);
    if (read) {
      zn_trans_mark_network_error(&read);
      *own = read;
    } else {
      *own = server;
    }
    // The table is not changed, whatever the answer. A cancelled request stays owned by the stream
    // until a result for it is fetched or the stream is destroyed.
    check_eot_x(s, read == 0, own);
  });
}
