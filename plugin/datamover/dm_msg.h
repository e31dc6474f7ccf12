// Data-mover messages: the fixed layouts of the requests and replies that
// travel between the data-mover client and the appliance's data-mover
// service, and the codec that writes and reads them.
//
// Every data-mover message is the payload of one XCOMM message; its length
// is the XCOMM header's size field. All multi-byte fields are big-endian and
// packed without padding. Variable parts (file names, attribute names and
// values, read and write data) are not encoded here: the caller copies their
// bytes behind the fixed part.
//
// Decoders read exactly the fixed size of their layout from the wire buffer.
// REQUIRES of every decoder: the buffer holds at least that many bytes - a
// caller checks a reply's payload size against the layout first (see
// dm_payload_fits in dm.h). Encoders write exactly the fixed size.
//
// The endpoint argument is only passed through to the byte-order functions;
// it may be NULL. All functions are reentrant.
#pragma once

#include <stdint.h>

#include "plugin/xcomm/xcomm.h"

// Commands (header `cmd`). 5 and 6 are not used; values above 11 are invalid.
enum {
  DM_CMD_CONFIG = 0,
  DM_CMD_OPEN = 1,
  DM_CMD_CLOSE = 2,
  DM_CMD_READ = 3,
  DM_CMD_WRITE = 4,
  DM_CMD_DELETE = 7,
  DM_CMD_SYNC = 8,
  DM_CMD_CHECK = 9,
  DM_CMD_SET_XATTR = 10,
  DM_CMD_GET_XATTR = 11,
  DM_CMD_MAX = 11,
};

// Open request `mode` bits.
enum {
  DM_OPEN_RDWR = 0x1,
  DM_OPEN_CREATE = 0x2,
  DM_OPEN_TRUNC = 0x4,
  DM_OPEN_RDONLY = 0x8,
};

enum {
  DM_HDR_SIZE = 16,
  DM_SESS_ATTRS_SIZE = 16,
  DM_STATS_SIZE = 24,
  DM_CONFIG_REQ_SIZE = 32,
  DM_OPEN_REQ_SIZE = 48,
  DM_CLOSE_REQ_SIZE = 16,
  DM_DELETE_REQ_SIZE = 16,
  DM_XATTR_REQ_SIZE = 20,
  DM_NAME_MAX = 254,          // longest remote file name, without the NUL
  DM_IO_LEN_MAX = 0xffffff,   // the 24-bit data length of reads and writes
  DM_XATTR_BY_NAME = 0xffff,  // `handle` of an xattr request naming a file
  DM_STS_RANGE = 34,          // get-xattr: the value does not fit
};

// The 16-byte header. In READ and WRITE requests bytes 1-3 are the 24-bit
// data length (`len_hi`, `len_sts`); in every reply bytes 2-3 are the status.
struct dm_msg_hdr_t {
  uint8_t cmd;
  uint8_t len_hi;    // length bits 16-23 (READ/WRITE requests), else 0
  uint16_t len_sts;  // length bits 0-15 (READ/WRITE requests), or status
  uint16_t handle;   // the service's handle of the open file
  uint16_t id;       // the client's slot of the file, 0..31
  uint64_t off;      // file offset of READ and WRITE
};

// The 24-bit data length of a READ or WRITE request header.
inline uint32_t dm_hdr_len(const dm_msg_hdr_t* h) {
  return (static_cast<uint32_t>(h->len_hi) << 16) | h->len_sts;
}
// REQUIRES len <= DM_IO_LEN_MAX.
inline void dm_hdr_set_len(dm_msg_hdr_t* h, uint32_t len) {
  h->len_hi = static_cast<uint8_t>((len >> 16) & 0xff);
  h->len_sts = static_cast<uint16_t>(len & 0xffff);
}
// The status of a reply header.
inline int dm_hdr_status(const dm_msg_hdr_t* h) { return h->len_sts; }

// Session attributes, agreed by the DM_CMD_CONFIG exchange.
struct dm_sess_attrs_t {
  uint32_t pref_bsz;
  uint32_t pref_compress;
  uint32_t pref_dedup;
  uint8_t pref_spare1;  // no meaning to the client; forwarded and kept
  uint8_t pref_spare2;
  uint16_t pref_reserve_mb;
};

// A remote file's attributes as the open messages carry them.
struct dm_stats_t {
  uint32_t uid;
  uint32_t gid;
  uint32_t w2;  // no meaning to the client; forwarded and kept
  uint32_t w3;
  uint64_t sz;  // the remote file's size (in the open reply)
};

struct dm_config_req {
  dm_msg_hdr_t hdr;
  dm_sess_attrs_t attrs;
};

struct dm_open_req {
  dm_msg_hdr_t hdr;
  dm_stats_t stats;
  uint32_t mode;  // DM_OPEN_* bits; in the reply a word the client ignores
  uint32_t spare;
};

// The header-only layout: close, sync, check, read, the head of a write and
// of a delete, and every reply that is only a header.
struct dm_close_req {
  dm_msg_hdr_t hdr;
};

struct dm_xattr_req {
  dm_msg_hdr_t hdr;
  uint32_t value_len;
};

// Sizes of the fixed layouts.
int get_dm_hdr_size(xcomm_endp_t* endp);         // 16
int get_dm_config_req_size(xcomm_endp_t* endp);  // 32
int get_dm_open_req_size(xcomm_endp_t* endp);    // 48
int get_dm_close_req_size(xcomm_endp_t* endp);   // 16
int get_dm_delete_req_size(xcomm_endp_t* endp);  // 16
int get_dm_xattr_req_size(xcomm_endp_t* endp);   // 20

void encode_dm_msg_hdr(xcomm_endp_t* endp, void* wire, const dm_msg_hdr_t* h);
void decode_dm_msg_hdr(xcomm_endp_t* endp, const void* wire, dm_msg_hdr_t* h);
void encode_dm_sess_attrs(xcomm_endp_t* endp, void* wire, const dm_sess_attrs_t* a);
void decode_dm_sess_attrs(xcomm_endp_t* endp, const void* wire, dm_sess_attrs_t* a);
void encode_dm_stats(xcomm_endp_t* endp, void* wire, const dm_stats_t* s);
void decode_dm_stats(xcomm_endp_t* endp, const void* wire, dm_stats_t* s);

void encode_dm_config_req(xcomm_endp_t* endp, void* wire, const dm_config_req* r);
void decode_dm_config_req(xcomm_endp_t* endp, const void* wire, dm_config_req* r);
void encode_dm_open_req(xcomm_endp_t* endp, void* wire, const dm_open_req* r);
void decode_dm_open_req(xcomm_endp_t* endp, const void* wire, dm_open_req* r);
void encode_dm_close_req(xcomm_endp_t* endp, void* wire, const dm_close_req* r);
void decode_dm_close_req(xcomm_endp_t* endp, const void* wire, dm_close_req* r);
void encode_dm_delete_req(xcomm_endp_t* endp, void* wire, const dm_close_req* r);
void decode_dm_delete_req(xcomm_endp_t* endp, const void* wire, dm_close_req* r);
void encode_dm_xattr_req(xcomm_endp_t* endp, void* wire, const dm_xattr_req* r);
void decode_dm_xattr_req(xcomm_endp_t* endp, const void* wire, dm_xattr_req* r);
