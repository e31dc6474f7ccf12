/*
 * Turns a cluster number into the path of its body file, and recovers the highest number in use
 * from the names on disk. The number minus one is written in base furcation_: digits depth_ - 1
 * down to 1 name nested directories and digit 0 names the file. With furcation 4 and depth 3,
 * cluster 28 (27 = 1*16 + 2*4 + 3) lives at "02_0001/01_0002/0003.dat" below the bodies directory.
 * Path building, directory creation and the search all depend on this numbering, so they must
 * change together. Directories are made from the top down, each parent synced before the next
 * level is begun. The object takes no lock of its own.
 */
#include "zarnel/cluster/zn_cluster_body_tree_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "halvex/disk/hx_dirread.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// The bodies are the store's own files: a failure to make or list their
// directories is a store error, not one a caller may step over.
constexpr u32 kCritical = 1;

// The largest u32, held as u64 so that sums compared with it are computed in 64 bits and cannot
// wrap before the comparison.
constexpr u64 kHighestCluster = 0xFFFFFFFFu;

// "Already exists" from a creation counts as success: another caller (the
// tree under its mutex, a writer restoring a chain) may have been first.
u64 drop_exists(u64 es) {
  if (es != 0 && es_code(es) == ZN_ERROR_EXISTS) {
    es_free(es);
    return 0;
  }
  return es;
}

// The directory holding `path` (a trailing '/' ignored); "." for a bare name.
std::string parent_of(const char* path) {
  // "/a/b/" gives "/a", "/b" gives "/" and "b" gives ".". The trailing slash has to go first, or
  // rfind would find it and return the directory itself instead of its parent.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::string::size_type slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// True for n = 0 as well, so callers fix the length before asking.
bool all_digits(const char* text, u64 n) {
  for (u64 i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The decimal value of n digits (at most 5 here, so no overflow).
u64 decimal(const char* text, u64 n) {
  u64 value = 0;
  for (u64 i = 0; i < n; i++) value = value * 10 + static_cast<u64>(text[i] - '0');
  return value;
}

// F^level, saturated at 2^64 - 1: with F up to 65536 and ten levels the
// power outgrows u64, and any index at such a level is past every cluster.
u64 level_span(u32 furcation, u32 level) {
  // Level 0 gives 1. With furcation 4, level 2 gives 16: one directory at level 2 covers 16
  // cluster numbers.
  u64 span = 1;
  for (u32 i = 0; i < level; i++) {
    if (__builtin_mul_overflow(span, static_cast<u64>(furcation), &span)) return ~u64{0};
  }
  return span;
}

// The index is padded to four digits but not cut, so one of 10000 or more makes the name eight
// characters instead of seven. parse_directory_name accepts both lengths. The trailing '/' lets
// the next component or the file name be appended directly.
void append_level(hx_file_path* path, u32 level, u32 digit) {
  hx_file_path_append_printf(path, "%02u_%04lu/", level, static_cast<unsigned long>(digit));
}

}  // namespace

namespace zn {

// Furcation and depth are read once here, so a later settings change does not move the paths of a
// living object. The settings pointer is not kept; the statistics pointer is borrowed and must
// stay valid as long as this object.
ClusterBodyTreePath::ClusterBodyTreePath(const char* root_directory, zn_statistics* statistics,
                                         const zn_settings* settings)
    : mag1(ZN_CLUSTER_BODY_TREE_PATH_MAG1),
      statistics_(statistics),
      furcation_(
          static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTreeFurcation))),
      depth_(static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTreeDepth))),
      mag2(ZN_CLUSTER_BODY_TREE_PATH_MAG2) {
  hx_file_path_init(&root_, root_directory);
  hx_file_path_init(&bodies_, root_directory);
  // Level and file names are appended straight after this string, both here and in the search, so
  // it has to end in '/'.
  hx_file_path_append_directory(&bodies_, ZN_CLUSTER_BODIES_DIRECTORY);
}

ClusterBodyTreePath::~ClusterBodyTreePath() {
  check();
  // Inverting the first guard word makes a later check() on the destroyed object fail, as long as
  // its memory has not been reused.
  mag1 = ~ZN_CLUSTER_BODY_TREE_PATH_MAG1;
  hx_file_path_finalise(&bodies_);
  hx_file_path_finalise(&root_);
}

void ClusterBodyTreePath::check() const {
  // The guard words are private, so the check is spelt out (the order of
  // HX_GUARD_CHECK: first word, then second).
  if (mag1 != ZN_CLUSTER_BODY_TREE_PATH_MAG1) {
    HX_FAIL("Cluster body tree path MAG1.");
    return;
  }
  HX_ASSERT(mag2 == ZN_CLUSTER_BODY_TREE_PATH_MAG2, "Cluster body tree path MAG2.");
}

// Gives digit `level` of value in the given base, level 0 being the lowest. For value 27, base 4
// and level 1, one division leaves 6, and 6 % 4 is 2.
u32 ClusterBodyTreePath::cluster_digit(u64 value, u32 base, u32 level) {
  HX_ASSERT(level <= 100, "Digit arg.");
  HX_ASSERT(base >= 1 && base <= 65536, "Base arg.");
  // Keeps the division and remainder below from dividing by zero if execution continues past the
  // assertion.
  if (base < 1) return 0;
  // Successive divisions: base^level outgrows u64 long before level 100.
  for (u32 i = 0; i < level && value != 0; i++) value /= base;
  return static_cast<u32>(value % base);
}

// Appends to whatever `path` already holds, so a caller wanting the plain path passes an empty
// one. With depth 1 there are no level directories and the result is the bodies directory itself.
void ClusterBodyTreePath::directory_path(u32 cluster, hx_file_path* path) const {
  check();
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  HX_ASSERT(path != nullptr, "NULL file path object.");
  if (path == nullptr) return;
  hx_file_path_append_text(path, hx_file_path_get_string(&bodies_));
  const u64 n = static_cast<u64>(cluster) - 1;
  // The level is unsigned. With depth_ 0 it would start at the largest u32, and the test against
  // depth_ then ends the loop at once.
  for (u32 level = depth_ - 1; level >= 1 && level < depth_; level--)
    append_level(path, level, cluster_digit(n, furcation_, level));
}

void ClusterBodyTreePath::file_name(u32 cluster, bool temporary, hx_file_path* path) const {
  check();
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  HX_ASSERT(path != nullptr, "NULL file path object.");
  if (path == nullptr) return;
  char name[32];
  // An index is at most 65535 because cluster_digit asserts a base of at most 65536, so the text
  // has at most nine characters and fits the buffer.
  std::snprintf(
      name, sizeof name, "%04lu%s",
      static_cast<unsigned long>(cluster_digit(static_cast<u64>(cluster) - 1, furcation_, 0)),
      temporary ? ".tmp" : ".dat");
  // Eight characters whatever the digit's width: a five-digit index loses
  // the suffix's last letter ("12345.da"), and the search reads it so.
  name[8] = '\0';
  hx_file_path_append_text(path, name);
}

// The order matters: both calls append, and the file name must follow the last directory's '/'.
void ClusterBodyTreePath::file_path(u32 cluster, bool temporary, hx_file_path* path) const {
  directory_path(cluster, path);
  file_name(cluster, temporary, path);
}

std::string ClusterBodyTreePath::directory_path_text(u32 cluster) const {
  hx_file_path path;
  hx_file_path_init(&path, "");
  directory_path(cluster, &path);
  // The text is copied into its own string before the path object that holds it is finalised.
  std::string text = hx_file_path_get_string(&path);
  hx_file_path_finalise(&path);
  return text;
}

std::string ClusterBodyTreePath::file_path_text(u32 cluster, bool temporary) const {
  hx_file_path path;
  hx_file_path_init(&path, "");
  file_path(cluster, temporary, &path);
  std::string text = hx_file_path_get_string(&path);
  hx_file_path_finalise(&path);
  return text;
}

void ClusterBodyTreePath::append_component(u32 cluster, u32 level, hx_file_path* path) const {
  append_level(path, level, cluster_digit(static_cast<u64>(cluster) - 1, furcation_, level));
}

// Makes sure the root and then the bodies directory exist. The root goes first because the other
// lies inside it. An existing directory is neither created nor synced.
u64 ClusterBodyTreePath::check_directories(log_object* log) {
  check();
  for (const hx_file_path* directory : {&root_, &bodies_}) {
    const char* text = hx_file_path_get_string(directory);
    bool exists = false;
    u64 es = zn_wrap_dir_exists(statistics_, log, 0, kCritical, text, &exists);
    if (es != 0) return es;
    if (exists) continue;
    if (log != nullptr)
      log_printf(log, LOG_WARNING, __FILE__, "", __LINE__,
                 "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...", text,
                 "CFC22D9F");
    es = drop_exists(zn_wrap_dir_create(statistics_, log, 0, kCritical, text, FT_DIRECTORY));
    // The new entry must outlive a power cut, or every body written below
    // it would go with it.
    if (es == 0) es = sync_directory(log, parent_of(text).c_str());
    if (es != 0) return es;
  }
  return 0;
}

// Creates only the directories that `cluster` is the first to need, so it relies on being called
// for the numbers in ascending order. A call that skips numbers can find a parent missing and then
// takes the recreate_directories path at the end.
u64 ClusterBodyTreePath::create_directories(log_object* log, u32 cluster) {
  check();
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  if (cluster == 0) return 0;
  // Only a cluster whose digit 0 is 0 opens a new leaf directory; the others share that of the
  // cluster before them. With furcation 4 these are clusters 1, 5, 9 and so on.
  if (cluster != 1 && (cluster - 1) % furcation_ != 0) return 0;
  hx_file_path path;
  hx_file_path parent;
  // `path` runs one component ahead of `parent` inside the loop, so `parent` names the directory
  // whose entry list has just changed and needs the sync.
  hx_file_path_init(&path, hx_file_path_get_string(&bodies_));
  hx_file_path_init(&parent, hx_file_path_get_string(&bodies_));
  const u64 n = static_cast<u64>(cluster) - 1;
  u64 es = 0;
  for (u32 level = depth_ - 1; level >= 1 && level < depth_; level--) {
    append_component(cluster, level, &path);
    // A directory is new when its digit differs from that of the previous cluster. With furcation
    // 4 and depth 3, cluster 21 (digits 1,1,0 after 1,0,3) needs only a new level 1 directory,
    // while cluster 17 (1,0,0 after 0,3,3) needs both levels. Cluster 1 has no predecessor and is
    // tested first, since n - 1 would wrap.
    if (cluster == 1 ||
        cluster_digit(n, furcation_, level) != cluster_digit(n - 1, furcation_, level)) {
      es = drop_exists(zn_wrap_dir_create(statistics_, log, 0, kCritical,
                                          hx_file_path_get_string(&path), FT_DIRECTORY));
      if (es != 0) {
        es_add(es, "Error creating cluster directory.");
        break;
      }
      // Runs also when the directory already existed, because whoever made it may not have synced
      // its entry yet.
      es = sync_directory(log, hx_file_path_get_string(&parent));
      if (es != 0) break;
    }
    append_component(cluster, level, &parent);
  }
  hx_file_path_finalise(&parent);
  hx_file_path_finalise(&path);
  if (es != 0 && zn_wrap_error_is_not_found(es)) {
    // A directory higher up has gone (removed under a running store):
    // restore the whole chain rather than fail the cluster.
    es_free(es);
    return recreate_directories(log, cluster);
  }
  return es;
}

// Creates one directory if it is missing and leaves the sync of its parent to the caller. Testing
// first avoids a failed creation for the levels of a chain that are still there.
u64 ClusterBodyTreePath::ensure_directory(log_object* log, const char* directory) {
  bool exists = false;
  u64 es = zn_wrap_dir_exists(statistics_, log, 0, kCritical, directory, &exists);
  if (es != 0 || exists) return es;
  es = drop_exists(zn_wrap_dir_create(statistics_, log, 0, kCritical, directory, FT_DIRECTORY));
  if (es != 0) {
    es_add(es, "Internal reference #3F0CC7B7.");
    es_add(es, "Error re-creating directory \"%s\".", directory);
  }
  return es;
}

// Walks the whole chain of the cluster, whatever its number, where create_directories handles only
// the levels that are new for it. It can be repeated after a failure, since levels already present
// are accepted.
u64 ClusterBodyTreePath::recreate_directories(log_object* log, u32 cluster) {
  check();
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  if (cluster == 0) return 0;
  u64 es = 0;
  for (const hx_file_path* directory : {&root_, &bodies_}) {
    bool exists = false;
    const char* text = hx_file_path_get_string(directory);
    es = zn_wrap_dir_exists(statistics_, log, 0, kCritical, text, &exists);
    if (es != 0) return es;
    if (exists) continue;
    es = ensure_directory(log, text);
    // As at start-up: a restored root or bodies directory is made durable
    // before anything is put below it.
    if (es == 0) es = sync_directory(log, parent_of(text).c_str());
    if (es != 0) return es;
  }
  hx_file_path path;
  hx_file_path parent;
  hx_file_path_init(&path, hx_file_path_get_string(&bodies_));
  hx_file_path_init(&parent, hx_file_path_get_string(&bodies_));
  for (u32 level = depth_ - 1; level >= 1 && level < depth_; level--) {
    append_component(cluster, level, &path);
    es = ensure_directory(log, hx_file_path_get_string(&path));
    // The parent is synced even if the directory was found in place, which covers an entry made
    // earlier but not yet durable.
    if (es == 0) es = sync_directory(log, hx_file_path_get_string(&parent));
    if (es != 0) break;
    append_component(cluster, level, &parent);
  }
  hx_file_path_finalise(&parent);
  hx_file_path_finalise(&path);
  return es;
}

u64 ClusterBodyTreePath::sync_directory(log_object* log, const char* directory) {
  check();
  return zn_wrap_dir_sync(statistics_, log, 0, kCritical, directory);
}

void ClusterBodyTreePath::report_foreign(log_object* log, const char* directory,
                                         const char* name) const {
  if (log == nullptr) return;
  hx_file_path joined;
  hx_file_path_init(&joined, directory);
  hx_file_path_append(&joined, name);
  log_printf(log, LOG_WARNING, __FILE__, "", __LINE__,
             "Found foreign file \"%s\" in repository. Ignored.", hx_file_path_get_string(&joined));
  hx_file_path_finalise(&joined);
}

// Gives 0 when no body file is found. Temporary and empty files count too, because only names and
// types are looked at, not sizes. With depth 1 the files lie directly in the bodies directory, so
// the level search is skipped.
u64 ClusterBodyTreePath::find_highest_cluster_number(log_object* log, u32* highest) {
  check();
  *highest = 0;
  HX_ASSERT(depth_ >= 1, "Depth too low.");
  if (depth_ < 1) return 0;
  const char* bodies = hx_file_path_get_string(&bodies_);
  if (depth_ == 1) return find_highest_cluster_number_file(log, bodies, 0, highest);
  return find_highest_in_directory(log, bodies, depth_ - 1, 0, highest);
}

// Searches one directory level. `base` is the count of clusters that come before this directory.
// For "02_0001/01_0002/0003.dat" with furcation 4, base goes from 0 to 16, then 24, and the file
// gives 24 + 3 + 1 = 28. `directory` must end in '/', since names are appended to it directly.
u64 ClusterBodyTreePath::find_highest_in_directory(log_object* log, const char* directory,
                                                   u32 level, u64 base, u32* highest) {
  *highest = 0;
  HX_ASSERT(level >= 1, "Call find_highest_cluster_number_file() instead.");
  HX_ASSERT(level < depth_, "Depth too high.");
  if (level < 1 || level >= depth_) return 0;
  const u64 span = level_span(furcation_, level);
  u64 limit = ~u64{0};  // above every index
  rope* name = rope_create("");
  std::string best_name;
  u64 es = 0;
  // Each pass lists the directory afresh and keeps only the best name, so no list of entries is
  // held. `limit` falls with every further pass, which ends the loop.
  for (;;) {
    dirread* reader = nullptr;
    es = zn_wrap_dir_open(statistics_, log, 0, kCritical, directory, &reader);
    if (es != 0) break;
    u64 accepted = 0;
    u64 best = 0;
    for (;;) {
      bool at_end = false;
      u8 type = 0;
      rope_clear(name);
      es = zn_wrap_dir_read(statistics_, log, 0, kCritical, reader, name, &at_end, &type);
      if (es != 0 || at_end) break;
      u32 index = 0;
      const char* text = rope_cstr(name);
      // A directory whose first cluster lies past the last cluster number
      // cannot be one this store made (and its numbers would wrap).
      if (type != FT_DIRECTORY || !parse_directory_name(text, level, &index) ||
          (index != 0 && (span > kHighestCluster || base + span * index >= kHighestCluster))) {
        report_foreign(log, directory, text);
        continue;
      }
      // Indexes from `limit` up were already searched and held no bodies. With directories 2 and
      // 5, the first pass takes 5; if that is empty, limit becomes 5 and the second pass takes 2.
      if (index >= limit) continue;
      accepted++;
      if (accepted == 1 || index >= best) {
        best = index;
        best_name = text;
      }
    }
    // The reader is closed after a failed read as well, and both failures are merged into one
    // stack.
    es = es_merge(es, zn_wrap_dir_close(statistics_, log, 0, kCritical, reader));
    if (es != 0 || accepted == 0) break;
    std::string below = directory;
    below += best_name;
    below += '/';
    // Fits in a u32, as the level 1 call needs: names that would bring it to kHighestCluster or
    // above were rejected while reading.
    const u64 sub_base = base + span * best;
    u32 found = 0;
    es = level == 1 ? find_highest_cluster_number_file(log, below.c_str(),
                                                       static_cast<u32>(sub_base), &found)
                    : find_highest_in_directory(log, below.c_str(), level - 1, sub_base, &found);
    if (es != 0) break;
    if (found != 0) {
      *highest = found;
      break;
    }
    // An empty directory (its bodies gone, or made just before a crash):
    // the highest body is in the next lower one.
    if (accepted < 2) break;
    limit = best;
  }
  rope_destroy(name);
  return es;
}

// Scans one leaf directory in a single pass. The entries come in no promised order, so the maximum
// is tracked. `any` tells a directory without bodies from one whose best index is 0, which is
// cluster base + 1.
u64 ClusterBodyTreePath::find_highest_cluster_number_file(log_object* log, const char* directory,
                                                          u32 base, u32* highest) {
  check();
  *highest = 0;
  dirread* reader = nullptr;
  u64 es = zn_wrap_dir_open(statistics_, log, 0, kCritical, directory, &reader);
  if (es != 0) return es;
  rope* name = rope_create("");
  bool any = false;
  u64 best = 0;
  for (;;) {
    bool at_end = false;
    u8 type = 0;
    rope_clear(name);
    es = zn_wrap_dir_read(statistics_, log, 0, kCritical, reader, name, &at_end, &type);
    if (es != 0 || at_end) break;
    u32 index = 0;
    const char* text = rope_cstr(name);
    if (type != FT_FILE || !parse_file_name(text, &index) ||
        static_cast<u64>(base) + index + 1 > kHighestCluster) {
      report_foreign(log, directory, text);
      continue;
    }
    if (!any || index > best) best = index;
    any = true;
  }
  es = es_merge(es, zn_wrap_dir_close(statistics_, log, 0, kCritical, reader));
  rope_destroy(name);
  if (es == 0 && any) *highest = static_cast<u32>(static_cast<u64>(base) + best + 1);
  return es;
}

bool ClusterBodyTreePath::parse_directory_name(const char* name, u32 expected_level,
                                               u32* index) const {
  check();
  // The length is settled first, so the fixed positions read below lie inside the name. Seven
  // characters are a four-digit index ("01_0012"), eight a five-digit one ("01_12345").
  const u64 length = std::strlen(name);
  if (length != 7 && length != 8) return false;
  if (name[2] != '_' || !all_digits(name, 2) || !all_digits(name + 3, length - 3)) return false;
  if (decimal(name, 2) != expected_level) return false;
  const u64 value = decimal(name + 3, length - 3);
  // An index outside the furcation would stand for a number that belongs to another directory:
  // with furcation 4, index 5 at level 1 would give the clusters of index 1 under the next parent.
  if (value >= furcation_) return false;
  *index = static_cast<u32>(value);
  return true;
}

bool ClusterBodyTreePath::parse_file_name(const char* name, u32* index) const {
  check();
  const u64 length = std::strlen(name);
  if (length != 8) return false;
  u64 digits = 0;
  // Both suffixes count, so a cluster that has only a temporary file still raises the highest
  // number found.
  if (std::strcmp(name + 4, ".dat") == 0 || std::strcmp(name + 4, ".tmp") == 0) {
    digits = 4;
  } else if (furcation_ > 9999 && std::strcmp(name + 5, ".da") == 0) {
    // Only a five-digit index cuts the suffix. The cut form is taken for
    // bodies only: a cut temporary name ("12345.tm") is left as foreign.
    digits = 5;
  } else {
    return false;
  }
  if (!all_digits(name, digits)) return false;
  const u64 value = decimal(name, digits);
  if (value >= furcation_) return false;
  *index = static_cast<u32>(value);
  return true;
}

const char* ClusterBodyTreePath::root_directory() const {
  check();
  return hx_file_path_get_string(&root_);
}

const char* ClusterBodyTreePath::bodies_directory() const {
  check();
  return hx_file_path_get_string(&bodies_);
}

u32 ClusterBodyTreePath::furcation() const { return furcation_; }

u32 ClusterBodyTreePath::depth() const { return depth_; }

zn_statistics* ClusterBodyTreePath::statistics() const { return statistics_; }

}  // namespace zn
