#include "zarnel/store/zn_delete.h"

#include "zarnel/standin/zn_standin.h"

u64 zn_delete_blob(zn_transaction*, log_object*, const zn_delete_request*,
                   zn_operation_statistics*) {
  return ZN_STANDIN_ERROR();
}

u64 zn_delete_blob_all(zn_transaction*, log_object*, const u8*, u32, zn_operation_statistics*) {
  return ZN_STANDIN_ERROR();
}

u64 zn_delete_blocklets(zn_zarnel*, zn_cluster_view*, zn_session_journal*, zn_transaction*,
                        zn_blob*, u64, u64, u32, u32, bool, bool, bool, zn_operation_statistics*,
                        log_object*) {
  return ZN_STANDIN_ERROR();
}

u64 zn_delete_blocklets_all(zn_zarnel*, zn_cluster_view*, zn_session_journal*, zn_transaction*,
                            zn_blob*, u32, u32, bool, bool, log_object*) {
  return ZN_STANDIN_ERROR();
}

u64 zn_delete_compact_cluster(zn_zarnel*, zn_cluster_view*, zn_cluster*, u32, bool* compacted,
                              log_object*, bool, u64* reclaimed) {
  if (compacted) *compacted = false;
  if (reclaimed) *reclaimed = 0;
  return ZN_STANDIN_ERROR();
}

u64 zn_delete_compact_cluster_number(zn_zarnel*, zn_cluster_view*, u32, u32, bool* compacted,
                                     log_object*, u64* reclaimed) {
  if (compacted) *compacted = false;
  if (reclaimed) *reclaimed = 0;
  return ZN_STANDIN_ERROR();
}
