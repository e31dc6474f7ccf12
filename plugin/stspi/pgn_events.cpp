// Replication events: channels, event reads, payload fetches by fragments,
// deletes and detached adds.
#include "plugin/stspi/pgn_events.h"

#include <stdlib.h>
#include <string.h>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_log.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

constexpr uint32_t kStsNoEvent = MI_STS_BASE + 43;  // MI_STS_ENOEVENT
constexpr int32_t kPayloadImages = 1;               // ost_event_payload: image list
// Size of one fragment in the host's buffer. The fragment count and the offset of each record are
// both worked out from it.
constexpr uint64_t kRecordSize = sizeof(sts_image_info_v10_t);
// Only this many characters of the event's server name are compared with
// the channel's; a name that differs further on is accepted with a warning.
constexpr size_t kServerNameCompared = 4;
// A payload reply without a fragment is asked again, but an appliance that
// keeps answering nothing must not hold the host forever.
constexpr int kEmptyRepliesMax = 10;
// The leading words of a payload record: the record's and its definition's
// layout version.
constexpr uint64_t kRecordVersion = 10;

// A channel has no log handle of its own and borrows the one of its server connection.
void* EvcLog(const stsp_evc* evc) { return evc == nullptr ? nullptr : pgn_sh_log_handle(evc->sh); }

// One message on `sh`'s connection: a send failure and a missing reply are
// logged here and answered with their codes; the caller judges the status.
template <typename Reply>
pgn_error_t pgn_event_send(server_handle_t* sh, void* lh, ost_message msg, const char* name,
                           void* request, const Reply** reply) {
  // The reply arrives untyped and is cast to Reply, so the caller must pair the message with its
  // own reply struct; the compiler can't catch a mismatch.
  void* raw = nullptr;
  const ostLibError_t sent = pgn_sh_send(sh, msg, request, &raw);
  *reply = sent == OST_LIB_OK ? static_cast<const Reply*>(raw) : nullptr;
  // A return of 0 guarantees a non-null reply, which is why the callers read its status without a
  // test of their own.
  if (sent == OST_LIB_OK && *reply != nullptr) return 0;
  const pgn_reply_words words = {" Send Failed:", "", "", nullptr, nullptr};
  return PGN_CHECK_REPLY(lh, name, sent, nullptr, words);
}

}  // namespace

// Counts the whole records that fit after the header, or returns -1 when not even one does. The
// first test also keeps the unsigned subtraction from wrapping. With header H and record R, a
// length of H+R gives 1, H+2R-1 still gives 1, H+2R gives 2, and H+R-1 gives -1. Bytes left over
// after the last whole record are not counted.
int64_t pgn_event_fragments_for(uint64_t length) {
  if (length < STS_EVENT_PAYLOAD_HEADER + kRecordSize) return -1;
  return static_cast<int64_t>((length - STS_EVENT_PAYLOAD_HEADER - kRecordSize) / kRecordSize + 1);
}

// Opens a server connection that belongs to the channel and wraps both in a heap handle, which the
// caller gives back through pgn_close_evchannel. *evc is written only on success, so after an
// error it holds what it held before. evseqno becomes the position that the first pgn_get_event
// sends.
int pgn_open_evchannel(void* log_handle, const char* name, const sts_cred_t* cred,
                       sts_uint32_t server_flags, void* push_handler, void* push_context,
                       sts_uint32_t flags, sts_uint64_t evseqno, stsp_evc_t* evc) {
  static const char kFn[] = "pgn_open_evchannel";
  if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, kFn, "server=%s, evseqno=%llu", name,
                static_cast<unsigned long long>(evseqno)) != 0) {
    return PGN_EINIT;
  }
  // Either push argument alone is enough to refuse, and this happens before anything is allocated
  // or connected, so there is nothing to undo.
  if (push_handler != nullptr || push_context != nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Invalid parameter(s). Push events are not supported\n");
    return PGN_ENOTSUP;
  }
  stsp_evc* c = static_cast<stsp_evc*>(calloc(1, sizeof(stsp_evc)));
  if (c == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "failed to allocate memory for event handle\n");
    return PGN_EMALLOC;
  }
  // On failure the handle holds no connection to close, so releasing its memory is all the cleanup
  // done here.
  const int rc = pgn_open_server(log_handle, name, cred, server_flags, &c->sh, nullptr);
  if (rc != 0) {
    free(c);
    return rc;
  }
  c->mode = 0;
  c->flags = flags;
  c->evseqno = evseqno;
  // Keeps the name the host opened the channel with. pgn_get_event reports this name in its
  // events, while it checks the server's answer against the connection's own name.
  pgn_strlcpy(c->server, name, sizeof(c->server));
  *evc = c;
  // Counted only once the channel is complete, to pair with the decrement in pgn_close_evchannel;
  // the error returns above must not count.
  inc_OSTHandleCount();
  PGN_LOG(PGN_LOG_DEBUG, log_handle,
          "EXIT %s: (%s:%d) server=%s, sh=%p, flags=%d, mode=%d, evh_seq=%llu\n", kFn,
          getStsErrStr(0), 0, c->server, static_cast<void*>(c->sh), static_cast<int>(c->flags),
          static_cast<int>(c->mode), static_cast<unsigned long long>(c->evseqno));
  return 0;
}

// Closes the connection and frees the channel. The memory goes even when pgn_close_server fails,
// so the handle must not be used or closed again after that error; the code returned is only a
// report. A PGN_EINIT return comes before both steps and leaves the channel as it was.
int pgn_close_evchannel(stsp_evc_t* evc) {
  static const char kFn[] = "pgn_close_evchannel";
  stsp_evc* c = *evc;
  // Fetched up front, because the exit line still needs it after the channel has been freed.
  void* lh = EvcLog(c);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "server=%s, evc_handle=%p, server_handle=%p", c->server,
                static_cast<void*>(c), static_cast<void*>(c->sh)) != 0) {
    return PGN_EINIT;
  }
  const int rc = pgn_close_server(c->sh);
  if (rc != 0) PGN_LOG(PGN_LOG_ERROR, lh, "failed to close server connection\n");
  free(c);
  dec_OSTHandleCount();
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(rc), rc);
  return rc;
}

namespace {

// Fills the body of `out` from the event's body (steps after the common
// fields); 0 or the refusal.
pgn_error_t EventBody(void* lh, const ost_event_body& body, sts_event_t* out) {
  // Kind 0 announces a payload without carrying it. The length stored here later tells
  // pgn_get_event_payload how large the host's buffer is and how many fragments to expect.
  if (body.body_kind == 0) {
    const ost_event_summary& s = body.u.summary;
    if (s.payload_type == 0) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Ost get event returned event OST_EVT_SRV_INFO, which is not supported by this "
              "plugin.\n");
      return PGN_ENOTSUP;
    }
    out->ev_flags = STS_EVFLAG_DETACHED;
    out->ev_body.ev_detached.ev_payload_len = s.payload_length;
    // Each nonzero payload type is reported as this one, the type that pgn_get_event_payload
    // agrees to fetch.
    out->ev_body.ev_detached.ev_payload_type = STS_EVTYPE_IMG_DUP;
    out->ev_body.ev_detached.ev_payload_word = static_cast<uint32_t>(s.payload_word);
    return 0;
  }
  if (body.body_kind == 1) {
    const ost_event_detail& d = body.u.detail;
    // Flag and kind are stored before the kind is judged, so the exit line of pgn_get_event shows
    // the inline flag for a refused event too.
    out->ev_flags = STS_EVFLAG_INLINE;
    out->ev_body.ev_inline.ev_inline_type = static_cast<uint32_t>(d.detail_kind);
    // Kind 1 is the one inline kind passed on. A missing name becomes an empty string, since the
    // copy needs a real source.
    if (d.detail_kind == 1) {
      pgn_strlcpy(out->ev_body.ev_inline.ev_inline_text,
                  d.u.d1.d_name != nullptr ? d.u.d1.d_name : "",
                  sizeof(out->ev_body.ev_inline.ev_inline_text));
      out->ev_body.ev_inline.ev_inline_value = d.u.d1.d_value;
      out->ev_body.ev_inline.ev_inline_word = static_cast<uint32_t>(d.u.d1.d_code);
      return 0;
    }
    // Separates kinds that are recognised but not handled from unknown ones. Kind 1 has already
    // returned, so 3 gives PGN_ENOTSUP, while 6 or -1 falls through to PGN_EINTERNAL.
    if (d.detail_kind >= 0 && d.detail_kind <= 5) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Received inline event (%d) type from server that is not supported by this "
              "Plugin.\n",
              d.detail_kind);
      return PGN_ENOTSUP;
    }
    PGN_LOG(PGN_LOG_ERROR, lh, "Received unknown event payload (%d) type from server\n",
            d.detail_kind);
    return PGN_EINTERNAL;
  }
  return 0;
}

}  // namespace

// Asks the server for an event at the channel's current sequence number, checks that the answer
// belongs to this server, then fills the host's record through EventBody. The channel must not be
// null, as its connection is read before the prologue runs. A call changes the channel's position,
// so calls on one channel depend on their order.
int pgn_get_event(stsp_evc_t evc, sts_event_t* event) {
  static const char kFn[] = "pgn_get_event";
  server_handle_t* sh = evc->sh;
  void* lh = EvcLog(evc);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "server_handle=%p", static_cast<void*>(sh)) != 0) {
    return PGN_EINIT;
  }
  // The exit line prints the record, whatever step ends the read.
  memset(event, 0, sizeof(*event));
  // Captures by reference, so the line prints the sequence number and flags as they stand on
  // return, including changes made during this call.
  auto exit = [&](int rc) {
    PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
            "EXIT %s: (%s:%d) evc_handle=%p, server_handle=%p, new_evseqno=%llu, ev_server=%s, "
            "ev_flags=%llu\n",
            kFn, getStsErrStr(rc), rc, static_cast<void*>(evc), static_cast<void*>(sh),
            static_cast<unsigned long long>(evc->evseqno), event->ev_server,
            static_cast<unsigned long long>(event->ev_flags));
    return rc;
  };
  // The request holds a pointer to this buffer, which therefore has to stay in scope until the
  // send returns.
  char server_name[PGN_SERVER_NAME_SIZE];
  pgn_strlcpy(server_name, sh->server_name, sizeof(server_name));
  ost_get_event_req req = {evc->evseqno, static_cast<int32_t>(evc->flags), server_name};
  const ost_get_event_rep* rep = nullptr;
  pgn_error_t rc = pgn_event_send(sh, lh, OST_GET_EVENT, "OST_GET_EVENT", &req, &rep);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Error sending OST_GET_EVENT request. Return code %d\n", rc);
    return exit(rc);
  }
  const uint32_t status = static_cast<uint32_t>(rep->status);
  if (status != 0) {
    // Finding nothing to report is a normal result of polling, so it is logged at debug level. The
    // host still gets a mapped status code, and the channel's position is unchanged.
    if (status == kStsNoEvent) {
      PGN_LOG(PGN_LOG_DEBUG, lh, "No events to report \n");
    } else {
      PGN_LOG(PGN_LOG_ERROR, lh, "Ost get event returned failure %d\n",
              ostServerErrortoStsErr(status));
    }
    return exit(ostServerErrortoStsErr(status));
  }
  const ost_event& e = rep->event;
  const char* ev_name = e.event_server_name != nullptr ? e.event_server_name : "";
  // Compares a short prefix first, then the full names. On a channel of "stor-a", an event from
  // "stor-b" passes here and draws the warning below, while one from "disk-a" is refused. A name
  // missing from the reply counts as empty and is refused unless the connection's name is empty as
  // well.
  if (strncmp(ev_name, sh->server_name, kServerNameCompared) != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Ost get event returned event for incorrect storage server %s\n",
            ev_name);
    return exit(PGN_EINTERNAL);
  }
  if (strcmp(ev_name, sh->server_name) != 0) {
    // Accepted, as only the leading characters have ever been compared; an
    // operator still needs to see both names to tell a renamed server from
    // a stray event.
    PGN_LOG(PGN_LOG_WARNING, lh,
            "Ost get event returned event for storage server %s on a channel of storage server "
            "%s\n",
            ev_name, sh->server_name);
  }
  event->ev_id = e.event_id;
  event->ev_seqno = e.event_seqno;
  // The position moves before the body is examined, so the next request carries this number even
  // if EventBody refuses the event.
  evc->evseqno = e.event_seqno;
  // Reports the name the channel was opened with, not the one in the reply, so the host sees its
  // own name even after the warning above. pgn_get_event_payload copies this field into each
  // record.
  pgn_strlcpy(event->ev_server, evc->server, sizeof(event->ev_server));
  rc = EventBody(lh, e.body, event);
  return exit(rc);
}

// Fetches a detached payload into the host's buffer, which must hold at least ev_payload_len
// bytes. The buffer ends up as one header followed by fixed-size records. Each request names the
// first fragment still wanted, and the reply may carry any number of them up to the total, so the
// loop runs until the count derived from the length has been reached.
int pgn_get_event_payload(server_handle_t* sh, void* payload, const sts_event_t* event) {
  static const char kFn[] = "pgn_get_event_payload";
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "server_handle=%p", static_cast<void*>(sh)) != 0) {
    return PGN_EINIT;
  }
  auto exit = [&](int rc) {
    PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) server_handle=%p\n", kFn,
            getStsErrStr(rc), rc, static_cast<void*>(sh));
    return rc;
  };
  const uint64_t length = event->ev_body.ev_detached.ev_payload_len;
  // A zero length is refused together with inline events, as neither leaves a payload to fetch.
  if ((event->ev_flags & STS_EVFLAG_INLINE) != 0 || length == 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Only Detached event payloads are supported by this Plugin.\n");
    return exit(PGN_ENOTSUP);
  }
  // Cleared before the type and size checks, so an error from here on leaves zeros plus whatever
  // was copied before it. The zeros also cover any tail too short for a whole record.
  memset(payload, 0, length);
  const uint32_t type = event->ev_body.ev_detached.ev_payload_type;
  if (type == 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, " Server info events are not supported by this Plugin.\n");
    return exit(PGN_ENOTSUP);
  }
  if (type != STS_EVTYPE_IMG_DUP) {
    PGN_LOG(PGN_LOG_ERROR, lh, "unknown event payload (%d) type requested from plugin\n",
            static_cast<int>(type));
    return exit(PGN_EINVAL);
  }
  // The messages below call this the event ID, but it is the sequence number, the same value the
  // requests send.
  const unsigned long long id = static_cast<unsigned long long>(event->ev_seqno);
  // A buffer shorter than one record has no fragment count: a count of 1
  // would write a whole record past its end.
  const int64_t expected = pgn_event_fragments_for(length);
  if (expected < 0) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "Event ID (%llu). Payload length (%llu) is shorter than one fragment (%llu).\n", id,
            static_cast<unsigned long long>(length),
            static_cast<unsigned long long>(STS_EVENT_PAYLOAD_HEADER + kRecordSize));
    return exit(PGN_EINTERNAL);
  }
  char* out = static_cast<char*>(payload);
  char server_name[PGN_SERVER_NAME_SIZE];
  // Zero-based index of the next fragment to ask for. start and remaining move together, so their
  // sum stays equal to expected.
  int64_t start = 0;
  int64_t remaining = expected;
  int empty = 0;
  while (remaining > 0) {
    if (start > expected) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Event ID (%llu). Start fragment number (%d) exceeds the total fragments "
              "(%d)expected in the payload.\n",
              id, static_cast<int>(start), static_cast<int>(expected));
      return exit(PGN_EINTERNAL);
    }
    PGN_LOG(PGN_LOG_INFO, lh,
            "sending OST_GET_EVENT_PAYLOAD request. Event id: %llu. Start fragment: %d. "
            "Fragments remaining: %d\n",
            id, static_cast<int>(start), static_cast<int>(remaining));
    pgn_strlcpy(server_name, sh->server_name, sizeof(server_name));
    ost_get_event_payload_req req = {event->ev_seqno, static_cast<int32_t>(start), server_name};
    const ost_get_event_payload_rep* rep = nullptr;
    pgn_error_t rc =
        pgn_event_send(sh, lh, OST_GET_EVENT_PAYLOAD, "OST_GET_EVENT_PAYLOAD", &req, &rep);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Error sending OST_GET_EVENT_PAYLOAD request for Event ID (%llu). Return code %d\n",
              id, rc);
      return exit(rc);
    }
    // The status is judged before the payload is looked at. Here a vanished event is an error,
    // unlike in pgn_get_event, because a fetch is already under way.
    const uint32_t status = static_cast<uint32_t>(rep->status);
    if (status != 0) {
      if (status == kStsNoEvent) {
        PGN_LOG(PGN_LOG_ERROR, lh,
                "Event (%llu) got deleted. Possibly from a different channel while we were "
                "fetching the payload!\n",
                id);
      } else {
        PGN_LOG(PGN_LOG_ERROR, lh, "Get event payload returned failure %d. Event ID (%llu)\n",
                static_cast<int>(status), id);
      }
      return exit(ostServerErrortoStsErr(status));
    }
    // Both the payload type and the kind that selects the union member must match before u.images
    // may be read.
    if (rep->payload_type != STS_EVTYPE_IMG_DUP || rep->payload.payload_kind != kPayloadImages) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Event payload type (%d) returned by server does not agree with expected type -- "
              "OST_EVT_IMG_DUP for Event ID (%llu)\n",
              rep->payload_type, id);
      return exit(PGN_EINTERNAL);
    }
    const ost_event_images& images = rep->payload.u.images;
    // The header is taken from the reply to the request for fragment 0. If that reply is empty,
    // start stays 0 and the next one writes the header again. There is room for it because a
    // buffer too short for header and one record was refused above.
    if (start == 0) {
      sts_event_payload_header_t header;
      memset(&header, 0, sizeof(header));
      pgn_strlcpy(header.ep_name, images.payload_name != nullptr ? images.payload_name : "",
                  sizeof(header.ep_name));
      header.ep_total = images.total_fragments;
      memcpy(out, &header, sizeof(header));
    }
    const int64_t k = images.images.images_len;
    // Checked on each reply. The total must equal the count worked out from the buffer length,
    // otherwise the records sent would not match the space the host provided.
    if (images.total_fragments != static_cast<uint64_t>(expected)) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Event ID (%llu). Total payload fragment count reported (%llu) is different than "
              "what we expect (%d).\n",
              id, static_cast<unsigned long long>(images.total_fragments),
              static_cast<int>(expected));
      return exit(PGN_EINTERNAL);
    }
    // Stops a reply that would run past the buffer before any of its records is written. With 3
    // expected and start at 2, a reply of 2 fragments gives 4 and is refused, while a reply of 1
    // gives 3 and completes the payload.
    if (start + k > expected) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Event ID (%llu). End fragment number (%d) exceeds the total fragments "
              "(%d)expected in the payload.\n",
              id, static_cast<int>(start + k), static_cast<int>(expected));
      return exit(PGN_EINTERNAL);
    }
    if (k == 0) {
      // An empty reply leaves start alone, so the same fragment is requested again. The tenth one
      // in a row ends the fetch.
      if (++empty >= kEmptyRepliesMax) {
        PGN_LOG(PGN_LOG_ERROR, lh,
                "Event ID (%llu). %d payload replies in a row carried no fragment.\n", id, empty);
        return exit(PGN_EINTERNAL);
      }
      continue;
    }
    // Progress resets the count, so empty replies scattered through a long payload do not add up
    // to a failure.
    empty = 0;
    // j numbers fragments across the whole payload and j - start within this reply. With start 2
    // and k 2, images_val[0] and images_val[1] become records 2 and 3, placed two and three record
    // sizes after the header.
    for (int64_t j = start; j < start + k; j++) {
      PGN_LOG(PGN_LOG_DEBUG, lh, "Processing payload for fragment %d\n", static_cast<int>(j + 1));
      // Built in a local and copied out as bytes, so the host's buffer need not be aligned for the
      // record type.
      sts_image_info_v10_t record;
      memset(&record, 0, sizeof(record));
      ostCopyEventImage(&record, &images.images.images_val[j - start]);
      // Stamped after ostCopyEventImage, so that both version words hold this layout's number
      // whatever the copy put there.
      record.imo_prefix = kRecordVersion;
      record.imo_def.img_version = kRecordVersion;
      pgn_strlcpy(record.imo_text512, event->ev_server, sizeof(record.imo_text512));
      memcpy(out + STS_EVENT_PAYLOAD_HEADER + static_cast<uint64_t>(j) * kRecordSize, &record,
             sizeof(record));
    }
    remaining -= k;
    start += k;
  }
  return exit(0);
}

// Deletes by sequence number, not by ev_id. A failed send and a refusal by the server both fall
// through to the single exit line, which logs the final code.
int pgn_delete_event(server_handle_t* sh, const sts_event_t* event) {
  static const char kFn[] = "pgn_delete_event";
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "server_handle=%p, evseqno=%llu", static_cast<void*>(sh),
                static_cast<unsigned long long>(event->ev_seqno)) != 0) {
    return PGN_EINIT;
  }
  char server_name[PGN_SERVER_NAME_SIZE];
  pgn_strlcpy(server_name, sh->server_name, sizeof(server_name));
  ost_delete_event_req req = {event->ev_seqno, server_name};
  const ost_status_reply* rep = nullptr;
  pgn_error_t rc = pgn_event_send(sh, lh, OST_DELETE_EVENT, "OST_DELETE_EVENT", &req, &rep);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Error sending OST_DELETE_EVENT request. Return code %d\n", rc);
  } else if (rep->status != 0) {
    rc = ostServerErrortoStsErr(static_cast<uint32_t>(rep->status));
    PGN_LOG(PGN_LOG_ERROR, lh, "Received error(%d) from server\n", rc);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) server_handle=%p\n", kFn,
          getStsErrStr(rc), rc, static_cast<void*>(sh));
  return rc;
}

// Uploads an event one record per message. The first message creates the event and returns its id;
// the rest repeat that id, each with the next record. *event_id is stored as soon as the first
// message is accepted, so an error from a later one returns with the id already set, and this
// function sends no delete for the part that was added.
int pgn_add_detached_event(server_handle_t* sh, sts_uint32_t payload_type, void* payload,
                           sts_uint64_t* event_id) {
  static const char kFn[] = "pgn_add_detached_event";
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "Storage server=%s", sh->server_name) != 0) {
    return PGN_EINIT;
  }
  auto exit = [&](int rc) {
    PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) server_handle=%p\n", kFn,
            getStsErrStr(rc), rc, static_cast<void*>(sh));
    return rc;
  };
  const auto* p = static_cast<const pgn_detached_payload_t*>(payload);
  if (p == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "A Null payload passed while adding detached event\n");
    return exit(PGN_EINVAL);
  }
  if (payload_type == 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Server info events are not supported by this plugin.\n");
    return exit(PGN_ENOTSUP);
  }
  // The records are read by the total alone: a total of 0 would count down
  // through every 64-bit value, and a total beyond the records the host
  // states (or a missing array) reads past them.
  if (p->total == 0 || p->records == nullptr || (p->count != 0 && p->total > p->count)) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "Invalid detached event payload: total fragments %llu, records %u%s\n",
            static_cast<unsigned long long>(p->total), p->count,
            p->records == nullptr ? ", no record array" : "");
    return exit(PGN_EINVAL);
  }
  char server_name[PGN_SERVER_NAME_SIZE];
  pgn_strlcpy(server_name, sh->server_name, sizeof(server_name));
  // The message struct takes a non-const pointer, hence the cast. A missing name is sent as an
  // empty string.
  char* name = const_cast<char*>(p->name != nullptr ? p->name : "");
  // Builds the payload for record k alone, while total_fragments still states the size of the
  // whole event. The result points into the host's record array and copies nothing, so that array
  // must stay valid until this function returns.
  auto images_of = [&](uint64_t k) {
    ost_event_payload m;
    memset(&m, 0, sizeof(m));
    m.payload_kind = kPayloadImages;
    m.u.images.payload_name = name;
    m.u.images.total_fragments = p->total;
    m.u.images.images.images_len = 1;
    m.u.images.images.images_val = const_cast<ost_event_image*>(&p->records[k]);
    return m;
  };

  ost_add_detached_event_req req;
  memset(&req, 0, sizeof(req));
  req.event_server_name = server_name;
  req.total_fragments = static_cast<int32_t>(p->total);
  req.payload_type = static_cast<int32_t>(payload_type);
  req.payload = images_of(0);
  // Tells the server whether continuation messages will come. A total of 1 sends 0 here, and the
  // loop below does not run.
  req.more_follows = p->total != 1 ? 1 : 0;
  const ost_value_reply* rep = nullptr;
  pgn_error_t rc =
      pgn_event_send(sh, lh, OST_ADD_DETACHED_EVENT, "OST_ADD_DETACHED_EVENT", &req, &rep);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Error sending OST_ADD_DETACHED_EVENT. Return code %d\n", rc);
    return exit(rc);
  }
  if (rep->status != 0) {
    rc = ostServerErrortoStsErr(static_cast<uint32_t>(rep->status));
    PGN_LOG(PGN_LOG_ERROR, lh, "Add Detached Event Payload Failure %d\n", rc);
    return exit(rc);
  }
  const uint64_t id = rep->value;
  // The continuation messages refer to the event by this id, so a zero is refused before anything
  // is stored for the host.
  if (id == 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Add Detached Event Payload returned Invalid Event ID\n");
    return exit(PGN_EINTERNAL);
  }
  *event_id = id;
  const unsigned long long idl = static_cast<unsigned long long>(id);
  PGN_LOG(PGN_LOG_DEBUG, lh, "Received Event ID (%llu) token for new event.\n", idl);

  // Starts at 1 because record 0 went out with the first message.
  for (uint64_t k = 1; k < p->total; k++) {
    ost_add_detached_event_contd_req more;
    memset(&more, 0, sizeof(more));
    more.event_server_name = server_name;
    more.event_id = id;
    more.payload_type = static_cast<int32_t>(payload_type);
    more.payload = images_of(k);
    // Cleared on the last record. With a total of 3, k = 1 gives 2 < 3 and sends 1, then k = 2
    // gives 3 < 3, which is false, and sends 0.
    more.more_follows = k + 1 < p->total ? 1 : 0;
    const ost_status_reply* mrep = nullptr;
    rc = pgn_event_send(sh, lh, OST_ADD_DETACHED_EVENT_CONTD, "OST_ADD_DETACHED_EVENT_CONTD", &more,
                        &mrep);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Error sending OST_ADD_DETACHED_EVENT_CONTD for event %llu. Return code %d\n", idl,
              rc);
      return exit(rc);
    }
    // A refusal ends the upload at once, so the records after this one are not sent.
    if (mrep->status != 0) {
      rc = ostServerErrortoStsErr(static_cast<uint32_t>(mrep->status));
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Add Detached Event Payload returned with failure %d for event %llu \n", rc, idl);
      return exit(rc);
    }
    PGN_LOG(PGN_LOG_DEBUG, lh, "Event ID (%llu). Fragments added %d.\n", idl, 1);
  }
  PGN_LOG(PGN_LOG_INFO, lh,
          "Successfully added detached event. Event ID %llu, total fragments %d\n", idl,
          static_cast<int>(p->total));
  return exit(0);
}
