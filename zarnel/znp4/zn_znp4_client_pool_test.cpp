// The ZNP4 client store compressing on worker threads: the bytes on the
// wire are those of the serial path whatever the number of workers, and a
// store that fails, is cancelled or loses its connection while blocklets
// are being compressed ends with the error, with nothing left running.
#include "zarnel/znp4/zn_znp4_compress_pool.h"

#include <gtest/gtest.h>

#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "zarnel/znp4/zn_znp4_client.h"
#include "zarnel/znp4/zn_znp4_client_testing.h"

namespace {

// ------------------------------------------------------------------ the pool alone

// Blocklets of kBlocklet bytes, even ones text LZJB halves, odd ones random.
Bytes mixed_data(u64 blocklets, u32 seed) {
  Bytes data;
  for (u64 i = 0; i < blocklets; i++)
    append(&data,
           i % 2 ? random_data(kBlocklet, seed + static_cast<u32>(i)) : text_data(kBlocklet));
  return data;
}

zn_parsed_blocklet blocklet_at(const Bytes& data, u64 i) {
  zn_parsed_blocklet b{};
  b.data = const_cast<u8*>(data.data()) + i * kBlocklet;
  b.length = kBlocklet;
  return b;
}

Bytes bytes_of(const zn_parsed_blocklet& b) {
  const u64 n = b.compressed_length ? b.compressed_length : b.length;
  Bytes out(b.data, b.data + n);
  out.push_back(static_cast<u8>(b.flags));
  return out;
}

// What the serial rule makes of the first n blocklets of `data`, in order.
std::vector<Bytes> serial_results(const Bytes& data, u64 n) {
  const u64 work_size = 2 * kBlocklet + COMPRESS_HEADER_V2PLUS_SIZE;
  Bytes work(work_size), out(work_size + 4);
  std::vector<Bytes> serial;
  for (u64 i = 0; i < n; i++) {
    const zn_parsed_blocklet b = blocklet_at(data, i);
    serial.push_back(bytes_of(zn_znp4_compress_copy(&b, COMPRESS_LZ_JB, 2, work.data(), work.size(),
                                                    out.data(), out.size())));
  }
  return serial;
}

// Results come back in submit order and equal the serial rule's, also when
// the workers run ahead of the taker and the ring wraps; a drain with work
// queued and running leaves the pool ready for the next request.
TEST(Znp4CompressPool, ResultsInOrderAsTheSerialRuleAndDrainMidway) {
  const Bytes data = mixed_data(40, 3);
  const std::vector<Bytes> serial = serial_results(data, 40);
  struct Case {
    u32 workers;
    u64 taken_before_drain;  // 40: no drain
  };
  const Case cases[] = {{1, 40}, {4, 40}, {4, 3}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.taken_before_drain);
    zn_znp4_compress_pool* pool = nullptr;
    ASSERT_EQ(
        text_of(zn_znp4_compress_pool_create(c.workers, COMPRESS_LZ_JB, 2, 2 * kBlocklet, &pool)),
        "");
    for (int round = 0; round < 2; round++) {
      u64 submitted = 0;
      for (u64 i = 0; i < c.taken_before_drain; i++) {
        while (submitted < 40 && !zn_znp4_compress_pool_full(pool)) {
          const zn_parsed_blocklet b = blocklet_at(data, submitted++);
          zn_znp4_compress_pool_submit(pool, &b);
        }
        EXPECT_EQ(bytes_of(zn_znp4_compress_pool_take(pool)), serial[i]) << i;
      }
      if (c.taken_before_drain < 40) {
        while (submitted < 40 && !zn_znp4_compress_pool_full(pool)) {
          const zn_parsed_blocklet b = blocklet_at(data, submitted++);
          zn_znp4_compress_pool_submit(pool, &b);
        }
        zn_znp4_compress_pool_drain(pool);
      }
      EXPECT_EQ(zn_znp4_compress_pool_pending(pool), 0u);
      EXPECT_FALSE(zn_znp4_compress_pool_full(pool));
    }
    zn_znp4_compress_pool_destroy(pool);
  }
}

// Workers the scheduler never runs hold no take up: the taker compresses
// what no worker has taken, in order, with the serial rule's bytes; a drain
// with blocklets queued returns too, and once the workers run again they
// take their share.
TEST(Znp4CompressPool, TakeCompressesWhatNoWorkerTook) {
  const Bytes data = mixed_data(24, 5);
  const std::vector<Bytes> serial = serial_results(data, 24);
  zn_znp4_compress_pool* pool = nullptr;
  ASSERT_EQ(text_of(zn_znp4_compress_pool_create(2, COMPRESS_LZ_JB, 2, 2 * kBlocklet, &pool)), "");
  zn_znp4_compress_pool_pause(pool, true);
  u64 submitted = 0;
  for (u64 i = 0; i < 12; i++) {
    while (submitted < 24 && !zn_znp4_compress_pool_full(pool)) {
      const zn_parsed_blocklet b = blocklet_at(data, submitted++);
      zn_znp4_compress_pool_submit(pool, &b);
    }
    EXPECT_EQ(bytes_of(zn_znp4_compress_pool_take(pool)), serial[i]) << i;
  }
  const zn_znp4_compress_pool_runs paused = zn_znp4_compress_pool_get_runs(pool);
  EXPECT_EQ(paused.workers, 0u);
  EXPECT_EQ(paused.owner, 12u);
  EXPECT_GT(zn_znp4_compress_pool_pending(pool), 0u);
  zn_znp4_compress_pool_drain(pool);
  EXPECT_EQ(zn_znp4_compress_pool_pending(pool), 0u);

  zn_znp4_compress_pool_pause(pool, false);
  submitted = 12;
  for (u64 i = 12; i < 24; i++) {
    while (submitted < 24 && !zn_znp4_compress_pool_full(pool)) {
      const zn_parsed_blocklet b = blocklet_at(data, submitted++);
      zn_znp4_compress_pool_submit(pool, &b);
    }
    EXPECT_EQ(bytes_of(zn_znp4_compress_pool_take(pool)), serial[i]) << i;
  }
  const zn_znp4_compress_pool_runs runs = zn_znp4_compress_pool_get_runs(pool);
  EXPECT_EQ(runs.workers + runs.owner, paused.owner + 12);
  zn_znp4_compress_pool_destroy(pool);
}

// ------------------------------------------------------------------ the store

// Everything a server reads of a store, field by field, in order: menus
// (header, entries) and blocklet replies (flags, entry, data as sent).
struct Transcript {
  Bytes bytes;
  u64 compressed = 0;      // replies flagged compressed
  u64 incompressible = 0;  // replies flagged incompressible

  void entry(const Entry& e) {
    be(&bytes, e.flags, 1);
    append(&bytes, e.hash);
    be(&bytes, e.length, 4);
    be(&bytes, e.second, 4);
    be(&bytes, e.position, 8);
    be(&bytes, e.compressed, 4);
  }
  void menu(const Menu& m) {
    be(&bytes, m.command, 4);
    be(&bytes, m.declared, 4);
    be(&bytes, m.flags, 2);
    be(&bytes, m.first, 4);
    be(&bytes, m.blob_length, 8);
    append(&bytes, m.tag);
    for (const Entry& e : m.entries) entry(e);
  }
  void reply(const Reply& r) {
    be(&bytes, r.flags, 2);
    be(&bytes, r.code, 4);
    entry(r.entry);
    append(&bytes, r.data);
    if (r.entry.flags & 4) compressed++;
    if (r.entry.flags & 8) incompressible++;
  }
};

class Znp4ClientWorkers : public Znp4Client {
 protected:
  void SetUp() override {
    Znp4Client::SetUp();
    zn_settings_set_integer(settings_, ZN_SETTING_CompressionFunction, COMPRESS_LZ_JB);
    wait_ms_ = 60000;
  }
};

// A whole store, three menus of sixteen outstanding, every blocklet asked
// for compressed: on the caller's thread, on one worker and on four (which
// also encrypt and write on the package's send thread), the server reads
// the same bytes and settles the same tag.
TEST_F(Znp4ClientWorkers, WorkerCountsSendTheSameBytes) {
  const Bytes data = mixed_data(100, 11);
  const Bytes server_tag(kWidth, 0x6D);
  std::vector<Transcript> seen;
  std::vector<Bytes> tags;
  for (const u32 workers : {0u, 1u, 4u}) {
    SCOPED_TRACE(workers);
    workers_ = workers;
    Transcript t;
    Halves h([&](transact_t* tr) {
      greet_x(tr, "ZNP4Server_V5", configuration_bytes(3, 16, 2));
      for (;;) {
        const Menu m = read_menu_x(tr);
        t.menu(m);
        if (!m.entries.empty()) {
          put_x(tr, 5, request_bytes(m.tag, m.entries, 4));
          for (size_t i = 0; i < m.entries.size(); i++) t.reply(read_reply_x(tr));
        }
        const bool ends = (m.flags & 2) != 0;
        put_x(tr, 4,
              menu_reply_bytes(ends ? 1 : 0, m.first, std::vector<u8>(m.entries.size(), 0),
                               ends ? server_tag : Bytes{}));
        if (ends) break;
      }
      end_x(tr);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(tr_sending_behind(h.client()), workers > 0);
    // Writes of odd sizes: menus fill across them.
    u64 at = 0;
    for (u64 piece = 10000; at < data.size(); at += piece) {
      const u64 n = std::min<u64>(piece, data.size() - at);
      ASSERT_EQ(text_of(zn_znp4_client_store(s, data.data() + at, n, ZN_ZNP4_WRITE_DATA)), "");
    }
    EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
    tags.push_back(tag_of(s));
    const zn_znp4_client_sent sent = zn_znp4_client_get_sent(s);
    EXPECT_EQ(sent.blocklets, 100u);
    EXPECT_FALSE(tr_sending_behind(h.client())) << "ended with the transaction";
    zn_znp4_client_destroy(s);
    h.finish();
    seen.push_back(t);
  }
  EXPECT_EQ(seen[0].compressed, 50u);
  EXPECT_EQ(seen[0].incompressible, 50u);
  EXPECT_TRUE(seen[1].bytes == seen[0].bytes) << "one worker";
  EXPECT_TRUE(seen[2].bytes == seen[0].bytes) << "four workers";
  EXPECT_EQ(tags[0], server_tag);
  EXPECT_EQ(tags[1], server_tag);
  EXPECT_EQ(tags[2], server_tag);
}

// Failures while the workers hold blocklets of a request: the error reaches
// the caller, the stream is failed or cancelled, and destroy returns (the
// pool drained, its threads joined).
TEST_F(Znp4ClientWorkers, FailuresWhileBlockletsAreCompressed) {
  workers_ = 4;
  // Three full menus; the last byte stays buffered, so a data write sends
  // exactly those.
  Bytes data = mixed_data(48, 17);
  data.push_back(0x2A);
  enum class Way { server_error, connection_lost, cancel };
  struct Case {
    const char* name;
    Way way;
    const char* result;  // of the first call that fails (cancel: of the cancel)
    u32 state;
    u64 cancel_code;  // what the server's cancel carried; 1: no cancel read
  };
  const Case cases[] = {
      {"a server error on one menu while others are in flight", Way::server_error,
       "10031: Unable to store data.", ZN_ZNP4_CLIENT_FAILED, ZN_ERROR_ZNP4_PROTOCOL},
      {"the connection lost in the middle of a request's replies", Way::connection_lost,
       "10021:", ZN_ZNP4_CLIENT_FAILED, 1},
      {"a cancel after requests were served", Way::cancel, "", ZN_ZNP4_CLIENT_CANCELLED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u64 cancel_code = 1;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(3, 16, 2));
      std::vector<Menu> m;
      for (int i = 0; i < 3; i++) m.push_back(read_menu_x(t));
      put_x(t, 5, request_bytes(m[0].tag, m[0].entries, 4));
      if (c.way == Way::connection_lost) {
        read_reply_x(t);
        hx_socket_shutdown(cs_get_socket(tr_get_cs(t)), 2);
        return;
      }
      for (size_t k = 0; k < m[0].entries.size(); k++) read_reply_x(t);
      put_x(t, 5, request_bytes(m[1].tag, m[1].entries, 4));
      for (size_t k = 0; k < m[1].entries.size(); k++) read_reply_x(t);
      if (c.way == Way::server_error) {
        put_x(t, 4,
              menu_reply_error_bytes(m[0].first, ZN_ERROR_ZNP4_PROTOCOL, "Unable to store data."));
      } else {
        for (const Menu& each : m)
          put_x(t, 4, menu_reply_bytes(0, each.first, std::vector<u8>(16, 0), Bytes{}));
        Bytes last;
        serve_menu_x(t, &last, Bytes{});  // the flush's menu: the byte left
      }
      cancel_code = answer_cancel_x(t);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    // The data write may return before the server asks; the flush serves
    // the requests and waits for every reply.
    std::string result =
        text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_DATA));
    if (result.empty()) result = text_of(zn_znp4_client_store(s, nullptr, 0, ZN_ZNP4_WRITE_FLUSH));
    if (c.way == Way::cancel) {
      EXPECT_EQ(result, "");
      result = text_of(zn_znp4_client_cancel(s));
    }
    EXPECT_EQ(result.substr(0, std::string(c.result).size()), c.result) << result;
    EXPECT_EQ(zn_znp4_client_get_state(s), c.state);
    zn_znp4_client_destroy(s);
    h.finish();
    EXPECT_EQ(cancel_code, c.cancel_code);
  }
}

}  // namespace
