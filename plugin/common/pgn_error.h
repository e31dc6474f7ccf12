// Plug-in result codes and the conversions into them.
//
// Every entry the host calls answers with a pgn_error_t: 0 for success,
// otherwise a code of the host's error space, 2060001 and up. The
// appliance's MI_STS_ status 0x21E00000 + k runs parallel to plug-in code
// 2060000 + k. All functions here are reentrant and allocate nothing.
#ifndef KORVANE_PLUGIN_COMMON_PGN_ERROR_H_
#define KORVANE_PLUGIN_COMMON_PGN_ERROR_H_

#include <cstdint>

typedef int32_t pgn_error_t;

enum : pgn_error_t {
  PGN_OK = 0,
  PGN_EINVAL = 2060001,
  PGN_EMALLOC = 2060002,
  PGN_EASYNCOPS = 2060003,
  PGN_EASYNCDATA = 2060004,
  PGN_EBUSY = 2060005,
  PGN_EEXIST = 2060006,
  PGN_ECLIENTVERSION = 2060007,
  PGN_EPLUGINVERSION = 2060008,
  PGN_ECLAIM = 2060009,
  PGN_EINIT = 2060010,
  PGN_EOFFSET = 2060011,
  PGN_EAGAIN = 2060012,
  PGN_ENOENT = 2060013,
  PGN_EABORT = 2060014,
  PGN_ESAVEAS = 2060015,
  PGN_ENOTSUP = 2060016,
  PGN_ESYS = 2060017,
  PGN_EFNOTFOUND = 2060018,
  PGN_ESOCKET = 2060019,
  PGN_ECONNECT = 2060020,
  PGN_EPROTO = 2060021,
  PGN_EINTERNAL = 2060022,
  PGN_ESHUTDOWN = 2060023,
  PGN_EINTERFACE = 2060024,
  PGN_ECLIENT = 2060025,
  PGN_ESERVER = 2060026,
  PGN_ESTARTFILE = 2060027,
  PGN_EDNS = 2060028,
  PGN_EAUTH = 2060029,
  PGN_EIMGOVERLAP = 2060030,
  PGN_ENOSPC = 2060031,
  PGN_EREPEATSTAT = 2060032,
  PGN_ENOTENABLED = 2060034,
  PGN_EACCESS = 2060035,
  PGN_ESAVEAS_MISMATCH = 2060036,
  PGN_EPERM = 2060037,
  PGN_ENXIO = 2060038,
  PGN_EIMGSTATE = 2060039,
  PGN_ESTSVERSION = 2060040,
  PGN_EIMAGECOMPLETE = 2060041,
  PGN_EFULLNOTFOUND = 2060042,
  PGN_ENOEVENT = 2060043,
  PGN_EEFSCHK = 2060044,
  PGN_EPGNBUSY = 2060045,
  PGN_EPLUGIN = 2060046,
  PGN_ESERVERVERSION = 2060047,
  PGN_ESYS_DLOPEN = 2060048,
  PGN_ESYS_DLSYM = 2060049,
  PGN_ESYS_PTHREAD_COND_INIT = 2060050,
  PGN_EBPDBM = 2060051,
  PGN_EBPDBM_CRITICAL = 2060052,
  PGN_ESYS_LOADLIBRARY = 2060053,
  PGN_ESYS_GETPROCADDRESS = 2060054,
  PGN_ESYS_CREATEEVENT = 2060055,
  PGN_ESTH = 2060056,
  PGN_EOSTPXYPI = 2060057,
  PGN_EOSTPXYSRV = 2060058,
  PGN_EPGNCRASHED = 2060059,
  PGN_EINVALID_STORAGE = 2060060,
  PGN_EADMINALERTDISABLED = 2060061,
  PGN_EMAX = 2060062,
  PGN_EFSLIMIT = 2060063,
  PGN_EWORM_INVALID_MIN = 2060064,
  PGN_EWORM_INVALID_MAX = 2060065,
  PGN_ELSU_WORM_LIMIT = 2060066,
  PGN_EIMAGE_WORM_LIMIT = 2060067,
  PGN_EIMMUTABLE = 2060068,
  PGN_ELOCKED = 2060069,
};

// Appliance status words: MI_STS_BASE + k maps to 2060000 + k.
enum : uint32_t {
  MI_STS_EOK = 0,
  MI_STS_BASE = 0x21E00000u,
  MI_STS_ECMNMAX = 0x21E003FFu,
};

// "OK" for 0, the code's text for a listed code; otherwise logs
// "getStsErrStr: Unknown Error: <code>" at ERROR and answers "Unknown Error".
// The text is static.
const char* getStsErrStr(pgn_error_t code);

// 0 -> 0; 0x21E00000..0x21E003FE -> status - 0x21E00000 + 2060000; anything
// else logs at ERROR and gives 2060022.
pgn_error_t ostServerErrortoStsErr(uint32_t status);

// The MI_STS_ name of an appliance status ("MI_STS_EOK" for 0,
// "UNKNOWN server error" for a value without a name).
const char* miStsName(uint32_t status);

// errno 0..22 by table; any other value gives 2060022.
pgn_error_t errnoToStsErr(int err);

// Message-layer result (ostLibError_t, 14..58 by table) -> plug-in code;
// anything else gives 2060022.
pgn_error_t ostLibErrToStsErr(int err);

// Plug-in code -> message-layer result; 22 (software error) for codes
// outside 2060001..2060031 and for codes without a row of their own.
int stsErrToOstLibErr(pgn_error_t code);

// Negative transport, data-mover, page-cache and file codes -> plug-in code;
// 0 -> 0; anything not listed -> 2060017.
pgn_error_t dmErrToStsErr(int code);

// Level of the EXIT line of a worker for `code`: DEBUG for 0 and the
// expected answers 2060013, 2060018 and 2060043, else ERROR. `quiet` is the
// level used for those (DEBUG, or TRACE for data calls).
int pgn_exit_level(pgn_error_t code, int quiet);

#endif  // KORVANE_PLUGIN_COMMON_PGN_ERROR_H_
