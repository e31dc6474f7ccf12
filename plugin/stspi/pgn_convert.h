// Conversions between the host's versioned records and the plug-in's own
// (the version-9 layouts). Every routine zeroes its target first and copies
// texts bounded and NUL-terminated, so a host text that fills its field
// without a terminator cannot run past it.
#ifndef KORVANE_PLUGIN_STSPI_PGN_CONVERT_H_
#define KORVANE_PLUGIN_STSPI_PGN_CONVERT_H_

#include "stspi.h"

void pgn_image_def_from_v10(const sts_image_def_v10_t* in, sts_image_def_v9_t* out);
// Writes 7 into the leading word and zeroes everything after the fields.
void pgn_image_def_to_v10(const sts_image_def_v9_t* in, sts_image_def_v10_t* out);
void pgn_image_info_to_v10(const sts_image_info_v9_t* in, sts_image_info_v10_t* out);
void pgn_lsu_def_from_v11(const sts_lsu_def_v11_t* in, sts_lsu_def_fields_t* out);
void pgn_lsu_def_from_v9(const sts_lsu_def_v9_t* in, sts_lsu_def_fields_t* out);
// Version word 9, the fields, a zero trailing word.
void pgn_lsu_def_to_v9(const sts_lsu_def_fields_t* in, sts_lsu_def_v9_t* out);
// The version-9 result in the version-11 entry's record, led by the word 9.
void pgn_lsu_info_to_v9(const sts_lsu_info_v9_t* in, sts_lsu_info_v11_t* out);

#endif  // KORVANE_PLUGIN_STSPI_PGN_CONVERT_H_
