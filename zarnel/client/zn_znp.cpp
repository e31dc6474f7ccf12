/*
 * Converts ZNP version numbers to and from their names, builds the protocol error and the blocklet
 * parser, and publishes transfer values on observe objects. Values are stored under fixed
 * description texts, and the removal function walks the same texts, so both sides must keep using
 * one table.
 */
#include "zarnel/client/zn_znp.h"

#include <strings.h>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// The order must follow the ZN_ZNP_OBSERVE_* indexes, since an index picks its text directly. The
// text is also the key under which a value is stored and removed.
constexpr const char* kDescriptions[ZN_ZNP_OBSERVE_COUNT] = {
    "BLOB Tag",          "Pre-dedup size (bytes)", "Pre-dedup Tx (bytes)",
    "Actual Tx (bytes)", "Actual Rx (bytes)",      "ZNP version",
};
// Has no index, so it is set and removed separately from the table.
constexpr const char* kStartTime = "Start Time";
constexpr u64 kMaximumObservedTag = 32;

}  // namespace

// The unknown value counts as valid because a failed parse stores it; 1, 2, 3 and 5 do not pass.
bool zn_znp_version_is_valid(u32 version) {
  return version == ZN_ZNP_VERSION_NONE || version == ZN_ZNP_VERSION_4 ||
         version == ZN_ZNP_VERSION_UNKNOWN;
}

const char* zn_znp_version_name(u32 version) {
  switch (version) {
    case ZN_ZNP_VERSION_NONE:
      return "None";
    case ZN_ZNP_VERSION_4:
      return "ZNP4";
    case ZN_ZNP_VERSION_UNKNOWN:
      return "Unknown";
    default:
      HX_FAIL("Unrecognised ZNP version");
      return "Unknown";
  }
}

// The output is written on failure too. Null is tested first because strcasecmp must not be given
// a null pointer.
bool zn_znp_version_parse(const char* text, u32* version) {
  if (text != nullptr && strcasecmp(text, "None") == 0) {
    *version = ZN_ZNP_VERSION_NONE;
    return true;
  }
  if (text != nullptr && strcasecmp(text, "ZNP4") == 0) {
    *version = ZN_ZNP_VERSION_4;
    return true;
  }
  *version = ZN_ZNP_VERSION_UNKNOWN;
  return false;
}

u64 zn_znp_protocol_error(const char* reference) {
  const u64 es = es_create(ZN_ERROR_NETWORK, "Internal reference #%s.",
                           reference != nullptr ? reference : "6C1F8A98");
  es_add(es, "Error detected in the ZNP protocol.");
  return es;
}

blocklet_parser* zn_znp_create_blocklet_parser(const zn_settings* settings) {
  return zn_settings_create_parser(settings);
}

const char* zn_znp_observe_description(u32 index) {
  return index < ZN_ZNP_OBSERVE_COUNT ? kDescriptions[index] : nullptr;
}

void zn_znp_observe_set(hx_observe_t* observe, const char* value, u32 index) {
  // The same test follows as a plain return, so a bad index cannot read past the table even if the
  // assertion returns.
  HX_ASSERT(index < ZN_ZNP_OBSERVE_COUNT, "Invalid observation.");
  if (index >= ZN_ZNP_OBSERVE_COUNT) return;
  hx_observe_set_value(observe, kDescriptions[index], value, 0);
}

void zn_znp_observe_set_tag(hx_observe_t* observe, const u8* tag, u64 width) {
  if (tag == nullptr) {
    zn_znp_observe_set(observe, "Unavailable", ZN_ZNP_OBSERVE_TAG);
    return;
  }
  // Two digits per byte plus the terminator: 32 bytes need 65 characters. A wider tag is cut to
  // its first 32 bytes.
  char text[2 * kMaximumObservedTag + 1] = {};
  const u64 n = width < kMaximumObservedTag ? width : kMaximumObservedTag;
  misc_bintohex_buffer(tag, n, text, sizeof text);
  zn_znp_observe_set(observe, text, ZN_ZNP_OBSERVE_TAG);
}

void zn_znp_observe_set_start_time(hx_observe_t* observe) {
  char text[DT_TEXT_SIZE] = {};
  dt_text(dt_now(), text);
  hx_observe_set_value(observe, kStartTime, text, 0);
}

// A failed removal does not stop the rest. The first error passes to the caller, who must free it;
// later ones are freed here so they do not leak.
u64 zn_znp_observe_remove_all(hx_observe_t* observe) {
  u64 first = 0;
  auto remove = [&](const char* description) {
    const u64 es = hx_observe_remove(observe, description, 0);
    if (es == 0) return;
    if (first == 0) {
      first = es;
    } else {
      es_free(es);
    }
  };
  for (const char* description : kDescriptions) remove(description);
  remove(kStartTime);
  return first;
}
