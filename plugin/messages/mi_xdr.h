// The wire form of the MI messages that only the MI table has (the other
// MI messages use the OST records of ost_xdr.h), and the MI header.
//
// The same rules as ost_xdr.h: plain records in wire order, texts and
// arrays allocated by decoding and released by the freeing pass, every
// unbounded text or array bounded by the size of one message.
#ifndef KORVANE_PLUGIN_MESSAGES_MI_XDR_H_
#define KORVANE_PLUGIN_MESSAGES_MI_XDR_H_

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

#include "plugin/messages/ost_xdr.h"

// The MI header has the OST header's fields and bytes; its status is coded
// as an int.
typedef ost_header mi_header;
bool_t xdr_mi_header(XDR* xdrs, mi_header* h);

struct mi_name_or_id {
  bool_t is_id;  // FALSE: name, TRUE: id
  union {
    char* name;
    uint64_t id;
  } u;
};
bool_t xdr_mi_name_or_id(XDR*, mi_name_or_id*);

struct mi_range {
  int64_t range_a;
  int64_t range_b;
};
bool_t xdr_mi_range(XDR*, mi_range*);

struct mi_stats {
  uint64_t st1;
  uint64_t st2;
  uint32_t st3, st4, st5, st6;  // one inline block of 16 bytes when offered
  uint64_t st7;
  uint64_t st8;
  mi_range r1, r2, r3;
  uint32_t st9;
  uint64_t st10;
};
bool_t xdr_mi_stats(XDR*, mi_stats*);

struct mi_named_stats {
  char* name;
  mi_stats stats;
};
bool_t xdr_mi_named_stats(XDR*, mi_named_stats*);

struct mi_interface {
  char* address;  // an interface address of the appliance
  uint64_t if_a;
  uint64_t if_b;
};
bool_t xdr_mi_interface(XDR*, mi_interface*);

struct mi_open_file_req {
  uint32_t file_word;
  char* file_text;
};
struct mi_open_file_rep {
  int32_t status;
  uint32_t file_reply_word;
  uint64_t file_value;
};
struct mi_close_file_req {
  uint32_t file_word;
  uint64_t file_value;
};
struct mi_close_file_rep {
  int32_t status;
  uint32_t file_reply_word;
};
struct mi_dm_port_req {
  uint32_t dm_word;
};
struct mi_dm_port_rep {
  int32_t status;
  int32_t dm_port;
};
struct mi_check_space_req {
  uint32_t space_word;
  uint64_t image_id;
};
struct mi_check_space_rep {
  int32_t status;
  uint32_t space_result;
};
struct mi_unused58_req {
  char* u58_text;
  uint32_t u58_a, u58_b, u58_c;
};
struct mi_text_req {
  char* text;
};  // UNUSED_59, _60, _64, _71, _72
struct mi_unused61_req {
  char* u61_text_a;
  char* u61_text_b;
};
struct mi_unused62_req {
  mi_name_or_id target;
};
struct mi_unused62_rep {
  int32_t status;
  mi_stats stats;
};
struct mi_unused63_req {
  mi_name_or_id target;
  bool_t u63_switch1, u63_switch2, u63_switch3, u63_switch4, u63_switch5;
  uint32_t u63_a, u63_b, u63_c;  // with the switches, one 32-byte inline block
  mi_range u63_range1;
  mi_range u63_range2;
};
struct mi_unused64_rep {
  int32_t status;
  uint64_t u64_value;
};
struct mi_unused65_req {
  uint64_t u65_value;
};
struct mi_unused66_req {
  uint64_t u66_a;
  uint64_t u66_b;
  uint32_t u66_c;
};
struct mi_unused66_rep {
  int32_t status;
  uint64_t u66_value;
  struct {
    u_int entries_len;
    mi_named_stats* entries_val;
  } entries;
};
struct mi_unused67_req {
  mi_name_or_id target;
  uint64_t u67_value;
};
struct mi_unused68_req {
  uint64_t u68_value;
  bool_t u68_switch;
};
struct mi_unused69_req {
  uint32_t file_word;
  char* file_text;
  uint32_t u69_a, u69_b, u69_c;
};
struct mi_unused70_req {
  char* u70_text_a;
  char* u70_text_b;
  uint32_t u70_a;
  uint32_t u70_b;
};
struct mi_unused71_rep {
  int32_t status;
  char* u71_reply_text;
};
struct mi_unused72_rep {
  int32_t status;
  uint64_t u72_count[11];
};  // count1..11
struct mi_user_agent_req {
  char* user_agent;
  char* host_name;
  char* server_name;
};
struct mi_server_id {
  u_int server_id_len;
  char* server_id_val;
};
struct mi_interfaces_rep {
  int32_t status;
  struct {
    u_int interfaces_len;
    mi_interface* interfaces_val;
  } interfaces;
  mi_server_id server_id;
};
struct mi_identity_rep {
  int32_t status;
  mi_server_id server_id;
};

bool_t xdr_mi_open_file_req(XDR*, mi_open_file_req*);
bool_t xdr_mi_open_file_rep(XDR*, mi_open_file_rep*);
bool_t xdr_mi_close_file_req(XDR*, mi_close_file_req*);
bool_t xdr_mi_close_file_rep(XDR*, mi_close_file_rep*);
bool_t xdr_mi_dm_port_req(XDR*, mi_dm_port_req*);
bool_t xdr_mi_dm_port_rep(XDR*, mi_dm_port_rep*);
bool_t xdr_mi_check_space_req(XDR*, mi_check_space_req*);
bool_t xdr_mi_check_space_rep(XDR*, mi_check_space_rep*);
bool_t xdr_mi_unused58_req(XDR*, mi_unused58_req*);
bool_t xdr_mi_text_req(XDR*, mi_text_req*);
bool_t xdr_mi_unused61_req(XDR*, mi_unused61_req*);
bool_t xdr_mi_unused62_req(XDR*, mi_unused62_req*);
bool_t xdr_mi_unused62_rep(XDR*, mi_unused62_rep*);
bool_t xdr_mi_unused63_req(XDR*, mi_unused63_req*);
bool_t xdr_mi_unused64_rep(XDR*, mi_unused64_rep*);
bool_t xdr_mi_unused65_req(XDR*, mi_unused65_req*);
bool_t xdr_mi_unused66_req(XDR*, mi_unused66_req*);
bool_t xdr_mi_unused66_rep(XDR*, mi_unused66_rep*);
bool_t xdr_mi_unused67_req(XDR*, mi_unused67_req*);
bool_t xdr_mi_unused68_req(XDR*, mi_unused68_req*);
bool_t xdr_mi_unused69_req(XDR*, mi_unused69_req*);
bool_t xdr_mi_unused70_req(XDR*, mi_unused70_req*);
bool_t xdr_mi_unused71_rep(XDR*, mi_unused71_rep*);
bool_t xdr_mi_unused72_rep(XDR*, mi_unused72_rep*);
bool_t xdr_mi_user_agent_req(XDR*, mi_user_agent_req*);
bool_t xdr_mi_interfaces_rep(XDR*, mi_interfaces_rep*);
bool_t xdr_mi_identity_rep(XDR*, mi_identity_rep*);

#endif  // KORVANE_PLUGIN_MESSAGES_MI_XDR_H_
