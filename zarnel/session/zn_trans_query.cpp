/*
 * Asks a server about stored BLOBs and has it store, retrieve or reference them. Each function
 * ending in _client runs one exchange inside zn_trans_client_frame: it writes its fields on
 * numbered channels, ends its turn, waits for the server's, takes the status from channels 0 and 1
 * and ends the transaction. Out values get their defaults before the exchange, so a failure leaves
 * nothing half filled. The channel numbers, field widths and words must match the server halves,
 * which read the same layout.
 */
#include "zarnel/session/zn_trans_query.h"

#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// The server halves compare these words exactly, case included.
const char* yes_no(bool v) { return v ? "Yes" : "No"; }

// Fills from the last byte back, so the most significant byte comes first: 0x0102 with n = 4 gives
// 00 00 01 02. Higher bytes of v that do not fit in n are dropped.
void put_be(u8* b, u64 v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    b[i] = static_cast<u8>(v);
    v >>= 8;
  }
}

// The inverse of put_be, for n up to 8; with more, the first bytes would be shifted out.
u64 get_be(const u8* b, int n) {
  u64 v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}

void write_u64_x(transact_t* t, u16 ch, u64 v) {
  u8 b[8];
  put_be(b, v, 8);
  tr_write_x(t, ch, b, 8);
}

// The largest u64 has 20 digits, so 24 bytes hold it with its NUL.
void write_decimal_x(transact_t* t, u16 ch, u64 v) {
  char text[24];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(v));
  tr_write_string_x(t, ch, text);
}

// True when the channel holds exactly n bytes; they are read into b.
bool read_exact_queued(transact_t* t, u16 ch, u8* b, u64 n) {
  // A wrong size is refused before anything is read, and the caller decides whether that is an
  // error or a default.
  if (tr_bytes_available(t, ch) != n) return false;
  const bool whole = tr_read(t, ch, b, n) == n;
  // A failure of the package is raised to the enclosing frame, so it is not mistaken for a field
  // of the wrong size.
  if (tr_has_error(t)) _exrai(TR_ERROR);
  return whole;
}

// The message passes through "%s", so a percent sign in it would not be taken as a format.
u64 network_error(const char* message) { return es_create(ZN_ERROR_NETWORK, "%s", message); }

// The three counters of a local store or a reference increment: with the
// feature and at least 24 bytes, read into *r and marked valid.
u64 read_counters(transact_t* t, u16 ch, zn_operation_statistics* r) {
  // Fewer than 24 bytes is not an error: the server sends counters only when it has them, and *r
  // stays as the caller initialised it.
  if (tr_bytes_available(t, ch) < 24) return 0;
  u8 b[24];
  if (tr_read(t, ch, b, 24) != 24) return zn_trans_exception_error(t);
  // The server writes the three numbers back to back: input, unique before, unique after.
  zn_operation_statistics_set(r, get_be(b, 8), get_be(b + 8, 8), get_be(b + 16, 8));
  return 0;
}

bool has_statistics(const zn_server_features* features) {
  return features != nullptr &&
         zn_server_features_has(features, ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
}

}  // namespace

u32 zn_trans_blob_flags_to_wire(u32 flags) { return flags; }
u32 zn_trans_blob_flags_from_wire(u32 flags) { return flags; }

// Also used by the server half of StoreLocalBLOB, which calls it when a store ends, failed or not,
// and frees the result.
u64 zn_trans_store_observation_clear(hx_observe_t* observe) {
  u64 first = 0;
  for (const char* item : {"Filename", "Use Direct IO", "Filter"}) {
    u64 es = hx_observe_remove(observe, item, 0);
    if (es == 0) continue;
    if (first == 0) {
      first = es;
    } else {
      // The caller receives one error stack and frees only that, so later ones are freed here.
      es_free(es);
    }
  }
  return first;
}

u64 zn_trans_query_blob_client(transact_t* t, const u8* tag, u64 tag_length, u32* reference_count,
                               u64* length, u32* flags, u32* unique_clusters, u32* lowest_cluster,
                               u32* highest_cluster, u64* last_value) {
  *reference_count = 0;
  *length = 0;
  *flags = 0;
  *unique_clusters = 0;
  *lowest_cluster = 0;
  *highest_cluster = 0;
  *last_value = ~u64{0};
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "QueryBLOB");
    tr_write_x(t, 1, tag, tag_length);
    tr_send_eot_x(t);
    // After the server's turn has ended the byte counts on the channels are final, which the exact
    // size checks below depend on.
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    if (*es == 0) {
      u8 b[8];
      // Both required fields go into locals first, so a good count followed by a bad length leaves
      // the caller's values at their defaults.
      u32 count = 0;
      u64 bytes = 0;
      if (!read_exact_queued(t, 2, b, 4)) {
        *es = network_error("Error retrieving BLOB reference count.");
      } else {
        count = static_cast<u32>(get_be(b, 4));
        if (!read_exact_queued(t, 3, b, 8)) {
          *es = network_error("Error retrieving BLOB length.");
        } else {
          bytes = get_be(b, 8);
        }
      }
      if (*es == 0) {
        u32 figures[4] = {};
        // Channels 4 to 7 fill figures[0] to figures[3]: flags, unique clusters, lowest and
        // highest cluster. A wrong size gives 0 and no error.
        for (u16 ch = 4; ch <= 7; ch++)
          figures[ch - 4] = read_exact_queued(t, ch, b, 4) ? static_cast<u32>(get_be(b, 4)) : 0;
        *reference_count = count;
        *length = bytes;
        *flags = zn_trans_blob_flags_from_wire(figures[0]);
        *unique_clusters = figures[1];
        *lowest_cluster = figures[2];
        *highest_cluster = figures[3];
        *last_value = read_exact_queued(t, 8, b, 8) ? get_be(b, 8) : ~u64{0};
      }
    }
    tr_end_x(t);
  });
}

u64 zn_trans_query_blob_length_client(transact_t* t, const u8* tag, u64 tag_length, bool* exists,
                                      u64* length) {
  *exists = false;
  *length = 0;
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "QueryBLOBLength");
    tr_write_x(t, 1, tag, tag_length);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    if (*es == 0) {
      char word[ZN_TRANS_WORD_SIZE];
      zn_trans_read_word_x(t, 2, word);
      u8 b[8];
      // "Yes" without eight length bytes falls through to the next test, where it differs from
      // "No" and becomes the error. "No" passes only if nothing is left on channel 2, so a longer
      // word that was cut is not accepted.
      if (std::strcmp(word, "Yes") == 0 && read_exact_queued(t, 3, b, 8)) {
        *exists = true;
        *length = get_be(b, 8);
      } else if (std::strcmp(word, "No") != 0 || tr_bytes_available(t, 2) != 0) {
        *es = network_error("Error retrieving BLOB length.");
      }
    }
    tr_end_x(t);
  });
}

u64 zn_trans_retrieve_local_blob_client(transact_t* t, const zn_trans_file_request* file,
                                        const u8* tag, u64 tag_length, bool range, u64 blob_offset,
                                        u64 length, bool verify) {
  HX_ASSERT(file != nullptr && file->path != nullptr, "No file request.");
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_x(t, 0, "RetrieveLocalBLOB");
    tr_write_x(t, 1, tag, tag_length);
    tr_write_string_x(t, 2, file->path);
    tr_write_string_x(t, 3, range ? "RandomAccess" : "File");
    // The server reads channels 4 and 5 only when the word is "RandomAccess", so a whole-file
    // request leaves them out.
    if (range) {
      write_u64_x(t, 4, blob_offset);
      write_u64_x(t, 5, length);
    }
    tr_write_string_x(t, 6, yes_no(verify));
    tr_write_string_x(t, 7, yes_no(file->direct_io));
    // The block size travels as decimal text, while offsets and lengths are eight raw bytes; the
    // server parses them differently.
    write_decimal_x(t, 8, file->block_size);
    write_u64_x(t, 9, file->file_offset);
    tr_write_string_x(t, 10, yes_no(file->socket_allowed));
    tr_write_string_x(t, 11, yes_no(file->truncate));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}

u64 zn_trans_store_local_blob_client(transact_t* t, const zn_server_features* features,
                                     const zn_trans_file_request* file,
                                     const zn_trans_filter_request* filter,
                                     const zn_trans_store_options* options, u8* tag, u64 capacity,
                                     u64 tag_width, zn_operation_statistics* statistics) {
  HX_ASSERT(file != nullptr && file->path != nullptr, "No file request.");
  // Without this a full tag could not fit, and the length check on the reply would fail on every
  // success.
  HX_ASSERT(tag_width <= capacity, "Tag buffer too small.");
  const bool counted = has_statistics(features);
  zn_operation_statistics_initialise(statistics);
  // The whole buffer is cleared, so bytes beyond a shorter tag read as zero.
  std::memset(tag, 0, capacity);
  u64 result = zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_x(t, 0, "StoreLocalBLOB");
    tr_write_string_x(t, 1, file->path);
    write_decimal_x(t, 2, filter->argument);
    tr_write_string_x(t, 3, yes_no(options->check_data));
    write_u64_x(t, 4, file->file_offset);
    write_u64_x(t, 5, file->length);
    tr_send_eoc_x(t, 5);
    tr_write_string_x(t, 6, yes_no(file->direct_io));
    write_decimal_x(t, 7, file->block_size);
    // Four bytes with the type's low byte last: type 0x101 would travel as 1.
    const u8 type[4] = {0, 0, 0, static_cast<u8>(filter->type)};
    tr_write_x(t, 8, type, 4);
    tr_write_string_x(t, 9, yes_no(options->skip_compression));
    tr_write_string_x(t, 10, yes_no(options->skip_deduplication));
    tr_write_string_x(t, 11, yes_no(file->socket_allowed));
    tr_write_string_x(t, 12, yes_no(options->skip_compaction));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    const u64 sent = tr_bytes_available(t, 2);
    // Never reads past the caller's buffer: with a capacity of 32 and 40 bytes sent, 32 are taken.
    const u64 take = sent < capacity ? sent : capacity;
    // The server sends this channel after a failed store too, filled with zeros, so it is read
    // whatever the status says.
    if (take > 0 && tr_read(t, 2, tag, take) != take) _exrai(TR_ERROR);
    if (*es == 0 && take < tag_width)
      *es = es_create(ZN_ERROR_NETWORK, "The server sent a BLOB tag of %lu bytes, %lu expected.",
                      static_cast<unsigned long>(take), static_cast<unsigned long>(tag_width));
    if (*es == 0 && counted) *es = read_counters(t, 3, statistics);
    tr_end_x(t);
  });
  // Stands outside the frame so that it also covers a package failure that left the exchange
  // midway, perhaps with part of a tag already copied.
  if (result) {
    std::memset(tag, 0, capacity);
    zn_operation_statistics_initialise(statistics);
  }
  return result;
}

u64 zn_trans_store_local_blob(zn_client* client, const zn_trans_file_request* file,
                              const zn_trans_filter_request* filter,
                              const zn_trans_store_options* options, u8* tag, u64 capacity,
                              zn_operation_statistics* statistics) {
  // The tag width comes from the client's settings, so capacity must be at least that or the
  // assertion in the called function fires.
  return zn_trans_store_local_blob_client(
      zn_client_get_transaction_package(client), zn_client_get_server_features(client), file,
      filter, options, tag, capacity, zn_settings_get_tag_width(zn_client_get_settings(client)),
      statistics);
}

u64 zn_trans_store_parsed_tag_client(transact_t* t, const zn_server_features* features,
                                     const u8* tag, u64 tag_length, u32 count, bool allow_corrupt,
                                     zn_operation_statistics* statistics) {
  const bool counted = has_statistics(features);
  zn_operation_statistics_initialise(statistics);
  u64 result = zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "StoreParsedTag");
    tr_write_x(t, 1, tag, tag_length);
    u8 b[4];
    // The server refuses a count that is not exactly four bytes.
    put_be(b, count, 4);
    tr_write_x(t, 2, b, 4);
    tr_write_string_x(t, 3, yes_no(allow_corrupt));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    // The counters arrive on channel 2 here, not on 3 as for StoreLocalBLOB, which uses 2 for the
    // tag.
    if (*es == 0 && counted) *es = read_counters(t, 2, statistics);
    // Ended whatever the answer: a refusal left open would make the next
    // request on this connection find channel 0 already ended.
    tr_end_x(t);
  });
  // A failure reports no counters, whether it came from the server, from reading them or from the
  // package.
  if (result) zn_operation_statistics_initialise(statistics);
  return result;
}

u64 zn_trans_store_parsed_tag(zn_client* client, const u8* tag, u64 tag_length, u32 count,
                              bool allow_corrupt, zn_operation_statistics* statistics) {
  return zn_trans_store_parsed_tag_client(zn_client_get_transaction_package(client),
                                          zn_client_get_server_features(client), tag, tag_length,
                                          count, allow_corrupt, statistics);
}
