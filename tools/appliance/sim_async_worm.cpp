// vexa-sim: image retention (WORM) properties and the asynchronous
// operations. Copies are done at once; a wait reports the bytes. See
// sim_service.h.
#include <string.h>

#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {

namespace {

// A finished operation whose wait will report `bytes`; its id in the call.
char* new_opid(Call& c, uint64_t bytes) {
  std::string opid = "op-" + std::to_string(c.sim->next_id++);
  c.sim->async_ops[opid] = bytes;
  return c.keep(opid);
}

void image_worm_reply(Call& c, const Image* im) {
  if (im == nullptr) return c.fail(kEnoent);
  ost_image_worm_prop_rep r;
  memset(&r, 0, sizeof(r));
  r.worm.worm_flags = im->worm_flags;
  r.worm.immutable_interval = im->worm_interval;
  r.worm.worm_text = c.keep("");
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
  ost_async_wait_rep r = {0, {it->second, 0}};
  c.sim->async_ops.erase(it);
  c.ok(&r);
}

void async_cancel(Call& c) {
  if (c.sim->async_ops.erase(text_of(c.request<ost_async_cancel_req>()->opid)) == 0) {
    return c.fail(kEnoent);
  }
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
