#include "zarnel/maint/zn_verify_scrub.h"

#include <atomic>
#include <ctime>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/maint/zn_verify_work.h"
#include "zarnel/maint/zn_work_entry.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_scrub_types.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// One row per scrub type, at the position of its number.
struct scrub_type {
  u32 number;
  const char* name;
  u32 work_type;  // ZN_WORK_TYPE_
  u32 started;    // ZN_STATES_ id of the last run's start
  u32 finished;   // ... and of its finish
  u32 statistic;  // counted when a job is queued
};

constexpr scrub_type kTypes[] = {
    {0, "ClustersFast", ZN_WORK_TYPE_VERIFY_SCRUB_CLUSTERS_FAST,
     ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
     ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, ZN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT},
    {1, "BLOBsFast", ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST,
     ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME,
     ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME, ZN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT},
};
constexpr u32 kTypeCount = sizeof kTypes / sizeof kTypes[0];
static_assert(kTypeCount == ZN_VERIFY_SCRUB_TYPE_COUNT, "one row per scrub type");

// The packed local date-time as seconds since the epoch, the zone deciding
// whether daylight saving was in force; false when the system cannot
// place it.
bool seconds_of(hx_datetime date, i64* out) {
  struct tm fields {};
  dt_to_tm(date, &fields);
  fields.tm_isdst = -1;
  const time_t at = mktime(&fields);
  if (at == static_cast<time_t>(-1)) return false;
  *out = static_cast<i64>(at);
  return true;
}

std::atomic<zn_verify_scrub_event_fn> g_event_hook{nullptr};
std::atomic<void*> g_event_arg{nullptr};

}  // namespace

// Object kind "verify scrub thread".
struct zn_verify_scrub_thread {
  u32 mag1;                // ZN_KIND_VERIFY_SCRUB_THREAD while alive
  hx_thread* thread;       // "scrub_scheduling_thread"
  zn_verify_scrub* scrub;  // the owner
  const scrub_type* type;  // its row of kTypes
  u64 waiter;              // the queued job's error slot
  u32 mag2;                // ZN_VERIFY_SCRUB_THREAD_MAG2 while alive
};

// Object kind "verify scrub". Every field below the mutex is guarded by it.
struct zn_verify_scrub {
  u32 mag1;                                     // ZN_KIND_VERIFY_SCRUB while alive
  zn_zarnel* pool;                              // not owned
  log_object* log;                              // the pool's (not owned)
  zn_work_queue_clock clock;                    // every wait and "now"
  zn_verify_scrub_thread* threads[kTypeCount];  // NULL when its launch failed
  hx_mutex* mutex;                              // "Verify scrub mutex", level 39
  condition* changed;                           // enabling, stopping, the interval waits
  u64 running[kTypeCount];                      // job number by type, 0 for none
  u64 enabled;                                  // ScrubTypes as last applied
  bool stopping;                                // the threads must end
  u32 mag2;                                     // ZN_VERIFY_SCRUB_MAG2 while alive
};

namespace {

void zn_verify_scrub_thread_check(const zn_verify_scrub_thread* t) {
  HX_GUARD_CHECK(t, ZN_KIND_VERIFY_SCRUB_THREAD, ZN_VERIFY_SCRUB_THREAD_MAG2,
                 "NULL verify scrub thread.", "Verify scrub thread mag1 check failed.",
                 "Verify scrub thread mag2 check failed.");
}

// Under the scrub's mutex, but for the building event.
void tell(const scrub_type* type, u32 event, u64 job, u32 code) {
  if (zn_verify_scrub_event_fn hook = g_event_hook.load(std::memory_order_acquire))
    hook(g_event_arg.load(std::memory_order_acquire), type->number, event, job, code);
}

u64 scrub_types(const zn_verify_scrub* s) {
  return static_cast<u64>(zn_settings_get_integer(s->pool->settings, ZN_SETTING_ScrubTypes));
}

hx_datetime now_datetime(const zn_verify_scrub* s) {
  return s->clock.now_datetime != nullptr ? s->clock.now_datetime(s->clock.arg) : dt_now();
}

// Before a pass: whether the run resumes the last one, and the seconds to wait
// first. The states come from disk: a value that is no date counts as
// never set, so nothing below can meet an invalid date.
void decide(zn_verify_scrub* s, const scrub_type* type, bool first_pass, bool* resume, u64* wait) {
  const u64 interval =
      static_cast<u64>(zn_settings_get_integer(s->pool->settings, ZN_SETTING_ScrubInterval));
  const auto started = static_cast<hx_datetime>(zn_states_get(s->pool->states, type->started));
  const auto finished = static_cast<hx_datetime>(zn_states_get(s->pool->states, type->finished));
  const bool has_started = dt_is_valid(started);
  const bool has_finished = dt_is_valid(finished);
  *resume = has_started && (!has_finished || started > finished);
  const bool last_run_finished = has_started && !*resume;
  if (last_run_finished) HX_ASSERT(has_finished, "Last finished time is not a legal time.");
  if (!first_pass) {
    *wait = interval;
    return;
  }
  *wait = 0;
  if (!last_run_finished) return;
  const hx_datetime now = now_datetime(s);
  // Without a date for now (a clock past what a packed date holds) the
  // finish cannot be placed: a whole interval is the safe wait.
  *wait = dt_is_valid(now) ? zn_verify_scrub_first_wait(finished, now, interval) : interval;
}

// The type's job, with the thread's waiter slot; NULL when this
// pass queues nothing (logged).
void* build_work(zn_verify_scrub_thread* t, bool resume) {
  zn_verify_scrub* s = t->scrub;
  zn_zarnel* pool = s->pool;
  const scrub_type* type = t->type;
  log_object* log = s->log;
  u64 es = 0;
  void* job = nullptr;
  if (type->work_type == ZN_WORK_TYPE_VERIFY_SCRUB_CLUSTERS_FAST) {
    const u32 highest = zn_cluster_cache_get_highest_cluster(pool->cluster_cache);
    if (highest == 0) {
      log_optional(log, LOG_DEBUG,
                   "No cluster is in zarnel. Skip adding \"%s\" verify scrubbing work.",
                   type->name);
      return nullptr;
    }
    // A new run checks every cluster again; a resumed one keeps what the
    // interrupted run verified, which the job then skips.
    if (!resume) {
      // The cache answered a highest cluster, so it started and has its
      // table.
      zn_cluster_table* table = zn_cluster_cache_get_cluster_table(pool->cluster_cache);
      es = zn_cluster_table_set_flag_range(table, 1, highest, ZN_CLUSTER_TABLE_VERIFIED, false,
                                           ZN_CLUSTER_TABLE_REASON_UPDATE);
      if (es != 0) {
        log_optional(log, LOG_ERROR,
                     "Failed to clear cluster verify status. Skip adding \"%s\" verify "
                     "scrubbing work.",
                     type->name);
        log_errstack(log, LOG_ERROR, __FILE__, "", __LINE__, es);
        es_free(es);
        return nullptr;
      }
    }
    zn_verify_clusters* clusters = nullptr;
    es = zn_verify_clusters_create(pool, nullptr, false, false, false, log, &t->waiter, &clusters);
    job = clusters;
  } else if (type->work_type == ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST) {
    zn_verify_blobs* blobs = nullptr;
    es = zn_verify_blobs_create(pool, false, log, &t->waiter, &blobs);
    job = blobs;
  } else {
    HX_FAIL("Unexpected scrub type.");
    return nullptr;
  }
  if (es != 0) {
    log_optional(log, LOG_ERROR, "Failed to start a new \"%s\" verify scrubbing work item.",
                 type->name);
    log_errstack(log, LOG_ERROR, __FILE__, "", __LINE__, es);
    es_free(es);
    return nullptr;
  }
  zn_statistics_add(pool->statistics, log, type->statistic, 1);
  return job;
}

// A job the queue never took stays ours to destroy.
void destroy_work(const scrub_type* type, void* job, log_object* log) {
  if (type->work_type == ZN_WORK_TYPE_VERIFY_SCRUB_CLUSTERS_FAST)
    zn_verify_clusters_destroy(job, log);
  else
    zn_verify_blobs_destroy(job, log);
}

// The wait for a queued job, without the mutex; the job's error is logged
// and freed.
// Answers the error's code (0 for none).
u32 wait_for_work(zn_verify_scrub_thread* t, u64 job) {
  zn_verify_scrub* s = t->scrub;
  const u64 es = zn_work_entry_wait(s->pool->work_queue, job, &t->waiter, s->log);
  if (es == 0) return 0;
  const u32 code = es_code(es);
  log_optional(s->log, LOG_ERROR, "Failed to wait for a \"%s\" verify scrubbing work item.",
               t->type->name);
  log_errstack(s->log, LOG_ERROR, __FILE__, "", __LINE__, es);
  es_free(es);
  return code;
}

// One pass after its wait: the job built, queued and waited for; the mutex
// is held on entry and on return.
void run_pass(zn_verify_scrub_thread* t, bool resume) {
  zn_verify_scrub* s = t->scrub;
  const scrub_type* type = t->type;
  const u64 bit = u64{1} << type->number;
  hx_mutex_unlock(s->mutex);
  tell(type, ZN_VERIFY_SCRUB_EVENT_BUILDING, 0, 0);
  void* work = build_work(t, resume);
  u64 job = 0;
  if (work != nullptr) {
    log_optional(s->log, LOG_INFORMATION, "Add a new \"%s\" verify scrubbing work item.",
                 type->name);
    job = zn_work_queue_add(s->pool->work_queue, type->work_type, nullptr, ZN_WORK_PRIORITY_LOW,
                            work, false, s->log);
    HX_ASSERT(job != 0, "Invalid job number is returned.");
    if (job == 0) destroy_work(type, work, s->log);
  }
  hx_mutex_lock(s->mutex);
  if (job == 0) {
    tell(type, ZN_VERIFY_SCRUB_EVENT_SKIPPED, 0, 0);
    return;
  }
  // A destroy or a disable that came while the job was being made found no
  // job to cancel: the job is cancelled here, or it would run to its end
  // with nobody wanting it (and hold up the destroy that waits for it).
  if (s->stopping || (s->enabled & bit) == 0) {
    hx_mutex_unlock(s->mutex);
    zn_work_queue_cancel(s->pool->work_queue, job, s->log);
    const u32 code = wait_for_work(t, job);
    hx_mutex_lock(s->mutex);
    tell(type, ZN_VERIFY_SCRUB_EVENT_FINISHED, job, code);
    return;
  }
  HX_ASSERT(s->running[type->number] == 0, "\"%s\" scrub work already exists.", type->name);
  s->running[type->number] = job;
  tell(type, ZN_VERIFY_SCRUB_EVENT_QUEUED, job, 0);
  hx_mutex_unlock(s->mutex);
  const u32 code = wait_for_work(t, job);
  hx_mutex_lock(s->mutex);
  HX_ASSERT(s->running[type->number] == job, "\"%s\" scrub work does not exist.", type->name);
  s->running[type->number] = 0;
  tell(type, ZN_VERIFY_SCRUB_EVENT_FINISHED, job, code);
}

void zn_verify_scrub_scheduling_thread(void* arg) {
  auto* t = static_cast<zn_verify_scrub_thread*>(arg);
  zn_verify_scrub_thread_check(t);
  zn_verify_scrub* s = t->scrub;
  const scrub_type* type = t->type;
  const u64 bit = u64{1} << type->number;
  // The first pass lasts until a pass reaches its end; a wake-up during
  // its wait keeps it the first.
  bool first_pass = true;
  hx_mutex_lock(s->mutex);
  while (!s->stopping) {
    if ((s->enabled & bit) == 0) {
      tell(type, ZN_VERIFY_SCRUB_EVENT_ASLEEP, 0, 0);
      while ((s->enabled & bit) == 0 && !s->stopping) condition_wait(s->changed);
      continue;
    }
    bool resume = false;
    u64 wait = 0;
    decide(s, type, first_pass, &resume, &wait);
    // Woken before the time: a setting or a stop changed something, so the
    // pass starts over.
    if (wait > 0 && s->clock.wait_ms(s->clock.arg, s->changed, wait * 1000)) continue;
    if (s->stopping) break;
    // A disable during the wait wakes nobody: the type must not start a
    // run (and clear the clusters' verified flags) once it is over.
    if ((s->enabled & bit) == 0) continue;
    run_pass(t, resume);
    first_pass = false;
  }
  condition_broadcast(s->changed);
  hx_mutex_unlock(s->mutex);
}

void free_thread(zn_verify_scrub_thread* t) {
  hx_guard_clear(t, ZN_KIND_VERIFY_SCRUB_THREAD, ZN_VERIFY_SCRUB_THREAD_MAG2);
  mb_free(t);
}

void free_scrub(zn_verify_scrub* s) {
  if (s->changed != nullptr) condition_destroy(s->changed);
  if (s->mutex != nullptr) hx_mutex_destroy(s->mutex);
  hx_guard_clear(s, ZN_KIND_VERIFY_SCRUB, ZN_VERIFY_SCRUB_MAG2);
  mb_free(s);
}

// Cancels the job recorded for `number`, the mutex released around the
// cancel (the queue's mutex comes before the scrub's). The record stays:
// the thread removes it when its wait ends.
void cancel_running(zn_verify_scrub* s, u32 number) {
  const u64 job = s->running[number];
  if (job == 0) return;
  hx_mutex_unlock(s->mutex);
  zn_work_queue_cancel(s->pool->work_queue, job, s->log);
  hx_mutex_lock(s->mutex);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 zn_verify_scrub_create(zn_zarnel* pool, log_object* log, zn_verify_scrub** out) {
  return zn_verify_scrub_create_with_clock(pool, log, nullptr, out);
}

u64 zn_verify_scrub_create_with_clock(zn_zarnel* pool, log_object* log,
                                      const zn_work_queue_clock* clock, zn_verify_scrub** out) {
  *out = nullptr;
  HX_ASSERT(pool != nullptr && pool->work_queue != nullptr, "The work queue does not exist.");
  auto* s = static_cast<zn_verify_scrub*>(mb_allocate(sizeof(zn_verify_scrub)));
  *s = zn_verify_scrub{};
  hx_guard_set(s, ZN_KIND_VERIFY_SCRUB, ZN_VERIFY_SCRUB_MAG2);
  s->pool = pool;
  s->log = log;
  s->clock = clock != nullptr ? *clock : pool->work_queue->clock;
  s->enabled = scrub_types(s);
  u64 es = zn_wrap_mutex_create(&s->mutex, ZN_VERIFY_SCRUB_MUTEX_LEVEL, "Verify scrub mutex");
  if (es == 0) es = zn_wrap_condition_create(&s->changed, s->mutex);
  if (es != 0) {
    free_scrub(s);
    return es;
  }
  for (u32 i = 0; i < kTypeCount; i++) {
    auto* t = static_cast<zn_verify_scrub_thread*>(mb_allocate(sizeof(zn_verify_scrub_thread)));
    *t = zn_verify_scrub_thread{};
    hx_guard_set(t, ZN_KIND_VERIFY_SCRUB_THREAD, ZN_VERIFY_SCRUB_THREAD_MAG2);
    t->scrub = s;
    t->type = &kTypes[i];
    es = zn_wrap_thread_launch(&t->thread, zn_verify_scrub_scheduling_thread, t,
                               "scrub_scheduling_thread");
    if (es != 0) {
      log_optional(log, LOG_ERROR,
                   "Failed to schedule \"%s\" verify scrubbing work. No \"%s\" scrubbing will run.",
                   kTypes[i].name, kTypes[i].name);
      log_errstack(log, LOG_ERROR, __FILE__, "", __LINE__, es);
      es_free(es);
      free_thread(t);
      continue;
    }
    s->threads[i] = t;
  }
  *out = s;
  return 0;
}

void zn_verify_scrub_check(const zn_verify_scrub* scrub) {
  HX_GUARD_CHECK(scrub, ZN_KIND_VERIFY_SCRUB, ZN_VERIFY_SCRUB_MAG2, "NULL verify scrub.",
                 "Verify scrub mag1 check failed.", "Verify scrub mag2 check failed.");
}

void zn_verify_scrub_destroy(zn_verify_scrub* scrub) {
  if (scrub == nullptr) return;
  zn_verify_scrub_check(scrub);
  hx_mutex_lock(scrub->mutex);
  scrub->stopping = true;
  for (u32 i = 0; i < kTypeCount; i++) cancel_running(scrub, i);
  condition_broadcast(scrub->changed);
  hx_mutex_unlock(scrub->mutex);
  for (zn_verify_scrub_thread*& t : scrub->threads) {
    if (t == nullptr) continue;
    hx_thread_join(t->thread);
    free_thread(t);
    t = nullptr;
  }
  free_scrub(scrub);
}

// ------------------------------------------------------------ settings

void zn_verify_scrub_set_types(zn_verify_scrub* scrub, log_object* log) {
  zn_verify_scrub_check(scrub);
  hx_mutex_lock(scrub->mutex);
  const u64 mask = scrub_types(scrub);
  const u64 before = scrub->enabled;
  if (mask == before) {
    hx_mutex_unlock(scrub->mutex);
    return;
  }
  scrub->enabled = mask;
  bool woken = false;
  for (u32 i = 0; i < kTypeCount; i++) {
    const u64 bit = u64{1} << i;
    if ((mask & bit) != 0 && (before & bit) == 0) {
      log_optional(log, LOG_INFORMATION, "Verify scrub type \"%s\" has been enabled.",
                   kTypes[i].name);
      woken = true;
    } else if ((mask & bit) == 0 && (before & bit) != 0) {
      cancel_running(scrub, i);
      log_optional(log, LOG_INFORMATION, "Verify scrub type \"%s\" has been disabled.",
                   kTypes[i].name);
    }
  }
  if (woken) condition_broadcast(scrub->changed);
  hx_mutex_unlock(scrub->mutex);
}

// ------------------------------------------------------------ waits

u64 zn_verify_scrub_first_wait(hx_datetime finished, hx_datetime now, u64 interval) {
  // Seconds through the calendar: the packed fields are not a count of
  // seconds (the second field alone runs 0-59 in 6 bits), so a difference
  // of packed values across a minute, hour or day boundary is far too
  // large and a recent finish would pass as long ago. The local times are
  // placed with the zone's daylight saving as it was at each (the date
  // module's own difference counts wall-clock time, which a change of
  // saving time makes an hour long or short).
  i64 finished_at = 0;
  i64 now_at = 0;
  if (!seconds_of(finished, &finished_at) || !seconds_of(now, &now_at)) return interval;
  const i64 since = now_at - finished_at;
  if (since < 0) return interval;  // a finish in the future: the clock was set back
  const u64 elapsed = static_cast<u64>(since);
  return elapsed < interval ? interval - elapsed : 0;
}

// ------------------------------------------------------------ test seam

void zn_verify_scrub_set_event_hook(zn_verify_scrub_event_fn hook, void* arg) {
  g_event_arg.store(arg, std::memory_order_release);
  g_event_hook.store(hook, std::memory_order_release);
}
