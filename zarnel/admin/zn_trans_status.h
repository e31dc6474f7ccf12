// Status, client half: the server's state and the observed values of every
// connection of the client's virtual server, one set per connection.
//
// Wire: "Status" on channel 0 and EOT; the answer is the code and text on
// channels 0/1, then per connection the u32 byte length of its values on
// channel 2, the values on channel 3 (209-byte records: an 81-byte
// description and a 128-byte value, each NUL-padded) and the byte 1 on
// channel 4.
//
// Errors: the server's; a reply without a byte on channel 2, a length
// beyond what arrived or not a whole number of records: 10021 "Network
// connection lost."; bytes on channel 5 (a server of the oldest status
// format): code 0xFFFFFFFF "Cannot process Zarnel v2.7 or earlier server
// status.\nIn order to receive status, please install Zarnel v2.8 or
// greater.". On an error *out is empty.
#ifndef ZARNEL_ADMIN_ZN_TRANS_STATUS_H
#define ZARNEL_ADMIN_ZN_TRANS_STATUS_H

#include <string>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_types.h"

struct transact_t;

// The observed values of one connection: (description, value) in the
// server's order.
using zn_status_values = std::vector<std::pair<std::string, std::string>>;

// The value of a description in a set; NULL when it has none.
const std::string* zn_status_find(const zn_status_values& values, const char* description);

u64 zn_trans_status_client(transact_t* t, std::vector<zn_status_values>* out);

// The reply decoder alone, over a transaction whose answer stands queued
// (after the server's EOT and a successful status).
u64 zn_trans_status_read_reply(transact_t* t, std::vector<zn_status_values>* out);

// Decodes one connection's packed records; false when the bytes are not a
// whole number of records.
bool zn_status_decode(const u8* bytes, u64 length, zn_status_values* out);

#endif
