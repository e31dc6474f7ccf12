/*
 * Runs library threads, exception records, keys, package counting and hx::ThreadWrap against real
 * POSIX threads. Many tests pass observe an Observed on the test's own stack; the thread fills it,
 * and the test reads it only after hx_thread_join, which orders the accesses and keeps the object
 * alive long enough. Expected assertions are captured with hx::assertion_message and compared by
 * text. The calling thread's exception record and the package count outlive a single test, so
 * tests that touch them set or balance them themselves.
 */
#include "halvex/foundation/hx_thread.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_thread_wrap.h"

namespace {

// What a thread saw of itself.
struct Observed {
  // PR_GET_NAME writes up to 16 bytes with the terminator, so one byte is spare.
  char kernel_name[17] = {};
  size_t stack_size = 0;
  // Kept only to compare addresses; the record itself is gone once the thread has ended.
  hx_exception_state* state = nullptr;
  hx_exception_context* context = nullptr;
};

void observe(void* arg) {
  Observed* o = static_cast<Observed*>(arg);
  prctl(PR_GET_NAME, o->kernel_name, 0, 0, 0);
  pthread_attr_t attr;
  // Reports the attributes of the running thread, so the stack size is the one really in use and
  // not the one requested.
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &o->stack_size);
  pthread_attr_destroy(&attr);
  o->state = hx_thread_get_exception_state();
  // Copied while the thread is alive, because its record cannot be read after the join.
  o->context = o->state->context;
  // Leaves through pthread_exit, so each thread using this body also tests the unwinding through
  // start_routine.
  hx_thread_exit();
}

TEST(ThreadTest, NamesAreCutToFifteenCharactersAndGivenToTheKernel) {
  struct Case {
    const char* format;
    const char* name;
  } cases[] = {
      {"blocklet_extractor", "blocklet_extrac"},
      {"abcdefghijABCDEFGHIJ", "abcdefghijABCDE"},
      {"short", "short"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    Observed o;
    // The names go through "%s" as data, so they are never read as formats themselves.
    hx_thread* t = c.format ? hx_thread_create(observe, &o, "%s", c.format)
                            : hx_thread_create(observe, &o, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(hx_thread_get_name(t), c.name);
    hx_thread_join(t);
    if (c.format) {
      EXPECT_STREQ(o.kernel_name, c.name);
    }
  }
}

TEST(ThreadTest, NameFormatTakesArguments) {
  Observed o;
  hx_thread* t = hx_thread_create(observe, &o, "worker_%d", 7);
  EXPECT_STREQ(hx_thread_get_name(t), "worker_7");
  hx_thread_join(t);
}

TEST(ThreadTest, IllegalNameCharactersAssert) {
  // Each name holds one illegal character, a hyphen or a space, within the first 15.
  for (const char* name : {"index-load", "two words"}) {
    Observed o;
    EXPECT_EQ(hx::assertion_message([&] { hx_thread_create(observe, &o, "%s", name); }),
              std::string("Illegal characters in thread name: '") + name + "'.");
  }
}

// The C library may hand a thread a cached stack larger than asked for, so
// the size is a lower bound.
TEST(ThreadTest, StackSizeIsApplied) {
  Observed o;
  hx_thread* d = hx_thread_create(observe, &o, "default_stack");
  ASSERT_NE(d, nullptr);
  hx_thread_join(d);
  EXPECT_GE(o.stack_size, HX_THREAD_DEFAULT_STACK);

  // 4 MiB is eight times the default, so a size that was ignored would normally show.
  hx_thread* t = hx_thread_create_with_stack(4 * 1024 * 1024, observe, &o, "big_stack");
  ASSERT_NE(t, nullptr);
  hx_thread_join(t);
  EXPECT_GE(o.stack_size, 4u * 1024u * 1024u);
}

TEST(ThreadTest, RefusedStackSizeGivesNull) {
  Observed o;
  // 16 bytes is below the system's minimum, so pthread_attr_setstacksize refuses and no thread is
  // started.
  EXPECT_EQ(hx_thread_create_with_stack(16, observe, &o, "tiny"), nullptr);
}

TEST(ThreadTest, JoinedThreadFailsItsCheck) {
  // A local object with an inverted marker plays the joined thread, since a really joined one is
  // freed and must not be read.
  hx_thread stale{};
  stale.mag1 = ~HX_THREAD_MAG1;
  EXPECT_EQ(hx::assertion_message([&] { hx_thread_check(&stale); }), "Mag1 failed.");
  EXPECT_EQ(hx::assertion_message([] { hx_thread_check(nullptr); }), "Thread is NULL!");
}

TEST(ThreadTest, PriorityLevelAboveTwoAsserts) {
  Observed o;
  hx_thread* t = hx_thread_create(observe, &o, "prio");
  // 3 is the first level out of range. The call returns before it looks at the thread.
  EXPECT_EQ(hx::assertion_message([&] { hx_thread_set_priority(t, 3); }),
            "Unknown thread priority.");
  // The body may have ended already, but the thread is not yet joined, so its id is still valid.
  hx_thread_set_priority(t, 1);  // refusals of the system are ignored
  hx_thread_join(t);
}

TEST(ThreadTest, EveryThreadHasItsOwnExceptionState) {
  // The main thread sits inside a guarded region while the thread starts.
  hx::ExceptionScope scope;
  hx_exception_state* mine = hx_thread_get_exception_state();
  ASSERT_NE(mine->context, nullptr);
  Observed o;
  hx_thread_join(hx_thread_create(observe, &o, "fresh_state"));
  // Both records were alive at the same time, so equal addresses would mean a shared record.
  EXPECT_NE(o.state, mine);
  EXPECT_EQ(o.context, nullptr);
}

TEST(ThreadTest, AttachTwiceKeepsTheRecordDetachWithoutOneDoesNothing) {
  hx_thread_attach_exception_state();
  hx_exception_state* s = hx_thread_get_exception_state();
  // A value attach would reset to 0, so finding 42 afterwards shows that the second attach changed
  // nothing.
  s->exception_id = 42;
  hx_thread_attach_exception_state();
  EXPECT_EQ(hx_thread_get_exception_state()->exception_id, 42u);
  hx_thread_detach_exception_state();
  hx_thread_detach_exception_state();
  // s still points at this thread's storage, which lasts as long as the thread; detaching only
  // inverts the markers.
  EXPECT_EQ(s->mag1, ~HX_EXCEPTION_STATE_MAG1);
  EXPECT_EQ(hx_thread_get_exception_state()->exception_id, 0u);  // fresh again
}

TEST(ThreadTest, HasExceptionStateAttachesNothing) {
  hx_thread_detach_exception_state();
  EXPECT_FALSE(hx_thread_has_exception_state());
  // Asked twice, because a first query that attached a record would make the second return true.
  EXPECT_FALSE(hx_thread_has_exception_state());
  hx_thread_attach_exception_state();
  EXPECT_TRUE(hx_thread_has_exception_state());
  hx_thread_detach_exception_state();
  EXPECT_FALSE(hx_thread_has_exception_state());
}

TEST(ThreadTest, KeysHoldPerThreadValues) {
  hx_thread_key* k = hx_thread_key_create(nullptr);
  EXPECT_EQ(hx_thread_key_get(k), nullptr);
  int here = 1;
  hx_thread_key_set(k, &here);
  struct Arg {
    hx_thread_key* k;
    // seen starts non-null, so NULL after the join proves that the thread read the key and found
    // no value of its own.
    void* seen;
  } arg{k, &here};
  // This body returns normally, so it takes start_routine's ordinary return path and not
  // hx_thread_exit.
  hx_thread_join(hx_thread_create(
      [](void* p) { static_cast<Arg*>(p)->seen = hx_thread_key_get(static_cast<Arg*>(p)->k); },
      &arg, "key_reader"));
  EXPECT_EQ(arg.seen, nullptr);
  EXPECT_EQ(hx_thread_key_get(k), &here);
  hx_thread_key_delete(k);
  EXPECT_EQ(hx::assertion_message([] { hx_thread_key_create([](void*) {}); }),
            "Destructor function pointer not implemented.");
  EXPECT_EQ(hx::assertion_message([] { hx_thread_key_get(nullptr); }),
            "Key is NULL! Please check thread package initialization.");
}

TEST(ThreadTest, PackageRecordsMainThreadAndCountsInitialisations) {
  hx_thread_package_initialise();
  hx_thread_package_initialise();
  EXPECT_TRUE(hx_thread_is_main());
  // Starts true, so false can only come from the thread's answer.
  std::atomic<bool> other_is_main{true};
  hx_thread_join(
      hx_thread_create([](void* p) { *static_cast<std::atomic<bool>*>(p) = hx_thread_is_main(); },
                       &other_is_main, "not_main"));
  EXPECT_FALSE(other_is_main);
  hx_thread_package_finalise();
  hx_thread_package_finalise();
  // The two finalises matched the two initialisations, so the count is back at 0 and a third has
  // nothing to undo.
  EXPECT_EQ(hx::assertion_message([] { hx_thread_package_finalise(); }),
            "Thread pkg init unmatched with finalise.");
}

TEST(ThreadTest, OnceRunsOnce) {
  // Static, because a lambda passed as a plain function pointer cannot capture a local.
  static int runs = 0;
  pthread_once_t once = PTHREAD_ONCE_INIT;
  hx_thread_once(&once, [] { ++runs; });
  hx_thread_once(&once, [] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(hx::assertion_message([] { hx_thread_once(nullptr, [] {}); }), "NULL");
}

// ------------------------------------------------------------ ThreadWrap

class Counter : public hx::IRunnable {
 public:
  void run() override { ++runs; }
  std::atomic<int> runs{0};
};

TEST(ThreadWrapTest, StartJoinAndDoubleJoin) {
  Counter body;
  hx::ThreadWrap wrap(&body, "index_load");
  wrap.start();
  // Holds even if run() has already finished: the wrapper counts as started until join clears its
  // handle.
  EXPECT_EQ(hx::assertion_message([&] { wrap.start(); }), "Thread already started.");
  wrap.join();
  EXPECT_EQ(body.runs, 1);
  EXPECT_EQ(hx::assertion_message([&] { wrap.join(); }), "Thread already joined.");
}

TEST(ThreadWrapTest, DestructorJoinsARunningThread) {
  // Declared outside the block so that it outlives the wrapper, whose destructor waits for run().
  Counter body;
  {
    hx::ThreadWrap wrap(&body, "blocklet_extractor");
    wrap.start();
  }
  EXPECT_EQ(body.runs, 1);
}

TEST(ThreadWrapTest, RefusedStartThrowsErrorStack) {
  Counter body;
  hx::ThreadWrap wrap(&body, "no_stack", 16);
  u64 es = 0;
  try {
    wrap.start();
  } catch (hx::ErrorStack& e) {
    // Taken out of the exception so that the stack can be examined after the handler and freed at
    // the end.
    es = e.take();
  }
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 50010u);
  EXPECT_STREQ(es_text(es, 2),
               "Internal reference #0CC8BA33.\n-\nOut of memory or other system "
               "resources.\n-\nError launching thread.");
  es_free(es);
}

}  // namespace
