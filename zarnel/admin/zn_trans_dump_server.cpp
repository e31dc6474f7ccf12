#include "zarnel/admin/zn_trans_dump_server.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

u64 zn_trans_dump_check_no_data(transact_t*, const char*, u32) { return 0; }

int zn_trans_dump_server(transact_t*, log_object*, zn::session_port*) { return ZN_TRANS_CLOSE; }
