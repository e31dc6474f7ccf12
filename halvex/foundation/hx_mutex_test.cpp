// The named mutex: exclusion across threads, misuse reports, names.
#include "halvex/foundation/hx_mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

TEST(Mutex, ExcludesOtherThreads) {
  hx_mutex* m = hx_mutex_create("counter", false, HX_MUTEX_NO_LEVEL);
  // A plain integer, so lost increments would show as a total below 4 * 20000 = 80000.
  u64 counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        hx_mutex_lock(m);
        ++counter;
        hx_mutex_unlock(m);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000u);
  hx_mutex_destroy(m);
}

TEST(Mutex, TrylockOnAHeldMutexFailsAtOnce) {
  // The caller provides the storage here, so init and finalise take the place of create and
  // destroy.
  hx_mutex m;
  hx_mutex_init(&m, "held", HX_MUTEX_NO_LEVEL);
  ASSERT_TRUE(hx_mutex_trylock(&m));
  // Starts as true so that the expectation holds only if the other thread ran and its try failed.
  bool taken = true;
  std::thread other([&] { taken = hx_mutex_trylock(&m); });
  other.join();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(hx_mutex_trylock(&m));  // the holder itself: EDEADLK, no lock
  hx_mutex_unlock(&m);
  hx_mutex_finalise(&m);
}

// Runs each misuse with a named and an unnamed mutex; the unnamed one must print "(null)". On
// Linux errno 35 is EDEADLK, for a relock by the holder, and errno 1 is EPERM, for an unlock by a
// thread that does not hold the mutex.
TEST(Mutex, MisuseIsReportedWithTheName) {
  struct Case {
    const char* name;
    const char* relock;
    const char* foreign_unlock;
  } cases[] = {
      {"journal", "Deadlock detected in mutex journal (errno=35).",
       "Error unlocking mutex journal (errno=1)."},
      {nullptr, "Deadlock detected in mutex (null) (errno=35).",
       "Error unlocking mutex (null) (errno=1)."},
  };
  for (const Case& c : cases) {
    hx_mutex* m = hx_mutex_create(c.name, false, HX_MUTEX_NO_LEVEL);
    // Compares pointers, not text: the mutex keeps the caller's pointer, and a NULL name stays
    // NULL.
    EXPECT_EQ(hx_mutex_get_name(m), c.name);
    hx_mutex_lock(m);
    // The refused relock leaves the mutex held once, so a single unlock below releases it.
    EXPECT_EQ(hx::assertion_message([&] { hx_mutex_lock(m); }), c.relock);
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer reports the misuse itself
    std::string unlock_message;
    // The assertion is caught inside the thread that makes the foreign unlock; the string carries
    // the message out and is read after join().
    std::thread other([&] { unlock_message = hx::assertion_message([&] { hx_mutex_unlock(m); }); });
    other.join();
    EXPECT_EQ(unlock_message, c.foreign_unlock);
    hx_mutex_unlock(m);
    // Now nobody holds the mutex, and unlocking it gives the same error as unlocking another
    // thread's.
    EXPECT_EQ(hx::assertion_message([&] { hx_mutex_unlock(m); }), c.foreign_unlock);
#else
    hx_mutex_unlock(m);
#endif
    hx_mutex_destroy(m);
  }
}

TEST(Mutex, NamesOwnedAndBorrowed) {
  // The baseline for the leak checks: each destroy below has to bring the block count back to this
  // number.
  const u64 blocks = mb_get_block_count(nullptr);
  hx_mutex* m = hx_mutex_create_printf(HX_MUTEX_NO_LEVEL, "pool %d of %s", 3, "store");
  EXPECT_STREQ(hx_mutex_get_name(m), "pool 3 of store");
  EXPECT_EQ(mb_get_block_count(nullptr), blocks + 2);  // the object and its name
  // The name's block is exactly as long as the text: 15 characters and the terminator, 16 bytes.
  EXPECT_EQ(mb_get_usable_size(hx_mutex_get_name(m)), sizeof "pool 3 of store");
  hx_mutex_destroy(m);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);

  // An array on the stack, which the allocator does not own; with false as the second argument,
  // destroy must leave it alone.
  char borrowed[] = "caller's name";
  m = hx_mutex_create(borrowed, false, 12);
  EXPECT_EQ(hx_mutex_get_name(m), borrowed);
  hx_mutex_destroy(m);
  EXPECT_STREQ(borrowed, "caller's name");

  // With true the mutex takes over the duplicated string, and destroy frees it along with the
  // object.
  m = hx_mutex_create(mb_strdup("owned"), true, 12);
  hx_mutex_destroy(m);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
}

TEST(Mutex, GuardWordsEndWithFinalise) {
  hx_mutex m;
  hx_mutex_init(&m, "embedded", HX_MUTEX_NO_LEVEL);
  EXPECT_TRUE(hx_mutex_is_valid(&m));
  hx_mutex_finalise(&m);
  EXPECT_FALSE(hx_mutex_is_valid(&m));
  // The complement of 0xBBF47218, the number under which the object table lists "mutex". The words
  // can still be read because the storage is a local variable.
  EXPECT_EQ(m.mag1, 0x440B8DE7u);
  EXPECT_EQ(m.mag2, 0x3C0B1D2Cu);
  EXPECT_FALSE(hx_mutex_is_valid(nullptr));
}

TEST(Mutex, DumpLine) {
  // Zeroed because the dump appends to the text already in the buffer.
  char text[AS_TEXT_SIZE] = {};
  hx_mutex m;
  hx_mutex_init(&m, nullptr, HX_MUTEX_NO_LEVEL);
  hx_mutex_ot_dump(&m, text);
  EXPECT_STREQ(text, "   \"(null)\"\n");
  hx_mutex_finalise(&m);
}

TEST(Mutex, PackageCount) {
  // Expects a count of 0 at the start, so it depends on no package initialise being outstanding in
  // the process.
  EXPECT_EQ(hx::assertion_message([] { hx_mutex_package_finalise(); }),
            "Mutex pkg init unmatched with finalise.");
  EXPECT_TRUE(hx_mutex_package_initialise());
  EXPECT_TRUE(hx_mutex_package_initialise());
  // Two initialise calls need two finalise calls; the third one below has no partner and is
  // reported.
  hx_mutex_package_finalise();
  hx_mutex_package_finalise();
  EXPECT_EQ(hx::assertion_message([] { hx_mutex_package_finalise(); }),
            "Mutex pkg init unmatched with finalise.");
}

TEST(MutexClass, FormatsItsNameAndLocks) {
  hx::Mutex mutex(HX_MUTEX_NO_LEVEL, "kvparam %s mutex", "parameters");
  EXPECT_STREQ(mutex.name(), "kvparam parameters mutex");
  // The class keeps no second copy of the name: both calls return the same pointer.
  EXPECT_EQ(hx_mutex_get_name(mutex.get()), mutex.name());
  {
    std::lock_guard<hx::Mutex> hold(mutex);
    // The holder's own try returns false instead of reporting a deadlock as a plain lock would.
    EXPECT_FALSE(mutex.try_lock());
  }
  // Succeeds because the guard released the mutex at the end of its scope. No guard covers this
  // lock, so it is released by hand before the mutex is destroyed.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
