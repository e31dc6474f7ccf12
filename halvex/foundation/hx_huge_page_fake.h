// Test support: stand-ins for the System V calls of the huge-page package
// (mb_hp_set_shm_ops), so that tests can make creation, attachment, removal
// and detachment fail, and can run the huge-page path on machines without
// huge pages: a "segment" is an anonymous mapping aligned to 2 MiB.
//
// For tests only; nothing in the library includes it. Header-only so that
// each test program gets its own copy.
#ifndef HALVEX_FOUNDATION_HX_HUGE_PAGE_FAKE_H
#define HALVEX_FOUNDATION_HX_HUGE_PAGE_FAKE_H

#include <sys/mman.h>

#include <cerrno>
#include <map>

#include "halvex/foundation/hx_huge_page.h"

namespace hx_test {

struct FakeShm {
  struct Segment {
    u8* mapping;  // the whole mapping
    u64 length;   // its length
    u8* address;  // 2 MiB-aligned start handed out
    bool attached;
  };
  // Failures to inject, with the errno each leaves.
  int get_errno = 0;
  int attach_errno = 0;
  int remove_errno = 0;
  // Counts of calls.
  int gets = 0, attaches = 0, removes = 0, detaches = 0;
  int last_flags = 0;
  std::map<int, Segment> segments;
  int next_id = 1;

  static FakeShm*& current() {
    static FakeShm* fake = nullptr;
    return fake;
  }

  FakeShm() {
    current() = this;
    mb_hp_set_shm_ops(&ops());
  }
  ~FakeShm() {
    mb_hp_set_shm_ops(nullptr);
    for (auto& [id, s] : segments) munmap(s.mapping, s.length);
    current() = nullptr;
  }
  FakeShm(const FakeShm&) = delete;
  FakeShm& operator=(const FakeShm&) = delete;

  int attached_count() const {
    int n = 0;
    for (const auto& [id, s] : segments) n += s.attached ? 1 : 0;
    return n;
  }

  static const mb_hp_shm_ops& ops() {
    static const mb_hp_shm_ops o = {get, attach, detach, remove};
    return o;
  }

  static int get(u64 size, int flags) {
    FakeShm* f = current();
    ++f->gets;
    f->last_flags = flags;
    if (f->get_errno != 0) {
      errno = f->get_errno;
      return -1;
    }
    u64 length = size + MB_HP_PAGE_SIZE;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return -1;
    u8* mapping = static_cast<u8*>(m);
    u64 a = reinterpret_cast<u64>(mapping);
    u8* aligned = mapping + (MB_HP_PAGE_SIZE - a % MB_HP_PAGE_SIZE) % MB_HP_PAGE_SIZE;
    int id = f->next_id++;
    f->segments[id] = {mapping, length, aligned, false};
    return id;
  }
  static void* attach(int id) {
    FakeShm* f = current();
    ++f->attaches;
    if (f->attach_errno != 0) {
      errno = f->attach_errno;
      return reinterpret_cast<void*>(-1);
    }
    Segment& s = f->segments.at(id);
    s.attached = true;
    return s.address;
  }
  static int detach(const void* address) {
    FakeShm* f = current();
    ++f->detaches;
    for (auto& [id, s] : f->segments) {
      if (s.address == address && s.attached) {
        s.attached = false;
        return 0;
      }
    }
    errno = EINVAL;
    return -1;
  }
  static int remove(int) {
    FakeShm* f = current();
    ++f->removes;
    if (f->remove_errno != 0) {
      errno = f->remove_errno;
      return -1;
    }
    return 0;
  }
};

}  // namespace hx_test

#endif
