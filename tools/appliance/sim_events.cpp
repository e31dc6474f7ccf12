// vexa-sim: replication events. Detached events that clients add, and
// events of any kind that a test queues (Service::queue_event); there are
// none by default and nothing replicates between appliances. An event
// carries the storage-server name it was added under, exactly, and is
// offered only once its last fragment has come. See sim_service.h.
#include <string.h>

#include <algorithm>

#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {

namespace {

// The host's record sizes the payload length is reckoned in.
constexpr uint64_t kPayloadHeader = 520, kPayloadRecord = 12048;

// An image record kept in its wire form, so that no decoded record
// outlives the request that carried it.
bool store_image(ost_event_image* img, std::string* out) {
  // Encodes into a scratch buffer and trims it to what was written; a record needing more than
  // OST_XDR_MAX bytes fails and leaves *out as it was.
  std::string buf(OST_XDR_MAX, '\0');
  XDR x;
  xdrmem_create(&x, buf.data(), OST_XDR_MAX, XDR_ENCODE);
  bool ok = xdr_ost_event_image(&x, img) != 0;
  buf.resize(xdr_getpos(&x));
  XDR_DESTROY(&x);
  if (ok) *out = std::move(buf);
  return ok;
}

// Decodes a record that store_image wrote. The decoder allocates the texts and hangs them on *img,
// so after a success the caller owns them and gives them back with ost_xdr_free.
bool load_image(std::string& wire, ost_event_image* img) {
  // Null pointers tell the XDR routines to allocate; leftover bytes would be taken for buffers to
  // write into.
  memset(img, 0, sizeof(*img));
  XDR x;
  xdrmem_create(&x, wire.data(), static_cast<u_int>(wire.size()), XDR_DECODE);
  bool ok = xdr_ost_event_image(&x, img) != 0;
  XDR_DESTROY(&x);
  return ok;
}

// Every text of an image record set, so that it encodes.
void blank_image(Call& c, ost_event_image* img) {
  memset(img, 0, sizeof(*img));
  ost_image_def& d = img->def.def;
  // One empty text serves all these fields: encoding only reads them, and a null string pointer
  // can't be encoded.
  d.basename = d.img_date = d.img_text32 = d.img_text1024 = d.img_text16 = c.keep("");
  ost_image_app& a = img->def.app;
  a.app_name = a.app_text32 = a.info.field.app_text512a = a.info.app_text512b =
      a.info.app_text1024 = c.keep("");
  img->info_text512 = img->info_text1024 = c.keep("");
}

// Keeps the images of a payload message; false when one does not encode.
bool keep_images(Event* e, const ost_event_payload& p) {
  if (p.payload_kind != 1) return true;
  const auto& list = p.u.images.images;
  for (u_int i = 0; i < list.images_len; i++) {
    e->images.emplace_back();
    if (!store_image(&list.images_val[i], &e->images.back())) return false;
  }
  return true;
}

// Takes the first fragment of a client's event. The id is used up even when the images are then
// refused, so numbers may have gaps; the lookups only compare them and don't need an unbroken run.
void add_detached_event(Call& c) {
  Service::Impl* s = c.sim;
  auto* q = c.request<ost_add_detached_event_req>();
  Event e;
  e.id = s->next_id++;
  e.seqno = e.id;
  e.spec.server = text_of(q->event_server_name);
  e.spec.payload_type = q->payload_type;
  e.spec.payload_word = q->total_fragments;
  if (q->payload.payload_kind == 1) e.spec.payload_name = text_of(q->payload.u.images.payload_name);
  e.total = q->total_fragments;
  e.complete = q->more_follows == 0;
  if (!keep_images(&e, q->payload)) return c.fail(kEinval);
  s->events.push_back(e);
  ost_value_reply r = {0, e.id};
  c.ok(&r);
}

// Appends the images of a later fragment to the stored event in order of arrival; that order is
// what start_fragment indexes in get_event_payload.
void add_detached_event_contd(Call& c) {
  Service::Impl* s = c.sim;
  auto* q = c.request<ost_add_detached_event_contd_req>();
  auto e = std::find_if(s->events.begin(), s->events.end(), [&](const Event& ev) {
    return ev.id == q->event_id && ev.spec.server == text_of(q->event_server_name);
  });
  if (e == s->events.end()) return c.fail(kEnoent);
  // A fragment after the one that said nothing follows is a client's error.
  if (e->complete) return c.fail(kEinval);
  if (!keep_images(&*e, q->payload)) return c.fail(kEinval);
  e->complete = q->more_follows == 0;
  c.ok_status();
}

// Fills the union arm that detail_kind selects. The two have to agree, since the encoder picks
// what to read by the kind, and each text needs a non-null pointer.
void fill_inline(Call& c, const EventSpec& spec, ost_event_detail* d) {
  d->detail_kind = spec.inline_type;
  char* empty = c.keep("");
  switch (spec.inline_type) {
    case 1:
      d->u.d1 = {c.keep(spec.inline_name), spec.inline_value, spec.inline_code, empty};
      break;
    case 2: {
      ost_lsu_info& l = d->u.d2.lsu;
      l.lsu_server = empty;
      l.lsu_def.lsu_name = l.lsu_def.lsu_text1024 = l.lsu_def.lsu_text2048 = l.lsu_def.lsu_text64 =
          empty;
      d->u.d2.d_text = empty;
      break;
    }
    case 3:
    case 4:
      d->u.d34 = {spec.inline_code, c.keep(spec.inline_name), empty};
      break;
    default:
      blank_image(c, &d->u.d5.image);
      d->u.d5.d_text = empty;
      break;
  }
}

// Offers one event per call: the first in list order numbered above evseqno. Events are appended
// with rising numbers, so that is the lowest. With 3, 4 and 6 complete for a server, asking with 4
// gives 6, and asking with 6 gives kEnoevent.
void get_event(Call& c) {
  auto* q = c.request<ost_get_event_req>();
  // The sequence number asked for is the last one the client has read.
  for (const Event& e : c.sim->events) {
    if (e.spec.server != text_of(q->event_server_name) || e.seqno <= q->evseqno || !e.complete) {
      continue;
    }
    const EventSpec& spec = e.spec;
    ost_get_event_rep r;
    memset(&r, 0, sizeof(r));
    r.event.event_id = e.id;
    r.event.event_seqno = e.seqno;
    r.event.event_server_name =
        c.keep(spec.reported_server.empty() ? spec.server : spec.reported_server);
    r.event.body.body_kind = spec.body_kind;
    if (spec.body_kind == 1) {
      fill_inline(c, spec, &r.event.body.u.detail);
    } else {
      ost_event_summary& sum = r.event.body.u.summary;
      // Unless the spec sets a length, it is reckoned from the images held: two give 520 + 2 *
      // 12048 = 24616, none gives 520.
      sum.payload_length = spec.payload_length != 0
                               ? spec.payload_length
                               : kPayloadHeader + kPayloadRecord * e.images.size();
      sum.payload_type = spec.payload_type;
      sum.payload_word = spec.payload_word;
    }
    c.ok(&r);
    return;
  }
  c.fail(kEnoevent);
}

// Matches the exact number and server, unlike get_event's search for the next one, and doesn't
// look at complete. The iterator holds only until the events vector is next changed.
std::vector<Event>::iterator find_event(Service::Impl* s, uint64_t seqno, const char* server) {
  return std::find_if(s->events.begin(), s->events.end(), [&](const Event& e) {
    return e.seqno == seqno && e.spec.server == text_of(server);
  });
}

void get_event_payload(Call& c) {
  auto* q = c.request<ost_get_event_payload_req>();
  auto e = find_event(c.sim, q->evseqno, q->event_server_name);
  if (e == c.sim->events.end()) return c.fail(kEnoevent);
  const size_t n = e->images.size();
  // The sign is tested before the cast, which would turn a negative start into a huge one. A start
  // equal to n is allowed and yields an empty reply instead of an error.
  if (q->start_fragment < 0 || static_cast<size_t>(q->start_fragment) > n) return c.fail(kEinval);
  const size_t start = static_cast<size_t>(q->start_fragment);
  // With n = 10, start = 8 and 4 fragments per reply, this gives the 2 that are left.
  size_t count = std::min(n - start, static_cast<size_t>(c.sim->cfg.event_fragments_per_reply));
  if (e->empty_left > 0) {
    e->empty_left--;
    count = 0;
  }
  std::vector<ost_event_image> images(count);
  size_t loaded = 0;
  while (loaded < count && load_image(e->images[start + loaded], &images[loaded])) loaded++;
  ost_get_event_payload_rep r;
  memset(&r, 0, sizeof(r));
  r.payload_type = e->spec.reply_payload_type;
  r.payload.payload_kind = 1;
  ost_event_images& im = r.payload.u.images;
  im.payload_name = c.keep(e->spec.payload_name);
  // A negative reported_total means the true count; zero or more is sent as given, even when it
  // disagrees with the images.
  im.total_fragments = e->spec.reported_total >= 0 ? static_cast<uint64_t>(e->spec.reported_total)
                                                   : static_cast<uint64_t>(n);
  im.images.images_len = static_cast<u_int>(count);
  im.images.images_val = images.data();
  if (loaded == count) {
    c.ok(&r);
  } else {
    c.fail(kEinternal);
  }
  // The reply points into images, so the decoded texts may be freed only after c.ok has used it.
  for (size_t i = 0; i < loaded; i++) ost_xdr_free(OST_XDR(ost_event_image), &images[i]);
}

void delete_event(Call& c) {
  auto* q = c.request<ost_delete_event_req>();
  auto it = find_event(c.sim, q->evseqno, q->event_server_name);
  if (it == c.sim->events.end()) return c.fail(kEnoevent);
  c.sim->events.erase(it);
  c.ok_status();
}

}  // namespace

const HandlerTable& event_handlers() {
  static const HandlerTable table = {
      {OST_ADD_DETACHED_EVENT, add_detached_event},
      {OST_ADD_DETACHED_EVENT_CONTD, add_detached_event_contd},
      {OST_GET_EVENT, get_event},
      {OST_GET_EVENT_PAYLOAD, get_event_payload},
      {OST_DELETE_EVENT, delete_event},
  };
  return table;
}

}  // namespace sim

// Adds an event without a client's request, under the mutex because next_id and events are also
// what the request handlers change.
uint64_t Service::queue_event(const EventSpec& spec) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  sim::Event e;
  e.id = impl_->next_id++;
  e.seqno = e.id;
  e.spec = spec;
  e.empty_left = spec.empty_replies;
  for (const EventImage& i : spec.images) {
    ost_event_image img;
    memset(&img, 0, sizeof(img));
    char empty[1] = {'\0'};
    // The wire struct takes writable char pointers, so the const texts are copied to locals that
    // must live until store_image has encoded them.
    std::string basename = i.basename, date = i.date;
    ost_image_def& d = img.def.def;
    d = {basename.data(), date.data(), empty, empty, 0, 0, empty};
    ost_image_app& a = img.def.app;
    a.app_name = a.app_text32 = a.info.field.app_text512a = a.info.app_text512b =
        a.info.app_text1024 = empty;
    img.info_text512 = img.info_text1024 = empty;
    img.size = i.size;
    // An image that doesn't encode is left out without an error, and total counts just those kept.
    std::string wire;
    if (sim::store_image(&img, &wire)) e.images.push_back(std::move(wire));
  }
  e.total = static_cast<int32_t>(e.images.size());
  impl_->events.push_back(std::move(e));
  return impl_->events.back().seqno;
}

}  // namespace vexa
