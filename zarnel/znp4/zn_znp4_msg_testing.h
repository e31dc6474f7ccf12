// Test support for the ZNP4 messages: two transactions over one loopback
// connection driven from one thread (what one side writes and flushes, the
// other reads), raw bytes written by hand, and parsed blocklets to put in
// messages. Header-only, for tests.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_MSG_TESTING_H
#define ZARNEL_ZNP4_ZN_ZNP4_MSG_TESTING_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

namespace zn_znp4_testing {

// Bytes written by hand: big-endian integers appended in order.
class Bytes {
 public:
  Bytes& u8_(u64 v) {
    b_.push_back(static_cast<u8>(v));
    return *this;
  }
  Bytes& u16_(u64 v) { return n(v, 2); }
  Bytes& u32_(u64 v) { return n(v, 4); }
  Bytes& u64_(u64 v) { return n(v, 8); }
  Bytes& raw(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const u8* p, u64 len) {
    b_.insert(b_.end(), p, p + len);
    return *this;
  }
  Bytes& fill(u64 count, u8 value) {
    b_.insert(b_.end(), count, value);
    return *this;
  }
  const std::vector<u8>& get() const { return b_; }
  std::string str() const { return std::string(b_.begin(), b_.end()); }
  u64 size() const { return b_.size(); }

 private:
  Bytes& n(u64 v, int width) {
    for (int i = width - 1; i >= 0; i--) b_.push_back(static_cast<u8>(v >> (8 * i)));
    return *this;
  }
  std::vector<u8> b_;
};

// A marker message written after the one under test: a reader that took
// exactly its message leaves this header next on the channel.
inline constexpr u32 kSentinel = 0x5E47141E;

// Both ends of one connection, each with a transaction, driven from the
// calling thread. `next` ends the current transaction on both sides so the
// next case starts on clean channels.
class Wire {
 public:
  Wire() : pair_("127.0.0.1") {
    sender_ = tr_create(pair_.client());
    receiver_ = tr_create(pair_.server());
    tr_set_channel_count(sender_, 16);
    tr_set_channel_count(receiver_, 16);
  }
  ~Wire() {
    tr_destroy(sender_);
    tr_destroy(receiver_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  transact_t* sender() const { return sender_; }
  transact_t* receiver() const { return receiver_; }

  // Writes bytes on the sender's channel and ends the channel.
  void send_raw(u16 ch, const std::string& bytes) {
    if (!bytes.empty()) {
      ASSERT_EQ(tr_write(sender_, ch, bytes.data(), bytes.size()), 0u);
    }
    ASSERT_EQ(tr_send_eoc(sender_, ch), 0u);
  }
  // Writes the sentinel header and ends the channel.
  void seal(u16 ch) {
    const std::string s = Bytes().u32_(kSentinel).u32_(0).str();
    send_raw(ch, s);
  }
  // Everything the receiver's channel holds once the sender ended it.
  std::string drain(u16 ch) {
    EXPECT_EQ(tr_wait_eoc(receiver_, ch), 0u);
    u64 n = 0;
    void* data = nullptr;
    const char* id = hx_ex_try([&] { data = tr_read_available_x(receiver_, ch, &n); });
    EXPECT_EQ(id, nullptr);
    std::string out(static_cast<char*>(data), n);
    if (data) mb_free(data);
    return out;
  }
  // True when the sentinel is next on the receiver's channel.
  bool sentinel_next(u16 ch) {
    u8 b[8];
    bool complete = false;
    u64 count = 0;
    const u64 es = tr_read_exact(receiver_, ch, b, 8, &complete, &count);
    if (es) es_free(es);
    return es == 0 && complete &&
           (u32{b[0]} << 24 | u32{b[1]} << 16 | u32{b[2]} << 8 | b[3]) == kSentinel;
  }
  void next() {
    u64 es = tr_send_eot(sender_);
    if (es == 0) es = tr_send_eot(receiver_);
    if (es == 0) es = tr_wait_eot(sender_);
    if (es == 0) es = tr_wait_eot(receiver_);
    ASSERT_EQ(es, 0u);
    hx_ex_try([&] {
      tr_discard_input_x(sender_);
      tr_discard_input_x(receiver_);
    });
    ASSERT_EQ(tr_end(sender_), 0u);
    ASSERT_EQ(tr_end(receiver_), 0u);
  }

 private:
  hx_test::CsPair pair_;
  transact_t* sender_;
  transact_t* receiver_;
};

// A 16-byte hash whose bytes start at `seed`.
inline std::vector<u8> hash16(u8 seed) {
  std::vector<u8> h(16);
  for (u8 i = 0; i < 16; i++) h[i] = static_cast<u8>(seed + i);
  return h;
}

// A valid plain data blocklet.
inline zn_parsed_blocklet data_blocklet(u8 seed, u64 length, u32 cluster, u64 width = 16) {
  std::vector<u8> h(width);
  for (u64 i = 0; i < width; i++) h[i] = static_cast<u8>(seed + i);
  zn_parsed_blocklet b;
  zn_parsed_blocklet_initialise_checked(&b, nullptr, length, 0, length, length, 0, cluster, 0,
                                        h.data(), width);
  return b;
}

}  // namespace zn_znp4_testing

#endif
