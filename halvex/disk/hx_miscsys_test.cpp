// Process and signal helpers. Termination flags are never cleared, and the
// signal thread, daemon and prompts change the whole process, so every test
// that touches them runs in a child process of its own.
#include "halvex/disk/hx_miscsys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "testsupport/child_check.h"

namespace {

// Checks the `ms_` helpers by exact message text, return value and effect on the process. Error
// stacks pass through first_two, which joins the first two messages with " / " and frees the
// stack, so es_code has to be read before it. It returns "" for a zero result, so a missing error
// shows up as a text mismatch. Where a test needs its own process, child_check::run takes a lambda
// of CHILD_CHECKs and the test compares the resulting exit status. Other tests walk tables of
// inputs and expected results in the test process itself.
std::string first_two(u64 es) {
  if (!es) return "";
  std::string s = es_message(es, 0);
  if (es_count(es) > 1) s += std::string(" / ") + es_message(es, 1);
  es_free(es);
  return s;
}

// The flags are raised from weakest to strongest and none is lowered, so each new text proves
// precedence: the thread's own flag gives way to soft, and soft gives way to hard.
TEST(MiscSys, TerminationTextsAndFlagOrder) {
  EXPECT_EQ(
      child_check::run([] {
        CHILD_CHECK(ms_check_termination() == 0);
        volatile u8 mine = 0;
        ms_set_thread_terminate_flag(&mine);
        CHILD_CHECK(ms_check_termination() == 0);
        mine = 1;
        CHILD_CHECK(first_two(ms_check_termination()) == "Operation has been terminated.");
        ms_request_soft_termination(2);
        u64 es = ms_check_termination();
        CHILD_CHECK(es_code(es) == ES_TERMINATED);
        CHILD_CHECK(first_two(es) ==
                    "Internal reference #92D222CC. / Soft terminating, operation cancelled.");
        // 99 is outside the 0-64 range that ms_signal_number accepts; the request stores it
        // unchecked, replacing the 2 stored by the soft request.
        ms_request_hard_termination(99);
        CHILD_CHECK(first_two(ms_check_termination()) ==
                    "Internal reference #E398BDE2. / Hard terminating, operation cancelled.");
        CHILD_CHECK(ms_get_termination_signal() == 99);
        CHILD_CHECK(ms_is_soft_terminating() && ms_is_hard_terminating() && ms_is_terminating());
        // After termination every pause returns at once.
        CHILD_CHECK(first_two(ms_pause(0)).find("Hard") != std::string::npos);
        return 0;
      }),
      0);
}

TEST(MiscSys, SignalThreadWritesOnePipeBytePerFlag) {
  EXPECT_EQ(child_check::run([] {
              ms_start_signal_thread();
              int fd = ms_get_signal_pipe_fd();
              CHILD_CHECK(fd >= 0);
              CHILD_CHECK(ms_pause(1) == 0);
              // kill aims at the whole process, so the signal thread can take the signal. raise
              // would target this thread, where SIGINT is blocked, and leave it pending here.
              kill(getpid(), SIGINT);
              // Ten minutes is only a ceiling: the call should return as soon as the signal
              // arrives.
              u64 es = ms_pause(600000);  // wakes on the pipe byte
              CHILD_CHECK(first_two(es).find("Soft terminating") != std::string::npos);
              CHILD_CHECK(ms_get_termination_signal() == SIGINT);
              u8 bytes[4];
              // Room for four bytes but a result of 1 shows both that a single byte was written
              // and that ms_pause left it in the pipe.
              CHILD_CHECK(read(fd, bytes, 4) == 1);
              // A second SIGINT writes nothing; the SIGTERM after it (handled
              // in order by the one thread) writes the next byte.
              kill(getpid(), SIGINT);
              kill(getpid(), SIGTERM);
              // The flag decides when to stop and poll merely sleeps between looks, so its result
              // can be ignored.
              while (!ms_is_hard_terminating()) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 600000);
              }
              CHILD_CHECK(read(fd, bytes, 4) == 1);
              // With the pipe drained, EAGAIN confirms that three signals produced two bytes in
              // total. It also relies on the read end being non-blocking; otherwise this read
              // would hang.
              CHILD_CHECK(read(fd, bytes, 4) < 0 && errno == EAGAIN);
              CHILD_CHECK(ms_get_termination_signal() == SIGTERM);
              ms_stop_signal_thread();
              CHILD_CHECK(ms_get_signal_pipe_fd() == -1);
              return 0;
            }),
            0);
}

TEST(MiscSys, PendingSignalsBecomeFlags) {
  EXPECT_EQ(child_check::run([] {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGINT);
              sigaddset(&set, SIGTERM);
              // Blocking comes first because an unblocked SIGINT or SIGTERM would end the child by
              // its default action instead of staying pending.
              sigprocmask(SIG_BLOCK, &set, nullptr);
              raise(SIGINT);
              raise(SIGTERM);
              ms_detect_pending_signals(false);  // blocked here: not considered
              CHILD_CHECK(!ms_is_terminating());
              ms_detect_pending_signals(true);
              CHILD_CHECK(ms_is_soft_terminating() && ms_is_hard_terminating());
              // Both signals were pending, and the number left behind is that of the hard one, 15
              // rather than 2.
              CHILD_CHECK(ms_get_termination_signal() == SIGTERM);
              return 0;
            }),
            0);
}

TEST(MiscSys, DaemonHandshake) {
  // The parent half exits 0 once the daemon notifies it, 1 when it dies first.
  for (bool notify : {true, false}) {
    // The process started by run becomes the waiting parent half, so the status compared here is
    // set inside ms_daemonise_with_handshake. The lines after that call run only in the daemon.
    EXPECT_EQ(child_check::run([notify] {
                int fd = -1;
                u64 es = ms_daemonise_with_handshake(&fd);
                if (es) return 2;
                if (notify) ms_notify_parent(fd);
                // The daemon exits with 0 in both rounds, so the expected 0 or 1 can come only
                // from whether the notification was sent.
                _exit(0);
                return 0;
              }),
              notify ? 0 : 1);
  }
}

TEST(MiscSys, WaitProcess) {
  pid_t pid = fork();
  if (pid == 0) _exit(3);
  u64 es = ms_wait_process(pid);
  EXPECT_EQ(es_code(es), ES_GENERAL);
  EXPECT_EQ(first_two(es), "Process " + std::to_string(pid) + " returned error code 3.");
  pid = fork();
  if (pid == 0) {
    // Keeps the child alive until the signal arrives, so the existence check below cannot race
    // with its exit.
    pause();
    _exit(0);
  }
  EXPECT_TRUE(ms_process_exists(pid));
  EXPECT_TRUE(ms_signal_process_by_name(pid, "kill"));
  EXPECT_EQ(first_two(ms_wait_process(pid)),
            "Process " + std::to_string(pid) + " terminated due to signal 9.");
  pid = fork();
  if (pid == 0) _exit(0);
  EXPECT_EQ(ms_wait_process(pid), 0u);
  // An exited child keeps its pid until it is waited for; the pid is gone here because
  // ms_wait_process has already reaped it.
  EXPECT_FALSE(ms_process_exists(pid));
}

TEST(MiscSys, SignalNamesAndGroupIds) {
  // Names match in any case, and numbers must be all digits from 0 to 64. "064" is read as decimal
  // 64, not octal 52, and the twenty-digit text must be refused rather than wrap into range.
  struct {
    const char* name;
    int number;
  } signals[] = {{"soft", 2},   {"HARD", 15},    {"SigTerm", 15},
                 {"sigio", 29}, {"65", -1},      {"64", 64},
                 {"0", 0},      {"064", 64},     {"99999999999999999999", -1},
                 {"", -1},      {"SIGNONE", -1}, {"6x", -1},
                 {"-1", -1}};
  for (auto& s : signals) EXPECT_EQ(ms_signal_number(s.name), s.number) << s.name;
  // Number 0 delivers nothing, which makes it harmless to aim at the test process itself.
  EXPECT_TRUE(ms_signal_process_by_name(getpid(), "0"));
  EXPECT_FALSE(ms_signal_process_by_name(getpid(), "65"));

  // After "#" the whole rest must be digits below 65536, so "#65535" passes while "#65536", "#"
  // and "#12a" give -1. A name without "#" is looked up as a group.
  struct {
    const char* name;
    i64 id;
  } groups[] = {
      {"#65535", 65535},         {"#65536", -1}, {"#0", 0}, {"#", -1}, {"#12a", -1}, {"root", 0},
      {"no-such-group-here", -1}};
  for (auto& g : groups) EXPECT_EQ(ms_get_group_id(g.name), g.id) << g.name;
  EXPECT_EQ(ms_get_user_id("root"), 0);
  EXPECT_EQ(ms_get_user_id("no-such-user-here"), -1);
  ms_user_record r;
  ASSERT_NE(ms_get_user_record("root", &r), nullptr);
  EXPECT_STREQ(r.name, "root");
  rope* name = ms_signal_name(SIGTERM);
  EXPECT_STREQ(rope_cstr(name), strsignal(SIGTERM));
  rope_destroy(name);
  // 1 is none of the severities 89, 93 and 56, so the call asserts instead of choosing a signal
  // for this process.
  EXPECT_EQ(hx::assertion_message([] { ms_kill_process(getpid(), 1); }), "Bad severity arg.");
}

TEST(MiscSys, CompressedExtensions) {
  // Only the text after the last dot counts, in any case: "a.gz.txt" is judged by "txt". A leading
  // dot, as in ".gz", starts no extension.
  struct {
    const char* name;
    bool compressed;
  } cases[] = {{"a.TGZ", true},  {".gz", false}, {"a.gz.txt", false}, {"x.zip", true},
               {"noext", false}, {"a.", false},  {"dir.z", true},     {"a.mpv2", true}};
  for (auto& c : cases) {
    rope* r = rope_create(c.name);
    EXPECT_EQ(ms_is_file_compressed(r), c.compressed) << c.name;
    rope_destroy(r);
  }
  rope* empty = rope_create(nullptr);
  EXPECT_EQ(hx::assertion_message([&] { ms_is_file_compressed(empty); }),
            "ms_is_file_compressed: filename.");
  rope_destroy(empty);
}

TEST(MiscSys, ArgumentJoining) {
  // A word with a space gains quotes unless it already has them at both ends. The third case only
  // begins with a quote, so it is wrapped and its inner quote stays unescaped.
  struct {
    std::vector<const char*> words;
    const char* joined;
  } cases[] = {
      {{"a", "b c", "d e"}, "a \"b c\" \"d e\""},
      {{"\"x y\"", "z"}, "\"x y\" z"},
      {{"\" a"}, "\"\" a\""},
      {{}, ""},
  };
  for (auto& c : cases) {
    rope* r = rope_create(nullptr);
    ms_join_arguments(c.words.size(), c.words.data(), r);
    EXPECT_STREQ(rope_cstr(r), c.joined);
    rope_destroy(r);
  }
}

// The unechoed reader keeps long credentials whole and refuses, rather than
// cuts, one too long to keep.
TEST(MiscSys, SecretLinesAreKeptWholeOrRefused) {
  struct {
    u64 length;
    bool kept;
  } cases[] = {{0, true}, {150, true}, {1023, true}, {1024, false}, {5000, false}};
  for (auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string line(c.length, 'k');
    // Writing from a separate process means the reader can drain the pipe while a long line is
    // still being written.
    pid_t writer = fork();
    if (writer == 0) {
      close(fds[0]);
      // The text after the newline checks that the reader consumes the whole line, even a refused
      // one, and nothing beyond it.
      std::string all = line + "\nnext";
      if (write(fds[1], all.data(), all.size()) < 0) _exit(1);
      _exit(0);
    }
    // With this copy of the write end closed, the reader sees end of file if the writer dies
    // early, instead of waiting forever.
    close(fds[1]);
    rope* r = rope_create(nullptr);
    ms_read_secret_line(fds[0], r);
    EXPECT_EQ(std::string(rope_cstr(r), rope_length(r)), c.kept ? line : "") << c.length;
    char rest[8] = {};
    EXPECT_EQ(read(fds[0], rest, 4), 4);
    EXPECT_STREQ(rest, "next");
    // Closing before waitpid matters on failure: a writer still stuck on a full pipe is released,
    // so the wait can finish.
    close(fds[0]);
    waitpid(writer, nullptr, 0);
    rope_destroy(r);
  }
}

TEST(MiscSys, DirectoriesAndEnvironment) {
  rope* r = rope_create(nullptr);
  ASSERT_EQ(ms_get_cwd(r), 0u);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
  EXPECT_STREQ(rope_cstr(r), here);

  // The rope still holds the working directory here; unlike ms_getenv, this call replaces old
  // content.
  ASSERT_EQ(ms_normalise_path("/tmp/../tmp/.", 13, r), 0u);
  // The expected value comes from realpath because /tmp may itself be a symlink on some systems.
  char real_tmp[4096];
  ASSERT_NE(realpath("/tmp", real_tmp), nullptr);
  EXPECT_STREQ(rope_cstr(r), real_tmp);
  EXPECT_EQ(first_two(ms_normalise_path("/no/such/dir", 12, r)), "Can't normalize path.");
  // /dev/null exists but is not a directory, so existence alone is not enough.
  EXPECT_EQ(first_two(ms_normalise_path("/dev/null", 9, r)), "Can't normalize path.");
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);  // untouched

  // The length of 3 covers the embedded NUL. A plain C string would end there and name the
  // directory "a", so the path is refused.
  EXPECT_EQ(first_two(ms_chdir("a\0b", 3)), "Nul in pathname.");
  u64 es = ms_chdir("/no/such/dir", 12);
  EXPECT_EQ(es_code(es), ES_NO_CODE);
  es_free(es);

  rope_clear(r);
  setenv("HX_MISCSYS_TEST", "value", 1);
  EXPECT_TRUE(ms_getenv("HX_MISCSYS_TEST", r));
  EXPECT_STREQ(rope_cstr(r), "value");
  EXPECT_EQ(hx::assertion_message([&] { ms_getenv("HX_MISCSYS_TEST", r); }),
            "Argument rope is non-empty.");
  rope_clear(r);
  EXPECT_FALSE(ms_getenv("HX_MISCSYS_TEST_UNSET", r));
  rope_destroy(r);
  // 0x80000000 is 2147483648, exactly one above the largest interval allowed.
  EXPECT_EQ(hx::assertion_message([] { ms_pause(0x80000000u); }),
            "Pause interval must not be more than 2147483647, not 2147483648.");
}

// The calls run back to back, so a seed drawn only from a coarse clock would fail.
TEST(MiscSys, RandomSeedsDiffer) { EXPECT_NE(ms_random_seed(), ms_random_seed()); }

}  // namespace

// This folder's tests compile together in unity batches: the macro ends here.
