// Connections over loopback: reads, writes, time-outs, deadlines, streams
// and peer texts. Each server is started and stopped by its test.
#include "halvex/net/hx_clientsv.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"
#include "testsupport/loopback_host.h"

namespace {

using hx_test::LoopbackServer;

std::string text_of(u64 es) {
  if (!es) return "";
  std::string s;
  for (u64 i = 0; i < es_count(es); i++) s += std::string(i ? " | " : "") + es_message(es, i);
  es_free(es);
  return s;
}

cs_t* connect_to(const char* host, u16 port, u64 write_timeout_ms = 10000) {
  cs_t* cs = nullptr;
  u64 es = cs_connect(host, port, write_timeout_ms, nullptr, nullptr, &cs);
  EXPECT_EQ(text_of(es), "");
  return cs;
}

// Waits (without sleeping) until n bytes are queued on the socket.
void await_queued(cs_t* cs, int n) {
  int queued = 0;
  while (true) {
    ioctl(hx_socket_get_fd(cs_get_socket(cs)), FIONREAD, &queued);
    if (queued >= n) return;
    bool ready;
    u64 es = hx_socket_wait_readable(cs_get_socket(cs), 100000, &ready);
    if (es) es_free(es);
  }
}

// A latch: the non-reading peer keeps its end open until the test is done.
struct Latch {
  std::atomic<bool> open{false};
  void release() {
    open.store(true);
    open.notify_all();
  }
  void wait() { open.wait(false); }
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  }
};

TEST_F(ConnectionTest, PeerClosesAfterTenOfTwentyFourBytes) {
  LoopbackServer server;
  server.serve([](cs_t* cs) { cs_write(cs, "0123456789", 10); });
  cs_t* cs = connect_to("127.0.0.1", server.port());
  char buf[24];
  EXPECT_EQ(cs_read(cs, buf, 24), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_TRUE(cs_has_read_error(cs));
  u64 es = cs_read_error(cs);
  EXPECT_EQ(es_code(es), ES_TRANSACTION);
  std::string text = text_of(es);
  EXPECT_NE(
      text.find("Socket has been closed at remote. | Error reading network socket: 127.0.0.1:"),
      std::string::npos)
      << text;
  EXPECT_EQ(cs_get_bytes_received(cs), 10u);
  // The input stream ends once a read error is held.
  EXPECT_TRUE(is_at_end(cs_get_input_stream(cs)));
  server.join();
  cs_destroy(cs);
}

TEST_F(ConnectionTest, WritesStallAgainstANonReadingPeer) {
  // Write time-out 0 fails at the first wait; 100 ms fails after that long
  // without progress. The peer never reads, so the buffers fill. The same
  // for one block and for pieces written together.
  for (bool in_pieces : {false, true}) {
    for (u64 timeout : {0u, 100u}) {
      LoopbackServer server;
      Latch done;
      server.serve([&done](cs_t*) { done.wait(); });
      cs_t* cs = connect_to("127.0.0.1", server.port(), timeout);
      std::string big(32 << 20, 'z');
      const cs_piece pieces[3] = {{big.data(), 10}, {big.data(), 16 << 20}, {big.data(), 16 << 20}};
      bool ok = in_pieces ? cs_write_pieces(cs, pieces, 3)
                          : cs_write(cs, big.data(), static_cast<i64>(big.size()));
      EXPECT_FALSE(ok) << timeout << " " << in_pieces;
      std::string text = text_of(cs_write_error(cs));
      EXPECT_EQ(text.rfind("Timeout after ", 0), 0u) << text;
      EXPECT_NE(text.find("bytes to network socket: 127.0.0.1:"), std::string::npos) << text;
      EXPECT_EQ(cs_get_bytes_sent(cs), 0u);
      done.release();
      server.join();
      cs_destroy(cs);
    }
  }
}

// Pieces leave as the bytes of one write after another, empty ones
// skipped, whatever the socket takes per call; a large read goes straight
// to the caller and leaves what follows in the read-ahead, in order.
TEST_F(ConnectionTest, PiecesAndLargeReadsKeepTheStreamInOrder) {
  std::string block(300000, 0);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 7 + i / 251);
  const std::string head = "head", tail = "tail!", after = "then twenty bytes...";
  LoopbackServer server;
  u64 sent = 0;
  server.serve([&](cs_t* cs) {
    const cs_piece pieces[4] = {
        {head.data(), head.size()}, {nullptr, 0}, {block.data(), block.size()}, {tail.data(), 5}};
    EXPECT_TRUE(cs_write_pieces(cs, pieces, 4));
    EXPECT_TRUE(cs_write(cs, after.data(), static_cast<i64>(after.size())));
    sent = cs_get_bytes_sent(cs);
  });
  cs_t* cs = connect_to("127.0.0.1", server.port());
  std::string got(head.size() + block.size(), 0);
  ASSERT_EQ(cs_read(cs, got.data(), static_cast<i64>(got.size())), static_cast<i64>(got.size()));
  EXPECT_TRUE(got == head + block);
  char small[32];
  ASSERT_EQ(cs_read(cs, small, 5), 5);
  EXPECT_EQ(std::string(small, 5), tail);
  ASSERT_EQ(cs_read(cs, small, 20), 20);
  EXPECT_EQ(std::string(small, 20), after);
  EXPECT_EQ(cs_read(cs, small, 1), 0);
  EXPECT_TRUE(cs_peer_closed(cs));
  server.join();
  const u64 total = head.size() + block.size() + tail.size() + after.size();
  EXPECT_EQ(sent, total);
  EXPECT_EQ(cs_get_bytes_received(cs), total);
  cs_destroy(cs);
}

TEST_F(ConnectionTest, PastDeadlineFailsWithoutTouchingTheSocket) {
  LoopbackServer server;
  Latch done;
  server.serve([&done](cs_t* cs) {
    cs_write(cs, "abc", 3);
    done.wait();
  });
  cs_t* cs = connect_to("127.0.0.1", server.port());
  await_queued(cs, 3);
  EXPECT_NE(cs_set_timeout(cs, -5), 0u);
  char buf[3];
  EXPECT_EQ(cs_read(cs, buf, 3), -1);
  EXPECT_NE(text_of(cs_read_error(cs)).find("connection terminated"), std::string::npos);
  EXPECT_FALSE(cs_write(cs, "x", 1));
  EXPECT_NE(text_of(cs_write_error(cs)).find("connection terminated"), std::string::npos);
  EXPECT_EQ(cs_wait_readable(cs, 0), -1);
  int queued = 0;
  ioctl(hx_socket_get_fd(cs_get_socket(cs)), FIONREAD, &queued);
  EXPECT_EQ(queued, 3);
  cs_clear_timeout(cs);
  EXPECT_FALSE(cs_is_expired(cs));
  done.release();
  server.join();
  cs_destroy(cs);
}

// Both ends of a connection write without Nagle's delay, also when the
// listener was made without the option: otherwise every small answer
// waits out the peer's delayed acknowledgement.
TEST_F(ConnectionTest, AcceptedAndConnectedEndsBothWriteWithoutDelay) {
  LoopbackServer server;  // its listener has no TCP_NODELAY
  int accepted_nodelay = -1;
  server.serve([&accepted_nodelay](cs_t* cs) {
    socklen_t n = sizeof accepted_nodelay;
    getsockopt(hx_socket_get_fd(cs_get_socket(cs)), IPPROTO_TCP, TCP_NODELAY, &accepted_nodelay,
               &n);
  });
  cs_t* cs = connect_to("127.0.0.1", server.port());
  int connected_nodelay = -1;
  socklen_t n = sizeof connected_nodelay;
  getsockopt(hx_socket_get_fd(cs_get_socket(cs)), IPPROTO_TCP, TCP_NODELAY, &connected_nodelay, &n);
  server.join();
  EXPECT_NE(accepted_nodelay, 0);
  EXPECT_NE(accepted_nodelay, -1);
  EXPECT_NE(connected_nodelay, 0);
  cs_destroy(cs);
}

// A deadline set by another thread while the owner waits for bytes ends
// that wait at once, rather than when the wait's own bound runs out.
TEST_F(ConnectionTest, ADeadlineSetWhileTheOwnerWaitsEndsTheWait) {
  LoopbackServer server;
  Latch done;
  server.serve([&done](cs_t*) { done.wait(); });  // never writes
  cs_t* cs = connect_to("127.0.0.1", server.port());
  i64 got = 0;
  std::thread reader([&] {
    char buf[4];
    got = cs_read(cs, buf, 4);
  });
  while (!cs->waiting.load()) std::this_thread::yield();
  cs_set_timeout(cs, 0);
  reader.join();
  EXPECT_EQ(got, -1);
  EXPECT_NE(text_of(cs_read_error(cs)).find("connection terminated"), std::string::npos);
  done.release();
  server.join();
  cs_destroy(cs);
}

TEST_F(ConnectionTest, ReadAheadRefusesTls) {
  // A small read fills the read-ahead; so does a large one, with what the
  // socket holds beyond the caller's bytes.
  for (size_t first : {size_t{5}, size_t{70000}}) {
    LoopbackServer server;
    Latch done;
    const std::string sent = std::string(first - 5, 'x') + "HELLO greeting and more";
    server.serve([&](cs_t* cs) {
      cs_write(cs, sent.data(), static_cast<i64>(sent.size()));
      done.wait();
    });
    cs_t* cs = connect_to("127.0.0.1", server.port());
    await_queued(cs, static_cast<int>(sent.size()));
    std::string buf(first, 0);
    ASSERT_EQ(cs_read(cs, buf.data(), static_cast<i64>(first)), static_cast<i64>(first));
    EXPECT_EQ(buf.substr(first - 5), "HELLO");
    EXPECT_EQ(cs_poll(cs), 1) << first;  // the read-ahead holds the rest
    u64 es = cs_secure_client(cs, nullptr);
    EXPECT_EQ(es_code(es), ES_TRANSACTION);
    EXPECT_EQ(text_of(es).substr(0, 22), "Error securing socket:");
    done.release();
    server.join();
    cs_destroy(cs);
  }
}

TEST_F(ConnectionTest, StreamsTimeoutsAndCounters) {
  LoopbackServer server;
  Latch done;
  std::string got;
  server.serve([&](cs_t* cs) {
    i_stream* in = cs_get_input_stream(cs);
    while (is_peek_or_end(in) != '\n' && !is_at_end(in)) got += static_cast<char>(is_read(in));
    std::string big(200000, 'b');
    cs_write(cs, big.data(), static_cast<i64>(big.size()));
    done.wait();
  });
  cs_t* cs = connect_to("127.0.0.1", server.port());
  i64 count = 99;
  char small[4];
  EXPECT_EQ(cs_read_timeout(cs, small, 4, 1000, &count), -2);  // nothing sent yet
  EXPECT_EQ(count, 0);
  os_printf(cs_get_output_stream(cs), "hello %s\n", "there");
  std::string big(200000, 0);
  ASSERT_EQ(cs_read_timeout(cs, big.data(), static_cast<i64>(big.size()), 10000000, &count), 0);
  EXPECT_EQ(count, 200000);
  EXPECT_EQ(big, std::string(200000, 'b'));
  EXPECT_EQ(cs_get_bytes_sent(cs), 12u);
  EXPECT_EQ(cs_get_bytes_received(cs), 200000u);
  cs_observe_context ctx{2, cs};
  rope* r = rope_create(nullptr);
  cs_observe_bytes_sent(&ctx, r);
  EXPECT_STREQ(rope_cstr(r), "10");
  rope_destroy(r);
  done.release();
  server.join();
  EXPECT_EQ(got, "hello there");
  cs_destroy(cs);
}

// The owner's context value and the text phase's view of the input.
TEST_F(ConnectionTest, ContextValueAndInputStream) {
  LoopbackServer server;
  server.serve([&](cs_t* cs) { cs_write(cs, "ZNIP", 4); });
  cs_t* cs = connect_to("127.0.0.1", server.port());
  EXPECT_EQ(cs_get_context(cs), 0u);
  cs_set_context(cs, 120000);
  EXPECT_EQ(cs_get_context(cs), 120000u);
  i_stream* in = cs_get_log(cs);
  EXPECT_EQ(in, cs_get_input_stream(cs));
  std::string got;
  while (!is_at_end(in)) got += static_cast<char>(is_read(in));
  EXPECT_EQ(got, "ZNIP");
  EXPECT_TRUE(cs_peer_closed(cs));
  server.join();
  cs_destroy(cs);
}

TEST_F(ConnectionTest, PeerTexts) {
  struct {
    const char *listen, *connect, *form;
  } cases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1:%u"}, {"::1", "::1", "[::1]:%u"}};
  for (auto& c : cases) {
    hx_socket_addr_t* probe = nullptr;
    u64 es = hx_socket_addr_create_client(c.connect, 1, &probe);
    if (es) {
      es_free(es);
      std::printf("skipped %s: the resolver offers no IPv6 here (AI_ADDRCONFIG)\n", c.connect);
      continue;
    }
    hx_socket_addr_destroy(probe);
    LoopbackServer server(c.listen);
    server.serve([](cs_t*) {});
    cs_t* cs = connect_to(c.connect, server.port());
    char expected[64];
    std::snprintf(expected, sizeof(expected), c.form, server.port());
    rope* text = cs_get_peer_text(cs);
    EXPECT_STREQ(rope_cstr(text), expected);
    rope_destroy(text);
    EXPECT_EQ(cs_get_remote_port(cs), server.port());
    EXPECT_NE(cs_get_local_port(cs), 0);
    server.join();
    cs_destroy(cs);
  }
}

TEST_F(ConnectionTest, RefusedConnectIsAnError) {
  const loopback_host::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  cs_t* cs = reinterpret_cast<cs_t*>(1);
  u64 es = cs_connect("127.0.0.1", refusing.port(), 1000, nullptr, nullptr, &cs);
  EXPECT_NE(es, 0u);
  EXPECT_EQ(cs, nullptr);
  es_free(es);
}

}  // namespace
