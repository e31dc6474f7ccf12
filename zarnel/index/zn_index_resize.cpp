#include "zarnel/index/zn_index_resize.h"

#include "halvex/foundation/hx_error.h"

u64 zn_index_resize(zn_index* x, log_object* log, u64 target_size) {
  (void)x;
  (void)log;
  (void)target_size;
  return es_create(ES_NOT_SUPPORTED, "Index resizing is not built yet.");
}
