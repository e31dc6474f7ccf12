// The I/O wrappers: what each one counts (a table against the counters),
// the lines they add, the array-file rename, the constructor failures and
// the thread name that must stay text.
#include "halvex/disk/hx_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_rope.h"

namespace {

using hx_disk_test::read_text;
using hx_disk_test::write_text;

// Brackets the whole test program: googletest runs SetUp before the first test and TearDown after
// the last, so the file package is initialised while the wrappers are being called.
class FileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { file_initialise(); }
  void TearDown() override { file_finalise(); }
};
// The initialiser runs during static initialisation, which puts the environment in place before
// the tests start. Googletest takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FileEnvironment);

// A plain copy of thirteen counters, so that an expected row can be written as one braced list.
// The values are positional, and the order is this struct's own, not that of the iostat record;
// unused_alloc_bytes is not among them.
struct Counts {
  i64 open, seek, reads, read_bytes, writes, write_bytes, extends, extend_bytes, alloc_new,
      alloc_existing, alloc_bytes, releases, release_bytes;
  // The defaulted comparison covers all thirteen members, so a counter that moved when it should
  // have stayed at 0 fails a case just as a missing count does.
  bool operator==(const Counts&) const = default;
};
// Lets googletest print both sides of a failed comparison with names instead of raw bytes. Pairs
// read count/bytes; the alloc part reads new+existing/bytes.
std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "open " << c.open << " seek " << c.seek << " reads " << c.reads << "/" << c.read_bytes
           << " writes " << c.writes << "/" << c.write_bytes << " extends " << c.extends << "/"
           << c.extend_bytes << " alloc " << c.alloc_new << "+" << c.alloc_existing << "/"
           << c.alloc_bytes << " releases " << c.releases << "/" << c.release_bytes;
}
// The getters must follow the member order of Counts. All members are i64, so two swapped lines
// would still compile and only show as wrong counts.
Counts counts(const iostat* s) {
  return {
      iostat_get_open_count(s),           iostat_get_seek_count(s),   iostat_get_read_count(s),
      iostat_get_read_bytes(s),           iostat_get_write_count(s),  iostat_get_write_bytes(s),
      iostat_get_extend_count(s),         iostat_get_extend_bytes(s), iostat_get_alloc_new_count(s),
      iostat_get_alloc_existing_count(s), iostat_get_alloc_bytes(s),  iostat_get_unalloc_count(s),
      iostat_get_unalloc_bytes(s)};
}

class IoTest : public hx_disk_test::ScratchTest {
 protected:
  // The base set-up has to run first because p() builds paths in the scratch directory. With an
  // empty dir_ the two fixture files are not written. Tests rely on their sizes: 3145728 bytes and
  // 10 bytes.
  void SetUp() override {
    ScratchTest::SetUp();
    if (dir_.empty()) return;
    write_text(p("three_mib"), std::string(3 << 20, 'm'));
    write_text(p("small"), "0123456789");
  }
  // Opens without statistics, so the open never appears in a case's expected counts. The EXPECT is
  // not fatal: after a failed open the caller still receives whatever is in pf.
  file_parallel* open_parallel(const std::string& path) {
    file_parallel* pf = nullptr;
    EXPECT_EQ(
        hx_io_open_parallel_file(nullptr, nullptr, 0, path.c_str(),
                                 FILE_BINARY | FILE_RDWR | FILE_CREATE | FILE_UNBUFFERED, &pf),
        0u);
    return pf;
  }
};

// Each row holds a call, whether it must fail, and the exact counters it must leave. The rows
// share one scratch directory and run in order, so later rows see the files earlier ones changed;
// "small" has to keep its 10 bytes until the size row reads them.
TEST_F(IoTest, EachWrapperCountsWhatItDid) {
  struct Case {
    const char* what;
    std::function<u64(iostat*)> call;  // returns the wrapper's error (freed here)
    bool fails;
    Counts expect;
  } cases[] = {
      {"load of 3 MiB",
       [&](iostat* s) {
         // The buffer is larger than the file, so the load ends at the file's end and size is
         // 3145728. The expected reads follow from (3145728 >> 20) + 1 = 4.
         static std::string buf(4 << 20, 0);
         u64 size = 0;
         u64 es = hx_io_load_file(s, nullptr, 0, p("three_mib").c_str(), FILE_BINARY | FILE_RDONLY,
                                  reinterpret_cast<u8*>(buf.data()), buf.size(), &size);
         EXPECT_EQ(size, 3u << 20);
         return es;
       },
       false,
       {1, 0, 4, 3 << 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"read at the end counts 0 bytes",
       [&](iostat* s) {
         file_object* f = nullptr;
         EXPECT_EQ(
             hx_io_open_file(s, nullptr, 0, p("small").c_str(), FILE_BINARY | FILE_RDONLY, &f), 0u);
         // Moves to the end so that the following read finds nothing. This is the one seek in the
         // expected row; the open is counted as well because s is passed to it.
         EXPECT_EQ(hx_io_seek_file(s, nullptr, 0, f, 0, SEEK_END), 0u);
         u8 buf[4];
         // Starts at a value the read cannot produce here, so the 0 checked below must have been
         // stored by the wrapper.
         u64 got = 7;
         u64 es = hx_io_read_file(s, nullptr, 0, f, buf, sizeof buf, &got);
         EXPECT_EQ(got, 0u);
         EXPECT_EQ(hx_io_close_file(nullptr, 0, f), 0u);
         return es;
       },
       false,
       {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"parallel write 100 bytes past the end",
       [&](iostat* s) {
         file_parallel* pf = open_parallel(p("pw"));
         // The file is still empty on the counted run, so the write at offset 100 first fills 100
         // zeros and then adds 4 bytes: 104 bytes in a single counted write.
         u64 es = hx_io_write_parallel_file(s, nullptr, 0, pf, reinterpret_cast<const u8*>("abcd"),
                                            100, 4);
         EXPECT_EQ(hx_io_close_parallel_file(nullptr, 0, pf), 0u);
         return es;
       },
       false,
       {0, 1, 0, 0, 1, 104, 0, 0, 0, 0, 0, 0, 0}},
      {"zero span at the end without extend",
       [&](iostat* s) {
         file_parallel* pf = open_parallel(p("small"));
         u64 new_length = 0;
         // The span starts exactly at the end of the 10-byte file and may not extend it, so no
         // zeros are written and the length stays 10. The call succeeds, hence one write of 0
         // bytes and one seek.
         u64 es = hx_io_zero_parallel_span(s, nullptr, 0, pf, 10, 5, false, &new_length);
         EXPECT_EQ(new_length, 10u);
         EXPECT_EQ(hx_io_close_parallel_file(nullptr, 0, pf), 0u);
         return es;
       },
       false,
       {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"parallel read",
       [&](iostat* s) {
         file_parallel* pf = open_parallel(p("small"));
         u8 buf[8];
         u64 got = 0;
         // Asks for 8 bytes at offset 6 of a 10-byte file. Only 4 remain, and the counter takes
         // the 4 reported, not the 8 requested.
         u64 es = hx_io_read_parallel_file(s, nullptr, 0, pf, buf, 6, sizeof buf, &got);
         EXPECT_EQ(hx_io_close_parallel_file(nullptr, 0, pf), 0u);
         return es;
       },
       false,
       {0, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"set length",
       [&](iostat* s) {
         file_parallel* pf = open_parallel(p("grow"));
         // Length and bytes_added differ on purpose of the check: the expected 10 extend bytes
         // come from the last argument, not from the length of 20.
         u64 es = hx_io_set_parallel_file_length(s, nullptr, 0, pf, 20, 10);
         EXPECT_EQ(hx_io_close_parallel_file(nullptr, 0, pf), 0u);
         return es;
       },
       false,
       {0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 0, 0}},
      {"extension counts although it fails",
       [&](iostat* s) {
         file_parallel* pf = open_parallel(p("small"));
         // The new allocation comes before the old one in the argument list. The count is 4096 -
         // 1024 = 3072 bytes, added even though this row expects an error.
         u64 es = hx_io_extend_parallel_file(s, nullptr, 0, pf, 4096, 1024);
         EXPECT_EQ(hx_io_close_parallel_file(nullptr, 0, pf), 0u);
         return es;
       },
       true,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3072, 0, 0}},
      {"shrink",
       [&](iostat* s) {
         file_parallel* pf = open_parallel(p("small"));
         // Same argument order as the extension, but the difference is taken the other way round:
         // 4096 - 1024 = 3072 bytes released. The file's length of 10 is not affected, which the
         // size row below depends on.
         u64 es = hx_io_shrink_parallel_file(s, nullptr, 0, pf, 1024, 4096);
         EXPECT_EQ(hx_io_close_parallel_file(nullptr, 0, pf), 0u);
         return es;
       },
       false,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3072}},
      {"allocate expanded",
       [&](iostat* s) {
         // With expand set, the 8192 bytes are counted twice, once as an extend and once as a new
         // allocation. The second run of the row repeats the call on the same path and must
         // succeed too.
         return hx_io_allocate_file(s, nullptr, 0, p("alloc").c_str(), 8192, FT_FILE, true, 1,
                                    true);
       },
       false,
       {0, 0, 0, 0, 0, 0, 1, 8192, 1, 0, 8192, 0, 0}},
      {"size, allocation and existence each count an open",
       [&](iostat* s) {
         std::string small = p("small");
         u64 size = 0, allocated = 0;
         bool exists = false;
         // This query takes the path with an explicit length, while the next two take a C string.
         // Their errors are merged into one value, so a failure in one of the three fails the row.
         u64 es = hx_io_get_file_size(s, nullptr, 0, small.data(), small.size(), true, &size);
         EXPECT_EQ(size, 10u);
         es = es_merge(es, hx_io_get_file_allocation(s, nullptr, 0, small.c_str(), &allocated));
         es = es_merge(es, hx_io_file_exists(s, nullptr, 0, small.c_str(), &exists));
         EXPECT_TRUE(exists);
         return es;
       },
       false,
       {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"failed open counts nothing",
       [&](iostat* s) {
         // A non-NULL start value shows that the wrapper itself clears the out parameter when the
         // open fails.
         file_object* f = reinterpret_cast<file_object*>(1);
         u64 es =
             hx_io_open_file(s, nullptr, 0, p("missing").c_str(), FILE_BINARY | FILE_RDONLY, &f);
         EXPECT_EQ(f, nullptr);
         return es;
       },
       true,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A fresh object per row keeps counts from leaking into the next one.
    iostat* s = iostat_create();
    u64 es = c.call(s);
    // Only the presence of an error is compared, not its code or text; the lines are covered by
    // FailureLines.
    EXPECT_EQ(es != 0, c.fails) << c.what;
    if (es != 0) es_free(es);
    EXPECT_EQ(counts(s), c.expect) << c.what;
    iostat_destroy(s);
    // The same call without statistics behaves as its callee alone.
    es = c.call(nullptr);
    EXPECT_EQ(es != 0, c.fails) << c.what << " (NULL statistics)";
    if (es != 0) es_free(es);
  }
}

// Wrappers append their lines after the callee's, so the tests index from the end of the stack and
// do not depend on how many lines the callee produced.
TEST_F(IoTest, FailureLines) {
  u8 buf[4];
  u64 size = 0;
  u64 es = hx_io_load_file(nullptr, nullptr, 0, p("missing").c_str(), FILE_BINARY | FILE_RDONLY,
                           buf, 4, &size);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(std::string(es_message(es, es_count(es) - 1)),
            "Error loading from file \"" + p("missing") + "\".");
  es_free(es);
  std::string missing = p("missing");
  es = hx_io_delete_file(nullptr, 0, missing.data(), missing.size(), FT_FILE);
  ASSERT_NE(es, 0u);
  // Delete adds two lines, which makes the reference the last but one and the file name the last.
  EXPECT_STREQ(es_message(es, es_count(es) - 2), "Internal reference #D41231BA.");
  EXPECT_EQ(std::string(es_message(es, es_count(es) - 1)),
            "Error deleting file \"" + missing + "\".");
  es_free(es);
}

TEST_F(IoTest, RenameArrayFileClosedAndOpen) {
  // Builds the record by hand. Value initialisation leaves file NULL, which is the closed state,
  // so the first rename has to work from the recorded path.
  hx_array_file af{};
  hx_guard_set(&af, HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2);
  af.block_size = 512;
  af.path = rope_create(p("small").c_str());
  ASSERT_EQ(hx_io_rename_array_file(nullptr, 0, &af, p("closed_renamed").c_str()), 0u);
  EXPECT_EQ(std::string(rope_cstr(af.path)), p("closed_renamed"));
  EXPECT_EQ(read_text(p("closed_renamed")), "0123456789");
  // Setting file switches the same record to the open state. The file opened must be the one the
  // record now names, since the next rename goes through this object.
  af.file = open_parallel(p("closed_renamed"));
  ASSERT_EQ(hx_io_rename_array_file(nullptr, 0, &af, p("open_renamed").c_str()), 0u);
  EXPECT_EQ(std::string(rope_cstr(af.path)), p("open_renamed"));
  // An open rename must update two names, the record's path and the one held by the parallel file.
  EXPECT_EQ(std::string(hx_file_parallel_get_name(af.file)), p("open_renamed"));
  // The directory "nodir" was never created, so the rename cannot succeed.
  u64 es = hx_io_rename_array_file(nullptr, 0, &af, (p("nodir") + "/x").c_str());
  EXPECT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(std::string(rope_cstr(af.path)), p("open_renamed"));  // unchanged on failure
  // The record was assembled here, so its two resources, the open file and the path rope, are
  // released here one by one.
  EXPECT_EQ(hx_io_close_parallel_file(nullptr, 0, af.file), 0u);
  rope_destroy(af.path);
}

void nothing(void*) {}

// Runs the four constructor wrappers twice: first with the test switch on, to check the error
// lines, then with it off, to check that real objects come back. The mutex m serves the condition
// in both halves and is therefore finalised last.
TEST(IoConstructors, FailuresCarryTheirLines) {
  hx_mutex m;
  hx_mutex_init(&m, "io test", 0);
  struct Case {
    const char* what;
    // Passing the out parameter as void** lets one table drive wrappers of four different result
    // types.
    std::function<u64(void**)> call;
    std::vector<std::string> lines;
  } cases[] = {
      {"thread",
       [](void** out) {
         return hx_io_create_thread(nullptr, 0, nothing, nullptr, "t1",
                                    reinterpret_cast<hx_thread**>(out));
       },
       {"Internal reference #A417BACD.", "Out of memory or other system resources.",
        "Error launching thread."}},
      {"condition",
       [&](void** out) {
         return hx_io_create_condition(nullptr, 0, &m, reinterpret_cast<condition**>(out));
       },
       {"Internal reference #AB5CD5BE", "Out of memory or other system resources.",
        "Error creating conditional variable."}},
      {"shared mutex",
       [](void** out) {
         return hx_io_create_mutex_shared(nullptr, 0, "ms", reinterpret_cast<mutex_shared**>(out));
       },
       {"Internal reference #AB5CD5AE", "Out of memory or other system resources.",
        "Error creating shared mutex."}},
      {"mutex variable",
       [](void** out) {
         return hx_io_create_mutex_variable(nullptr, 0, 5, "mv",
                                            reinterpret_cast<mutex_variable**>(out));
       },
       {"Internal reference #2B5CD5A1.", "Out of memory or other system resources.",
        "Error creating mutex variable."}},
  };
  hx_io_set_test_creators_fail(true);
  for (const Case& c : cases) {
    // A non-NULL start value, so that the NULL seen afterwards proves the wrapper stored the
    // constructor's result despite failing.
    void* out = reinterpret_cast<void*>(1);
    u64 es = c.call(&out);
    EXPECT_EQ(out, nullptr) << c.what;
    ASSERT_NE(es, 0u) << c.what;
    EXPECT_EQ(es_code(es), ES_OUT_OF_RESOURCES);
    // Collects the whole stack and compares it as a list, so an extra line or a changed order
    // fails as well as a wrong text.
    std::vector<std::string> lines;
    for (u64 i = 0; i < es_count(es); i++) lines.emplace_back(es_message(es, i));
    EXPECT_EQ(lines, c.lines) << c.what;
    es_free(es);
  }
  // The switch is process-wide; left on, it would make the constructions below and those in later
  // tests fail.
  hx_io_set_test_creators_fail(false);
  // And when the constructors succeed, the objects come back.
  hx_thread* t = nullptr;
  ASSERT_EQ(hx_io_create_thread(nullptr, 0, nothing, nullptr, "t_ok", &t), 0u);
  hx_thread_join(t);
  condition* c = nullptr;
  ASSERT_EQ(hx_io_create_condition(nullptr, 0, &m, &c), 0u);
  condition_destroy(c);
  mutex_shared* ms = nullptr;
  ASSERT_EQ(hx_io_create_mutex_shared(nullptr, 0, "ms", &ms), 0u);
  mutex_shared_destroy(ms);
  mutex_variable* mv = nullptr;
  ASSERT_EQ(hx_io_create_mutex_variable(nullptr, 0, 5, "mv", &mv), 0u);
  EXPECT_EQ(mutex_variable_get(mv), 5u);
  mutex_variable_destroy(mv);
  hx_mutex_finalise(&m);
}

// The DeathTest suffix makes googletest run this suite ahead of the ordinary ones. The statement
// runs in a child process, and the expected text is a regular expression, which is why the final
// dot is escaped.
TEST(IoConstructorsDeathTest, ThreadNameWithPercentIsTextNotAFormat) {
  // "%s%n" as a format would read and write through missing arguments; as
  // text it reaches the name check, which refuses '%'.
  EXPECT_DEATH(
      {
        hx_thread* t = nullptr;
        u64 es = hx_io_create_thread(nullptr, 0, nothing, nullptr, "a%s%n", &t);
        (void)es;
      },
      "Illegal characters in thread name: 'a%s%n'\\.");
}

TEST(IoOthers, Md5AndAllocation) {
  const u8 abc_md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                          0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_TRUE(hx_io_md5_matches("abc", 3, abc_md5));
  // One changed byte must be enough to refuse the digest. The length of 3 leaves out the
  // terminating zero.
  EXPECT_FALSE(hx_io_md5_matches("abd", 3, abc_md5));
  EXPECT_EQ(hx_io_check_termination(), 0u);
  void* m = hx_io_allocate(100);
  ASSERT_NE(m, nullptr);
  hx_io_free(m);
}

// Checks the usage sum first, then uses the same directory for a chain of uncounted wrappers in
// which each step needs the entry made by the one before.
TEST_F(IoTest, DirectoryUsageSumsRegularFiles) {
  mkdir(p("tree").c_str(), 0755);
  mkdir(p("tree/sub").c_str(), 0755);
  write_text(p("tree/a"), "12345");
  write_text(p("tree/sub/b"), "123");
  // The link points at the 3 MiB file. Following it would add 3145728 bytes, so the expected 5 + 3
  // = 8 shows that links are left out.
  symlink(p("three_mib").c_str(), p("tree/sub/link").c_str());
  u64 bytes = 0;
  ASSERT_EQ(hx_io_get_directory_usage(nullptr, 0, p("tree").c_str(), &bytes), 0u);
  EXPECT_EQ(bytes, 8u);
  bool exists = false;
  EXPECT_EQ(hx_io_directory_exists(nullptr, nullptr, 0, p("tree").c_str(), &exists), 0u);
  EXPECT_TRUE(exists);
  // Neither "made" nor "made/deep" exists yet, so the call has to create both levels; the trailing
  // slash ends the path at a directory.
  rope* r = rope_create((p("made/deep") + "/").c_str());
  EXPECT_EQ(hx_io_make_directory_path(nullptr, 0, r), 0u);
  rope_destroy(r);
  EXPECT_EQ(hx_io_create_entry(nullptr, 0, p("made/deep/file").c_str(), FT_FILE), 0u);
  EXPECT_EQ(hx_io_rename(nullptr, 0, p("made/deep/file").c_str(), p("made/file").c_str(), FT_FILE),
            0u);
  EXPECT_EQ(hx_io_save_file(nullptr, 0, p("saved").c_str(), FILE_BINARY,
                            reinterpret_cast<const u8*>("s"), 1),
            0u);
  EXPECT_EQ(read_text(p("saved")), "s");
}

}  // namespace
