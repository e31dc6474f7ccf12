/*
 * Feeds a stream's buffers to one filter object, which is made late, on the first buffer, from
 * values taken out of the settings at creation. A buffer longer than the piece limit is cut up,
 * and the locations found in later pieces are moved so that the caller sees offsets from its own
 * buffer's start. The filter object carries state from one buffer to the next, so buffers must
 * come in stream order, with a reset when the stream moves. The piece limit is one value shared by
 * the master filters of the process.
 */
#include "zarnel/filter/zn_master_filter.h"

#include <algorithm>
#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_filter_hooks.h"
#include "zarnel/filter/zn_filter.h"
#include "zarnel/filter/zn_filter_registrar.h"
#include "zarnel/settings/zn_settings.h"

struct zn_master_filter {
  u32 mag1;           // ZN_MASTER_FILTER_MAG1
  u32 scan_window;    // FilterScanWindow; negative: 0xFFFFFFFF
  u32 skip_length;    // FilterSkipLength
  log_object* log;    // the stream's log, or NULL
  u8 type;            // the stream's filter type
  zn_filter* filter;  // made on the first buffer
  rope* options;      // private copy, or NULL
  u64 enabled_mask;   // DisabledFilters as stored
  u32 mag2;           // ZN_MASTER_FILTER_MAG2
};

namespace {
u64 g_piece_limit = ZN_FILTER_BUFFER_MAX;

// Out-of-range settings become the largest u32 instead of wrapping: -1 and 0x100000000 both give
// 0xFFFFFFFF, while 4096 stays 4096.
u32 clamp_u32(i64 v) {
  if (v < 0 || v > 0xFFFFFFFFll) return 0xFFFFFFFF;
  return static_cast<u32>(v);
}
}  // namespace

u32 zn_master_filter_initialise() { return zn_filter_scanner_initialise(); }

void zn_master_filter_finalise() { zn_filter_scanner_finalise(); }

void zn_filter_install_hooks() {
  // The lambda widens the initialiser's u32 answer to the u64 the hook returns.
  zn_filter_hooks_set_start([]() -> u64 { return zn_master_filter_initialise(); },
                            zn_master_filter_finalise);
  zn_filter_hooks_set_option_list(zn_filter_parse_isv_option, zn_filter_format_isv_option);
}

zn_master_filter* zn_master_filter_create(const zn_settings* settings, u8 type, const rope* options,
                                          log_object* log) {
  auto* m = static_cast<zn_master_filter*>(mb_allocate(sizeof(zn_master_filter)));
  // Zeroing leaves filter and options NULL, which the functions below read as "not made".
  std::memset(m, 0, sizeof(*m));
  m->mag1 = ZN_MASTER_FILTER_MAG1;
  m->mag2 = ZN_MASTER_FILTER_MAG2;
  m->scan_window = clamp_u32(zn_settings_get_integer(settings, ZN_SETTING_FilterScanWindow));
  m->skip_length = clamp_u32(zn_settings_get_integer(settings, ZN_SETTING_FilterSkipLength));
  m->enabled_mask = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_DisabledFilters));
  m->log = log;
  m->type = type;
  if (options != nullptr) m->options = rope_duplicate(options);
  zn_master_filter_check(m, HX_CHECK_LIGHT);
  return m;
}

u32 zn_master_filter_find_next(zn_master_filter* m, const u8* data, i64 length,
                               array_t* locations) {
  zn_master_filter_check(m, HX_CHECK_LIGHT);
  HX_ASSERT(length >= 0, "zn_master_filter_find_next: length too large.");
  HX_ASSERT(locations != nullptr, "NULL locations array.");
  if (length < 0 || locations == nullptr) return ZN_FILTER_PROCESS_IDLE;
  if (m->filter == nullptr) {
    m->filter = zn_filter_create(m->options, m->type, m->scan_window, m->skip_length, m->log);
    // The mask goes in before the first bytes do, so disabled filters are already off for the
    // first buffer.
    zn_filter_set_mask(m->filter, m->enabled_mask);
  }
  u64 total = static_cast<u64>(length);
  // The loop below does not run for an empty buffer, so the filter object is called here to supply
  // the answer.
  if (total == 0) return zn_filter_process(m->filter, data, 0, locations);
  u32 answer = ZN_FILTER_PROCESS_IDLE;
  for (u64 at = 0; at < total;) {
    u64 n = std::min(total - at, g_piece_limit);
    u64 first = array_get_length(locations);
    answer = zn_filter_process(m->filter, data + at, n, locations);
    // Starting at first leaves entries of the caller and of earlier pieces alone. With a limit of
    // 1000 and 2500 bytes, offset 20 in the third piece becomes 2020.
    for (u64 i = first; at > 0 && i < array_get_length(locations); ++i) {
      static_cast<zn_filter_location*>(array_get_element(locations, i))->offset +=
          static_cast<i64>(at);
    }
    at += n;
    // An unfinished header at a piece end inside the buffer is finished by
    // the next piece: only the buffer's own end may hold one.
    u64 count = array_get_length(locations);
    // count > first makes sure the entry came from this piece; otherwise an older one could be
    // deleted.
    if (at < total && count > first &&
        static_cast<zn_filter_location*>(array_get_element(locations, count - 1))->kind ==
            ZN_FILTER_LOCATION_PARTIAL) {
      array_delete(locations, count - 1);
    }
  }
  return answer;
}

void zn_master_filter_reset(zn_master_filter* m) {
  zn_master_filter_check(m, HX_CHECK_LIGHT);
  if (m->filter != nullptr) zn_filter_reset(m->filter);
}

void zn_master_filter_destroy(zn_master_filter* m) {
  zn_master_filter_check(m, HX_CHECK_NORMAL);
  if (m->filter != nullptr) zn_filter_destroy(m->filter);
  if (m->options != nullptr) rope_destroy(m->options);
  // Inverted guard words make a check through a stale pointer fail while the freed memory still
  // holds them. The log is the caller's and is not released.
  m->mag1 = ~ZN_MASTER_FILTER_MAG1;
  m->mag2 = ~ZN_MASTER_FILTER_MAG2;
  mb_free(m);
}

void zn_master_filter_check(const zn_master_filter* m, hx_check_strength) {
  HX_GUARD_CHECK(m, ZN_MASTER_FILTER_MAG1, ZN_MASTER_FILTER_MAG2,
                 "zn_master_filter_check: Master filter is NULL.",
                 "zn_master_filter_check: Master filter MAG1.",
                 "zn_master_filter_check: Master filter MAG2.");
}

void zn_master_filter_set_piece_limit(u64 limit) {
  g_piece_limit = limit == 0 ? ZN_FILTER_BUFFER_MAX : limit;
}
