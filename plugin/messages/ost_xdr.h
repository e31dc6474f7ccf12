// The wire form of the OST messages: the message header, the records shared
// by several messages, the request and reply record of every OST message,
// and their XDR routines (RFC 4506, big-endian, 4-byte items).
//
// In memory a record is a plain structure with its fields in wire order;
// texts are NUL-terminated heap strings, variable arrays a count and a heap
// pointer. Encoding a record whose string pointer is NULL fails, so senders
// point every text at something (an empty text at least). Decoding
// allocates every string and array; the freeing pass of the same routine
// (xdr_free, or ost_xdr_free below) releases them and leaves the record
// zeroed of pointers; the record itself belongs to its caller.
//
// Bounds: a message never exceeds OST_XDR_MAX bytes, so every text and
// array without a bound of its own is bounded by what fits in one message.
// A hostile count or length is refused before anything is allocated for it.
//
// Every routine is reentrant; a record must not be coded from two threads
// at once.
#ifndef KORVANE_PLUGIN_MESSAGES_OST_XDR_H_
#define KORVANE_PLUGIN_MESSAGES_OST_XDR_H_

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

// Largest XDR message (header and body) carried by one exchange.
inline constexpr u_int OST_XDR_MAX = 4096;

// Message identifiers, 0x20000000 + n.
enum ost_message : uint32_t {
  // Message numbers run without a gap from this base, so a value minus the base gives the number
  // n: OST_OPEN_SERVER - OST_MESSAGE_BASE is 2.
  OST_MESSAGE_BASE = 0x20000000u,
  OST_NO_OP = 0x20000001u,
  OST_OPEN_SERVER = 0x20000002u,
  OST_CLOSE_SERVER = 0x20000003u,
  OST_GET_SERVER_PROP = 0x20000004u,
  OST_GET_SERVER_PROP_BYNAME = 0x20000005u,
  OST_AUTHENTICATE_CLIENT = 0x20000006u,
  OST_OPEN_LSU_LIST = 0x20000007u,
  OST_CLOSE_LSU_LIST = 0x20000008u,
  OST_LIST_LSU = 0x20000009u,
  OST_GET_LSU_PROP_BYNAME = 0x2000000Au,
  OST_COPY_EXTENT = 0x2000000Bu,
  OST_LABEL_LSU = 0x2000000Cu,
  OST_CREATE_IMAGE = 0x2000000Du,
  OST_DELETE_IMAGE = 0x2000000Eu,
  OST_OPEN_IMAGE = 0x2000000Fu,
  OST_CLOSE_IMAGE = 0x20000010u,
  OST_RESERVE_LSUSPACE = 0x20000011u,
  OST_WRITE_IMAGE = 0x20000012u,
  OST_GET_IMAGE_PROP = 0x20000013u,
  OST_GET_IMAGE_PROP_BYNAME = 0x20000014u,
  OST_OPEN_IMAGE_LIST = 0x20000015u,
  OST_CLOSE_IMAGE_LIST = 0x20000016u,
  OST_LIST_IMAGE = 0x20000017u,
  OST_GET_VERSION = 0x20000018u,
  OST_CREATE_IMAGE_V2 = 0x20000019u,
  OST_OPEN_IMAGE_V2 = 0x2000001Au,
  OST_CONFIG_GET_AUTH_ATTR = 0x2000001Bu,
  OST_MIVO_SET_EXTENT = 0x2000001Cu,
  OST_MIVO_GET_EXTENT = 0x2000001Du,
  OST_MIVO_HOLD_TAG = 0x2000001Eu,
  OST_MIVO_DROP_TAG = 0x2000001Fu,
  OST_CREATE_IMAGE_V3 = 0x20000020u,
  OST_OPEN_IMAGE_V3 = 0x20000021u,
  OST_GET_SERVER_CONFIG = 0x20000022u,
  OST_INCLUDE_IN_IMAGE = 0x20000023u,
  OST_GET_STATUS_INFO = 0x20000024u,
  OST_LSU_REPL_PROP_OPEN_V11 = 0x20000025u,
  OST_LSU_REPL_PROP_LIST_V11 = 0x20000026u,
  OST_LSU_REPL_PROP_CLOSE_V11 = 0x20000027u,
  OST_ASYNC_COPY_IMAGE_V11 = 0x20000028u,
  OST_ASYNC_CANCEL_V11 = 0x20000029u,
  OST_ASYNC_WAIT_V11 = 0x2000002Au,
  OST_GET_LSU_PROP_BYNAME_V11 = 0x2000002Bu,
  OST_GET_EVENT = 0x2000002Cu,
  OST_GET_EVENT_PAYLOAD = 0x2000002Du,
  OST_DELETE_EVENT = 0x2000002Eu,
  OST_ADD_DETACHED_EVENT = 0x2000002Fu,
  OST_ADD_DETACHED_EVENT_CONTD = 0x20000030u,
  OST_LSU_AUTOREP_REGISTER = 0x20000031u,
  OST_TRANSLATE_REP_IPADDR = 0x20000032u,
  OST_MIVO_SET_EXTENT_V2 = 0x20000033u,
  OST_ADMIN_ALERT = 0x20000034u,
  OST_MIVO_SET_EXTENT_V3 = 0x20000035u,
  OST_OPEN_FILE = 0x20000036u,
  OST_CLOSE_FILE = 0x20000037u,
  OST_DM_PORT = 0x20000038u,
  OST_CHECK_SPACE = 0x20000039u,
  // Numbers 58 to 72 are placeholders. Their names count in decimal while the values are
  // hexadecimal, so 58 is 0x3A. They keep the numbering unbroken up to OST_USER_AGENT, which is 73
  // or 0x49. Since each value is written out, renaming one of them moves no other message on the
  // wire.
  OST_UNUSED_58 = 0x2000003Au,
  OST_UNUSED_59 = 0x2000003Bu,
  OST_UNUSED_60 = 0x2000003Cu,
  OST_UNUSED_61 = 0x2000003Du,
  OST_UNUSED_62 = 0x2000003Eu,
  OST_UNUSED_63 = 0x2000003Fu,
  OST_UNUSED_64 = 0x20000040u,
  OST_UNUSED_65 = 0x20000041u,
  OST_UNUSED_66 = 0x20000042u,
  OST_UNUSED_67 = 0x20000043u,
  OST_UNUSED_68 = 0x20000044u,
  OST_UNUSED_69 = 0x20000045u,
  OST_UNUSED_70 = 0x20000046u,
  OST_UNUSED_71 = 0x20000047u,
  OST_UNUSED_72 = 0x20000048u,
  OST_USER_AGENT = 0x20000049u,
  OST_INTERFACES = 0x2000004Au,
  OST_IDENTITY = 0x2000004Bu,
  OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME = 0x2000004Cu,
  OST_GET_IMAGE_WORM_PROP_BYNAME = 0x2000004Du,
  OST_GET_IMAGE_WORM_PROP = 0x2000004Eu,
  OST_GET_LSU_WORM_PROP_BYNAME = 0x2000004Fu,
  OST_SET_IMAGE_WORM_PROP_BYNAME = 0x20000050u,
  OST_SET_IMAGE_WORM_PROP = 0x20000051u,
  // One past the last message: 0x52 is 82, so the numbers in use run from 1 to 81. A message
  // appended here would take this value and push the end up by one.
  OST_MESSAGE_END = 0x20000052u,
};

// The header's status word: 0, or an appliance status 0x21E00000 + k.
enum ost_sts_error : uint32_t {
  // The single named status. The enum has a fixed 32-bit underlying type, so an appliance status
  // without an enumerator, such as 0x21E00005, can still be cast to it and keeps its value.
  OST_STS_OK = 0,
};

// Header `kind`.
enum { OST_KIND_REQUEST = 0, OST_KIND_REPLY = 1 };

// The routine type of the handler tables: codes one record in the stream's
// direction; TRUE on success.
typedef bool_t (*ost_xdrproc_t)(XDR*, void*);

// The routine of record type T with its own signature, as a table routine:
// OST_XDR(ost_status_reply) codes an ost_status_reply through
// xdr_ost_status_reply.
template <class T, bool_t (*F)(XDR*, T*)>
bool_t ost_xdr_thunk(XDR* xdrs, void* record) {
  // F is a template argument, so each record type gets a function of its own with exactly the
  // table's signature, and no routine is called through a pointer of a different function type.
  // The void pointer carries no type check: a record that is not really a T would be read and
  // written as one.
  return F(xdrs, static_cast<T*>(record));
}
// The routine's name is made by pasting xdr_ in front of T, so T must be a single bare identifier;
// a qualified name or a typedef without a matching xdr_ routine does not compile. The result is a
// constant function pointer that fits a handler table row.
#define OST_XDR(T) (&ost_xdr_thunk<T, xdr_##T>)

// Runs `proc` over `record` in freeing mode: releases what decoding
// allocated inside it and clears those pointers. The record itself stays.
void ost_xdr_free(ost_xdrproc_t proc, void* record);

// ---- Header (36 bytes on the wire).
struct ost_header {
  // On the wire the fields start at bytes 0, 8, 16, 20, 24 and 32, which gives 36 in total. Where
  // uint64_t is aligned to 8 bytes the structure itself occupies 40, and its integers are in host
  // order, so the header has to pass through its routine and cannot be copied as raw memory.
  uint64_t sequence;     // request number of the connection; MI sends 0
  uint64_t timestamp;    // seconds since 1970
  int32_t kind;          // OST_KIND_*
  ost_message message;   // a reply repeats the request's
  uint64_t reserved;     // 0 when sent
  ost_sts_error status;  // non-zero: no body follows
};
// Header and body share the one limit of OST_XDR_MAX, so 4096 - 36 = 4060 bytes remain for the
// body, with length words and padding counted in.
bool_t xdr_ost_header(XDR* xdrs, ost_header* h);

// ---- Shared records.
struct ost_auth_credential {
  // The discriminant says which arm of the union is live, in the freeing pass as well as in
  // coding. It must be set before encoding and left as decoded until the record is freed;
  // otherwise the digest arm's bytes could be taken for the text arm's second pointer, or a text
  // be left behind.
  int32_t kind;  // 0 name and text, 1 user and digest
  union {
    struct {
      char* cred_name;
      char* cred_text;
    } text;
    struct {
      char* user;
      // Fixed-size bytes, so no length precedes them on the wire, and 16 is already a multiple of
      // 4, so no padding follows. With the user "ab" the whole credential takes 4 + 8 + 16 = 28
      // bytes.
      unsigned char digest[16];
    } digest;
  } u;
};
bool_t xdr_ost_auth_credential(XDR* xdrs, ost_auth_credential* c);

enum { OST_AUTH_ATTR_SIZE = 64 };
struct ost_auth_attr {
  // Kind 0 codes as this word alone, 4 bytes, and kind 1 as the word and the 64 attribute bytes,
  // 68 in all. What follows the attribute in a reply therefore has no fixed offset.
  int32_t kind;  // 0 nothing, 1 attr
  unsigned char attr[OST_AUTH_ATTR_SIZE];
};
bool_t xdr_ost_auth_attr(XDR* xdrs, ost_auth_attr* a);

enum { OST_CAPABILITY_WORDS = 65, OST_SERVER_SWITCHES = 8 };
// Between the two texts lie 3 + 65 + 8 = 76 words, or 304 bytes, whose number never varies; with
// both texts empty the record takes 312 bytes. Changing either array size changes the wire form
// for both ends, because no count is sent.
struct ost_server_info {
  char* server_name;
  uint32_t srv_word1;
  uint32_t max_connections;
  uint32_t srv_word3;
  uint32_t capabilities[OST_CAPABILITY_WORDS];
  // Each switch fills a whole 4-byte item on the wire, so eight of them take 32 bytes and not
  // eight.
  int32_t srv_switches[OST_SERVER_SWITCHES];
  char* srv_text;
};
// Fields 2 to 5 go through the stream's inline block when it offers one.
bool_t xdr_ost_server_info(XDR* xdrs, ost_server_info* s);

// Four texts, four words and three 8-byte values: with empty texts that is 16 + 16 + 24 = 56
// bytes, the least this record can take.
struct ost_lsu_def {
  char* lsu_name;
  uint32_t lsu_word1;
  uint32_t lsu_word2;
  // A bound on a text counts its characters without the terminating NUL, which is not sent, so a
  // buffer for the longest text here needs 1025 bytes.
  char* lsu_text1024;  // at most 1024 bytes
  char* lsu_text2048;
  uint32_t lsu_word3;
  uint32_t lsu_word4;
  uint64_t lsu_value1;
  uint64_t lsu_value2;
  uint64_t lsu_value3;
  char* lsu_text64;  // at most 64 bytes
};
// Decode into a zeroed definition. The XDR string routine allocates when the pointer is NULL and
// otherwise writes into the buffer it is given, so a leftover or uninitialized pointer would be
// written through.
bool_t xdr_ost_lsu_def(XDR* xdrs, ost_lsu_def* d);

// The nested definition adds no bytes of its own; the two words simply follow it, 64 bytes at
// least instead of 56. Within ost_lsu_info_v11 they come before `capacity`, so the V11 form is not
// the older one with a longer tail, and a reader of the wrong form would take them for the first
// half of the statistics.
struct ost_lsu_def_v11 {
  ost_lsu_def def;
  uint32_t lsu_word5;
  uint32_t lsu_word6;
};
bool_t xdr_ost_lsu_def_v11(XDR* xdrs, ost_lsu_def_v11* d);

struct ost_lsu_info {
  char* lsu_server;
  ost_lsu_def lsu_def;
  uint64_t capacity;
  uint64_t lsu_stat1;
  uint64_t used;
  uint64_t lsu_stat3;
  uint64_t lsu_stat4;
};
bool_t xdr_ost_lsu_info(XDR* xdrs, ost_lsu_info* i);

struct ost_lsu_info_v11 {
  char* lsu_server;
  ost_lsu_def_v11 lsu_def;
  uint64_t capacity;
  uint64_t lsu_stat1;
  uint64_t used;
  uint64_t lsu_stat3;
  uint64_t lsu_stat4;
};
bool_t xdr_ost_lsu_info_v11(XDR* xdrs, ost_lsu_info_v11* i);

// Held by value inside many requests and replies, so the freeing pass of the enclosing record
// reaches these five texts too. With all of them empty the definition still takes 5 * 4 + 2 * 4 =
// 28 bytes.
struct ost_image_def {
  char* basename;
  char* img_date;
  char* img_text32;
  char* img_text1024;
  uint32_t img_word;
  uint32_t img_flags;
  char* img_text16;
};
bool_t xdr_ost_image_def(XDR* xdrs, ost_image_def* d);

struct ost_app_field {
  char* app_text512a;
  uint32_t app_word1;
  uint32_t app_word2;
};
// The nested field record goes first and is flattened on the wire: one text and two words, then
// this structure's own words and its two closing texts.
struct ost_image_app_info {
  ost_app_field field;
  uint32_t app_word3;
  int32_t app_kind;
  uint32_t app_word4;
  uint32_t app_word5;
  char* app_text512b;
  char* app_text1024;
};
struct ost_image_app {
  char* app_name;
  char* app_text32;
  ost_image_app_info info;
};
// The plain definition comes first and the application part after it, ten texts in all, and every
// one needs a valid pointer before encoding. The least size is 28 + 44 = 72 bytes.
struct ost_image_def_ext {
  ost_image_def def;
  ost_image_app app;
};
bool_t xdr_ost_image_def_ext(XDR* xdrs, ost_image_def_ext* d);

struct ost_image_info {
  ost_image_def def;
  char* info_text512;
  char* info_text1024;
  uint64_t size;
  uint64_t info_value;
  uint32_t info_flags;
  uint32_t info_word2;
};
bool_t xdr_ost_image_info(XDR* xdrs, ost_image_info* i);

// Close to ost_image_info but not interchangeable with it: an 8-byte value precedes the
// definition, and the definition is the extended one. The least size is 8 + 72 + 8 + 16 + 8 = 112
// bytes.
struct ost_event_image {
  uint64_t info_prefix;
  ost_image_def_ext def;
  char* info_text512;
  char* info_text1024;
  uint64_t size;
  uint64_t info_value;
  uint32_t info_flags;
  uint32_t info_word2;
};
bool_t xdr_ost_event_image(XDR* xdrs, ost_event_image* i);

struct ost_aio_status {
  uint64_t aio_bytes_transferred;
  uint32_t aio_error;
};
bool_t xdr_ost_aio_status(XDR* xdrs, ost_aio_status* a);

// The values are signed 8-byte integers, so a negative one travels in two's complement: -2 is
// FFFFFFFF FFFFFFFE. The flags take 8 bytes here but 4 in ost_lsu_worm_prop, which is why the two
// records cannot share a routine.
struct ost_image_worm_prop {
  int64_t worm_flags;
  int64_t existence_interval;
  int64_t immutable_interval;
  int64_t indelible_end_interval;
  char* worm_text;
};
bool_t xdr_ost_image_worm_prop(XDR* xdrs, ost_image_worm_prop* w);

struct ost_lsu_worm_prop {
  uint32_t worm_flags;
  int64_t indelible_minimum_interval;
  int64_t indelible_maximum_interval;
  char* user_info;
};
bool_t xdr_ost_lsu_worm_prop(XDR* xdrs, ost_lsu_worm_prop* w);

enum { OST_REPL_SOURCE = 1, OST_REPL_TARGET = 2 };
struct ost_lsu_repl_prop {
  char* partner_server;
  char* partner_lsu;
  int32_t repl_type;
};
bool_t xdr_ost_lsu_repl_prop(XDR* xdrs, ost_lsu_repl_prop* p);

// ---- Event records.
struct ost_event_server {
  uint64_t payload_value;
  ost_server_info info;
};
struct ost_event_images {
  char* payload_name;
  uint64_t total_fragments;
  // The count goes first, then that many images. The freeing pass walks the same count to release
  // the texts of each image before the array itself, so images_len must stay as decoded; lowering
  // it would leak the texts of the images cut off. A count of zero decodes with the pointer left
  // NULL.
  struct {
    u_int images_len;
    ost_event_image* images_val;
  } images;
};
struct ost_event_payload {
  int32_t payload_kind;  // 0 server, 1 images
  union {
    ost_event_server server;
    ost_event_images images;
  } u;
};
bool_t xdr_ost_event_payload(XDR* xdrs, ost_event_payload* p);

enum { OST_EVENT_TEXT_MAX = 2048 };
// Kinds 3 and 4 share one arm with the same layout, so after decoding detail_kind is the one thing
// that tells them apart. Encoding refuses a kind outside 1 to 5, such as 0 or 6, so a merely
// zeroed detail cannot be sent.
struct ost_event_detail {
  int32_t detail_kind;  // 1 to 5
  union {
    struct {
      char* d_name;
      uint64_t d_value;
      int32_t d_code;
      char* d_text;
    } d1;
    struct {
      uint64_t d_value;
      ost_lsu_info lsu;
      char* d_text;
    } d2;
    struct {  // kinds 3 and 4
      int32_t d_code;
      char* d_name;
      char* d_text;
    } d34;
    struct {
      uint64_t d_value;
      ost_event_image image;
      char* d_text;
    } d5;
  } u;
};
bool_t xdr_ost_event_detail(XDR* xdrs, ost_event_detail* d);

struct ost_event_summary {
  uint64_t payload_length;
  int32_t payload_type;
  int32_t payload_word;
};
// The kind decides whether the event carries its detail here or just the 16-byte summary with the
// length and type of its payload. An inline detail has a discriminant of its own, so two kind
// words follow one another on the wire.
struct ost_event_body {
  int32_t body_kind;  // 0 detached summary, 1 inline detail
  union {
    ost_event_summary summary;
    ost_event_detail detail;
  } u;
};
bool_t xdr_ost_event_body(XDR* xdrs, ost_event_body* b);

// An event has two numbers that are not interchangeable: the payload and delete requests name it
// by evseqno, whereas ost_add_detached_event_contd_req continues it by event_id.
struct ost_event {
  uint64_t event_id;
  uint64_t event_seqno;
  char* event_server_name;
  uint64_t event_word;
  ost_event_body body;
};
bool_t xdr_ost_event(XDR* xdrs, ost_event* e);

// ---- Generic replies.
struct ost_status_reply {
  int32_t status;
};
bool_t xdr_ost_status_reply(XDR* xdrs, ost_status_reply* r);
// Twelve bytes on the wire, with the value directly behind the status: 21E00002 11223344 55667788.
// Any gap that the compiler leaves between the two members is not sent.
struct ost_value_reply {
  int32_t status;
  uint64_t value;
};
bool_t xdr_ost_value_reply(XDR* xdrs, ost_value_reply* r);

// ---- Message records, by message.
struct ost_noop_req {
  int32_t noop;
};
struct ost_noop_rep {
  int32_t status;
};  // enum ost_sts_error
bool_t xdr_ost_noop_req(XDR*, ost_noop_req*);
bool_t xdr_ost_noop_rep(XDR*, ost_noop_rep*);

struct ost_open_server_req {
  char* server_name;
  int32_t open_kind;
};
// The status comes last here, after a union of varying size: at byte 4 for kind 0 and at byte 68
// for kind 1. It can be read only once the attribute has been decoded.
struct ost_open_server_rep {
  ost_auth_attr auth;
  int32_t status;
};
bool_t xdr_ost_open_server_req(XDR*, ost_open_server_req*);
bool_t xdr_ost_open_server_rep(XDR*, ost_open_server_rep*);

struct ost_get_server_prop_rep {
  int32_t status;
  ost_server_info info;
};
bool_t xdr_ost_get_server_prop_rep(XDR*, ost_get_server_prop_rep*);

struct ost_server_name_req {
  char* server_name;
};  // also GET_SERVER_CONFIG
bool_t xdr_ost_server_name_req(XDR*, ost_server_name_req*);
// Same two members as ost_get_server_prop_rep in the opposite order, so the routines cannot be
// swapped. The server information precedes the status, so a reply that reports an error must still
// have both of its texts pointing at something.
struct ost_get_server_prop_byname_rep {
  ost_server_info info;
  int32_t status;
};
bool_t xdr_ost_get_server_prop_byname_rep(XDR*, ost_get_server_prop_byname_rep*);

// The full definition travels whatever all_lsus says, so its four texts must be set even when no
// particular LSU is meant. An unfilled one makes a request of 56 + 4 = 60 bytes.
struct ost_open_lsu_list_req {
  ost_lsu_def lsu_def;
  int32_t all_lsus;
};
bool_t xdr_ost_open_lsu_list_req(XDR*, ost_open_lsu_list_req*);

struct ost_lsulist_handle_req {
  uint64_t lsulist_handle;
};
bool_t xdr_ost_lsulist_handle_req(XDR*, ost_lsulist_handle_req*);
struct ost_lsu_info_rep {
  int32_t status;
  ost_lsu_info lsu;
};
bool_t xdr_ost_lsu_info_rep(XDR*, ost_lsu_info_rep*);

struct ost_lsu_name_req {
  char* lsu_name;
};
bool_t xdr_ost_lsu_name_req(XDR*, ost_lsu_name_req*);

// Separate bits for cx_flags: a copy that is both the first from its source and the first into its
// target carries 0x1 | 0x2 = 0x3.
enum { OST_CX_FIRST_FROM_SOURCE = 0x1, OST_CX_FIRST_INTO_TARGET = 0x2 };
// The fixed part takes 56 bytes with the four length words included, so the four target texts
// share 4060 - 56 = 4004 bytes, padding included. A target without a replication address needs an
// empty text there, not NULL.
struct ost_copy_extent_req {
  uint64_t image_id;
  uint64_t source_offset;
  uint64_t length;
  char* target_server;
  char* target_replication_address;
  char* target_lsu;
  char* target_file_name;
  uint64_t target_offset;
  int32_t cx_flags;
  uint32_t cx_timeout;
};
bool_t xdr_ost_copy_extent_req(XDR*, ost_copy_extent_req*);

enum { OST_LSU_LABEL_MAX = 64 };
// The label's limit is checked when encoding as well: 64 characters pass and 65 make the routine
// fail, so an overlong label does not leave the sender.
struct ost_label_lsu_req {
  char* lsu_name;
  char* lsu_label;
};
bool_t xdr_ost_label_lsu_req(XDR*, ost_label_lsu_req*);

// Creating, deleting and opening an image use the same shape: a name, a definition and one word.
// Nothing in the body tells them apart, so the header's message number must select the routine and
// the meaning of the last word.
struct ost_create_image_req {
  char* lsu_name;
  ost_image_def def;
  int32_t create_flags;
};
bool_t xdr_ost_create_image_req(XDR*, ost_create_image_req*);
struct ost_delete_image_req {
  char* lsu_name;
  ost_image_def def;
  int32_t delete_arg;
};
bool_t xdr_ost_delete_image_req(XDR*, ost_delete_image_req*);
enum { OST_MODE_READ = 1, OST_MODE_WRITE = 2 };
struct ost_open_image_req {
  char* lsu_name;
  ost_image_def def;
  int32_t mode;
};
bool_t xdr_ost_open_image_req(XDR*, ost_open_image_req*);
struct ost_close_image_req {
  uint64_t image_id;
  int32_t complete;
};
bool_t xdr_ost_close_image_req(XDR*, ost_close_image_req*);
struct ost_image_bytes_req {
  uint64_t image_id;
  uint64_t bytes;
};  // RESERVE, WRITE
bool_t xdr_ost_image_bytes_req(XDR*, ost_image_bytes_req*);
struct ost_image_id_req {
  uint64_t image_id;
};  // GET_IMAGE_PROP, GET_IMAGE_WORM_PROP
bool_t xdr_ost_image_id_req(XDR*, ost_image_id_req*);
struct ost_image_info_rep {
  int32_t status;
  ost_image_info info;
};
bool_t xdr_ost_image_info_rep(XDR*, ost_image_info_rep*);
struct ost_image_byname_req {
  char* lsu_name;
  ost_image_def def;
};
bool_t xdr_ost_image_byname_req(XDR*, ost_image_byname_req*);
struct ost_open_image_list_req {
  char* lsu_name;
  int32_t type;
};
bool_t xdr_ost_open_image_list_req(XDR*, ost_open_image_list_req*);
struct ost_image_list_handle_req {
  uint64_t image_list_handle;
};
bool_t xdr_ost_image_list_handle_req(XDR*, ost_image_list_handle_req*);
struct ost_list_image_rep {
  int32_t status;
  ost_image_def def;
};
bool_t xdr_ost_list_image_rep(XDR*, ost_list_image_rep*);

struct ost_get_version_req {
  char* version_text;
  int32_t min_version;
  int32_t max_version;
  int32_t operating_version;
};
bool_t xdr_ost_get_version_req(XDR*, ost_get_version_req*);
// `versions`: MI protocol version in the high, OST version in the low 16 bits.
struct ost_get_version_rep {
  int32_t status;
  // For example, MI version 3 with OST version 11 is 3 << 16 | 11 = 0x0003000B. The field is
  // signed, so shift it as a uint32_t to keep a large high half from spreading its sign bit.
  int32_t versions;
};
bool_t xdr_ost_get_version_rep(XDR*, ost_get_version_rep*);

// Sixteen bytes on the wire; ost_image_v3_rep appends reply_flags and takes 20. Neither reply says
// which form it is, so the receiver must choose by the message it sent.
struct ost_image_v2_rep {
  int32_t status;
  uint64_t image_id;
  int32_t dm_port;
};
bool_t xdr_ost_image_v2_rep(XDR*, ost_image_v2_rep*);

struct ost_get_auth_attr_req {
  int32_t attr_kind;
};
bool_t xdr_ost_get_auth_attr_req(XDR*, ost_get_auth_attr_req*);
struct ost_get_auth_attr_rep {
  int32_t status;
  ost_auth_attr auth;
};
bool_t xdr_ost_get_auth_attr_rep(XDR*, ost_get_auth_attr_rep*);

// The set-extent records: V1 codes the first ten fields, V2 thirteen, V3 all.
struct ost_mivo_extent {
  uint64_t image_id;
  uint64_t image_offset;
  char* tag;
  uint64_t tag_offset;
  uint64_t length;
  uint64_t virtual_tx;
  uint64_t virtual_rx;
  uint64_t actual_tx;
  uint64_t actual_rx;
  uint64_t mivo_time_ms;
};
// Each version holds the one before it as its first member, so a single filled V3 record can be
// sent in an older form by passing its inner record. With the two-character tag "ab" the forms
// take 80, 104 and 152 bytes. New fields belong at the end, since a change inside the inner record
// would alter the older messages too.
struct ost_mivo_extent_v2 {
  ost_mivo_extent ext;
  uint64_t bytes_input;
  uint64_t unique_precompressed;
  uint64_t unique_compressed;
};
struct ost_mivo_extent_v3 {
  ost_mivo_extent_v2 ext;
  uint64_t ingest_data_bytes;
  uint64_t ingest_unique_bytes;
  uint64_t ingest_synth_bytes;
  uint64_t data_extents;
  uint64_t synth_extents;
  uint64_t close_latency_ms;
};
bool_t xdr_ost_mivo_extent(XDR*, ost_mivo_extent*);
bool_t xdr_ost_mivo_extent_v2(XDR*, ost_mivo_extent_v2*);
bool_t xdr_ost_mivo_extent_v3(XDR*, ost_mivo_extent_v3*);

struct ost_mivo_get_extent_req {
  uint64_t image_id;
  uint64_t image_offset;
};
bool_t xdr_ost_mivo_get_extent_req(XDR*, ost_mivo_get_extent_req*);
struct ost_mivo_get_extent_rep {
  int32_t status;
  char* tag;
  uint64_t tag_offset;
  uint64_t length;
};
bool_t xdr_ost_mivo_get_extent_rep(XDR*, ost_mivo_get_extent_rep*);
struct ost_mivo_tag_req {
  uint64_t image_id;
  char* tag;
};  // HOLD and DROP
bool_t xdr_ost_mivo_tag_req(XDR*, ost_mivo_tag_req*);

// The first three members match ost_create_image_req, and request_flags extends them by 4 bytes at
// the end.
struct ost_create_image_v3_req {
  char* lsu_name;
  ost_image_def def;
  int32_t create_flags;
  int32_t request_flags;
};
bool_t xdr_ost_create_image_v3_req(XDR*, ost_create_image_v3_req*);
struct ost_open_image_v3_req {
  char* lsu_name;
  ost_image_def def;
  int32_t stsmode;
  int32_t request_flags;
};
bool_t xdr_ost_open_image_v3_req(XDR*, ost_open_image_v3_req*);
struct ost_image_v3_rep {
  int32_t status;
  uint64_t image_id;
  int32_t dm_port;
  int32_t reply_flags;
};
bool_t xdr_ost_image_v3_rep(XDR*, ost_image_v3_rep*);

struct ost_get_server_config_rep {
  int32_t status;
  uint64_t server_config;
  uint32_t config_word;
};
bool_t xdr_ost_get_server_config_rep(XDR*, ost_get_server_config_rep*);

struct ost_include_in_image_req {
  uint64_t source_image;
  uint64_t source_offset;
  uint64_t target_image;
  uint64_t target_offset;
  uint64_t length;
};
bool_t xdr_ost_include_in_image_req(XDR*, ost_include_in_image_req*);

struct ost_get_status_info_req {
  int32_t status_message;
};
bool_t xdr_ost_get_status_info_req(XDR*, ost_get_status_info_req*);
struct ost_get_status_info_rep {
  int32_t status;
  char* status_text;
};
bool_t xdr_ost_get_status_info_rep(XDR*, ost_get_status_info_rep*);

struct ost_lsu_repl_prop_open_req {
  char* lsu_name;
  uint32_t source_slots;
  uint32_t target_slots;
};
bool_t xdr_ost_lsu_repl_prop_open_req(XDR*, ost_lsu_repl_prop_open_req*);
// The three list handle records each hold one 8-byte value and look the same on the wire, so the
// coding cannot notice a handle that belongs to another kind of list.
struct ost_repl_list_handle_req {
  uint64_t repl_list_handle;
};
bool_t xdr_ost_repl_list_handle_req(XDR*, ost_repl_list_handle_req*);
struct ost_lsu_repl_prop_list_rep {
  int32_t status;
  ost_lsu_repl_prop prop;
};
bool_t xdr_ost_lsu_repl_prop_list_rep(XDR*, ost_lsu_repl_prop_list_rep*);

// A text has no form for "not given" on the wire, so to_lsu_absent says it in a word of its own,
// and to_lsu must point at an empty text then. Two extended definitions make this a large request:
// 164 bytes even with every text empty.
struct ost_async_copy_image_req {
  char* to_lsu;
  int32_t to_lsu_absent;
  ost_image_def_ext to_image;
  char* from_lsu;
  ost_image_def_ext from_image;
  char* imageset;
  int32_t eventflags;
};
bool_t xdr_ost_async_copy_image_req(XDR*, ost_async_copy_image_req*);
struct ost_opid_rep {
  int32_t status;
  char* opid;
};  // ASYNC_COPY, ASYNC_SET_WORM
bool_t xdr_ost_opid_rep(XDR*, ost_opid_rep*);
struct ost_async_cancel_req {
  char* opid;
};
bool_t xdr_ost_async_cancel_req(XDR*, ost_async_cancel_req*);
struct ost_async_wait_req {
  char* opid;
  int32_t wait_flags;
};
bool_t xdr_ost_async_wait_req(XDR*, ost_async_wait_req*);
struct ost_async_wait_rep {
  int32_t status;
  ost_aio_status aio;
};
bool_t xdr_ost_async_wait_rep(XDR*, ost_async_wait_rep*);
struct ost_lsu_info_v11_rep {
  int32_t status;
  ost_lsu_info_v11 lsu;
};
bool_t xdr_ost_lsu_info_v11_rep(XDR*, ost_lsu_info_v11_rep*);

struct ost_get_event_req {
  uint64_t evseqno;
  int32_t channel_flags;
  char* event_server_name;
};
bool_t xdr_ost_get_event_req(XDR*, ost_get_event_req*);
struct ost_get_event_rep {
  int32_t status;
  ost_event event;
};
bool_t xdr_ost_get_event_rep(XDR*, ost_get_event_rep*);
struct ost_get_event_payload_req {
  uint64_t evseqno;
  int32_t start_fragment;
  char* event_server_name;
};
bool_t xdr_ost_get_event_payload_req(XDR*, ost_get_event_payload_req*);
// Both payload_type and the payload's own payload_kind are sent and must be filled in. Ahead of
// the images come 28 bytes with an empty name, so at most (4060 - 28) / 112 = 36 images fit in one
// reply, and fewer once their texts are not empty.
struct ost_get_event_payload_rep {
  int32_t status;
  int32_t payload_type;
  ost_event_payload payload;
};
bool_t xdr_ost_get_event_payload_rep(XDR*, ost_get_event_payload_rep*);
struct ost_delete_event_req {
  uint64_t evseqno;
  char* event_server_name;
};
bool_t xdr_ost_delete_event_req(XDR*, ost_delete_event_req*);
struct ost_add_detached_event_req {
  char* event_server_name;
  int32_t total_fragments;
  int32_t payload_type;
  ost_event_payload payload;
  int32_t more_follows;
};
bool_t xdr_ost_add_detached_event_req(XDR*, ost_add_detached_event_req*);
// Follows ost_add_detached_event_req when a payload does not fit in one message. It names the
// event by event_id where the first request gave total_fragments, and more_follows says whether
// another part comes after it.
struct ost_add_detached_event_contd_req {
  char* event_server_name;
  uint64_t event_id;
  int32_t payload_type;
  ost_event_payload payload;
  int32_t more_follows;
};
bool_t xdr_ost_add_detached_event_contd_req(XDR*, ost_add_detached_event_contd_req*);

// All five texts are sent, so one that does not apply still has to point at an empty text. The
// least size is 5 * 4 + 4 = 24 bytes.
struct ost_lsu_autorep_register_req {
  char* autorep_text1;
  char* autorep_text2;
  char* autorep_text3;
  char* autorep_text4;
  char* autorep_text5;
  int32_t autorep_word;
};
bool_t xdr_ost_lsu_autorep_register_req(XDR*, ost_lsu_autorep_register_req*);

struct ost_translate_rep_ipaddr_req {
  char* rep_server_name;
};
bool_t xdr_ost_translate_rep_ipaddr_req(XDR*, ost_translate_rep_ipaddr_req*);
struct ost_translate_rep_ipaddr_rep {
  int32_t status;
  char* rep_address;
};
bool_t xdr_ost_translate_rep_ipaddr_rep(XDR*, ost_translate_rep_ipaddr_rep*);

// Separate bits that combine in the 64-bit alert_flags: a slow operation that also failed gives
// 0x1 | 0x4 = 0x5.
enum {
  OST_ALERT_SLOW = 0x1,
  OST_ALERT_INCLUDE = 0x2,
  OST_ALERT_FAILURE = 0x4,
  OST_ALERT_LIMIT = 0x8,
};
struct ost_admin_alert_req {
  uint64_t image_id;
  uint64_t pid;
  uint64_t seconds;
  char* alert_text;
  uint64_t alert_flags;
};
bool_t xdr_ost_admin_alert_req(XDR*, ost_admin_alert_req*);

struct ost_async_set_image_worm_prop_byname_req {
  char* lsu_name;
  ost_image_def def;
  char* imageset;
  uint64_t worm_flags;
  int64_t worm_interval;
  int32_t worm_word;
};
bool_t xdr_ost_async_set_image_worm_prop_byname_req(XDR*,
                                                    ost_async_set_image_worm_prop_byname_req*);
struct ost_image_worm_prop_rep {
  int32_t status;
  ost_image_worm_prop worm;
};
bool_t xdr_ost_image_worm_prop_rep(XDR*, ost_image_worm_prop_rep*);
struct ost_lsu_worm_prop_rep {
  int32_t status;
  ost_lsu_worm_prop worm;
};
bool_t xdr_ost_lsu_worm_prop_rep(XDR*, ost_lsu_worm_prop_rep*);
// The flags are unsigned here and signed in ost_image_worm_prop, yet both take the same 8 bytes,
// so a bit pattern survives being set and read back. The interval is signed.
struct ost_set_image_worm_prop_byname_req {
  char* lsu_name;
  ost_image_def def;
  uint64_t worm_flags;
  int64_t worm_interval;
};
bool_t xdr_ost_set_image_worm_prop_byname_req(XDR*, ost_set_image_worm_prop_byname_req*);
struct ost_set_image_worm_prop_req {
  uint64_t image_id;
  uint64_t worm_flags;
  int64_t worm_interval;
};
bool_t xdr_ost_set_image_worm_prop_req(XDR*, ost_set_image_worm_prop_req*);

// ---- Buffers of the message forms (image definitions). Each allocation
// returns 0, or -1 after freeing what it had allocated; each free releases
// only the buffers that are set and clears their pointers.
int ostAllocImageDef(ost_image_def* d);
// Meant for buffers from ostAllocImageDef. A definition whose texts point at literals or at
// another owner's strings must not be passed here. Because the pointers are cleared, a second call
// finds nothing to release.
void ostFreeImageDef(ost_image_def* d);
int ostAllocImageDefExt(ost_image_def_ext* d);
void ostFreeImageDefExt(ost_image_def_ext* d);
// The buffers come zero-filled, so a definition that is allocated but not filled in encodes as
// four empty texts, 56 bytes in all. A caller writing into them must leave room for the NUL.
int ostAllocLsuDef(ost_lsu_def* d);
void ostFreeLsuDef(ost_lsu_def* d);

#endif  // KORVANE_PLUGIN_MESSAGES_OST_XDR_H_
