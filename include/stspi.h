/*
 * Our declarations of the OpenStorage ("stspi") host interface, as the
 * Korvane plug-in sees it: the record stspi_init fills, the entry-table
 * slots, and the host records the entries read or fill.
 *
 * Every byte offset the plug-in relies on is pinned by a static assertion,
 * so a layout change cannot pass the compiler unnoticed. Records whose inner
 * layout the plug-in never touches are declared incomplete and only travel
 * as pointers.
 */
#ifndef KORVANE_INCLUDE_STSPI_H_
#define KORVANE_INCLUDE_STSPI_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define STSPI_ASSERT(cond, what) static_assert(cond, what)
extern "C" {
#else
#define STSPI_ASSERT(cond, what) _Static_assert(cond, what)
#endif

typedef uint64_t sts_uint64_t;
typedef int64_t sts_int64_t;
typedef uint32_t sts_uint32_t;
typedef int32_t sts_int32_t;

/* ------------------------------------------------------------------ */
/* Handles the plug-in hands out. Opaque to the host.                   */

struct stsp_server;     /* an open storage server */
struct stsp_image;      /* an open image */
struct stsp_image_list; /* an open list of an LSU's images */
struct stsp_lsu_list;   /* an open list of a server's LSUs */
struct stsp_evc;        /* an open event channel */
struct stsp_opid;       /* a started asynchronous operation */

typedef struct stsp_evc* stsp_evc_t;
typedef struct stsp_opid* stsp_opid_t;

/* ------------------------------------------------------------------ */
/* The record stspi_init fills.                                         */

#define STSPI_TEXT_FIELD 32 /* bytes written into each identity text */

/* An entry-table slot: one 8-byte operation pointer. The entries have
 * different signatures; a slot holds the entry cast to this type. */
typedef void (*stspi_op_t)(void);

/* Entry tables are arrays of slots. The plug-in's tables hold this many;
 * every slot past the last listed one is 0, so a host that reads beyond
 * what it expects sees "not offered" instead of foreign memory. */
#define STSPI_TABLE_SLOTS 128

typedef struct stspi_api {
  sts_uint64_t spx_version;       /*   0 Operating Version */
  const stspi_op_t* spx_ep;       /*   8 entry table */
  char spx_prefix[32];            /*  16 Vendor Prefix */
  char spx_prefix_label[480];     /*  48 Vendor Prefix Label (32 written) */
  sts_uint32_t spx_npfx;          /* 528 NPFX */
  sts_uint32_t spx_flags;         /* 532 Flags */
  sts_uint64_t spx_major_build;   /* 536 Major Build Version */
  sts_uint64_t spx_minor_build;   /* 544 Minor Build Version */
  sts_uint64_t spx_table_version; /* 552 Version of API Table returned */
  char spx_vendor_version[32];    /* 560 Vendor Version */
} stspi_api_t;

STSPI_ASSERT(offsetof(stspi_api_t, spx_version) == 0, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_ep) == 8, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_prefix) == 16, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_prefix_label) == 48, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_npfx) == 528, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_flags) == 532, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_major_build) == 536, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_minor_build) == 544, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_table_version) == 552, "stspi_api_t");
STSPI_ASSERT(offsetof(stspi_api_t, spx_vendor_version) == 560, "stspi_api_t");
STSPI_ASSERT(sizeof(stspi_api_t) == 592, "stspi_api_t");

/* ------------------------------------------------------------------ */
/* Host session record: passed to the server-open entries. The plug-in  */
/* keeps its address as the log handle of that server.                  */

typedef void (*sts_host_log_fn)(void* context, const char* text, int severity);

typedef struct sts_session {
  char sd_host[520];         /* the host's own fields */
  void* sd_log_context;      /* 520 host's log context */
  sts_host_log_fn sd_log_fn; /* 528 host's log function */
} sts_session_t;

STSPI_ASSERT(offsetof(sts_session_t, sd_log_context) == 520, "sts_session_t");
STSPI_ASSERT(offsetof(sts_session_t, sd_log_fn) == 528, "sts_session_t");

/* Host log severities the plug-in forwards. */
#define STS_ESNONE 0
#define STS_ESINFO 1
#define STS_ESWARNING 2
#define STS_ESDEBUG 3
#define STS_ESERROR 4

/* ------------------------------------------------------------------ */
/* Names, credentials, LSU references.                                  */

#define STS_MAX_LSUNAME 1024

/* Credential: first 32-bit word 0 means "none"; the plug-in keeps a copy
 * of all 1032 bytes (user name and password, each NUL-terminated). */
typedef struct sts_cred {
  sts_uint32_t cr_len;
  sts_uint32_t cr_reserved;
  char cr_data[1024];
} sts_cred_t;
STSPI_ASSERT(sizeof(sts_cred_t) == 1032, "sts_cred_t");

/* The host's reference to one LSU: the server handle, then its name. */
typedef struct stsp_lsu {
  struct stsp_server* sl_server_handle;
  char sl_lsu_name[STS_MAX_LSUNAME];
} stsp_lsu_t;
STSPI_ASSERT(offsetof(stsp_lsu_t, sl_server_handle) == 0, "stsp_lsu_t");
STSPI_ASSERT(offsetof(stsp_lsu_t, sl_lsu_name) == 8, "stsp_lsu_t");

/* A text record passed by value (image-set name), at most 255 characters. */
typedef struct sts_opname {
  char op_name[256];
} sts_opname_t;

/* ------------------------------------------------------------------ */
/* Image definitions and information.                                   */

/* Image definition, version 9: also the plug-in's own record. */
typedef struct sts_image_def_v9 {
  char img_basename[1024];
  char img_date[32];
  char img_text32[32];
  char img_text1024[1024];
  sts_uint32_t img_word;
  sts_uint32_t img_flags;
  char img_text16[16];
} sts_image_def_v9_t;
STSPI_ASSERT(offsetof(sts_image_def_v9_t, img_date) == 1024, "image def v9");
STSPI_ASSERT(offsetof(sts_image_def_v9_t, img_text32) == 1056, "image def v9");
STSPI_ASSERT(offsetof(sts_image_def_v9_t, img_text1024) == 1088, "image def v9");
STSPI_ASSERT(offsetof(sts_image_def_v9_t, img_word) == 2112, "image def v9");
STSPI_ASSERT(offsetof(sts_image_def_v9_t, img_flags) == 2116, "image def v9");
STSPI_ASSERT(offsetof(sts_image_def_v9_t, img_text16) == 2120, "image def v9");
STSPI_ASSERT(sizeof(sts_image_def_v9_t) == 2136, "image def v9");

/* Image definition, version 10: a leading word, the version-9 fields, then
 * application fields the front door never touches. */
typedef struct sts_image_def_v10 {
  sts_uint64_t img_version;  /*    0 */
  char img_basename[1024];   /*    8 */
  char img_date[32];         /* 1032 */
  char img_text32[32];       /* 1064 */
  char img_text1024[1024];   /* 1096 */
  sts_uint32_t img_word;     /* 2120 */
  sts_uint32_t img_flags;    /* 2124 */
  char img_text16[16];       /* 2128 */
  char img_app[6352 - 2144]; /* 2144 application fields */
} sts_image_def_v10_t;
STSPI_ASSERT(offsetof(sts_image_def_v10_t, img_basename) == 8, "image def v10");
STSPI_ASSERT(offsetof(sts_image_def_v10_t, img_date) == 1032, "image def v10");
STSPI_ASSERT(offsetof(sts_image_def_v10_t, img_text32) == 1064, "image def v10");
STSPI_ASSERT(offsetof(sts_image_def_v10_t, img_text1024) == 1096, "image def v10");
STSPI_ASSERT(offsetof(sts_image_def_v10_t, img_word) == 2120, "image def v10");
STSPI_ASSERT(offsetof(sts_image_def_v10_t, img_flags) == 2124, "image def v10");
STSPI_ASSERT(offsetof(sts_image_def_v10_t, img_text16) == 2128, "image def v10");
STSPI_ASSERT(sizeof(sts_image_def_v10_t) == 6352, "image def v10");

/* The leading word pgn_image_def_to_v10 writes. */
#define STS_IMAGE_DEF_V10_VERSION 7

/* Image information, version 9: also the plug-in's own record. */
typedef struct sts_image_info_v9 {
  sts_image_def_v9_t imo_def;
  char imo_text512[512];
  char imo_text1024[1024];
  sts_uint64_t imo_size;
  sts_uint64_t imo_value;
  char imo_blocks[4][1032];
  sts_uint64_t imo_flags;
} sts_image_info_v9_t;
STSPI_ASSERT(offsetof(sts_image_info_v9_t, imo_text512) == 2136, "image info v9");
STSPI_ASSERT(offsetof(sts_image_info_v9_t, imo_size) == 3672, "image info v9");
STSPI_ASSERT(offsetof(sts_image_info_v9_t, imo_flags) == 7816, "image info v9");
STSPI_ASSERT(sizeof(sts_image_info_v9_t) == 7824, "image info v9");

/* Image information, version 10. */
typedef struct sts_image_info_v10 {
  sts_uint64_t imo_prefix;     /*     0 */
  sts_image_def_v10_t imo_def; /*     8 */
  char imo_text512[512];       /*  6360 */
  char imo_text1024[1024];     /*  6872 */
  sts_uint64_t imo_size;       /*  7896 */
  sts_uint64_t imo_value;      /*  7904 */
  char imo_blocks[4][1032];    /*  7912 */
  sts_uint64_t imo_flags;      /* 12040 */
} sts_image_info_v10_t;
STSPI_ASSERT(offsetof(sts_image_info_v10_t, imo_def) == 8, "image info v10");
STSPI_ASSERT(offsetof(sts_image_info_v10_t, imo_text512) == 6360, "image info v10");
STSPI_ASSERT(offsetof(sts_image_info_v10_t, imo_text1024) == 6872, "image info v10");
STSPI_ASSERT(offsetof(sts_image_info_v10_t, imo_size) == 7896, "image info v10");
STSPI_ASSERT(offsetof(sts_image_info_v10_t, imo_value) == 7904, "image info v10");
STSPI_ASSERT(offsetof(sts_image_info_v10_t, imo_blocks) == 7912, "image info v10");
STSPI_ASSERT(offsetof(sts_image_info_v10_t, imo_flags) == 12040, "image info v10");
STSPI_ASSERT(sizeof(sts_image_info_v10_t) == 12048, "image info v10");

/* ------------------------------------------------------------------ */
/* LSU definitions and information.                                     */

/* The fields every LSU definition carries, in order (the plug-in's own
 * LSU definition record). */
typedef struct sts_lsu_def_fields {
  char lsu_name[1024];
  sts_uint32_t lsu_word1;
  sts_uint32_t lsu_word2;
  char lsu_text1024[1024];
  char lsu_text2048[2048];
  sts_uint32_t lsu_word3;
  sts_uint32_t lsu_word4;
  sts_uint64_t lsu_value1;
  sts_uint64_t lsu_value2;
  sts_uint64_t lsu_value3;
  char lsu_text64[64];
} sts_lsu_def_fields_t;
STSPI_ASSERT(offsetof(sts_lsu_def_fields_t, lsu_word1) == 1024, "lsu def");
STSPI_ASSERT(offsetof(sts_lsu_def_fields_t, lsu_text1024) == 1032, "lsu def");
STSPI_ASSERT(offsetof(sts_lsu_def_fields_t, lsu_text2048) == 2056, "lsu def");
STSPI_ASSERT(offsetof(sts_lsu_def_fields_t, lsu_word3) == 4104, "lsu def");
STSPI_ASSERT(offsetof(sts_lsu_def_fields_t, lsu_value1) == 4112, "lsu def");
STSPI_ASSERT(offsetof(sts_lsu_def_fields_t, lsu_text64) == 4136, "lsu def");
STSPI_ASSERT(sizeof(sts_lsu_def_fields_t) == 4200, "lsu def");

/* LSU definition, version 9: version word 9, the fields, a trailing u64. */
typedef struct sts_lsu_def_v9 {
  sts_uint64_t lsu_version; /*    0 */
  sts_lsu_def_fields_t lsu; /*    8 */
  sts_uint64_t lsu_tail;    /* 4208 */
} sts_lsu_def_v9_t;
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_word1) == 1032,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_word2) == 1036,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_text1024) == 1040,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_text2048) == 2064,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_word3) == 4112,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_word4) == 4116,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_value1) == 4120,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_value2) == 4128,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu) + offsetof(sts_lsu_def_fields_t, lsu_value3) == 4136,
             "lsu def v9");
STSPI_ASSERT(offsetof(sts_lsu_def_v9_t, lsu_tail) == 4208, "lsu def v9");
STSPI_ASSERT(sizeof(sts_lsu_def_v9_t) == 4216, "lsu def v9");

/* LSU definition, version 11: a leading word, the fields, two more words. */
typedef struct sts_lsu_def_v11 {
  sts_uint64_t lsu_version; /*    0 */
  sts_lsu_def_fields_t lsu; /*    8 */
  sts_uint32_t lsu_word5;   /* 4208 */
  sts_uint32_t lsu_word6;   /* 4212 */
} sts_lsu_def_v11_t;
STSPI_ASSERT(offsetof(sts_lsu_def_v11_t, lsu) == 8, "lsu def v11");
STSPI_ASSERT(offsetof(sts_lsu_def_v11_t, lsu_word5) == 4208, "lsu def v11");
STSPI_ASSERT(sizeof(sts_lsu_def_v11_t) == 4216, "lsu def v11");

/* LSU information as the version-9 entry fills it: also the plug-in's own
 * record. */
typedef struct sts_lsu_info_v9 {
  char lsu_server[512];
  sts_lsu_def_fields_t lsu_def;
  sts_uint64_t lsu_counters[5]; /* capacity first, used bytes third */
} sts_lsu_info_v9_t;
STSPI_ASSERT(offsetof(sts_lsu_info_v9_t, lsu_def) == 512, "lsu info v9");
STSPI_ASSERT(offsetof(sts_lsu_info_v9_t, lsu_counters) == 4712, "lsu info v9");

/* LSU information as the version-11 entry receives it. A version-11 server
 * fills the version-11 form; an older one is answered in the version-9 form
 * under the leading word 9 (see lsu_as_v9). */
typedef struct sts_lsu_info_v11 {
  sts_uint64_t lsu_version; /*    0 */
  union {
    struct {
      char lsu_server[512];         /*    8 */
      sts_lsu_def_v11_t lsu_def;    /*  520 */
      sts_uint64_t lsu_counters[5]; /* 4736 */
    } lsu_v11;
    struct {
      char lsu_server[512];         /*    8 */
      sts_lsu_def_v9_t lsu_def;     /*  520 */
      sts_uint64_t lsu_counters[5]; /* 4736 */
    } lsu_as_v9;
  } u;
} sts_lsu_info_v11_t;
STSPI_ASSERT(offsetof(sts_lsu_info_v11_t, u.lsu_as_v9.lsu_server) == 8, "lsu info v11");
STSPI_ASSERT(offsetof(sts_lsu_info_v11_t, u.lsu_as_v9.lsu_def) == 520, "lsu info v11");
STSPI_ASSERT(offsetof(sts_lsu_info_v11_t, u.lsu_as_v9.lsu_counters) == 4736, "lsu info v11");
STSPI_ASSERT(offsetof(sts_lsu_info_v11_t, u.lsu_v11.lsu_counters) == 4736, "lsu info v11");
STSPI_ASSERT(sizeof(sts_lsu_info_v11_t) == 4776, "lsu info v11");

/* Replication property record of an LSU (1536 bytes). */
typedef struct sts_lsu_repl_prop {
  char lrp_server[512];
  char lrp_lsu[1024];
} sts_lsu_repl_prop_t;
STSPI_ASSERT(sizeof(sts_lsu_repl_prop_t) == 1536, "lsu repl prop");

/* LSU retention (WORM) record. */
typedef struct sts_lsu_worm_prop {
  sts_uint32_t lw_worm_flags;
  sts_int64_t lw_indelible_minimum_interval;
  sts_int64_t lw_indelible_maximum_interval;
  char lw_user_info[1024];
} sts_lsu_worm_prop_t;

/* Image retention (WORM) record. */
typedef struct sts_image_worm_prop {
  sts_int64_t iw_worm_flags;
  sts_int64_t iw_existence_interval;
  sts_int64_t iw_immutable_interval;
  sts_int64_t iw_indelible_end_interval;
  char iw_worm_text[1024];
} sts_image_worm_prop_t;

/* Result of an asynchronous wait. */
typedef struct sts_aio_result {
  sts_uint64_t ar_bytes;
  sts_int32_t ar_aio_error;
} sts_aio_result_t;

/* A storage server's properties, as the server-property entries fill them. */
enum { STS_SERVER_CAPABILITY_WORDS = 65, STS_SERVER_SWITCHES = 8 };
typedef struct sts_server_info {
  char srv_server[512];   /* the server's name */
  sts_uint32_t srv_word1; /* as the appliance sent it */
  sts_uint32_t srv_max_connections;
  sts_uint32_t srv_word3;                                     /* as the appliance sent it */
  sts_uint32_t srv_capabilities[STS_SERVER_CAPABILITY_WORDS]; /* bit n: word n / 32, bit n % 32 */
  sts_uint32_t srv_switches[STS_SERVER_SWITCHES];             /* each 0 or 1 */
  char srv_text[512];
} sts_server_info_t;
STSPI_ASSERT(sizeof(sts_server_info_t) == 1328, "server info");

/* Records whose layout belongs to the operations that fill them. */
typedef struct sts_event sts_event_t;
typedef struct sts_stat sts_stat_t;

/* ------------------------------------------------------------------ */
/* Replication events: the record an event read fills, and the payload  */
/* buffer a payload fetch fills.                                        */

#define STS_EVFLAG_DETACHED 1 /* ev_flags: the payload is fetched apart */
#define STS_EVFLAG_INLINE 2   /* ev_flags: the payload came with the event */
#define STS_EVTYPE_IMG_DUP 1  /* payload type: images duplicated here */

struct sts_event {
  sts_uint64_t ev_id;    /*   0 the event's first word */
  sts_uint64_t ev_seqno; /*   8 names the event to payload fetch and delete */
  char ev_server[512];   /*  16 the channel's server name */
  sts_uint64_t ev_flags; /* 528 STS_EVFLAG_* */
  union {                /* 536 */
    struct {
      sts_uint64_t ev_payload_len;  /* bytes of the payload buffer to offer */
      sts_uint32_t ev_payload_type; /* STS_EVTYPE_IMG_DUP */
      sts_uint32_t ev_payload_word;
    } ev_detached;
    struct {
      sts_uint32_t ev_inline_type;
      char ev_inline_text[256];
      sts_uint64_t ev_inline_value;
      sts_uint32_t ev_inline_word;
    } ev_inline;
  } ev_body;
};
STSPI_ASSERT(offsetof(sts_event_t, ev_server) == 16, "sts_event_t");
STSPI_ASSERT(offsetof(sts_event_t, ev_flags) == 528, "sts_event_t");
STSPI_ASSERT(offsetof(sts_event_t, ev_body) == 536, "sts_event_t");
STSPI_ASSERT(sizeof(sts_event_t) == 816, "sts_event_t");

/* An image-duplication payload: this header, then one version-10 image
 * information record per fragment, record i at byte
 * STS_EVENT_PAYLOAD_HEADER + i * sizeof(sts_image_info_v10_t). */
typedef struct sts_event_payload_header {
  char ep_name[512];
  sts_uint64_t ep_total; /* fragments in the whole payload */
} sts_event_payload_header_t;
#define STS_EVENT_PAYLOAD_HEADER 520
STSPI_ASSERT(sizeof(sts_event_payload_header_t) == STS_EVENT_PAYLOAD_HEADER, "payload header");

/* ------------------------------------------------------------------ */
/* Entry-table slots, per interface version (slot 0 is never used).     */

enum {
  /* version 12 */
  STSPI_V12_ASYNC_CANCEL = 1,
  STSPI_V12_ASYNC_COPY_IMAGE = 2,
  STSPI_V12_ASYNC_SET_IMAGE_WORM_PROP_BYNAME = 5,
  STSPI_V12_ASYNC_WAIT = 6,
  STSPI_V12_CLAIM = 9,
  STSPI_V12_CLOSE_EVCHANNEL = 10,
  STSPI_V12_CLOSE_IMAGE_LIST = 11,
  STSPI_V12_CLOSE_IMAGE = 12,
  STSPI_V12_CLOSE_LSU_LIST = 13,
  STSPI_V12_CLOSE_SERVER = 14,
  STSPI_V12_COPY_EXTENT = 15,
  STSPI_V12_CREATE_IMAGE = 17,
  STSPI_V12_DELETE_EVENT = 18,
  STSPI_V12_DELETE_IMAGE = 20,
  STSPI_V12_GET_EVENT_PAYLOAD = 24,
  STSPI_V12_GET_EVENT = 25,
  STSPI_V12_GET_IMAGE_PROP_BYNAME = 28,
  STSPI_V12_GET_IMAGE_PROP = 29,
  STSPI_V12_GET_IMAGE_WORM_PROP_BYNAME = 30,
  STSPI_V12_GET_IMAGE_WORM_PROP = 31,
  STSPI_V12_GET_LSU_PROP_BYNAME = 32,
  STSPI_V12_GET_LSU_REPLICATION_PROP = 33,
  STSPI_V12_GET_LSU_WORM_PROP_BYNAME = 34,
  STSPI_V12_GET_SERVER_PROP_BYNAME = 36,
  STSPI_V12_GET_SERVER_PROP = 37,
  STSPI_V12_INCLUDE_IN_IMAGE = 38,
  STSPI_V12_IOCTL = 40,
  STSPI_V12_LABEL_LSU = 41,
  STSPI_V12_LIST_IMAGE = 42,
  STSPI_V12_LIST_LSU = 43,
  STSPI_V12_OPEN_EVCHANNEL = 49,
  STSPI_V12_OPEN_IMAGE_LIST = 51,
  STSPI_V12_OPEN_IMAGE = 52,
  STSPI_V12_OPEN_LSU_LIST = 53,
  STSPI_V12_OPEN_SERVER = 54,
  STSPI_V12_OPEN_TARGET_SERVER = 55,
  STSPI_V12_READ_IMAGE_META = 56,
  STSPI_V12_READ_IMAGE = 57,
  STSPI_V12_SET_IMAGE_WORM_PROP_BYNAME = 58,
  STSPI_V12_SET_IMAGE_WORM_PROP = 59,
  STSPI_V12_TERMINATE = 61,
  STSPI_V12_WRITE_IMAGE_META = 62,
  STSPI_V12_WRITE_IMAGE = 63,

  /* version 11 */
  STSPI_V11_ASYNC_WAIT = 2,
  STSPI_V11_CLAIM = 4,
  STSPI_V11_CLOSE_EVCHANNEL = 5,
  STSPI_V11_CLOSE_IMAGE = 6,
  STSPI_V11_CLOSE_IMAGE_LIST = 7,
  STSPI_V11_CLOSE_LSU_LIST = 8,
  STSPI_V11_CLOSE_SERVER = 9,
  STSPI_V11_COPY_EXTENT = 10,
  STSPI_V11_CREATE_IMAGE = 11,
  STSPI_V11_DELETE_EVENT = 12,
  STSPI_V11_DELETE_IMAGE = 14,
  STSPI_V11_GET_EVENT = 15,
  STSPI_V11_GET_IMAGE_PROP = 18,
  STSPI_V11_GET_IMAGE_PROP_BYNAME = 19,
  STSPI_V11_GET_LSU_PROP_BYNAME = 20,
  STSPI_V11_GET_SERVER_PROP = 21,
  STSPI_V11_GET_SERVER_PROP_BYNAME = 22,
  STSPI_V11_INCLUDE_IN_IMAGE = 23,
  STSPI_V11_IOCTL = 24,
  STSPI_V11_LIST_IMAGE = 25,
  STSPI_V11_LIST_LSU = 26,
  STSPI_V11_OPEN_EVCHANNEL = 27,
  STSPI_V11_OPEN_LSU_LIST = 28,
  STSPI_V11_OPEN_SERVER = 29,
  STSPI_V11_OPEN_TARGET_SERVER = 30,
  STSPI_V11_OPEN_IMAGE = 31,
  STSPI_V11_OPEN_IMAGE_LIST = 33,
  STSPI_V11_READ_IMAGE = 34,
  STSPI_V11_TERMINATE = 35,
  STSPI_V11_WRITE_IMAGE = 36,
  STSPI_V11_LABEL_LSU = 38,
  STSPI_V11_READ_IMAGE_META = 39,
  STSPI_V11_WRITE_IMAGE_META = 40,
  STSPI_V11_ASYNC_CANCEL = 41,
  STSPI_V11_ASYNC_COPY_IMAGE = 42,
  STSPI_V11_GET_EVENT_PAYLOAD = 44,
  STSPI_V11_GET_LSU_REPLICATION_PROP = 55,

  /* version 10 */
  STSPI_V10_CLAIM = 4,
  STSPI_V10_CLOSE_IMAGE = 6,
  STSPI_V10_CLOSE_IMAGE_LIST = 7,
  STSPI_V10_CLOSE_LSU_LIST = 8,
  STSPI_V10_CLOSE_SERVER = 9,
  STSPI_V10_COPY_EXTENT = 10,
  STSPI_V10_CREATE_IMAGE = 11,
  STSPI_V10_DELETE_IMAGE = 14,
  STSPI_V10_GET_IMAGE_PROP = 18,
  STSPI_V10_GET_IMAGE_PROP_BYNAME = 19,
  STSPI_V10_GET_LSU_PROP_BYNAME = 20,
  STSPI_V10_GET_SERVER_PROP = 21,
  STSPI_V10_GET_SERVER_PROP_BYNAME = 22,
  STSPI_V10_INCLUDE_IN_IMAGE = 23,
  STSPI_V10_LIST_IMAGE = 25,
  STSPI_V10_LIST_LSU = 26,
  STSPI_V10_OPEN_LSU_LIST = 28,
  STSPI_V10_OPEN_SERVER = 29,
  STSPI_V10_OPEN_TARGET_SERVER = 30,
  STSPI_V10_OPEN_IMAGE = 31,
  STSPI_V10_OPEN_IMAGE_LIST = 33,
  STSPI_V10_READ_IMAGE = 34,
  STSPI_V10_TERMINATE = 35,
  STSPI_V10_WRITE_IMAGE = 36,
  STSPI_V10_LABEL_LSU = 38,
  STSPI_V10_READ_IMAGE_META = 39,
  STSPI_V10_WRITE_IMAGE_META = 40,

  /* version 9 */
  STSPI_V9_CLAIM = 4,
  STSPI_V9_CLOSE_IMAGE = 6,
  STSPI_V9_CLOSE_IMAGE_LIST = 7,
  STSPI_V9_CLOSE_LSU_LIST = 8,
  STSPI_V9_CLOSE_SERVER = 9,
  STSPI_V9_COPY_EXTENT = 10,
  STSPI_V9_CREATE_IMAGE = 11,
  STSPI_V9_DELETE_IMAGE = 14,
  STSPI_V9_GET_IMAGE_PROP = 18,
  STSPI_V9_GET_IMAGE_PROP_BYNAME = 19,
  STSPI_V9_GET_LSU_PROP_BYNAME = 20,
  STSPI_V9_GET_SERVER_PROP = 21,
  STSPI_V9_GET_SERVER_PROP_BYNAME = 22,
  STSPI_V9_LIST_IMAGE = 25,
  STSPI_V9_LIST_LSU = 26,
  STSPI_V9_OPEN_LSU_LIST = 28,
  STSPI_V9_OPEN_SERVER = 29,
  STSPI_V9_OPEN_TARGET_SERVER = 30,
  STSPI_V9_OPEN_IMAGE = 31,
  STSPI_V9_OPEN_IMAGE_LIST = 33,
  STSPI_V9_READ_IMAGE = 34,
  STSPI_V9_TERMINATE = 35,
  STSPI_V9_WRITE_IMAGE = 36,
  STSPI_V9_LABEL_LSU = 38,
  STSPI_V9_READ_IMAGE_META = 39,
  STSPI_V9_WRITE_IMAGE_META = 40,
};

/* ------------------------------------------------------------------ */
/* The one entry the host looks up by name.                            */

typedef int (*stspi_init_fn)(sts_uint64_t masterVersion, const char* path, stspi_api_t* api);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_INCLUDE_STSPI_H_ */
