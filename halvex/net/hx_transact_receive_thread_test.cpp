// The receive half's threaded mode (run under ThreadSanitizer in CI):
// readers on several channels, the memory wait released by readers,
// destroy during a memory wait, wake, what makes a wait ready.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact_receive.h"
#include "halvex/net/hx_transact_send.h"
#include "halvex/net/hx_transact_test_support.h"

namespace {

using hx_test::CsPair;

// Sends parcels from the server end.
class Sender {
 public:
  explicit Sender(cs_t* cs, bool may_fail = false) : may_fail_(may_fail) {
    transact_send_create(cs, &s_);
  }
  ~Sender() { transact_send_destroy(s_); }
  void send(u16 ch, u32 flags, const std::vector<u8>& data) {
    u64 es = send_parcel(s_, ch, 1, flags, data.data(), u32(data.size()));
    if (!may_fail_) {
      EXPECT_EQ(es, 0u);
    }
    if (es) es_free(es);
  }

 private:
  transact_send_t* s_ = nullptr;
  bool may_fail_;
};

// Reads a channel until its EOC, as a reader thread would.
std::vector<u8> read_channel(transact_receive_t* r, u16 ch) {
  std::vector<u8> out;
  for (;;) {
    u32 txn = 0;
    bool eot = false;
    u64 es = transact_receive_for_channel(r, ch, &txn, &eot);
    if (es) {
      es_free(es);
      break;
    }
    u8 buf[4096];
    u64 n = 0;
    while ((n = transact_receive_read(r, ch, buf, sizeof buf)) > 0)
      out.insert(out.end(), buf, buf + n);
    if (transact_receive_eoc_state(r, ch) && transact_receive_bytes_queued(r, ch) == 0) break;
  }
  return out;
}

class ReceiveThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  }
};

TEST_F(ReceiveThreadTest, ReadersOnSeveralChannels) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  std::vector<std::vector<u8>> got(4);
  std::vector<std::thread> readers;
  for (u16 ch = 0; ch < 4; ch++)
    readers.emplace_back([&, ch] { got[ch] = read_channel(r, u16(ch + 1)); });
  {
    Sender s(pair.server());
    for (int round = 0; round < 50; round++) {
      for (u16 ch = 1; ch <= 4; ch++) s.send(ch, 0, std::vector<u8>(1000 + ch, u8(round)));
    }
    for (u16 ch = 1; ch <= 4; ch++) s.send(ch, PARCEL_FLAG_EOC, {});
  }
  for (std::thread& t : readers) t.join();
  for (u16 ch = 0; ch < 4; ch++) {
    ASSERT_EQ(got[ch].size(), 50u * (1001 + ch));
    EXPECT_EQ(got[ch].back(), 49);
  }
  EXPECT_EQ(transact_receive_memory_in_use(r), 0u);
  transact_receive_destroy(r);
}

// The thread waits for parcel memory; a reader returning blocks lets it go
// on, and the stream arrives whole.
TEST_F(ReceiveThreadTest, MemoryWaitReleasedByReaders) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  transact_receive_set_memory_limit(r, PARCEL_MEMORY_MINIMUM);
  std::thread sender([&] {
    Sender s(pair.server());
    for (int i = 0; i < 200; i++) s.send(1, 0, std::vector<u8>(1000, u8(i)));
    s.send(1, PARCEL_FLAG_EOC, {});
  });
  // Let the thread fill the limit before reading.
  while (transact_receive_memory_in_use(r) < 48 * PARCEL_SMALL_BLOCK) std::this_thread::yield();
  std::vector<u8> got = read_channel(r, 1);
  sender.join();
  ASSERT_EQ(got.size(), 200000u);
  EXPECT_EQ(got[199999], 199);
  transact_receive_destroy(r);
}

// Destroying the receive half while its thread waits for memory returns:
// the wait ends on the stop request.
TEST_F(ReceiveThreadTest, DestroyDuringMemoryWait) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  transact_receive_set_memory_limit(r, PARCEL_MEMORY_MINIMUM);
  {
    Sender s(pair.server());
    for (int i = 0; i < 60; i++) s.send(1, 0, std::vector<u8>(1000, 1));
  }
  // 49 blocks taken: the 50th is what the thread now waits for.
  while (transact_receive_memory_in_use(r) < 49 * PARCEL_SMALL_BLOCK) std::this_thread::yield();
  transact_receive_destroy(r);
}

// The wait for parcel memory ends at the connection's deadline too. The
// thread may still be reading the 50th parcel's header when the deadline
// passes, and then the read ends it; either way the reader gets the
// transaction error instead of waiting for memory nobody frees.
TEST_F(ReceiveThreadTest, MemoryWaitEndsAtTheConnectionDeadline) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  transact_receive_set_memory_limit(r, PARCEL_MEMORY_MINIMUM);
  {
    Sender s(pair.server());
    for (int i = 0; i < 60; i++) s.send(1, 0, std::vector<u8>(1000, 1));
  }
  while (transact_receive_memory_in_use(r) < 49 * PARCEL_SMALL_BLOCK) std::this_thread::yield();
  cs_set_timeout(pair.client(), -1);
  u32 txn = 0;
  bool eot = false;
  u64 es = transact_receive_for_channel(r, 2, &txn, &eot);  // nothing ever comes on 2
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_TRANSACTION);
  const std::string message = es_message(es, 0);
  EXPECT_TRUE(message == "Connection deadline passed while waiting for parcel memory." ||
              message.find("connection terminated") != std::string::npos)
      << message;
  es_free(es);
  transact_receive_destroy(r);
}

// A parcel larger than the whole limit fails at once instead of waiting.
TEST_F(ReceiveThreadTest, BlockLargerThanTheLimitFailsAtOnce) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  transact_receive_set_memory_limit(r, PARCEL_MEMORY_MINIMUM);
  // Nobody reads the rest of this parcel: the sender ends when we close.
  std::thread sender(
      [&] { Sender(pair.server(), true).send(1, 0, std::vector<u8>(PARCEL_MEMORY_MINIMUM, 1)); });
  u32 txn = 0;
  bool eot = false;
  u64 es = transact_receive_for_channel(r, 1, &txn, &eot);  // returns once the thread ended
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_OUT_OF_RESOURCES);
  EXPECT_STREQ(es_message(es, 0), "Out of parcel space.");
  es_free(es);
  transact_receive_destroy(r);
  pair.close_client();
  sender.join();
}

TEST_F(ReceiveThreadTest, WakeReleasesABlockedReader) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  std::thread reader([&] {
    u32 txn = 0;
    bool eot = false;
    u64 es = transact_receive_for_channel(r, 5, &txn, &eot);
    EXPECT_EQ(es, 0u);
    EXPECT_FALSE(eot);
  });
  transact_receive_wake_channel(r, 5);
  reader.join();
  transact_receive_destroy(r);
}

TEST_F(ReceiveThreadTest, EotEndsChannelsAndTheThreadWaitsForTheEnd) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  {
    Sender s(pair.server());
    s.send(3, 0, {1, 2, 3});
    s.send(0, PARCEL_FLAG_EOT, {});
  }
  bool done = false;
  ASSERT_EQ(transact_receive_wait_eoc(r, 9, &done), 0u);
  EXPECT_TRUE(done);
  EXPECT_TRUE(transact_receive_eot_received(r));
  EXPECT_EQ(read_channel(r, 3), (std::vector<u8>{1, 2, 3}));
  transact_receive_end_transaction(r);
  EXPECT_EQ(transact_receive_get_transaction_number(r), 2u);
  transact_receive_destroy(r);
}

// Blocks until the thread has queued the parcel sent on `ch`: a reader's
// channel wait takes nothing and leaves the arrival count alone.
void await_queued(transact_receive_t* r, u16 ch) {
  u32 txn = 0;
  bool eot = false;
  ASSERT_EQ(transact_receive_for_channel(r, ch, &txn, &eot), 0u);
  ASSERT_GT(transact_receive_bytes_queued(r, ch), 0u);
}

// A wait is ready for a parcel that came after the last ready wait, not
// for one still queued from before: a server waiting for one channel must
// block while another channel holds unread data.
enum class QueueState { kEmpty, kOneOldParcel, kOneNewParcel, kParcelArrivesDuringTheWait };

struct WaitCase {
  const char* name;
  QueueState state;
  bool ready;
};

TEST_F(ReceiveThreadTest, WaitIsReadyOnlyForANewParcel) {
  const WaitCase cases[] = {
      {"empty", QueueState::kEmpty, false},
      {"one old parcel", QueueState::kOneOldParcel, false},
      {"one new parcel", QueueState::kOneNewParcel, true},
      {"a parcel arriving during the wait", QueueState::kParcelArrivesDuringTheWait, true},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    CsPair pair;
    transact_receive_t* r = nullptr;
    ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
    Sender s(pair.server());
    bool ready = false;
    if (c.state == QueueState::kOneOldParcel ||
        c.state == QueueState::kParcelArrivesDuringTheWait) {
      // The old parcel: reported by a wait, then left unread on channel 1.
      s.send(1, 0, {1});
      ASSERT_EQ(transact_receive_wait(r, -1, &ready), 0u);
      ASSERT_TRUE(ready);
    }
    if (c.state == QueueState::kOneNewParcel) {
      s.send(2, 0, {2});
      await_queued(r, 2);
    }
    u64 queued_when_ready = 0;
    if (c.state == QueueState::kParcelArrivesDuringTheWait) {
      // The waiter announces itself and waits without limit; only the
      // parcel sent after the announcement can end the wait.
      std::mutex m;
      std::condition_variable cv;
      bool waiting = false;
      std::thread waiter([&] {
        {
          std::lock_guard<std::mutex> lock(m);
          waiting = true;
        }
        cv.notify_one();
        EXPECT_EQ(transact_receive_wait(r, -1, &ready), 0u);
        queued_when_ready = transact_receive_bytes_queued(r, 2);
      });
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return waiting; });
      }
      s.send(2, 0, {2});
      waiter.join();
      EXPECT_EQ(queued_when_ready, 1u);
    } else {
      ASSERT_EQ(transact_receive_wait(r, 0, &ready), 0u);
    }
    EXPECT_EQ(ready, c.ready);
    transact_receive_discard_all(r);
    transact_receive_destroy(r);
  }
}

// A reader that has taken a parcel finds its arrival counted: a wait that
// does not block is ready once for it, and not again (no count left over
// for a parcel already read). The thread counts a parcel before a reader
// can see it; counted after, a reader between the two found the bytes but
// a wait not ready, and a later wait ready for nothing new.
TEST_F(ReceiveThreadTest, AParcelSeenIsAParcelCounted) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  Sender s(pair.server());
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    s.send(1, 0, {u8(round)});
    await_queued(r, 1);
    bool ready = false;
    ASSERT_EQ(transact_receive_wait(r, 0, &ready), 0u);
    EXPECT_TRUE(ready);
    u8 b = 0;
    ASSERT_EQ(transact_receive_read(r, 1, &b, 1), 1u);
    EXPECT_EQ(b, u8(round));
    ASSERT_EQ(transact_receive_wait(r, 0, &ready), 0u);
    EXPECT_FALSE(ready);
    if (::testing::Test::HasFailure()) break;
  }
  transact_receive_discard_all(r);
  transact_receive_destroy(r);
}

// Once the thread has ended (the peer closed), every wait is ready at once
// so the reader collects the error instead of waiting for a parcel that
// cannot come.
TEST_F(ReceiveThreadTest, WaitAfterTheThreadEndedIsReady) {
  CsPair pair;
  transact_receive_t* r = nullptr;
  ASSERT_EQ(transact_receive_create(pair.client(), true, &r), 0u);
  pair.close_server();
  u32 txn = 0;
  bool eot = false;
  u64 es = transact_receive_for_channel(r, 1, &txn, &eot);  // returns once the thread ended
  ASSERT_NE(es, 0u);
  es_free(es);
  for (int round = 0; round < 2; round++) {
    bool ready = false;
    es = transact_receive_wait(r, -1, &ready);
    EXPECT_TRUE(ready);
    if (es) es_free(es);
  }
  transact_receive_destroy(r);
}

}  // namespace
