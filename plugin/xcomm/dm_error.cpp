/*
 * Turns result codes into texts and errno values into file-layer codes. dm_strerror scans a
 * constant table and falls back on the sign of the code, while errno_to_file_err is a plain
 * switch. Neither function changes any state of this module.
 */
#include "plugin/xcomm/dm_error.h"

#include <errno.h>
#include <string.h>

namespace {

struct CodeName {
  int code;
  const char* name;
};

// The # operator takes the argument as spelled, before expansion, so the text is the enumerator's
// name and cannot drift from its value.
#define CODE(c) \
  { c, #c }
// A code added to the header needs a row here too, or its text will be "undefined". The order of
// rows does not matter, as codes are unique.
const CodeName kNames[] = {
    CODE(DM_ERR_INVALID_ARGS),  CODE(DM_ERR_INVALID_LEN),
    CODE(DM_ERR_NOSPC),         CODE(DM_ERR_PERM),
    CODE(DM_ERR_NOSESS),        CODE(DM_ERR_PAGESZ),
    CODE(DM_ERR_BADMSG),        CODE(DM_ERR_BADFILE),
    CODE(DM_ERR_NOFILES),       CODE(DM_ERR_UNKNOWN),
    CODE(DM_ERR_NOMSG),         CODE(DM_ERR_NOPAGE),
    CODE(DM_ERR_AIO),           CODE(DM_ERR_NOMEM),
    CODE(XCOMM_ERR_CLOSED),     CODE(XCOMM_ERR_CONN_REFUSED),
    CODE(XCOMM_ERR_THROTTLE),   CODE(XCOMM_ERR_PARTIAL_WRITE),
    CODE(XCOMM_ERR_DOS_ATTACK), CODE(XCOMM_ERR_VERSION),
    CODE(XCOMM_ERR_NEGOTIATE),  CODE(XCOMM_ERR_DROPPED),
    CODE(XCOMM_ERR_AUTH),       CODE(XCOMM_ERR_RCV),
    CODE(XCOMM_ERR_SEND),       CODE(XCOMM_ERR_ACCEPT),
    CODE(XCOMM_ERR_NOMSG),      CODE(XCOMM_ERR_SEQ),
    CODE(XCOMM_ERR_NOSUP),      CODE(XCOMM_ERR_BADMSG),
    CODE(XCOMM_ERR_BUSY),       CODE(XCOMM_ERR_FD),
    CODE(XCOMM_ERR_NOCONN),     CODE(XCOMM_ERR_TIMEOUT),
    CODE(XCOMM_ERR_INTR),       CODE(XCOMM_ERR_BADSEL),
    CODE(XCOMM_ERR_LISTEN),     CODE(XCOMM_ERR_CONN),
    CODE(XCOMM_ERR_NAME),       CODE(XCOMM_ERR_BIND),
    CODE(XCOMM_ERR_SOCKOPT),    CODE(XCOMM_ERR_SOCKET),
    CODE(XCOMM_ERR_ENDP),       CODE(XCOMM_ERR_NOMEM),
    CODE(PCACHE_ERR_AIOWAIT),   CODE(PCACHE_ERR_PGSTATE),
    CODE(PCACHE_ERR_NOPAGE),    CODE(PCACHE_ERR_NOMEM),
    CODE(FILE_ERR_NOSPC),       CODE(FILE_ERR_DELETE),
    CODE(FILE_ERR_HDRIO),       CODE(FILE_ERR_AIO),
    CODE(FILE_ERR_IO),          CODE(FILE_ERR_AOPEN),
    CODE(FILE_ERR_NOFILE),      CODE(FILE_ERR_NOTFILE),
    CODE(FILE_ERR_STAT),        CODE(FILE_ERR_OPEN),
    CODE(FILE_ERR_NOMEM),
};
#undef CODE

}  // namespace

const char* dm_strerror(int code) {
  for (const CodeName& n : kNames) {
    if (n.code == code) return n.name;
  }
  // Stops 0 and unlisted negatives such as -600, so strerror sees only positive values.
  if (code <= 0) return "undefined";
  return strerror(code);
}

int errno_to_file_err(int errnum) {
  switch (errnum) {
    case ENOMEM:
      return FILE_ERR_NOMEM;
    case ENOSPC:
      return FILE_ERR_NOSPC;
    // EIO and EBADF both end here as -508. So would 0, so call this only after a failure.
    default:
      return FILE_ERR_AIO;
  }
}
