/*
 * Sets up the scratch space of a blocklet read and hands out its parts. Creation takes the hash
 * function, the buffer length and the pool type from the settings once, so a later setting change
 * does not reach an existing context. Each accessor checks the guard words before it touches a
 * field, and destruction spoils them before the memory goes back.
 */
#include "zarnel/cluster/zn_cluster_context.h"

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/settings/zn_settings.h"

zn_cluster_context* zn_cluster_context_create(const zn_settings* settings) {
  zn_cluster_context* context =
      static_cast<zn_cluster_context*>(mb_allocate(sizeof(zn_cluster_context)));
  // The extra 4 bytes hold the length word in front of the data: a maximum of 1000 gives a
  // 1004-byte buffer, with the data at buffer + 4.
  const u32 size =
      static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength)) + 4;
  context->mag1 = ZN_KIND_CLUSTER_CONTEXT;
  context->hash = sg_create(zn_settings_get_hash_function(settings));
  context->buffer = static_cast<u8*>(mb_allocate(size));
  context->buffer_size = size;
  context->analysis_pool = zn_settings_get_integer(settings, ZN_SETTING_PoolType_) == 1;
  context->mag2 = ZN_CLUSTER_CONTEXT_MAG2;
  zn_cluster_context_check(context);
  return context;
}

void zn_cluster_context_check(const zn_cluster_context* context) {
  HX_GUARD_CHECK(context, ZN_KIND_CLUSTER_CONTEXT, ZN_CLUSTER_CONTEXT_MAG2,
                 "Cluster context is NULL.", "Cluster context MAG1.", "Cluster context MAG2.");
}

void zn_cluster_context_destroy(zn_cluster_context* context) {
  if (context == nullptr) return;
  zn_cluster_context_check(context);
  sg_destroy(context->hash);
  mb_free(context->buffer);
  context->hash = nullptr;
  context->buffer = nullptr;
  // A complement cannot equal its guard value, so a check through a stale pointer fails for as
  // long as the memory has not been reused.
  context->mag1 = ~ZN_KIND_CLUSTER_CONTEXT;
  context->mag2 = ~ZN_CLUSTER_CONTEXT_MAG2;
  mb_free(context);
}

signature* zn_cluster_context_get_hash_object(const zn_cluster_context* context) {
  zn_cluster_context_check(context);
  return context->hash;
}

u8* zn_cluster_context_get_buffer(const zn_cluster_context* context) {
  zn_cluster_context_check(context);
  return context->buffer;
}

u32 zn_cluster_context_get_buffer_size(const zn_cluster_context* context) {
  zn_cluster_context_check(context);
  return context->buffer_size;
}

bool zn_cluster_context_is_analysis_pool(const zn_cluster_context* context) {
  zn_cluster_context_check(context);
  return context->analysis_pool;
}

bool zn_cluster_cache_index_is_enabled(const zn_settings* settings) {
  if (zn_settings_get_integer(settings, ZN_SETTING_ClusterCacheIndexMode) != 1) return false;
  // The frequency decides only when the mode is neither 0 nor 1: mode 2 with frequency 1 gives
  // false, mode 2 with frequency 2 gives true.
  const i64 mode = zn_settings_get_integer(settings, ZN_SETTING_IndexCacheMode);
  return mode == 0 || mode == 1 ||
         zn_settings_get_integer(settings, ZN_SETTING_BlockletIndexFrequency) > 1;
}
