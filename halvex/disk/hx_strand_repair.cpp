// The strand system repair: the rebuilt index filled by the heap repair's
// scan on the live system, the shared-tail decision, the report, the
// install through the system's repair hooks.
#include "halvex/disk/hx_strand_repair.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_repair.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

constexpr u32 REPAIR_MAG1 = 0x78c4f896;
constexpr u32 REPAIR_MAG2 = 0xb8c1ba5f;

enum : u32 {
  CREATED = 0,
  SCANNING = 1,
  FINISHING = 2,
  REPORT_START = 3,
  REPORTING = 4,
  REPORT_END = 5,
  DONE = 6,
};

// One head the scan kept: what the shared-tail decision needs.
struct kept_head {
  u64 address;
  u64 linked;  // the next data list's address, 0 for none
  std::vector<u8> key;
  u32 serial;  // of its element in the rebuilt index
};

// A step's work under the system's lock: the repair and the step's log.
struct locked_step {
  hx_strand_repair* r;
  log_object* lg;
  u32 batch;
  bool over;  // the report's walks have ended
};

}  // namespace

struct hx_strand_repair {
  u32 mag1 = REPAIR_MAG1;
  hx_strand_system* system = nullptr;  // the repaired system; the caller's
  std::string description;
  std::string data_affinity, journal_affinity;
  bool has_data_affinity = false, has_journal_affinity = false;
  std::string rebuilt_prefix;
  u32 node_size = 0, key_width = 0, user_data_length = 0, leaf_cache = 0, internal_cache = 0;
  hx_strand_repair_callback callback = nullptr;
  void* context = nullptr;
  u64 line_limit = 0;
  iostat* index_stats = nullptr;
  iostat* heap_stats = nullptr;

  std::mutex lock;  // the state and the active callers; never held while scanning
  u32 state = CREATED;
  u64 active = 0;  // step calls in progress
  u64 error = 0;   // accumulated by the steps

  disk_heap_repair* heap_repair = nullptr;  // made by start, destroyed by finalise
  bool heap_repair_running = false;         // started and not yet finished
  bool begun = false;    // the rebuilt index is the system's live one (until finalise)
  bool refused = false;  // a leftover rebuilt index refused the system's index at start

  // Under the system's exclusive lock from here on.
  std::vector<kept_head> heads;  // every chain the callback kept
  bplustree_iterator* rebuilt_walk = nullptr;
  bplustree_iterator* previous_walk = nullptr;
  bool previous_walked = false;     // a previous walk began and has not failed
  std::vector<u64> collected;       // addresses of the rebuilt elements of one key
  hx_progress* progress = nullptr;  // "Reporting <description> repair", with a log only
  hx_strand_repair_counts counts{};
  u32 mag2 = REPAIR_MAG2;
};

namespace {

// Codes that are already the system's (index errors and its own).
bool is_system_code(u32 code) {
  static const u32 kept[] = {201, 202, 203, 211, 212, 213, 214, 221,
                             222, 223, 224, 231, 232, 241, 251};
  return std::find(std::begin(kept), std::end(kept), code) != std::end(kept);
}

void join_error(hx_strand_repair* r, u64 es) {
  if (es == 0) return;
  if (r->error == 0) {
    r->error = es;
  } else {
    es_free(es);
  }
}

std::string hex_of(const u8* key, u32 width) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u32 i = 0; i < width; i++) {
    out += digits[key[i] >> 4];
    out += digits[key[i] & 15];
  }
  return out;
}

// An Error line with the stack's text; the stack stays the caller's.
#define log_failure(lg, es, ...)                                                               \
  do {                                                                                         \
    if (lg) log_printf_errstack(lg, LOG_ERROR, es, __FILE__, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

void delete_rebuilt_files(hx_strand_repair* r) {
  bplustree_delete_files(r->rebuilt_prefix.c_str());
}

// Creates the empty rebuilt index's files. A repair stopped before may
// have left its own "_index_rec" files, and while any of them stands the
// system refuses its index: that refusal is all that keeps the index the
// earlier repair was called for (over a heap its scan may already have
// changed) from coming back at the next open. So the new files are made
// under a side name and renamed over the old ones, data file first, and
// the directory synced: at no point, crash or power cut, is there no
// "_index_rec" file once there was one.
u64 create_rebuilt_files(hx_strand_repair* r, log_object* lg, u64* header_size) {
  const std::string side = r->rebuilt_prefix + "_new";
  const std::string rebuilt = r->rebuilt_prefix;
  bplustree_delete_files(side.c_str());
  u64 es = bplustree_create(r->has_data_affinity ? r->data_affinity.c_str() : nullptr,
                            r->has_journal_affinity ? r->journal_affinity.c_str() : nullptr,
                            side.c_str(), r->node_size, r->key_width, r->user_data_length,
                            r->index_stats, lg, header_size);
  auto rename = [](const std::string& from, const std::string& to) {
    return file_rename(from.c_str(), from.size(), to.c_str(), to.size(), FT_FILE);
  };
  if (es == 0) es = rename(side + ".dat", rebuilt + ".dat");
  if (es == 0) {
    bool journal = false;
    es = file_exists((side + "_journal.dat").c_str(), &journal);
    if (es == 0 && journal) es = rename(side + "_journal.dat", rebuilt + "_journal.dat");
  }
  if (es == 0) es = file_sync_parent_directory((rebuilt + ".dat").c_str());
  if (es) bplustree_delete_files(side.c_str());
  return es;
}

// One kept chain on its way into the rebuilt index.
struct kept_chain {
  hx_strand_repair* r;
  std::vector<u8> key, user_data;
  u64 address, linked;
  log_object* lg;
};

// Under the system's exclusive lock: readers see the element or not.
u64 index_chain(hx_strand_system* sys, void* context) {
  auto* c = static_cast<kept_chain*>(context);
  hx_block kb{c->key.data(), c->key.size()};
  hx_block ub{c->user_data.empty() ? nullptr : c->user_data.data(), c->user_data.size()};
  u32 serial = 0;
  u64 es = bplustree_insert(hx_strand_system_index(sys), &kb, &ub, c->address, c->lg, &serial);
  if (es) return es;
  c->r->heads.push_back(kept_head{c->address, c->linked, std::move(c->key), serial});
  return 0;
}

// The heap repair's keep callback: the caller decides, a kept chain is
// indexed at once, so the rebuilt index is complete when the scan ends.
u64 scan_callback(void* context, bool* keep, const u8* bytes, u32 length, u64 address, u64 linked,
                  disk_heap*, log_object* lg) {
  auto* r = static_cast<hx_strand_repair*>(context);
  *keep = false;
  kept_chain c{r, {}, {}, address, linked, lg};
  bool wanted = false;
  u64 es = r->callback(r->context, &wanted, &c.key, &c.user_data, bytes, length, address,
                       linked != 0, lg);
  if (es || !wanted) return es;
  HX_ASSERT(c.key.size() == r->key_width, "Callback returned incorrect key size.");
  HX_ASSERT(c.user_data.size() == r->user_data_length,
            "Callback returned incorrect user data size.");
  es = hx_strand_system_with_lock(r->system, true, &index_chain, &c);
  if (es == 0) *keep = true;
  return es;
}

// Whether the previous index has an element of `key` naming `address`.
bool previous_names(hx_strand_repair* r, const std::vector<u8>& key, u64 address, log_object* lg) {
  bplustree* previous = hx_strand_system_previous_index(r->system);
  if (previous == nullptr) return false;
  hx_block kb{const_cast<u8*>(key.data()), key.size()};
  bplustree_iterator* it = nullptr;
  u64 es =
      bplustree_iterator_create(previous, BPLUSTREE_SINGLE_KEY, BPLUSTREE_FORWARDS, &kb, lg, &it);
  bool found = false;
  while (es == 0 && !bplustree_iterator_at_end(it) && !found) {
    found = bplustree_iterator_get_value(it) == address;
    if (!found) es = bplustree_iterator_next(it, lg);
  }
  if (es) es_free(es);
  if (it) bplustree_iterator_destroy(it);
  return found;
}

// Two heads linked to one later data list: one survives (the one the
// previous index names, else the lower address); the other leaves the
// rebuilt index and only its own data list is freed, the tail staying
// with the survivor. Runs after the heap repair, with the heap writable.
u64 resolve_shared_tails(hx_strand_repair* r, log_object* lg) {
  std::map<u64, std::vector<const kept_head*>> by_tail;
  for (const kept_head& h : r->heads)
    if (h.linked != 0) by_tail[h.linked].push_back(&h);
  for (auto& [tail, group] : by_tail) {
    if (group.size() < 2) continue;
    std::sort(group.begin(), group.end(),
              [](const kept_head* a, const kept_head* b) { return a->address < b->address; });
    const kept_head* keep = group.front();
    for (const kept_head* h : group) {
      if (previous_names(r, h->key, h->address, lg)) {
        keep = h;
        break;
      }
    }
    for (const kept_head* h : group) {
      if (h == keep) continue;
      hx_block kb{const_cast<u8*>(h->key.data()), h->key.size()};
      u64 value = 0;
      u64 es = bplustree_delete(hx_strand_system_index(r->system), &kb, h->serial, lg, &value);
      if (es) return es;
      es = hx_disk_heap_delete(hx_strand_system_heap(r->system), h->address, lg);
      if (es) return hx_strand_recode_heap_error(es, STRAND_DATA_CORRUPT);
      hx_disk_log(lg, LOG_WARNING,
                  "%s repair failed to recover key %s at address %" PRIu64
                  ": its data continues in the strand at address %" PRIu64 ".",
                  r->description.c_str(), hex_of(h->key.data(), r->key_width).c_str(), h->address,
                  keep->address);
    }
  }
  return 0;
}

// Heap repair finished, shared tails settled, the rebuilt index written;
// under the system's exclusive lock (the heap turns writable here).
u64 finish_scan(hx_strand_system* sys, void* context) {
  hx_strand_repair* r = static_cast<locked_step*>(context)->r;
  log_object* lg = static_cast<locked_step*>(context)->lg;
  u64 es = hx_disk_heap_repair_finish(r->heap_repair, lg);
  r->heap_repair_running = false;
  if (es) return es;
  es = resolve_shared_tails(r, lg);
  if (es) return es;
  // The heap is durable before the rebuilt index, which names its lists,
  // can be installed.
  es = hx_strand_recode_heap_error(hx_disk_heap_flush(hx_strand_system_heap(sys), true),
                                   STRAND_DATA_CORRUPT);
  if (es) return es;
  bplustree* rebuilt = hx_strand_system_index(sys);
  bplustree_set_flush_mode(rebuilt, BPLUSTREE_IMMEDIATE);
  return bplustree_flush(rebuilt, lg, nullptr);
}

// One line of the report, through the line limit.
void report_line(hx_strand_repair* r, log_object* lg, bool missing, const u8* key, u64 address) {
  const u64 reported = r->counts.missing + r->counts.added;
  const std::string hex = hex_of(key, r->key_width);
  if (reported < r->line_limit) {
    if (missing) {
      hx_disk_log(lg, LOG_WARNING,
                  "%s repair failed to recover key %s which was previously indexed at address "
                  "%" PRIu64 ".",
                  r->description.c_str(), hex.c_str(), address);
    } else {
      hx_disk_log(lg, LOG_WARNING,
                  "%s repair added key %s at address %" PRIu64 " which was not previously indexed.",
                  r->description.c_str(), hex.c_str(), address);
    }
  } else if (reported == r->line_limit) {
    hx_disk_log(lg, LOG_INFORMATION,
                "Number of indexes reported exceeds allowed maximum. Stop logging individual "
                "indexes.");
  }
  (missing ? r->counts.missing : r->counts.added) += 1;
}

bool at_end(bplustree_iterator* it) { return it == nullptr || bplustree_iterator_at_end(it); }

// A failed step of the previous walk drops that walk: the report goes on
// as one without a previous index.
void step_previous(hx_strand_repair* r, log_object* lg) {
  u64 es = bplustree_iterator_next(r->previous_walk, lg);
  if (es == 0) return;
  es_free(es);
  bplustree_iterator_destroy(r->previous_walk);
  r->previous_walk = nullptr;
  r->previous_walked = false;
}

u64 start_report(hx_strand_system* sys, void* context) {
  auto* c = static_cast<locked_step*>(context);
  hx_strand_repair* r = c->r;
  u64 es = bplustree_iterator_create(hx_strand_system_index(sys), BPLUSTREE_ALL_ELEMENTS,
                                     BPLUSTREE_FORWARDS, nullptr, c->lg, &r->rebuilt_walk);
  if (es) {
    r->rebuilt_walk = nullptr;
    return es;
  }
  if (bplustree* previous = hx_strand_system_previous_index(sys)) {
    u64 pe = bplustree_iterator_create(previous, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS,
                                       nullptr, c->lg, &r->previous_walk);
    if (pe) {
      es_free(pe);
      r->previous_walk = nullptr;
    }
  }
  r->previous_walked = r->previous_walk != nullptr;
  if (c->lg != nullptr) {
    // Over the heads the heap now counts: what the rebuilt walk will meet.
    r->progress = hx_progress_create_printf(
        c->lg, hx_disk_heap_header(hx_strand_system_heap(sys)).initial_lists, nullptr,
        "Reporting %s repair", r->description.c_str());
    hx_progress_start(r->progress);
  }
  return 0;
}

// Up to `batch` elements of the two walks, merged by key; c->over when
// both have ended or the rebuilt walk failed (its error returned).
u64 report_batch(hx_strand_system*, void* context) {
  auto* c = static_cast<locked_step*>(context);
  hx_strand_repair* r = c->r;
  log_object* lg = c->lg;
  const u32 w = r->key_width;
  if (r->progress != nullptr) {
    if (u64 stop = hx_progress_callback(r->progress, r->counts.rebuilt_keys, nullptr)) {
      es_set_code(stop, STRAND_CANCELLED);
      c->over = true;
      return stop;
    }
  }
  for (u32 n = 0; n < c->batch; n++) {
    const bool has_r = !at_end(r->rebuilt_walk), has_p = !at_end(r->previous_walk);
    if (!has_r && !has_p) {
      c->over = true;
      return 0;
    }
    u64 es = 0;
    if (has_r && has_p) {
      const u8* rk = bplustree_iterator_get_key(r->rebuilt_walk);
      const u8* pk = bplustree_iterator_get_key(r->previous_walk);
      const int cmp = std::memcmp(rk, pk, w);
      if (cmp > 0) {
        r->counts.previous_keys += 1;
        report_line(r, lg, true, pk, bplustree_iterator_get_value(r->previous_walk));
        step_previous(r, lg);
      } else if (cmp < 0) {
        r->counts.rebuilt_keys += 1;
        report_line(r, lg, false, rk, bplustree_iterator_get_value(r->rebuilt_walk));
        es = bplustree_iterator_next(r->rebuilt_walk, lg);
      } else {
        const std::vector<u8> key(rk, rk + w);
        r->collected.clear();
        while (es == 0 && !at_end(r->rebuilt_walk) &&
               std::memcmp(bplustree_iterator_get_key(r->rebuilt_walk), key.data(), w) == 0) {
          r->collected.push_back(bplustree_iterator_get_value(r->rebuilt_walk));
          r->counts.rebuilt_keys += 1;
          es = bplustree_iterator_next(r->rebuilt_walk, lg);
        }
        while (!at_end(r->previous_walk) &&
               std::memcmp(bplustree_iterator_get_key(r->previous_walk), key.data(), w) == 0) {
          const u64 a = bplustree_iterator_get_value(r->previous_walk);
          r->counts.previous_keys += 1;
          auto at = std::find(r->collected.begin(), r->collected.end(), a);
          if (at != r->collected.end()) {
            r->collected.erase(at);
          } else {
            report_line(r, lg, true, key.data(), a);
          }
          step_previous(r, lg);
        }
        for (u64 a : r->collected) report_line(r, lg, false, key.data(), a);
      }
    } else if (has_r) {
      // Past the previous index's last key every element is new; without
      // a whole previous walk nothing can be called added.
      r->counts.rebuilt_keys += 1;
      if (r->previous_walked) r->counts.added += 1;
      es = bplustree_iterator_next(r->rebuilt_walk, lg);
    } else {
      r->counts.previous_keys += 1;
      report_line(r, lg, true, bplustree_iterator_get_key(r->previous_walk),
                  bplustree_iterator_get_value(r->previous_walk));
      step_previous(r, lg);
    }
    if (es) {
      c->over = true;
      return es;
    }
  }
  return 0;
}

u64 end_report(hx_strand_system*, void* context) {
  auto* c = static_cast<locked_step*>(context);
  hx_strand_repair* r = c->r;
  log_object* lg = c->lg;
  if (r->progress != nullptr) {
    hx_progress_finish(r->progress, r->error);
    hx_progress_destroy(r->progress);
    r->progress = nullptr;
  }
  if (r->error == 0) {
    r->counts.previous_complete = r->previous_walked;
    const char* d = r->description.c_str();
    if (r->previous_walked) {
      hx_disk_log(lg, LOG_INFORMATION,
                  "%s repair report complete. Original keys %" PRIu64 ", Recovered keys %" PRIu64
                  ".",
                  d, r->counts.previous_keys, r->counts.rebuilt_keys);
    } else {
      hx_disk_log(lg, LOG_INFORMATION,
                  "%s repair report incomplete. Original keys (partial) %" PRIu64
                  ", Recovered keys %" PRIu64 ".",
                  d, r->counts.previous_keys, r->counts.rebuilt_keys);
    }
    hx_disk_log(lg, LOG_INFORMATION,
                "%s repair report: %" PRIu64 " key(s) were not recovered, %" PRIu64
                " key(s) were added.",
                d, r->counts.missing, r->counts.added);
  }
  if (r->rebuilt_walk) bplustree_iterator_destroy(r->rebuilt_walk);
  if (r->previous_walk) bplustree_iterator_destroy(r->previous_walk);
  r->rebuilt_walk = r->previous_walk = nullptr;
  r->collected.clear();
  r->collected.shrink_to_fit();
  return 0;
}

// Under the system's lock: a heap repair still running is cancelled (171;
// the heap's header stays zeroed for the next repair), a report still
// open is closed.
u64 stop_all(hx_strand_system* sys, void* context) {
  auto* c = static_cast<locked_step*>(context);
  hx_strand_repair* r = c->r;
  if (r->heap_repair_running) {
    u64 es = hx_disk_heap_repair_finish(r->heap_repair, c->lg);
    if (es) es_free(es);
    r->heap_repair_running = false;
  }
  if (r->rebuilt_walk != nullptr || r->previous_walk != nullptr || r->progress != nullptr) {
    end_report(sys, context);
  }
  r->heads.clear();
  return 0;
}

// The heap repair's start, under the system's lock inside the repair's
// begin: no change can reach the heap between the two.
struct begin_context {
  hx_strand_repair* r;
  bool io_errors_allowed;
  log_object* lg;
  bool heap_failed;
};

u64 start_heap_repair(hx_strand_system*, void* context) {
  auto* c = static_cast<begin_context*>(context);
  u64 es = hx_disk_heap_repair_start(c->r->heap_repair, c->io_errors_allowed, c->lg);
  if (es) {
    c->heap_failed = true;
    return hx_strand_recode_heap_error(es, STRAND_DATA_OPEN);
  }
  c->r->heap_repair_running = true;
  return 0;
}

}  // namespace

hx_strand_repair* hx_strand_repair_create(hx_strand_system* sys, const hx_strand_repair_params& p,
                                          log_object*) {
  hx_strand_system_check(sys);
  HX_ASSERT(p.callback != nullptr, "NULL callback.");
  auto* r = new hx_strand_repair;
  r->system = sys;
  r->description = hx_strand_system_description(sys);
  r->has_data_affinity = p.data_affinity != nullptr;
  if (p.data_affinity) r->data_affinity = p.data_affinity;
  r->has_journal_affinity = p.journal_affinity != nullptr;
  if (p.journal_affinity) r->journal_affinity = p.journal_affinity;
  r->rebuilt_prefix = hx_strand_system_own_path(sys, "_index_rec");
  r->node_size = p.node_size;
  r->key_width = p.key_width;
  r->user_data_length = p.user_data_length;
  r->leaf_cache = p.leaf_cache;
  r->internal_cache = p.internal_cache;
  r->callback = p.callback;
  r->context = p.context;
  r->line_limit = p.line_limit;
  r->index_stats = p.index_stats;
  r->heap_stats = p.heap_stats;
  return r;
}

void hx_strand_repair_check(const hx_strand_repair* r) {
  HX_ASSERT(r != nullptr, "NULL repair object.");
  HX_ASSERT(r->mag1 == REPAIR_MAG1 && r->mag2 == REPAIR_MAG2,
            "Strand system repair magic numbers invalid.");
  hx_strand_system_check(r->system);
}

u64 hx_strand_repair_start(hx_strand_repair* r, bool io_errors_allowed, log_object* lg) {
  hx_strand_repair_check(r);
  std::lock_guard<std::mutex> guard(r->lock);
  HX_ASSERT((r->state == CREATED || r->state == DONE) && !r->begun && r->heap_repair == nullptr,
            "Repair is not create or previous repair not finished.");
  if (r->error) es_free(r->error);
  r->error = 0;
  r->counts = hx_strand_repair_counts{};
  r->heads.clear();
  r->state = DONE;  // until the start succeeds

  bplustree* rebuilt = nullptr;
  u64 header_size = 0;
  // The "_index_rec" files of a repair in progress are its live index:
  // a second repair must not replace them.
  if (hx_strand_system_is_repairing(r->system)) {
    u64 es = es_create(STRAND_INDEX_CORRUPT, "Another repair is already in progress.");
    log_failure(lg, es, "Strand system \"%s\" is already being repaired.", r->description.c_str());
    return es;
  }
  // A leftover rebuilt index is the system's refusal of its index: a
  // start that fails keeps the refusal (its own empty rebuilt index in
  // the leftover's place) rather than handing the index back.
  const bool refused = !bplustree_is_absent(r->rebuilt_prefix.c_str());
  r->refused = refused;
  u64 es = create_rebuilt_files(r, lg, &header_size);
  if (es == 0) {
    es = bplustree_open(&rebuilt, r->index_stats,
                        r->has_journal_affinity ? r->journal_affinity.c_str() : nullptr,
                        r->rebuilt_prefix.c_str(), r->key_width, r->leaf_cache, r->internal_cache,
                        (r->description + " index").c_str(), lg);
  }
  if (es) {
    if (!refused) delete_rebuilt_files(r);
    log_failure(lg, es,
                "Strand system failed to create or open the temporary repair index at \"%s\".",
                r->rebuilt_prefix.c_str());
    return es;
  }
  bplustree_set_flush_mode(rebuilt, BPLUSTREE_DEFERRED);

  r->heap_repair = hx_disk_heap_repair_create(hx_strand_system_heap(r->system), &scan_callback, r,
                                              r->heap_stats, lg);
  begin_context c{r, io_errors_allowed, lg, false};
  es = hx_strand_system_repair_begin(r->system, rebuilt, lg, &start_heap_repair, &c);
  if (es) {
    if (c.heap_failed) {
      log_failure(lg, es, "Strand system \"%s\" failed to start repairing its data heap.",
                  r->description.c_str());
    }
    bplustree_detach(rebuilt, lg);
    u64 ce = bplustree_close(rebuilt, lg, nullptr);
    if (ce) es_free(ce);
    if (!refused) delete_rebuilt_files(r);
    hx_disk_heap_repair_destroy(r->heap_repair);
    r->heap_repair = nullptr;
    return es;
  }
  r->begun = true;
  r->state = SCANNING;
  return 0;
}

bool hx_strand_repair_step(hx_strand_repair* r, u32 batch, log_object* lg, bool* wait) {
  hx_strand_repair_check(r);
  *wait = false;
  std::unique_lock<std::mutex> guard(r->lock);
  r->active += 1;
  const u32 state = r->state;
  bool finished = false;
  locked_step c{r, lg, batch == 0 ? 1 : batch, false};
  switch (state) {
    case CREATED:
    case DONE:
      finished = true;
      break;
    case SCANNING: {
      guard.unlock();
      bool too_many = false;
      const bool over = hx_disk_heap_repair_step(r->heap_repair, batch, lg, &too_many);
      guard.lock();
      if (r->state != SCANNING) {
        *wait = r->state != DONE;
        finished = r->state == DONE;
      } else if (too_many) {
        *wait = true;
      } else if (over) {
        r->state = FINISHING;
      }
      break;
    }
    case FINISHING: {
      if (r->active > 1) {
        *wait = true;
        break;
      }
      u64 es = hx_strand_system_with_lock(r->system, true, &finish_scan, &c);
      if (es) {
        if (!is_system_code(es_code(es))) es = hx_strand_recode_heap_error(es, STRAND_DATA_CORRUPT);
        join_error(r, es);
        r->state = DONE;
        finished = true;
      } else {
        r->state = REPORT_START;
      }
      break;
    }
    case REPORT_START: {
      HX_ASSERT(r->active == 1, "Too many callers.");
      HX_ASSERT(hx_strand_system_index(r->system) != nullptr, "Recovered index object is NULL.");
      HX_ASSERT(hx_disk_heap_is_writable(hx_strand_system_heap(r->system)),
                "Disk heap is not repaired.");
      u64 es = hx_strand_system_with_lock(r->system, true, &start_report, &c);
      if (es) {
        join_error(r, es);
        hx_strand_system_with_lock(r->system, true, &end_report, &c);
        r->state = DONE;
        finished = true;
      } else {
        r->state = REPORTING;
      }
      break;
    }
    case REPORTING: {
      HX_ASSERT(r->active == 1, "Too many callers.");
      join_error(r, hx_strand_system_with_lock(r->system, true, &report_batch, &c));
      if (c.over) r->state = REPORT_END;
      break;
    }
    case REPORT_END:
      HX_ASSERT(r->active == 1, "Too many callers.");
      hx_strand_system_with_lock(r->system, true, &end_report, &c);
      r->state = DONE;
      finished = true;
      break;
  }
  r->active -= 1;
  return finished;
}

void hx_strand_repair_progress(hx_strand_repair* r, u64* scanned, u64* remaining) {
  hx_strand_repair_check(r);
  if (r->heap_repair == nullptr) {
    *scanned = 0;
    *remaining = 0;
    return;
  }
  hx_disk_heap_repair_progress(r->heap_repair, scanned, remaining);
}

u64 hx_strand_repair_finalise(hx_strand_repair* r, log_object* lg) {
  hx_strand_repair_check(r);
  std::lock_guard<std::mutex> guard(r->lock);
  HX_ASSERT(r->active == 0, "Finalise strand system repair with %" PRIu64 " outstanding callers.",
            r->active);
  u64 es = r->error;
  r->error = 0;
  // A repair stopped before its report ended has not shown that the
  // rebuilt index is whole: it is not installed.
  if (es == 0 && r->begun && r->state != DONE) {
    es = es_create(STRAND_CANCELLED, "Strand system repair finalised before it finished.");
  }
  r->state = DONE;
  if (r->begun) {
    locked_step c{r, lg, 1, false};
    hx_strand_system_with_lock(r->system, true, &stop_all, &c);
    // An install that fails part way leaves the "_index_rec" files, which
    // keep the index refused until a repair runs again; deleting what is
    // left could pair a moved data file with the old journal. An abandoned
    // repair keeps them too where a leftover refused the index: the scan
    // may have freed what that index names.
    u64 ee = hx_strand_system_repair_end(
        r->system, es == 0, r->has_journal_affinity ? r->journal_affinity.c_str() : nullptr, lg,
        r->refused);
    es = es_merge(es, ee);
    r->begun = false;
  }
  if (r->heap_repair) hx_disk_heap_repair_destroy(r->heap_repair);
  r->heap_repair = nullptr;
  return es;
}

void hx_strand_repair_destroy(hx_strand_repair* r) {
  hx_strand_repair_check(r);
  HX_ASSERT(!r->begun && r->heap_repair == nullptr, "Strand system repair not finalised.");
  if (r->error) es_free(r->error);
  r->mag1 = ~REPAIR_MAG1;
  r->mag2 = ~REPAIR_MAG2;
  delete r;
}

void hx_strand_repair_get_counts(const hx_strand_repair* r, hx_strand_repair_counts* out) {
  hx_strand_repair_check(r);
  *out = r->counts;
}

#undef log_failure
