/*
 * Drives the entry frame through public mivo2_ calls and checks what a caller can observe: the
 * returned code, the message text, the trace file and the state left behind. Each test begins with
 * the API uninitialised and a scratch directory of its own, initialises as its case needs, and
 * leaves the fixture to finalise whatever is still running. State that lasts for the whole process
 * (the internal-error state, the assertion callback slot, an abort) is only reached inside
 * EXPECT_EXIT children, which report through their exit status and stderr. Tests that read a trace
 * set the environment variable before initialising, because it is read once at that point.
 */
#include "zarnel/api/mivo2_frame.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_thread.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_library.h"
#include "zarnel/filter/zn_filter_registrar.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using mivo2_testing::Message;
using mivo2_testing::read_lines;

namespace {

// Puts the process-wide state (API, planted failure stage, trace variable) back to a known start
// around each test. A test may therefore end with the API still initialised, or stop at a fatal
// assertion, without upsetting the next one.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("MIVO2_API_DEBUG_FILE");
    mivo2_testing_fail_stage(0);
    // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string.
    std::string pattern = test_scratch::path("mivo2-frame-XXXXXX");
    dir_ = mkdtemp(pattern.data());
    // A test that inherits a running API stops here, instead of failing later with misleading
    // codes.
    ASSERT_EQ(mivo2_is_initialized(), MIVO2_ERROR_NOT_INITIALIZED);
  }
  void TearDown() override {
    // A fatal assertion may have ended the test while a stage was still planted, so it is cleared
    // here too.
    mivo2_testing_fail_stage(0);
    // Finalising comes before the directory is removed: with tracing on it still writes its ENTER
    // and RETURN lines to a file in there.
    mivo2_testing::finalise_if_initialised();
    unsetenv("MIVO2_API_DEBUG_FILE");
    fs::remove_all(dir_);
  }
  // Only sets the variable and returns the path; the file itself appears when the API is
  // initialised. Call it before mivo2_initialize, since a later change has no effect until the
  // next initialisation.
  std::string trace_on() {
    const std::string path = dir_ + "/trace.txt";
    setenv("MIVO2_API_DEBUG_FILE", path.c_str(), 1);
    return path;
  }
  std::string dir_;
};

// Runs the representative entries and reports code and message of each.
struct Outcome {
  // Zero is success, as in the entries' own results.
  mivo2_error_t code;
  std::string message;
};

// Both calls that take a message are given a NULL output pointer on purpose. Uninitialised they
// are refused by the entry check; initialised they pass it and fail their argument check. One
// sequence thus shows both refusals, and no tag is created that would need destroying.
std::vector<Outcome> run_entries() {
  std::vector<Outcome> out;
  Message m;
  // This entry has no message parameter, so its text stays empty.
  out.push_back({mivo2_is_initialized(), ""});
  mivo2_error_t rc = mivo2_tag_create(nullptr, 4, m.out());
  out.push_back({rc, m.str()});
  rc = mivo2_get_file_mtime("/", nullptr, m.out());
  out.push_back({rc, m.str()});
  return out;
}

TEST_F(Frame, EntriesAgainstTheStates) {
  // Tracing is requested before the uninitialised calls, so the missing file checked below shows
  // that refusals write nothing, not merely that tracing was off.
  const std::string trace = trace_on();
  // Uninitialised: refused by the entry check, nothing traced.
  std::vector<Outcome> before = run_entries();
  EXPECT_EQ(before[0].code, MIVO2_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(before[1].code, MIVO2_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(before[1].message, "mivo2_tag_create() called when API uninitialized.");
  EXPECT_EQ(before[2].message, "mivo2_get_file_mtime() called when API uninitialized.");
  EXPECT_STREQ(mivo2_get_version_string(), "API uninitialized");
  Message m;
  EXPECT_EQ(mivo2_finalize(m.out()), MIVO2_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(m.str(), "mivo2_finalize() called when API uninitialized.");
  EXPECT_FALSE(fs::exists(trace));

  // Initialised: the entries run and are traced.
  ASSERT_EQ(mivo2_initialize("FRAME", m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(m.p, nullptr);
  std::vector<Outcome> during = run_entries();
  EXPECT_EQ(during[0].code, MIVO2_SUCCESS);
  EXPECT_EQ(during[1].code, MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(during[1].message, "mivo2_tag_create() failed: Parameter \"p_tag\" is NULL.");
  EXPECT_EQ(during[2].code, MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(during[2].message, "p_mtime must not be NULL.");
  // rfind with position 0 can match only at the start, so it works as a prefix test: 0 when the
  // text begins with "FRAME ", npos otherwise.
  EXPECT_EQ(std::string(mivo2_get_version_string()).rfind("FRAME ", 0), 0u);
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(m.p, nullptr);

  const std::vector<std::string> lines = read_lines(trace);
  // Four entries with two lines each: initialise, tag create, file mtime, finalise.
  // mivo2_is_initialized and mivo2_get_version_string were also called in between and leave no
  // line.
  ASSERT_EQ(lines.size(), 8u);
  const std::regex enter(R"(^\d+:\d+:(\w+)<-ENTER$)");
  // The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain R"( literal. The captures are entry name, result
  // text and hex digits.
  const std::regex ret(R"re(^\d+:\d+:(\w+)->RETURN:"([^"]*)"\(0x([0-9A-F]{7,})\)$)re");
  // A NULL second column marks an ENTER line and selects the regex in the loop. The fourth row,
  // for example, accepts a line ending in mivo2_tag_create->RETURN:"Invalid argument"(0x8853DB5).
  const char* expected[][3] = {
      {"mivo2_initialize", nullptr, nullptr},
      {"mivo2_initialize", "Success", "0000000"},
      {"mivo2_tag_create", nullptr, nullptr},
      {"mivo2_tag_create", "Invalid argument", "8853DB5"},
      {"mivo2_get_file_mtime", nullptr, nullptr},
      {"mivo2_get_file_mtime", "Invalid argument", "8853DB5"},
      {"mivo2_finalize", nullptr, nullptr},
      {"mivo2_finalize", "Success", "0000000"},
  };
  for (u64 i = 0; i < lines.size(); i++) {
    std::smatch match;
    if (expected[i][1] == nullptr) {
      ASSERT_TRUE(std::regex_match(lines[i], match, enter)) << lines[i];
      EXPECT_EQ(match[1], expected[i][0]);
    } else {
      ASSERT_TRUE(std::regex_match(lines[i], match, ret)) << lines[i];
      EXPECT_EQ(match[1], expected[i][0]);
      EXPECT_EQ(match[2], expected[i][1]);
      EXPECT_EQ(match[3], expected[i][2]);
    }
  }
}

// The internal-error state is permanent, so it is reached in a child.
TEST_F(Frame, AfterAnInternalErrorEveryEntryIsRefused) {
  // The child inherits the variable and the path. Its trace must hold three lines: ENTER and
  // RETURN of the good initialise, then a lone RETURN from the refused one. Exit status 2 means
  // the setup failed, 1 that a check did not hold.
  const std::string trace = trace_on();
  EXPECT_EXIT(
      {
        Message m;
        if (mivo2_initialize("FRAME", m.out()) != 0) _exit(2);
        mivo2_set_assertion_callback(
            [](void*, int) {
              // A callback that returns lets the handler go on to abort the process. Throwing
              // leaves the handler instead, so the child survives to try the entries afterwards.
              as_clear_recursion_flag();
              throw 1;
            },
            nullptr, 0);
        try {
          HX_FAIL("Planted failure.");
        } catch (int) {
        }
        const std::string refused =
            "() called when a previous MIVO API call caused an internal error or assertion "
            "failure.";
        bool ok = mivo2_is_initialized() == MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR;
        ok = ok && mivo2_tag_create(nullptr, 1, m.out()) == MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR &&
             m.str() == "mivo2_tag_create" + refused;
        ok = ok && mivo2_finalize(m.out()) == MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR &&
             m.str() == "mivo2_finalize" + refused;
        ok = ok && mivo2_initialize("AGAIN", m.out()) == MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR &&
             m.str() == "mivo2_initialize" + refused;
        // The version text is still built.
        ok = ok && std::string(mivo2_get_version_string()).rfind("AGAIN ", 0) == 0;
        // Refusals write no lines; the refused initialise writes its RETURN.
        const std::vector<std::string> lines = read_lines(trace);
        ok = ok && lines.size() == 3 &&
             lines[2].find(
                 "mivo2_initialize->RETURN:\"Previous "
                 "internal error\"(0x899674A)") != std::string::npos;
        std::fprintf(stderr, ok ? "all refused\n" : "mismatch\n");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "all refused");
}

// The frame is opened before the assertion, so the entry check has already passed and only
// finish() can notice it. Handed MIVO2_SUCCESS, finish() must return the internal error code
// instead.
TEST_F(Frame, AWorkInProgressReturnsInternalErrorAfterAnAssertion) {
  EXPECT_EXIT(
      {
        Message m;
        if (mivo2_initialize(nullptr, m.out()) != 0) _exit(2);
        mivo2_set_assertion_callback(
            [](void*, int) {
              as_clear_recursion_flag();
              throw 1;
            },
            nullptr, 0);
        mivo2_error_t rc = 0;
        {
          mivo2_frame frame("mivo2_test_entry", nullptr);
          try {
            // The callback's throw arrives here as an int, and catching it lets the entry carry on
            // to finish() as though its work had succeeded.
            HX_FAIL("Planted failure.");
          } catch (int) {
          }
          rc = frame.finish(MIVO2_SUCCESS);
        }
        std::fprintf(stderr, "rc=0x%X\n", rc);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "rc=0xEF751E4");
}

// A frame may take away only the exception state it attached itself. Each round runs on a new
// thread, so whether a state exists beforehand depends on `brought` alone. The call is one that
// fails its argument check, so the rule is tested on the refusal path.
TEST_F(Frame, TheThreadKeepsAnExceptionStateItBrought) {
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  for (bool brought : {false, true}) {
    std::thread([&] {
      if (brought) hx_thread_attach_exception_state();
      EXPECT_EQ(mivo2_get_file_mtime("/", nullptr, nullptr), MIVO2_ERROR_INVALID_ARGUMENT);
      // Without a state before the call there must be none after it; one brought along must still
      // be there.
      EXPECT_EQ(hx_thread_has_exception_state(), brought);
    }).join();
  }
}

// ------------------------------------------------------------ trace file

TEST_F(Frame, TraceNamesThatWriteNothing) {
  // An empty name and one starting with "-" both turn tracing off, while initialising still
  // succeeds.
  for (const char* name : {"", "-trace.txt"}) {
    setenv("MIVO2_API_DEBUG_FILE", name, 1);
    const fs::path cwd = fs::current_path();
    // A relative name would be created in the working directory, so the test moves into the empty
    // scratch directory, where any file would show. It moves back before TearDown deletes that
    // directory.
    fs::current_path(dir_);
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir_)) << "name '" << name << "'";
  }
}

// The link points at an existing empty file, so a size still 0 afterwards shows that no line was
// written through it. The refusal costs only the trace: initialise and finalise succeed.
TEST_F(Frame, TraceRefusesASymbolicLink) {
  const std::string target = dir_ + "/target.txt";
  std::ofstream(target) << "";
  const std::string link = dir_ + "/link.txt";
  fs::create_symlink(target, link);
  setenv("MIVO2_API_DEBUG_FILE", link.c_str(), 1);
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(Frame, TraceRefusesAnythingButARegularFile) {
  setenv("MIVO2_API_DEBUG_FILE", dir_.c_str(), 1);  // a directory
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Frame, TraceFileIsNewWithMode0600AndReadOncePerInitialisation) {
  const std::string trace = trace_on();
  // With the umask at 0 the mode seen is the one the file was created with. Under a umask of 077,
  // a file created as 0666 would also show 0600 and hide the difference. The umask belongs to the
  // whole process, so it is restored right after the call.
  const mode_t old = umask(0);
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A change of the variable takes effect at the next initialisation.
  const std::string second = dir_ + "/second.txt";
  setenv("MIVO2_API_DEBUG_FILE", second.c_str(), 1);
  EXPECT_EQ(mivo2_get_file_mtime(nullptr, nullptr, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  // Initialise, file mtime and finalise at two lines each: the calls made after the variable
  // changed still went to the first file.
  EXPECT_EQ(read_lines(trace).size(), 6u);
  EXPECT_FALSE(fs::exists(second));
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  // Only the second initialise and finalise, two lines each.
  EXPECT_EQ(read_lines(second).size(), 4u);
}

TEST_F(Frame, FourThreadsAppendWholeLines) {
  const std::string trace = trace_on();
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < kCalls; i++) mivo2_get_file_mtime("/", nullptr, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  const std::vector<std::string> lines = read_lines(trace);
  // Two lines each for initialise and finalise, plus two for each of 4 * 200 calls: 4 + 1600 =
  // 1604. A lost line changes the count; lines run together fail the full match below.
  ASSERT_EQ(lines.size(), 4u + 4 * 2 * kCalls);
  const std::regex whole(R"re(^\d+:\d+:mivo2_\w+(<-ENTER|->RETURN:"[^"]*"\(0x[0-9A-F]{7}\))$)re");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// ------------------------------------------------------------ life cycle

TEST_F(Frame, AFailureAtEachStageLeavesTheApiUninitialised) {
  // Plants a failure at one initialisation stage at a time and checks that the stages already done
  // are undone. The stage numbers are those of mivo2_testing_fail_stage.
  const struct {
    u32 stage;
    mivo2_error_t code;
    const char* message;  // a prefix; NULL: no message
  } cases[] = {
      {1, MIVO2_ERROR_INITIALIZATION,
       "mivo2_initialize() failed: Failed to initialize Halvex C library."},
      {2, MIVO2_ERROR_INITIALIZATION, "mivo2_initialize() failed: "},
      {3, MIVO2_ERROR_OUT_OF_RESOURCES, "mivo2_initialize() failed: "},
      {4, MIVO2_ERROR_INITIALIZATION, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    mivo2_testing_fail_stage(c.stage);
    Message m;
    EXPECT_EQ(mivo2_initialize(nullptr, m.out()), c.code);
    // The last stage reports through its code alone, so the message pointer must stay NULL.
    if (c.message == nullptr) {
      EXPECT_EQ(m.p, nullptr);
    } else {
      EXPECT_EQ(m.str().rfind(c.message, 0), 0u) << m.str();
    }
    EXPECT_EQ(mivo2_is_initialized(), MIVO2_ERROR_NOT_INITIALIZED);
    // The libraries beneath must be down as well, not just the API's own state.
    EXPECT_FALSE(hxlib_is_initialised());
    EXPECT_FALSE(zn_library_is_initialised());
    mivo2_testing_fail_stage(0);
    // A full cycle after every failure shows that nothing left over blocks a later start.
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  }
}

TEST_F(Frame, InitialiseFinaliseInitialise) {
  Message m;
  ASSERT_EQ(mivo2_initialize("FIRST", m.out()), MIVO2_SUCCESS);
  const std::string first = mivo2_get_version_string();
  EXPECT_TRUE(ot_is_registered(ZN_KIND_CREDENTIAL));
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  EXPECT_FALSE(hxlib_is_initialised());
  ASSERT_EQ(mivo2_initialize("SECOND", m.out()), MIVO2_SUCCESS);
  EXPECT_TRUE(ot_is_registered(ZN_KIND_CREDENTIAL));
  // The kinds are registered again by the second initialise, which must not count them as
  // duplicates.
  EXPECT_EQ(ot_get_duplicate_count(), 0u);  // every kind once
  const std::string second = mivo2_get_version_string();
  EXPECT_EQ(first.rfind("FIRST Developer ", 0), 0u) << first;
  // substr(5) drops "FIRST" and keeps the text from the following space on, so the two versions
  // may differ in the caller name only.
  EXPECT_EQ(second, "SECOND" + first.substr(5));
}

TEST_F(Frame, TheFilterMachineryLivesWhileInitialised) {
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  EXPECT_TRUE(zn_filter_registrar_exists());
  EXPECT_TRUE(zn_filter_scanner_exists());
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  EXPECT_FALSE(zn_filter_registrar_exists());
  EXPECT_FALSE(zn_filter_scanner_exists());
}

// The name is replaced even though the call is refused, and the log identifier, program name and
// version text follow it. The first initialisation stays in force, so the single finalise in
// TearDown is enough.
TEST_F(Frame, ASecondInitialiseIsRefusedButRenamesTheCaller) {
  Message m;
  ASSERT_EQ(mivo2_initialize("ONE", m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_initialize("TWO", m.out()), MIVO2_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(m.str(), "mivo2_initialize() called when API already initialized.");
  EXPECT_EQ(mivo2_is_initialized(), MIVO2_SUCCESS);
  EXPECT_STREQ(mivo2_testing_caller_name(), "TWO");
  EXPECT_STREQ(hx_identity_log_ident(), "TWO");
  EXPECT_STREQ(hx_identity_program_name(), "TWO");
  EXPECT_EQ(std::string(mivo2_get_version_string()).rfind("TWO ", 0), 0u);
}

TEST_F(Frame, CallerNames) {
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  EXPECT_STREQ(mivo2_testing_caller_name(), "MIVO_API");
  ASSERT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
  const std::string long_name(200, 'n');
  ASSERT_EQ(mivo2_initialize(long_name.c_str(), m.out()), MIVO2_SUCCESS);
  // A name of 200 characters is cut to its first 127; a NULL name, above, falls back to
  // "MIVO_API".
  EXPECT_EQ(std::string(mivo2_testing_caller_name()), long_name.substr(0, 127));
}

TEST_F(Frame, AHandleLeftRefusesFinalisation) {
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  // Raises the count without creating a handle, which is all that finalise looks at here. The
  // message is prefixed with finalise_internal, not the public entry's name.
  mivo2_handle_count_add();
  EXPECT_EQ(mivo2_finalize(m.out()), MIVO2_ERROR_HANDLES_ALLOCATED);
  EXPECT_EQ(m.str(), "finalise_internal() failed: There are 1 allocated MIVO handles.");
  EXPECT_EQ(mivo2_is_initialized(), MIVO2_SUCCESS);
  _mivo2_tag_t* tag = nullptr;
  // A refused finalise must leave the API working, so a tag can still be created and destroyed.
  EXPECT_EQ(mivo2_tag_create(&tag, 2, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_tag_destroy(tag, m.out()), MIVO2_SUCCESS);
  // The count has to return to 0, or this finalise and the one in TearDown would be refused too.
  mivo2_handle_count_remove();
  EXPECT_EQ(mivo2_finalize(m.out()), MIVO2_SUCCESS);
}

TEST_F(Frame, HandleTable) {
  int a = 0;
  int b = 0;
  Message m;
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  {
    // The table functions expect their caller to hold this mutex, and the table exists only
    // between initialise and finalise.
    hx_mutex_lock(mivo2_api_mutex());
    EXPECT_TRUE(mivo2_handle_table_add(&a, &b));
    EXPECT_TRUE(mivo2_handle_table_contains(&a));
    // &b was passed as the connect info, not as a handle, so looking it up must find nothing.
    EXPECT_FALSE(mivo2_handle_table_contains(&b));
    EXPECT_TRUE(mivo2_handle_table_remove(&a));
    EXPECT_FALSE(mivo2_handle_table_contains(&a));
    hx_mutex_unlock(mivo2_api_mutex());
  }
}

// ------------------------------------------------------------ small entries

TEST_F(Frame, FileTime) {
  Message m;
  u64 mtime = 0;
  // The entry check runs before the path is looked at, so it makes no difference whether "/x"
  // exists.
  EXPECT_EQ(mivo2_get_file_mtime("/x", &mtime, m.out()), MIVO2_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_get_file_mtime(nullptr, &mtime, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "filename must not be NULL.");
  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(mivo2_get_file_mtime(missing.c_str(), &mtime, m.out()), MIVO2_ERROR_FILE_IO);
  EXPECT_EQ(m.str(), "Cannot stat file \"" + missing + "\".");
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Drops the text of the failed call above, so that the NULL check after the next call speaks for
  // that call alone.
  m.reset();
  EXPECT_EQ(mivo2_get_file_mtime(file.c_str(), &mtime, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(m.p, nullptr);
  // The time is in nanoseconds: 5 s and 7 ns give 5000000007. The cast makes the multiplication
  // unsigned 64-bit.
  EXPECT_EQ(mtime, static_cast<u64>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec);
}

// The callback slot is permanent for a process, so each case runs in a
// child.
TEST_F(Frame, AssertionCallbackRegistration) {
  // A nonzero last argument is refused without using up the slot, since the next registration
  // succeeds. After that even the same function with another argument is turned away. The verdict
  // is the exit status; the empty pattern accepts whatever is on stderr.
  EXPECT_EXIT(
      {
        int first = 1;
        int second = 2;
        auto cb = [](void*, int) {};
        bool ok = mivo2_set_assertion_callback(cb, &first, 1) == MIVO2_ERROR_INVALID_ARGUMENT;
        ok = ok && mivo2_set_assertion_callback(cb, &first, 0) == MIVO2_SUCCESS;
        ok = ok && mivo2_set_assertion_callback(cb, &second, 0) == MIVO2_ERROR_ALREADY_CALLED;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Frame, ConcurrentRegistrationsLetOneWin) {
  EXPECT_EXIT(
      {
        std::atomic<int> wins{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
          // The threads spin until `go` is set, so all eight try to register at nearly the same
          // moment instead of one after another as they are created.
          threads.emplace_back([&] {
            while (!go.load()) {
            }
            // Zero is MIVO2_SUCCESS; exactly one thread may get it.
            if (mivo2_set_assertion_callback([](void*, int) {}, nullptr, 0) == 0) ++wins;
          });
        }
        go = true;
        for (std::thread& t : threads) t.join();
        std::fprintf(stderr, "wins=%d\n", wins.load());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "wins=1\n");
}

// ------------------------------------------------------------ assertion handler

std::vector<std::string>* g_log_lines = nullptr;

// The writer's signature has no room for a context pointer, so the destination is reached through
// g_log_lines. Lines logged while that is NULL are dropped.
void capture_log(int, const char* line) {
  if (g_log_lines != nullptr) g_log_lines->push_back(line);
}

// The callback returns this time, so the process must end with SIGABRT. The pattern also fixes the
// order: the callback's own output, then the captured log with the failure line ahead of the
// "Calling assertion handler function." line.
TEST_F(Frame, AssertionHandlerLogsCallsTheCallbackAndAborts) {
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        g_log_lines = &lines;
        low_log_set_writer(capture_log);
        Message m;
        if (mivo2_initialize("ASSERTING", m.out()) != 0) _exit(2);
        static int argument = 7;
        mivo2_set_assertion_callback(
            [](void* arg, int value) {
              std::fprintf(stderr, "callback(%d,%d)\n", *static_cast<int*>(arg), value);
              // Prints the log from inside the callback, the last point where the test has control
              // before the abort. It also proves that the lines matched were logged before the
              // callback ran.
              for (const std::string& l : lines) std::fprintf(stderr, "log[%s]\n", l.c_str());
            },
            &argument, 0);
        HX_FAIL("Planted failure.");
      },
      ::testing::KilledBySignal(SIGABRT),
      "callback\\(7,0\\)"
      "(.|\n)*log\\[ASSERTING: A: MIVO internal error: Assertion failure: Planted failure\\."
      "(.|\n)*log\\[ASSERTING: A: Calling assertion handler function\\.\\]");
}

TEST_F(Frame, AssertionHandlerWithoutCallbackLogsAborting) {
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        g_log_lines = &lines;
        low_log_set_writer([](int, const char* line) {
          lines.push_back(line);
          // With no callback registered, the writer itself has to print the captured lines.
          // "Aborting." is the cue, as the process dies after it and nothing later could print
          // them.
          if (std::strstr(line, "Aborting.") != nullptr) {
            for (const std::string& l : lines) std::fprintf(stderr, "log[%s]\n", l.c_str());
          }
        });
        Message m;
        if (mivo2_initialize("ASSERTING", m.out()) != 0) _exit(2);
        HX_FAIL("Planted failure.");
      },
      ::testing::KilledBySignal(SIGABRT),
      "log\\[ASSERTING: A: MIVO internal error(.|\n)*log\\[ASSERTING: A: Aborting\\.\\]");
}

}  // namespace
