/*
 * Serves one text dump of the session's store. The server half waits for the type, looks it up in
 * kRows, checks, where the row asks for it, that no channel past the type's own arguments holds
 * data, and calls the row's handler. A handler reads its arguments, may report them to the
 * observer, and usually passes a dump_request to the port along with the context; the BLOB report
 * and the metrics write to the context's stream without a request. A handler's error goes into the
 * status, so counters and status are sent for a failed dump as well.
 */
#include "zarnel/admin/zn_trans_dump_server.h"

#include <strings.h>

#include <string>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_handle_report.h"
#include "zarnel/base/zn_dump_context.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/session/zn_trans.h"

namespace {

constexpr u16 kTextChannel = 0;
constexpr u16 kTypeChannel = 1;
constexpr u16 kErrorTextChannel = 2;
constexpr u16 kTupleChannel = 3;
// One past the client's last argument channel, 9.
constexpr u32 kLastDataChannel = 10;

// One Dump transaction's parts, as every type's handler sees them.
struct dump_call {
  transact_t* t;
  log_object* log;
  zn::session_port* session;  // may be NULL
  zn_dump_context* context;
  hx_observe_t* observe;  // the package's; may be NULL
};

// ---- reading the arguments (everything is already queued: the client
// sent its arguments before the type, whose EOC we waited for)

// Every byte queued on the channel.
std::string read_all_x(transact_t* t, u16 ch) {
  u64 length = 0;
  // No bytes queued gives an empty string, so a missing argument and an empty one look alike to
  // the handlers. The copy goes by length, which keeps NUL bytes in binary tags.
  void* bytes = tr_read_available_x(t, ch, &length);
  if (bytes == nullptr) return std::string();
  std::string out(static_cast<const char*>(bytes), length);
  mb_free(bytes);
  return out;
}

// Exact match with the yes word; any other word, or none, counts as no and is not refused.
bool read_flag_x(transact_t* t, u16 ch, const char* yes) {
  return zn_admin_read_word_x(t, ch) == yes;
}

// The parser's text for a text that is not a whole u32 decimal (a NUL
// inside a text read whole is a bad character, not its end); NULL when it
// is one.
const char* parse_u32(const std::string& text, u32* out) {
  return hx_string_parse_u32_span(text.c_str(), 0, text.size(), out);
}

void observe(const dump_call& c, const char* item, const std::string& value) {
  if (c.observe != nullptr) hx_observe_set_value(c.observe, item, value.c_str(), 0);
}

u64 run_port(const dump_call& c, const zn::dump_request& request) {
  zn_admin_port port;
  // The port serves this one dump and goes at the end of the call. A session without maintenance
  // is refused by open, before any text is written.
  if (u64 es = port.open(c.session, c.observe)) return es;
  return port->dump(c.context, request);
}

// The session's tag width; a session that cannot say has no store to dump.
u64 tag_width(const dump_call& c, u64* width) {
  if (c.session == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  *width = c.session->tag_width();
  return 0;
}

// ---- one handler per type

u64 run_plain(const dump_call& c, u32 type) {
  // Flags, number and data keep the request's defaults.
  zn::dump_request request;
  request.type = type;
  return run_port(c, request);
}

u64 run_tag(const dump_call& c, u32 type) {
  // The string must outlive run_port: request.data points into it.
  const std::string tag = read_all_x(c.t, 3);
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 4, "ListMetaData");
  request.flag1 = read_flag_x(c.t, 5, "ClusterInfo");
  u64 width = 0;
  if (u64 es = tag_width(c, &width)) return es;
  // With a 20-byte store a 19-byte tag gives "Tag width was 19 but should be 20.", and the
  // observer is not told of the tag.
  if (tag.size() != width)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Tag width was %lu but should be %lu.",
                     static_cast<unsigned long>(tag.size()), static_cast<unsigned long>(width));
  rope* hex = rope_create(nullptr);
  misc_bintohex(reinterpret_cast<const u8*>(tag.data()), tag.size(), hex);
  observe(c, "BLOB Tag", reinterpret_cast<const char*>(rope_data(hex)));
  rope_destroy(hex);
  request.data = reinterpret_cast<const u8*>(tag.data());
  request.data_length = tag.size();
  return run_port(c, request);
}

// The type parameter is unnamed because this row has no port type; it is there only to fit the
// table's signature.
u64 run_blobs_report(const dump_call& c, u32) {
  const std::string tag = read_all_x(c.t, 3);
  u64 width = 0;
  if (u64 es = tag_width(c, &width)) return es;
  // An empty tag is allowed and means the report starts at the first BLOB. A wrong length has its
  // own error code here, unlike run_tag's invalid argument.
  if (!tag.empty() && tag.size() != width)
    return es_create(ZN_ERROR_TAG_LENGTH,
                     "The specified tag was an incorrect length. Expected %lu characters.",
                     static_cast<unsigned long>(width));
  // run_port does not fit: the report writer needs the open port itself, which must stay open
  // until it returns.
  zn_admin_port port;
  if (u64 es = port.open(c.session, c.observe)) return es;
  log_printf(c.log, LOG_DEBUG, __FILE__, __func__, __LINE__, "Generating BLOBs report.");
  return zn_blob_report_write_local(port.get(), zn_dump_context_get_stream(c.context),
                                    tag.empty() ? nullptr : reinterpret_cast<const u8*>(tag.data()),
                                    c.log);
}

u64 run_all_blocklets(const dump_call& c, u32 type) {
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 3, "DumpData");
  request.flag1 = read_flag_x(c.t, 4, "ListMetaData");
  const std::string minimum = zn_admin_read_word_x(c.t, 5);
  // An empty word is not a whole decimal either, so a missing minimum is an error rather than 0.
  if (const char* why = parse_u32(minimum, &request.number)) {
    const u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", why);
    es_add(es, "Error parsing received received minimum reference count (%s).", minimum.c_str());
    return es;
  }
  return run_port(c, request);
}

// A cluster list's numbers into *numbers (made here, the caller's).
u64 parse_cluster_list(const std::string& text, array_t** numbers) {
  *numbers = array_create(sizeof(u32));
  return zn_trans_cluster_list_parse(*numbers, text.c_str());
}

u64 run_blob_list(const dump_call& c, u32 type) {
  const std::string text = read_all_x(c.t, 3);
  // Refused here, while run_cluster_table takes an empty list as all clusters.
  if (text.empty())
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Didn't receive any cluster number arguments.");
  array_t* clusters = nullptr;
  u64 es = parse_cluster_list(text, &clusters);
  if (es == 0) {
    zn::dump_request request;
    request.type = type;
    // Points into the array, which is therefore destroyed only after run_port.
    request.clusters = static_cast<const u32*>(array_get_data(clusters));
    request.cluster_count = array_get_length(clusters);
    es = run_port(c, request);
  }
  // Reached on a parse error too, as the array exists either way.
  array_destroy(clusters);
  return es;
}

u64 run_blob_tree(const dump_call& c, u32 type) {
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 3, "NODES-YES");
  return run_port(c, request);
}

// A cluster number received as text: 8 with the parser's text.
u64 parse_cluster_number(const std::string& text, u32* cluster) {
  const char* why = parse_u32(text, cluster);
  if (why == nullptr) return 0;
  const u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", why);
  es_add(es, "Error parsing received cluster number.");
  return es;
}

u64 run_blocklet(const dump_call& c, u32 type) {
  const std::string hash_text = read_all_x(c.t, 3);
  const std::string cluster_text = read_all_x(c.t, 4);
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 5, "DumpData");
  request.flag1 = read_flag_x(c.t, 6, "ListMetaData");
  // Observed before parsing, so a watcher sees the text even when it is refused below.
  observe(c, "Cluster Number", cluster_text);
  observe(c, "Blocklet Hash", hash_text);
  if (u64 es = parse_cluster_number(cluster_text, &request.number)) return es;
  // The rope holds the decoded bytes that request.data points to, so both branches meet at its
  // destruction after the dump.
  rope* hash = rope_create(nullptr);
  u64 es = 0;
  if (const char* why = misc_hextobin(hash_text.data(), hash_text.size(), hash)) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", why);
    es_add(es, "Error parsing received blocklet hash.");
  } else {
    request.data = rope_data(hash);
    request.data_length = rope_length(hash);
    es = run_port(c, request);
  }
  rope_destroy(hash);
  return es;
}

u64 run_cluster(const dump_call& c, u32 type) {
  const std::string cluster_text = read_all_x(c.t, 3);
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 4, "DumpData");
  request.flag1 = read_flag_x(c.t, 5, "ListMetaData");
  observe(c, "Cluster Number", cluster_text);
  if (u64 es = parse_cluster_number(cluster_text, &request.number)) return es;
  return run_port(c, request);
}

u64 run_cluster_stats(const dump_call& c, u32 type) {
  zn::dump_request request;
  request.type = type;
  // The word is case-sensitive even though this type's name is not: "yes" counts as no.
  request.flag0 = read_flag_x(c.t, 3, "YES");
  return run_port(c, request);
}

u64 run_cluster_table(const dump_call& c, u32 type) {
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 3, "DumpEntireTable");
  const std::string text = read_all_x(c.t, 4);
  // The list only names what is dumped for whoever watches; the entry
  // point dumps by the flag. A list that does not parse is still refused.
  array_t* clusters = nullptr;
  u64 es = parse_cluster_list(text, &clusters);
  // Destroyed before the error test so that both ways out free it.
  array_destroy(clusters);
  if (es != 0) return es;
  // Unlike the numbers of the other handlers, the list is observed only once it has parsed.
  observe(c, "Cluster Number", text.empty() ? std::string("All Clusters") : text);
  observe(c, "Dump Cache?", request.flag0 ? "Yes" : "No");
  return run_port(c, request);
}

u64 run_cycle(const dump_call& c, u32 type) {
  const std::string cycle = zn_admin_read_word_x(c.t, 3);
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 4, "ListCycleData");
  request.flag1 = read_flag_x(c.t, 5, "DumpCycleCache");
  observe(c, "Cycle Number", cycle);
  if (const char* why = parse_u32(cycle, &request.number)) {
    const u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", why);
    es_add(es, "Error parsing received cycle number.");
    return es;
  }
  return run_port(c, request);
}

u64 run_find_blocklet(const dump_call& c, u32 type) {
  const std::string bytes = read_all_x(c.t, 3);
  zn::dump_request request;
  request.type = type;
  request.data = reinterpret_cast<const u8*>(bytes.data());
  request.data_length = bytes.size();
  return run_port(c, request);
}

u64 run_index_tree(const dump_call& c, u32 type) {
  zn::dump_request request;
  request.type = type;
  request.flag0 = read_flag_x(c.t, 3, "DumpArray");
  request.flag1 = read_flag_x(c.t, 4, "DumpGraph");
  const std::string number = zn_admin_read_word_x(c.t, 5);
  // The parser's reason is dropped here; the message quotes the value instead, as in "'12x' is not
  // a valid uint32."
  if (parse_u32(number, &request.number) != nullptr)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "'%s' is not a valid uint32.", number.c_str());
  return run_port(c, request);
}

// The process's own figures: no store involved, so a session without one
// still has them.
u64 run_metrics(const dump_call& c, u32) {
  hx_metrics_dump(zn_dump_context_get_stream(c.context), read_flag_x(c.t, 3, "ResetMetrics"));
  return 0;
}

// No entry point of the port: the handler writes the text itself.
constexpr u32 kNoPortType = 0;
// No channel is checked for data that does not belong.
constexpr u32 kNoCheck = 0;

// What run_type needs to serve one type name. A new type needs a row and a handler; no_data_from
// is normally the channel after the handler's last argument, so Tag, which reads 3, 4 and 5, has
// 6.
struct dump_row {
  const char* name;
  bool any_case;     // matched without case
  u32 no_data_from;  // first channel that must be empty, kNoCheck for none
  u32 request_type;  // zn::ZN_DUMP_*, kNoPortType for the ones written here
  u64 (*run)(const dump_call& c, u32 request_type);
};

// The whole name must match, so names that begin alike, such as Cluster and ClusterCache, need no
// particular order.
constexpr dump_row kRows[] = {
    {"Tag", false, 6, zn::ZN_DUMP_TAG, run_tag},
    {"BLOBSReport", false, 4, kNoPortType, run_blobs_report},
    {"All-Blocklets", false, 6, zn::ZN_DUMP_ALL_BLOCKLETS, run_all_blocklets},
    {"BLOBList", false, 4, zn::ZN_DUMP_BLOB_LIST, run_blob_list},
    {"BLOB-Tree-Stats", false, kNoCheck, zn::ZN_DUMP_BLOB_TREE_STATS, run_plain},
    {"BLOB-Tree-Free-List", false, kNoCheck, zn::ZN_DUMP_BLOB_TREE_FREE_LIST, run_plain},
    {"BLOB-Tree", false, 4, zn::ZN_DUMP_BLOB_TREE, run_blob_tree},
    {"Blocklet", false, 7, zn::ZN_DUMP_BLOCKLET, run_blocklet},
    {"Cluster", false, 6, zn::ZN_DUMP_CLUSTER, run_cluster},
    {"ClusterStats", true, 4, zn::ZN_DUMP_CLUSTER_STATS, run_cluster_stats},
    {"ClusterCache", false, 4, zn::ZN_DUMP_CLUSTER_CACHE, run_plain},
    {"ClusterCacheIndex", false, kNoCheck, zn::ZN_DUMP_CLUSTER_CACHE_INDEX, run_plain},
    {"ClusterQueue", false, kNoCheck, zn::ZN_DUMP_CLUSTER_QUEUE, run_plain},
    {"ClusterTable", false, 5, zn::ZN_DUMP_CLUSTER_TABLE, run_cluster_table},
    {"ClusterHeaderLog", false, kNoCheck, zn::ZN_DUMP_CLUSTER_HEADER_LOG, run_plain},
    {"ClusterHeaderIndex", false, kNoCheck, zn::ZN_DUMP_CLUSTER_HEADER_INDEX, run_plain},
    {"Cycle", false, 6, zn::ZN_DUMP_CYCLE, run_cycle},
    {"Find-Blocklet", false, 4, zn::ZN_DUMP_FIND_BLOCKLET, run_find_blocklet},
    {"Index-Tree", false, 6, zn::ZN_DUMP_INDEX_TREE, run_index_tree},
    {"Metrics", false, 4, kNoPortType, run_metrics},
    {"RetrieveQueue", false, kNoCheck, zn::ZN_DUMP_RETRIEVE_QUEUE, run_plain},
    {"WorkQueue", false, kNoCheck, zn::ZN_DUMP_WORK_QUEUE, run_plain},
};

const dump_row* find_row(const std::string& type) {
  for (const dump_row& row : kRows) {
    // "clusterstats" finds its row this way, while "clustercache" finds none.
    const bool same = row.any_case ? strcasecmp(row.name, type.c_str()) == 0 : type == row.name;
    if (same) return &row;
  }
  return nullptr;
}

u64 run_type(const dump_call& c, const std::string& type) {
  const dump_row* row = find_row(type);
  if (row == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Dump type \"%s\" is unknown.", type.c_str());
  if (row->no_data_from != kNoCheck) {
    // Checked before the handler runs, so a request with extra arguments fails without any dump
    // text or observed argument.
    if (u64 es = zn_trans_dump_check_no_data(c.t, type.c_str(), row->no_data_from)) return es;
  }
  return row->run(c, row->request_type);
}

// The context goes with the transaction however the half ends (a raise of
// the package passes through the frame).
class context_holder {
 public:
  explicit context_holder(zn_dump_context* context) : context_(context) {}
  ~context_holder() { zn_dump_context_destroy(context_); }
  context_holder(const context_holder&) = delete;
  context_holder& operator=(const context_holder&) = delete;
  zn_dump_context* get() const { return context_; }

 private:
  zn_dump_context* context_;  // owned
};

}  // namespace

u64 zn_trans_dump_check_no_data(transact_t* t, const char* type, u32 first) {
  // Stops at the first channel with data: for BLOBList, where first is 4, a byte on channel 5
  // alone gives "Dump type BLOBList received unexpected data on channel 5."
  for (u32 ch = first; ch <= kLastDataChannel; ch++) {
    if (tr_bytes_available(t, static_cast<u16>(ch)) == 0) continue;
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Dump type %s received unexpected data on channel %u.",
                     type, ch);
  }
  return 0;
}

int zn_trans_dump_server(transact_t* t, log_object* log, zn::session_port* session) {
  // Declared before the context, which is given its address: locals go in reverse order, so the
  // counters outlive the context.
  dg_record diagnostics = {};
  const context_holder context(
      zn_dump_context_create_remote(tr_get_output_stream(t, kTextChannel), &diagnostics, log, t));
  return zn_trans_server_frame(log, [&](u64* es) {
    // Waits for EOCs and not for the EOT: the client sends its EOT only after it has seen ours, so
    // waiting for it here would stall both sides.
    tr_wait_eoc_x(t, kTextChannel);
    tr_wait_eoc_x(t, kTypeChannel);
    const std::string type = zn_admin_read_word_x(t, kTypeChannel);
    const dump_call call = {t, log, session, context.get(), tr_get_observe(t)};
    // Ahead of the lookup, so an unknown type is observed as well.
    observe(call, "Dump Type", type);
    *es = run_type(call, type);
    char tuple[DG_TEXT_SIZE];
    // The counters are put into text only after the dump has run, and go out even when it failed.
    tr_write_string_eoc_x(t, kTupleChannel, dg_tup(&diagnostics, tuple));
    zn_admin_send_status_x(t, log, es, kTypeChannel, kErrorTextChannel);
    tr_send_eot_x(t);
    // The client answers our EOT with its own, so anything it still sent, such as a late Cancel,
    // is in before the transaction ends.
    tr_wait_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
