// Copies between the host's fixed-size records (texts inline) and the
// message forms of ost_xdr.h (texts as pointers).
//
// Every text is copied bounded by the destination's size: cut at the size
// less one and always terminated. A message-form text that is NULL copies
// as an empty text. Operations with a direction take OST_COPY_TO_MSG (host
// record to message form; the form's text buffers must be allocated with
// the sizes of ostAllocImageDef / ostAllocLsuDef, or at least the host
// field's size) or OST_COPY_TO_HOST, and return -1 for any other direction
// (nothing copied), else 0.
//
// Reentrant; the caller owns both records for the call.
#ifndef KORVANE_PLUGIN_MESSAGES_OST_DEFCOPY_H_
#define KORVANE_PLUGIN_MESSAGES_OST_DEFCOPY_H_

#include <cstdint>

#include "plugin/messages/ost_xdr.h"
#include "stspi.h"

enum { OST_COPY_TO_MSG = 0, OST_COPY_TO_HOST = 1 };

// The LSU block size the host always receives in the second u64.
enum : uint64_t { OST_LSU_HOST_VALUE2 = 262144 };

// The application fields of the version-10 image definition, in order
// from the start of its `img_app` area (natural alignment, host byte
// order). The rest of that area is never touched.
struct ost_host_image_app {
  char app_name[64];
  char app_text32[32];
  char app_text512a[512];  // the application block from here ...
  uint32_t app_word1;
  uint32_t app_word2;
  uint32_t app_word3;
  int32_t app_kind;
  uint32_t app_word4;
  uint32_t app_word5;
  char app_text512b[512];
  char app_text1024[1024];  // ... to here
};
static_assert(sizeof(ost_host_image_app) == 2168, "application fields");
static_assert(sizeof(ost_host_image_app) <= sizeof(sts_image_def_v10_t::img_app),
              "application fields fit the version-10 definition");

// The one application whose application block is copied.
inline constexpr char OST_APP_NAME_WITH_BLOCK[] = "NetBackup";

int ostCopyImageDef(sts_image_def_v9_t* host, ost_image_def* msg, int direction);
// Message to host only; `info_flags` goes into the low 32 bits of the
// host's information flags, whose high bits stay.
void ostCopyImageInfo(sts_image_info_v9_t* host, const ost_image_info* msg);
// The seven definition fields (the leading word is not touched), the
// application name and app_text32 always; the application block only when
// the copied application name is exactly OST_APP_NAME_WITH_BLOCK (case
// and length count). Otherwise a host record keeps the block it held, and
// a message form gets an empty block (empty texts, zero words), never the
// uninitialised contents of its buffers.
int ostCopyImageDefExt(sts_image_def_v10_t* host, ost_image_def_ext* msg, int direction);
// Message to host only: the extended definition as above, the two texts,
// the leading word, size, value, and `info_flags` into the low 32 bits of
// the information flags. The four blocks and `info_word2` are not used.
void ostCopyEventImage(sts_image_info_v10_t* host, const ost_event_image* msg);
// Direction OST_COPY_TO_HOST stores OST_LSU_HOST_VALUE2 as lsu_value2,
// whatever the appliance sent.
int ostCopyLsuDef(sts_lsu_def_fields_t* host, ost_lsu_def* msg, int direction);
int ostCopyLsuDefV11(sts_lsu_def_v11_t* host, ost_lsu_def_v11* msg, int direction);
// `repl_type` is not copied.
int ostCopyLsuReplProp(sts_lsu_repl_prop_t* host, ost_lsu_repl_prop* msg, int direction);
// Message to host only.
void ostCopyWormProp(sts_image_worm_prop_t* host, const ost_image_worm_prop* msg);

#endif  // KORVANE_PLUGIN_MESSAGES_OST_DEFCOPY_H_
