// The data-mover client and its files against the simulator's data-mover
// service, in process, on loopback with ephemeral ports. The service's
// image files and the client's shadow files live on a disk file system
// (not tmpfs), as on the appliance host. What the client decides alone
// (page counts, path formatting) is tested beside it, in
// plugin/datamover/dm_file_test.cpp.
#include "plugin/datamover/dm_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/common/pgn_error.h"
#include "plugin/datamover/file_io_testing.h"
#include "plugin/xcomm/md5.h"
#include "plugin/datamover/dm_switches.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/loopback_host.h"
#include "tools/appliance/sim_datamover.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace dm_file_sim_test {

using vexa::DmConfig;
using vexa::DmFault;
using vexa::DmFaultKind;
using vexa::DmService;

// Builds a repeatable byte stream, so that a test can make the expected contents again from the
// size and seed alone. Each byte takes bits 23 to 30 of a 32-bit linear congruential state,
// because the low bits of such a generator repeat after short periods and would make pages look
// alike.
std::vector<char> pattern(size_t n, unsigned seed) {
  std::vector<char> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<char>(x >> 23);
  }
  return v;
}

// Each test gets a scratch tree, at most one running service and one client, dc_. A test calls
// start_service() first, as connect() takes the port from the running service, and opens files
// only after that. A test that destroys dc_ itself must set it to null, or TearDown destroys it a
// second time.
class DmFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = dmio_testing::make_scratch();
    DMIO_REQUIRE_SCRATCH(scratch_);
    // The image root lies inside the scratch directory while the client's shadow files lie beside
    // it; shadow_descriptors() tells the two apart by this prefix.
    root_ = scratch_ + "/images";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    file_io_set_base_dir(scratch_.c_str());
    xcomm_set_retry_unit_ms(1);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    xcomm_testing::start_log_capture(6);
    // These settings belong to the process, not to a client, so each test starts from the same
    // values whatever ran before it.
    ost_set_digest_check(0);
    ost_set_read_ahead_size(16);
    unsetenv("DMC_PAGE_CNT");
  }
  void TearDown() override {
    // The client goes first, while its service still runs. The tree is removed last, once both
    // have let go of their files in it.
    if (dc_ != nullptr) dm_client_destroy(dc_);
    service_.reset();
    ost_set_digest_check(0);
    ost_set_read_ahead_size(16);
    file_io_set_base_dir(nullptr);
    dm_log_init(3, nullptr);
    dmio_testing::remove_tree(scratch_);
  }

  // The caller's configuration is taken by value and its address, port and root are overwritten,
  // so a case sets only what it is about. With port 0 the system picks a free port, which
  // connect() reads back through port().
  void start_service(DmConfig cfg = DmConfig()) {
    cfg.bind_host = "127.0.0.1";
    cfg.port = 0;
    cfg.root = root_;
    service_ = std::make_unique<DmService>(cfg);
    ASSERT_EQ(service_->start(), 0);
  }

  // Returns the error of the create, with dc_ left null when it fails. It overwrites dc_, so an
  // earlier client has to be destroyed before the next call.
  int connect(int small_cache = 1) {
    int err = 0;
    dc_ = dm_client_create("127.0.0.1", service_->port(), nullptr, small_cache, nullptr, 0, &err);
    return err;
  }

  // A failure is recorded but does not end the test; callers check the returned pointer before
  // using it.
  dmc_file_t* open(const char* name, int flags) {
    int err = 0;
    dmc_file_t* df = dm_open(dc_, name, flags, &err);
    EXPECT_EQ(err, 0) << name;
    return df;
  }

  std::string image(const std::string& rel) { return root_ + "/" + rel; }

  std::string scratch_, root_;
  std::unique_ptr<DmService> service_;
  dm_client_t* dc_ = nullptr;
};
TEST_F(DmFileTest, LargeFileRoundTripWithReadAheadAndDigests) {
  start_service();
  // Set only around connect(), so that no later client picks it up. It asks for eight pages of 256
  // KiB, 2 MiB in all, against a file of 24 MiB, so that pages have to be reused during the
  // transfer.
  setenv("DMC_PAGE_CNT", "8", 1);
  ASSERT_EQ(connect(), 0);
  unsetenv("DMC_PAGE_CNT");
  ost_set_digest_check(1);
  // The odd tail leaves the last page partly filled: 96 whole pages and 12345 bytes, written as 24
  // calls of 1 MiB and one of 12345.
  const size_t kSize = 24 * 1048576 + 12345;
  std::vector<char> data = pattern(kSize, 7);

  dmc_file_t* df = open("srv_host/lsu1/big_1.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  for (size_t off = 0; off < kSize; off += 1048576) {
    int n = static_cast<int>(std::min<size_t>(1048576, kSize - off));
    ASSERT_EQ(dm_write(df, data.data() + off, static_cast<dmoff_t>(off), n), n);
  }
  ASSERT_EQ(dm_close(df), 0);

  struct stat sb;
  ASSERT_EQ(stat(image("srv_host/lsu1/big_1.img").c_str(), &sb), 0);
  EXPECT_EQ(static_cast<size_t>(sb.st_size), kSize);

  df = open("srv_host/lsu1/big_1.img", O_RDWR);
  ASSERT_NE(df, nullptr);
  struct stat ds;
  dm_stat(df, &ds);
  EXPECT_EQ(static_cast<size_t>(ds.st_size), kSize);
  std::vector<char> back(kSize);
  size_t off = 0;
  // A page is 262144 bytes, so a full chunk touches at least two. If each read is filled, 84 reads
  // cover the file: 83 full ones and a last one of 278086 bytes.
  const int kChunk = 300001;  // crosses page boundaries at every offset
  while (off < kSize) {
    unsigned char digest[MD5_DIGEST_SIZE];
    // The digest covers just the n bytes this call returned, across page boundaries, so it is
    // compared with one computed over the same stretch of the source data.
    int n = dm_read(df, back.data() + off, static_cast<dmoff_t>(off), kChunk, digest);
    ASSERT_GT(n, 0) << "at " << off;
    unsigned char want[MD5_DIGEST_SIZE];
    md5_digest(reinterpret_cast<unsigned char*>(data.data() + off), static_cast<unsigned>(n), want);
    ASSERT_EQ(memcmp(digest, want, sizeof(want)), 0) << "at " << off;
    off += static_cast<size_t>(n);
  }
  EXPECT_EQ(off, kSize);
  EXPECT_TRUE(back == data);
  // A read that starts exactly at the end of the file returns 0, not an error.
  EXPECT_EQ(dm_read(df, back.data(), static_cast<dmoff_t>(kSize), 10, nullptr), 0);
  EXPECT_EQ(dm_close(df), 0);
  EXPECT_FALSE(xcomm_testing::log_contains("did not match")) << xcomm_testing::log_dump();
}

TEST_F(DmFileTest, RefusedConnectionIsRetriedThenFails) {
  const loopback_host::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  // Restarts the capture at level 8 in place of the fixture's 6, for the lines about single tries
  // checked below.
  xcomm_testing::start_log_capture(8);
  int err = 0;
  // Kept in a local variable: the create is expected to fail, and TearDown then has no client to
  // destroy.
  dm_client_t* dc = dm_client_create("127.0.0.1", refusing.port(), nullptr, 1, nullptr, 0, &err);
  EXPECT_EQ(dc, nullptr);
  EXPECT_TRUE(err == XCOMM_ERR_CONN_REFUSED || err == XCOMM_ERR_CONN) << err;
  // Tries are numbered from 0, so the last of twenty is logged as 19.
  EXPECT_TRUE(xcomm_testing::log_contains("try=19"));
  EXPECT_TRUE(xcomm_testing::log_contains("tries=20"));
}

TEST_F(DmFileTest, ConfigurationRepliesThatFailTheCreate) {
  struct Case {
    const char* what;
    DmConfig cfg;
    DmFault fault;
    int want;
  } cases[] = {
      {"small pref_bsz",
       [] {
         DmConfig c;
         // Half of the client's 262144-byte page; the create fails with a code of its own instead
         // of going on with a smaller block.
         c.pref_bsz = 131072;
         return c;
       }(),
       {},
       DM_ERR_PAGESZ},
      {"status", DmConfig(), {DM_CMD_CONFIG, DmFaultKind::kStatus, 5, -1}, DM_ERR_BADMSG},
      {"short reply", DmConfig(), {DM_CMD_CONFIG, DmFaultKind::kReplySize, 16, -1}, DM_ERR_BADMSG},
  };
  for (Case& c : cases) {
    start_service(c.cfg);
    // The fault has to be in place before connect(), as the configuration exchange is part of the
    // create. A negative cmd here means the case has no fault; passed on, it would stand for every
    // command.
    if (c.fault.cmd >= 0) service_->add_fault(c.fault);
    EXPECT_EQ(connect(), c.want) << c.what;
    EXPECT_EQ(dc_, nullptr);
    service_.reset();
  }
}

TEST_F(DmFileTest, ShortReadWhenTheFileShrankBehindTheClient) {
  start_service();
  ASSERT_EQ(connect(), 0);
  // 600000 bytes make two full pages and 75712 bytes of a third. After the cut to 300000 the
  // service can fill the first page and only 37856 bytes of the second, and the read has to stop
  // there.
  std::vector<char> data = pattern(600000, 3);
  dmc_file_t* df = open("a/short.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_write(df, data.data(), 0, 600000), 600000);
  ASSERT_EQ(dm_close(df), 0);

  df = open("a/short.img", O_RDWR);
  ASSERT_NE(df, nullptr);
  // Cut on disk after the open, so the client still holds the old size and asks for bytes that are
  // gone.
  ASSERT_EQ(truncate(image("a/short.img").c_str(), 300000), 0);
  std::vector<char> back(600000, 0x55);
  // Read-ahead off, so each page is fetched when the read needs it.
  df->ra_factor = 0;
  int n = dm_read(df, back.data(), 0, 600000, nullptr);
  EXPECT_EQ(n, 300000);
  EXPECT_EQ(memcmp(back.data(), data.data(), 300000), 0);
  EXPECT_EQ(back[300000], 0x55);  // nothing beyond what the service sent
  EXPECT_EQ(dm_close(df), 0);
}

TEST_F(DmFileTest, PartialPageWriteKeepsTheBytesBelowIt) {
  start_service();
  ASSERT_EQ(connect(), 0);
  std::vector<char> data = pattern(600000, 5);
  dmc_file_t* df = open("p/partial.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_write(df, data.data(), 0, 600000), 600000);
  ASSERT_EQ(dm_close(df), 0);

  // Reopened: nothing cached. A write that starts inside the second page
  // must not turn the bytes before it into zeros for a later read.
  df = open("p/partial.img", O_RDWR);
  ASSERT_NE(df, nullptr);
  df->ra_factor = 0;
  // Offset 263144, which is byte 1000 of the second page. The page is not cached, so the 1000
  // bytes in front of the patch exist only at the service.
  const int at = 262144 + 1000;
  std::vector<char> patch(100, 0x7e);
  ASSERT_EQ(dm_write(df, patch.data(), at, 100), 100);
  // The expected contents get the same patch, so the comparison covers the patch and the old bytes
  // on both sides of it.
  memcpy(data.data() + at, patch.data(), patch.size());
  std::vector<char> back(600000, 0);
  ASSERT_EQ(dm_read(df, back.data(), 0, 600000, nullptr), 600000);
  EXPECT_EQ(memcmp(back.data(), data.data(), 600000), 0);
  EXPECT_EQ(dm_close(df), 0);
}

TEST_F(DmFileTest, FailingWriteSurfacesAtTheNextWriteAndAtClose) {
  start_service();
  ASSERT_EQ(connect(), 0);
  // The quota is exactly one page: the first write fits and the second, starting at the limit,
  // fails at the service although dm_write has already returned its full count.
  service_->set_max_file_bytes(DM_PAGE_SIZE);
  std::vector<char> data = pattern(DM_PAGE_SIZE, 5);
  int err = 0;
  EXPECT_EQ(dm_open(dc_, "w/fail.img", O_RDWR, &err), nullptr);  // does not exist
  EXPECT_EQ(err, ENOENT);
  dmc_file_t* df = open("w/fail.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_write(df, data.data(), 0, DM_PAGE_SIZE), DM_PAGE_SIZE);
  // The second page goes past the quota; its failure arrives with the reply.
  ASSERT_EQ(dm_write(df, data.data(), DM_PAGE_SIZE, DM_PAGE_SIZE), DM_PAGE_SIZE);
  while (xcomm_endp_has_msgs(&dc_->endp)) ASSERT_EQ(dm_waitfor_io_msgs(dc_, 1), 0);
  // The status is a code, never a count the caller could add to its bytes.
  EXPECT_EQ(dm_write(df, data.data(), 2 * DM_PAGE_SIZE, 10), DM_ERR_NOSPC);
  // The close reports the service's errno value, where the write above gave the client's DM_ERR_
  // code. The file's slot is released in spite of the failure.
  EXPECT_EQ(dm_close(df), ENOSPC);
  EXPECT_EQ(dc_->free_slot_cnt, DM_MAX_FILES);
}

TEST_F(DmFileTest, SynchronousWriteReportsTheServiceStatus) {
  DmConfig cfg;
  cfg.pref_reserve_mb = 1;
  start_service(cfg);
  ASSERT_EQ(connect(), 0);
  // Applies to one write only. EIO has no client code of its own here and comes back as
  // DM_ERR_UNKNOWN, straight from the write that caused it.
  service_->add_fault({DM_CMD_WRITE, DmFaultKind::kStatus, EIO, 1});
  dmc_file_t* df = open("s/sync.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  std::vector<char> data = pattern(4096, 1);
  // The first write of a created file waits for its reply.
  EXPECT_EQ(dm_write(df, data.data(), 0, 4096), DM_ERR_UNKNOWN);
  dm_close(df);
}

TEST_F(DmFileTest, RangeChecks) {
  start_service();
  ASSERT_EQ(connect(), 0);
  dmc_file_t* df = open("r.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  // One byte more than the largest read, so that even the length expected to be refused is backed
  // by real memory.
  std::vector<char> buf(DM_READ_MAX + 1);
  const dmoff_t kEnd = static_cast<dmoff_t>(DM_WRITE_END_MAX);
  // Ends at kEnd + 1, one byte past the last allowed end.
  EXPECT_EQ(dm_write(df, buf.data(), kEnd - 10, 11), DM_ERR_INVALID_LEN);
  // Offset plus length does not fit in 64 signed bits here, so the range check must not depend on
  // that sum wrapping to some small value.
  EXPECT_EQ(dm_write(df, buf.data(), INT64_MAX - 5, 10), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_write(df, buf.data(), -1, 10), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_write(df, buf.data(), 0, -1), DM_ERR_INVALID_LEN);
  // The refusals came from the client itself: no write reached the service.
  EXPECT_EQ(service_->stats().writes, 0u);
  EXPECT_EQ(dm_read(df, buf.data(), 0, DM_READ_MAX + 1, nullptr), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_read(df, buf.data(), 0, DM_READ_MAX, nullptr), 0);  // empty file
  EXPECT_EQ(dm_read(df, buf.data(), 0, -1, nullptr), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_close(df), 0);
}

TEST_F(DmFileTest, AllSlotsTakenAndNamesThatAreRefused) {
  start_service();
  ASSERT_EQ(connect(), 0);
  std::vector<dmc_file_t*> files;
  for (int i = 0; i < DM_MAX_FILES; i++) {
    files.push_back(open(("f/" + std::to_string(i)).c_str(), O_RDWR | O_CREAT));
    ASSERT_NE(files.back(), nullptr);
  }
  int err = 0;
  EXPECT_EQ(dm_open(dc_, "f/33", O_RDWR | O_CREAT, &err), nullptr);
  EXPECT_EQ(err, DM_ERR_NOFILES);
  // The slots must be free again, or the names below would fail with DM_ERR_NOFILES before
  // anything looked at them.
  for (dmc_file_t* df : files) EXPECT_EQ(dm_close(df), 0);

  // Names the service must never follow out of its root.
  ASSERT_EQ(symlink(scratch_.c_str(), image("link").c_str()), 0);
  // One link stands in the middle of a path and one at its end, which give different errors:
  // ENOTDIR for a directory step that is a link, ELOOP for a final name that is one.
  ASSERT_EQ(symlink((scratch_ + "/outside.img").c_str(), image("leaf.img").c_str()), 0);
  struct Case {
    std::string name;
    int want;
  } cases[] = {
      {"../outside.img", EINVAL},
      {"/etc/passwd", EINVAL},
      {"a/../../x", EINVAL},
      {"a//b", EINVAL},
      {"./a", EINVAL},
      {"link/x.img", ENOTDIR},
      {"leaf.img", ELOOP},
      {std::string(255, 'n'), DM_ERR_INVALID_ARGS},
  };
  // O_CREAT makes a wrongly followed name visible, since it would leave a new file outside the
  // root; the two stat calls below look for it. The 255-character name gets a DM_ERR_ code, the
  // others an errno value.
  for (const Case& c : cases) {
    EXPECT_EQ(dm_open(dc_, c.name.c_str(), O_RDWR | O_CREAT, &err), nullptr) << c.name;
    EXPECT_EQ(err, c.want) << c.name;
  }
  struct stat sb;
  EXPECT_NE(stat((scratch_ + "/outside.img").c_str(), &sb), 0);
  EXPECT_NE(stat((scratch_ + "/x.img").c_str(), &sb), 0);
  // The path would lead back into the root, yet it is refused for its "..".
  EXPECT_EQ(dm_delete(dc_, "../images/link"), EINVAL);
  // lstat looks at the link itself; stat would follow it and succeed on the scratch directory.
  EXPECT_EQ(lstat(image("link").c_str(), &sb), 0);
}

TEST_F(DmFileTest, SyncCheckDeleteAndAFailedSyncReleasesTheFile) {
  start_service();
  ASSERT_EQ(connect(), 0);
  dmc_file_t* df = open("d/x.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(dm_synchronize(df), 0);
  EXPECT_EQ(dm_check(df), 0);
  service_->add_fault({DM_CMD_SYNC, DmFaultKind::kStatus, EIO, 1});
  // A failed sync releases the file, so df must not be used as an open file afterwards: the slot
  // is free at once and a close is answered with DM_ERR_INVALID_ARGS.
  EXPECT_EQ(dm_synchronize(df), EIO);
  EXPECT_EQ(dc_->free_slot_cnt, DM_MAX_FILES);
  EXPECT_EQ(dm_close(df), DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_delete(dc_, "d/x.img"), 0);
  struct stat sb;
  EXPECT_NE(stat(image("d/x.img").c_str(), &sb), 0);
  EXPECT_EQ(dm_delete(dc_, "d/x.img"), ENOENT);
}

// Descriptors of this process open on the client's shadow files (under the
// scratch directory, outside the service's image root).
int shadow_descriptors(const std::string& scratch, const std::string& images) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the string is built from the returned length. Entries
    // that are not links, such as "." and "..", fail here and are skipped.
    const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
    if (len <= 0) continue;
    const std::string t(target, static_cast<size_t>(len));
    // The image root starts with the scratch path too, so it is excluded by name; otherwise the
    // service's own open images, in this same process, would be counted. A prefix match also finds
    // files already unlinked, whose link text only gains a suffix.
    if (t.compare(0, scratch.size(), scratch) == 0 && t.compare(0, images.size(), images) != 0) n++;
  }
  closedir(d);
  return n;
}

TEST_F(DmFileTest, ADestroyWithFilesOpenReleasesThem) {
  start_service();
  ASSERT_EQ(connect(), 0);
  // Taken after connect(), so descriptors the client holds without any open file are part of the
  // baseline.
  const int before = shadow_descriptors(scratch_, root_);
  dmc_file_t* written = open("o/written.img", O_RDWR | O_CREAT);
  dmc_file_t* idle = open("o/idle.img", O_RDWR | O_CREAT);
  ASSERT_NE(written, nullptr);
  ASSERT_NE(idle, nullptr);
  std::vector<char> data = pattern(DM_PAGE_SIZE / 2, 3);  // a dirty page, never sent
  ASSERT_EQ(dm_write(written, data.data(), 0, static_cast<int>(data.size())),
            static_cast<int>(data.size()));
  EXPECT_GT(shadow_descriptors(scratch_, root_), before);
  dm_client_destroy(dc_);
  // Keeps TearDown from destroying the client again. Both file pointers went with it and are not
  // closed here.
  dc_ = nullptr;
  EXPECT_EQ(shadow_descriptors(scratch_, root_), before);
  EXPECT_TRUE(xcomm_testing::log_contains("still open at destroy")) << xcomm_testing::log_dump();
}

TEST_F(DmFileTest, ExtendedAttributes) {
  start_service();
  ASSERT_EQ(connect(), 0);
  dmc_file_t* df = open("x/a.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  const char value[] = "0123456789abcdef";
  EXPECT_EQ(dm_set_xattr(dc_, df, nullptr, "user.k", value, 16), 0);

  char buf[32];
  // The length works both ways: the buffer's capacity going in, the value's full length coming
  // out. It is set again before each call for that reason.
  size_t len = sizeof(buf);
  EXPECT_EQ(dm_get_xattr(dc_, nullptr, "x/a.img", "user.k", buf, &len), 0);  // by name
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(memcmp(buf, value, 16), 0);

  len = 8;
  // A buffer too small for the value is reported with the needed length, 16, so a caller can retry
  // with enough room.
  EXPECT_EQ(dm_get_xattr(dc_, df, nullptr, "user.k", buf, &len), DM_STS_RANGE);
  EXPECT_EQ(len, 16u);

  // A service that sends more than the capacity: nothing is copied.
  service_->add_fault({DM_CMD_GET_XATTR, DmFaultKind::kExtra, 0, 1});
  // The call is told 8 bytes, and the ninth is a guard. Byte 8 shows that nothing ran past the
  // capacity, byte 0 that nothing was copied at all.
  char small[9];
  memset(small, 0x7e, sizeof(small));
  len = 8;
  EXPECT_EQ(dm_get_xattr(dc_, df, nullptr, "user.k", small, &len), DM_ERR_BADMSG);
  EXPECT_EQ(small[8], 0x7e);
  EXPECT_EQ(small[0], 0x7e);

  // A reply whose value_len promises more than its payload holds.
  service_->add_fault({DM_CMD_GET_XATTR, DmFaultKind::kReplySize, 24, 1});
  len = sizeof(buf);
  EXPECT_EQ(dm_get_xattr(dc_, df, nullptr, "user.k", buf, &len), DM_ERR_BADMSG);

  // Exactly one way of naming the file.
  EXPECT_EQ(dm_set_xattr(dc_, df, "x/a.img", "user.k", value, 16), DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_set_xattr(dc_, nullptr, nullptr, "user.k", value, 16), DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_set_xattr(dc_, df, nullptr, "user.k", value, 0), DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_close(df), 0);
}

TEST_F(DmFileTest, RepliesShorterOrLongerThanTheirLayoutAreRefused) {
  start_service();
  ASSERT_EQ(connect(), 0);
  // The reply to the open is cut to 20 bytes. The client must refuse it and also give back the
  // slot it had taken for the file.
  service_->add_fault({DM_CMD_OPEN, DmFaultKind::kReplySize, 20, 1});
  int err = 0;
  EXPECT_EQ(dm_open(dc_, "l/a.img", O_RDWR | O_CREAT, &err), nullptr);
  EXPECT_EQ(err, DM_ERR_BADMSG);
  EXPECT_EQ(dc_->free_slot_cnt, DM_MAX_FILES);

  // A read reply with more data than asked never lands past its page: the
  // client refuses it, which drops the connection.
  dmc_file_t* df = open("l/b.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  std::vector<char> data = pattern(DM_PAGE_SIZE, 9);
  ASSERT_EQ(dm_write(df, data.data(), 0, DM_PAGE_SIZE), DM_PAGE_SIZE);
  ASSERT_EQ(dm_close(df), 0);
  df = open("l/b.img", O_RDWR);
  ASSERT_NE(df, nullptr);
  df->ra_factor = 0;
  service_->add_fault({DM_CMD_READ, DmFaultKind::kExtra, 4096, 1});
  std::vector<char> back(DM_PAGE_SIZE);
  // Only the sign is checked, as the refusal can surface at different points; the two log texts
  // below stand for these.
  EXPECT_LT(dm_read(df, back.data(), 0, DM_PAGE_SIZE, nullptr), 0);
  EXPECT_TRUE(xcomm_testing::log_contains("not pending") || xcomm_testing::log_contains("pce->usz"))
      << xcomm_testing::log_dump();
  // The result is ignored because the connection is gone; what counts is that the slot comes back.
  dm_close(df);
  EXPECT_EQ(dc_->free_slot_cnt, DM_MAX_FILES);
}

// A read the service answers with a failed status carries no data; it is the
// read's failure (in the image read's own terms once mapped), never a short
// read of 0 bytes. With read-ahead the failed reply arrives for a page asked
// for in advance.
TEST_F(DmFileTest, ReadReplyStatusIsTheReadsError) {
  // The status is what the service sends, code is what dm_read returns for it, and mapped is what
  // dmErrToStsErr makes of that code.
  struct Case {
    int status;
    int ra_factor;
    int code;
    pgn_error_t mapped;
  };
  const Case cases[] = {
      {EIO, 0, DM_ERR_UNKNOWN, PGN_ESYS},
      {EIO, 16, DM_ERR_UNKNOWN, PGN_ESYS},
      {ENOSPC, 0, DM_ERR_NOSPC, PGN_ENOSPC},
      {EACCES, 16, DM_ERR_PERM, PGN_EPERM},
  };
  start_service();
  ASSERT_EQ(connect(), 0);
  // Two pages, so that a read in the first leaves another page for read-ahead to ask for.
  std::vector<char> data = pattern(2 * DM_PAGE_SIZE, 21);
  dmc_file_t* df = open("e/r.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_write(df, data.data(), 0, 2 * DM_PAGE_SIZE), 2 * DM_PAGE_SIZE);
  ASSERT_EQ(dm_close(df), 0);
  std::vector<char> back(2 * DM_PAGE_SIZE);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " ra " << c.ra_factor);
    // Opened afresh for each case, so that no page from the case before can answer the read
    // without the service.
    df = open("e/r.img", O_RDWR);
    ASSERT_NE(df, nullptr);
    df->ra_factor = c.ra_factor;
    // Stays active until cleared, so requests for pages in advance fail as well as the one the
    // read needs.
    service_->add_fault({DM_CMD_READ, DmFaultKind::kStatus, c.status, -1});
    int r = dm_read(df, back.data(), 100, 1000, nullptr);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(dmErrToStsErr(r), c.mapped);
    // Once the service answers again, the same read gets the data.
    service_->clear_faults();
    // Shows that the failed page was not kept in the cache as if it held data.
    ASSERT_EQ(dm_read(df, back.data(), 100, 1000, nullptr), 1000);
    EXPECT_EQ(memcmp(back.data(), data.data() + 100, 1000), 0);
    dm_close(df);
  }
  EXPECT_EQ(dc_->free_slot_cnt, DM_MAX_FILES);
}

TEST_F(DmFileTest, DigestMismatchFailsTheRead) {
  start_service();
  ASSERT_EQ(connect(), 0);
  ost_set_digest_check(1);
  std::vector<char> data = pattern(DM_PAGE_SIZE, 11);
  dmc_file_t* df = open("m/a.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_write(df, data.data(), 0, DM_PAGE_SIZE), DM_PAGE_SIZE);
  ASSERT_EQ(dm_close(df), 0);
  df = open("m/a.img", O_RDWR);
  ASSERT_NE(df, nullptr);
  std::vector<char> back(1000);
  // Brings the page into the cache with its digest; the service's copy stays intact throughout.
  ASSERT_EQ(dm_read(df, back.data(), 0, 1000, nullptr), 1000);
  // Corrupt the cached page behind the client's back.
  pcache_ent_t* pce = pcache_lookup_page(dc_->pc, df->f, 0, PCACHE_KIND_DM, PCACHE_WAIT);
  ASSERT_NE(pce, nullptr);
  // A single flipped bit at byte 500, inside the 1000 bytes read next.
  pce->data[500] ^= 1;
  // The lookup returned the page held and with its mutex locked. Both have to be given back, the
  // page first while the mutex still protects it, or the next read would block on it.
  pcache_freepg(dc_->pc, pce, 0);
  ost_mutex_unlock(&pce->mutex);
  EXPECT_EQ(dm_read(df, back.data(), 0, 1000, nullptr), DM_ERR_BADMSG);
  EXPECT_TRUE(xcomm_testing::log_contains("md5 digest did not match"));
  // The bad page was dropped: the next read fetches it afresh.
  ASSERT_EQ(dm_read(df, back.data(), 0, 1000, nullptr), 1000);
  EXPECT_EQ(memcmp(back.data(), data.data(), 1000), 0);
  EXPECT_EQ(dm_close(df), 0);
}

TEST_F(DmFileTest, PeriodicSynchronousWrites) {
  DmConfig cfg;
  cfg.pref_reserve_mb = 1;
  start_service(cfg);
  ASSERT_EQ(connect(), 0);
  dmc_file_t* df = open("p/a.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  std::vector<char> data = pattern(DM_PAGE_SIZE, 2);
  std::vector<uint64_t> left;
  // Traced in bytes left after each write: 786432, 524288, 262144, 0. The fifth finds nothing
  // left, waits for its reply and starts the same cycle again, as does the ninth.
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(dm_write(df, data.data(), static_cast<dmoff_t>(i) * DM_PAGE_SIZE, DM_PAGE_SIZE),
              DM_PAGE_SIZE);
    left.push_back(df->reserve_left);
  }
  // Writes 1, 5 and 9 waited: each refilled the allowance to 1 MiB minus itself.
  const uint64_t kRefill = 1048576 - DM_PAGE_SIZE;
  EXPECT_EQ(left[0], kRefill);
  EXPECT_EQ(left[3], 0u);
  EXPECT_EQ(left[4], kRefill);
  EXPECT_EQ(left[8], kRefill);
  EXPECT_EQ(dm_close(df), 0);
}

TEST_F(DmFileTest, TwoThreadsWriteAndReadTheirOwnFiles) {
  start_service();
  ASSERT_EQ(connect(0), 0);
  ost_set_digest_check(1);
  const size_t kSize = 6 * 1048576 + 777;
  // Both threads share one client with its connection and page cache. Failures go into a string
  // for each thread, read only after the joins, so no lock is needed.
  auto work = [this, kSize](int t, std::string* why) {
    // A different seed for each thread, so that bytes ending up in the other thread's file show as
    // a difference.
    std::vector<char> data = pattern(kSize, 100 + t);
    std::string name = "mt/" + std::to_string(t) + ".img";
    int err = 0;
    dmc_file_t* df = dm_open(dc_, name.c_str(), O_RDWR | O_CREAT, &err);
    if (df == nullptr) return void(*why = "open " + std::to_string(err));
    // Steps of 300000 do not line up with pages, so neighbouring writes share a page and a partly
    // filled page has to be continued.
    for (size_t off = 0; off < kSize; off += 300000) {
      int n = static_cast<int>(std::min<size_t>(300000, kSize - off));
      int rc = dm_write(df, data.data() + off, static_cast<dmoff_t>(off), n);
      if (rc != n) return void(*why = "write " + std::to_string(rc));
    }
    int rc = dm_synchronize(df);
    if (rc != 0) return void(*why = "sync " + std::to_string(rc));
    rc = dm_close(df);
    if (rc != 0) return void(*why = "close " + std::to_string(rc));
    df = dm_open(dc_, name.c_str(), O_RDWR, &err);
    if (df == nullptr) return void(*why = "reopen " + std::to_string(err));
    std::vector<char> back(kSize);
    size_t off = 0;
    while (off < kSize) {
      int n = dm_read(df, back.data() + off, static_cast<dmoff_t>(off), 1048576, nullptr);
      if (n <= 0) {
        *why = "read " + std::to_string(n) + " at " + std::to_string(off);
        // Leaves the loop rather than the function, so that the file is still closed and its slot
        // returned for the check at the end.
        break;
      }
      off += static_cast<size_t>(n);
    }
    rc = dm_close(df);
    // The first failure is kept; a later one would hide the cause.
    if (rc != 0 && why->empty()) *why = "close2 " + std::to_string(rc);
    if (why->empty() && back != data) *why = "data differs";
  };
  std::string why[2];
  std::thread a(work, 0, &why[0]);
  std::thread b(work, 1, &why[1]);
  a.join();
  b.join();
  EXPECT_EQ(why[0], "");
  EXPECT_EQ(why[1], "");
  EXPECT_EQ(dc_->free_slot_cnt, DM_MAX_FILES);
}
// A service that stops answering (as one stopped by SIGSTOP) holds a
// synchronous request for the client's reply wait and no longer: the
// request fails with XCOMM_ERR_TIMEOUT, the connection goes with every
// write in flight on it, and nothing after waits on the silent service.
TEST_F(DmFileTest, SilentServiceFailsTheRequestWithinTheReplyWait) {
  // Each case silences the service at one point and then makes one synchronous request, an open
  // when there is no file yet and a sync otherwise.
  struct Case {
    const char* name;
    int silent_cmd;       // DM_CMD_*, -1: every command
    int pages_in_flight;  // written, never answered, before the sync
    bool collector;       // another thread collects completions meanwhile
  };
  const Case cases[] = {
      {"open", DM_CMD_OPEN, 0, false},
      {"sync", DM_CMD_SYNC, 0, false},
      {"sync behind unanswered writes", -1, 2, false},
      {"sync while another thread collects", -1, 2, true},
  };
  start_service();
  std::vector<char> data = pattern(3 * DM_PAGE_SIZE, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(connect(), 0);
    // One second instead of the default wait; the bounds on the measured time below depend on it.
    dc_->reply_timeout_ms = 1000;
    const std::string name = std::string("silent/") + c.name + ".img";
    dmc_file_t* df = nullptr;
    if (c.silent_cmd != DM_CMD_OPEN) {
      df = open(name.c_str(), O_RDWR | O_CREAT);
      ASSERT_NE(df, nullptr);
      ASSERT_EQ(dm_write(df, data.data(), 0, DM_PAGE_SIZE), DM_PAGE_SIZE);
      while (xcomm_endp_has_msgs(&dc_->endp)) ASSERT_EQ(dm_waitfor_io_msgs(dc_, 1), 0);
    }
    // Added only after the open and the first page have been answered, or the preparation itself
    // would run into the silence.
    service_->add_fault({c.silent_cmd, DmFaultKind::kSilent, 0, -1});
    // Pages 1 and 2 follow the answered page 0. dm_write still returns full counts, since it does
    // not wait for these replies.
    for (int i = 1; i <= c.pages_in_flight; i++) {
      ASSERT_EQ(dm_write(df, data.data() + i * DM_PAGE_SIZE, i * DM_PAGE_SIZE, DM_PAGE_SIZE),
                DM_PAGE_SIZE);
    }
    std::thread collector;
    if (c.collector) {
      // Ends when no message is pending or the collecting fails, so it too depends on the timeout
      // clearing the writes in flight.
      collector = std::thread([this]() {
        while (xcomm_endp_has_msgs(&dc_->endp) && dm_waitfor_io_msgs(dc_, 1) >= 0) {
        }
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    int err = 0;
    if (df == nullptr) {
      EXPECT_EQ(dm_open(dc_, name.c_str(), O_RDWR | O_CREAT, &err), nullptr);
    } else {
      // A failed sync gives the file up.
      err = dm_synchronize(df);
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Joined before the client is examined and destroyed, as the thread works on the same dc_.
    if (collector.joinable()) collector.join();
    EXPECT_EQ(err, XCOMM_ERR_TIMEOUT);
    // The lower bound shows that the request really waited for its reply. The upper one leaves
    // room for a slow machine but rules out waiting without end.
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_FALSE(xcomm_endp_has_msgs(&dc_->endp));
    // Holds for the failed open as well as the failed sync: neither keeps a slot.
    EXPECT_EQ(dc_->free_slot_cnt, DM_MAX_FILES);
    // The connection is gone: a later request fails at once, without
    // waiting for a reply.
    EXPECT_EQ(dm_open(dc_, "silent/later.img", O_RDWR | O_CREAT, &err), nullptr);
    EXPECT_EQ(err, XCOMM_ERR_FD);
    // A client whose connection is lost is not used again, so each case makes its own. The service
    // is shared by all of them and only has its fault cleared.
    dm_client_destroy(dc_);
    dc_ = nullptr;
    service_->clear_faults();
  }
  // The service itself is well: a new client stores and syncs.
  ASSERT_EQ(connect(), 0);
  // Same service, new connection: the silence ended with the fault and the lost connections left
  // nothing behind that blocks a store.
  dmc_file_t* df = open("silent/after.img", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(dm_write(df, data.data(), 0, DM_PAGE_SIZE), DM_PAGE_SIZE);
  EXPECT_EQ(dm_synchronize(df), 0);
  EXPECT_EQ(dm_close(df), 0);
}
}  // namespace dm_file_sim_test
}  // namespace
