// vexa-sim's optimised duplication: OST_COPY_EXTENT copies a range of one
// image into another inside the simulator, as the appliance sends it over a
// replication stream of its own. The plug-in moves no image data, so
// nothing copied here counts as bytes the data mover received. A target
// with no free stream (MI_STS_EAGAIN) is played by the fault table.
#include <algorithm>
#include <string>

#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {
namespace {

bool OneOfOurNames(const Config& cfg, const std::string& name) {
  return name == cfg.server_name || std::find(cfg.extra_servers.begin(), cfg.extra_servers.end(),
                                              name) != cfg.extra_servers.end();
}

// The target: by one of this appliance's server names, its LSU and its
// file name "BASENAME_DATE.img".
Image* FindTarget(Service::Impl* s, const ost_copy_extent_req& q) {
  if (!OneOfOurNames(s->cfg, text_of(q.target_server))) return nullptr;
  const std::string lsu = text_of(q.target_lsu);
  const std::string file = text_of(q.target_file_name);
  for (auto& [id, im] : s->images) {
    if (im.lsu == lsu && im.basename + "_" + im.date + ".img" == file) return &im;
  }
  return nullptr;
}

void copy_extent(Call& c) {
  const ost_copy_extent_req& q = *c.request<ost_copy_extent_req>();
  Service::Impl* s = c.sim;
  Image* source = find_image(s, q.image_id);
  if (source == nullptr) return c.fail(kEnoent);
  Image* target = FindTarget(s, q);
  if (target == nullptr) return c.fail(kEnxio);
  uint64_t length = q.length;
  if (s->cfg.copy_limit != 0) length = std::min(length, s->cfg.copy_limit);
  uint64_t copied = 0;
  if (!s->store->copy(source->id, q.source_offset, target->id, q.target_offset, length, &copied) &&
      copied == 0) {
    return c.fail(kEinternal);
  }
  ost_value_reply r = {0, copied};
  c.ok(&r);
}

}  // namespace

const HandlerTable& copy_extent_handlers() {
  static const HandlerTable t = {
      {OST_COPY_EXTENT, copy_extent},
  };
  return t;
}

}  // namespace sim
}  // namespace vexa
