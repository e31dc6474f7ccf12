// The request and reply records of every OST message, by identifier, for
// building handler tables (the OST table and the MI table share them).
// Internal to the message modules.
#ifndef KORVANE_PLUGIN_MESSAGES_OST_ROWS_H_
#define KORVANE_PLUGIN_MESSAGES_OST_ROWS_H_

#include "plugin/messages/ost_msg.h"
#include "plugin/messages/ost_xdr.h"

namespace ost_rows {

// Ties a message id to the routine and in-memory size of its request and of its reply. It holds
// just what depends on the message; the version and the gate are added by row(), so tables with
// different gating can share one list. Several ids may name the same record, as the many messages
// answered by ost_status_reply do.
struct record_def {
  // The search key of row(). It should occur once in the list, because a second entry with the
  // same id would never be reached.
  ost_message msg;
  // Null when the message carries no request, as for OST_CLOSE_SERVER and OST_GET_SERVER_PROP;
  // request_size is then 0.
  ost_xdrproc_t request_xdr;
  // Size of the C++ struct, not of its encoding: a text counts here as one pointer, whatever its
  // length on the wire.
  int32_t request_size;
  // Set in each entry of this list, since even a message with nothing to return answers with a
  // status.
  ost_xdrproc_t reply_xdr;
  int32_t reply_size;
};

// Expands to two initialisers, the routine and the size of the same type, so the two can't drift
// apart. An entry of one id and two such pairs fills the five members of record_def in order.
#define OST_REC(T) OST_XDR(T), static_cast<int32_t>(sizeof(T))
// Fills the same two places as OST_REC, which keeps the members after it in position.
#define OST_NOREC nullptr, 0

// In the OST table's order.
inline constexpr record_def kOstRecords[] = {
    {OST_NO_OP, OST_REC(ost_noop_req), OST_REC(ost_noop_rep)},
    {OST_OPEN_SERVER, OST_REC(ost_open_server_req), OST_REC(ost_open_server_rep)},
    {OST_CLOSE_SERVER, OST_NOREC, OST_REC(ost_status_reply)},
    {OST_AUTHENTICATE_CLIENT, OST_REC(ost_auth_credential), OST_REC(ost_status_reply)},
    {OST_GET_SERVER_PROP, OST_NOREC, OST_REC(ost_get_server_prop_rep)},
    {OST_GET_SERVER_PROP_BYNAME, OST_REC(ost_server_name_req),
     OST_REC(ost_get_server_prop_byname_rep)},
    {OST_OPEN_LSU_LIST, OST_REC(ost_open_lsu_list_req), OST_REC(ost_value_reply)},
    {OST_CLOSE_LSU_LIST, OST_REC(ost_lsulist_handle_req), OST_REC(ost_status_reply)},
    {OST_LIST_LSU, OST_REC(ost_lsulist_handle_req), OST_REC(ost_lsu_info_rep)},
    {OST_GET_LSU_PROP_BYNAME, OST_REC(ost_lsu_name_req), OST_REC(ost_lsu_info_rep)},
    {OST_COPY_EXTENT, OST_REC(ost_copy_extent_req), OST_REC(ost_value_reply)},
    {OST_LABEL_LSU, OST_REC(ost_label_lsu_req), OST_REC(ost_status_reply)},
    {OST_CREATE_IMAGE, OST_REC(ost_create_image_req), OST_REC(ost_value_reply)},
    {OST_DELETE_IMAGE, OST_REC(ost_delete_image_req), OST_REC(ost_status_reply)},
    {OST_OPEN_IMAGE, OST_REC(ost_open_image_req), OST_REC(ost_value_reply)},
    {OST_CLOSE_IMAGE, OST_REC(ost_close_image_req), OST_REC(ost_status_reply)},
    {OST_RESERVE_LSUSPACE, OST_REC(ost_image_bytes_req), OST_REC(ost_status_reply)},
    {OST_WRITE_IMAGE, OST_REC(ost_image_bytes_req), OST_REC(ost_status_reply)},
    {OST_GET_IMAGE_PROP, OST_REC(ost_image_id_req), OST_REC(ost_image_info_rep)},
    {OST_GET_IMAGE_PROP_BYNAME, OST_REC(ost_image_byname_req), OST_REC(ost_image_info_rep)},
    {OST_OPEN_IMAGE_LIST, OST_REC(ost_open_image_list_req), OST_REC(ost_value_reply)},
    {OST_CLOSE_IMAGE_LIST, OST_REC(ost_image_list_handle_req), OST_REC(ost_status_reply)},
    {OST_LIST_IMAGE, OST_REC(ost_image_list_handle_req), OST_REC(ost_list_image_rep)},
    {OST_GET_VERSION, OST_REC(ost_get_version_req), OST_REC(ost_get_version_rep)},
    {OST_CREATE_IMAGE_V2, OST_REC(ost_create_image_req), OST_REC(ost_image_v2_rep)},
    {OST_OPEN_IMAGE_V2, OST_REC(ost_open_image_req), OST_REC(ost_image_v2_rep)},
    {OST_CONFIG_GET_AUTH_ATTR, OST_REC(ost_get_auth_attr_req), OST_REC(ost_get_auth_attr_rep)},
    {OST_MIVO_SET_EXTENT, OST_REC(ost_mivo_extent), OST_REC(ost_status_reply)},
    {OST_MIVO_GET_EXTENT, OST_REC(ost_mivo_get_extent_req), OST_REC(ost_mivo_get_extent_rep)},
    {OST_MIVO_HOLD_TAG, OST_REC(ost_mivo_tag_req), OST_REC(ost_status_reply)},
    {OST_MIVO_DROP_TAG, OST_REC(ost_mivo_tag_req), OST_REC(ost_status_reply)},
    {OST_CREATE_IMAGE_V3, OST_REC(ost_create_image_v3_req), OST_REC(ost_image_v3_rep)},
    {OST_OPEN_IMAGE_V3, OST_REC(ost_open_image_v3_req), OST_REC(ost_image_v3_rep)},
    {OST_GET_SERVER_CONFIG, OST_REC(ost_server_name_req), OST_REC(ost_get_server_config_rep)},
    {OST_INCLUDE_IN_IMAGE, OST_REC(ost_include_in_image_req), OST_REC(ost_value_reply)},
    {OST_GET_STATUS_INFO, OST_REC(ost_get_status_info_req), OST_REC(ost_get_status_info_rep)},
    {OST_LSU_REPL_PROP_OPEN_V11, OST_REC(ost_lsu_repl_prop_open_req), OST_REC(ost_value_reply)},
    {OST_LSU_REPL_PROP_LIST_V11, OST_REC(ost_repl_list_handle_req),
     OST_REC(ost_lsu_repl_prop_list_rep)},
    {OST_LSU_REPL_PROP_CLOSE_V11, OST_REC(ost_repl_list_handle_req), OST_REC(ost_status_reply)},
    {OST_ASYNC_COPY_IMAGE_V11, OST_REC(ost_async_copy_image_req), OST_REC(ost_opid_rep)},
    {OST_ASYNC_CANCEL_V11, OST_REC(ost_async_cancel_req), OST_REC(ost_status_reply)},
    {OST_ASYNC_WAIT_V11, OST_REC(ost_async_wait_req), OST_REC(ost_async_wait_rep)},
    {OST_GET_LSU_PROP_BYNAME_V11, OST_REC(ost_lsu_name_req), OST_REC(ost_lsu_info_v11_rep)},
    {OST_GET_EVENT, OST_REC(ost_get_event_req), OST_REC(ost_get_event_rep)},
    {OST_GET_EVENT_PAYLOAD, OST_REC(ost_get_event_payload_req), OST_REC(ost_get_event_payload_rep)},
    {OST_DELETE_EVENT, OST_REC(ost_delete_event_req), OST_REC(ost_status_reply)},
    {OST_ADD_DETACHED_EVENT, OST_REC(ost_add_detached_event_req), OST_REC(ost_value_reply)},
    {OST_ADD_DETACHED_EVENT_CONTD, OST_REC(ost_add_detached_event_contd_req),
     OST_REC(ost_status_reply)},
    {OST_LSU_AUTOREP_REGISTER, OST_REC(ost_lsu_autorep_register_req), OST_REC(ost_status_reply)},
    {OST_TRANSLATE_REP_IPADDR, OST_REC(ost_translate_rep_ipaddr_req),
     OST_REC(ost_translate_rep_ipaddr_rep)},
    {OST_MIVO_SET_EXTENT_V2, OST_REC(ost_mivo_extent_v2), OST_REC(ost_status_reply)},
    {OST_ADMIN_ALERT, OST_REC(ost_admin_alert_req), OST_REC(ost_status_reply)},
    {OST_MIVO_SET_EXTENT_V3, OST_REC(ost_mivo_extent_v3), OST_REC(ost_status_reply)},
    {OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME, OST_REC(ost_async_set_image_worm_prop_byname_req),
     OST_REC(ost_opid_rep)},
    {OST_GET_IMAGE_WORM_PROP_BYNAME, OST_REC(ost_image_byname_req),
     OST_REC(ost_image_worm_prop_rep)},
    {OST_GET_IMAGE_WORM_PROP, OST_REC(ost_image_id_req), OST_REC(ost_image_worm_prop_rep)},
    {OST_GET_LSU_WORM_PROP_BYNAME, OST_REC(ost_lsu_name_req), OST_REC(ost_lsu_worm_prop_rep)},
    {OST_SET_IMAGE_WORM_PROP_BYNAME, OST_REC(ost_set_image_worm_prop_byname_req),
     OST_REC(ost_status_reply)},
    {OST_SET_IMAGE_WORM_PROP, OST_REC(ost_set_image_worm_prop_req), OST_REC(ost_status_reply)},
};

#undef OST_REC
#undef OST_NOREC

// The row of `msg` at version 9 with its records; a message without records
// here gives a zero row (caught by the tables' tests).
constexpr OstMsgHandler row(ost_message msg, uint64_t gated) {
  // A plain search from the front, so the caller's table order does not depend on the order here.
  // Being constexpr, it can run while a table is built at compile time.
  for (const record_def& r : kOstRecords) {
    if (r.msg == msg) {
      // The initialiser is positional: its values must stay in the member order of OstMsgHandler,
      // and a member added in the middle there would shift the ones after it. Only the id and the
      // gate come from the arguments; the routines and sizes are copied from the entry found.
      return OstMsgHandler{msg,           OST_VERSION_MIN, 0,           0,           gated,
                           r.request_xdr, r.request_size,  r.reply_xdr, r.reply_size};
    }
  }
  // The value-initialised row has id 0 and null routines, which is also what the test expects of
  // the entry closing the OST table. Inside a table it fails the id comparison for its position.
  return OstMsgHandler{};
}

}  // namespace ost_rows

#endif  // KORVANE_PLUGIN_MESSAGES_OST_ROWS_H_
