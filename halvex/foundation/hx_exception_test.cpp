/*
 * Exercises guarded regions end to end: a region pushes a context, a raise unwinds to it, and the
 * id comes back to the caller. The checks read the calling thread's state through _exstate, so
 * those expecting a null context rely on no region being open when the test starts. Failures that
 * would end the process are observed through a throwing assertion handler or in a death test. Ids
 * are compared by address, not by text.
 */
#include "halvex/foundation/hx_exception.h"

#include <string>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_thread.h"

namespace {

const char kTransaction[] = "tr_error: Transaction package error.";
const char kOther[] = "other: Another exception.";

// Counts destructor runs, which a longjmp would have skipped.
struct Tracker {
  // Points outside the object so that the count outlives it.
  int* destroyed;
  ~Tracker() { ++*destroyed; }
};

void raise_through_frames(const char* id, int* destroyed) {
  Tracker t{destroyed};
  // Does not return, so only unwinding can destroy t and raise the count to 1.
  _exrai(id);
}

TEST(ExceptionTest, NormalPassRestoresTheContext) {
  hx_exception_context* before = _exstate()->context;
  EXPECT_EQ(hx_ex_try([] {}), nullptr);
  EXPECT_EQ(_exstate()->context, before);
}

TEST(ExceptionTest, RaiseReachesTheHandlerAndRunsDestructors) {
  int destroyed = 0;
  const char* id = hx_ex_try([&] { raise_through_frames(kTransaction, &destroyed); });
  EXPECT_EQ(id, kTransaction);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(_exstate()->context, nullptr);
  EXPECT_EQ(_exstate()->exception_id, reinterpret_cast<u64>(kTransaction));
}

TEST(ExceptionTest, UnhandledIdPassesToTheOuterContext) {
  bool inner_saw_it = false;
  const char* outer = hx_ex_try([&] {
    const char* inner = hx_ex_try([&] { _exrai(kOther); });
    inner_saw_it = inner == kOther;
    // The inner context is already popped here, so this raise lands in the outer region.
    if (inner != kTransaction) _exrai(inner);  // not ours
  });
  EXPECT_TRUE(inner_saw_it);
  EXPECT_EQ(outer, kOther);
  EXPECT_EQ(_exstate()->context, nullptr);
}

TEST(ExceptionTest, BlockFormHandlesAndReturnsLeaveNoStaleContext) {
  const char* seen = nullptr;
  HX_EX_TRY { _exrai(kTransaction); }
  HX_EX_CATCH(id) { seen = id; }
  HX_EX_END
  EXPECT_EQ(seen, kTransaction);

  auto leaves_early = [] {
    HX_EX_TRY {
      return 1;  // the scope pops itself
    }
    HX_EX_CATCH(id) { (void)id; }
    HX_EX_END
    return 0;
  };
  EXPECT_EQ(leaves_early(), 1);
  EXPECT_EQ(_exstate()->context, nullptr);
}

TEST(ExceptionTest, RaiseWithoutContextIsReportedAsUnhandled) {
  std::string report;
  {
    // The handler throws out of the reporter, which keeps _exrai from ending the test process.
    hx::ScopedAssertionHandler handler(as_throwing_handler);
    try {
      _exrai(kTransaction);
    } catch (const hx::AssertionError& e) {
      report = e.what();
    }
  }
  EXPECT_NE(report.find("_exrai: Unhandled exception."), std::string::npos);
  EXPECT_NE(report.find("Exception desc is : \"tr_error: Transaction package error.\"."),
            std::string::npos);
  EXPECT_NE(report.find("Aborting program after exception error."), std::string::npos);
}

TEST(ExceptionTest, PopChecksTopAndGuardWords) {
  hx_exception_context a{HX_EXCEPTION_MAG1, nullptr, HX_EXCEPTION_MAG2};
  // b sits on top of a; neither is pushed on the thread, as _expop takes the top as an argument.
  hx_exception_context b{HX_EXCEPTION_MAG1, &a, HX_EXCEPTION_MAG2};
  EXPECT_EQ(hx::assertion_message([&] { _expop(&a, nullptr); }), "_expop: Context stack is empty.");
  EXPECT_EQ(hx::assertion_message([&] { _expop(&a, &b); }),
            "_expop: Top of context stack is not the current context.");
  b.mag2 = 0;
  EXPECT_EQ(hx::assertion_message([&] { _expop(&b, &b); }),
            "_expop: Target exception context has been corrupted. This could");
  _expop(&a, &a);
  // Complement of the first guard word: 0xFB8A5D30 becomes 0x0475A2CF.
  EXPECT_EQ(a.mag1, 0x0475A2CFu);
  EXPECT_EQ(a.mag2, 0x260D185Du);
}

TEST(ExceptionTest, CorruptedContextIsReportedOnRaise) {
  std::string report;
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  hx_ex_try([&] {
    _exstate()->context->mag1 = 0;
    // Caught inside the body because hx_ex_try handles hx::Raised only.
    try {
      _exrai(kTransaction);
    } catch (const hx::AssertionError& e) {
      report = e.message();
    }
    // Must be restored before the body ends, since the region's scope then pops this same context.
    _exstate()->context->mag1 = HX_EXCEPTION_MAG1;
  });
  EXPECT_EQ(report, "_exrai: Target exception context has been corrupted. This could");
}

TEST(ExceptionTest, ThreadsRaiseIndependently) {
  struct Result {
    const char* id = nullptr;
  } results[4];
  hx_thread* threads[4];
  for (int i = 0; i < 4; ++i)
    threads[i] = hx_thread_create(
        [](void* p) {
          auto* r = static_cast<Result*>(p);
          r->id = hx_ex_try([] {
            hx_ex_try([] {});  // nested pass on the way
            _exrai(kTransaction);
          });
        },
        &results[i], "raiser_%d", i);
  // The main thread raises at the same time in its own context.
  EXPECT_EQ(hx_ex_try([] { _exrai(kOther); }), kOther);
  // The threads write into results, a local array, so all must be joined before it is read or goes
  // out of scope.
  for (hx_thread* t : threads) hx_thread_join(t);
  for (const Result& r : results) EXPECT_EQ(r.id, kTransaction);
}

}  // namespace

namespace {

// A raise that no context of its thread handles ends the process with the
// report; it never reaches another thread's contexts.
TEST(ExceptionDeathTest, UnhandledRaiseInAThreadEndsTheProcess) {
  // This style runs the death test in a freshly started process, which suits a statement that
  // creates threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        hx_ex_try([] {
          // The join runs inside the main thread's open region, which would swallow the raise if
          // it crossed threads.
          hx_thread_join(
              hx_thread_create([](void*) { _exrai(kTransaction); }, nullptr, "lone_raiser"));
        });
      },
      "_exrai: Unhandled exception");
}

}  // namespace
