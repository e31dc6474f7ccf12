// vexa-sim: image retention (WORM) properties and the asynchronous
// operations. Copies are done at once; an operation's first
// `async_running_waits` waits find it running (0x21E00005), the next ends
// it: done with the bytes copied, the status `async_fail`, or cancelled.
// See sim_service.h.
#include <string.h>

#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {

namespace {

// An operation whose wait will report `bytes`; its id in the call.
char* new_opid(Call& c, uint64_t bytes) {
  std::string opid = "op-" + std::to_string(c.sim->next_id++);
  AsyncOp& op = c.sim->async_ops[opid];
  op.bytes = bytes;
  op.running_waits = c.sim->cfg.async_running_waits;
  op.fail = c.sim->cfg.async_fail;
  return c.keep(opid);
}

void image_worm_reply(Call& c, const Image* im) {
  if (im == nullptr) return c.fail(kEnoent);
  ost_image_worm_prop_rep r;
  memset(&r, 0, sizeof(r));
  // Four values from the one interval set, each its own, so that a field
  // copied into another's place shows.
  r.worm.worm_flags = im->worm_flags;
  r.worm.existence_interval = im->worm_interval;
  r.worm.immutable_interval = im->worm_interval + 1;
  r.worm.indelible_end_interval = im->worm_interval + 2;
  r.worm.worm_text = c.keep("interval=" + std::to_string(im->worm_interval));
  c.ok(&r);
}

void get_image_worm_prop(Call& c) {
  image_worm_reply(c, find_image(c.sim, c.request<ost_image_id_req>()->image_id));
}

void get_image_worm_prop_byname(Call& c) {
  ost_image_byname_req* q = c.request<ost_image_byname_req>();
  image_worm_reply(c, find_image(c.sim, q->lsu_name, q->def));
}

// Sets the image's retention; false (and the call failed) when there is no
// such image.
bool set_worm(Call& c, Image* im, uint64_t flags, int64_t interval) {
  if (im == nullptr) {
    c.fail(kEnoent);
    return false;
  }
  im->worm_flags = static_cast<int64_t>(flags);
  im->worm_interval = interval;
  c.sim->note_image(*im);
  return true;
}

void set_image_worm_prop(Call& c) {
  auto* q = c.request<ost_set_image_worm_prop_req>();
  if (set_worm(c, find_image(c.sim, q->image_id), q->worm_flags, q->worm_interval)) {
    c.ok_status();
  }
}

void set_image_worm_prop_byname(Call& c) {
  auto* q = c.request<ost_set_image_worm_prop_byname_req>();
  if (set_worm(c, find_image(c.sim, q->lsu_name, q->def), q->worm_flags, q->worm_interval)) {
    c.ok_status();
  }
}

void async_set_image_worm_prop_byname(Call& c) {
  auto* q = c.request<ost_async_set_image_worm_prop_byname_req>();
  if (set_worm(c, find_image(c.sim, q->lsu_name, q->def), q->worm_flags, q->worm_interval)) {
    ost_opid_rep r = {0, new_opid(c, 0)};
    c.ok(&r);
  }
}

void async_copy_image(Call& c) {
  auto* q = c.request<ost_async_copy_image_req>();
  Image* src = find_image(c.sim, q->from_lsu, q->from_image.def);
  if (src == nullptr) return c.fail(kEnoent);
  Image copy = *src;
  const uint64_t src_id = src->id;
  const char* to_lsu = q->to_lsu_absent != 0 ? q->from_lsu : q->to_lsu;
  uint32_t st = 0;
  Image* dst = create_image(c, to_lsu, q->to_image.def, &st);
  if (dst == nullptr) return c.fail(st);
  uint64_t id = dst->id;
  std::string lsu = dst->lsu, base = dst->basename, date = dst->date;
  *dst = copy;
  dst->id = id;
  dst->lsu = lsu;
  dst->basename = base;
  dst->date = date;
  dst->open_count = 0;
  dst->complete = true;
  c.sim->note_image(*dst);
  // The copy holds the source's extents (an image kept in a data-mover
  // file is copied as its definition alone).
  uint64_t size = 0;
  if (c.sim->store->extent_size(src_id, &size)) c.sim->store->include(src_id, 0, id, 0, size);
  ost_opid_rep r = {0, new_opid(c, size)};
  c.ok(&r);
}

void async_wait(Call& c) {
  auto it = c.sim->async_ops.find(text_of(c.request<ost_async_wait_req>()->opid));
  if (it == c.sim->async_ops.end()) return c.fail(kEnoent);
  AsyncOp& op = it->second;
  ost_async_wait_rep r = {0, {0, 0}};
  if (op.cancelled) {
    r.aio.aio_error = sts(14);
  } else if (op.running_waits > 0) {
    op.running_waits--;
    r.aio.aio_error = kEbusy;
    return c.ok(&r);
  } else if (op.fail != 0) {
    r.aio.aio_error = op.fail;
  } else {
    r.aio.aio_bytes_transferred = op.bytes;
  }
  c.sim->async_ops.erase(it);
  c.ok(&r);
}

// A cancelled operation stays known until a wait reports it cancelled.
void async_cancel(Call& c) {
  auto it = c.sim->async_ops.find(text_of(c.request<ost_async_cancel_req>()->opid));
  if (it == c.sim->async_ops.end() || it->second.cancelled) return c.fail(kEnoent);
  it->second.cancelled = true;
  c.ok_status();
}

}  // namespace

const HandlerTable& async_worm_handlers() {
  static const HandlerTable table = {
      {OST_GET_IMAGE_WORM_PROP, get_image_worm_prop},
      {OST_GET_IMAGE_WORM_PROP_BYNAME, get_image_worm_prop_byname},
      {OST_SET_IMAGE_WORM_PROP, set_image_worm_prop},
      {OST_SET_IMAGE_WORM_PROP_BYNAME, set_image_worm_prop_byname},
      {OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME, async_set_image_worm_prop_byname},
      {OST_ASYNC_COPY_IMAGE_V11, async_copy_image},
      {OST_ASYNC_WAIT_V11, async_wait},
      {OST_ASYNC_CANCEL_V11, async_cancel},
  };
  return table;
}

}  // namespace sim
}  // namespace vexa
