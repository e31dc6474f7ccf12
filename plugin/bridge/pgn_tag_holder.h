// One BLOB tag in the block-store API's serialised form: a length byte n
// (0..255) followed by n bytes. Tags of up to 16 bytes sit inline; a longer
// one sits in a heap array of n + 1 bytes. A holder of length 0 holds no
// tag ("empty").
//
// Copyable and assignable (each copy owns its bytes); not thread-safe.
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_TAG_HOLDER_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_TAG_HOLDER_H_

#include <cstdint>

class tag_holder {
 public:
  static constexpr uint32_t kInlineBytes = 16;
  static constexpr uint32_t kMaxLength = 255;

  // Empty.
  tag_holder() { resize(0); }
  // A tag of `length` bytes (at most kMaxLength): the length byte is set,
  // the bytes are zero.
  explicit tag_holder(uint32_t length) { resize(length); }
  // A copy of the API tag `serialised` (its length byte, then its bytes).
  // REQUIRES: serialised not NULL.
  static tag_holder from_api(const uint8_t* serialised);
  tag_holder(const tag_holder& other);
  tag_holder& operator=(const tag_holder& other);
  ~tag_holder();

  // Makes the holder `length` bytes long (at most kMaxLength), zero bytes;
  // 0 empties it. The previous bytes are lost whenever the length changes.
  void resize(uint32_t length);

  uint32_t length() const { return data()[0]; }
  bool empty() const { return length() == 0; }
  // The serialised form (length byte first), valid until the next resize,
  // assignment or destruction.
  const uint8_t* data() const { return on_heap_ ? heap_ : inline_; }
  uint8_t* data() { return on_heap_ ? heap_ : inline_; }
  // True when both hold the same length byte and bytes.
  bool same_as(const uint8_t* serialised) const;

 private:
  void release();

  uint8_t inline_[kInlineBytes + 1] = {0};  // used while !on_heap_
  uint8_t* heap_ = nullptr;                 // length + 1 bytes while on_heap_
  bool on_heap_ = false;                    // which of the two holds the tag
};

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_TAG_HOLDER_H_
