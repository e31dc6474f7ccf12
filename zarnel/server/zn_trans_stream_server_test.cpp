// The StreamBLOB server half against a scripted client over a connected
// transaction package, with the fake engine's in-process store behind a
// session: the store and retrieve paths, and one table of hostile or
// mistaken requests, each giving its code, after which the connection
// serves its next request (or, for a client that aborted, is closed).
#include "zarnel/server/zn_trans_stream_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_shared_memory.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/server/zn_server_access.h"
#include "zarnel/server/zn_trans_stream_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/stream/zn_trans_stream.h"
#include "halvex/datapath/hx_compress.h"
#include "zarnel/base/zn_opstats.h"

namespace {

using zn_session_testing::CapturedLog;
using zn_session_testing::text_of;
using zn_stream_testing::command;
using zn_stream_testing::get_u64;
using zn_stream_testing::key_rope;
using zn_stream_testing::outcome;
using zn_stream_testing::put_u32;
using zn_stream_testing::put_u64;
using zn_stream_testing::request;

// A connected pair whose client end comes from `source`: a raw socket bound
// to it is accepted first, then put under the client connection object that
// cs_connect made (that second connection is never accepted).
class SourcedPair {
 public:
  // The order of the calls matters. The raw socket connects while nothing else is queued, so
  // cs_accept can only pick that connection, and server_ sees `source` as its peer address.
  // cs_connect comes afterwards just to build a client object whose descriptor can be replaced.
  explicit SourcedPair(const char* source) {
    hx_socket_t* listener = nullptr;
    // Port 0 lets the system choose a free port, which is read back from the listener below for
    // both connects.
    u64 es = hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &listener);
    EXPECT_EQ(es, 0u);
    u16 port = 0;
    if (u64 e = hx_socket_addr_get_port(hx_socket_get_local_addr(listener), &port)) es_free(e);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As cs_connect's own socket: without it each request's pieces wait
    // out the server's delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(cs_accept(listener, 30000, nullptr, &server_), 0u);
    EXPECT_EQ(cs_connect("127.0.0.1", port, 30000, nullptr, nullptr, &client_), 0u);
    // The raw socket was left blocking so that connect above finished before it returned. The flag
    // belongs to the open socket and not to the descriptor number, so it still holds after the
    // dup2.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // dup2 closes the connection cs_connect made and puts the raw one under the same descriptor
    // number, so client_ goes on with its number unchanged. Closing fd then drops the spare
    // reference; without that, destroying client_ would not end the connection for the server.
    dup2(fd, hx_socket_get_fd(cs_get_socket(client_)));
    close(fd);
    hx_socket_close(listener);
  }
  ~SourcedPair() {
    if (client_) cs_destroy(client_);
    if (server_) cs_destroy(server_);
  }
  SourcedPair(const SourcedPair&) = delete;
  SourcedPair& operator=(const SourcedPair&) = delete;
  cs_t* client() const { return client_; }
  cs_t* server() const { return server_; }
  // Clearing the pointer keeps the destructor from destroying the client a second time.
  void close_client() {
    cs_destroy(client_);
    client_ = nullptr;
  }

 private:
  cs_t* client_ = nullptr;
  cs_t* server_ = nullptr;
};

// The fake store, one opened pool and a session on it, the server access.
class StreamServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  // Each step needs the one before it: the session is begun on the opened pool. The assertions
  // leave SetUp at the first failure, before a null pool is used.
  void SetUp() override {
    ASSERT_EQ(engine.create_pool("/stores/fake", nullptr, &pool), 0u);
    ASSERT_EQ(pool->open(0, 0, nullptr), 0u);
    ASSERT_EQ(pool->begin_session(nullptr, &session), 0u);
    access = zn_server_access_create(log.get());
    // The BLOB is 3004 bytes, and its last four differ from the rest, so a read near the end can
    // be told from one that stops short or starts elsewhere.
    blob = std::string(3000, 'b') + "tail";
    tag = engine.put_blob(blob);
  }
  // The session ends before its pool is closed, and the pool is closed before it is destroyed. The
  // counts are compared last, so each test also checks that the half destroyed the streams it
  // opened, on refused and aborted paths too.
  void TearDown() override {
    zn_server_access_destroy(access);
    EXPECT_EQ(session->end(), 0u);
    EXPECT_EQ(pool->close(false, nullptr), 0u);
    pool->destroy();
    const zn::fake_engine_counts c = engine.counts();
    EXPECT_EQ(c.streams, c.streams_destroyed);
    EXPECT_EQ(c.misuses, 0);
  }

 public:
  // Serves requests on a connection from `source` while `client` runs:
  // StreamBLOB through the half, anything else as Ping; the results in
  // order, until a result of 2 or the connection's end.
  std::vector<int> run(const char* source, const std::function<void(transact_t*)>& client) {
    // Each call makes a fresh connection, so what one run leaves behind on its connection cannot
    // reach the next.
    SourcedPair pair(source);
    return zn_session_testing::serve_words(
        pair,
        [&](transact_t* t, const std::string& word) {
          // `compression` is captured through the fixture and read when a request is served, so a
          // test sets it before calling run. The Ping branch gives a test a second, unrelated
          // transaction, which can succeed only if the stream half left the connection in step.
          return word == "StreamBLOB"
                     ? zn_trans_stream_server(t, log.get(), session, access, compression, nullptr)
                     : zn_trans_ping_server(t, log.get());
        },
        client);
  }

  // These members are public because the scripts of the refusal table receive the fixture as a
  // pointer and reach the engine and the tag through it.
  zn::fake_store_engine engine;
  u32 compression = COMPRESS_NONE;  // the connection's link compression
  zn::pool_port* pool = nullptr;
  zn::session_port* session = nullptr;
  zn_server_access* access = nullptr;
  CapturedLog log;
  std::string blob;  // stored at set-up
  std::string tag;   // its tag
};

// Opens the stored BLOB read-only and takes the length.
u64 open_blob(transact_t* t, const std::string& tag) {
  // Taking the length here also clears channel 2. A later read command answers with its count on
  // the same channel, and a length left unread would be mistaken for that count.
  request(t, "OpenBLOB", "ReadOnly", tag);
  return get_u64(t, 2);
}

// ------------------------------------------------------------------ paths

TEST_F(StreamServer, StoresInUnevenPiecesAndReadsBackByteForByte) {
  std::string data;
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 1792 + 1 = 1793, which is 1 modulo 256. A block stored at the wrong place therefore shows
  // up in the comparison.
  for (int i = 0; i < 300000; i++) data += static_cast<char>(i * 7 + i / 251);
  std::string stored_tag, early_tag;
  u64 statistics[3] = {};
  std::string read_back;
  const std::vector<int> results = run("127.0.0.1", [&](transact_t* t) {
    request(t, "CreateBLOB", "WriteOnly");
    // The pieces add up to 300000: 1, 70001, 82346, 82346 again after the empty one, then 300000.
    // The zero-length write must leave the stream open and its contents unchanged.
    const size_t pieces[] = {1, 70000, 12345, 0, 217654};
    size_t at = 0;
    for (size_t n : pieces) {
      command(t, 2);
      put_u64(t, 7, n);
      tr_write_x(t, 8, data.data() + at, n);
      tr_flush_x(t, 8);
      at += n;
    }
    ASSERT_EQ(at, data.size());
    // Command 11 returns the tag of what has been written so far, on channel 4, without closing
    // the stream. All the data has been sent by now, so it must equal the tag that arrives at
    // close.
    command(t, 11);
    ASSERT_TRUE(tr_wait_for_bytes_x(t, 4, tag.size()));
    early_tag.resize(tag.size());
    tr_read(t, 4, early_tag.data(), tag.size());
    // Command 12 answers with three 64-bit counters on channel 7; the first is compared with the
    // number of bytes written.
    command(t, 12);
    for (u64& s : statistics) s = get_u64(t, 7);
    command(t, 5);
    // Once the server's EOT has arrived, everything it sent is in the channels, so the tag can be
    // read and the rest of channel 7 counted without waiting. The exchange is written out because
    // both must happen before tr_end_x finishes the transaction.
    tr_wait_eot_x(t);
    EXPECT_EQ(text_of(zn_trans_receive_error(t, 0, 1)), "");
    stored_tag.resize(tag.size());
    EXPECT_EQ(tr_read(t, 4, stored_tag.data(), tag.size()), tag.size());
    // The three counters of command 12 were taken above, so these 25 bytes are what the close
    // itself sent.
    EXPECT_EQ(tr_bytes_available(t, 7), 25u);
    tr_send_eot_x(t);
    tr_end_x(t);

    EXPECT_EQ(open_blob(t, stored_tag), data.size());
    // Command 3 moves the stream to the position given on channel 7 and has no reply to collect.
    // From position 5, the read of 300000 bytes that follows can deliver 299995.
    command(t, 3);
    put_u64(t, 7, 5);
    command(t, 1);
    put_u64(t, 7, data.size());  // more than remains: the smaller count comes
    const u64 n = get_u64(t, 2);
    read_back.resize(n);
    bool complete = false;
    u64 count = 0;
    EXPECT_EQ(tr_read_exact(t, 3, read_back.data(), n, &complete, &count), 0u);
    command(t, 5);
    EXPECT_EQ(outcome(t), "ok");
  });
  // One result for the store and one for the retrieve, both served on the same connection.
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(stored_tag, zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(early_tag, stored_tag);
  EXPECT_EQ(statistics[0], data.size());
  EXPECT_TRUE(read_back == data.substr(5));  // not printed: 300 kB
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(stored_tag, &stored));
  EXPECT_TRUE(stored.data == data);
  // Nothing in this test names these options. They are what the request helper and the server half
  // produce together, so a change in either shows up here.
  const zn::store_stream_options o = engine.last_store_options();
  EXPECT_EQ(o.filter_type, 3u);
  EXPECT_FALSE(o.skipped_filter);
  EXPECT_EQ(o.filter_argument, 0x102u);
  EXPECT_TRUE(o.skip_deduplication);
}

// Two plain asynchronous requests come back with their bytes, in order.
TEST_F(StreamServer, AsynchronousRequestsDeliverTheirBytes) {
  std::vector<std::string> got;
  run("127.0.0.1", [&](transact_t* t) {
    open_blob(t, tag);
    u32 tokens = 0;
    // The call sends a count of two and then the two records. Each record gives the buffer's end,
    // the position in the BLOB and the length wanted.
    EXPECT_EQ(zn_stream_testing::async_issue(
                  t, 2,
                  [&] {
                    zn_stream_testing::async_record(t, 100, 10, 100);
                    zn_stream_testing::async_record(t, 100, 2990, 100);
                  },
                  &tokens),
              "");
    EXPECT_EQ(tokens, 2u);
    u64 received = 0;
    for (int i = 0; i < 2; i++) {
      // Each command 14 fetches one result, and its parts must be taken in this order: a status on
      // channel 8, a 56-byte head, the request's own error block, and then the data on channel 3.
      command(t, 14);
      put_u32(t, 20, 1000);
      EXPECT_EQ(zn_trans_read_error(t, 8, &received), 0u);
      ASSERT_TRUE(tr_wait_for_bytes_x(t, 8, 56));
      u8 head[56];
      tr_read(t, 8, head, 56);
      // Size 56 + 4: the record carries the empty error block.
      EXPECT_EQ(u32(head[0]) << 24 | u32(head[1]) << 16 | u32(head[2]) << 8 | head[3], 60u);
      EXPECT_EQ(zn_trans_read_error(t, 8, &received), 0u);
      // The last four bytes of the head are the data length, most significant first. It can be
      // less than was asked for: the second request wants 100 bytes from 2990 of a 3004-byte BLOB,
      // so n is 14.
      const u32 n = u32(head[52]) << 24 | u32(head[53]) << 16 | u32(head[54]) << 8 | head[55];
      std::string data(n, '\0');
      bool complete = false;
      u64 c = 0;
      EXPECT_EQ(tr_read_exact(t, 3, data.data(), n, &complete, &c), 0u);
      got.push_back(data);
    }
    command(t, 5);
    EXPECT_EQ(outcome(t), "ok");
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], blob.substr(10, 100));
  // substr clips at the end of the string just as the stream does, so this expects the 14 bytes
  // that remain from 2990.
  EXPECT_EQ(got[1], blob.substr(2990, 100));
}

// The stream client and the server half together: a store in uneven
// pieces across the 1 MiB buffer, its tag before and at close, read back
// in pieces, a seek, asynchronous requests, and BLOB-range writes of a
// clean and of a corrupt source.
TEST_F(StreamServer, TheStreamClientStoresAndRetrievesThroughTheHalf) {
  // 2600000 bytes are more than two 1 MiB buffers, so both storing and reading back must cross
  // buffer boundaries.
  std::string data(2600000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  zn_settings* settings = zn_settings_create();
  // The list names the three abilities that the client calls below draw on: the tag before close,
  // the operation statistics and the asynchronous requests.
  zn_server_features* features = zn_server_features_create(
      nullptr, 0,
      (std::string(zn_server_features_name(ZN_SERVER_FEATURES_TAG_AND_FINISH)) + "," +
       zn_server_features_name(ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS) + "," +
       zn_server_features_name(ZN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE))
          .c_str());
  std::string back;
  std::string early, stored, range_tag;
  u64 input = 0;
  std::vector<std::string> async;
  std::string corrupt_text;
  run("127.0.0.1", [&](transact_t* t) {
    const zn_stream_link link{t, features, settings, COMPRESS_NONE};
    const zn_stream_filter_request filter{ZN_STREAM_FILTER_NONE, nullptr, 0, 0};
    const zn_stream_store_options options{0, 0, 0, 0};
    zn_trans_stream* st = nullptr;
    ASSERT_EQ(
        text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                       &filter, &options, 1, nullptr, nullptr, &st)),
        "");
    size_t at = 0;
    // These writes add up to 1 + 700000 + 1048577 = 1748578 bytes, the prefix whose tag is checked
    // at the end. The third is one byte larger than a 1 MiB buffer, so it cannot go through in a
    // single pass.
    for (size_t n : {size_t{1}, size_t{700000}, size_t{1048577}, size_t{0}}) {
      EXPECT_EQ(text_of(zn_trans_stream_write(st, data.data() + at, n)), "");
      at += n;
    }
    zn_blob_tag tag;
    EXPECT_EQ(text_of(zn_trans_stream_get_tag(st, &tag)), "");
    early.assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                 zn_blob_tag_get_width(&tag));
    // The same variable receives the final tag from close, so the early one is copied into a
    // string and finalised first.
    zn_blob_tag_finalise(&tag);
    // Writing the remaining 851422 bytes after the tag was asked for shows that asking did not
    // finish the stream.
    EXPECT_EQ(text_of(zn_trans_stream_write(st, data.data() + at, data.size() - at)), "");
    EXPECT_EQ(text_of(zn_trans_stream_close(st, &tag)), "");
    stored.assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                  zn_blob_tag_get_width(&tag));
    zn_operation_statistics statistics;
    zn_operation_statistics_initialise(&statistics);
    // The statistics are read after the close and before the destroy, while the stream object
    // still exists.
    EXPECT_EQ(text_of(zn_trans_stream_get_operation_statistics(st, &statistics)), "");
    input = statistics.input;
    zn_trans_stream_destroy(st, nullptr);

    ASSERT_EQ(text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_OPEN, ZN_STREAM_ACCESS_READ_ONLY,
                                             nullptr, nullptr, 1, &tag, nullptr, &st)),
              "");
    EXPECT_EQ(zn_trans_stream_get_length(st), data.size());
    // The piece is 1 MiB and 3 bytes, so the reads drift against the server's passes: two full
    // pieces make 2097158 bytes and the third returns the last 502842.
    std::string piece(1048579, '\0');
    while (!zn_trans_stream_at_end(st)) {
      u64 n = 0;
      ASSERT_EQ(text_of(zn_trans_stream_read(st, piece.data(), piece.size(), &n)), "");
      // A read that returns nothing before the end would make this loop run for ever, so it fails
      // the test instead.
      ASSERT_NE(n, 0u);
      back.append(piece, 0, n);
    }
    // The second request starts ten bytes before the end and asks for 64, so its result carries 10
    // bytes.
    zn_stream_request* requests[2] = {zn_stream_request_create(64, 0, 100, 64),
                                      zn_stream_request_create(64, 0, 2599990, 64)};
    EXPECT_EQ(text_of(zn_trans_stream_issue_requests(st, requests, 2)), "");
    for (int i = 0; i < 2; i++) {
      zn_stream_request* r = nullptr;
      EXPECT_EQ(text_of(zn_trans_stream_next_result(st, 1000, nullptr, &r)), "");
      // A missing result leaves `async` short, and the size assertion after the run stops the test
      // before the entries are indexed.
      if (!r) continue;
      // The bytes are copied out because the request, with its buffer, is destroyed on the next
      // line.
      async.emplace_back(reinterpret_cast<const char*>(r->buffer) + r->offset, r->data_length);
      zn_stream_request_destroy(r);
    }
    EXPECT_EQ(text_of(zn_trans_stream_close(st, nullptr)), "");
    zn_trans_stream_destroy(st, nullptr);

    ASSERT_EQ(
        text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                       &filter, &options, 1, nullptr, nullptr, &st)),
        "");
    u64 written = 0;
    // The flag starts as true so that the check below proves the call cleared it.
    bool corrupt = true;
    EXPECT_EQ(
        text_of(zn_trans_stream_write_blob_range(st, &tag, false, 5, 1000, &written, &corrupt)),
        "");
    EXPECT_EQ(written, 1000u);
    EXPECT_FALSE(corrupt);
    zn_blob_tag range;
    EXPECT_EQ(text_of(zn_trans_stream_close(st, &range)), "");
    range_tag.assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&range)),
                     zn_blob_tag_get_width(&range));
    zn_blob_tag_finalise(&range);
    zn_trans_stream_destroy(st, nullptr);

    // The source is marked only after the clean range write above, which needs it intact.
    engine.mark_corrupt(stored);
    ASSERT_EQ(
        text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                       &filter, &options, 1, nullptr, nullptr, &st)),
        "");
    // The server's refusal ends the transaction after its reply words; the
    // range write itself reports it and leaves the stream closed.
    written = 99;
    // Both outputs start with values the call has to overwrite: 99 must become 0, and true must
    // become false. The failure is reported through the returned error text and not through the
    // corrupt flag.
    corrupt = true;
    corrupt_text =
        text_of(zn_trans_stream_write_blob_range(st, &tag, false, 0, 10, &written, &corrupt));
    EXPECT_TRUE(zn_trans_stream_is_closed(st));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(corrupt);
    // The failed range write has already closed the stream, so it is destroyed here without a
    // close.
    zn_trans_stream_destroy(st, nullptr);
    // The tag of the first store serves as the source of the open and of both range writes, so it
    // is finalised only here.
    zn_blob_tag_finalise(&tag);
  });
  // The link inside the script points to the features and the settings, so both must outlive the
  // run.
  zn_server_features_destroy(features);
  zn_settings_destroy(settings);
  EXPECT_EQ(stored, zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(early, zn::fake_store_engine::tag_of(data.substr(0, 1748578)));
  EXPECT_EQ(input, data.size());
  EXPECT_TRUE(back == data);  // not printed: 2.6 MB
  ASSERT_EQ(async.size(), 2u);
  EXPECT_EQ(async[0], data.substr(100, 64));
  EXPECT_EQ(async[1], data.substr(2599990, 10));
  EXPECT_EQ(range_tag, zn::fake_store_engine::tag_of(data.substr(5, 1000)));
  EXPECT_EQ(corrupt_text, "6: Source BLOB is corrupt.");
}

// With link compression the server compresses what it sends on channel 3
// and expands what arrives on channel 8, as the client does the reverse.
TEST_F(StreamServer, LinkCompressionCarriesTheBytesBothWays) {
  // This sets the server's side of the link, and the COMPRESS_GZIP in the link below sets the
  // client's. The two must agree, or one side would take compressed bytes for plain ones.
  compression = COMPRESS_GZIP;
  std::string data;
  // Runs of seven equal letters over an alphabet of 23 give data that compresses well, so the
  // bytes on the wire differ clearly from the bytes stored.
  for (int i = 0; i < 200000; i++) data += static_cast<char>('a' + (i / 7) % 23);
  zn_settings* settings = zn_settings_create();
  zn_server_features* features = zn_server_features_create(nullptr, 0, "");
  std::string back;
  run("127.0.0.1", [&](transact_t* t) {
    const zn_stream_link link{t, features, settings, COMPRESS_GZIP};
    const zn_stream_filter_request filter{ZN_STREAM_FILTER_NONE, nullptr, 0, 0};
    const zn_stream_store_options options{0, 0, 0, 0};
    zn_trans_stream* st = nullptr;
    ASSERT_EQ(
        text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                       &filter, &options, 1, nullptr, nullptr, &st)),
        "");
    EXPECT_EQ(text_of(zn_trans_stream_write(st, data.data(), data.size())), "");
    zn_blob_tag tag;
    EXPECT_EQ(text_of(zn_trans_stream_close(st, &tag)), "");
    zn_trans_stream_destroy(st, nullptr);
    ASSERT_EQ(text_of(zn_trans_stream_create(&link, ZN_STREAM_MODE_OPEN, ZN_STREAM_ACCESS_READ_ONLY,
                                             nullptr, nullptr, 1, &tag, nullptr, &st)),
              "");
    back.resize(data.size());
    u64 n = 0;
    EXPECT_EQ(text_of(zn_trans_stream_read(st, back.data(), back.size(), &n)), "");
    // Trimming to the count returned makes a short read fail the final comparison by its size.
    back.resize(n);
    EXPECT_EQ(text_of(zn_trans_stream_close(st, nullptr)), "");
    zn_trans_stream_destroy(st, nullptr);
    zn_blob_tag_finalise(&tag);
  });
  zn_server_features_destroy(features);
  zn_settings_destroy(settings);
  EXPECT_TRUE(back == data);
}

// Reads of several server passes (1 MiB each): the bytes, the counts and
// where the stream stands after each read, with engines that hand out less
// than asked, fall short of the end or fail in the middle of a read.
TEST_F(StreamServer, ReadsOfSeveralPassesAreByteExact) {
  constexpr u64 kMiB = 1 << 20;
  // All bits set cannot be a real position in these BLOBs, so it marks a step without a seek and a
  // case without a stall or a failure.
  constexpr u64 kNone = ~0ull;
  // Three full passes and a partial fourth.
  std::string data(3 * kMiB + 12345, '\0');
  for (u64 i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string data_tag = engine.put_blob(data);
  const u64 size = data.size();
  struct step {
    u64 seek;  // kNone: none
    u64 length;
    // When a step has no seek, this is where the previous read must have left the stream. Bytes
    // fetched ahead must not move it further.
    u64 from;    // where the bytes come from
    u64 count;   // the bytes sent
    bool fails;  // with "Fake read failure." after them
  };
  struct read_case {
    const char* name;
    // Zero for `most` leaves the engine's reads uncapped. A stall cuts a read off at that
    // position, whereas a failure hits a read that starts at or after its position. Hence "fails
    // after a seek": passes starting at 0.5 and 1.5 MiB succeed although the second runs past 2
    // MiB, the one at 2.5 MiB fails, and 2 MiB have been sent.
    u64 most, stall_at, fail_at;  // the engine's reads (set_retrieve_reads)
    std::vector<step> steps;
  };
  // In "spans passes" the first step takes passes of 1, 1 and 0.5 MiB from position 100, and the
  // second reads 1000 bytes without a seek, which shows where the first one stopped. In "engine
  // falls short" the count ends at 1.5 MiB, and a repeated read returns 0 instead of an error.
  const std::vector<read_case> cases = {
      {"spans passes",
       0,
       kNone,
       kNone,
       {{100, 2 * kMiB + kMiB / 2, 100, 2 * kMiB + kMiB / 2, false},
        {kNone, 1000, 100 + 2 * kMiB + kMiB / 2, 1000, false}}},
      {"whole passes",
       0,
       kNone,
       kNone,
       {{kNone, kMiB, 0, kMiB, false}, {kNone, 2 * kMiB, kMiB, 2 * kMiB, false}}},
      {"reaches the end",
       0,
       kNone,
       kNone,
       {{5, size, 5, size - 5, false}, {kNone, 10, size, 0, false}}},
      {"seeks between reads",
       0,
       kNone,
       kNone,
       {{kNone, kMiB + 7, 0, kMiB + 7, false},
        {10, 2 * kMiB + 3, 10, 2 * kMiB + 3, false},
        {size - 100, kMiB, size - 100, 100, false},
        {0, 5, 0, 5, false}}},
      {"engine hands out less",
       300000,
       kNone,
       kNone,
       {{kNone, 2 * kMiB, 0, 2 * kMiB, false}, {kNone, 5, 2 * kMiB, 5, false}}},
      {"engine falls short",
       0,
       kMiB + kMiB / 2,
       kNone,
       {{kNone, 3 * kMiB, 0, kMiB + kMiB / 2, false}, {kNone, 10, kMiB + kMiB / 2, 0, false}}},
      {"fails in the middle", 0, kNone, 2 * kMiB, {{kNone, 3 * kMiB, 0, 2 * kMiB, true}}},
      {"fails after a seek", 0, kNone, 2 * kMiB, {{kMiB / 2, 3 * kMiB, kMiB / 2, 2 * kMiB, true}}},
      {"fails at once", 0, kNone, 0, {{kNone, 3 * kMiB, 0, 0, true}}},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is shared by the cases, so all three limits are set again for each one.
    engine.set_retrieve_reads(c.most, c.stall_at, c.fail_at);
    run("127.0.0.1", [&](transact_t* t) {
      ASSERT_EQ(open_blob(t, data_tag), size);
      for (const step& st : c.steps) {
        if (st.seek != kNone) {
          command(t, 3);
          put_u64(t, 7, st.seek);
        }
        command(t, 1);
        put_u64(t, 7, st.length);
        std::string got;
        if (st.fails) {
          // A failing read sends no count, so the client cannot know how many bytes to expect. It
          // waits for the EOT, after which what lies on channel 3 is exactly what was sent before
          // the error.
          tr_wait_eot_x(t);
          got.resize(tr_bytes_available(t, 3));
          tr_read(t, 3, got.data(), got.size());
          EXPECT_EQ(tr_bytes_available(t, 2), 0u);  // no count after the error
          EXPECT_NE(outcome(t).find("Fake read failure."), std::string::npos);
        } else {
          // The count and the bytes travel on separate channels, so the count can be taken first
          // and then tells how much of channel 3 belongs to this read.
          const u64 n = get_u64(t, 2);
          got.resize(n);
          bool complete = false;
          u64 count = 0;
          EXPECT_EQ(tr_read_exact(t, 3, got.data(), n, &complete, &count), 0u);
        }
        EXPECT_EQ(got.size(), st.count);
        EXPECT_TRUE(got == data.substr(st.from, st.count));  // not printed: MiBs
        // The error has already ended the transaction, so there is no stream left for a further
        // step or a close. The return leaves the script only, and the loop over the cases goes on.
        if (st.fails) return;
      }
      command(t, 5);
      EXPECT_EQ(outcome(t), "ok");
    });
  }
}

// ------------------------------------------------------------------ refusals

struct Case {
  const char* name;
  const char* source;  // the client's address
  // Runs the client; the outcome text.
  std::function<std::string(transact_t*, StreamServer*)> script;
  // The code, a colon and the message as the client receives them, or the word "aborted" when the
  // transaction was cut off.
  const char* expected;
  int result;  // the half's result: 0 (the connection serves a Ping next) or 2
};

// Sends a complete shared read: the segment type on channel 19, the offset in the segment on
// channel 12, the command, then the length and the key. The arguments are well formed, so the
// outcome depends on the address and the type.
std::string shared_read(transact_t* t, u32 type) {
  put_u32(t, 19, type);
  put_u64(t, 12, 0);
  command(t, 7);
  put_u64(t, 7, 10);
  key_rope(t, "/zn_stream_test_key");
  return outcome(t);
}

TEST_F(StreamServer, RefusalsGiveTheirCodes) {
  const Case cases[] = {
      {"unknown mode", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         request(t, "FetchBLOB", "ReadOnly", f->tag);
         return outcome(t);
       },
       "7: The server received an unknown mode. Try upgrading the server.", 0},
      {"unknown access", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         request(t, "OpenBLOB", "ReadSome", f->tag);
         return outcome(t);
       },
       "7: The server received an unknown access type. Try upgrading the server.", 0},
      {"create with read-only", "127.0.0.1",
       [](transact_t* t, StreamServer*) {
         request(t, "CreateBLOB", "ReadOnly");
         return outcome(t);
       },
       // The wire form of a text turns its line break into a space.
       "7: The server received an unsupported mode/access combination. Try upgrading the "
       "server.",
       0},
      {"long tag on channel 5", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         // One byte too many: 17 against the 16 of a proper tag.
         request(t, "OpenBLOB", "ReadOnly", f->tag + "x");
         return outcome(t);
       },
       "10018: The BLOB tag is 17 bytes long; the zarnel's tags are 16 bytes.", 0},
      {"unknown tag", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         // This tag has the right length, so it passes the check that stops the previous case and
         // is refused by the lookup in the store.
         request(t, "OpenBLOB", "ReadOnly", std::string(f->tag.size(), '\0'));
         return outcome(t);
       },
       "5: BLOB 00000000000000000000000000000000 is not in the zarnel.", 0},
      {"EOT in the middle of a write", "127.0.0.1",
       [](transact_t* t, StreamServer*) {
         request(t, "CreateBLOB", "WriteOnly");
         command(t, 2);
         // The client announces 100 bytes, sends 10 and then an EOT. The half is left waiting for
         // 90 bytes that will not come and must take the abort path, so the result is 2 and no
         // Ping follows.
         put_u64(t, 7, 100);
         tr_write_x(t, 8, "0123456789", 10);
         tr_flush_x(t, 8);
         tr_send_eot_x(t);
         return outcome(t);
       },
       "aborted", 2},
      {"write with read access", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         command(t, 2);
         return outcome(t);
       },
       "10021: Attempt to write with read-only access.", 0},
      {"read with write access", "127.0.0.1",
       [](transact_t* t, StreamServer*) {
         request(t, "CreateBLOB", "WriteOnly");
         command(t, 1);
         return outcome(t);
       },
       "10021: Attempt to read with write-only access.", 0},
      {"count 0xFFFFFFFF with no records", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         // The token count starts at 1 so that the zero expected below must come from the reply.
         u32 tokens = 1;
         const std::string out = zn_stream_testing::async_issue(
             t, 0xFFFFFFFF, [] {}, &tokens);
         EXPECT_EQ(tokens, 0u);
         // The refusal of a batch does not end the transaction: the stream still takes command 4
         // and finishes with "ok". The other asynchronous cases rely on the same.
         command(t, 4);
         EXPECT_EQ(outcome(t), "ok");
         return out;
       },
       "8: Too many asynchronous retrieve requests: 4294967295, at most 1024.", 0},
      {"record size below 60", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         u32 tokens = 1;
         // The last argument overrides the record's size field with 59, one below the minimum.
         const std::string out = zn_stream_testing::async_issue(
             t, 1, [&] { zn_stream_testing::async_record(t, 100, 0, 100, 59); }, &tokens);
         EXPECT_EQ(tokens, 0u);
         command(t, 4);
         EXPECT_EQ(outcome(t), "ok");
         return out;
       },
       "8: The request size parameter is too small, it is 59, needs to be at least 60.", 0},
      {"buffer end of 4 GiB", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         u32 tokens = 1;
         // An end of 4294967295 is far above the largest buffer a request may ask for, 0x1000000
         // or 16777216 bytes, so the record is refused although it wants only 100 bytes.
         const std::string out = zn_stream_testing::async_issue(
             t, 1, [&] { zn_stream_testing::async_record(t, 0xFFFFFFFF, 0, 100); }, &tokens);
         command(t, 4);
         EXPECT_EQ(outcome(t), "ok");
         return out;
       },
       "8: Invalid asynchronous retrieve buffer: end 4294967295, offset 0, length 100.", 0},
      {"shared buffer record", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         u32 tokens = 1;
         const std::string out = zn_stream_testing::async_issue(
             t, 1,
             [&] {
               // A well-formed shared record: segment type 1, an empty key,
               // then the empty error block.
               u8 r[72] = {};
               // Numbers in the record are stored most significant byte first, so setting the last
               // byte of a field is enough for a small value. The size field says 68 because it
               // leaves out its own four bytes of the 72.
               r[3] = 68;
               r[4] = 0x43, r[5] = 0xE5, r[6] = 0xD6, r[7] = 0x1C;
               r[15] = 100;  // end
               r[39] = 100;  // length
               r[59] = 1;    // segment type
               // This length covers the four zero bytes, 68 to 71, that end the record.
               r[67] = 4;    // error block size
               tr_write_x(t, 20, r, sizeof r);
             },
             &tokens);
         command(t, 4);
         EXPECT_EQ(outcome(t), "ok");
         return out;
       },
       "7: Asynchronous retrieve into shared memory is not supported.", 0},
      {"unknown command", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         command(t, 6);
         return outcome(t);
       },
       "7: The server received an unknown command. Try upgrading the server.", 0},
      {"statistics that cannot be fetched", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         zn::fake_store_engine::failures fail;
         fail.statistics = 9;
         // The failure is set before the request is sent, so the stream sees it from the start. It
         // is cleared after the outcome has arrived because later cases use the same engine.
         f->engine.set_failures(fail);
         request(t, "CreateBLOB", "WriteOnly");
         command(t, 12);
         const std::string out = outcome(t);
         f->engine.set_failures({});
         return out;
       },
       "9: Fake statistics failure.", 0},
      {"shared read from a non-local address", "127.0.0.2",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         return shared_read(t, 1);
       },
       "7: Shared memory is served only to a client on the server's own address.", 0},
      {"shared read of type 2", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         // Type 2 lies between the two accepted types, 1 and 3, so a plain range check would let
         // it through.
         return shared_read(t, 2);
       },
       "7: Unknown Shared Memory segment type received.", 0},
      {"shared write from a non-local address", "127.0.0.2",
       [](transact_t* t, StreamServer*) {
         request(t, "CreateBLOB", "WriteOnly");
         command(t, 8);
         put_u64(t, 7, 10);
         put_u32(t, 19, 1);
         put_u64(t, 12, 0);
         key_rope(t, "/zn_stream_test_key");
         // The eight-byte reply on channel 3 arrives for a refused write too, ahead of the error
         // status.
         EXPECT_TRUE(tr_wait_for_bytes_x(t, 3, 8));
         return outcome(t);
       },
       "7: Shared memory is served only to a client on the server's own address.", 0},
      {"release from a non-local address", "127.0.0.2",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         command(t, 9);
         key_rope(t, "/zn_stream_test_key");
         return outcome(t);
       },
       "7: Shared memory is served only to a client on the server's own address.", 0},
      {"key longer than 255 bytes", "127.0.0.1",
       [](transact_t* t, StreamServer* f) {
         open_blob(t, f->tag);
         command(t, 9);
         // One byte over the limit of 255.
         key_rope(t, std::string(256, 'k'));
         return outcome(t);
       },
       "8: The shared memory key is 256 bytes long, at most 255 are accepted.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // The script runs as the client while run serves the other end; its outcome is kept in `got`
    // and compared once both have finished.
    const std::vector<int> results = run(c.source, [&](transact_t* t) {
      got = c.script(t, this);
      if (c.result == 0) {
        // A Ping that succeeds on the same connection shows that the refusal left no unread
        // request bytes to be mistaken for the next transaction.
        EXPECT_EQ(text_of(zn_trans_ping_client(t)), "");
      }
    });
    EXPECT_EQ(got, c.expected);
    // Two zeros stand for the refused stream and the Ping after it. A result of 2 ends the serving
    // loop, so it stands alone.
    EXPECT_EQ(results, c.result == 0 ? (std::vector<int>{0, 0}) : (std::vector<int>{2}));
  }
  // The log collects the text of all the cases, so the abort message is looked for once, after the
  // loop.
  EXPECT_NE(log.text().find("The transaction was aborted by the client."), std::string::npos);
  // The stream of the aborted write was cancelled, not stored.
  EXPECT_GE(engine.counts().cancels, 1);
}

// A colocated client reads into and writes from its own POSIX segment.
TEST_F(StreamServer, ASegmentOnTheServersHostIsServed) {
  // Creating the segment fills this rope with the key, which the test uses to attach the segment
  // itself and sends to the server by name.
  rope* key = rope_create(nullptr);
  ASSERT_EQ(hx_shared_memory_create("zn_stream_test", 4096, 0600, 1, key), 0u);
  hx_shared_memory_t* segment = nullptr;
  ASSERT_EQ(hx_shared_memory_attach(key, 1, HX_SHARED_MEMORY_READ_WRITE, &segment), 0u);
  const std::string name = rope_cstr(key);
  u64 count = 0;
  std::string stored_tag(tag.size(), '\0');
  run("127.0.0.1", [&](transact_t* t) {
    open_blob(t, tag);
    // The server puts 50 bytes at offset 100 of the segment, and only the count comes back over
    // the connection, on channel 2.
    put_u32(t, 19, 1);
    put_u64(t, 12, 100);
    command(t, 7);
    put_u64(t, 7, 50);
    key_rope(t, name);
    count = get_u64(t, 2);
    command(t, 9);
    key_rope(t, name);
    EXPECT_TRUE(tr_wait_for_bytes_x(t, 3, 8));
    // The reply is eight characters without a terminator; the ninth, zeroed byte makes it a C
    // string for the comparison.
    char reply[9] = {};
    tr_read(t, 3, reply, 8);
    EXPECT_STREQ(reply, "Complete");
    command(t, 5);
    EXPECT_EQ(outcome(t), "ok");

    // The write takes its 50 bytes from the place the read above filled, so the new BLOB must have
    // the tag of the first 50 bytes of the old one. It also shows that the release did not destroy
    // the client's segment.
    request(t, "CreateBLOB", "WriteOnly");
    command(t, 8);
    put_u64(t, 7, 50);
    put_u32(t, 19, 1);
    put_u64(t, 12, 100);
    key_rope(t, name);
    EXPECT_TRUE(tr_wait_for_bytes_x(t, 3, 8));
    tr_skip_x(t, 3, 8);
    command(t, 5);
    tr_wait_eot_x(t);
    EXPECT_EQ(text_of(zn_trans_receive_error(t, 0, 1)), "");
    tr_read(t, 4, stored_tag.data(), stored_tag.size());
    tr_send_eot_x(t);
    tr_end_x(t);
  });
  EXPECT_EQ(count, 50u);
  // The test looks through its own mapping, at the offset sent with the read, to see what the
  // server wrote.
  const u8* bytes = static_cast<const u8*>(hx_shared_memory_get_address(segment)) + 100;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 50), blob.substr(0, 50));
  EXPECT_EQ(stored_tag, zn::fake_store_engine::tag_of(blob.substr(0, 50)));
  // The segment is removed before it is unmapped so that no named segment outlives the test.
  // Errors here are freed and ignored, as the checks are already done.
  if (u64 es = hx_shared_memory_remove(segment)) es_free(es);
  if (u64 es = hx_shared_memory_unmap(segment)) es_free(es);
  hx_shared_memory_close(segment);
  rope_destroy(key);
}

}  // namespace
