// The in-memory engine's tags. See sim_memory_engine_tag.h.
#include "tools/appliance/sim_memory_engine_tag.h"

#include <algorithm>
#include <string>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "tools/appliance/sim_memory_engine_store.h"
#include "zarnel/settings/zn_settings.h"

namespace vexa {
namespace memory {

// Reduces a piece list to one number, hashes a run of bytes blocklet by blocklet, and hashes
// queued items in the order they were added. The queue is filled by add() and emptied by answer()
// in the caller when no thread was started, otherwise by run() on the thread. When there is a
// thread, answer() and abandon() set closing_ under the mutex, wake it and join it before they
// touch sg_ themselves.
u64 fingerprint(const std::vector<Piece>& pieces) {
  u64 h = 0xCBF29CE484222325ull;
  for (const Piece& p : pieces) {
    for (u64 v : {u64{p.slot}, u64{p.flags}, p.unfiltered}) {
      h ^= v;
      h *= 0x100000001B3ull;
      h ^= h >> 31;
    }
  }
  return h;
}

void hash_run(const Store* store, const u8* data, u64 n, signature* tag_hash) {
  blocklet_parser* parser = zn_settings_create_parser(store->settings);
  const u64 maximum = blocklet_parser_get_max_length(parser);
  signature* hash = sg_create(store->hash_id);
  const u64 width = sg_width_of(store->hash_id);
  for (u64 at = 0; at < n;) {
    u64 len = blocklet_parser_parse(parser, data + at, n - at);
    // A parser answer of 0 must still move `at` forward or the loop would not end: take the rest,
    // cut to `maximum` unless that is 0.
    if (len == 0) len = std::min<u64>(n - at, maximum == 0 ? n - at : maximum);
    u8 answer[SG_MAX_WIDTH];
    sg_whole(hash, data + at, len, answer);
    sg_add_block(tag_hash, answer, width);
    at += len;
  }
  sg_destroy(hash);
  blocklet_parser_destroy(parser);
}

void TagHasher::add(const u8* data, int fill, u64 length, bool fresh) {
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_back(Item{data, fill, length});
  // The thread starts while mu_ is held, so run() cannot look at queue_ until add() returns; items
  // queued earlier are then hashed first.
  if (fresh && !thread_.joinable()) {
    sg_ = sg_create(hash_id_);
    thread_ = std::thread([this] { run(); });
  }
  if (thread_.joinable()) wake_.notify_one();
}

void TagHasher::answer(u8* answer) {
  if (!thread_.joinable()) {
    sg_ = sg_create(hash_id_);
    hash_items(queue_);
    queue_.clear();
  } else {
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  sg_retrieve(sg_, answer);
}

void TagHasher::abandon() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
      dropped_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  queue_.clear();
  if (sg_ != nullptr) sg_destroy(sg_);
  sg_ = nullptr;
}

void TagHasher::hash_items(const std::deque<Item>& items) {
  std::string fill;
  for (const Item& i : items) {
    if (i.data != nullptr) {
      sg_add_block(sg_, i.data, i.length);
    } else {
      fill.assign(i.length, static_cast<char>(i.fill));
      sg_add_block(sg_, fill.data(), fill.size());
    }
  }
}

void TagHasher::run() {
  std::deque<Item> batch;
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    wake_.wait(g, [this] { return closing_ || !queue_.empty(); });
    // dropped_ is tested before the queue so that abandon() skips waiting items; with closing_
    // alone they are still hashed.
    if (dropped_) return;
    if (queue_.empty() && closing_) return;
    batch.swap(queue_);
    // Hashing runs unlocked so that add() can queue meanwhile; after the swap the batch belongs to
    // this thread alone.
    g.unlock();
    hash_items(batch);
    batch.clear();
    g.lock();
  }
}

}  // namespace memory
}  // namespace vexa
