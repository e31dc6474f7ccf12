#include "zarnel/journal/zn_master_journal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/containers/hx_regexp.h"
#include "halvex/disk/hx_dirread.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_file.h"

namespace {

constexpr u32 kMag1 = ZN_MASTER_JOURNAL_MAG1;
constexpr u32 kMag2 = ZN_MASTER_JOURNAL_MAG2;

enum SlotState : u32 { kFree = 0, kActive = 1, kCorrupt = 2, kLeftover = 3, kParked = 4 };

struct Slot {
  u32 state;
  u64 number;
  zn_journal* journal;  // none when corrupt
};

// A journal file's name: four digits and ".dat". A directory entry must be
// that whole; a full path must end with it.
constexpr const char* kNamePattern = "\\d\\d\\d\\d\\.dat$";

bool name_matches(const char* text, bool whole) {
  hx_regexp* re = nullptr;
  const u64 es = hx_regexp_create(&re, kNamePattern, 0);
  if (es != 0) {
    es_free(es);
    HX_FAIL("Regexp is not valid.");
    return false;
  }
  const bool matches = hx_regexp_match(re, text, std::strlen(text), whole);
  hx_regexp_destroy(re);
  return matches;
}

}  // namespace

struct zn_master_journal {
  u32 mag1;                   // kMag1 while alive
  hx_mutex* mutex;            // "master journal mutex"; held by every call on the slots
  std::string directory;      // "<store root>journal/"
  zn_settings* settings;      // the store's (borrowed)
  zn_statistics* statistics;  // the store's (borrowed)
  zn_states* states;          // the store's (borrowed)
  std::string states_file;    // where the states are saved
  hx_quarantine* quarantine;  // the store's (borrowed)
  bool incomplete;            // the lists may miss what a lost file held
  std::vector<Slot> slots;    // in the order taken in or made
  u64 file_limit;             // file numbers acquire may use (tests lower it)
  u32 mag2;                   // kMag2 while alive
};

namespace {

std::string file_name_of(const zn_master_journal* m, u64 number) {
  HX_ASSERT(number <= 9999, "Number too high.");
  char name[16];
  std::snprintf(name, sizeof name, "%04lu.dat", static_cast<unsigned long>(number));
  return m->directory + name;
}

// Preserves a corrupt journal file and the settings in one quarantine
// event. Evidence is a courtesy: a failure is logged and dropped, the
// store opens regardless.
void quarantine_file(zn_master_journal* m, log_object* log, const std::string& path) {
  hx_quarantine_event* event = nullptr;
  const std::string what = "corrupt journal file \"" + path + "\"";
  u64 es = hx_quarantine_event_create(m->quarantine, log, 0, what.c_str(), &event);
  if (es == 0) es = hx_quarantine_event_preserve(event, log, 0, "journal file", path.c_str());
  if (es == 0) es = zn_settings_quarantine_attach(m->settings, event, log);
  if (event != nullptr) {
    u64 used = 0;
    hx_quarantine_event_destroy(event, log, &used);
    zn_statistics_add(m->statistics, log, ZN_STAT_QUARANTINE_DISK, static_cast<i64>(used));
    zn_statistics_add(m->statistics, log, ZN_STAT_DISK, static_cast<i64>(used));
  }
  if (es != 0) {
    es_add(es, "Error quarantining journal \"%s\".", path.c_str());
    log_optional(log, LOG_WARNING, "%s", es_text(es, 3));
    es_free(es);
  }
}

// Opens journal file `number` and appends its slot: free when empty,
// leftover when it holds live entries, corrupt (quarantined, no journal)
// when it fails recovery as corrupt. Any other error is returned.
u64 take_in(zn_master_journal* m, log_object* log, u64 number) {
  const std::string path = file_name_of(m, number);
  zn_journal* journal = nullptr;
  const u64 es =
      zn_journal_open_compacted(path.c_str(), log, m->settings, m->statistics, false, &journal);
  if (es != 0 && es_code(es) != ZN_ERROR_CORRUPTION) return es;
  if (es != 0) {
    es_free(es);
    m->incomplete = true;
    log_optional(log, LOG_WARNING, "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.",
                 path.c_str());
    quarantine_file(m, log, path);
    m->slots.push_back(Slot{kCorrupt, number, nullptr});
    return 0;
  }
  m->slots.push_back(Slot{zn_journal_is_empty(journal) ? kFree : kLeftover, number, journal});
  return 0;
}

// The number of a directory entry that is a journal file, or -1 for a
// foreign one. The whole name must be four digits and ".dat": "10005.dat"
// or "a0005.dat" is not journal 5 (clear and acquire would open
// "0005.dat", another file, and two slots could share a number).
i64 number_of_entry(const char* name) {
  if (!name_matches(name, true)) return -1;
  return static_cast<i64>(std::strtoul(name, nullptr, 10));
}

u64 read_directory(zn_master_journal* m, log_object* log) {
  dirread* dir = nullptr;
  u64 es = zn_wrap_dir_open(m->statistics, log, 0, 1, m->directory.c_str(), &dir);
  if (es != 0) return es;
  rope* name = rope_create("");
  for (;;) {
    rope_clear(name);
    bool at_end = false;
    u8 type = 0;
    es = zn_wrap_dir_read(m->statistics, log, 0, 1, dir, name, &at_end, &type);
    if (es != 0 || at_end) break;
    const char* text = rope_cstr(name);
    if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) continue;
    const i64 number = type == FT_FILE ? number_of_entry(text) : -1;
    if (number < 0) {
      log_optional(log, LOG_WARNING, "Repository contains foreign file \"%s%s\".",
                   m->directory.c_str(), text);
      continue;
    }
    es = take_in(m, log, static_cast<u64>(number));
    if (es != 0) break;
  }
  rope_destroy(name);
  return es_merge(es, zn_wrap_dir_close(m->statistics, log, 0, 1, dir));
}

u64 save_count(zn_master_journal* m, log_object* log, u64 count) {
  zn_states_set(m->states, ZN_STATES_MASTER_JOURNAL_COUNT, static_cast<i64>(count));
  return zn_states_save(m->states, log, m->statistics, m->states_file.c_str(), false);
}

// Holds the count state against the files found.
u64 check_count(zn_master_journal* m, log_object* log) {
  const i64 expected = zn_states_get(m->states, ZN_STATES_MASTER_JOURNAL_COUNT);
  const i64 found = static_cast<i64>(m->slots.size());
  if (expected > 0 && expected != found) {
    log_optional(log, LOG_WARNING,
                 "Expected master journal count was %ld, but there are %ld journal files.",
                 static_cast<long>(expected), static_cast<long>(found));
    // Fewer files than counted: one was lost with what it listed.
    if (expected > found) m->incomplete = true;
    return 0;
  }
  if (expected == 0 && found > 0) {
    if (u64 es = save_count(m, log, static_cast<u64>(found))) return es;
    log_optional(log, LOG_NOTICE, "Master journal count has been set to %ld.",
                 static_cast<long>(found));
  }
  return 0;
}

Slot* slot_of(zn_master_journal* m, const zn_journal* journal) {
  for (Slot& s : m->slots)
    if (s.journal == journal) return &s;
  return nullptr;
}

// The lowest number no slot holds.
u64 lowest_free_number(zn_master_journal* m) {
  std::sort(m->slots.begin(), m->slots.end(),
            [](const Slot& a, const Slot& b) { return a.number < b.number; });
  u64 n = 0;
  for (const Slot& s : m->slots) {
    if (s.number != n) break;
    n++;
  }
  return n;
}

// The elements of sorted array `from` that sorted array `to` lacks, each
// compared by `less` over element pointers: one pass over both lists, so a
// merge does not compact the target once per entry.
template <class Less>
array_t* missing_from(const array_t* from, const array_t* to, Less less) {
  array_t* out = array_create(array_get_element_size(from));
  const u64 n = array_get_length(from), m = array_get_length(to);
  u64 j = 0;
  for (u64 i = 0; i < n; i++) {
    const void* e = array_get_element(from, i);
    while (j < m && less(array_get_element(to, j), e)) j++;
    if (j < m && !less(e, array_get_element(to, j))) continue;  // held already
    array_append(out, e);
  }
  return out;
}

// Adds the live entries of `from` that `to` lacks to `to`: the tags in one
// write, the cluster numbers in one more. Both journals list them sorted.
u64 move_entries(zn_journal* from, zn_journal* to, u64 tag_width, log_object* log) {
  array_t* tags = zn_journal_get_blob_tags(from);
  array_t* held_tags = zn_journal_get_blob_tags(to);
  array_t* missing = missing_from(tags, held_tags, [tag_width](const void* a, const void* b) {
    return memcmp(a, b, tag_width) < 0;
  });
  u64 es = zn_journal_add_blobs(to, log, missing);
  array_destroy(missing);
  array_destroy(held_tags);
  array_destroy(tags);
  if (es != 0) return es;
  array_t* numbers = zn_journal_get_cluster_numbers(from);
  array_t* held_numbers = zn_journal_get_cluster_numbers(to);
  array_t* absent = missing_from(numbers, held_numbers, [](const void* a, const void* b) {
    u32 x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y;
  });
  es = zn_journal_add_clusters(to, log, absent);
  array_destroy(absent);
  array_destroy(held_numbers);
  array_destroy(numbers);
  if (es != 0) return es;
  return zn_journal_flush(to, log);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 zn_master_journal_create(log_object* log, const char* store_root, zn_settings* settings,
                             zn_statistics* statistics, zn_states* states, const char* states_file,
                             hx_quarantine* quarantine, zn_master_journal** out) {
  *out = nullptr;
  hx_mutex* mutex = nullptr;
  if (u64 es = zn_wrap_mutex_create(&mutex, ZN_MASTER_JOURNAL_LOCK_LEVEL, "master journal mutex"))
    return es;
  auto* m = new zn_master_journal{kMag1,
                                  mutex,
                                  std::string(store_root) + "journal/",
                                  settings,
                                  statistics,
                                  states,
                                  states_file,
                                  quarantine,
                                  false,
                                  {},
                                  ZN_MASTER_JOURNAL_FILE_LIMIT,
                                  kMag2};
  bool exists = false;
  u64 es = zn_wrap_dir_exists(statistics, log, 0, 1, m->directory.c_str(), &exists);
  if (es == 0 && !exists) {
    log_optional(log, LOG_WARNING, "Journal directory is missing. Recreating...");
    m->incomplete = true;
    es = zn_wrap_dir_create(statistics, log, 0, 1, m->directory.c_str(), FT_DIRECTORY);
    // The new directory's entry is durable before any journal in it is.
    if (es == 0) es = zn_wrap_dir_sync(statistics, log, 0, 1, store_root);
  }
  if (es == 0) es = read_directory(m, log);
  if (es == 0) es = check_count(m, log);
  if (es == 0 && zn_settings_get_version(settings) < ZN_MASTER_JOURNAL_SETTINGS_VERSION)
    zn_settings_raise_version(settings, log, ZN_MASTER_JOURNAL_SETTINGS_VERSION);
  if (es != 0) {
    // Nothing was lent: every slot closes.
    return es_merge(es, zn_master_journal_destroy(m, log));
  }
  for (const Slot& s : m->slots)
    if (s.state == kLeftover) {
      log_optional(log, LOG_WARNING, "Journal is not empty.");
      break;
    }
  *out = m;
  return 0;
}

void zn_master_journal_check(const zn_master_journal* m) {
  HX_ASSERT(m != nullptr, "Master journal is NULL.");
  HX_ASSERT(m->mag1 == kMag1, "Master journal mag1.");
  HX_ASSERT(m->mag2 == kMag2, "Master journal mag2.");
}

u64 zn_master_journal_destroy(zn_master_journal* m, log_object* log) {
  if (m == nullptr) return 0;
  zn_master_journal_check(m);
  // Every slot is checked before anything is closed, so a misuse leaves
  // the object as it was.
  for (const Slot& s : m->slots) {
    switch (s.state) {
      case kActive:
        HX_FAIL("Still active.");
        break;
      case kCorrupt:
        HX_ASSERT(s.journal == nullptr, "Should be NULL.");
        break;
      case kFree:
      case kLeftover:
      case kParked:
        break;
      default:
        HX_FAIL("Unknown state.");
    }
  }
  u64 es = 0;
  for (Slot& s : m->slots) {
    if (s.journal == nullptr) continue;
    es = es_merge(es, zn_journal_close(s.journal, log, false));
    s.journal = nullptr;
  }
  hx_mutex_destroy(m->mutex);
  m->mag1 = ~kMag1;
  m->mag2 = ~kMag2;
  delete m;
  return es;
}

// ------------------------------------------------------------ lending

u64 zn_master_journal_acquire(zn_master_journal* m, log_object* log, zn_journal** out) {
  *out = nullptr;
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  for (Slot& s : m->slots) {
    if (s.state != kFree) continue;
    s.state = kActive;
    *out = s.journal;
    return 0;
  }
  const u64 number = lowest_free_number(m);
  if (number >= m->file_limit) {
    // Every number is lent out or kept for its entries; the transaction is
    // refused rather than the store stopped.
    return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Every journal file number is in use.");
  }
  const std::string path = file_name_of(m, number);
  zn_journal* journal = nullptr;
  u64 es =
      zn_journal_open_compacted(path.c_str(), log, m->settings, m->statistics, false, &journal);
  if (es != 0) return es;
  es = save_count(m, log, m->slots.size() + 1);
  if (es != 0) {
    es_add(es, "Error setting master journal count.");
    return es_merge(es, zn_journal_close(journal, log, false));
  }
  m->slots.push_back(Slot{kActive, number, journal});
  *out = journal;
  return 0;
}

u64 zn_master_journal_release(zn_master_journal* m, log_object* log, zn_journal* journal,
                              bool keep) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  Slot* slot = slot_of(m, journal);
  HX_ASSERT(slot != nullptr, "Unknown journal.");
  HX_ASSERT(slot->state == kActive, "Journal is not currently active.");
  if (!keep || zn_journal_is_empty(journal)) {
    slot->state = kFree;
    return 0;
  }
  Slot* parked = nullptr;
  for (Slot& s : m->slots)
    if (s.state == kParked && s.journal != nullptr) {
      parked = &s;
      break;
    }
  if (parked == nullptr) {
    slot->state = kParked;
    return 0;
  }
  u64 es = move_entries(journal, parked->journal, zn_settings_get_tag_width(m->settings), log);
  if (es != 0) {
    // The parked file may not hold them: this journal keeps its entries on
    // disk and in memory, so an unclean stop still lists them.
    slot->state = kParked;
    return es;
  }
  // Everything is durable in the parked journal now; a failed clear leaves
  // old entries in this file only until its next write replaces it.
  es = zn_journal_clear(journal, log);
  slot->state = kFree;
  return es;
}

// ------------------------------------------------------------ lists and clear

array_t* zn_master_journal_get_blob_tags(zn_master_journal* m) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  const u64 width = zn_settings_get_tag_width(m->settings);
  std::vector<std::string> keys;
  for (const Slot& s : m->slots) {
    if (s.state != kLeftover) continue;
    array_t* list = zn_journal_get_blob_tags(s.journal);
    for (u64 i = 0; i < array_get_length(list); i++)
      keys.emplace_back(static_cast<const char*>(array_get_element(list, i)), width);
    array_destroy(list);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  array_t* out = array_create(width);
  for (const std::string& k : keys) array_append(out, k.data());
  return out;
}

array_t* zn_master_journal_get_cluster_numbers(zn_master_journal* m) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  std::vector<u32> numbers;
  for (const Slot& s : m->slots) {
    if (s.state != kLeftover) continue;
    array_t* list = zn_journal_get_cluster_numbers(s.journal);
    for (u64 i = 0; i < array_get_length(list); i++)
      numbers.push_back(*static_cast<const u32*>(array_get_element(list, i)));
    array_destroy(list);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  array_t* out = array_create(sizeof(u32));
  for (u32 n : numbers)
    if (n != 0) array_append(out, &n);
  return out;
}

bool zn_master_journal_is_incomplete(zn_master_journal* m) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  return m->incomplete;
}

bool zn_master_journal_is_empty(zn_master_journal* m) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  for (const Slot& s : m->slots)
    if (s.state == kLeftover) return false;
  return true;
}

u64 zn_master_journal_clear(zn_master_journal* m, log_object* log) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  std::vector<u64> corrupt;
  for (Slot& s : m->slots) {
    if (s.state == kLeftover) {
      u64 es = zn_journal_clear(s.journal, log);
      if (es == 0) es = zn_journal_flush(s.journal, log);
      if (es != 0) return es;
      s.state = kFree;
    } else if (s.state == kCorrupt) {
      corrupt.push_back(s.number);
    }
  }
  for (u64 number : corrupt) {
    const std::string path = file_name_of(m, number);
    u64 es = zn_journal_reset(path.c_str(), log, m->settings, m->statistics);
    if (es != 0) return es;
    m->slots.erase(std::find_if(m->slots.begin(), m->slots.end(),
                                [&](const Slot& s) { return s.number == number; }));
    if ((es = take_in(m, log, number)) != 0) return es;
  }
  if (u64 es = save_count(m, log, m->slots.size())) return es;
  m->incomplete = false;
  return 0;
}

u64 zn_master_journal_get_size(zn_master_journal* m) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  u64 size = 0;
  for (const Slot& s : m->slots)
    if (s.state != kCorrupt) size += zn_journal_get_size(s.journal);
  return size;
}

u64 zn_master_journal_get_slot_count(zn_master_journal* m) {
  zn_master_journal_check(m);
  hx::MutexLocker lock(m->mutex);
  return m->slots.size();
}

rope* zn_master_journal_file_name(zn_master_journal* m, u64 number) {
  zn_master_journal_check(m);
  const std::string path = file_name_of(m, number);
  HX_ASSERT(name_matches(path.c_str(), false), "Bad name.");
  return rope_create(path.c_str());
}

void zn_master_journal_set_file_limit(zn_master_journal* m, u64 limit) {
  zn_master_journal_check(m);
  HX_ASSERT(limit <= ZN_MASTER_JOURNAL_FILE_LIMIT, "Limit too high.");
  hx::MutexLocker lock(m->mutex);
  m->file_limit = limit;
}
