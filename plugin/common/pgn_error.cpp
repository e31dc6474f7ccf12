/*
 * Translates error numbers between the plug-in's codes, the appliance's statuses, errno and two
 * further library numberings, and supplies texts and names for them. One constant table serves
 * both the code-to-text and the status-to-name lookups, because a status is its base plus the same
 * offset that a code has above 2060000. The remaining conversions are fixed switches or an array,
 * each with a catch-all for numbers it does not know. Nothing here keeps changing state, and the
 * returned strings are static, so callers must not free them.
 */
#include "plugin/common/pgn_error.h"

#include "plugin/common/pgn_log.h"

namespace {

// A row ties a code to its text and to the name of the status with the same offset. A null name
// means miStsName has nothing specific to answer for that offset.
struct CodeText {
  pgn_error_t code;
  const char* text;
  const char* mi_name;  // name of the parallel appliance status, or NULL
};

// In code order, led by OK and ended by a row past the last code: the walk
// stops there without ever answering it.
const CodeText kCodes[] = {
    {0, "OK", "MI_STS_EOK"},
    {2060001, "one or more invalid arguments", "MI_STS_EINVAL"},
    {2060002, "memory allocation", "MI_STS_EMALLOC"},
    {2060003, "too many async reads/writes queued", "MI_STS_EASYNCOPS"},
    {2060004, "too much async read/write data queued", "MI_STS_EASYNCDATA"},
    {2060005, "object is busy, cannot be closed", "MI_STS_EBUSY"},
    {2060006, "object already exists", "MI_STS_EEXIST"},
    {2060007, "app version not <= master lib version", "MI_STS_ECLIENTVERSION"},
    {2060008, "plug-in version not match master version", "MI_STS_EPLUGINVERSION"},
    {2060009, "object not claimed by a plug-in", "MI_STS_ECLAIM"},
    {2060010, "not initialized", "MI_STS_EINIT"},
    {2060011, "offset invalid for object or context", "MI_STS_EOFFSET"},
    {2060012, "call should be repeated", "MI_STS_EAGAIN"},
    {2060013, "no more entries", "MI_STS_ENOENT"},
    {2060014, "operation aborted", "MI_STS_EABORT"},
    {2060015, "invalid save as attributes of image", "MI_STS_ESAVEAS"},
    {2060016, "operation not supported", "MI_STS_ENOTSUP"},
    {2060017, "system call failed", "MI_STS_ESYS"},
    {2060018, "file not found", "MI_STS_EFNOTFOUND"},
    {2060019, "error occurred on network socket", "MI_STS_ESOCKET"},
    {2060020, "storage server connection limit exceeded", "MI_STS_ECONNECT"},
    {2060021, "network protocol error", "MI_STS_EPROTO"},
    {2060022, "software error", "MI_STS_EINTERNAL"},
    {2060023, "server is shut down", "MI_STS_ESHUTDOWN"},
    {2060024, "interface to storage server invalid", "MI_STS_EINTERFACE"},
    {2060025, "unauthorized client host", "MI_STS_ECLIENT"},
    {2060026, "invalid server name", "MI_STS_ESERVER"},
    {2060027, "start file invalid syntax", "MI_STS_ESTARTFILE"},
    {2060028, "network Domain Name Service error", "MI_STS_EDNS"},
    {2060029, "authorization failure", "MI_STS_EAUTH"},
    {2060030, "attempted to overlap creation of related images", "MI_STS_EIMGOVERLAP"},
    {2060031, "out of space", "MI_STS_ENOSPC"},
    {2060032, "call should be repeated with same stat block", "MI_STS_EREPEATSTAT"},
    {2060034, "SnapVault is not turned on on NearStore", "MI_STS_ENOTENABLED"},
    {2060035, "Host is not in the SnapVault access list on NearStore", "MI_STS_EACCESS"},
    {2060036, "save as specified does not match previous image in backup set",
     "MI_STS_ESAVEAS_MISMATCH"},
    {2060037, "access not allowed", "MI_STS_EPERM"},
    {2060038, "no such device", "MI_STS_ENXIO"},
    {2060039, "illegal backup image state, incremental with out full", "MI_STS_EIMGSTATE"},
    {2060040, "storage server version doesn't support operation", "MI_STS_ESTSVERSION"},
    {2060041, "attempted open for write on a complete image", "MI_STS_EIMAGECOMPLETE"},
    {2060042, "incremental with out full", "MI_STS_EFULLNOTFOUND"},
    {2060043, "no events available", "MI_STS_ENOEVENT"},
    {2060044, "warning error for delete files not completing successfully", "MI_STS_EEFSCHK"},
    {2060045, "plugin busy", "MI_STS_EPGNBUSY"},
    {2060046, "plugin error", "MI_STS_EPLUGIN"},
    {2060047, "storage server/plugin version mismatch", "MI_STS_ESERVERVERSION"},
    {2060048, "dlopen", "MI_STS_ESYS_DLOPEN"},
    {2060049, "dlsym", "MI_STS_ESYS_DLSYM"},
    {2060050, "Thread initialize conditional", "MI_STS_ESYS_PTHREAD_COND_INIT"},
    {2060051, "NetBackup database error", "MI_STS_EBPDBM"},
    {2060052, "NetBackup critical database error", "MI_STS_EBPDBM_CRITICAL"},
    {2060053, "LoadLibrary", "MI_STS_ESYS_LOADLIBRARY"},
    {2060054, "obtain the address of an exported function", "MI_STS_ESYS_GETPROCADDRESS"},
    {2060055, "CreateEvent", "MI_STS_ESYS_CREATEEVENT"},
    {2060056, "Stream Handler error", "MI_STS_ESTH"},
    {2060057, "OpenStorage Proxy Plugin Error", "MI_STS_EOSTPXYPI"},
    {2060058, "OpenStorage Proxy Server Error", "MI_STS_EOSTPXYSRV"},
    {2060059, "plugin crashed and is no longer available within this process",
     "MI_STS_EPGNCRASHED"},
    {2060060, "Invalid storage", "MI_STS_EINVALID_STORAGE"},
    {2060061, "Invalid topology", "MI_STS_EADMINALERTDISABLED"},
    {2060062, "volume level rollback not possible", "MI_STS_EMAX"},
    {2060063, "a filesystem limitation was encountered", nullptr},
    {2060064, "worm invalid min", nullptr},
    {2060065, "worm invalid max", nullptr},
    {2060066, "lsu worm limitation was encountered", nullptr},
    {2060067, "image worm limitation was encountered", nullptr},
    {2060068, "unable to update immutable image", nullptr},
    {2060069, "unable to delete locked image", nullptr},
    {2060070, "Unknown Error", nullptr},  // end row
};

// Highest code that getStsErrStr answers from the table. A row added at the end needs this raised
// with it, otherwise its text is never returned; the end row must stay above it.
constexpr pgn_error_t kLastCode = 2060069;
constexpr uint32_t kStatusSpan = 0x3FF;  // statuses BASE .. BASE + 0x3FE map

}  // namespace

// Walks the table from the start, so the rows must remain in ascending order for the early stop to
// be right. Codes in a gap, such as 2060033, and codes outside the table are logged as errors and
// answered with "Unknown Error".
const char* getStsErrStr(pgn_error_t code) {
  for (const CodeText& row : kCodes) {
    // Leaves before the end row can match, so 2060070 is logged as unknown like any other stray
    // number.
    if (row.code > kLastCode) break;
    if (row.code == code) return row.text;
  }
  PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: Unknown Error: %d\n", "getStsErrStr", code);
  return "Unknown Error";
}

// Maps by arithmetic without consulting the table: MI_STS_BASE + 13 becomes 2060013. The result
// can therefore be a code without a text, as MI_STS_BASE + 33 gives 2060033. A status outside the
// span is logged and collapses to PGN_EINTERNAL, so the log line is the only place its number
// survives.
pgn_error_t ostServerErrortoStsErr(uint32_t status) {
  if (status == 0) return 0;
  if (status >= MI_STS_BASE && status < MI_STS_BASE + kStatusSpan) {
    return static_cast<pgn_error_t>(status - MI_STS_BASE) + 2060000;
  }
  PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: Unknown error=%d\n", "ostServerErrortoStsErr",
          static_cast<int>(status));
  return PGN_EINTERNAL;
}

// Gives the symbolic name of a status for messages, and logs nothing itself when there is none.
// Zero, the base and MI_STS_ECMNMAX are answered before the table is searched.
const char* miStsName(uint32_t status) {
  if (status == 0) return "MI_STS_EOK";
  if (status == MI_STS_BASE) return "MI_STS_BASE";
  if (status == MI_STS_ECMNMAX) return "MI_STS_ECMNMAX";
  if (status > MI_STS_BASE && status < MI_STS_BASE + kStatusSpan) {
    pgn_error_t code = static_cast<pgn_error_t>(status - MI_STS_BASE) + 2060000;
    for (const CodeText& row : kCodes) {
      // Rows without a name must be skipped, since returning null would break callers that print
      // the result. MI_STS_BASE + 63 matches such a row and ends as the unknown text.
      if (row.code == code && row.mi_name != nullptr) return row.mi_name;
    }
  }
  return "UNKNOWN server error";
}

// Uses errno directly as an index, following the Linux numbering: 12 (out of memory) gives
// PGN_EMALLOC, and both 1 and 13 (permission) give PGN_EPERM. A missing file, errno 2, is reported
// as PGN_EINVAL. The position of an entry is its meaning, so inserting or removing one shifts all
// that follow.
pgn_error_t errnoToStsErr(int err) {
  static const pgn_error_t kByErrno[23] = {
      0,
      PGN_EPERM,
      PGN_EINVAL,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_ENXIO,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EMALLOC,
      PGN_EPERM,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EBUSY,
      PGN_EEXIST,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EINTERNAL,
      PGN_EINVAL,
  };
  // Keeps the index within the 23 entries. Larger errno values, such as 110 for a timeout, get the
  // general code.
  if (err < 0 || err > 22) return PGN_EINTERNAL;
  return kByErrno[err];
}

// Several numbers may share a code, as 19 and 57 both give PGN_ESOCKET. Zero has no case and would
// come back as PGN_EINTERNAL, so callers must deal with success first.
pgn_error_t ostLibErrToStsErr(int err) {
  switch (err) {
    case 14:
      return PGN_EABORT;
    case 17:
      return PGN_ESYS;
    case 19:
      return PGN_ESOCKET;
    case 20:
      return PGN_ESHUTDOWN;  // the host's own table says so, not ECONNECT
    case 31:
      return PGN_ENOSPC;
    case 56:
      return PGN_EINVAL;
    case 57:
      return PGN_ESOCKET;
    case 58:
      return PGN_ENOTSUP;
    default:
      return PGN_EINTERNAL;
  }
}

// Reverse of ostLibErrToStsErr for the codes listed, but not for every number: 57 becomes
// PGN_ESOCKET and returns as 19. Everything else, success included, becomes 22, which the other
// direction turns into PGN_EINTERNAL. A pair changed in one switch must be changed in the other.
int stsErrToOstLibErr(pgn_error_t code) {
  switch (code) {
    case PGN_EINVAL:
      return 56;
    case PGN_EABORT:
      return 14;
    case PGN_ENOTSUP:
      return 58;
    case PGN_ESYS:
      return 17;
    case PGN_ESOCKET:
      return 19;
    case PGN_ESHUTDOWN:
      return 20;
    case PGN_ENOSPC:
      return 31;
    default:
      return 22;
  }
}

// Folds many numbers into few codes, for example -812 and -511 into PGN_ENOSPC, so the original
// cannot be recovered from the result. Success passes through as 0. Unlisted numbers, positive
// ones included, become PGN_ESYS rather than the PGN_EINTERNAL used by the other conversions.
pgn_error_t dmErrToStsErr(int code) {
  switch (code) {
    case 0:
      return 0;
    case -814:
      return PGN_EINVAL;
    case -803:
    case -801:
    case -701:
    case -602:
    case -601:
    case -501:
      return PGN_EMALLOC;
    case -726:
    case -714:
      return PGN_EBUSY;
    case -806:
    case -505:
      return PGN_ENOENT;
    case -813:
    case -810:
    case -809:
    case -808:
    case -807:
    case -804:
    case -802:
    case -730:
    case -725:
    case -724:
    case -723:
    case -721:
    case -720:
    case -718:
    case -717:
    case -715:
    case -713:
    case -711:
    case -710:
    case -709:
    case -708:
    case -706:
    case -703:
    case -604:
      return PGN_EABORT;
    case -716:
      return PGN_ENOTSUP;
    case -719:
    case -705:
    case -704:
      return PGN_ESOCKET;
    case -712:
      return PGN_ECONNECT;
    case -702:
    case -603:
      return PGN_EINTERNAL;
    case -729:
    case -707:
      return PGN_ESHUTDOWN;
    case -722:
      return PGN_EAUTH;
    case -812:
    case -511:
      return PGN_ENOSPC;
    case -811:
      return PGN_EPERM;
    default:
      return PGN_ESYS;
  }
}

// Picks the log level for a method's result. Success and the outcomes that merely say nothing was
// found or left take the caller's quiet level unchanged, so that ending a listing or probing for a
// file does not fill the log with errors. Every other code is logged as an error.
int pgn_exit_level(pgn_error_t code, int quiet) {
  switch (code) {
    case 0:
    case PGN_ENOENT:
    case PGN_EFNOTFOUND:
    case PGN_ENOEVENT:
      return quiet;
    default:
      return PGN_LOG_ERROR;
  }
}
