// The in-memory engine's store streams. See
// sim_memory_engine_store_stream.h.
#include "tools/appliance/sim_memory_engine_store_stream.h"

#include <algorithm>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "tools/appliance/sim_memory_engine_builder.h"
#include "tools/appliance/sim_memory_engine_store.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/parse/zn_blob_parser.h"

namespace vexa {
namespace memory {

namespace {

class MemoryStoreStream final : public zn::store_stream_port {
 public:
  MemoryStoreStream(Store* store, const zn::store_stream_options& options, zn_blob_parser* parser)
      : store_(store),
        filter_type_(static_cast<u8>(options.filter_type)),
        check_data_(options.check_data ? 1 : 0),
        builder_(store, options.initial_reference_count),
        shift_(static_cast<u16>(options.filter_argument & 0xFFFF)),
        parser_(parser),
        window_(window_for(store, options.filter_type)) {}

  u64 write(const void* data, u64 length) override {
    if (u64 es = check_writable()) return es;
    const u8* in = static_cast<const u8*>(data);
    if (shift_ != 0) {
      // Words are counted from the BLOB's start: an odd byte left by the
      // previous write pairs with this write's first.
      u64 i = 0;
      if (has_odd_ && length > 0) {
        u8 w[2];
        put_word(w, odd_, in[0]);
        pending_.append(reinterpret_cast<const char*>(w), 2);
        i = 1;
        has_odd_ = false;
      }
      const size_t start = pending_.size();
      const u64 pairs = (length - i) / 2;
      pending_.resize(start + 2 * pairs);
      u8* outp = reinterpret_cast<u8*>(pending_.data()) + start;
      for (u64 k = 0; k < pairs; k++, i += 2, outp += 2) put_word(outp, in[i], in[i + 1]);
      if (i < length) {
        odd_ = in[i];
        has_odd_ = true;
      }
    } else {
      pending_.append(reinterpret_cast<const char*>(in), length);
    }
    length_ += length;
    return parse(false);
  }
  u64 write_partial(const void* data, u64 length, u64* written) override {
    *written = 0;
    u64 es = write(data, length);
    if (es == 0) *written = length;
    return es;
  }
  u64 write_blob_range(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                       u64* written, bool* source_corrupt) override {
    *written = 0;
    *source_corrupt = false;
    if (u64 es = check_writable()) return es;
    if (store_->tag_mode == 0)
      return not_supported(
          "Writing another BLOB's data is not supported with the current BLOB tag type.");
    if (shift_ != 0)
      return not_supported("Writing another BLOB's data is not supported with data shifting.");
    // What came before ends its run here, as it would before a stitch; the
    // parser starts afresh after it.
    if (u64 es = parse(true)) return es;
    if (u64 es = restart_parser()) return es;
    if (u64 es = builder_.add_range(source_tag, source_offset, length, store_corrupt, written,
                                    source_corrupt))
      return es;
    length_ += *written;
    return 0;
  }
  // Writes only go forward: the end is the one place a seek may name.
  u64 seek(u64 offset) override {
    if (offset == length_) return 0;
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "A store stream seeks only to its end (%lu), not to %lu.",
                     static_cast<unsigned long>(length_), static_cast<unsigned long>(offset));
  }
  u64 tell() override { return length_; }
  u64 length() override { return length_; }
  // Whole blocklets are entered as they are cut; the unfinished tail waits
  // for more bytes, so that where the writes end never moves a cut.
  u64 flush() override { return 0; }
  u64 get_tag(u8* tag) override {
    if (builder_.done()) return ended();
    if (!builder_.tagged()) {
      if (has_odd_) {
        pending_.push_back(static_cast<char>(odd_));
        has_odd_ = false;
      }
      if (u64 es = parse(true)) return es;
    }
    return builder_.tag(tag);
  }
  u64 finish(u8* tag) override {
    if (u64 es = get_tag(tag)) return es;
    return builder_.finish(tag);
  }
  u64 cancel() override {
    builder_.cancel();
    return 0;
  }
  bool is_finished() override { return builder_.done(); }
  u64 operation_statistics(zn_operation_statistics* out) override {
    zn_operation_statistics_set(out, length_, builder_.unique(), builder_.unique());
    return 0;
  }
  void destroy() override {
    builder_.cancel();
    delete this;
  }

 private:
  ~MemoryStoreStream() override {
    if (parser_ != nullptr) zn_blob_parser_destroy(parser_);
  }

  // What the parser takes at once. Filtered, its look-ahead window: the
  // meta-data blocklets depend on where each parse starts and ends.
  // Unfiltered, the cuts depend on the bytes alone, so larger calls only
  // save the per-call work.
  static u64 window_for(const Store* store, u32 filter_type) {
    const u64 look_ahead = zn_blob_parser_buffer_size(store->settings);
    return filter_type == 1 ? std::max<u64>(look_ahead, u64{4} << 20) : look_ahead;
  }
  u64 check_writable() {
    if (builder_.done()) return ended();
    if (builder_.tagged())
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "Writing BLOB data after the tag has been retrieved is not supported.");
    return 0;
  }
  // The little-endian word (low, high) plus the shift.
  void put_word(u8* out, u8 low, u8 high) const {
    const u16 w = static_cast<u16>((low | (high << 8)) + shift_);
    out[0] = static_cast<u8>(w & 0xFF);
    out[1] = static_cast<u8>(w >> 8);
  }
  // Hands the pending bytes to the parser in full windows (the rest too
  // when final) and enters the blocklets it gives.
  u64 parse(bool final) {
    for (;;) {
      const u64 waiting = pending_.size() - start_ - carried_;
      const u64 fresh = std::min<u64>(waiting, window_ > carried_ ? window_ - carried_ : 0);
      const bool last = final && fresh == waiting;
      // Only full windows until the end: where each parse starts and ends
      // then depends on the stream alone, not on the sizes of the writes,
      // and so do the meta-data blocklets of a filtered stream.
      if (!final && carried_ + fresh < window_) break;
      if (fresh == 0 && !last) break;
      if (fresh == 0 && carried_ == 0 && parsed_final_) break;
      const u8* buffer = reinterpret_cast<const u8*>(pending_.data()) + start_;
      if (u64 es = zn_blob_parser_parse(parser_, buffer, carried_, fresh, last)) return es;
      zn_parsed_blocklet b;
      while (zn_blob_parser_next_blocklet(parser_, &b) == 1) {
        builder_.add(b, (b.flags & ZN_BLOCKLET_PATTERN) ? nullptr : b.data);
      }
      const u64 consumed = zn_blob_parser_get_consumed(parser_);
      start_ += consumed;
      carried_ = carried_ + fresh - consumed;
      if (last) {
        parsed_final_ = true;
        break;
      }
      if (fresh == 0 && consumed == 0) break;
    }
    // Keep the buffer from growing with what was parsed.
    if (start_ > 0 && start_ * 2 >= pending_.size()) {
      pending_.erase(0, start_);
      start_ = 0;
    }
    return 0;
  }
  // A parser for what follows a range.
  u64 restart_parser() {
    pending_.erase(0, start_);
    start_ = 0;
    carried_ = 0;
    parsed_final_ = false;
    zn_blob_parser* next = nullptr;
    if (u64 es = zn_blob_parser_create(store_->settings, nullptr, check_data_, nullptr,
                                       filter_type_, nullptr, &next))
      return es;
    zn_blob_parser_destroy(parser_);
    parser_ = next;
    return 0;
  }

  Store* const store_;    // not owned; lives with the engine
  const u8 filter_type_;  // the parser's, for a restart
  const u8 check_data_;   // the parser's, for a restart
  Builder builder_;
  const u16 shift_;         // added to every 16-bit word
  zn_blob_parser* parser_;  // owned
  const u64 window_;        // the most the parser takes at once
  std::string pending_;     // shifted bytes from start_ not yet consumed
  u64 start_ = 0;           // where the parser's bytes begin in pending_
  u64 carried_ = 0;         // bytes the last parse did not consume
  bool parsed_final_ = false;
  bool has_odd_ = false;  // a byte waits for its word's partner
  u8 odd_ = 0;
  u64 length_ = 0;  // bytes written, ranges included
};

}  // namespace

u64 make_store_stream(Store* store, const zn::store_stream_options& options,
                      zn::store_stream_port** out) {
  zn_blob_parser* parser = nullptr;
  if (u64 es = zn_blob_parser_create(store->settings, nullptr, options.check_data ? 1 : 0, nullptr,
                                     static_cast<u8>(options.filter_type), nullptr, &parser))
    return es;
  *out = new MemoryStoreStream(store, options, parser);
  return 0;
}

}  // namespace memory
}  // namespace vexa
