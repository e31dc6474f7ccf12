/*
 * Copies image, LSU, replication and WORM records between the host's inline-text structs and the
 * message forms that point to their texts. Where both directions are offered, one list of fields
 * serves them: two macros look at the direction for each field and choose which side is written.
 * The public functions refuse an unknown direction before the first field, then call shared
 * helpers. The extended image definition is the special case, because the application name that
 * was just copied decides whether the rest of its application block follows.
 */
#include "plugin/messages/ost_defcopy.h"

#include <cstring>
#include <initializer_list>

#include "plugin/xcomm/ost_string.h"

namespace {

// Host text into a message-form buffer of `size` bytes, or back.
void to_msg(char* dst, const char* src, size_t size) {
  // A message form with no buffer for a text skips that text; nothing is allocated here.
  if (dst != nullptr) ost_strlcpy(dst, src, size);
}
void to_host(char* dst, const char* src, size_t size) {
  ost_strlcpy(dst, src != nullptr ? src : "", size);
}

// The limit is the host field's size in both directions, because the message field is a pointer
// and its sizeof would be the pointer's. The host field must therefore be a true array: a 64-byte
// app_name carries at most 63 characters either way.
#define COPY_TEXT(dir, host_field, msg_field)                                       \
  ((dir) == OST_COPY_TO_MSG ? to_msg((msg_field), (host_field), sizeof(host_field)) \
                            : to_host((host_field), (msg_field), sizeof(host_field)))
// Both arms are cast to void so that the conditional has one type even when the two fields differ
// in type.
#define COPY_NUM(dir, host_field, msg_field)                                \
  ((dir) == OST_COPY_TO_MSG ? static_cast<void>((msg_field) = (host_field)) \
                            : static_cast<void>((host_field) = (msg_field)))

// Must run before the macros, which take every value other than OST_COPY_TO_MSG as a copy to the
// host.
bool valid(int direction) { return direction == OST_COPY_TO_MSG || direction == OST_COPY_TO_HOST; }

// The seven fields both image definition layouts share.
template <typename HostDef>
void copy_def_fields(HostDef* h, ost_image_def* m, int dir) {
  COPY_TEXT(dir, h->img_basename, m->basename);
  COPY_TEXT(dir, h->img_date, m->img_date);
  COPY_TEXT(dir, h->img_text32, m->img_text32);
  COPY_TEXT(dir, h->img_text1024, m->img_text1024);
  COPY_NUM(dir, h->img_word, m->img_word);
  COPY_NUM(dir, h->img_flags, m->img_flags);
  COPY_TEXT(dir, h->img_text16, m->img_text16);
}

void copy_app_block(ost_host_image_app* h, ost_image_app_info* m, int dir) {
  COPY_TEXT(dir, h->app_text512a, m->field.app_text512a);
  COPY_NUM(dir, h->app_word1, m->field.app_word1);
  COPY_NUM(dir, h->app_word2, m->field.app_word2);
  COPY_NUM(dir, h->app_word3, m->app_word3);
  COPY_NUM(dir, h->app_kind, m->app_kind);
  COPY_NUM(dir, h->app_word4, m->app_word4);
  COPY_NUM(dir, h->app_word5, m->app_word5);
  COPY_TEXT(dir, h->app_text512b, m->app_text512b);
  COPY_TEXT(dir, h->app_text1024, m->app_text1024);
}

// A message form's block as empty texts and zero words: its buffers are
// allocated uninitialised, and an unterminated text would be read past
// its end when the request is encoded.
void empty_app_block(ost_image_app_info* m) {
  for (char* text : {m->field.app_text512a, m->app_text512b, m->app_text1024}) {
    // One terminator at the front is enough to make the text empty; the bytes behind it stay as
    // they were.
    if (text != nullptr) text[0] = '\0';
  }
  m->field.app_word1 = 0;
  m->field.app_word2 = 0;
  m->app_word3 = 0;
  m->app_kind = 0;
  m->app_word4 = 0;
  m->app_word5 = 0;
}

}  // namespace

int ostCopyImageDef(sts_image_def_v9_t* h, ost_image_def* m, int dir) {
  if (!valid(dir)) return -1;
  copy_def_fields(h, m, dir);
  return 0;
}

int ostCopyImageDefExt(sts_image_def_v10_t* h, ost_image_def_ext* m, int dir) {
  if (!valid(dir)) return -1;
  copy_def_fields(h, &m->def, dir);
  // The application fields lie in the host's byte area: work on a copy
  // and put it back whole, so the block a host record held stays.
  ost_host_image_app app;
  // Loaded for both directions: towards the message it is the source, towards the host it supplies
  // the old block that the write-back returns when the name does not match.
  memcpy(&app, h->img_app, sizeof(app));
  COPY_TEXT(dir, app.app_name, m->app.app_name);
  COPY_TEXT(dir, app.app_text32, m->app.app_text32);
  // Tests the name as it arrived at the destination. A NULL message name reaches the host as an
  // empty text and does not match; a message form without a name buffer gets the empty block,
  // whatever the host's name is.
  const char* copied_name = dir == OST_COPY_TO_MSG ? m->app.app_name : app.app_name;
  if (copied_name != nullptr && strcmp(copied_name, OST_APP_NAME_WITH_BLOCK) == 0) {
    copy_app_block(&app, &m->app.info, dir);
  } else if (dir == OST_COPY_TO_MSG) {
    empty_app_block(&m->app.info);
  }
  // Writes back only the 2168 bytes of the application fields, so the rest of img_app keeps its
  // contents.
  if (dir == OST_COPY_TO_HOST) memcpy(h->img_app, &app, sizeof(app));
  return 0;
}

void ostCopyEventImage(sts_image_info_v10_t* h, const ost_event_image* m) {
  // The shared copier takes a non-const message because it serves both directions; towards the
  // host it only reads it. The direction is a valid constant, so the result needs no check.
  ostCopyImageDefExt(&h->imo_def, const_cast<ost_image_def_ext*>(&m->def), OST_COPY_TO_HOST);
  to_host(h->imo_text512, m->info_text512, sizeof(h->imo_text512));
  to_host(h->imo_text1024, m->info_text1024, sizeof(h->imo_text1024));
  h->imo_prefix = m->info_prefix;
  h->imo_size = m->size;
  h->imo_value = m->info_value;
  // Clears the low half and fills it from the message: 0xAB00000001 with info_flags 0x4 becomes
  // 0xAB00000004.
  h->imo_flags = (h->imo_flags & ~0xffffffffull) | m->info_flags;
}

void ostCopyImageInfo(sts_image_info_v9_t* h, const ost_image_info* m) {
  ostCopyImageDef(&h->imo_def, const_cast<ost_image_def*>(&m->def), OST_COPY_TO_HOST);
  to_host(h->imo_text512, m->info_text512, sizeof(h->imo_text512));
  to_host(h->imo_text1024, m->info_text1024, sizeof(h->imo_text1024));
  h->imo_size = m->size;
  h->imo_value = m->info_value;
  h->imo_flags = (h->imo_flags & ~0xffffffffull) | m->info_flags;
}

int ostCopyLsuDef(sts_lsu_def_fields_t* h, ost_lsu_def* m, int dir) {
  if (!valid(dir)) return -1;
  COPY_TEXT(dir, h->lsu_name, m->lsu_name);
  COPY_NUM(dir, h->lsu_word1, m->lsu_word1);
  COPY_NUM(dir, h->lsu_word2, m->lsu_word2);
  COPY_TEXT(dir, h->lsu_text1024, m->lsu_text1024);
  COPY_TEXT(dir, h->lsu_text2048, m->lsu_text2048);
  COPY_NUM(dir, h->lsu_word3, m->lsu_word3);
  COPY_NUM(dir, h->lsu_word4, m->lsu_word4);
  COPY_NUM(dir, h->lsu_value1, m->lsu_value1);
  // Not a COPY_NUM, because the directions differ: the host's own value goes out unchanged, while
  // the host always receives the constant.
  if (dir == OST_COPY_TO_MSG) {
    m->lsu_value2 = h->lsu_value2;
  } else {
    h->lsu_value2 = OST_LSU_HOST_VALUE2;
  }
  COPY_NUM(dir, h->lsu_value3, m->lsu_value3);
  COPY_TEXT(dir, h->lsu_text64, m->lsu_text64);
  return 0;
}

int ostCopyLsuDefV11(sts_lsu_def_v11_t* h, ost_lsu_def_v11* m, int dir) {
  // The base copy also checks the direction, so a refusal comes before the two extra words are
  // touched.
  if (ostCopyLsuDef(&h->lsu, &m->def, dir) != 0) return -1;
  COPY_NUM(dir, h->lsu_word5, m->lsu_word5);
  COPY_NUM(dir, h->lsu_word6, m->lsu_word6);
  return 0;
}

int ostCopyLsuReplProp(sts_lsu_repl_prop_t* h, ost_lsu_repl_prop* m, int dir) {
  if (!valid(dir)) return -1;
  COPY_TEXT(dir, h->lrp_server, m->partner_server);
  COPY_TEXT(dir, h->lrp_lsu, m->partner_lsu);
  return 0;
}

void ostCopyWormProp(sts_image_worm_prop_t* h, const ost_image_worm_prop* m) {
  h->iw_worm_flags = m->worm_flags;
  h->iw_existence_interval = m->existence_interval;
  h->iw_immutable_interval = m->immutable_interval;
  h->iw_indelible_end_interval = m->indelible_end_interval;
  to_host(h->iw_worm_text, m->worm_text, sizeof(h->iw_worm_text));
}
