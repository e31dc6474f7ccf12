// The Dump transaction, both halves over a connected pair: every type's
// wrapper reaches its entry point with the arguments it was given; argument
// errors come back with their texts while the server keeps serving; the
// text and counters an entry point makes reach the caller; a terminating
// client asks once for "Cancel"; a malformed tuple is the client's 10021;
// a session without a maintenance port answers 7 except for "Metrics";
// and a bounded fuzz of both directions.
#include "zarnel/admin/zn_trans_dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_dump_server.h"
#include "zarnel/base/zn_dump_context.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace {
namespace zn_trans_dump_test {

using zn_admin_testing::Call;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_admin_testing::text_of;
using zn_session_testing::Output;

constexpr u64 kReadableWaitUs = 30000000;  // a bound on a hung peer, never reached

const std::string kTag(20, 'T');

std::string tuple_of(const dg_record& r) {
  char text[DG_TEXT_SIZE];
  return dg_tup(&r, text);
}

// A Dump server on one connection over a fake session, served until the
// test ends; `in_memory` makes the session an engine without maintenance.
class DumpServer {
 public:
  explicit DumpServer(bool in_memory = false)
      : log_(log_create(nullptr, nullptr, nullptr)),
        session_(&port, in_memory),
        served_([this](transact_t* t) {
          server_ = t;
          return zn_trans_dump_server(t, log_, &session_);
        }) {}
  ~DumpServer() {
    served_.finish();
    for (int r : served_.results()) EXPECT_NE(r, ZN_TRANS_CLOSE);
    log_destroy(log_);
  }
  transact_t* client() const { return served_.client(); }
  // The server's transaction (set once it served one).
  transact_t* server() const { return server_; }
  // An observation of the last transaction ("" when absent).
  std::string observed(const char* item) const {
    hx_observe_t* o = port.observe();
    if (o == nullptr) return "";
    hx_observe_pair pair;
    hx_observe_get(o, item, 0, &pair);
    return pair.value;
  }

  FakeMaintenance port;

 private:
  log_object* log_;
  FakeSession session_;
  transact_t* server_ = nullptr;
  Served served_;
};

// The metrics registry a server process has from the library's start,
// for as long as a test serves "Metrics" (a test program may have none).
class MetricsRegistry {
 public:
  MetricsRegistry() : own_(!hx_metrics_is_initialised()) {
    if (own_) hx_metrics_initialise();
  }
  ~MetricsRegistry() {
    if (own_) hx_metrics_finalise();
  }
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

 private:
  bool own_;
};

// One raw dump: `type` with its arguments as bytes; the answer's text,
// the dump's text and the tuple's counters.
struct Answer {
  std::string error;
  std::string text;
  dg_record diagnostics{};
};

Answer dump_raw(transact_t* t, const std::string& type, const std::vector<std::string>& arguments) {
  std::vector<rope*> ropes;
  for (const std::string& a : arguments) ropes.push_back(rope_create_bytes(a.data(), a.size()));
  Answer answer;
  Output out;
  answer.error = text_of(zn_trans_dump_client(out.get(), &answer.diagnostics, t, type.c_str(),
                                              ropes.data(), static_cast<u32>(ropes.size())));
  answer.text = out.text();
  for (rope* r : ropes) rope_destroy(r);
  return answer;
}

// ------------------------------------------------------------ every type

// What the entry point must have seen: ZN_DUMP_*, number, flag0, flag1,
// data length, cluster count (as the fake records them), and the bytes
// (data, then the cluster list as text).
struct TypeCase {
  const char* name;
  std::function<u64(o_stream*, dg_record*, transact_t*)> dump;
  std::vector<u64> seen;
  std::string bytes;
};

TEST(ZnTransDump, EveryTypeWithValidArgumentsReachesItsEntryPointSilently) {
  static const u8 kHash[4] = {0xAB, 0x01, 0x00, 0xFF};
  static const u32 kClusters[2] = {3, 5};
  const u8* tag = reinterpret_cast<const u8*>(kTag.data());
  const std::vector<TypeCase> cases = {
      {"Tag",
       [&](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_blob(o, d, t, tag, kTag.size(), true, false);
       },
       {zn::ZN_DUMP_TAG, 0, 1, 0, 20, 0},
       kTag},
      {"All-Blocklets",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_all_blocklets(o, d, t, true, false, 7);
       },
       {zn::ZN_DUMP_ALL_BLOCKLETS, 7, 1, 0, 0, 0},
       ""},
      {"BLOBList",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_blob_list(o, d, t, kClusters, 2);
       },
       {zn::ZN_DUMP_BLOB_LIST, 0, 0, 0, 0, 2},
       "3,5"},
      {"BLOB-Tree-Stats",
       zn_trans_dump_blob_tree_stats,
       {zn::ZN_DUMP_BLOB_TREE_STATS, 0, 0, 0, 0, 0},
       ""},
      {"BLOB-Tree-Free-List",
       zn_trans_dump_blob_tree_free_list,
       {zn::ZN_DUMP_BLOB_TREE_FREE_LIST, 0, 0, 0, 0, 0},
       ""},
      {"BLOB-Tree",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_blob_tree(o, d, t, true);
       },
       {zn::ZN_DUMP_BLOB_TREE, 0, 1, 0, 0, 0},
       ""},
      {"Blocklet",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_blocklet(o, d, t, kHash, 4, 9, false, true);
       },
       {zn::ZN_DUMP_BLOCKLET, 9, 0, 1, 4, 0},
       std::string(reinterpret_cast<const char*>(kHash), 4)},
      {"Cluster",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_cluster(o, d, t, 12, true, true);
       },
       {zn::ZN_DUMP_CLUSTER, 12, 1, 1, 0, 0},
       ""},
      {"ClusterStats",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_cluster_stats(o, d, t, true);
       },
       {zn::ZN_DUMP_CLUSTER_STATS, 0, 1, 0, 0, 0},
       ""},
      {"ClusterCache", zn_trans_dump_cluster_cache, {zn::ZN_DUMP_CLUSTER_CACHE, 0, 0, 0, 0, 0}, ""},
      {"ClusterCacheIndex",
       zn_trans_dump_cluster_cache_index,
       {zn::ZN_DUMP_CLUSTER_CACHE_INDEX, 0, 0, 0, 0, 0},
       ""},
      {"ClusterQueue", zn_trans_dump_cluster_queue, {zn::ZN_DUMP_CLUSTER_QUEUE, 0, 0, 0, 0, 0}, ""},
      {"ClusterTable",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_cluster_table(o, d, t, false, kClusters, 2);
       },
       {zn::ZN_DUMP_CLUSTER_TABLE, 0, 0, 0, 0, 0},
       ""},
      {"ClusterHeaderLog",
       zn_trans_dump_cluster_header_log,
       {zn::ZN_DUMP_CLUSTER_HEADER_LOG, 0, 0, 0, 0, 0},
       ""},
      {"ClusterHeaderIndex",
       zn_trans_dump_cluster_header_index,
       {zn::ZN_DUMP_CLUSTER_HEADER_INDEX, 0, 0, 0, 0, 0},
       ""},
      {"Cycle",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_cycle(o, d, t, 3, false, true);
       },
       {zn::ZN_DUMP_CYCLE, 3, 0, 1, 0, 0},
       ""},
      {"Find-Blocklet",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_find_blocklet(o, d, t, reinterpret_cast<const u8*>("a\0b"), 3);
       },
       {zn::ZN_DUMP_FIND_BLOCKLET, 0, 0, 0, 3, 0},
       std::string("a\0b", 3)},
      {"Index-Tree",
       [](o_stream* o, dg_record* d, transact_t* t) {
         return zn_trans_dump_index_tree(o, d, t, false, true, 4294967295u);
       },
       {zn::ZN_DUMP_INDEX_TREE, 4294967295u, 0, 1, 0, 0},
       ""},
      {"RetrieveQueue",
       zn_trans_dump_retrieve_queue,
       {zn::ZN_DUMP_RETRIEVE_QUEUE, 0, 0, 0, 0, 0},
       ""},
      {"WorkQueue", zn_trans_dump_work_queue, {zn::ZN_DUMP_WORK_QUEUE, 0, 0, 0, 0, 0}, ""},
  };
  DumpServer server;
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.port.clear();
    Output out;
    dg_record diagnostics{};
    EXPECT_EQ(text_of(c.dump(out.get(), &diagnostics, server.client())), "");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(tuple_of(diagnostics), "()");
    EXPECT_EQ(server.port.count("dump"), 1);
    const Call seen = server.port.last("dump");
    EXPECT_EQ(seen.numbers, c.seen);
    EXPECT_EQ(seen.bytes, c.bytes);
    EXPECT_EQ(server.observed("Dump Type"), c.name);
  }
  // What the observations of the last two kinds of request show.
  server.port.clear();
  EXPECT_EQ(
      text_of(zn_trans_dump_cluster_table(nullptr, nullptr, server.client(), true, nullptr, 0)),
      "");
  EXPECT_EQ(server.observed("Cluster Number"), "All Clusters");
  EXPECT_EQ(server.observed("Dump Cache?"), "Yes");
  EXPECT_EQ(
      text_of(zn_trans_dump_blocklet(nullptr, nullptr, server.client(), kHash, 4, 9, true, true)),
      "");
  EXPECT_EQ(server.observed("Cluster Number"), "9");
  EXPECT_EQ(server.observed("Blocklet Hash"), "AB0100FF");
}

// A type that checks nothing runs with data it does not read; ClusterStats
// is matched without case.
TEST(ZnTransDump, UncheckedChannelsAndClusterStatsInAnyCaseRun) {
  struct Case {
    const char* type;
    std::vector<std::string> arguments;
    std::vector<u64> seen;
  };
  const Case cases[] = {
      {"WorkQueue", {"surplus"}, {zn::ZN_DUMP_WORK_QUEUE, 0, 0, 0, 0, 0}},
      {"ClusterQueue", {"", "", "", "", "", "", "x"}, {zn::ZN_DUMP_CLUSTER_QUEUE, 0, 0, 0, 0, 0}},
      {"clusterstats", {"YES"}, {zn::ZN_DUMP_CLUSTER_STATS, 0, 1, 0, 0, 0}},
      {"CLUSTERSTATS", {"yes"}, {zn::ZN_DUMP_CLUSTER_STATS, 0, 0, 0, 0, 0}},
  };
  DumpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    server.port.clear();
    const Answer a = dump_raw(server.client(), c.type, c.arguments);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(server.port.last("dump").numbers, c.seen);
  }
}

// ------------------------------------------------------------ argument errors

TEST(ZnTransDump, ArgumentErrorsAnswerWithTheirTextsAndTheServerGoesOn) {
  struct Case {
    const char* type;
    std::vector<std::string> arguments;
    const char* error;
  };
  const Case cases[] = {
      {"Tag",
       {std::string(19, 'T'), "ListMetaData", "ClusterInfo"},
       "8: Tag width was 19 but should be 20."},
      {"Tag", {kTag, "", "", "surplus"}, "7: Dump type Tag received unexpected data on channel 6."},
      {"BLOBSReport",
       {std::string(5, 'T')},
       "10018: The specified tag was an incorrect length. Expected 20 characters."},
      {"BLOBSReport", {"", "x"}, "7: Dump type BLOBSReport received unexpected data on channel 4."},
      {"All-Blocklets",
       {"DumpData", "ListMetaData", "x1"},
       "8: Bad decimal constant. | Error parsing received received minimum reference count (x1)."},
      {"All-Blocklets",
       {"", "", "4294967296"},
       "8: Decimal constant is too large. | Error parsing received received minimum reference "
       "count (4294967296)."},
      {"BLOBList", {""}, "8: Didn't receive any cluster number arguments."},
      {"BLOBList", {"1,x"}, ""},  // the list parser's own text, filled below
      {"BLOB-Tree",
       {"NODES-YES", "x"},
       "7: Dump type BLOB-Tree received unexpected data on channel 4."},
      {"Blocklet",
       {"AB", "c9", "", ""},
       "8: Bad decimal constant. | Error parsing received cluster number."},
      {"Blocklet",
       {"XYZ1", "9"},
       "8: Value must consist only of hexadecimal digits. | Error parsing received blocklet hash."},
      {"Blocklet",
       {"ABC", "9"},
       "8: Expecting an even number of hexadecimal digits. | Error parsing received blocklet "
       "hash."},
      {"Blocklet",
       {"AB", "9", "", "", "", "", "x"},
       "7: Dump type Blocklet received unexpected data on channel 9."},
      {"Cluster",
       {std::string("1\0", 2)},
       "8: Bad decimal constant. | Error parsing received cluster number."},
      {"Cluster", {""}, "8: Empty decimal constant. | Error parsing received cluster number."},
      {"ClusterStats",
       {"YES", "x"},
       "7: Dump type ClusterStats received unexpected data on channel 4."},
      {"ClusterCache",
       {"", "x"},
       "7: Dump type ClusterCache received unexpected data on channel 4."},
      {"Cycle", {"-1"}, "8: Bad decimal constant. | Error parsing received cycle number."},
      {"Index-Tree",
       {"DumpArray", "DumpGraph", "4294967296"},
       "8: '4294967296' is not a valid uint32."},
      {"Metrics",
       {"NoResetMetrics", "x"},
       "7: Dump type Metrics received unexpected data on channel 4."},
      {"metrics", {}, "7: Dump type \"metrics\" is unknown."},
      {"", {}, "7: Dump type \"\" is unknown."},
      {"Work-Queue", {}, "7: Dump type \"Work-Queue\" is unknown."},
  };
  array_t* numbers = array_create(sizeof(u32));
  const std::string list_error = text_of(zn_trans_cluster_list_parse(numbers, "1,x"));
  array_destroy(numbers);
  ASSERT_EQ(list_error.rfind("8: ", 0), 0u);
  DumpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Answer a = dump_raw(server.client(), c.type, c.arguments);
    EXPECT_EQ(a.error, *c.error ? c.error : list_error);
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(tuple_of(a.diagnostics), "()");
  }
  EXPECT_EQ(server.port.count("dump"), 0);
  // Still serving.
  EXPECT_EQ(text_of(zn_trans_dump_work_queue(nullptr, nullptr, server.client())), "");
  EXPECT_EQ(server.port.count("dump"), 1);
}

// ------------------------------------------------------------ what a dump gives

// An entry point's text and counters reach the caller's stream and record
// (added to what the record held), beside its error.
TEST(ZnTransDump, AnEntryPointsTextCountersAndErrorReachTheClient) {
  DumpServer server;
  server.port.dumper = [](zn_dump_context* c, const zn::dump_request&) {
    os_put_string(zn_dump_context_get_stream(c), std::string(300000, 'x').c_str());
    os_put_string(zn_dump_context_get_stream(c), "end\n");
    zn_dump_context_get_diagnostics(c)->errors += 2;
    return es_create(ZN_ERROR_STORE_CORRUPTION, "Cluster 9 is damaged.");
  };
  Output out;
  dg_record diagnostics{};
  diagnostics.warnings = 1;
  diagnostics.errors = 1;
  EXPECT_EQ(
      text_of(zn_trans_dump_cluster(out.get(), &diagnostics, server.client(), 9, false, false)),
      "10001: Cluster 9 is damaged.");
  EXPECT_EQ(out.text(), std::string(300000, 'x') + "end\n");
  EXPECT_EQ(tuple_of(diagnostics), "(W1,E3)");
}

// The BLOB report comes as text: every BLOB, or the instances of the
// start tag; the port's cursor is asked from that tag.
TEST(ZnTransDump, BlobsReportGivesTheReportText) {
  const std::string a(20, 'A'), b(20, 'B');
  std::string a_hex, b_hex;  // 'A' is 0x41, 'B' 0x42
  for (int i = 0; i < 20; i++) a_hex += "41", b_hex += "42";
  DumpServer server;
  server.port.blob_rows = {FakeMaintenance::row(a, 1), FakeMaintenance::row(b, 2),
                           FakeMaintenance::row(b, 3)};
  Output all;
  EXPECT_EQ(text_of(zn_trans_dump_blobs_report(all.get(), nullptr, server.client(), nullptr, 0)),
            "");
  EXPECT_EQ(server.port.last("create_blob_report").numbers, std::vector<u64>{0});
  EXPECT_NE(all.text().find(a_hex), std::string::npos);
  EXPECT_NE(all.text().find(b_hex), std::string::npos);
  Output one;
  EXPECT_EQ(text_of(zn_trans_dump_blobs_report(one.get(), nullptr, server.client(),
                                               reinterpret_cast<const u8*>(b.data()), 20)),
            "");
  EXPECT_EQ(server.port.last("create_blob_report").bytes, b);
  EXPECT_EQ(one.text().find(a_hex), std::string::npos);
  const std::string text = one.text();
  const u64 first = text.find(b_hex);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find(b_hex, first + 1), std::string::npos);  // both instances
}

// The process's metrics need no store: they come as text with or without
// a maintenance port, and the port is not asked.
TEST(ZnTransDump, MetricsGiveTextWithOrWithoutAPort) {
  const MetricsRegistry registry;
  hx_metrics_register("zn_trans_dump_test.metric");
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory);
    DumpServer server(in_memory);
    Output out;
    dg_record diagnostics{};
    EXPECT_EQ(text_of(zn_trans_dump_metrics(out.get(), &diagnostics, server.client(), false)), "");
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("Times are in nanoseconds.\n", 0), 0u);
    EXPECT_NE(text.find("zn_trans_dump_test.metric"), std::string::npos);
    EXPECT_EQ(tuple_of(diagnostics), "()");
    EXPECT_EQ(server.port.count("dump"), 0);
  }
}

// A session whose engine has no maintenance (or no session at all) answers
// 7 for everything that needs the store.
TEST(ZnTransDump, WithoutAMaintenancePortTheStoresDumpsAnswer7) {
  const u8* tag = reinterpret_cast<const u8*>(kTag.data());
  const std::vector<std::function<u64(transact_t*)>> dumps = {
      [](transact_t* t) { return zn_trans_dump_work_queue(nullptr, nullptr, t); },
      [&](transact_t* t) { return zn_trans_dump_blob(nullptr, nullptr, t, tag, 20, true, true); },
      [&](transact_t* t) { return zn_trans_dump_blobs_report(nullptr, nullptr, t, tag, 20); },
      [](transact_t* t) { return zn_trans_dump_cycle(nullptr, nullptr, t, 1, true, true); },
  };
  DumpServer server(true);
  log_object* log = log_create(nullptr, nullptr, nullptr);
  Served no_session([log](transact_t* t) { return zn_trans_dump_server(t, log, nullptr); });
  for (transact_t* t : {server.client(), no_session.client()}) {
    for (const auto& dump : dumps)
      EXPECT_EQ(text_of(dump(t)), "7: Zarnel feature is not supported.");
  }
  no_session.finish();
  log_destroy(log);
  EXPECT_EQ(server.port.calls().size(), 0u);
}

// ------------------------------------------------------------ the client

// A terminating client asks the server to stop, once, and reads on until
// the server ends: the dump's own answer (the cancel) comes back.
TEST(ZnTransDump, ATerminatingClientCancelsTheDumpOnce) {
  DumpServer server;
  std::atomic<int> checks{0};
  server.port.dumper = [&](zn_dump_context* c, const zn::dump_request&) {
    // Items until the context sees the cancel, each once the connection
    // has something to read (so the test never waits on time).
    for (;;) {
      checks++;
      os_put_string(zn_dump_context_get_stream(c), "item\n");
      if (u64 es = zn_dump_context_check_cancel(c)) return es;
      if (tr_eot_received(server.server())) return u64{0};
      cs_wait_readable(tr_get_cs(server.server()), kReadableWaitUs);
    }
  };
  volatile u8 stop = 1;
  ms_set_thread_terminate_flag(&stop);
  Output out;
  const std::string answer =
      text_of(zn_trans_dump_retrieve_queue(out.get(), nullptr, server.client()));
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(answer, "10017: Dump cancelled by remote client.");
  EXPECT_GE(checks, 1);
  std::string items;
  for (int i = 0; i < checks; i++) items += "item\n";
  EXPECT_EQ(out.text(), items);
  // The next dump on the connection is not cancelled: "Cancel" went once.
  server.port.dumper = nullptr;
  EXPECT_EQ(text_of(zn_trans_dump_work_queue(nullptr, nullptr, server.client())), "");
}

// What a server sends back on the tuple channel: a tuple that parses is
// added (not without a record to add it to); one that does not is the
// client's 10021, after the text, beside the server's own error.
TEST(ZnTransDump, TheClientParsesTheDiagnosticsTuple) {
  struct Case {
    const char* tuple;
    u32 code;  // the server's error code, 0 none
    bool record;
    const char* error;
    const char* counted;  // the record afterwards
  };
  const Case cases[] = {
      {"(W2,S1)", 0, true, "", "(W3,S1)"},
      {"", 0, true, "", "(W1)"},
      {"(Q1)", 0, true, "10021: Received invalid diagnostic tuple from the server.", "(W1)"},
      {"(W1", 0, true, "10021: Received invalid diagnostic tuple from the server.", "(W1)"},
      {"(W1)x", 0, false, "", ""},
      {"(Q1)", 8, true, "8: Bad argument. | Received invalid diagnostic tuple from the server.",
       "(W1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuple);
    zn_session_testing::Halves halves([&](transact_t* t) {
      tr_wait_eoc_x(t, 1);
      tr_write_string_x(t, 0, "some text");
      tr_write_string_eoc_x(t, 3, c.tuple);
      u64 es = c.code ? es_create(c.code, "Bad argument.") : 0;
      zn_trans_send_error_x(t, es, 1, 2);
      if (es) es_free(es);
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    });
    Output out;
    dg_record diagnostics{};
    diagnostics.warnings = 1;
    EXPECT_EQ(text_of(zn_trans_dump_work_queue(out.get(), c.record ? &diagnostics : nullptr,
                                               halves.client())),
              c.error);
    EXPECT_EQ(out.text(), "some text");
    if (c.record) {
      EXPECT_EQ(tuple_of(diagnostics), c.counted);
    }
  }
}

// ------------------------------------------------------------ fuzz

int rounds_from_environment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}

// Random types (the known ones, their case changed, or bytes) and random
// channel contents: every request is answered and the server goes on.
TEST(ZnTransDump, FuzzedRequestsAreAnsweredAndTheServerGoesOn) {
  static const char* const kTypes[] = {
      "Tag",        "BLOBSReport", "All-Blocklets", "BLOBList",     "BLOB-Tree",
      "Blocklet",   "Cluster",     "ClusterStats",  "ClusterTable", "Cycle",
      "Index-Tree", "Metrics",     "Find-Blocklet", "WorkQueue",    "ClusterCache"};
  static const char* const kWords[] = {"ListMetaData", "DumpData", "YES", "NODES-YES", "1,2,3",
                                       "4294967295",   "0",        "AB",  "DumpArray"};
  const int rounds = rounds_from_environment("ZN_DUMP_FUZZ_ROUNDS", 150);
  std::mt19937 random(66);
  const MetricsRegistry registry;
  DumpServer server;
  for (int round = 0; round < rounds; round++) {
    std::string type = kTypes[random() % std::size(kTypes)];
    if (random() % 5 == 0) type[random() % type.size()] ^= 0x20;
    if (random() % 9 == 0) type = std::string(random() % 300, static_cast<char>(random()));
    std::vector<std::string> arguments(random() % 8);
    for (std::string& a : arguments) {
      switch (random() % 3) {
        case 0:
          a = kWords[random() % std::size(kWords)];
          break;
        case 1:
          a = std::string(random() % 24, '\0');
          for (char& b : a) b = static_cast<char>(random());
          break;
        default:
          a = std::string(random() % 400, '7');
      }
    }
    SCOPED_TRACE(round);
    if (random() % 4 != 0) {
      const Answer a = dump_raw(server.client(), type, arguments);
      ASSERT_EQ(a.error.find("10021"), std::string::npos) << a.error;
      continue;
    }
    // A client of its own mind: channels in any order (arguments after
    // the type, one on channel 10), the type's EOC perhaps left to the EOT.
    std::vector<std::pair<u16, std::string>> channels = {{0, "Dump"}, {1, type}};
    for (u16 i = 0; i < arguments.size(); i++) channels.push_back({u16(3 + i), arguments[i]});
    if (random() % 2 == 0) channels.push_back({10, "x"});
    std::shuffle(channels.begin(), channels.end(), random);
    const bool type_eoc = random() % 3 != 0;
    transact_t* t = server.client();
    for (const auto& [ch, bytes] : channels) {
      tr_write_x(t, ch, bytes.data(), bytes.size());
      if (ch != 1 || type_eoc) tr_send_eoc_x(t, ch);
    }
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    const std::string error = text_of(zn_trans_receive_error(t, 1, 2));
    tr_end_x(t);
    ASSERT_EQ(error.find("10021"), std::string::npos) << error;
  }
  EXPECT_EQ(text_of(zn_trans_dump_work_queue(nullptr, nullptr, server.client())), "");
}

// The client against a server answering random bytes on every channel it
// reads: an error or success, never a crash or a hang.
TEST(ZnTransDump, FuzzedAnswersNeverBreakTheClient) {
  const int rounds = rounds_from_environment("ZN_DUMP_FUZZ_ROUNDS", 150) / 3;
  std::mt19937 random(67);
  for (int round = 0; round < rounds; round++) {
    std::vector<std::string> channels(4);
    std::vector<bool> written(4), ended(4);
    for (u16 ch = 0; ch < 4; ch++) {
      std::string& c = channels[ch];
      c = std::string(random() % (random() % 4 == 0 ? 600 : 12), '\0');
      for (char& b : c) b = static_cast<char>(random() % 3 == 0 ? '(' + random() % 60 : random());
      written[ch] = random() % 4 != 0;
      ended[ch] = ch != 0 && random() % 4 != 0;
    }
    SCOPED_TRACE(round);
    zn_session_testing::Halves halves([&](transact_t* t) {
      tr_wait_eoc_x(t, 1);
      for (u16 ch = 0; ch < 4; ch++) {
        if (written[ch]) tr_write_x(t, ch, channels[ch].data(), channels[ch].size());
        if (ended[ch]) tr_send_eoc_x(t, ch);
      }
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    });
    Output out;
    dg_record diagnostics{};
    const u64 es = zn_trans_dump_work_queue(out.get(), &diagnostics, halves.client());
    if (es) es_free(es);
  }
}

}  // namespace zn_trans_dump_test
}  // namespace
