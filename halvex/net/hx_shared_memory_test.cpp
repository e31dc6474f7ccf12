// Shared memory segments of both kinds. Every segment a test makes is
// removed by the fixture, also when the test fails, and the fixture checks
// that /dev/shm and the XSI table hold nothing of ours afterwards.
#include "halvex/net/hx_shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

// Joins the messages in index order, the first cause before the context added later, each followed
// by a bar. It frees the stack, so es_code has to be read before this is called.
std::string messages(u64 es) {
  std::string all;
  for (u64 i = 0; i < es_count(es); ++i) all += std::string(es_message(es, i)) + "|";
  es_free(es);
  return all;
}

// Takes a plain function pointer, so a lambda passed to it cannot capture. Returns empty text when
// nothing asserted, which then differs from the message the test expects.
std::string assertion_of(void (*fn)()) {
  hx::ScopedAssertionHandler h(as_throwing_handler);
  try {
    fn();
  } catch (const hx::AssertionError& e) {
    return e.message();
  }
  return "";
}

// The entries of /dev/shm whose name starts with prefix.
std::vector<std::string> shm_entries(const std::string& prefix) {
  std::vector<std::string> found;
  DIR* d = opendir("/dev/shm");
  // A system without /dev/shm yields an empty list, which the callers take as nothing left over.
  if (!d) return found;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
  closedir(d);
  return found;
}

class SharedMemory : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart, and the closing x ends the number, so that the
  // prefix of process 12 does not also match the entries of process 123.
  void SetUp() override { name_ = "hxshmtest" + std::to_string(getpid()) + "x"; }

  void TearDown() override {
    // The result is ignored because a test may have removed its segment already; the expectations
    // below check the outcome.
    for (auto& k : posix_) shm_unlink(k.c_str());
    for (auto& k : xsi_) {
      // The key text is cut to its low 32 bits, as creating and attaching do; a negative id means
      // the segment was not found.
      int id = shmget(static_cast<key_t>(static_cast<u32>(std::stoll(k))), 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    EXPECT_TRUE(shm_entries(name_).empty());
    for (auto& k : xsi_)
      EXPECT_LT(shmget(static_cast<key_t>(static_cast<u32>(std::stoll(k))), 0, 0), 0) << k;
  }

  // Creates a segment with mode 0600 and remembers its key for clean-up.
  std::string create(u32 type, u64 size) {
    rope* key = rope_create(nullptr);
    u64 es = hx_shared_memory_create(name_.c_str(), size, 0600, type, key);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a string; a failed creation shows as an empty key, which is not remembered.
    EXPECT_EQ(es, 0u) << (es ? es_text(es, ES_LAYOUT_USER) : "");
    std::string k = rope_cstr(key);
    rope_destroy(key);
    if (!k.empty()) (type == HX_SHARED_MEMORY_XSI ? xsi_ : posix_).push_back(k);
    return k;
  }

  // Returns null after a failed attach, so callers test the pointer before using it.
  hx_shared_memory_t* attach(const std::string& k, u32 type, u32 mode) {
    rope* key = rope_create(k.c_str());
    hx_shared_memory_t* s = nullptr;
    u64 es = hx_shared_memory_attach(key, type, mode, &s);
    rope_destroy(key);
    EXPECT_EQ(es, 0u) << (es ? es_text(es, ES_LAYOUT_USER) : "");
    return s;
  }

  std::string name_;                // name prefix unique to this process
  std::vector<std::string> posix_;  // keys to unlink
  std::vector<std::string> xsi_;    // keys to remove
};

// The cases sit at the edges of the alphabet: 25 to 26 goes from Z to a, 61 is the last value that
// fits one digit, 62 carries into the second, and 63 is 1 + 1 * 62.
TEST(SharedMemoryName, DigitsAreBase62LeastSignificantFirst) {
  struct Case {
    u64 counter;
    const char* key;
  } cases[] = {
      {0, "/bufAAAAAA"},  {1, "/bufBAAAAA"},  {63, "/bufBBAAAA"}, {25, "/bufZAAAAA"},
      {26, "/bufaAAAAA"}, {61, "/buf9AAAAA"}, {62, "/bufABAAAA"},
  };
  for (const Case& c : cases) {
    rope* r = rope_create(nullptr);
    hx_shared_memory_posix_name("buf", c.counter, r);
    EXPECT_STREQ(rope_cstr(r), c.key) << c.counter;
    rope_destroy(r);
  }
}

// The arguments are checked before any system call, so none of these cases makes or opens a
// segment and the fixture is not needed.
TEST(SharedMemoryName, MisuseAsserts) {
  EXPECT_EQ(assertion_of([] {
              static rope* k = rope_create(nullptr);  // kept: the assertion leaves by throwing
              hx_shared_memory_create("a/b", 16, 0600, HX_SHARED_MEMORY_POSIX, k);
            }),
            "Name contains one or more / characters.");
  EXPECT_EQ(assertion_of([] {
              static rope* k = rope_create("x");  // kept: the assertion leaves by throwing
              hx_shared_memory_create("ab", 16, 0600, HX_SHARED_MEMORY_POSIX, k);
            }),
            "Rope not empty.");
  EXPECT_EQ(assertion_of([] {
              static rope* k = rope_create(nullptr);  // kept: the assertion leaves by throwing
              hx_shared_memory_create("ab", 16, 0600, 4, k);
            }),
            "Invalid shared memory type.");
  EXPECT_EQ(assertion_of([] {
              static rope* k = rope_create(nullptr);  // kept: the assertion leaves by throwing
              hx_shared_memory_create("ab", 16, 0600, HX_SHARED_MEMORY_WINDOWS, k);
            }),
            "Attempted to use invalid shared memory type: 2 on OS_UNX build.");
  EXPECT_EQ(assertion_of([] {
              static rope* k = rope_create("/x");  // kept: the assertion leaves by throwing
              hx_shared_memory_t* s;
              // Mode 2 is refused because only 1 and 3 are attach modes; s is not written, since
              // the assertion comes first.
              hx_shared_memory_attach(k, HX_SHARED_MEMORY_POSIX, 2, &s);
            }),
            "Invalid attach mode flags.");
}

TEST_F(SharedMemory, BothKindsKeepTheCallersMode) {
  std::string pk = create(HX_SHARED_MEMORY_POSIX, 4096);
  ASSERT_EQ(pk.rfind("/" + name_, 0), 0u) << pk;
  // Seven more than the prefix: one slash and six digits.
  ASSERT_EQ(pk.size(), name_.size() + 7);
  int fd = shm_open(pk.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  // The umask applies to the POSIX mode, but 0600 has no group or other bits, so a common umask
  // such as 022 leaves it whole.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4096);

  std::string xk = create(HX_SHARED_MEMORY_XSI, 8192);
  ASSERT_FALSE(xk.empty());
  int id = shmget(static_cast<key_t>(static_cast<u32>(std::stoll(xk))), 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_segsz, 8192u);
}

// A child attaches read-write and sees what the parent wrote; what it
// writes back, the parent sees.
TEST_F(SharedMemory, ReadWriteAttachSharesBytesWithAChild) {
  for (u32 type : {HX_SHARED_MEMORY_POSIX, HX_SHARED_MEMORY_XSI}) {
    std::string k = create(type, 4096);
    hx_shared_memory_t* s = attach(k, type, HX_SHARED_MEMORY_READ_WRITE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(hx_shared_memory_get_size(s), 4096u);
    EXPECT_EQ(hx_shared_memory_get_type(s), type);
    EXPECT_STREQ(rope_cstr(hx_shared_memory_get_key(s)), k.c_str());
    std::strcpy(static_cast<char*>(hx_shared_memory_get_address(s)), "from parent");
    // The child leaves through _exit, so it never reaches TearDown, which would remove the segment
    // under the parent. Each step that can fail has its own exit status: 2 for the attach, 3 for
    // the bytes read, 4 for the unmap.
    pid_t pid = fork();
    if (pid == 0) {
      rope* key = rope_create(k.c_str());
      hx_shared_memory_t* c = nullptr;
      if (hx_shared_memory_attach(key, type, HX_SHARED_MEMORY_READ_WRITE, &c)) _exit(2);
      char* a = static_cast<char*>(hx_shared_memory_get_address(c));
      if (std::strcmp(a, "from parent") != 0) _exit(3);
      std::strcpy(a, "from child");
      _exit(hx_shared_memory_unmap(c) ? 4 : 0);
    }
    int status = 0;
    // Waiting first makes sure the child's write is complete before the parent reads the bytes;
    // nothing else orders the two.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_STREQ(static_cast<char*>(hx_shared_memory_get_address(s)), "from child");
    EXPECT_EQ(hx_shared_memory_unmap(s), 0u);
    EXPECT_EQ(hx_shared_memory_remove(s), 0u);
    hx_shared_memory_close(s);
  }
}

// The child's own handler turns the fault into an exit status that every
// build reports alike (sanitizers would otherwise report it their way).
constexpr int kFaulted = 42;
// Must not return, since the faulting write would then run again; _exit is one of the calls
// allowed in a signal handler.
void on_fault(int) { _exit(kFaulted); }

TEST_F(SharedMemory, WritingThroughAReadOnlyAttachFaults) {
  for (u32 type : {HX_SHARED_MEMORY_POSIX, HX_SHARED_MEMORY_XSI}) {
    std::string k = create(type, 4096);
    pid_t pid = fork();
    if (pid == 0) {
      // No core file is left should a fault get past the handler.
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = on_fault;
      sigaction(SIGSEGV, &sa, nullptr);
      // Which signal a forbidden write raises differs between systems, so both are caught.
      sigaction(SIGBUS, &sa, nullptr);
      rope* key = rope_create(k.c_str());
      hx_shared_memory_t* c = nullptr;
      if (hx_shared_memory_attach(key, type, HX_SHARED_MEMORY_READ, &c)) _exit(2);
      // volatile keeps the compiler from dropping the write, whose result is never read.
      volatile char* a = static_cast<char*>(hx_shared_memory_get_address(c));
      if (a[0] != 0) _exit(3);
      a[0] = 'x';
      // Reached only when the write went through; status 0 then fails the test, which expects
      // kFaulted.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kFaulted) << status;
  }
}

TEST_F(SharedMemory, FieldsOfAnUnmappedSegmentAssert) {
  std::string k = create(HX_SHARED_MEMORY_POSIX, 4096);
  // Static so that the lambdas below, which cannot capture, can reach it.
  static hx_shared_memory_t* s;
  s = attach(k, HX_SHARED_MEMORY_POSIX, HX_SHARED_MEMORY_READ);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(hx_shared_memory_unmap(s), 0u);
  EXPECT_EQ(assertion_of([] { hx_shared_memory_get_size(s); }),
            "Shared memory segment is not mapped.");
  EXPECT_EQ(assertion_of([] { hx_shared_memory_unmap(s); }),
            "Shared memory segment is not mapped.");
  // Closing needs no mapping, only an object not yet closed; the segment itself is left to the
  // fixture.
  hx_shared_memory_close(s);
}

TEST_F(SharedMemory, AttachAfterRemoveFails) {
  for (u32 type : {HX_SHARED_MEMORY_POSIX, HX_SHARED_MEMORY_XSI}) {
    std::string k = create(type, 4096);
    hx_shared_memory_t* s = attach(k, type, HX_SHARED_MEMORY_READ);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(hx_shared_memory_unmap(s), 0u);
    EXPECT_EQ(hx_shared_memory_remove(s), 0u);
    hx_shared_memory_close(s);
    rope* key = rope_create(k.c_str());
    hx_shared_memory_t* again = nullptr;
    u64 es = hx_shared_memory_attach(key, type, HX_SHARED_MEMORY_READ, &again);
    rope_destroy(key);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ES_NOT_FOUND);
    EXPECT_EQ(messages(es), std::string(hx_errno_text(ENOENT)) +
                                ".|Error opening shared memory segment.|Error attaching to " +
                                hx_shared_memory_type_text(type) + " with key " + k + ".|");
    // A failed attach does not write its out parameter, so the null set above must still be there.
    EXPECT_EQ(again, nullptr);
  }
}

// strtoll stops at the a, and the attach refuses the text before any lookup, so a segment whose
// key is 12 is not opened by mistake.
TEST_F(SharedMemory, AnXsiKeyThatIsNotANumberIsAnError) {
  rope* key = rope_create("12ab");
  hx_shared_memory_t* s = nullptr;
  u64 es = hx_shared_memory_attach(key, HX_SHARED_MEMORY_XSI, HX_SHARED_MEMORY_READ, &s);
  rope_destroy(key);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_INVALID_ARGUMENT);
  EXPECT_EQ(messages(es),
            "Error parsing shared memory key: Not a decimal number.|Error attaching to XSI "
            "shared memory with key 12ab.|");
}

// Sets errno as a failed system call does. The value must not be EINTR, for which create_posix
// repeats the call and would loop here without end.
int failing_ftruncate(int, off_t) {
  errno = EFBIG;
  return -1;
}

// A segment whose size cannot be set is removed, and creation stops there
// instead of trying the next name.
TEST_F(SharedMemory, AFailedSizeLeavesNothingBehind) {
  hx_shared_memory_set_ftruncate(failing_ftruncate);
  rope* key = rope_create(nullptr);
  u64 es = hx_shared_memory_create(name_.c_str(), 4096, 0600, HX_SHARED_MEMORY_POSIX, key);
  // Restored before any check, because the pointer is global and an ASSERT that leaves the test
  // early would pass the failing function on to later tests.
  hx_shared_memory_set_ftruncate(nullptr);
  EXPECT_TRUE(rope_is_empty(key));
  rope_destroy(key);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(std::string(es_message(es, 0)), std::string(hx_errno_text(EFBIG)) + ".");
  es_free(es);
  EXPECT_TRUE(shm_entries(name_).empty());
}

// A failure that every name shares (here a name too long) is returned at
// once rather than after every name was tried.
TEST_F(SharedMemory, ANameTooLongFailsAtOnce) {
  // 300 characters exceed the 255 that Linux allows for one file name, so changing the last six
  // digits cannot help.
  std::string longname(300, 'n');
  rope* key = rope_create(nullptr);
  u64 es = hx_shared_memory_create(longname.c_str(), 4096, 0600, HX_SHARED_MEMORY_POSIX, key);
  rope_destroy(key);
  ASSERT_NE(es, 0u);
  // glibc answers EINVAL before the kernel could say ENAMETOOLONG.
  std::string first = es_message(es, 0);
  EXPECT_TRUE(first == std::string(hx_errno_text(EINVAL)) + "." ||
              first == std::string(hx_errno_text(ENAMETOOLONG)) + ".")
      << first;
  es_free(es);
}

}  // namespace
