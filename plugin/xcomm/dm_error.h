// The negative result codes shared by the transport (XCOMM), the data mover,
// the page cache and the file layer, and their texts.
//
// Every function of those modules returns 0 (or a byte count) on success and
// one of these codes on failure. The ranges do not overlap, so a code tells
// which layer failed wherever it surfaces. A code's text is its own name.
#pragma once

enum {
  // Data mover.
  DM_ERR_INVALID_ARGS = -814,
  DM_ERR_INVALID_LEN = -813,
  DM_ERR_NOSPC = -812,
  DM_ERR_PERM = -811,
  DM_ERR_NOSESS = -810,
  DM_ERR_PAGESZ = -809,
  DM_ERR_BADMSG = -808,
  DM_ERR_BADFILE = -807,
  DM_ERR_NOFILES = -806,
  DM_ERR_UNKNOWN = -805,
  DM_ERR_NOMSG = -804,
  DM_ERR_NOPAGE = -803,
  DM_ERR_AIO = -802,
  DM_ERR_NOMEM = -801,

  // XCOMM transport.
  XCOMM_ERR_CLOSED = -730,
  XCOMM_ERR_CONN_REFUSED = -729,
  XCOMM_ERR_THROTTLE = -728,
  XCOMM_ERR_PARTIAL_WRITE = -727,
  XCOMM_ERR_DOS_ATTACK = -726,
  XCOMM_ERR_VERSION = -725,
  XCOMM_ERR_NEGOTIATE = -724,
  XCOMM_ERR_DROPPED = -723,
  XCOMM_ERR_AUTH = -722,
  XCOMM_ERR_RCV = -721,
  XCOMM_ERR_SEND = -720,
  XCOMM_ERR_ACCEPT = -719,
  XCOMM_ERR_NOMSG = -718,
  XCOMM_ERR_SEQ = -717,
  XCOMM_ERR_NOSUP = -716,
  XCOMM_ERR_BADMSG = -715,
  XCOMM_ERR_BUSY = -714,
  XCOMM_ERR_FD = -713,
  XCOMM_ERR_NOCONN = -712,
  XCOMM_ERR_TIMEOUT = -711,
  XCOMM_ERR_INTR = -710,
  XCOMM_ERR_BADSEL = -709,
  XCOMM_ERR_LISTEN = -708,
  XCOMM_ERR_CONN = -707,
  XCOMM_ERR_NAME = -706,
  XCOMM_ERR_BIND = -705,
  XCOMM_ERR_SOCKOPT = -704,
  XCOMM_ERR_SOCKET = -703,
  XCOMM_ERR_ENDP = -702,
  XCOMM_ERR_NOMEM = -701,

  // Page cache. -604: cleanup gave up waiting for transfers still in
  // flight; the cache stays allocated and cleanup may be called again.
  PCACHE_ERR_AIOWAIT = -604,
  PCACHE_ERR_PGSTATE = -603,
  PCACHE_ERR_NOPAGE = -602,
  PCACHE_ERR_NOMEM = -601,

  // File I/O.
  FILE_ERR_NOSPC = -511,
  FILE_ERR_DELETE = -510,
  FILE_ERR_HDRIO = -509,
  FILE_ERR_AIO = -508,
  FILE_ERR_IO = -507,
  FILE_ERR_AOPEN = -506,
  FILE_ERR_NOFILE = -505,
  FILE_ERR_NOTFILE = -504,
  FILE_ERR_STAT = -503,
  FILE_ERR_OPEN = -502,
  FILE_ERR_NOMEM = -501,
};

// The name of a code above. Any other code gives "undefined" when it is 0 or
// negative, and the system's strerror text when it is positive (an errno).
// The returned text is static (or the C library's) and is never freed.
const char* dm_strerror(int code);

// The file-layer code for a failed asynchronous I/O's errno: ENOMEM gives
// FILE_ERR_NOMEM, ENOSPC FILE_ERR_NOSPC, anything else FILE_ERR_AIO.
int errno_to_file_err(int errnum);
