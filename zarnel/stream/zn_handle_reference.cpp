#include "zarnel/stream/zn_handle_reference.h"

#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/stream/zn_handle_stream_session.h"

u64 zn_handle_increment_reference_count(zn_session_handle* session, log_object*, const u8* tag, u64,
                                        u32, bool, bool, bool,
                                        zn_operation_statistics* statistics) {
  HX_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  zn_operation_statistics_check(statistics, HX_CHECK_LIGHT);
  HX_ASSERT(zn_stream_session::kind_of(session) != zn_stream_session::kind::other,
            "Invalid handle type.");
  return zn_error_create_not_supported("6E2A0B94",
                                       "Adding references to a stored BLOB is not available in "
                                       "this client.");
}
