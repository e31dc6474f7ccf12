// vexa-sim's in-memory store engine. See sim_memory_engine.h.
#include "tools/appliance/sim_memory_engine.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_text.h"
#include "zarnel/settings/zn_settings_verify.h"

namespace vexa {

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The messages of an error stack on one line; the stack is freed.
std::string take_messages(u64 es) {
  std::string out;
  for (u64 i = 0; i < es_count(es); i++) {
    const char* m = es_message(es, i);
    if (m == nullptr || *m == '\0') continue;
    if (!out.empty()) out += " ";
    out += m;
  }
  es_free(es);
  return out;
}

}  // namespace

bool build_store_settings(const std::vector<std::string>& assignments, zn_settings** out,
                          std::string* error) {
  zn_settings* s = zn_settings_create();
  // The id each assignment set, to name the value a cross-check refuses.
  std::map<u32, std::string> given;
  for (const std::string& a : assignments) {
    size_t eq = a.find('=');
    std::string name = trim(a.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(a.substr(eq + 1));
    if (eq == std::string::npos || name.empty()) {
      *error = "zn_setting " + a + ": wants Name=Value";
      zn_settings_destroy(s);
      return false;
    }
    i64 id = zn_settings_find_by_name(name.c_str());
    if (id < 0) {
      *error = "zn_setting " + a + ": no setting is called \"" + name + "\"";
      zn_settings_destroy(s);
      return false;
    }
    u64 es = 0;
    if (zn_settings_is_string(static_cast<u64>(id))) {
      es = zn_settings_set_string(s, static_cast<u64>(id), value.c_str());
    } else {
      i64 v = 0;
      bool produced = false;
      es = zn_settings_parse_value(static_cast<u64>(id), value.c_str(), &v, &produced);
      if (es == 0 && produced) zn_settings_set_integer(s, static_cast<u64>(id), v);
    }
    if (es == 0) es = zn_settings_verify(s, static_cast<u32>(id));
    if (es != 0) {
      *error = "zn_setting " + a + ": " + take_messages(es);
      zn_settings_destroy(s);
      return false;
    }
    given[static_cast<u32>(id)] = a;
  }
  // Rules that compare settings with each other see them all only now.
  u32 first = 0;
  u64 es = zn_settings_verify_all(s, &first);
  if (es != 0) {
    auto g = given.find(first);
    if (g != given.end()) {
      *error = "zn_setting " + g->second + ": " + take_messages(es);
    } else {
      // A value given made a setting left at its default invalid.
      *error = std::string("zn_setting values leave ") + zn_settings_get_name(first) +
               " invalid: " + take_messages(es);
    }
    zn_settings_destroy(s);
    return false;
  }
  *out = s;
  return true;
}

// ---- Stores: BLOBs and blocklets.

namespace {

using Bytes = std::shared_ptr<const std::string>;

// One stretch of a BLOB: a blocklet (data set, key naming it in the
// store's blocklet table) or a range of another BLOB (data NULL).
struct Piece {
  u64 length = 0;
  Bytes data;             // the blocklet's bytes; NULL for a range
  std::string key;        // the blocklet's key (hash and length)
  std::string source;     // a range: the source BLOB's tag
  u64 source_offset = 0;  // a range: where it starts in the source
};

// What a finished BLOB holds; immutable once entered, so a retrieve
// stream keeps it without the store's mutex.
struct BlobData {
  std::vector<Piece> pieces;
  u64 length = 0;
};

struct BlobEntry {
  std::shared_ptr<const BlobData> data;
  u64 references = 0;
  u32 flags = 0;  // ZN_BLOB_FLAG_*
};

struct Blocklet {
  Bytes data;
  u64 references = 0;
};

// A flat stretch of resolved bytes: `length` bytes of `data` from
// `data_offset` lie at `blob_offset` of the BLOB being read.
struct Segment {
  u64 blob_offset = 0;
  u64 length = 0;
  Bytes data;
  u64 data_offset = 0;
};

std::string hex_of(const std::string& tag) {
  char text[ZN_BLOB_TAG_HEX_SIZE] = {};
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(tag.data()),
                           std::min<u64>(tag.size(), ZN_BLOB_TAG_MAX_WIDTH), text);
  return text;
}

u64 blob_not_found(const std::string& tag) {
  return es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the zarnel.", hex_of(tag).c_str());
}

u64 not_supported(const char* why) { return es_create(ZN_ERROR_NOT_SUPPORTED, "%s", why); }

// The blocklet table's key: the hash bytes, then the length (8 bytes).
std::string blocklet_key(const u8* hash, u64 width, u64 length) {
  std::string key(reinterpret_cast<const char*>(hash), width);
  for (int i = 0; i < 8; i++) key += static_cast<char>((length >> (8 * i)) & 0xFF);
  return key;
}

}  // namespace

struct MemoryEngine::Store {
  explicit Store(uint64_t id, zn_settings* s)
      : repository_id(id),
        settings(s),
        tag_mode(static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBTag))),
        hash_id(zn_settings_get_hash_function(s)),
        tag_width(zn_settings_get_tag_width(s)) {}
  ~Store() { zn_settings_destroy(settings); }

  const uint64_t repository_id;  // drawn when the root was first seen
  zn_settings* const settings;   // the template with the id; owned, read only
  const u32 tag_mode;            // BLOBTag: 0 hash, 1 hash of hashes, 2 sequence
  const u32 hash_id;             // the signature function of HashFunction
  const u64 tag_width;

  std::mutex mu;                                        // guards the fields below
  std::map<std::string, BlobEntry> blobs;               // by tag bytes
  std::unordered_map<std::string, Blocklet> blocklets;  // by blocklet_key
  std::map<u32, i64> statistics;                        // add_statistic sums
  u64 sequence = 0;                                     // the last sequence tag issued

  // Holds: mu. Enters a blocklet, or adds a reference to the one held;
  // *fresh tells which. Its bytes, shared with the table.
  Bytes enter_blocklet(const std::string& key, const u8* data, u64 length, bool* fresh) {
    Blocklet& b = blocklets[key];
    *fresh = b.references == 0;
    if (*fresh)
      b.data = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), length);
    b.references++;
    return b.data;
  }
  // Holds: mu. Drops the references a list of pieces holds on blocklets.
  void release(const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces) {
      if (!p.data) continue;
      auto it = blocklets.find(p.key);
      if (it == blocklets.end()) continue;
      if (--it->second.references == 0) blocklets.erase(it);
    }
  }
  // Holds: mu. The bytes [offset, offset + length) of a BLOB as flat
  // segments placed from `at`, ranges resolved through their sources
  // (a BLOB only ever names BLOBs finished before it, so this ends).
  void resolve(const BlobData& blob, u64 offset, u64 length, u64 at, std::vector<Segment>* out) {
    u64 start = 0;
    for (const Piece& p : blob.pieces) {
      if (length == 0) return;
      const u64 end = start + p.length;
      if (end > offset) {
        const u64 from = offset - start;
        const u64 n = std::min(p.length - from, length);
        if (p.data) {
          out->push_back(Segment{at, n, p.data, from});
        } else {
          auto src = blobs.find(p.source);
          if (src != blobs.end()) resolve(*src->second.data, p.source_offset + from, n, at, out);
        }
        at += n;
        offset += n;
        length -= n;
      }
      start = end;
    }
  }
};

namespace {

using Store = MemoryEngine::Store;

// The bytes [offset, offset + length) of resolved segments into `out`.
void copy_segments(const std::vector<Segment>& segments, u64 offset, u64 length, u8* out) {
  auto it = std::upper_bound(segments.begin(), segments.end(), offset,
                             [](u64 o, const Segment& s) { return o < s.blob_offset; });
  if (it != segments.begin()) --it;
  for (; it != segments.end() && length > 0; ++it) {
    if (it->blob_offset + it->length <= offset) continue;
    const u64 from = offset - it->blob_offset;
    const u64 n = std::min(it->length - from, length);
    std::memcpy(out, it->data->data() + it->data_offset + from, n);
    out += n;
    offset += n;
    length -= n;
  }
}

// Cuts bytes into blocklets with a parser and hashes each: the lengths
// and hashes (width bytes each, in order) of the cuts. Without `final` a
// stretch shorter than the parser's maximum is left uncut, since more
// bytes could still move its end.
struct Cutter {
  Cutter(const Store* store)
      : parser(zn_settings_create_parser(store->settings)),
        maximum(blocklet_parser_get_max_length(parser)),
        width(sg_width_of(store->hash_id)),
        hash(sg_create(store->hash_id)) {}
  ~Cutter() {
    sg_destroy(hash);
    blocklet_parser_destroy(parser);
  }
  Cutter(const Cutter&) = delete;
  Cutter& operator=(const Cutter&) = delete;

  // Returns the bytes consumed.
  u64 cut(const u8* data, u64 n, bool final, std::vector<u64>* lengths, std::string* hashes) {
    u64 at = 0;
    while (at < n && (final || n - at >= maximum)) {
      u64 len = blocklet_parser_parse(parser, data + at, n - at);
      if (len == 0) len = std::min<u64>(n - at, maximum == 0 ? n - at : maximum);
      u8 answer[SG_MAX_WIDTH];
      sg_whole(hash, data + at, len, answer);
      lengths->push_back(len);
      hashes->append(reinterpret_cast<const char*>(answer), width);
      at += len;
    }
    return at;
  }

  blocklet_parser* parser;
  const u64 maximum;
  const u64 width;
  signature* hash;
};

// The hash of the hashes of a resolved stretch, cut as a run of its own.
void hash_run(Cutter* cutter, const u8* data, u64 n, signature* tag_hash) {
  std::vector<u64> lengths;
  std::string hashes;
  cutter->cut(data, n, true, &lengths, &hashes);
  sg_add_block(tag_hash, hashes.data(), hashes.size());
}

class MemoryStoreStream final : public zn::store_stream_port {
 public:
  MemoryStoreStream(Store* store, const zn::store_stream_options& options)
      : store_(store),
        options_(options),
        shift_(static_cast<u16>(options.filter_argument & 0xFFFF)),
        cutter_(store),
        tag_hash_(store->tag_mode < 2 ? sg_create(store->hash_id) : nullptr) {}

  u64 write(const void* data, u64 length) override {
    if (u64 es = check_writable()) return es;
    const u8* in = static_cast<const u8*>(data);
    u64 i = 0;
    if (shift_ != 0) {
      // Words are counted from the BLOB's start: an odd byte left by the
      // previous write pairs with this write's first.
      const size_t start = pending_.size();
      pending_.resize(start + length + (has_odd_ ? 1 : 0));
      u8* outp = reinterpret_cast<u8*>(pending_.data()) + start;
      if (has_odd_ && length > 0) {
        put_word(outp, odd_, in[0]);
        outp += 2;
        i = 1;
        has_odd_ = false;
      } else if (has_odd_) {
        pending_.resize(start);  // nothing new: the odd byte keeps waiting
        return 0;
      }
      for (; i + 1 < length; i += 2, outp += 2) put_word(outp, in[i], in[i + 1]);
      if (i < length) {
        odd_ = in[i];
        has_odd_ = true;
        pending_.resize(pending_.size() - 1);
      }
    } else {
      pending_.append(reinterpret_cast<const char*>(in), length);
    }
    length_ += length;
    return cut_pending(false);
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
    const std::string source(reinterpret_cast<const char*>(source_tag), store_->tag_width);
    std::vector<Segment> segments;
    bool corrupt = false;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      auto it = store_->blobs.find(source);
      if (it == store_->blobs.end()) return blob_not_found(source);
      corrupt = (it->second.flags & zn::ZN_BLOB_FLAG_CORRUPT) != 0;
      if (corrupt && !store_corrupt)
        return es_create(ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
      const u64 size = it->second.data->length;
      if (length == 0 && source_offset <= size) length = size - source_offset;
      if (source_offset > size || length > size - source_offset)
        return es_create(ZN_ERROR_INVALID_ARGUMENT,
                         "The requested segment is not in the source BLOB. Segment offset is %lu, "
                         "length is %lu. Source BLOB length is %lu.",
                         static_cast<unsigned long>(source_offset),
                         static_cast<unsigned long>(length), static_cast<unsigned long>(size));
      if (store_->tag_mode == 1)
        store_->resolve(*it->second.data, source_offset, length, 0, &segments);
    }
    // What came before ends its run here, as it would before a stitch.
    if (u64 es = cut_pending(true)) return es;
    if (store_->tag_mode == 1 && length > 0) {
      std::string bytes(length, '\0');
      copy_segments(segments, 0, length, reinterpret_cast<u8*>(bytes.data()));
      hash_run(&cutter_, reinterpret_cast<const u8*>(bytes.data()), length, tag_hash_);
    }
    Piece p;
    p.length = length;
    p.source = source;
    p.source_offset = source_offset;
    if (length > 0) pieces_.push_back(std::move(p));
    length_ += length;
    corrupt_ = corrupt_ || corrupt;
    *written = length;
    *source_corrupt = corrupt;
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
    if (done_) return es_create(ZN_ERROR_CALL_ORDER, "The store stream has ended.");
    if (tag_.empty()) {
      if (has_odd_) {
        pending_.push_back(static_cast<char>(odd_));
        has_odd_ = false;
      }
      if (u64 es = cut_pending(true)) return es;
      if (store_->tag_mode < 2) {
        tag_.assign(store_->tag_width, '\0');
        u8 answer[SG_MAX_WIDTH];
        sg_retrieve(tag_hash_, answer);
        std::memcpy(tag_.data(), answer, std::min<u64>(store_->tag_width, sg_get_width(tag_hash_)));
      } else {
        u64 n;
        {
          std::lock_guard<std::mutex> g(store_->mu);
          n = ++store_->sequence;
        }
        // Four zero bytes, sub-tree 0 (u32), the sequence number (u64),
        // both big-endian.
        tag_.assign(16, '\0');
        for (int i = 0; i < 8; i++) tag_[8 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
      }
    }
    std::memcpy(tag, tag_.data(), tag_.size());
    return 0;
  }
  u64 finish(u8* tag) override {
    if (u64 es = get_tag(tag)) return es;
    const u64 count = options_.initial_reference_count > 0 ? options_.initial_reference_count : 1;
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(tag_);
    if (it != store_->blobs.end()) {
      // The same BLOB again: one more reference, no second copy.
      it->second.references += count;
      store_->release(pieces_);
      unique_ = 0;
    } else {
      auto data = std::make_shared<BlobData>();
      data->pieces = std::move(pieces_);
      data->length = length_;
      store_->blobs[tag_] =
          BlobEntry{std::move(data), count, corrupt_ ? zn::ZN_BLOB_FLAG_CORRUPT : 0u};
    }
    pieces_.clear();
    done_ = true;
    return 0;
  }
  u64 cancel() override {
    if (!done_) {
      std::lock_guard<std::mutex> g(store_->mu);
      store_->release(pieces_);
      pieces_.clear();
    }
    done_ = true;
    return 0;
  }
  bool is_finished() override { return done_; }
  u64 operation_statistics(zn_operation_statistics* out) override {
    zn_operation_statistics_set(out, length_, unique_, unique_);
    return 0;
  }
  void destroy() override {
    if (u64 es = done_ ? 0 : cancel()) es_free(es);
    delete this;
  }

 private:
  ~MemoryStoreStream() override {
    if (tag_hash_ != nullptr) sg_destroy(tag_hash_);
  }

  u64 check_writable() {
    if (done_) return es_create(ZN_ERROR_CALL_ORDER, "The store stream has ended.");
    if (!tag_.empty())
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
  // Cuts what is pending (all of it when final), enters the blocklets and
  // keeps the uncut tail.
  u64 cut_pending(bool final) {
    const u8* data = reinterpret_cast<const u8*>(pending_.data());
    std::vector<u64> lengths;
    std::string hashes;
    const u64 used = cutter_.cut(data, pending_.size(), final, &lengths, &hashes);
    if (used == 0) return 0;
    // The tag's hash takes the bytes, or the blocklet hashes, in BLOB order.
    if (store_->tag_mode == 0) sg_add_block(tag_hash_, data, used);
    if (store_->tag_mode == 1) sg_add_block(tag_hash_, hashes.data(), hashes.size());
    const u64 width = cutter_.width;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      u64 at = 0;
      for (size_t i = 0; i < lengths.size(); i++) {
        Piece p;
        p.length = lengths[i];
        p.key =
            blocklet_key(reinterpret_cast<const u8*>(hashes.data()) + i * width, width, p.length);
        bool fresh = false;
        p.data = store_->enter_blocklet(p.key, data + at, p.length, &fresh);
        if (fresh) unique_ += p.length;
        pieces_.push_back(std::move(p));
        at += lengths[i];
      }
    }
    pending_.erase(0, used);
    return 0;
  }

  Store* const store_;  // not owned; lives with the engine
  const zn::store_stream_options options_;
  const u16 shift_;  // added to every 16-bit word
  Cutter cutter_;
  signature* tag_hash_;   // tag modes 0 and 1; owned
  std::string pending_;   // shifted bytes not yet cut
  bool has_odd_ = false;  // a byte waits for its word's partner
  u8 odd_ = 0;
  u64 length_ = 0;             // bytes written, ranges included
  u64 unique_ = 0;             // bytes of blocklets this stream entered first
  std::vector<Piece> pieces_;  // in BLOB order, blocklet references held
  bool corrupt_ = false;       // a range came from a corrupt source
  std::string tag_;            // once settled
  bool done_ = false;          // finished or cancelled
};

class MemoryRetrieveStream final : public zn::retrieve_stream_port {
 public:
  MemoryRetrieveStream(Store* store, std::string tag, std::shared_ptr<const BlobData> blob,
                       u32 flags, std::vector<Segment> segments)
      : store_(store),
        tag_(std::move(tag)),
        blob_(std::move(blob)),
        flags_(flags),
        segments_(std::move(segments)) {}

  u64 read(void* buffer, u64 length, u64* count) override {
    *count = std::min<u64>(length, blob_->length - position_);
    copy_segments(segments_, position_, *count, static_cast<u8*>(buffer));
    position_ += *count;
    return 0;
  }
  u64 seek(u64 offset) override {
    if (offset > blob_->length)
      return es_create(
          ZN_ERROR_INVALID_ARGUMENT, "Seek to %lu beyond the end of the BLOB (%lu bytes).",
          static_cast<unsigned long>(offset), static_cast<unsigned long>(blob_->length));
    position_ = offset;
    return 0;
  }
  u64 tell() override { return position_; }
  u64 length() override { return blob_->length; }
  bool at_end() override { return position_ >= blob_->length; }
  bool test_blob_flag(u32 flag) override { return (flags_ & flag) == flag; }
  u64 check_hash() override {
    // A BLOB marked corrupt stands for one whose bytes no longer hash to
    // its tag.
    if (flags_ & zn::ZN_BLOB_FLAG_CORRUPT)
      return es_create(ZN_ERROR_CORRUPTION, "The data of BLOB %s does not match its tag.",
                       hex_of(tag_).c_str());
    if (store_->tag_mode == 2) return 0;
    signature* h = sg_create(store_->hash_id);
    if (store_->tag_mode == 0) {
      for (const Segment& s : segments_) sg_add_block(h, s.data->data() + s.data_offset, s.length);
    } else {
      Cutter cutter(store_);
      u64 at = 0;
      for (const Piece& p : blob_->pieces) {
        std::string bytes(p.length, '\0');
        copy_segments(segments_, at, p.length, reinterpret_cast<u8*>(bytes.data()));
        if (p.data) {
          u8 answer[SG_MAX_WIDTH];
          sg_whole(cutter.hash, bytes.data(), bytes.size(), answer);
          sg_add_block(h, answer, cutter.width);
        } else {
          hash_run(&cutter, reinterpret_cast<const u8*>(bytes.data()), bytes.size(), h);
        }
        at += p.length;
      }
    }
    u8 answer[SG_MAX_WIDTH];
    sg_retrieve(h, answer);
    const bool same =
        std::memcmp(answer, tag_.data(), std::min<u64>(tag_.size(), sg_get_width(h))) == 0;
    sg_destroy(h);
    if (same) return 0;
    return es_create(ZN_ERROR_CORRUPTION, "The data of BLOB %s does not match its tag.",
                     hex_of(tag_).c_str());
  }
  u64 issue(zn::retrieve_request* const* requests, u64 count) override {
    for (u64 i = 0; i < count; i++) {
      requests[i]->token = ++tokens_;
      pending_.push_back(requests[i]);
    }
    return 0;
  }
  // Requests complete in issue order, each when asked for.
  u64 next(u32, zn::retrieve_request** out) override {
    *out = nullptr;
    if (pending_.empty())
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "No asynchronous request is outstanding.");
    zn::retrieve_request* r = pending_.front();
    pending_.pop_front();
    if (cancelled_.erase(r->token) > 0) {
      r->error = es_create(ZN_ERROR_CANCELLED, "Request cancelled.");
    } else if (r->buffer.offset > r->buffer.end) {
      r->error = es_create(ZN_ERROR_INVALID_ARGUMENT, "Buffer offset %u beyond its end %u.",
                           r->buffer.offset, r->buffer.end);
    } else {
      const u64 size = blob_->length;
      const u64 start = std::min(r->blob_offset, size);
      const u64 room = r->buffer.end - r->buffer.offset;
      const u64 n = std::min<u64>({r->length, size - start, room});
      copy_segments(segments_, start, n, r->buffer.data + r->buffer.offset);
      r->data_length = static_cast<u32>(n);
    }
    *out = r;
    return 0;
  }
  u64 cancel(u64 token) override {
    for (zn::retrieve_request* r : pending_) {
      if (r->token == token) {
        cancelled_.insert(token);
        return 0;
      }
    }
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.",
                     static_cast<unsigned long>(token));
  }
  void destroy() override { delete this; }

 private:
  ~MemoryRetrieveStream() override = default;

  Store* const store_;                          // not owned
  const std::string tag_;                       // the BLOB's tag
  const std::shared_ptr<const BlobData> blob_;  // as it was at creation
  const u32 flags_;                             // its header flags then
  const std::vector<Segment> segments_;         // its bytes, ranges resolved
  u64 position_ = 0;
  u64 tokens_ = 0;                             // the last token given
  std::deque<zn::retrieve_request*> pending_;  // issued, in order; not owned
  std::set<u64> cancelled_;                    // tokens cancelled while pending
};

class MemorySession final : public zn::session_port {
 public:
  explicit MemorySession(Store* store) : store_(store) {}

  u64 operation_start() override {
    if (in_operation_) return es_create(ZN_ERROR_CALL_ORDER, "Already in operation.");
    in_operation_ = true;
    return 0;
  }
  bool in_operation() override { return in_operation_; }
  u64 operation_finish() override {
    in_operation_ = false;
    return 0;
  }
  u64 find_blob(const u8* tag, zn::blob_properties* out) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(t);
    if (it == store_->blobs.end()) return blob_not_found(t);
    out->reference_count = it->second.references;
    out->length = it->second.data->length;
    out->header_flags = it->second.flags;
    out->lookup_flags = 0;
    return 0;
  }
  // The store has no clusters: each distinct blocklet of a BLOB stands for
  // one, numbered from 1 in BLOB order, so the figures are steady for a
  // BLOB and 0 for one without blocklets of its own.
  u64 query_blob(const u8* tag, zn::blob_query* out) override {
    *out = zn::blob_query{};
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[ZN_STAT_OP_QUERY_BLOB_COUNT]++;
    auto it = store_->blobs.find(t);
    if (it == store_->blobs.end()) return 0;
    out->reference_count = static_cast<u32>(std::min<u64>(it->second.references, 0xFFFFFFFFu));
    out->length = it->second.data->length;
    out->flags = it->second.flags;
    std::set<std::string> keys;
    for (const Piece& p : it->second.data->pieces)
      if (p.data) keys.insert(p.key);
    if (!keys.empty()) {
      const u32 n = static_cast<u32>(std::min<size_t>(keys.size(), 0xFFFFFFFFu));
      out->unique_clusters = n;
      out->lowest_cluster = 1;
      out->highest_cluster = n;
    }
    return 0;
  }
  u64 query_blob_length(const u8* tag, bool* exists, u64* length) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[ZN_STAT_OP_QUERY_BLOB_COUNT]++;
    auto it = store_->blobs.find(t);
    *exists = it != store_->blobs.end();
    *length = *exists ? it->second.data->length : 0;
    return 0;
  }
  u64 add_statistic(u32 id, i64 amount) override {
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[id] += amount;
    return 0;
  }
  u64 tag_width() override { return store_->tag_width; }
  u64 create_store_stream(const zn::store_stream_options& options, hx_observe_t*,
                          zn::store_stream_port** out) override {
    *out = new MemoryStoreStream(store_, options);
    return 0;
  }
  u64 create_retrieve_stream(const u8* tag, u32, hx_observe_t*,
                             zn::retrieve_stream_port** out) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::shared_ptr<const BlobData> data;
    u32 flags = 0;
    std::vector<Segment> segments;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      auto it = store_->blobs.find(t);
      if (it == store_->blobs.end()) return blob_not_found(t);
      data = it->second.data;
      flags = it->second.flags;
      store_->resolve(*data, 0, data->length, 0, &segments);
    }
    *out = new MemoryRetrieveStream(store_, t, std::move(data), flags, std::move(segments));
    return 0;
  }
  void end() override { delete this; }

 private:
  ~MemorySession() override = default;

  Store* const store_;         // not owned; lives with the engine
  bool in_operation_ = false;  // between operation_start and operation_finish
};

}  // namespace

// ---- Pools.

class MemoryPool final : public zn::pool_port {
 public:
  MemoryPool(MemoryEngine* engine, Store* store, std::string root, zn_settings* settings)
      : engine_(engine), store_(store), root_(std::move(root)), settings_(settings) {}

  u64 open(u32, u32, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
    if (open_) return es_create(ZN_ERROR_BUSY, "The store \"%s\" is already open.", root_.c_str());
    open_ = true;
    std::lock_guard<std::mutex> e(engine_->mu_);
    engine_->opens_++;
    return 0;
  }
  // The data stays with the engine's store: a later pool for the root
  // finds it again.
  u64 close(bool, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!open_) return 0;
    open_ = false;
    std::lock_guard<std::mutex> e(engine_->mu_);
    engine_->closes_++;
    return 0;
  }
  zn_settings* settings() override { return settings_; }
  const char* root_directory() const override { return root_.c_str(); }
  // The store publishes no values of its own: the link is only kept.
  u64 attach_observe(hx_observe_t* observe) override {
    std::lock_guard<std::mutex> g(mu_);
    observe_ = observe;
    return 0;
  }
  u64 detach_observe() override {
    std::lock_guard<std::mutex> g(mu_);
    observe_ = nullptr;
    return 0;
  }
  u64 begin_session(log_object*, zn::session_port** out) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!open_)
      return es_create(ZN_ERROR_CALL_ORDER, "The store \"%s\" is not open.", root_.c_str());
    *out = new MemorySession(store_);
    return 0;
  }
  void destroy() override { delete this; }

 private:
  ~MemoryPool() override { zn_settings_destroy(settings_); }

  MemoryEngine* engine_;            // the engine that made it
  Store* store_;                    // the root's store; lives with the engine
  const std::string root_;          // the root directory as given
  zn_settings* const settings_;     // the template with the store's id; owned
  std::mutex mu_;                   // guards the two fields below
  bool open_ = false;               // between a successful open and close
  hx_observe_t* observe_{nullptr};  // the attached observe object, not owned
};

MemoryEngine::MemoryEngine(zn_settings* settings) : settings_(settings) {}

MemoryEngine::~MemoryEngine() { zn_settings_destroy(settings_); }

u64 MemoryEngine::create_pool(const char* root_directory, log_object*, zn::pool_port** out) {
  std::string root = root_directory != nullptr ? root_directory : "";
  zn_settings* s = zn_settings_create();
  zn_settings_copy(settings_, s);
  Store* store = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::unique_ptr<Store>& slot = stores_[root];
    if (!slot) {
      zn_settings* own = zn_settings_create();
      zn_settings_copy(settings_, own);
      zn_settings_set_repository_id(own, zn_settings_new_repository_id());
      slot.reset(new Store(zn_settings_get_repository_id(own), own));
    }
    store = slot.get();
    zn_settings_set_repository_id(s, store->repository_id);
  }
  *out = new MemoryPool(this, store, root, s);
  return 0;
}

size_t MemoryEngine::store_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return stores_.size();
}

uint64_t MemoryEngine::repository_id(const std::string& root) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stores_.find(root);
  return it == stores_.end() ? 0 : it->second->repository_id;
}

MemoryEngine::Store* MemoryEngine::find_store(const std::string& root) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stores_.find(root);
  return it == stores_.end() ? nullptr : it->second.get();
}

uint64_t MemoryEngine::blocklet_count(const std::string& root) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->blocklets.size();
}

uint64_t MemoryEngine::blob_count(const std::string& root) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->blobs.size();
}

int64_t MemoryEngine::statistic(const std::string& root, uint32_t id) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->statistics.find(id);
  return it == s->statistics.end() ? 0 : it->second;
}

bool MemoryEngine::mark_corrupt(const std::string& root, const std::string& tag) {
  Store* s = find_store(root);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->blobs.find(tag);
  if (it == s->blobs.end()) return false;
  it->second.flags |= zn::ZN_BLOB_FLAG_CORRUPT;
  return true;
}

std::vector<MemoryEngine::Store*> MemoryEngine::all_stores() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Store*> out;
  for (const auto& s : stores_) out.push_back(s.second.get());
  return out;
}

MemoryEngine::Totals MemoryEngine::totals() const {
  Totals t;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    t.stores++;
    t.blobs += s->blobs.size();
    t.blocklets += s->blocklets.size();
    for (const auto& b : s->blocklets) t.unique_bytes += b.second.data ? b.second.data->size() : 0;
  }
  return t;
}

size_t MemoryEngine::mark_corrupt_everywhere(const std::string& tag) {
  size_t marked = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    it->second.flags |= zn::ZN_BLOB_FLAG_CORRUPT;
    marked++;
  }
  return marked;
}

size_t MemoryEngine::flip_everywhere(const std::string& tag) {
  size_t flipped = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    // Entered data is shared and read without the lock: the BLOB gets a
    // new piece list whose first blocklet is a private, changed copy (its
    // key kept, so the blocklet table's references stay right).
    auto data = std::make_shared<BlobData>(*it->second.data);
    for (Piece& p : data->pieces) {
      if (!p.data || p.data->empty()) continue;
      auto copy = std::make_shared<std::string>(*p.data);
      (*copy)[copy->size() / 2] ^= 0x01;
      p.data = std::move(copy);
      it->second.data = std::move(data);
      flipped++;
      break;
    }
  }
  return flipped;
}

bool MemoryEngine::find_blob_anywhere(const std::string& tag, BlobInfo* out) const {
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    *out = BlobInfo{it->second.references, it->second.data->length, it->second.flags};
    return true;
  }
  return false;
}

uint64_t MemoryEngine::opens() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

uint64_t MemoryEngine::closes() const {
  std::lock_guard<std::mutex> g(mu_);
  return closes_;
}

}  // namespace vexa
