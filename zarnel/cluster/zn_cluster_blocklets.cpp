#include "zarnel/cluster/zn_cluster_blocklets.h"

#include <cmath>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

u32 zn_cluster_blocklets_field_width(u64 v) {
  if (v < 0x100) return 1;
  if (v < 0x10000) return 2;
  if (v < 0x1000000) return 3;
  return 4;
}

u32 zn_cluster_blocklets_get_maximum_count(const zn_settings* settings, zn_states* states) {
  const u64 body = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterBodySize));
  const u64 mean =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MeanBlockletLength));
  const u64 x = body / mean;
  // About x + sqrt(x): room for the scatter of blocklet lengths around the mean.
  const double y = static_cast<double>(x) +
                   2.33 * std::pow(10.0, 0.501 * std::log10(static_cast<double>(x)) - 0.37);
  u64 n = static_cast<u64>(y) + 1;
  if (zn_states_get_initial_compression_function(states, settings) != 0) n *= 2;
  HX_ASSERT(n <= 0xFFFFFFFE, "Blocklets type overflow.");
  return static_cast<u32>(n);
}

u32 zn_cluster_blocklets_get_entry_size(const zn_settings* settings) {
  const u64 max =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  return zn_cluster_blocklets_field_width(max + 4) + 2 * zn_cluster_blocklets_field_width(max) + 4 +
         static_cast<u32>(zn_settings_get_hash_width(settings));
}

u32 zn_cluster_blocklets_get_record_size(const zn_settings* settings, zn_states* states) {
  const u64 capacity = zn_cluster_blocklets_get_maximum_count(settings, states);
  const u64 round =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterHeaderRoundUpSize_));
  return static_cast<u32>(
      misc_round_up(capacity * (zn_cluster_blocklets_get_entry_size(settings) + 4) + 200, round));
}
