// The corruption campaign: a small populated pool, copied afresh for each
// case, has one of its files damaged (a bit flipped, a run zeroed, the file
// cut short at a seeded offset, or a header field forged with its digest
// recomputed so that only the field's meaning betrays it); then a forked
// child opens the pool with recovery, verifies it at the Full depth and its
// statistics, and reads every BLOB back. What a damaged file may cost is a
// clear open error, or BLOBs that fail with corruption (6); never other
// bytes, an assertion, a sanitizer's report or a hang (the child has a time
// limit and is killed past it).
//
// The normal tree runs every kind of file with two of the three raw
// damages and the forge a seed; a sanitizer tree one damage a kind, in
// turn, from the same seeds. ZN_CORRUPTION_SEEDS sets the seeds (1 unless
// given) for a longer run, ZN_CORRUPTION_FIRST_SEED the first (0 unless
// given) to run one case again; ZN_CORRUPTION_LOG names a file to which each
// child appends its pool's log. A second case forges the states that steer
// the open (an unclean stop, counts and offsets no file bears out).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "testsupport/test_size.h"
#include "zarnel/blob/zn_blob_tree_repair.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/store/zn_transaction.h"

namespace {
namespace campaign_corruption_test {

namespace fs = std::filesystem;
using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::text_of;

// ------------------------------------------------------------ kinds of file

// How a header of the kind is forged with its digest still matching.
enum class Forge {
  none,        // no digest a field can be forged under
  trailing,    // the whole file before its last 16 bytes, MD5 after
  journal,     // a journal block: bytes 0..495, MD5 at 496
  stash,       // a disk stash's primary header: bytes 0..91, MD5 at 92
  log_record,  // a 64-byte log record: 0..55, the MD5's first 8 bytes at 56
};

struct Kind {
  const char* name;
  const char* pattern;  // the path below the pool's root
  Forge forge;
  bool holds_data;  // its damage may cost BLOBs, which then fail with 6
  bool holds_tags;  // a BLOB sub-tree's: its repair may lose a BLOB, logging its tag
};

// Every kind of file a populated pool holds (its quarantine is empty).
const Kind kKinds[] = {
    {"settings", "admin/settings\\.dat", Forge::trailing, false, false},
    {"states", "admin/states\\.dat", Forge::trailing, false, false},
    {"states backup", "backup/admin/states\\.dat", Forge::trailing, false, false},
    {"statistics", "admin/statistics\\.dat", Forge::trailing, false, false},
    {"master journal", "journal/[0-9]+\\.dat", Forge::journal, false, false},
    {"BLOB heap", "blobs/[0-9a-f/]+/blob_data\\.dat", Forge::stash, true, true},
    {"BLOB tree", "blobs/[0-9a-f/]+/blob_index\\.dat", Forge::none, true, true},
    {"BLOB tree journal", "blobs/[0-9a-f/]+/blob_index_journal\\.dat", Forge::journal, true, true},
    {"cluster table bitmap", "clusters/cluster_table/[a-z]+\\.dat", Forge::trailing, true, false},
    {"cluster table counts", "clusters/cluster_table/[a-z]+_counts\\.dat", Forge::trailing, true,
     false},
    {"cluster header index", "clusters/cluster_header_index\\.dat", Forge::log_record, true, false},
    {"cluster header log", "clusters/cluster_headers/[0-9]+\\.dat", Forge::log_record, true, false},
    {"cluster body", "clusters/cluster_bodies/[0-9_/]+\\.dat", Forge::none, true, false},
    {"index tree", "index/index_tree\\.dat", Forge::trailing, false, false},
    {"index cycles", "index/index_data\\.dat", Forge::none, false, false},
};

enum class Damage { flip, zero_run, truncate, forge };
const char* const kDamageNames[] = {"flip", "zero run", "truncate", "forge"};

// ------------------------------------------------------------ the populated pool

// BLOBs of 6 to 50 KiB, every third carrying a 36 KiB stretch of one shared
// stream (blocklets matched across BLOBs), and two stored twice: 32 BLOBs
// over about 20 clusters, under a sanitizer 14 over about 8 (every kind of
// file still there, each case's open, verify and reads cheaper).
std::vector<Bytes> blob_contents() {
  const Bytes shared = zn_pool_testing::random_bytes(256 * 1024, 7);
  std::vector<Bytes> out;
  for (u32 i = 0; i < test_size::Pick(30, 12); i++) {
    Bytes data = zn_pool_testing::random_bytes(6 * 1024 + i * 500, 100 + i);
    if (i % 3 == 0)
      data.insert(data.end(), shared.begin() + i * 4096, shared.begin() + i * 4096 + 36 * 1024);
    out.push_back(data);
  }
  out.push_back(out[4]);
  out.push_back(out[9]);
  return out;
}

struct Populated {
  zn_pool_testing::ScratchRoot scratch;
  std::string root;  // the pristine pool, never opened after its making
  std::vector<Bytes> data;
  std::vector<Bytes> tags;  // tags[i] is data[i]'s
  std::string error;        // why it could not be made ("" when made)
};

// Made once a process: a pool closed cleanly after its stores (removed
// at the process's exit with its scratch root).
const Populated& populated() {
  static Populated p;
  static const bool made = [] {
    zn_pool_testing::start_halvex();
    p.root = p.scratch.pool_root("pristine");
    p.data = blob_contents();
    zn_pool_testing::Log log;
    std::unique_ptr<zn_pool_testing::Pool> pool;
    p.error = zn_pool_testing::create_and_open(p.root, log.get(), {}, &pool);
    for (const Bytes& d : p.data) {
      if (!p.error.empty()) break;
      Bytes tag;
      p.error = text_of(zn_pool_testing::store_blob(pool->get(), d, &tag, log.get()));
      p.tags.push_back(tag);
    }
    if (p.error.empty()) p.error = text_of(pool->close(true, log.get()));
    return true;
  }();
  (void)made;
  return p;
}

// The files of `root` of the kind, by path below it, sorted.
std::vector<std::string> files_of(const std::string& root, const Kind& kind) {
  const std::regex pattern(kind.pattern);
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().string().substr(root.size());
    if (std::regex_match(rel, pattern)) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ------------------------------------------------------------ damage

struct Case {
  const Kind* kind;
  Damage damage;
  u64 seed;
  std::string file;  // below the root
  u64 offset = 0;
  u64 length = 0;  // of the run zeroed, or the field forged

  std::string label() const {
    std::ostringstream s;
    s << kind->name << ", " << kDamageNames[static_cast<int>(damage)] << ", seed " << seed << ": "
      << file << " at " << offset;
    if (length != 0) s << " (" << length << " bytes)";
    return s.str();
  }
};

// Forges a field of `bytes` under the kind's digest: false when the file
// holds no place for it.
bool forge(std::vector<u8>& bytes, Forge how, std::mt19937_64& rng, Case* c) {
  const u32 width = 1 + static_cast<u32>(rng() % 8);
  const u64 value = rng() % 2 == 0 ? rng() : rng() % 70000;
  auto field = [&](u64 from, u64 covered) {  // a field inside [from, from + covered)
    c->length = std::min<u64>(width, covered);
    c->offset = from + rng() % (covered - c->length + 1);
  };
  switch (how) {
    case Forge::none:
      return false;
    case Forge::trailing: {
      if (bytes.size() <= 16) return false;
      const u64 covered = bytes.size() - 16;
      field(0, covered);
      return hx_crash::mutate_field(bytes, c->offset, static_cast<u32>(c->length), value,
                                    hx_crash::Edit::set, {{0, covered, covered}});
    }
    case Forge::journal: {
      if (bytes.size() < 512) return false;
      const u64 block = 512 * (rng() % (bytes.size() / 512));
      field(block, 496);
      return hx_crash::mutate_field(bytes, c->offset, static_cast<u32>(c->length), value,
                                    hx_crash::Edit::set, {{block, 496, block + 496}});
    }
    case Forge::stash:
      if (bytes.size() < 108) return false;
      field(0, 92);
      return hx_crash::mutate_field(bytes, c->offset, static_cast<u32>(c->length), value,
                                    hx_crash::Edit::set, {{0, 92, 92}});
    case Forge::log_record: {
      // The record keeps 8 bytes of its digest: the mutator writes all 16,
      // so the 8 after the record are put back.
      if (bytes.size() < 128) return false;
      const u64 record = 64 * (rng() % (bytes.size() / 64 - 1));
      const std::vector<u8> after(bytes.begin() + record + 64, bytes.begin() + record + 72);
      field(record, 56);
      if (!hx_crash::mutate_field(bytes, c->offset, static_cast<u32>(c->length), value,
                                  hx_crash::Edit::set, {{record, 56, record + 56}}))
        return false;
      std::copy(after.begin(), after.end(), bytes.begin() + record + 64);
      return true;
    }
  }
  return false;
}

// Damages a copy of the pool at `root` as the case says (file and offset
// picked from its seed and filled in): false when the kind has no file the
// damage applies to.
bool damage(const std::string& root, Case* c) {
  std::mt19937_64 rng(c->seed * 0x9E3779B97F4A7C15ull + static_cast<u64>(c->damage) * 131 +
                      std::hash<std::string>()(c->kind->name));
  std::vector<std::string> files = files_of(root, *c->kind);
  if (c->damage != Damage::truncate)
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::string& f) { return fs::file_size(root + f) == 0; }),
                files.end());
  if (files.empty()) return false;
  c->file = files[rng() % files.size()];
  const std::string path = root + c->file;
  std::vector<u8> bytes = hx_crash::whole_file(path);
  const u64 size = bytes.size();
  switch (c->damage) {
    case Damage::flip:
      c->offset = rng() % size;
      bytes[c->offset] ^= static_cast<u8>(1u << (rng() % 8));
      break;
    case Damage::zero_run:
      c->offset = rng() % size;
      c->length = std::min<u64>(1 + rng() % 1024, size - c->offset);
      std::fill(bytes.begin() + c->offset, bytes.begin() + c->offset + c->length, 0);
      break;
    case Damage::truncate:
      c->offset = size == 0 ? 0 : rng() % size;
      bytes.resize(c->offset);
      break;
    case Damage::forge:
      if (!forge(bytes, c->kind->forge, rng, c)) return false;
      break;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  const bool written =
      bytes.empty() || write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written;
}

// ------------------------------------------------------------ the child

// What the child found, one line each, read by the parent:
//   "open <code> <text>"            the open refused the pool (and nothing else)
//   "verify <actions> <code> <status>"
//   "blob <i> exact" | "blob <i> code <n>" | "blob <i> wrong <length>"
//   | "blob <i> lost" (5, and the repair logged it lost)
//   "close <code>"
//   "errors <n>"                    Error and Warning lines the pool logged
//   "end"
void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) _exit(90);
    at += static_cast<size_t>(n);
  }
}

// One line of an error's text (its last, the outermost message).
std::string one_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t cut = t.rfind('\n');
  return cut == std::string::npos ? t : t.substr(cut + 1);
}

// What a BLOB sub-tree's repair logs of a BLOB it could not bring back.
std::string lost_line(const Bytes& tag) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const u8 b : tag) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return "failed to recover key " + hex;
}

int child(const std::string& root, const Populated& p, int out) {
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root);
  const u64 opened = pool.open(log.get(), false, 0);
  if (opened != 0) {
    const u32 code = es_code(opened);
    say(out, "open " + std::to_string(code) + " " + one_line(text_of(opened)));
    say(out, "end");
    return 0;
  }
  for (const u32 actions : {u32{ZN_VERIFY_DEPTH_FULL}, u32{ZN_VERIFY_STATISTICS}}) {
    zn_transaction* t = nullptr;
    u64 es = zn_transaction_create(pool.get(), log.get(), &t);
    u32 status = ZN_VERIFY_STATUS_ERROR;
    if (es == 0) es = zn_verify_repository(t, log.get(), actions, false, nullptr, &status);
    if (t != nullptr) code_of(zn_transaction_destroy(t, log.get()));
    say(out, "verify " + std::to_string(actions) + " " + std::to_string(code_of(es)) + " " +
                 std::to_string(status));
  }
  // Damage a sub-tree meets takes it out of service (17) until the repair
  // its corruption queued brings it back: a read that meets one waits for
  // the repairs and tries again, a few times, since the read itself may
  // meet the damage first.
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool.get());
  for (size_t i = 0; i < p.tags.size(); i++) {
    Bytes back;
    u32 code = ZN_ERROR_TEMPORARILY_UNAVAILABLE;
    for (int attempt = 0; attempt < 4 && code == ZN_ERROR_TEMPORARILY_UNAVAILABLE; attempt++) {
      if (attempt > 0) zn_blob_tree_wait_repairs(tree, -1);
      code = code_of(zn_pool_testing::retrieve_blob(pool.get(), p.tags[i], &back, log.get()));
    }
    const std::string head = "blob " + std::to_string(i) + " ";
    if (code == ZN_ERROR_BLOB_NOT_FOUND && zn_pool_testing::has(log.text(), lost_line(p.tags[i])))
      say(out, head + "lost");
    else if (code != 0)
      say(out, head + "code " + std::to_string(code));
    else if (back != p.data[i])
      say(out, head + "wrong " + std::to_string(back.size()));
    else
      say(out, head + "exact");
  }
  say(out, "close " + std::to_string(code_of(pool.close(true, log.get()))));
  std::istringstream lines(log.text());
  u32 errors = 0;
  for (std::string line; std::getline(lines, line);)
    errors += line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 ? 1 : 0;
  say(out, "errors " + std::to_string(errors));
  if (const char* keep = getenv("ZN_CORRUPTION_LOG"); keep != nullptr) {
    std::ofstream(keep, std::ios::app) << log.text() << "\n----\n";
  }
  say(out, "end");
  return 0;
}

// ------------------------------------------------------------ one case

struct Outcome {
  std::vector<std::string> lines;
  std::string failure;  // how the child ended badly ("" when it said "end" and exited 0)
};

// Runs the child on `root` within the time limit.
Outcome run_child(const std::string& root, const Populated& p) {
  Outcome o;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    o.failure = "no pipe";
    return o;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    _exit(child(root, p, pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    o.failure = "no fork";
    return o;
  }
  // The child's end of the pipe closes when it exits, however it exits: the
  // parent waits for that, or for the limit.
  const auto limit = std::chrono::seconds(test_size::Pick(30, 120));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  bool hung = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (hung) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) o.lines.push_back(line);
  if (hung)
    o.failure = "hung past the time limit";
  else if (WIFSIGNALED(status))
    o.failure = "ended by signal " + std::to_string(WTERMSIG(status));
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    o.failure = "exited with " + std::to_string(WEXITSTATUS(status));
  else if (o.lines.empty() || o.lines.back() != "end")
    o.failure = "stopped without its last line";
  return o;
}

// What is wrong with the outcome ("" when it keeps the campaign's promises).
std::string judge(const Case& c, const Outcome& o) {
  if (!o.failure.empty()) return o.failure;
  bool full_verify_ok = false;  // the Full depth answered OK
  u32 blobs_corrupt = 0;        // BLOBs that failed with 6
  u32 blobs_failed = 0;         // BLOBs that failed with 6 or were lost
  u32 errors = 0;               // Error and Warning lines logged
  for (const std::string& line : o.lines) {
    std::istringstream s(line);
    std::string word;
    s >> word;
    if (word == "open") {
      u32 code = 0;
      s >> code;
      std::string reason;
      std::getline(s, reason);
      if (code == 0 || reason.size() < 2) return "an open refused without a reason: " + line;
    } else if (word == "verify") {
      u32 actions = 0;
      u32 code = 0;
      u32 status = 0;
      s >> actions >> code >> status;
      if (actions == ZN_VERIFY_DEPTH_FULL && code == 0 && status == ZN_VERIFY_STATUS_OK)
        full_verify_ok = true;
    } else if (word == "errors") {
      s >> errors;
    } else if (word == "blob") {
      u32 i = 0;
      std::string what;
      s >> i >> what;
      if (what == "wrong") return "BLOB " + std::to_string(i) + " came back with other bytes";
      if (what == "lost" && !c.kind->holds_tags)
        return "BLOB " + std::to_string(i) + " lost after damage outside the BLOB tree";
      if (what == "lost") blobs_failed++;
      if (what == "code") {
        u32 code = 0;
        s >> code;
        if (!c.kind->holds_data)
          return "BLOB " + std::to_string(i) + " failed with " + std::to_string(code) +
                 " after damage to a file that holds no data";
        if (code != 6)
          return "BLOB " + std::to_string(i) + " failed with " + std::to_string(code) +
                 " instead of 6";
        blobs_failed++;
        blobs_corrupt++;
      }
    }
  }
  // Damage that costs a BLOB is damage found: the pool says so in its log
  // (the verify, the read that met it, or the repair that lost it).
  if (blobs_failed > 0 && errors == 0) return "BLOBs failed and nothing was logged of it";
  // A BLOB still listed whose data is gone was there for the Full verify
  // to find (one the repair dropped is no longer listed).
  if (blobs_corrupt > 0 && full_verify_ok) return "the Full verify answered OK over corrupt BLOBs";
  return "";
}

// A number from the environment, or `otherwise`.
u64 env_number(const char* name, u64 otherwise) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

std::string kind_name(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = kKinds[info.param].name;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

class CorruptionCampaign : public ::testing::TestWithParam<size_t> {};

TEST_P(CorruptionCampaign, DamageIsRefusedFoundOrCostsOnlyItsBlobs) {
  const Populated& p = populated();
  ASSERT_EQ("", p.error);
  const Kind& kind = kKinds[GetParam()];
  zn_pool_testing::ScratchRoot scratch;
  ASSERT_TRUE(scratch.ok());
  // ZN_CORRUPTION_FIRST_SEED starts further on: one case again, by hand.
  const u64 first = env_number("ZN_CORRUPTION_FIRST_SEED", 0);
  const u64 seeds = first + env_number("ZN_CORRUPTION_SEEDS", 1);
  u64 ran = 0;
  for (u64 seed = first; seed < seeds; seed++) {
    // Two of the three raw damages a kind and seed, the one left out in
    // turn (three seeds meet every pair), and the forge; a sanitizer tree
    // takes one damage a kind and seed, in turn.
    std::vector<Damage> damages = {Damage::flip, Damage::zero_run, Damage::truncate};
    damages.erase(damages.begin() + static_cast<long>((GetParam() + seed) % 3));
    if (kind.forge != Forge::none) damages.push_back(Damage::forge);
    if (test_size::kSanitized) damages = {damages[(GetParam() + seed) % damages.size()]};
    for (const Damage d : damages) {
      Case c{&kind, d, seed, ""};
      const std::string root = scratch.pool_root("case");
      fs::remove_all(root);
      fs::copy(p.root, root, fs::copy_options::recursive);
      if (!damage(root, &c)) continue;
      const Outcome o = run_child(root, p);
      std::string all;
      for (const std::string& line : o.lines) all += "  " + line + "\n";
      const std::string wrong = judge(c, o);
      EXPECT_EQ("", wrong) << c.label() << "\n" << all;
      ran++;
    }
  }
  EXPECT_GT(ran, 0u) << kind.name << ": no file of the kind to damage";
}

// States that steer the open, forged in the states file and its backup
// alike with their digests recomputed: a stop taken for unclean (recovery
// at open over an empty journal), counts and offsets no file bears out,
// a phase that names nothing. Each is refused at open or met and put
// right, and costs no BLOB.
TEST(CorruptionCampaignStates, ForgedStatesAreRefusedOrPutRight) {
  const Populated& p = populated();
  ASSERT_EQ("", p.error);
  struct Forged {
    u32 id;
    u64 value;
    const char* what;
  };
  const Forged cases[] = {
      {1, 1, "an unclean stop"},
      {2, 0xFFFFFFF0, "a repopulation resumed past the last cluster"},
      {14, u64{1} << 50, "a header index tail past its file"},
      {15, u64{1} << 50, "a header log tail past its file"},
      {23, u64{1} << 40, "a master journal count"},
      {26, 0, "a compaction setting other than the pool's"},
      {31, 0xFFFFFFFF, "a BLOB sub-tree count"},
      {37, 12345, "an RCVOL phase that names nothing"},
      {39, ~u64{0}, "a cluster body epoch"},
  };
  zn_pool_testing::ScratchRoot scratch;
  ASSERT_TRUE(scratch.ok());
  Kind states = kKinds[1];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    // A sanitizer tree takes three: the unclean stop, a tail past its file
    // and the sub-tree count.
    if (test_size::kSanitized && i % 3 != 0) continue;
    const Forged& f = cases[i];
    const std::string root = scratch.pool_root("case");
    fs::remove_all(root);
    fs::copy(p.root, root, fs::copy_options::recursive);
    for (const char* file : {"admin/states.dat", "backup/admin/states.dat"}) {
      const u64 size = fs::file_size(root + file);
      ASSERT_TRUE(hx_crash::mutate_file_field(root + file, 4 + 8 * u64{f.id}, 8, f.value,
                                              hx_crash::Edit::set, {{0, size - 16, size - 16}}))
          << file;
    }
    Case c{&states, Damage::forge, 0, "admin/states.dat", 4 + 8 * u64{f.id}, 8};
    const Outcome o = run_child(root, p);
    std::string all;
    for (const std::string& line : o.lines) all += "  " + line + "\n";
    EXPECT_EQ("", judge(c, o)) << "state " << f.id << " := " << f.value << " (" << f.what << ")\n"
                               << all;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CorruptionCampaign,
                         ::testing::Range<size_t>(0, sizeof kKinds / sizeof kKinds[0]), kind_name);

}  // namespace campaign_corruption_test
}  // namespace
