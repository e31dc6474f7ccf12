/*
 * Asks the connected source server for a replication, each request being one transaction run
 * inside zn_trans_client_frame, which turns a broken connection into the returned error. A client
 * writes the request channels, sends them and waits for the whole answer. It then reads the error
 * first, the observed values next and the tag last, each step only if the one before succeeded.
 * The transaction is ended in either case, so the connection can carry the next one. Values put on
 * the observe object stay there until zn_replicate_observe_remove takes them off.
 */
#include "zarnel/admin/zn_trans_replicate.h"

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_trans.h"

namespace {

// The values a replication publishes besides the engine's: the start, its
// two options and the file counters.
constexpr const char* kOwnValues[] = {
    "Start Time",
    "Update Reference Counts on Target",
    "Skip Compression",
    "File actual Rx (bytes)",
    "File actual Tx (bytes)",
    "File pre-dedup Tx (bytes)",
};

// The channels ReplicateBLOBV2 writes.
constexpr u32 kV2Channels = 23;

// Callers also pass a masked flag word, where any nonzero value counts as true: 8 & 8 is 8 and
// gives "Yes".
const char* yes_no(bool v) { return v ? "Yes" : "No"; }

void write_kind_x(transact_t* t, u16 ch, u32 kind) {
  HX_ASSERT(kind == ZN_REPLICATE_KIND_BLOB || kind == ZN_REPLICATE_KIND_FILE,
            "Unknown source replicate_blob_v2 type.");
  tr_write_string_eoc_x(t, ch, kind == ZN_REPLICATE_KIND_BLOB ? "BLOB" : "File");
}

// Every queued byte of the channel as the caller's text; a text beyond the
// limit is the peer's fault.
u64 read_all_x(transact_t* t, u16 ch, std::string* out) {
  // Called after tr_wait_eot_x, so the bytes available are the channel's complete text and not
  // just what has arrived so far. The limit is checked before the string is allocated, so the peer
  // cannot choose how much memory is taken.
  const u64 n = tr_bytes_available(t, ch);
  if (n > ZN_TRANS_TEXT_LIMIT) {
    u64 es = es_create(ZN_ERROR_NETWORK, "Reply channel %u holds %llu bytes.", unsigned(ch),
                       static_cast<unsigned long long>(n));
    zn_trans_mark_network_error(&es);
    return es;
  }
  std::string bytes(n, '\0');
  // The channel is read even when the caller wants no text, and `out` is set only after a full
  // read, so a failure leaves the caller's string as it was.
  if (n != 0 && tr_read(t, ch, bytes.data(), n) != n) {
    u64 es = 0;
    zn_trans_mark_network_error(&es);
    return es;
  }
  if (out) *out = std::move(bytes);
  return 0;
}

}  // namespace

u64 zn_replicate_observe_remove(hx_observe_t* observe) {
  if (observe == nullptr) return 0;
  // A value the replication never reached is absent: nothing to remove.
  auto remove = [&](const char* description) {
    if (u64 es = hx_observe_remove(observe, description, 0)) es_free(es);
  };
  // The engine's values are named by index and this module's by kOwnValues. A value published
  // under a new name has to be added to one of the two lists, or it stays on the object.
  for (u32 i = 0; i < ZN_ZNP_OBSERVE_COUNT; i++) remove(zn_znp_observe_description(i));
  for (const char* description : kOwnValues) remove(description);
  return 0;
}

void zn_replicate_observe_options(hx_observe_t* observe, bool update_references,
                                  bool skip_compression) {
  if (observe == nullptr) return;
  zn_znp_observe_set_start_time(observe);
  hx_observe_set_value(observe, "Update Reference Counts on Target", yes_no(update_references), 0);
  hx_observe_set_value(observe, "Skip Compression", yes_no(skip_compression), 0);
}

u64 zn_trans_replicate_blob_client(transact_t* t, u32 flags, const u8* tag, u32 tag_length,
                                   std::string* target_tag, hx_observe_t* observe) {
  // Set before the transaction starts, so the start time includes sending the request. The first
  // option is the flag inverted: flags of 3 publish "No" for updating references and "Yes" for
  // skipping compression.
  zn_replicate_observe_options(observe, (flags & ZN_REPLICATE_FLAG_NO_REFERENCES) == 0,
                               (flags & ZN_REPLICATE_FLAG_NO_COMPRESS) != 0);
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "ReplicateBLOB");
    tr_write_eoc_x(t, 1, tag, tag_length);
    if (observe) tr_write_string_eoc_x(t, 2, "RequestObservation");
    if (flags & ZN_REPLICATE_FLAG_NO_REFERENCES) tr_write_string_eoc_x(t, 3, "DontUpdateRefcounts");
    if (flags & ZN_REPLICATE_FLAG_NO_COMPRESS) tr_write_string_eoc_x(t, 4, "DontCompress");
    tr_write_string_eoc_x(t, 5, yes_no(flags & ZN_REPLICATE_FLAG_ENGINE_OPTION));
    tr_write_string_eoc_x(t, 6, yes_no(flags & ZN_REPLICATE_FLAG_PULL));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    // The observed values are requested and read under the same condition, so channel 3 is read
    // only when channel 2 asked for it.
    if (*es == 0 && observe) *es = zn_trans_observe_receive_checked(t, 3, observe);
    if (*es == 0) *es = read_all_x(t, 2, target_tag);
    tr_end_x(t);
  });
}

u64 zn_trans_replicate_blob_v2_client(transact_t* t, const zn_replicate_v2_request& request,
                                      std::string* result, hx_observe_t* observe) {
  const zn_write_file_source& source = request.source;
  const zn_write_file_target& target = request.target;
  const zn_write_file_store_options& store = request.store;
  // A server may negotiate as few as 15 channels; the request uses 23.
  if (tr_get_channel_count(t) < kV2Channels)
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "ReplicateBLOBV2 needs %u channels; the connection has %u.", kV2Channels,
                     tr_get_channel_count(t));
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "ReplicateBLOBV2");
    write_kind_x(t, 1, request.source_kind);
    if (request.source_kind == ZN_REPLICATE_KIND_BLOB)
      tr_write_eoc_x(t, 2, request.source_tag.data(), request.source_tag.size());
    else
      tr_write_eoc_x(t, 2, source.path.data(), source.path.size());
    zn_admin_write_be_x(t, 3, source.offset, 8);
    zn_admin_write_be_x(t, 4, source.length, 8);
    tr_write_string_eoc_x(t, 5, yes_no(source.direct_io));
    zn_admin_write_be_x(t, 6, source.block_size, 4);
    zn_admin_write_be_x(t, 7, source.modification_time, 8);
    write_kind_x(t, 8, request.target_kind);
    // Without a target the channels are still written, with an empty path, zeros and "No", so the
    // server finds the same layout either way.
    const bool has = request.has_target;
    tr_write_eoc_x(t, 9, target.path.data(), has ? target.path.size() : 0);
    zn_admin_write_be_x(t, 10, has ? target.offset : 0, 8);
    tr_write_string_eoc_x(t, 11, yes_no(has && target.direct_io));
    zn_admin_write_be_x(t, 12, has ? target.block_size : 0, 4);
    if (observe) tr_write_string_eoc_x(t, 13, "RequestObservation");
    if (request.do_not_update_references) tr_write_string_eoc_x(t, 14, "DontUpdateRefcounts");
    if (store.do_not_compress) tr_write_string_eoc_x(t, 15, "DontCompress");
    tr_write_string_eoc_x(t, 16, yes_no(has && target.sync));
    tr_write_string_eoc_x(t, 17, yes_no(store.skip_deduplication));
    // Only the low 16 bits are sent, though in a four-byte field: 0x12345 goes out as 0x2345. The
    // second parameter is cut to its low 8 bits in the same way, 0x1FF becoming 0xFF.
    zn_admin_write_be_x(t, 18, store.parameter_a & 0xFFFFu, 4);
    tr_write_string_eoc_x(t, 19, yes_no(store.check_data));
    zn_admin_write_be_x(t, 20, store.parameter_b & 0xFFu, 4);
    tr_write_string_eoc_x(t, 21, yes_no(store.pass_through));
    tr_write_string_eoc_x(t, 22, yes_no(store.option_flag));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    // The answer channels are not those of ReplicateBLOB: here the values are on 4 and the tag on
    // 3, there on 3 and 2.
    if (*es == 0 && observe) *es = zn_trans_observe_receive_checked(t, 4, observe);
    if (*es == 0) *es = read_all_x(t, 3, result);
    tr_end_x(t);
  });
}
