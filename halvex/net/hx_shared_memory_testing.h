// Test support: a shared memory segment made for one test, the way a
// client on the same host makes one, and removed when the test ends.
//
// Keys are picked by hx_shared_memory_create (a fresh POSIX name, a random
// XSI key), so runs of the same test at once do not meet. give_away hands
// the segment to another user, to test code that must refuse a segment it
// does not own: an XSI segment's owner may give it away; a POSIX segment is
// a file whose owner only root can change, so it reports false otherwise
// and the test skips.
#ifndef HALVEX_NET_HX_SHARED_MEMORY_TESTING_H
#define HALVEX_NET_HX_SHARED_MEMORY_TESTING_H

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_shared_memory.h"

namespace hx_shared_memory_testing {

class TestSegment {
 public:
  // A new segment of `size` bytes of `type` (HX_SHARED_MEMORY_POSIX or
  // HX_SHARED_MEMORY_XSI), mode 0600; made() is false when it failed.
  explicit TestSegment(u32 type, u64 size = 4096) : type_(type), key_(rope_create(nullptr)) {
    const u64 es = hx_shared_memory_create("hxts", size, 0600, type, key_);
    made_ = es == 0;
    if (es) es_free(es);
  }
  ~TestSegment() {
    hx_shared_memory_t* s = nullptr;
    if (made_ && hx_shared_memory_attach(key_, type_, HX_SHARED_MEMORY_READ_WRITE, &s) == 0) {
      free_if(hx_shared_memory_remove(s));
      free_if(hx_shared_memory_unmap(s));
      hx_shared_memory_close(s);
    }
    rope_destroy(key_);
  }
  TestSegment(const TestSegment&) = delete;
  TestSegment& operator=(const TestSegment&) = delete;

  bool made() const { return made_; }
  u32 type() const { return type_; }
  const char* key() const { return rope_cstr(key_); }

  // Makes `uid` the segment's owner; false when this process may not.
  bool give_away(uid_t uid) {
    if (type_ == HX_SHARED_MEMORY_XSI) {
      const int id =
          shmget(static_cast<key_t>(std::strtoull(key(), nullptr, 10) & 0xffffffffu), 0, 0);
      shmid_ds ds{};
      if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return false;
      ds.shm_perm.uid = uid;
      return shmctl(id, IPC_SET, &ds) == 0;
    }
    if (geteuid() != 0) return false;
    const int fd = shm_open(key(), O_RDWR, 0);
    if (fd < 0) return false;
    const bool ok = fchown(fd, uid, static_cast<gid_t>(-1)) == 0;
    close(fd);
    return ok;
  }

 private:
  static void free_if(u64 es) {
    if (es) es_free(es);
  }
  u32 type_;   // HX_SHARED_MEMORY_POSIX or HX_SHARED_MEMORY_XSI
  rope* key_;  // owned
  bool made_;  // creation succeeded
};

}  // namespace hx_shared_memory_testing

#endif
