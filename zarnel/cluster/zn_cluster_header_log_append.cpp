// The append policy and the reader thread come with their own change; until
// then the log opens without a reader and refuses appends.
#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"

u64 zn_cluster_header_log_append(zn_cluster_header_log*, log_object*,
                                 zn_cluster_header_log_element*, u64 count) {
  if (count == 0) return 0;
  HX_FAIL("not built yet");
  return 0;
}

u64 zn_cluster_header_log_reader_start(zn_cluster_header_log*, log_object*) { return 0; }

void zn_cluster_header_log_reader_stop(zn_cluster_header_log*, log_object*) {}

u64 zn_cluster_header_log_relocate_at_open(zn_cluster_header_log*, log_object*) { return 0; }

u64 zn_cluster_header_log_run_length(zn_cluster_header_log*, u64, u64) {
  HX_FAIL("not built yet");
  return 0;
}

void zn_cluster_header_log_reader_wait_idle(zn_cluster_header_log*) {}
