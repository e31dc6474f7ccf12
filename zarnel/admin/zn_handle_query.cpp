#include "zarnel/admin/zn_handle_query.h"

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_trans_query_all_blobs.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"

struct zn_handle_query_iterator {
  u32 mag1 = ZN_HANDLE_QUERY_ITERATOR_MAG1;
  zn_session_handle* session = nullptr;  // borrowed
  // local: the port and its iterator, held for the iterator's life
  zn_admin_port port;
  zn::query_iterator_port* local = nullptr;
  // remote: the records of the pages received and not yet returned
  std::unique_ptr<std::deque<zn::blob_attributes>> queue;
  bool exhausted = false;  // the last page came back short
  std::vector<u8> last;    // the last tag returned (the start tag first)
  bool returned = false;   // `last` is a tag returned, not the start tag
  u32 mag2 = ZN_HANDLE_QUERY_ITERATOR_MAG2;
};

namespace {

u64 tag_length_error(u64 width) {
  return es_create(ZN_ERROR_TAG_LENGTH,
                   "The specified tag was an incorrect length. Expected %lu characters.",
                   static_cast<unsigned long>(width));
}

transact_t* package_of(const zn_handle_query_iterator* it) {
  return zn_client_get_transaction_package(zn_session_handle_get_client(it->session));
}

u64 create(zn_session_handle* session, log_object* log, const u8* start_tag, u32 tag_length,
           zn_handle_query_iterator** out) {
  HX_ASSERT(out != nullptr, "NULL query iterator out.");
  *out = nullptr;
  zn_session_handle_check(session);
  if (start_tag == nullptr) tag_length = 0;
  const u32 type = zn_session_handle_get_type(session);
  HX_ASSERT(type == ZN_SESSION_HANDLE_TYPE_LOCAL || type == ZN_SESSION_HANDLE_TYPE_REMOTE,
            "Invalid handle type.");
  // A tag is refused here, before any traffic, when its width is known
  // (always for a local store, which reads exactly its width from it).
  const bool local = type == ZN_SESSION_HANDLE_TYPE_LOCAL;
  const u64 width = zn_session_handle_get_tag_length(session);
  if (tag_length > 0 && (width > 0 || local) && tag_length != width) return tag_length_error(width);
  if (tag_length > zn::ZN_MAINTENANCE_TAG_MAX) return tag_length_error(width);
  auto* it = new zn_handle_query_iterator;
  it->session = session;
  if (local) {
    u64 es = it->port.open(zn_session_handle_get_transaction(session),
                           zn_session_handle_get_observe(session));
    if (es == 0)
      es = it->port->create_query_iterator(log, tag_length ? start_tag : nullptr, &it->local);
    if (es != 0) {
      zn_handle_query_iterator_destroy(it);
      return es;
    }
  } else {
    it->queue = std::make_unique<std::deque<zn::blob_attributes>>();
    it->last.assign(start_tag, start_tag + tag_length);
  }
  *out = it;
  return 0;
}

// The next record of a remote listing into *out (left cleared at the end).
u64 next_remote(zn_handle_query_iterator* it, zn::blob_attributes* out) {
  for (;;) {
    if (it->queue->empty() && !it->exhausted) {
      std::vector<zn::blob_attributes> page;
      const u64 es = zn_trans_query_all_blobs_client(
          package_of(it), it->last.empty() ? nullptr : it->last.data(),
          static_cast<u32>(it->last.size()), ZN_HANDLE_QUERY_PAGE, &page);
      if (es != 0) return es;
      if (page.size() < ZN_HANDLE_QUERY_PAGE) it->exhausted = true;
      it->queue->insert(it->queue->end(), page.begin(), page.end());
    }
    if (it->queue->empty()) return 0;
    const zn::blob_attributes a = it->queue->front();
    it->queue->pop_front();
    // A page starts at the last tag returned, so its first record is that
    // tag again. The start tag itself is no repeat: a listing from a tag
    // includes it, as the local store's does.
    if (it->returned && a.tag_length == it->last.size() &&
        std::memcmp(a.tag, it->last.data(), a.tag_length) == 0) {
      // A full page holding only the repeated tag would ask again for the
      // same page forever: the listing is at its end.
      if (it->queue->empty() && !it->exhausted) it->exhausted = true;
      continue;
    }
    it->last.assign(a.tag, a.tag + a.tag_length);
    it->returned = true;
    *out = a;
    return 0;
  }
}

}  // namespace

u64 zn_handle_query_iterator_create(zn_session_handle* session, log_object* log,
                                    zn_handle_query_iterator** out) {
  return create(session, log, nullptr, 0, out);
}

u64 zn_handle_query_iterator_create_from(zn_session_handle* session, log_object* log,
                                         const u8* start_tag, u32 tag_length,
                                         zn_handle_query_iterator** out) {
  return create(session, log, start_tag, tag_length, out);
}

bool zn_handle_query_iterator_check(const zn_handle_query_iterator* it) {
  HX_GUARD_CHECK(it, ZN_HANDLE_QUERY_ITERATOR_MAG1, ZN_HANDLE_QUERY_ITERATOR_MAG2,
                 "Handle query iterator is NULL.", "Handle query iterator Mag1.",
                 "Handle query iterator Mag2.");
  HX_ASSERT(it->local != nullptr || it->queue != nullptr,
            "zn_handle_query_iterator_check: Null iterator.");
  HX_ASSERT(it->local == nullptr || it->queue == nullptr,
            "zn_handle_query_iterator_check: Query iterator is mixed.");
  return true;
}

u64 zn_handle_query_iterator_next(zn_handle_query_iterator* it, log_object* log,
                                  zn::blob_attributes* out) {
  zn_handle_query_iterator_check(it);
  *out = zn::blob_attributes{};
  const u64 es = it->local != nullptr ? it->local->next(log, out) : next_remote(it, out);
  if (es != 0) {
    *out = zn::blob_attributes{};
    return es;
  }
  return zn_error_check_termination();
}

void zn_handle_query_iterator_destroy(zn_handle_query_iterator* it) {
  if (it == nullptr) return;
  if (it->local != nullptr) it->local->destroy();
  it->port.reset();
  it->mag1 = 0;
  it->mag2 = 0;
  delete it;
}
