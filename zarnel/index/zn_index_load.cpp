#include "zarnel/index/zn_index_load.h"

#include "halvex/foundation/hx_error.h"

u64 zn_index_load_parallel(zn_index* x, log_object* log, hx_progress* parent,
                           const zn_settings* settings) {
  (void)x;
  (void)log;
  (void)parent;
  (void)settings;
  return es_create(ES_NOT_SUPPORTED, "Parallel index load is not built yet.");
}

void zn_index_load_register_documentation() {}
