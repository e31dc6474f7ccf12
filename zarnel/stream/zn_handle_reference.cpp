/*
 * Adds references to a stored BLOB by the session handle's kind: a remote session runs a
 * StoreParsedTag transaction on its client connection, a local one calls its engine session, and
 * either back end's error stack is returned unchanged.
 */
#include "zarnel/stream/zn_handle_reference.h"

#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/session/zn_trans_query.h"
#include "zarnel/stream/zn_handle_stream_session.h"

using zn_stream_session::kind;

u64 zn_handle_increment_reference_count(zn_session_handle* session, log_object*, const u8* tag,
                                        u64 tag_length, u32 count, bool allow_corrupt,
                                        bool log_increment, bool keep_flag,
                                        zn_operation_statistics* statistics) {
  HX_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  zn_operation_statistics_check(statistics, HX_CHECK_LIGHT);
  const kind k = zn_stream_session::kind_of(session);
  HX_ASSERT(k != kind::other, "Invalid handle type.");
  // The tag's length travels with it here, so this branch asserts no width; the engine call below
  // gets a bare pointer.
  if (k == kind::remote)
    return zn_trans_store_parsed_tag(zn_stream_session::client(session), tag, tag_length, count,
                                     allow_corrupt, statistics);
  zn::session_port* engine = zn_stream_session::engine_session(session);
  // The engine reads tag-width bytes: a shorter tag would be read past.
  HX_ASSERT(tag_length == engine->tag_width(), "Inconsistent BLOB tag width.");
  return engine->increment_reference_count(tag, count, allow_corrupt, log_increment, keep_flag,
                                           statistics);
}
