// The quarantine store in a scratch directory: event counting and limits,
// event names on a fixed clock, captures and their files, the quota, modes,
// and concurrent events keeping the usage exact.
#include "halvex/disk/hx_quarantine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Each call gives the same instant, so two events created under this clock cannot be told apart by
// time. Only the trailing number in their directory names can then separate them.
void fixed_clock(struct timeval* tv) {
  tv->tv_sec = 1700000000;
  tv->tv_usec = 42;
}

// Log callback; arg is the vector the fixture registered, lines_. Only the level and the message
// are kept, so the tests compare lines such as "6 Quarantine event limit 2 ..." and ignore the
// other strings. The vector has no lock, so only one thread at a time may log through it.
void record(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
            const char* message) {
  static_cast<std::vector<std::string>*>(arg)->push_back(std::to_string(level) + " " + message);
}

// Consumes the error stack: es is freed here, so a test must read es_code(es) before it asks for
// the text.
std::string text_of(u64 es) {
  std::string t = es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  return t;
}

// Lists one level only. The set removes the directory's own order, which the file system does not
// promise.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The mask drops the file type bits and keeps the nine permission bits, so directories and files
// compare against plain values such as 0700 and 0600.
u32 mode_bits_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class Quarantine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = test_scratch::path("hx_quarantine_XXXXXX");
    // mkdtemp replaces the six X characters in templ's own buffer, so scratch_ may be copied from
    // it only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    scratch_ = templ;
    root_ = scratch_ + "/q/store";
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log_, record, &lines_);
  }
  void TearDown() override {
    // The clock is set for the whole process and not for one store; without this reset the fixed
    // clock would reach the tests that follow.
    hx_quarantine_set_clock(nullptr);
    log_destroy(log_);
    fs::remove_all(scratch_);
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // with a result. The text is asked for only when es is nonzero.
  hx_quarantine* make(i64 quota, i64 limit) {
    hx_quarantine* q = nullptr;
    u64 es = hx_quarantine_create(log_, 0, root_.c_str(), quota, limit, &q);
    EXPECT_EQ(es, 0u) << (es ? es_text(es, ES_LAYOUT_LINE) : "");
    return q;
  }
  hx_quarantine_event* event(hx_quarantine* q, const char* name) {
    hx_quarantine_event* e = nullptr;
    u64 es = hx_quarantine_event_create(q, log_, 0, name, &e);
    EXPECT_EQ(es, 0u) << (es ? es_text(es, ES_LAYOUT_LINE) : "");
    return e;
  }
  void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string scratch_;  // removed afterwards
  std::string root_;     // the store's directory, below missing parents
  log_object* log_ = nullptr;
  std::vector<std::string> lines_;
};

// The three directories a, a/inner and b make the count 3, so nested directories count too, while
// x.dat adds only its 100 bytes to the usage. With a limit of 3 the store is already full, and a
// refused event must leave both e and the count unchanged.
TEST_F(Quarantine, ExistingEventsCountAgainstTheLimit) {
  fs::create_directories(root_ + "/a/inner");
  fs::create_directories(root_ + "/b");
  write_file(root_ + "/a/x.dat", std::string(100, 'x'));
  hx_quarantine* q = make(1 << 20, 3);
  EXPECT_EQ(hx_quarantine_get_event_count(q), 3);
  EXPECT_EQ(hx_quarantine_get_disk_usage(q), 100);
  hx_quarantine_event* e = nullptr;
  u64 es = hx_quarantine_event_create(q, log_, 0, "fourth", &e);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_OUT_OF_RESOURCES);
  EXPECT_EQ(text_of(es), "Exceeded limit for creating quarantine events.");
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(hx_quarantine_get_event_count(q), 3);
  hx_quarantine_destroy(q);
  // A store opened again with a lower limit warns.
  lines_.clear();
  // Finding 3 events against a limit of 2 does not stop the store from opening; it only logs one
  // line at level 6.
  q = make(1 << 20, 2);
  EXPECT_EQ(lines_, std::vector<std::string>(
                        {"6 Quarantine event limit 2 is already exceeded, found 3 events."}));
  hx_quarantine_destroy(q);
}

TEST_F(Quarantine, UnlimitedStoreAndEventNamesInOneMicrosecond) {
  hx_quarantine_set_clock(fixed_clock);
  hx_quarantine* q = make(1 << 20, HX_QUARANTINE_EVENTS_UNLIMITED);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(mode_bits_of(root_), 0700u);
  std::vector<hx_quarantine_event*> events;
  // All five events carry the same name and the same microsecond, so their directories can exist
  // side by side only because the number at the end moves on from 0.
  for (int i = 0; i < 5; ++i) events.push_back(event(q, "e"));
  std::string d0 = hx_quarantine_event_get_directory(events[0]);
  std::string d1 = hx_quarantine_event_get_directory(events[1]);
  EXPECT_EQ(d0.substr(d0.size() - 3), "-0/");
  EXPECT_EQ(d1.substr(d1.size() - 3), "-1/");
  EXPECT_NE(d0.find("-" + std::to_string(getpid()) + "-"), std::string::npos);
  // The 42 microseconds of fixed_clock appear padded to six digits, directly before the number
  // that tells equal names apart.
  EXPECT_NE(d0.find("-000042-0/"), std::string::npos) << d0;
  EXPECT_EQ(mode_bits_of(d0), 0700u);
  EXPECT_EQ(hx_quarantine_get_event_count(q), 5);
  for (auto* e : events) hx_quarantine_event_destroy(e, log_, nullptr);
  hx_quarantine_destroy(q);
}

TEST_F(Quarantine, PreserveThenAttachNameTheirFiles) {
  hx_quarantine* q = make(1 << 20, 10);
  hx_quarantine_event* e = event(q, "bad block");
  std::string victim = scratch_ + "/victim";
  write_file(victim, "0123456789");
  // The victim starts as 0644 so that the 0600 check further down proves that preserving tightens
  // the mode.
  chmod(victim.c_str(), 0644);
  lines_.clear();
  ASSERT_EQ(hx_quarantine_event_preserve(e, log_, 0, "container 7", victim.c_str()), 0u);
  const char payload[] = "abcdef";
  // Six bytes are passed although payload holds seven with its NUL; the usage sum below therefore
  // counts 6.
  ASSERT_EQ(hx_quarantine_event_attach(e, log_, 0, "index page", payload, 6), 0u);
  std::string dir = hx_quarantine_event_get_directory(e);
  EXPECT_EQ(names_in(dir), std::set<std::string>({"00-preserve.txt", "00-preserve.dat",
                                                  "01-attach.txt", "01-attach.dat"}));
  EXPECT_FALSE(fs::exists(victim));
  for (const char* f : {"00-preserve.txt", "00-preserve.dat", "01-attach.txt", "01-attach.dat"})
    EXPECT_EQ(mode_bits_of(dir + f), 0600u) << f;
  std::ifstream txt(dir + "00-preserve.txt");
  std::string first;
  std::getline(txt, first);
  EXPECT_EQ(first, "Preserving container 7 (\"" + victim + "\") for event \"bad block\".");
  std::ifstream att(dir + "01-attach.txt");
  std::getline(att, first);
  EXPECT_EQ(first, "Attaching \"index page\" for event \"bad block\".");
  // The text files count against the quota as well: 10 preserved bytes, 6 attached bytes and the
  // sizes of both descriptions.
  u64 described = fs::file_size(dir + "00-preserve.txt") + fs::file_size(dir + "01-attach.txt");
  EXPECT_EQ(hx_quarantine_get_disk_usage(q), static_cast<i64>(10 + 6 + described));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "5 Preserved container 7 (\"" + victim + "\") at \"" + dir +
                           "00-preserve.dat\" for event \"bad block\".");
  // Destroying the event reports the bytes it captured, which here equal the whole usage because
  // the store has no other event.
  u64 used = 0;
  hx_quarantine_event_destroy(e, log_, &used);
  EXPECT_EQ(used, 10 + 6 + described);
  EXPECT_TRUE(fs::exists(dir));  // captures stay
  hx_quarantine_destroy(q);
}

TEST_F(Quarantine, AnOverQuotaAttachLeavesNoFiles) {
  hx_quarantine* q = make(20, 10);
  hx_quarantine_event* e = event(q, "full");
  // Usage 15 of 20: 10 more bytes do not fit.
  fs::create_directories(root_);
  // The usage is set directly, so no files of that size are needed. Then 15 + 10 = 25 exceeds the
  // quota of 20.
  q->usage = 15;
  u64 es = hx_quarantine_event_attach(e, log_, 0, "buffer", "0123456789", 10);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_OUT_OF_SPACE);
  EXPECT_EQ(text_of(es),
            "Error attaching buffer for event \"full\". Cannot reserve 10 bytes of quarantine "
            "quota. Current disk usage is 15, quota is 20.");
  // The description must not stay behind either, and the usage must be back at 15 with nothing
  // left reserved.
  EXPECT_TRUE(names_in(hx_quarantine_event_get_directory(e)).empty());
  EXPECT_EQ(hx_quarantine_get_disk_usage(q), 15);
  // A size past INT64_MAX never fits, and the sum does not wrap.
  es = hx_quarantine_event_attach(e, log_, 0, "huge", "", ~u64{0} - 3);
  // The size is 2^64 - 4. Added to 15 in 64 bits it would wrap to 11, which is below 20 and would
  // look as if it fitted.
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_OUT_OF_SPACE);
  es_free(es);
  EXPECT_EQ(hx_quarantine_get_disk_usage(q), 15);
  hx_quarantine_event_destroy(e, log_, nullptr);
  hx_quarantine_destroy(q);
}

TEST_F(Quarantine, AnEmptyAttachWritesOnlyItsDescription) {
  hx_quarantine* q = make(1 << 20, 10);
  hx_quarantine_event* e = event(q, "empty");
  // A null buffer is accepted together with size 0, and no .dat file appears beside the
  // description.
  ASSERT_EQ(hx_quarantine_event_attach(e, log_, 0, "nothing", nullptr, 0), 0u);
  EXPECT_EQ(names_in(hx_quarantine_event_get_directory(e)),
            std::set<std::string>({"00-attach.txt"}));
  hx_quarantine_event_destroy(e, log_, nullptr);
  hx_quarantine_destroy(q);
}

TEST_F(Quarantine, DestroyDeletesOnlyAnEventWithoutCaptures) {
  hx_quarantine* q = make(1 << 20, 10);
  hx_quarantine_event* empty = event(q, "empty");
  hx_quarantine_event* kept = event(q, "kept");
  // The paths are copied into strings first, because they are still needed after the events have
  // been destroyed.
  std::string d_empty = hx_quarantine_event_get_directory(empty);
  std::string d_kept = hx_quarantine_event_get_directory(kept);
  ASSERT_EQ(hx_quarantine_event_attach(kept, log_, 0, "a", "x", 1), 0u);
  lines_.clear();
  hx_quarantine_event_destroy(empty, log_, nullptr);
  EXPECT_EQ(lines_, std::vector<std::string>({"5 Deleting quarantine directory at \"" + d_empty +
                                              "\" for event \"empty\". No files were captured."}));
  hx_quarantine_event_destroy(kept, log_, nullptr);
  EXPECT_FALSE(fs::exists(d_empty));
  EXPECT_TRUE(fs::exists(d_kept));
  hx_quarantine_destroy(q);
}

TEST_F(Quarantine, PreservingAMissingFileFails) {
  hx_quarantine* q = make(1 << 20, 10);
  hx_quarantine_event* e = event(q, "gone");
  std::string missing = scratch_ + "/missing";
  u64 es = hx_quarantine_event_preserve(e, log_, 0, "lost file", missing.c_str());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  std::string t = text_of(es);
  // rfind with position 0 tests for a prefix, so whatever follows the first sentence is left open.
  EXPECT_EQ(t.rfind("Error preserving lost file (\"" + missing + "\") for event \"gone\".", 0), 0u)
      << t;
  EXPECT_TRUE(names_in(hx_quarantine_event_get_directory(e)).empty());
  hx_quarantine_event_destroy(e, log_, nullptr);
  hx_quarantine_destroy(q);
}

// Threads creating events and attaching at once: the usage is the exact sum.
TEST_F(Quarantine, ConcurrentEventsKeepUsageExact) {
  // The quota of 2^30 bytes is far above what the threads write, so no attach is refused for lack
  // of space.
  hx_quarantine* q = make(1 << 30, HX_QUARANTINE_EVENTS_UNLIMITED);
  constexpr int kThreads = 4, kAttaches = 8;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector never reallocates under them.
  std::vector<u64> used(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      hx_quarantine_event* e = nullptr;
      // The threads pass no log, which keeps them away from lines_ and its unlocked push_back. A
      // failed create returns early and would show up as a wrong event count.
      if (hx_quarantine_event_create(q, nullptr, 0, "parallel", &e)) return;
      // Lengths of 100 to 103 bytes give every thread a different total. Eight attaches each make
      // 8 * 406 = 3248 payload bytes, with the descriptions on top.
      std::string buf(100 + t, 'b');
      for (int i = 0; i < kAttaches; ++i) {
        u64 es = hx_quarantine_event_attach(e, nullptr, 0, "piece", buf.data(), buf.size());
        if (es) es_free(es);
      }
      hx_quarantine_event_destroy(e, nullptr, &used[t]);
    });
  for (auto& th : threads) th.join();
  u64 sum = 0, on_disk = 0;
  for (u64 u : used) sum += u;
  // Read only after the joins. The events' own totals, the store's usage and the sizes found on
  // disk must all agree, so a lost update in any of them shows.
  for (auto& f : fs::recursive_directory_iterator(root_))
    if (f.is_regular_file()) on_disk += f.file_size();
  EXPECT_EQ(hx_quarantine_get_event_count(q), kThreads);
  EXPECT_EQ(hx_quarantine_get_disk_usage(q), static_cast<i64>(sum));
  EXPECT_EQ(sum, on_disk);
  hx_quarantine_destroy(q);
}

}  // namespace
