/*
 * Drives the file layer against real kernel objects: ordinary files, pipes, Unix sockets,
 * /dev/full and the console. The fixture gives a test a fresh scratch directory, and most tests
 * follow one path: put content there, open a file_object, act on it, close it, then look at what
 * the kernel or a second reader sees. Errors come back as u64 handles, 0 meaning success, and a
 * non-zero one is released with es_free after its code and messages are checked. Misuse raises an
 * assertion instead, whose text hx::assertion_message returns, empty when nothing was raised. The
 * default buffering switch is shared by the whole process, so it is put back after each fixture
 * test.
 */
#include "halvex/disk/hx_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "testsupport/file_testing.h"

namespace {

constexpr u64 BIN = FILE_BINARY;
constexpr u64 TXT = FILE_TEXT;
// Used in two ways below: in the flag table it marks an offset that is not checked, and before a
// call it fills a result, so that a result left unwritten cannot pass for a real length or offset.
constexpr u64 NONE = HX_NONE64;

// A scratch directory on the real disk (never tmpfs: direct I/O and locks
// must meet a real file system), removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the XXXXXX in place, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/var/tmp/hx_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_initialise();
  }
  // The package stays initialised: the I/O wrapper and parallel file suites
  // of this program initialise it once for the whole run and finalise it at
  // its end, so finalising here broke them when all ran in one process.
  void TearDown() override {
    // The flag table's last row turns default buffering on and nothing in that test turns it off.
    // Without this reset, later opens that give no buffer hint would yield streams instead of
    // descriptors.
    file_set_default_buffering(false);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before any test opens it. An existing file is truncated, so one path can be refilled for
  // case after case.
  void put(const std::string& p, const std::string& content) const {
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string get(const std::string& p) const { return korvane_test::read_whole_file(p); }

  std::string dir_;
};

// What happens to a flag word, opened on a file holding "hello" (or on a
// missing path): the assertion it raises, or the open's error code, or the
// kind of handle it gives and what that handle can do.
struct FlagCase {
  const char* what;
  u64 flags;
  bool exists = false;              // the path holds "hello" before the open
  bool default_buffered = false;    // the process-wide default buffering switch
  const char* assertion = nullptr;  // expected assertion, or NULL
  u32 open_code = 0;                // expected error code of the open, or 0
  bool stream = false;              // a standard-I/O stream (else a descriptor)
  u64 length = 0;                   // length after the open
  u64 offset = 0;                   // offset after the open (NONE: not checked)
  // 0 means the lock was taken. The rows opened read only expect 2, and those open for writing
  // expect 0. State 1, held by another process, cannot arise here and has its own test.
  u32 lock_state = 0;               // file_lock's state
  // Also false where the handle may read but the file is empty: "create and truncate" opens for
  // reading and writing, yet its read succeeds with a count of 0.
  bool reads = false;               // one byte can be read at 0
  bool writes = false;              // one byte can be written
};

// A row may stop early, and the default initialisers supply the rest: refused words end at the
// assertion, failed opens at the code. For example "append starts at the end" opens "hello" and
// expects a descriptor, length 5, offset 5, lock state 0, no read and a good write.
const FlagCase kFlagCases[] = {
    // descriptors
    {"read only", BIN | FILE_RDONLY, true, false, nullptr, 0, false, 5, 0, 2, true, false},
    {"read only, missing", BIN | FILE_RDONLY, false, false, nullptr, ES_NOT_FOUND},
    {"read and write", BIN | FILE_RDWR, true, false, nullptr, 0, false, 5, 0, 0, true, true},
    {"write only", BIN | FILE_WRONLY, true, false, nullptr, 0, false, 5, 0, 0, false, true},
    {"write, create, keeps content", BIN | FILE_WRONLY | FILE_CREATE, true, false, nullptr, 0,
     false, 5, 0, 0, false, true},
    {"append starts at the end", BIN | FILE_WRONLY | FILE_CREATE | FILE_APPEND, true, false,
     nullptr, 0, false, 5, 5, 0, false, true},
    {"create and truncate", BIN | FILE_RDWR | FILE_CREATE | FILE_TRUNC, true, false, nullptr, 0,
     false, 0, 0, 0, false, true},
    {"exclusive create, exists", BIN | FILE_RDWR | FILE_CREATE | FILE_EXCL, true, false, nullptr,
     ES_ALREADY_EXISTS},
    {"exclusive create, new", BIN | FILE_RDWR | FILE_CREATE | FILE_EXCL, false, false, nullptr, 0,
     false, 0, 0, 0, false, true},
    {"unbuffered hint", BIN | FILE_RDWR | FILE_UNBUFFERED, true, false, nullptr, 0, false, 5, 0, 0,
     true, true},
    {"direct, unaligned calls still work", BIN | FILE_RDWR | FILE_DIRECT, true, false, nullptr, 0,
     false, 5, 0, 0, true, true},
    {"random takes the default (off)", BIN | FILE_RDONLY | FILE_RANDOM, true, false, nullptr, 0,
     false, 5, 0, 2, true, false},
    // streams
    {"buffered read only", BIN | FILE_RDONLY | FILE_BUFFERED, true, false, nullptr, 0, true, 5, 0,
     2, true, false},
    {"buffered rb+", BIN | FILE_RDWR | FILE_BUFFERED, true, false, nullptr, 0, true, 5, 0, 0, true,
     true},
    {"buffered w+ through fdopen keeps content", TXT | FILE_RDWR | FILE_CREATE | FILE_BUFFERED,
     true, false, nullptr, 0, true, 5, 0, 0, true, true},
    {"buffered wb truncates", BIN | FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BUFFERED, true,
     false, nullptr, 0, true, 0, 0, 0, false, true},
    {"buffered exclusive, exists", BIN | FILE_WRONLY | FILE_CREATE | FILE_EXCL | FILE_BUFFERED,
     true, false, nullptr, ES_ALREADY_EXISTS},
    {"buffered append", TXT | FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_BUFFERED, true, false,
     nullptr, 0, true, 5, NONE, 0, false, true},
    {"random takes the default (on)", BIN | FILE_RDONLY | FILE_RANDOM, true, true, nullptr, 0, true,
     5, 0, 2, true, false},
    {"no hint takes the default (on)", BIN | FILE_RDWR, true, true, nullptr, 0, true, 5, 0, 0, true,
     true},
    // refused words
    {"text and binary", TXT | BIN | FILE_RDONLY, true, false,
     "Must specify either FILE_TEXT or FILE_BINARY."},
    {"neither text nor binary", FILE_RDONLY, true, false,
     "Must specify either FILE_TEXT or FILE_BINARY."},
    {"two hints", BIN | FILE_RDONLY | FILE_BUFFERED | FILE_UNBUFFERED, true, false,
     "Must specify only 0 or 1 buffer hints."},
    {"truncate with exclusive", BIN | FILE_RDWR | FILE_CREATE | FILE_EXCL | FILE_TRUNC, true, false,
     "Don't use FILE_TRUNC with FILE_EXCL."},
    {"direct with append", BIN | FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_DIRECT, true, false,
     "Don't use FILE_DIRECT with FILE_APPEND."},
    {"exclusive without create", BIN | FILE_RDWR | FILE_EXCL, true, false,
     "Don't use FILE_EXCL without FILE_CREATE."},
    {"buffered write only + create", BIN | FILE_WRONLY | FILE_CREATE | FILE_BUFFERED, true, false,
     "Unexpected flags: buffered and write only."},
    {"buffered write only", BIN | FILE_WRONLY | FILE_BUFFERED, true, false,
     "Unexpected flags: buffered and write only."},
    {"read only + create", BIN | FILE_RDONLY | FILE_CREATE, true, false,
     "Unexpected permission/creation mode flags."},
    {"undefined bit", BIN | FILE_RDWR | 0x8000, true, false,
     "Unexpected permission/creation mode flags."},
    {"two access bits", BIN | FILE_RDWR | FILE_RDONLY, true, false,
     "Unexpected permission/creation mode flags."},
    {"buffered non-blocking", BIN | FILE_RDWR | FILE_NONBLOCK | FILE_BUFFERED, true, false,
     "Call open_unbuffered_file() instead."},
    {"buffered socket", BIN | FILE_RDWR | FILE_SOCKET_ALLOWED | FILE_BUFFERED, true, false,
     "Socket file must be unbuffered."},
    {"stream without a mode", BIN | FILE_WRONLY | FILE_RANDOM, true, true,
     "Doubly unexpected file flags."},
};

TEST_F(FileTest, FlagWordsAgainstOpenReadWriteAndLock) {
  int n = 0;
  for (const FlagCase& c : kFlagCases) {
    SCOPED_TRACE(c.what);
    // A file name for each row (case0, case1, ...) keeps the content and length left by one row
    // from reaching the next.
    std::string p = path(("case" + std::to_string(n++)).c_str());
    if (c.exists) put(p, "hello");
    file_set_default_buffering(c.default_buffered);
    file_object* f = nullptr;
    u64 es = 0;
    // The result is assigned inside the callable, so both outcomes are at hand: the assertion's
    // text and whatever error the open returned along with it.
    std::string assertion = hx::assertion_message([&] { es = file_open(&f, p.c_str(), c.flags); });
    if (c.assertion != nullptr) {
      EXPECT_EQ(assertion, c.assertion);
      // A refused flag word may give an error besides its assertion. The handle belongs to the
      // caller and has to be released before the loop goes on.
      if (es != 0) es_free(es);
      continue;
    }
    ASSERT_EQ(assertion, "");
    if (c.open_code != 0) {
      EXPECT_EQ(f, nullptr);
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), c.open_code);
      EXPECT_EQ(std::string(es_message(es, 1)), "Error opening file \"" + p + "\".");
      es_free(es);
      continue;
    }
    ASSERT_EQ(es, 0u);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_is_buffered(f), c.stream);
    u64 length = NONE, offset = NONE;
    EXPECT_EQ(file_get_length(f, &length), 0u);
    EXPECT_EQ(length, c.length);
    if (c.offset != NONE) {
      EXPECT_EQ(file_get_offset(f, &offset), 0u);
      EXPECT_EQ(offset, c.offset);
    }

    // 99 is not a state the table expects, so a file_lock that leaves the state unwritten fails
    // the comparison.
    u32 state = 99;
    es = file_lock(f, &state);
    EXPECT_EQ(state, c.lock_state);
    if (es != 0) es_free(es);
    // Unlocking a handle that holds no lock raises an assertion, so this runs just for the rows
    // that took one.
    if (state == 0) {
      EXPECT_EQ(file_unlock(f), 0u);
    }

    // The append rows are open for writing only, so no byte is expected back from them and their
    // position need not be 0.
    if (!(c.flags & FILE_APPEND)) {
      EXPECT_EQ(file_seek(f, 0, 0), 0u);
    }
    u8 byte = 0;
    u64 got = 0;
    es = file_read(f, &byte, 1, &got);
    // Reading at the end of the file is a success with a count of 0, so the error alone does not
    // tell whether a byte arrived.
    EXPECT_EQ(es == 0 && got == 1, c.reads);
    if (c.reads) {
      EXPECT_EQ(byte, 'h');
    }
    if (es != 0) es_free(es);

    u64 written = 0;
    es = file_write(f, "x", 1, &written);
    if (es == 0) es = file_flush(f);  // a stream reports a refused write here at the latest
    EXPECT_EQ(es == 0, c.writes);
    if (es != 0) es_free(es);
    EXPECT_EQ(file_close(f), 0u);
  }
}

// The text follows a fixed order and not the order in which a caller lists the bits: the third
// case names FILE_EXCL first, and it is printed last. No bits at all give an empty text.
TEST_F(FileTest, FlagsText) {
  struct Case {
    u64 flags;
    const char* text;
  } cases[] = {
      {0, ""},
      {FILE_RDONLY, "FILE_RDONLY"},
      {FILE_EXCL | FILE_BINARY | FILE_RDWR | FILE_CREATE,
       "FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_EXCL"},
  };
  for (const Case& c : cases) {
    rope* r = file_flags_text(c.flags);
    EXPECT_STREQ(rope_cstr(r), c.text);
    rope_destroy(r);
  }
}

// The same four bytes are read in both modes. Text mode returns 3 of them, "a\nb", and binary mode
// all 4, so the count as well as the content depends on the mode.
TEST_F(FileTest, TextModeDropsCarriageReturns) {
  std::string p = path("crlf");
  put(p, "a\r\nb");
  for (u64 mode : {TXT, BIN}) {
    file_object* f;
    ASSERT_EQ(file_open(&f, p.c_str(), mode | FILE_RDONLY), 0u);
    u8 buf[4] = {};
    u64 got = 0;
    ASSERT_EQ(file_read(f, buf, 4, &got), 0u);
    // file_read adds no terminator, so the string is built from the count.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), mode == TXT ? "a\nb" : "a\r\nb");
    file_close(f);
  }
}

// The limit counts the newline too. With a limit of 3, "ab\nxyz" gives "ab\n" without error
// because the third byte ends the line, while "abcdef" gives "abc" and an error. The last line of
// a file may lack its newline.
TEST_F(FileTest, ReadLineStopsAtNewlineOrLimit) {
  struct Case {
    const char* content;
    u64 max;
    const char* line;     // expected content of the rope
    const char* message;  // expected error message, or NULL
  } cases[] = {
      {"abcdef", 3, "abc", "Maximum line length (3) reached."},
      {"ab\nxyz", 3, "ab\n", nullptr},
      {"", 10, "", nullptr},
      {"tail", 10, "tail", nullptr},
  };
  // A descriptor and a stream must split lines in the same way, so each case runs on both.
  for (u64 flags : {BIN | FILE_RDONLY, BIN | FILE_RDONLY | FILE_BUFFERED}) {
    for (const Case& c : cases) {
      std::string p = path("line");
      put(p, c.content);
      file_object* f;
      ASSERT_EQ(file_open(&f, p.c_str(), flags), 0u);
      rope* line = rope_create(nullptr);
      u64 es = file_read_line(f, line, c.max);
      // Checked before the error is looked at: when the limit is hit, the bytes read so far are
      // still in the rope.
      EXPECT_STREQ(rope_cstr(line), c.line) << c.content;
      if (c.message != nullptr) {
        ASSERT_NE(es, 0u);
        EXPECT_STREQ(es_message(es, 0), c.message);
        es_free(es);
      } else {
        EXPECT_EQ(es, 0u) << c.content;
      }
      rope_destroy(line);
      file_close(f);
    }
  }
}

// A descriptor opened elsewhere does direct I/O as file_open's would; one
// fstat refuses is an open failure, and the descriptor is closed either way.
TEST_F(FileTest, AdoptedDescriptorKeepsItsDirectIo) {
  std::string p = path("adopted");
  put(p, "");
  file_object* reference;
  // This handle serves to learn the alignment file_open arrives at for this very file. The adopted
  // O_DIRECT descriptor must report the same value, and the plain one 0.
  ASSERT_EQ(file_open(&reference, p.c_str(), BIN | FILE_RDWR | FILE_DIRECT), 0u);
  const u64 expected = file_get_direct_alignment(reference);
  ASSERT_EQ(file_close(reference), 0u);
  for (const int extra : {0, O_DIRECT}) {
    SCOPED_TRACE(extra);
    int fd = open(p.c_str(), O_RDWR | extra);
    ASSERT_GE(fd, 0);
    file_object* f;
    ASSERT_EQ(file_adopt_descriptor(fd, p.c_str(), &f), 0u);
    EXPECT_EQ(file_get_direct_alignment(f), extra ? expected : 0u);
    EXPECT_STREQ(file_get_name(f), p.c_str());
    u64 written;
    // Seven bytes are no multiple of a direct I/O block, so on the O_DIRECT pass this also shows
    // that an adopted handle takes unaligned requests.
    ASSERT_EQ(file_write(f, "adopted", 7, &written), 0u);
    ASSERT_EQ(file_close(f), 0u);
    // F_GETFD fails on a number that is not open. Adoption therefore hands the descriptor over:
    // the caller must not close it again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the object
  }
  // Both passes begin at offset 0 of the same file, so the second overwrites the first and the
  // text is there once.
  EXPECT_EQ(get(p), "adopted");
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Closing at once leaves a number that was valid a moment ago but is refused by fstat.
  ASSERT_EQ(close(fd), 0);
  // A non-null start value is needed to show that a failed adoption sets the pointer to null.
  file_object* f = reinterpret_cast<file_object*>(1);
  u64 es = file_adopt_descriptor(fd, p.c_str(), &f);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(f, nullptr);
  es_free(es);
}

TEST_F(FileTest, DirectIoKnowsItsAlignmentAndTakesAnyRequest) {
  std::string p = path("direct");
  file_object* f;
  ASSERT_EQ(file_open(&f, p.c_str(), BIN | FILE_RDWR | FILE_CREATE | FILE_DIRECT), 0u);
  u64 a = file_get_direct_alignment(f);
  if (a == 0) {
    std::printf("[ INFO     ] this file system refused O_DIRECT; the descriptor is ordinary\n");
  } else {
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 768 & 767 is
    // 512.
    EXPECT_EQ(a & (a - 1), 0u) << a;
  }
  // The larger of 4096 and the alignment: 512 gives 4096 and 65536 stays 65536. As both are powers
  // of two, the block is a multiple of the alignment, so address, length and offset all qualify
  // for direct I/O.
  u64 block = a == 0 ? 4096 : (a < 4096 ? 4096 : a);
  u8* aligned = static_cast<u8*>(mb_aligned_allocate(block, block));
  std::memset(aligned, 'A', block);
  u64 written;
  ASSERT_EQ(file_write(f, aligned, block, &written), 0u);  // goes direct
  ASSERT_EQ(file_write(f, "tail", 4, &written), 0u);       // unaligned: bypasses
  u64 length;
  ASSERT_EQ(file_get_length(f, &length), 0u);
  EXPECT_EQ(length, block + 4);
  ASSERT_EQ(file_seek(f, 0, 0), 0u);
  // Wiped so that the 'A' found after the read must have come from the file and not from the
  // earlier fill.
  std::memset(aligned, 0, block);
  u64 got;
  ASSERT_EQ(file_read(f, aligned, block, &got), 0u);
  EXPECT_EQ(got, block);
  EXPECT_EQ(aligned[block - 1], 'A');
  u8 tail[8];
  // Eight bytes are asked for and four are left. A short read at the end of the file is a success,
  // and the count tells how much is valid.
  ASSERT_EQ(file_read(f, tail, 8, &got), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), got), "tail");
  mb_aligned_free(aligned);
  file_close(f);
}

TEST_F(FileTest, LockHeldByAnotherProcessIsBusyNotAnError) {
  std::string p = path("locked");
  put(p, "x");
  file_object* f;
  ASSERT_EQ(file_open(&f, p.c_str(), BIN | FILE_RDWR), 0u);
  u32 state;
  ASSERT_EQ(file_lock(f, &state), 0u);
  ASSERT_EQ(state, 0u);
  // A second lock through the same object is misuse and asserts. A lock held elsewhere is an
  // ordinary outcome and is reported as a state.
  EXPECT_EQ(hx::assertion_message([&] { file_lock(f, &state); }),
            "This file handle is already locked.");

  // A second process is needed for a true conflict. The child opens its own handle to the path
  // rather than using the inherited one.
  pid_t child = fork();
  if (child == 0) {
    file_object* g;
    u32 s = 99;
    u64 es = file_open(&g, p.c_str(), BIN | FILE_RDWR);
    if (es == 0) es = file_lock(g, &s);
    // _exit leaves without running destructors or exit handlers, so the child does not remove the
    // scratch directory the parent still uses. Status 0 needs both a call without error and state
    // 1.
    _exit(es == 0 && s == 1 ? 0 : 1);
  }
  int status = 0;
  // The parent waits here with the lock still held. Unlocking earlier would let the child take the
  // lock and see state 0.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see state 1";
  EXPECT_EQ(file_unlock(f), 0u);
  EXPECT_EQ(hx::assertion_message([&] { file_unlock(f); }), "This file handle is not locked.");
  file_close(f);
}

TEST_F(FileTest, PipeReadWaitsForData) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Opening this name gives a new descriptor on the same pipe, so the object and fds[0] are closed
  // separately at the end.
  std::string p = "/proc/self/fd/" + std::to_string(fds[0]);
  file_object* f;
  ASSERT_EQ(file_open(&f, p.c_str(), BIN | FILE_RDONLY), 0u);
  EXPECT_EQ(file_get_type(f), FT_VOLATILE);
  u8 buf[16];
  u64 got = 0;
  // Starts non-zero so that a read that stores no result cannot look like a success.
  u64 es = 1;
  // Sixteen bytes are requested and four are sent: the read returns once some data is there and
  // does not wait to fill the buffer. It passes whether the thread or the write gets going first.
  std::thread reader([&] { es = file_read(f, buf, sizeof buf, &got); });
  ASSERT_EQ(write(fds[1], "ping", 4), 4);
  // The thread writes es, got and buf, so they may be looked at after the join and not before.
  reader.join();
  EXPECT_EQ(es, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "ping");
  close(fds[1]);
  EXPECT_EQ(file_read(f, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(got, 0u);  // end of file once the writer is gone
  file_close(f);
  close(fds[0]);
}

TEST_F(FileTest, SocketPathIsConnectedWhenAllowed) {
  std::string p = path("sock");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, p.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody accepts. A connect completes as long as the listener's queue has room, which is all the
  // connects below need.
  ASSERT_EQ(listen(listener, 1), 0);

  bool is_socket = false;
  int fd = hx_sys_open_or_connect(p.c_str(), O_RDWR, 0, &is_socket);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(is_socket);
  close(fd);

  // A short write to a socket is no error: nobody reads, so a non-blocking
  // socket takes what fits in its buffer.
  file_object* f;
  ASSERT_EQ(file_open(&f, p.c_str(), BIN | FILE_RDWR | FILE_SOCKET_ALLOWED), 0u);
  EXPECT_EQ(file_get_type(f), FT_SOCKET);
  int sd = file_get_descriptor(f);
  // Without O_NONBLOCK the big write would wait for ever, since nobody reads the other end.
  ASSERT_EQ(fcntl(sd, F_SETFL, fcntl(sd, F_GETFL) | O_NONBLOCK), 0);
  std::vector<u8> big(16 << 20, 'z');
  u64 written = 0;
  EXPECT_EQ(file_write(f, big.data(), big.size(), &written), 0u);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  file_close(f);

  u64 es = file_open(&f, p.c_str(), BIN | FILE_RDWR);  // not allowed: the open's error
  ASSERT_NE(es, 0u);
  es_free(es);

  // Pads the path to 108 characters, the size of sun_path on Linux, which leaves no room for a
  // terminator. A directory of 28 characters gets a slash and 79 's'. The path does not exist, so
  // the expected error is the plain ENOENT of an open.
  std::string long_path = dir_ + "/" + std::string(108 - dir_.size() - 1, 's');
  errno = 0;
  EXPECT_EQ(hx_sys_open_or_connect(long_path.c_str(), O_RDWR, 0, &is_socket), -1);
  EXPECT_EQ(errno, ENOENT);
  close(listener);
}

// A write that stops short is an error naming both counts; one that fails
// outright leaves all ones as the count.
TEST_F(FileTest, ShortWritesAreErrors) {
  std::string p = path("limited");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 10;  // the file system takes 10 bytes, then refuses
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that file_write can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  file_object* f;
  u64 es = file_open(&f, p.c_str(), BIN | FILE_WRONLY | FILE_CREATE);
  u64 written = 0;
  u64 write_es = es == 0 ? file_write(f, "0123456789abcdefghij", 20, &written) : 0;
  // The limit and the handler are put back before the results are asserted: a failed ASSERT
  // returns at once and would leave the 10-byte limit on the rest of the run.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_EQ(es, 0u);
  ASSERT_NE(write_es, 0u);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(
      std::string(es_message(write_es, 1)),
      "Error writing file - intended to write 20 bytes but wrote 10 bytes to file \"" + p + "\".");
  es_free(write_es);
  file_close(f);

  // /dev/full answers each write with ENOSPC, so not a single byte is taken, unlike the partial
  // write above.
  ASSERT_EQ(file_open(&f, "/dev/full", BIN | FILE_WRONLY), 0u);
  es = file_write(f, "abc", 3, &written);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(written, HX_NONE64);
  EXPECT_EQ(es_code(es), ES_OUT_OF_SPACE);
  es_free(es);
  file_close(f);
}

TEST_F(FileTest, AppendDescriptorReportsTheEndAtOnce) {
  std::string p = path("append");
  put(p, "12345678");
  file_object* f;
  ASSERT_EQ(file_open(&f, p.c_str(), BIN | FILE_WRONLY | FILE_CREATE | FILE_APPEND), 0u);
  u64 offset;
  // Asked before any write. The kernel starts an O_APPEND descriptor at offset 0 and moves it when
  // it first writes, so 8 shows that the open itself goes to the end.
  ASSERT_EQ(file_get_offset(f, &offset), 0u);
  EXPECT_EQ(offset, 8u);
  ASSERT_EQ(file_write_line(f, true, "more"), 0u);
  file_close(f);
  EXPECT_EQ(get(p), "12345678more\n");
}

TEST_F(FileTest, WholePathOperations) {
  std::string p = path("whole");
  u64 written = 0;
  ASSERT_EQ(file_write_path(p.c_str(), BIN, true, reinterpret_cast<const u8*>("0123456789"), 10,
                            &written),
            0u);
  EXPECT_EQ(written, 10u);
  // Two bytes at offset 4 turn 0123456789 into 0123ab6789 and leave the length alone. The read of
  // three bytes from offset 3 then gives "3ab".
  ASSERT_EQ(file_write_span(p.c_str(), 4, 2, reinterpret_cast<const u8*>("ab")), 0u);
  u8 span[3];
  ASSERT_EQ(file_read_span(p.c_str(), 3, 3, span), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(span), 3), "3ab");
  u64 es = file_read_span(p.c_str(), 8, 5, span);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(es_message(es, 0)),
            "Error reading 5 bytes at offset 8 within file \"" + p + "\".");
  es_free(es);

  ASSERT_EQ(file_append_path(p.c_str(), reinterpret_cast<const u8*>("!"), 1), 0u);
  rope* data = rope_create(nullptr);
  ASSERT_EQ(file_read_into_rope(p.c_str(), BIN, data), 0u);
  EXPECT_STREQ(rope_cstr(data), "0123ab6789!");
  rope_destroy(data);

  // Overwrites the content in place: the 10 bytes written plus the appended "!" make 11 zero
  // bytes, and the length stays.
  ASSERT_EQ(file_zero_contents(p.c_str(), &written), 0u);
  EXPECT_EQ(written, 11u);
  EXPECT_EQ(get(p), std::string(11, '\0'));

  ASSERT_EQ(file_create_sized(p.c_str(), 40000, true), 0u);
  EXPECT_EQ(get(p), std::string(40000, '\0'));
  // Reserved: emptied, and only its space is asked for; nothing reads
  // back.
  ASSERT_EQ(file_create_reserved(p.c_str(), 65536), 0u);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The space is there
  // although the length is 0.
  EXPECT_GE(st.st_blocks * 512, 65536);
  EXPECT_TRUE(file_can_open(p.c_str()));
  EXPECT_FALSE(file_can_open(path("missing").c_str()));
  EXPECT_EQ(file_sync_directory(dir_.c_str()), 0u);
}

TEST_F(FileTest, ExistsTellsMissingFromBrokenPaths) {
  std::string p = path("present");
  put(p, "x");
  struct Case {
    std::string path;
    bool exists;
    u32 code;  // error code, 0 for none
  } cases[] = {
      {p, true, 0}, {path("absent"), false, 0}, {p + "/below", false, ES_GENERAL},  // ENOTDIR
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails. A
    // missing file is a plain "no" with no error, while a path that runs through a regular file is
    // an error.
    bool exists = !c.exists;
    u64 es = file_exists(c.path.c_str(), &exists);
    EXPECT_EQ(exists, c.exists) << c.path;
    EXPECT_EQ(es_code_or_zero(es), c.code) << c.path;
    if (es != 0) es_free(es);
  }
  u64 es = file_exists(nullptr, nullptr);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 0xFFFFFFFFu);
  es_free(es);
  EXPECT_EQ(hx::assertion_message([&] { file_exists((dir_ + "/").c_str(), nullptr); }),
            "File name must not end with path delimiter.");
}

TEST_F(FileTest, ReopenKeepsTheCallersPointer) {
  std::string p = path("reopen");
  put(p, "content");
  file_object* f;
  ASSERT_EQ(file_open(&f, p.c_str(), BIN | FILE_RDONLY), 0u);
  file_object* same = f;
  // The object takes on the new mode in place, so pointers to it held elsewhere stay good, and a
  // descriptor can become a stream.
  ASSERT_EQ(file_reopen(f, BIN | FILE_RDWR | FILE_BUFFERED), 0u);
  EXPECT_EQ(f, same);
  EXPECT_TRUE(file_is_buffered(f));
  EXPECT_STREQ(file_get_name(f), p.c_str());
  // A failed reopen leaves the object as it was.
  std::filesystem::remove(p);
  u64 es = file_reopen(f, BIN | FILE_RDONLY);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  es_free(es);
  u8 buf[7];
  u64 got;
  // The name is gone but the inode lives on while it is open, so the handle from the successful
  // reopen still reads the whole content.
  ASSERT_EQ(file_read(f, buf, 7, &got), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "content");
  file_close(f);
}

TEST_F(FileTest, ConsoleObjectsStayOpen) {
  file_object* out = file_get_console(0);
  EXPECT_STREQ(file_get_name(out), "<stdout>");
  EXPECT_EQ(file_get_type(out), FT_VOLATILE);
  // Closing a console object reports success and leaves it usable, as the flush on the next line
  // shows.
  EXPECT_EQ(file_close(out), 0u);
  EXPECT_EQ(file_flush(file_get_console(0)), 0u);
  EXPECT_STREQ(file_get_name(file_get_console(1)), "<stdin>");
  EXPECT_EQ(hx::assertion_message([] { file_get_console(7); }), "Unknown console.");
}

TEST_F(FileTest, TemporaryAndUnsupportedOperations) {
  std::string t = path("tmpXXXXXX");
  // file_open_temporary writes the final name over the XXXXXX, so it needs a writable buffer that
  // ends in a NUL.
  std::vector<char> name(t.begin(), t.end());
  name.push_back(0);
  file_object* f;
  ASSERT_EQ(file_open_temporary(name.data(), &f), 0u);
  EXPECT_EQ(std::string(name.data()).find("XXXXXX"), std::string::npos);
  u64 written;
  ASSERT_EQ(file_write_zeros(f, 20000, &written), 0u);
  EXPECT_EQ(written, 20000u);

  u64 es = file_set_affinity(f, 0x3130);  // "01"
  EXPECT_EQ(es_code(es), ES_NOT_SUPPORTED);
  EXPECT_EQ(std::string(es_message(es, 1)),
            std::string("Error setting affinity 01 for file \"") + name.data() + "\".");
  es_free(es);
  file_close(f);

  es = file_extend_allocation(name.data(), 10);
  EXPECT_EQ(es_code(es), 0xCE61991Bu);
  es_free(es);
  EXPECT_EQ(file_shrink_allocation(name.data(), 10), 0u);
  EXPECT_EQ(hx_failure_point_check(nullptr, "DIR_MISSING"), 0u);
}

TEST_F(FileTest, StaleObjectFailsItsCheck) {
  std::string p = path("stale");
  put(p, "x");
  file_object* f;
  ASSERT_EQ(file_open(&f, p.c_str(), BIN | FILE_RDONLY), 0u);
  // A NULL object raises the assertion, while asking an open object for its descriptor raises
  // nothing.
  EXPECT_EQ(hx::assertion_message([] { file_check(nullptr); }), "File is NULL.");
  EXPECT_EQ(hx::assertion_message([&] { file_get_descriptor(f); }), "");
  file_close(f);
}

// The output stream's file end: bytes written to the stream reach the file,
// and the stream's flush flushes the file.
TEST(FileStreamSink, WritesAndFlushes) {
  o_stream* s = os_create();
  char path[] = "/var/tmp/hx_stream_test_XXXXXX";
  file_object* f = nullptr;
  ASSERT_EQ(file_open_temporary(path, &f), 0u);
  os_attach_file(s, f);
  os_put_string(s, "to the file");
  // Flush first, so that the bytes held in the stream reach the file, then detach, then close: the
  // stream must not keep a file that is already closed.
  os_flush(s);
  os_det(s, f);
  EXPECT_EQ(file_close(f), 0u);
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "to the file");
  // This test has no fixture and so no scratch directory, and it removes its own file.
  unlink(path);
  os_destroy(s);
}

}  // namespace
