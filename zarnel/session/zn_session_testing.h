// Test support for the session transactions: Halvex started once, error
// texts, a log and other stream output captured in a rope, and the two halves of one transaction on
// a connected loopback pair, the server half on its own thread with its own
// transaction, and a server that answers transactions by their word.
// Header-only, for tests and benchmarks.
#ifndef ZARNEL_SESSION_ZN_SESSION_TESTING_H
#define ZARNEL_SESSION_ZN_SESSION_TESTING_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_log_testing.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/session/zn_trans.h"

namespace zn_session_testing {

inline void start_halvex() {
  if (!hxlib_is_initialised()) {
    ASSERT_TRUE(hxlib_initialise());
  }
}

// The stack's code and messages, oldest first, as "code: m1 | m2"; frees
// it. "" for 0.
inline std::string text_of(u64 es) {
  if (!es) return "";
  std::string s = std::to_string(es_code(es)) + ":";
  for (u64 i = 0; i < es_count(es); i++) s += std::string(i ? " | " : " ") + es_message(es, i);
  es_free(es);
  return s;
}

// A log writing every level into a rope.
using CapturedLog = hx_log_testing::RopeLog;

// Text written to an output stream, read back whole.
class Output {
 public:
  Output() : text_(rope_create(nullptr)), stream_(os_create()) { os_attach_rope(stream_, text_); }
  ~Output() {
    os_destroy(stream_);
    rope_destroy(text_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  o_stream* get() const { return stream_; }
  std::string text() {
    os_flush(stream_);
    return rope_cstr(text_);
  }

 private:
  rope* text_;
  o_stream* stream_;
};

// One connection with a client transaction on the calling thread and a
// server body on a thread of its own (its transaction made there). The
// server body's exceptions of the package end it quietly.
class Halves {
 public:
  using ServerBody = std::function<void(transact_t*)>;
  explicit Halves(ServerBody server, const char* host = "127.0.0.1")
      : pair_(host), peer_(pair_.server(), std::move(server)) {
    client_ = tr_create(pair_.client());
  }
  ~Halves() {
    finish();
    if (client_) tr_destroy(client_);
  }
  Halves(const Halves&) = delete;
  Halves& operator=(const Halves&) = delete;
  transact_t* client() const { return client_; }
  cs_t* client_cs() const { return pair_.client(); }
  // Drops the client end (so a waiting server sees the connection end),
  // then joins the server.
  void finish() {
    if (client_) {
      tr_destroy(client_);
      client_ = nullptr;
      pair_.close_client();
    }
    peer_.join();
  }
  void join() { peer_.join(); }
  // Joins the server, then drops its end: the client sees the connection end.
  void close_server() {
    peer_.join();
    pair_.close_server();
  }

 private:
  hx_test::CsPair pair_;
  hx_test::TransactionPeer peer_;
  transact_t* client_ = nullptr;
};

// Serves one connection of `pair` (hx_test::CsPair, or any pair with
// server(), client() and close_client()) while `client` runs on a
// transaction over its client end: on a thread of its own the server reads
// each transaction's word and hands it to `serve`, until an answer is
// ZN_TRANS_CLOSE or the client's end raises (caught, so that the peer goes
// on to destroy its transaction). Returns the answers in order. `after`
// sees each answer and `serving` the server's transaction before it
// serves, both on the server's thread.
using WordServer = std::function<int(transact_t*, const std::string& word)>;
template <class Pair>
std::vector<int> serve_words(Pair& pair, const WordServer& serve,
                             const std::function<void(transact_t*)>& client,
                             const std::function<void(int)>& after = {},
                             const std::function<void(transact_t*)>& serving = {}) {
  std::vector<int> results;
  hx_test::TransactionPeer peer(pair.server(), [&](transact_t* t) {
    if (serving) serving(t);
    hx_ex_try([&] {
      for (;;) {
        tr_wait_eoc_x(t, 0);
        char word[ZN_TRANS_WORD_SIZE];
        zn_trans_read_word_x(t, 0, word);
        const int r = serve(t, word);
        results.push_back(r);
        if (after) after(r);
        if (r == ZN_TRANS_CLOSE) return;
      }
    });
  });
  transact_t* t = tr_create(pair.client());
  tr_set_channel_count(t, 32);
  client(t);
  tr_destroy(t);
  pair.close_client();
  peer.join();
  return results;
}

}  // namespace zn_session_testing

#endif
