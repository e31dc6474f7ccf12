/*
 * Copies records field by field between the host's layouts and the plug-in's, through two shared
 * helpers that know the field lists. The public routines clear the target, set a version word
 * where the target has one, then call a helper. Because the target is cleared before the source is
 * read, the two must not overlap. Version words in the input are not checked.
 */
#include "plugin/stspi/pgn_convert.h"

#include <cstring>

namespace {

// Both arrays share N, so pairing fields of different sizes does not compile.
template <size_t N>
void CopyText(char (&dst)[N], const char (&src)[N]) {
  // At most N - 1 bytes are taken, leaving room for the NUL: a full 1024-byte text is cut to 1023.
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

template <typename From, typename To>
void CopyImageDefFields(const From& in, To& out) {
  CopyText(out.img_basename, in.img_basename);
  CopyText(out.img_date, in.img_date);
  CopyText(out.img_text32, in.img_text32);
  CopyText(out.img_text1024, in.img_text1024);
  out.img_word = in.img_word;
  out.img_flags = in.img_flags;
  CopyText(out.img_text16, in.img_text16);
}

// A plain structure assignment would carry over texts that lack a terminator.
void CopyLsuFields(const sts_lsu_def_fields_t& in, sts_lsu_def_fields_t& out) {
  CopyText(out.lsu_name, in.lsu_name);
  out.lsu_word1 = in.lsu_word1;
  out.lsu_word2 = in.lsu_word2;
  CopyText(out.lsu_text1024, in.lsu_text1024);
  CopyText(out.lsu_text2048, in.lsu_text2048);
  out.lsu_word3 = in.lsu_word3;
  out.lsu_word4 = in.lsu_word4;
  out.lsu_value1 = in.lsu_value1;
  out.lsu_value2 = in.lsu_value2;
  out.lsu_value3 = in.lsu_value3;
  CopyText(out.lsu_text64, in.lsu_text64);
}

}  // namespace

void pgn_image_def_from_v10(const sts_image_def_v10_t* in, sts_image_def_v9_t* out) {
  memset(out, 0, sizeof(*out));
  CopyImageDefFields(*in, *out);
}

void pgn_image_def_to_v10(const sts_image_def_v9_t* in, sts_image_def_v10_t* out) {
  memset(out, 0, sizeof(*out));
  out->img_version = STS_IMAGE_DEF_V10_VERSION;
  CopyImageDefFields(*in, *out);
}

void pgn_image_info_to_v10(const sts_image_info_v9_t* in, sts_image_info_v10_t* out) {
  memset(out, 0, sizeof(*out));
  pgn_image_def_to_v10(&in->imo_def, &out->imo_def);
  CopyText(out->imo_text512, in->imo_text512);
  CopyText(out->imo_text1024, in->imo_text1024);
  out->imo_size = in->imo_size;
  out->imo_value = in->imo_value;
  // Copied raw, not as text, so that a block's last byte survives.
  memcpy(out->imo_blocks, in->imo_blocks, sizeof(out->imo_blocks));
  out->imo_flags = in->imo_flags;
}

void pgn_lsu_def_from_v11(const sts_lsu_def_v11_t* in, sts_lsu_def_fields_t* out) {
  memset(out, 0, sizeof(*out));
  CopyLsuFields(in->lsu, *out);
}

void pgn_lsu_def_from_v9(const sts_lsu_def_v9_t* in, sts_lsu_def_fields_t* out) {
  memset(out, 0, sizeof(*out));
  CopyLsuFields(in->lsu, *out);
}

void pgn_lsu_def_to_v9(const sts_lsu_def_fields_t* in, sts_lsu_def_v9_t* out) {
  memset(out, 0, sizeof(*out));
  out->lsu_version = 9;
  CopyLsuFields(*in, out->lsu);
}

void pgn_lsu_info_to_v9(const sts_lsu_info_v9_t* in, sts_lsu_info_v11_t* out) {
  memset(out, 0, sizeof(*out));
  // The nested definition has its own version word, which pgn_lsu_def_to_v9 sets.
  out->lsu_version = 9;
  CopyText(out->u.lsu_as_v9.lsu_server, in->lsu_server);
  pgn_lsu_def_to_v9(&in->lsu_def, &out->u.lsu_as_v9.lsu_def);
  memcpy(out->u.lsu_as_v9.lsu_counters, in->lsu_counters, sizeof(in->lsu_counters));
}
