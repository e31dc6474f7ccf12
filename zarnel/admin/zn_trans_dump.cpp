/*
 * Asks a remote store for a text dump and streams the answer to the caller. The wrappers turn any
 * parameters into ropes in a fixed order, because position alone decides the channel, and all end
 * in zn_trans_dump_client. That sends the word, the arguments and last the type, copies text until
 * the server's EOT, sends its own EOT, then reads the status and the counters. Ropes belong to the
 * function that made them and are destroyed after the call, whether or not it returned an error.
 */
#include "zarnel/admin/zn_trans_dump.h"

#include <cstdio>
#include <initializer_list>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_dump_context.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

// Numbers repeat because the two directions of a channel carry different things: 1 takes the type
// out and brings the code back, 3 takes the first argument out and brings the counters back.
constexpr u16 kTextChannel = 0;
constexpr u16 kCodeChannel = 1;
constexpr u16 kErrorTextChannel = 2;
constexpr u16 kFirstArgument = 3;
constexpr u16 kTupleChannel = 3;

// Copies the dump's text to `out` while the server writes it, until the
// server's EOT. A terminating process asks the server, once, to stop; the
// rest of what it sends is still read so the transaction ends in step.
void copy_text_x(transact_t* t, o_stream* out) {
  bool cancel_sent = false;
  for (;;) {
    if (!cancel_sent) {
      if (u64 stop = zn_error_check_termination()) {
        es_free(stop);
        // The EOC sends the text at once: the server may be deep in a dump.
        tr_write_string_eoc_x(t, ZN_DUMP_CANCEL_CHANNEL, ZN_DUMP_CANCEL_TEXT);
        cancel_sent = true;
      }
    }
    u64 length = 0;
    // Queued text is drained before the EOT test, since the EOT can already be in while text is
    // still waiting; testing first would lose the tail of the dump.
    if (void* text = tr_read_available_x(t, kTextChannel, &length)) {
      // A NULL stream still drains the channel, so the transaction reaches its EOT.
      if (out != nullptr) os_put_bytes(out, text, length);
      mb_free(text);
      continue;
    }
    if (tr_eot_received(t)) return;
    tr_receive_parcel_x(t);
  }
}

// The server's counters: added to `diagnostics` when they parse; a tuple
// that does not is an error of its own, beside the server's.
void read_tuple_x(transact_t* t, dg_record* diagnostics, u64* es) {
  char tuple[ZN_TRANS_WORD_SIZE];
  zn_trans_read_word_x(t, kTupleChannel, tuple);
  // The word has been taken off the channel by now. With no record to add to it is dropped
  // unparsed, so a bad tuple is an error only for callers that pass diagnostics.
  if (tuple[0] == '\0' || diagnostics == nullptr) return;
  // Parsing goes into a local record, so a tuple that fails halfway leaves the caller's counters
  // as they were.
  dg_record received = {};
  if (dg_parse(&received, tuple)) {
    dg_add(diagnostics, &received);
    return;
  }
  *es =
      es_create_or_add(*es, ZN_ERROR_NETWORK, "Received invalid diagnostic tuple from the server.");
}

const char* flag(bool value, const char* yes, const char* no) { return value ? yes : no; }

// One dump whose arguments are texts (NULL: an empty channel).
u64 dump_texts(o_stream* out, dg_record* diagnostics, transact_t* t, const char* type,
               std::initializer_list<const char*> texts) {
  // The array fills before zn_trans_dump_client checks the count, so a list must not exceed seven
  // texts; the wrappers here pass at most three.
  rope* arguments[ZN_TRANS_DUMP_MAX_ARGUMENTS] = {};
  u32 count = 0;
  for (const char* text : texts) arguments[count++] = rope_create(text);
  const u64 es = zn_trans_dump_client(out, diagnostics, t, type, arguments, count);
  for (u32 i = 0; i < count; i++) rope_destroy(arguments[i]);
  return es;
}

// The cluster list's wire text, "%u,...,%u" (empty for none).
rope* cluster_list_text(const u32* clusters, u64 count) {
  // Clusters 3, 7 and 12 give "3,7,12". With count 0 the array is not touched, so it may be NULL.
  rope* text = rope_create(nullptr);
  for (u64 i = 0; i < count; i++) rope_append_printf(text, i == 0 ? "%u" : ",%u", clusters[i]);
  return text;
}

rope* decimal_text(u32 value) { return rope_create_printf("%u", value); }

}  // namespace

u64 zn_trans_dump_client(o_stream* out, dg_record* diagnostics, transact_t* t, const char* type,
                         const rope* const* arguments, u32 count) {
  HX_ASSERT(count <= ZN_TRANS_DUMP_MAX_ARGUMENTS, "Too many arguments.");
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, kTextChannel, ZN_TRANS_DUMP_WORD);
    // The arguments go before the type because the server waits for the type's EOC and then reads
    // the arguments as already queued; sent later, they could look empty to it.
    for (u32 i = 0; i < count; i++) {
      const u16 ch = static_cast<u16>(kFirstArgument + i);
      if (rope_length(arguments[i]) > 0) {
        tr_write_eoc_x(t, ch, rope_data(arguments[i]), rope_length(arguments[i]));
      } else {
        // An empty argument still closes its channel and keeps its number, so the ones after it do
        // not shift.
        tr_send_eoc_x(t, ch);
      }
    }
    tr_write_string_eoc_x(t, kCodeChannel, type);
    // Our EOT is held back until the text is through: the Cancel may still have to go out on this
    // side while copying.
    copy_text_x(t, out);
    tr_send_eot_x(t);
    *es = zn_trans_receive_error(t, kCodeChannel, kErrorTextChannel);
    // Comes after the status, so a bad tuple adds to the server's error instead of being
    // overwritten by it.
    read_tuple_x(t, diagnostics, es);
    tr_wait_eot_x(t);
    tr_end_x(t);
  });
}

u64 zn_trans_dump_one_argument(o_stream* out, dg_record* diagnostics, transact_t* t,
                               const char* type, const rope* argument) {
  const rope* arguments[1] = {argument};
  return zn_trans_dump_client(out, diagnostics, t, type, arguments, 1);
}

u64 zn_trans_dump_blobs_report(o_stream* out, dg_record* diagnostics, transact_t* t,
                               const u8* start_tag, u64 tag_length) {
  // NULL forces the length to 0 whatever tag_length says, so the channel goes out empty.
  rope* tag = rope_create_bytes(start_tag, start_tag != nullptr ? tag_length : 0);
  const u64 es = zn_trans_dump_one_argument(out, diagnostics, t, "BLOBSReport", tag);
  rope_destroy(tag);
  return es;
}

u64 zn_trans_dump_blob(o_stream* out, dg_record* diagnostics, transact_t* t, const u8* tag,
                       u64 tag_length, bool list_meta_data, bool cluster_info) {
  rope* arguments[3] = {rope_create_bytes(tag, tag_length),
                        rope_create(flag(list_meta_data, "ListMetaData", "DontListMetaData")),
                        rope_create(flag(cluster_info, "ClusterInfo", "NoClusterInfo"))};
  const u64 es = zn_trans_dump_client(out, diagnostics, t, "Tag", arguments, 3);
  for (rope* r : arguments) rope_destroy(r);
  return es;
}

u64 zn_trans_dump_blob_list(o_stream* out, dg_record* diagnostics, transact_t* t,
                            const u32* clusters, u64 count) {
  rope* list = cluster_list_text(clusters, count);
  const u64 es = zn_trans_dump_one_argument(out, diagnostics, t, "BLOBList", list);
  rope_destroy(list);
  return es;
}

u64 zn_trans_dump_blob_tree_stats(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "BLOB-Tree-Stats", nullptr, 0);
}

u64 zn_trans_dump_blob_tree_free_list(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "BLOB-Tree-Free-List", nullptr, 0);
}

u64 zn_trans_dump_blob_tree(o_stream* out, dg_record* diagnostics, transact_t* t, bool nodes) {
  // The server compares the word exactly with "NODES-YES" and takes anything else as no, so the
  // spelling must stay in step with its handler.
  return dump_texts(out, diagnostics, t, "BLOB-Tree", {flag(nodes, "NODES-YES", "NODES-NO")});
}

u64 zn_trans_dump_blocklet(o_stream* out, dg_record* diagnostics, transact_t* t, const u8* hash,
                           u64 hash_length, u32 cluster, bool dump_data, bool list_meta_data) {
  // The first rope starts empty and receives the hash below as hex, two digits a byte: 20 bytes
  // become 40 characters on channel 3.
  rope* arguments[4] = {rope_create(nullptr), decimal_text(cluster),
                        rope_create(flag(dump_data, "DumpData", "DontDumpData")),
                        rope_create(flag(list_meta_data, "ListMetaData", "DontListMetaData"))};
  misc_bintohex(hash, hash_length, arguments[0]);
  const u64 es = zn_trans_dump_client(out, diagnostics, t, "Blocklet", arguments, 4);
  for (rope* r : arguments) rope_destroy(r);
  return es;
}

u64 zn_trans_dump_all_blocklets(o_stream* out, dg_record* diagnostics, transact_t* t,
                                bool dump_data, bool list_meta_data, u32 minimum_references) {
  // Sixteen bytes suffice: the largest u32, 4294967295, takes ten digits and the NUL.
  char minimum[16];
  std::snprintf(minimum, sizeof minimum, "%u", minimum_references);
  // The minimum goes last because the server reads it from channel 5, after the two flags on 3 and
  // 4.
  return dump_texts(out, diagnostics, t, "All-Blocklets",
                    {flag(dump_data, "DumpData", "DontDumpData"),
                     flag(list_meta_data, "ListMetaData", "DontListMetaData"), minimum});
}

u64 zn_trans_dump_cluster(o_stream* out, dg_record* diagnostics, transact_t* t, u32 cluster,
                          bool dump_data, bool list_meta_data) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", cluster);
  return dump_texts(out, diagnostics, t, "Cluster",
                    {number, flag(dump_data, "DumpData", "DontDumpData"),
                     flag(list_meta_data, "ListMetaData", "DontListMetaData")});
}

u64 zn_trans_dump_cluster_stats(o_stream* out, dg_record* diagnostics, transact_t* t, bool yes) {
  return dump_texts(out, diagnostics, t, "ClusterStats", {flag(yes, "YES", "NO")});
}

u64 zn_trans_dump_cluster_queue(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "ClusterQueue", nullptr, 0);
}

u64 zn_trans_dump_cluster_cache(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "ClusterCache", nullptr, 0);
}

u64 zn_trans_dump_cluster_cache_index(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "ClusterCacheIndex", nullptr, 0);
}

u64 zn_trans_dump_cluster_table(o_stream* out, dg_record* diagnostics, transact_t* t,
                                bool entire_table, const u32* clusters, u64 count) {
  // The list goes out even for the entire table; the server picks by the flag but still parses the
  // list and refuses a malformed one.
  rope* arguments[2] = {rope_create(flag(entire_table, "DumpEntireTable", "DontDumpEntireTable")),
                        cluster_list_text(clusters, count)};
  const u64 es = zn_trans_dump_client(out, diagnostics, t, "ClusterTable", arguments, 2);
  for (rope* r : arguments) rope_destroy(r);
  return es;
}

u64 zn_trans_dump_cluster_header_log(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "ClusterHeaderLog", nullptr, 0);
}

u64 zn_trans_dump_cluster_header_index(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "ClusterHeaderIndex", nullptr, 0);
}

u64 zn_trans_dump_cycle(o_stream* out, dg_record* diagnostics, transact_t* t, u32 cycle,
                        bool list_cycle_data, bool dump_cycle_cache) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", cycle);
  return dump_texts(out, diagnostics, t, "Cycle",
                    {number, flag(list_cycle_data, "ListCycleData", "DontListCycleData"),
                     flag(dump_cycle_cache, "DumpCycleCache", "DontDumpCycleCache")});
}

u64 zn_trans_dump_find_blocklet(o_stream* out, dg_record* diagnostics, transact_t* t,
                                const u8* bytes, u64 length) {
  // Raw bytes, unlike the hash of zn_trans_dump_blocklet, which travels as hex.
  rope* data = rope_create_bytes(bytes, length);
  const u64 es = zn_trans_dump_one_argument(out, diagnostics, t, "Find-Blocklet", data);
  rope_destroy(data);
  return es;
}

u64 zn_trans_dump_index_tree(o_stream* out, dg_record* diagnostics, transact_t* t, bool dump_array,
                             bool dump_graph, u32 number) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", number);
  // The flags take channels 3 and 4 and the number channel 5; swapping them would have the server
  // parse a flag word as the number.
  return dump_texts(out, diagnostics, t, "Index-Tree",
                    {flag(dump_array, "DumpArray", "NoDumpArray"),
                     flag(dump_graph, "DumpGraph", "NoDumpGraph"), text});
}

u64 zn_trans_dump_metrics(o_stream* out, dg_record* diagnostics, transact_t* t, bool reset) {
  // The server compares with "ResetMetrics" only, so the other word just fills the channel with a
  // no.
  return dump_texts(out, diagnostics, t, "Metrics",
                    {flag(reset, "ResetMetrics", "NoResetMetrics")});
}

u64 zn_trans_dump_retrieve_queue(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "RetrieveQueue", nullptr, 0);
}

u64 zn_trans_dump_work_queue(o_stream* out, dg_record* diagnostics, transact_t* t) {
  return zn_trans_dump_client(out, diagnostics, t, "WorkQueue", nullptr, 0);
}
