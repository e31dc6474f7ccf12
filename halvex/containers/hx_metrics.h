// Metrics registry: process-wide named timing metrics.
//
//   u64 t0 = hx_metrics_get_time();
//   ... the operation ...
//   hx_metrics_record_duration("index lookup", t0);
//
// Each name keeps count, sum (saturating at 2^64 - 1), min (2^64 - 1 until
// the first duration) and max (0 until then), in nanoseconds.
//
// Concurrency: recording and registering run from any number of threads.
// Each name's values live in a record of its own, allocated when the name
// first arrives and never moved, and are updated with atomics, without a
// lock. The map (libcuckoo) only finds a name's record; each thread keeps
// the records it has used, so only its first use of a name takes the map's
// bucket locks. A dump locks the whole table only to copy it, then sorts and
// prints unlocked, and records how long it held the table as the metric
// "metrics dump table locked" (seen in the next dump). A record that runs
// while a dump copies may appear in it partly (its count but not yet its
// duration, say) and wholly in the next; with reset, each value is taken
// and cleared in one step, so no record is lost or counted twice. Recording
// a name already present allocates nothing: the caller's const char * is
// hashed and compared directly; only a new name allocates its key and
// record.
//
// Lifecycle: hx_metrics_initialise / hx_metrics_finalise (a stage of library
// initialisation) must not overlap any other use. Recording, registering or
// dumping with no registry asserts "Must have already initialised
// metrics.". Map exceptions assert "Unexpected libcuckoo exception: %s.".
//
// Memory: the map's storage comes from the library allocator. The map
// starts small and doubles as names arrive (a table sized for 2^16 buckets
// up front, with 65536 locks, would take tens of MiB for twenty names).
#ifndef HALVEX_CONTAINERS_HX_METRICS_H
#define HALVEX_CONTAINERS_HX_METRICS_H

#include "halvex/foundation/hx_types.h"

struct o_stream;

inline constexpr u32 HX_METRICS_MAG1 = 0x07F101DC;
inline constexpr u32 HX_METRICS_MAG2 = 0xED0535E5;
inline constexpr const char* HX_METRICS_DUMP_METRIC = "metrics dump table locked";

namespace hx::metrics {

struct Metric {
  u64 count = 0;
  u64 sum = 0;
  u64 min = ~u64{0};
  u64 max = 0;
};

// Same as hx_metrics_record_duration.
void record_duration(const char* name, u64 start_ns);

// Times its own life into the metric `name` (static text) when the
// registry exists, from construction to destruction; nothing without one,
// so code timed this way runs in programs that never start the registry.
class Timed {
 public:
  explicit Timed(const char* name);
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed();

 private:
  const char* name_;
  u64 start_;  // 0: not timed
};

}  // namespace hx::metrics

// Creates the registry. A second call asserts "Must not already have
// initialised metrics.".
void hx_metrics_initialise();
// Checks, voids the guard words, releases everything; the pointer is NULL.
void hx_metrics_finalise();
bool hx_metrics_is_initialised();
// The monotonic clock in nanoseconds.
u64 hx_metrics_get_time();
// Adds now - start_ns (unsigned) to the metric `name`, creating it.
void hx_metrics_record_duration(const char* name, u64 start_ns);
// Adds a duration given directly (the recording path without the clock).
void hx_metrics_record(const char* name, u64 duration_ns);
// Inserts `name` in its registered state when absent.
void hx_metrics_register(const char* name);
// Writes "Times are in nanoseconds.\n" and one line per metric, sorted by
// name byte-wise: "%-*s: mean: %*lu  min: %*lu  max: %*lu  sum: %*lu
// count: %*lu\n", each column as wide as its widest value. With reset,
// every metric returns to its registered state in the same snapshot.
void hx_metrics_dump(o_stream* out, bool reset);
// The values of one metric; false when absent.
bool hx_metrics_get(const char* name, hx::metrics::Metric* out);

#endif
