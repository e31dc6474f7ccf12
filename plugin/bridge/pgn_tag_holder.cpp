/*
 * Stores a length-prefixed tag inline or on the heap; construction and length changes go through
 * resize, which sets the length byte before the copies overwrite it together with the tag bytes.
 */
#include "plugin/bridge/pgn_tag_holder.h"

#include <cstring>

#include "plugin/common/pgn_assert.h"

tag_holder tag_holder::from_api(const uint8_t* serialised) {
  PGN_ASSERT(serialised != nullptr);
  tag_holder t(serialised[0]);
  std::memcpy(t.data(), serialised, static_cast<size_t>(serialised[0]) + 1);
  return t;
}

tag_holder::tag_holder(const tag_holder& other) {
  resize(other.length());
  std::memcpy(data(), other.data(), static_cast<size_t>(other.length()) + 1);
}

tag_holder& tag_holder::operator=(const tag_holder& other) {
  if (this == &other) return *this;
  // Equal lengths need the same storage, so it is reused without allocating.
  if (other.length() != length()) resize(other.length());
  std::memcpy(data(), other.data(), static_cast<size_t>(other.length()) + 1);
  return *this;
}

tag_holder::~tag_holder() { release(); }

void tag_holder::release() {
  delete[] heap_;
  heap_ = nullptr;
  // data() chooses by this flag, so it must drop together with the pointer.
  on_heap_ = false;
}

void tag_holder::resize(uint32_t length) {
  PGN_ASSERT(length <= kMaxLength);
  // Runs even when the length is unchanged, so the old bytes are always lost.
  release();
  // 16 bytes fit inline with their length byte; 17 take an 18-byte array.
  if (length > kInlineBytes) {
    heap_ = new uint8_t[length + 1]();
    on_heap_ = true;
  } else {
    std::memset(inline_, 0, sizeof inline_);
  }
  data()[0] = static_cast<uint8_t>(length);
}

bool tag_holder::same_as(const uint8_t* serialised) const {
  if (serialised == nullptr) return false;
  return std::memcmp(data(), serialised, static_cast<size_t>(length()) + 1) == 0;
}
