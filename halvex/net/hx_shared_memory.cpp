/*
 * Creates, attaches, unmaps and removes shared memory segments through two system interfaces,
 * chosen by a type number. Creation finds a key that is not taken and returns only the key text,
 * so the creator must attach like everyone else. Attaching turns the key back into a descriptor or
 * id, reads the size from the system and maps the whole segment. The accessors and unmap need a
 * mapping, remove needs only the key or id, and close frees the object without unmapping, so unmap
 * has to come before close.
 */
#include "halvex/net/hx_shared_memory.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

hx_shared_memory_ftruncate_fn g_ftruncate = nullptr;

int do_ftruncate(int fd, off_t length) {
  return g_ftruncate ? g_ftruncate(fd, length) : ::ftruncate(fd, length);
}

const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A number outside the three types fails the first assertion; the Windows type passes it and fails
// the second, whose text comes from the caller and prints the number.
void check_type(u32 type, const char* windows_text) {
  HX_ASSERT(type == HX_SHARED_MEMORY_POSIX || type == HX_SHARED_MEMORY_WINDOWS ||
                type == HX_SHARED_MEMORY_XSI,
            "Invalid shared memory type.");
  HX_ASSERT(type != HX_SHARED_MEMORY_WINDOWS, windows_text, type);
}

void assert_mapped(const hx_shared_memory_t* s) {
  hx_shared_memory_check(s);
  HX_ASSERT(s->address != nullptr, "Shared memory segment is not mapped.");
}

// Starts with handle -1 and no address, so that hx_shared_memory_close can take the object at
// whatever point attaching fails.
hx_shared_memory_t* make(const rope* key, u32 type) {
  auto* s = static_cast<hx_shared_memory_t*>(mb_allocate(sizeof(hx_shared_memory_t)));
  s->mag1 = HX_SHARED_MEMORY_MAG1;
  s->handle = -1;
  s->size = 0;
  rope_init_copy(&s->key, key);
  s->address = nullptr;
  s->open_flags = 0;
  s->type = type;
  s->mag2 = HX_SHARED_MEMORY_MAG2;
  return s;
}

// POSIX: a fresh name per attempt; only a name that exists moves on to the
// next, because any other failure (no permission, a name too long) fails
// every name alike.
u64 create_posix(const char* name, u64 size, u32 mode, rope* key) {
  rope candidate;
  rope_init_cstr(&candidate, nullptr);
  // Starting from the process id makes processes begin at different names, and the step of 62
  // leaves the first digit alone and moves the second. For the name buf and process id 1000 the
  // names tried are /bufIQAAAA, then /bufIRAAAA.
  u64 counter = static_cast<u64>(ms_get_pid());
  int err = EEXIST;
  for (u64 attempt = 0; attempt < HX_SHARED_MEMORY_POSIX_ATTEMPTS; ++attempt, counter += 62) {
    hx_shared_memory_posix_name(name, counter, &candidate);
    // O_EXCL makes an existing name fail with EEXIST, so a segment that is already there is never
    // taken over or resized.
    int fd = shm_open(rope_cstr(&candidate), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      err = errno;
      if (err == EEXIST || err == EINTR) continue;
      break;
    }
    int rc;
    do {
      rc = do_ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // The segment was ours: it must not stay behind.
      err = errno;
      shm_unlink(rope_cstr(&candidate));
      close(fd);
      break;
    }
    // The name keeps the segment alive, so the descriptor can go. The key is stored only now,
    // after the size is set, so a failed creation leaves it empty.
    close(fd);
    rope_set_rope(key, &candidate);
    rope_finalise(&candidate);
    return 0;
  }
  u64 es = es_create_os(err, "Error creating %s.", rope_cstr(&candidate));
  rope_finalise(&candidate);
  return es;
}

u64 create_xsi(u64 size, u32 mode, rope* key) {
  int err = EEXIST;
  i64 value = 0;
  for (u64 attempt = 0; attempt < HX_SHARED_MEMORY_XSI_ATTEMPTS; ++attempt) {
    value = static_cast<i64>(ms_random_seed());
    // Only the low 32 bits reach the system, while the text keeps the whole value: 4294967301
    // gives key 5, and attaching makes the same cut.
    key_t k = static_cast<key_t>(static_cast<u32>(value));
    if (k == IPC_PRIVATE) continue;  // not a findable key
    int id = shmget(k, size, static_cast<int>(mode) | IPC_CREAT | IPC_EXCL);
    if (id >= 0) {
      rope_printf(key, "%ld", static_cast<long>(value));
      return 0;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return es_create_os(err, "Error creating %s.", "XSI shared memory segment");
}

}  // namespace

void hx_shared_memory_set_ftruncate(hx_shared_memory_ftruncate_fn fn) { g_ftruncate = fn; }

void hx_shared_memory_posix_name(const char* name, u64 counter, rope* out) {
  rope_printf(out, "/%sXXXXXX", name);
  // The six X characters only reserve room and are overwritten in place, so the length stays
  // right. Counter 63 gives 63 % 62 = 1, a B, then 63 / 62 = 1, another B, then four times A.
  // Counters 62^6 apart give the same name.
  char* digits = rope_cstr(out) + rope_length(out) - 6;
  u64 c = counter;
  for (int i = 0; i < 6; ++i) {
    digits[i] = kDigits[c % 62];
    c /= 62;
  }
}

u64 hx_shared_memory_create(const char* name, u64 size, u32 mode, u32 type, rope* key) {
  HX_ASSERT(rope_is_empty(key), "Rope not empty.");
  HX_ASSERT(std::strchr(name, '/') == nullptr, "Name contains one or more / characters.");
  check_type(type, "Attempted to use invalid shared memory type: %d on OS_UNX build.");
  if (type == HX_SHARED_MEMORY_POSIX) return create_posix(name, size, mode, key);
  return create_xsi(size, mode, key);
}

u64 hx_shared_memory_attach(const rope* key, u32 type, u32 mode, hx_shared_memory_t** out) {
  HX_ASSERT(mode == HX_SHARED_MEMORY_READ || mode == HX_SHARED_MEMORY_READ_WRITE,
            "Invalid attach mode flags.");
  check_type(type, "Incompatible OS. This function must be called on Windows.");
  hx_shared_memory_t* s = make(key, type);
  bool rw = mode == HX_SHARED_MEMORY_READ_WRITE;
  s->open_flags = rw ? O_RDWR : O_RDONLY;
  u64 es = 0;
  if (type == HX_SHARED_MEMORY_POSIX) {
    s->handle = shm_open(rope_cstr(key), static_cast<int>(s->open_flags), 0);
    if (s->handle < 0) {
      es = es_create_errno("Error opening shared memory segment.");
    } else {
      struct stat st;
      int rc;
      do {
        rc = fstat(s->handle, &st);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        es = es_create_errno("Error getting %s size.", rope_cstr(key));
      } else {
        // The size comes from the segment, not from the caller, and is kept so that
        // hx_shared_memory_unmap can hand munmap the same length.
        s->size = static_cast<u64>(st.st_size);
        void* a = mmap(nullptr, s->size, rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                       s->handle, 0);
        if (a == MAP_FAILED) {
          int err = errno;
          es = es_create_os(err, "%s. Error mapping shared memory segment \"%s\".",
                            hx_errno_text(err), hx_shared_memory_type_text(type));
        } else {
          s->address = a;
        }
      }
    }
  } else {
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would make a good key look out of
    // range. For 12ab it returns 12 with end at the a, and the key is refused.
    errno = 0;
    long long value = std::strtoll(rope_cstr(key), &end, 10);
    if (rope_is_empty(key) || *end != '\0' || errno == ERANGE) {
      es = es_create(ES_INVALID_ARGUMENT, "Error parsing shared memory key: %s",
                     errno == ERANGE ? "Value out of range." : "Not a decimal number.");
    } else {
      // Size 0 with no flags finds an existing segment of any size and never makes one.
      s->handle = shmget(static_cast<key_t>(static_cast<u32>(value)), 0, 0);
      if (s->handle < 0) {
        es = es_create_errno("Error opening shared memory segment.");
      } else {
        struct shmid_ds ds;
        if (shmctl(s->handle, IPC_STAT, &ds) != 0) {
          es = es_create_errno("Error getting %s size.", rope_cstr(key));
        } else {
          s->size = ds.shm_segsz;
          void* a = shmat(s->handle, nullptr, rw ? 0 : SHM_RDONLY);
          if (a == reinterpret_cast<void*>(-1)) {
            int err = errno;
            es = es_create_os(err, "%s. Error mapping shared memory segment \"%s\".",
                              hx_errno_text(err), hx_shared_memory_type_text(type));
          } else {
            s->address = a;
          }
        }
      }
    }
  }
  if (es) {
    es_add(es, "Error attaching to %s with key %s.", hx_shared_memory_type_text(type),
           rope_cstr(key));
    // Releases the descriptor when opening worked but sizing or mapping failed. There is no
    // mapping to undo, since mapping is the last step that can fail.
    hx_shared_memory_close(s);
    return es;
  }
  *out = s;
  return 0;
}

bool hx_shared_memory_check(const hx_shared_memory_t* s) {
  return HX_GUARD_CHECK(s, HX_SHARED_MEMORY_MAG1, HX_SHARED_MEMORY_MAG2, "Is NULL.", "MAG1.",
                        "MAG2.");
}

void* hx_shared_memory_get_address(const hx_shared_memory_t* s) {
  assert_mapped(s);
  return s->address;
}

u64 hx_shared_memory_get_size(const hx_shared_memory_t* s) {
  assert_mapped(s);
  return s->size;
}

u32 hx_shared_memory_get_type(const hx_shared_memory_t* s) {
  assert_mapped(s);
  return s->type;
}

const rope* hx_shared_memory_get_key(const hx_shared_memory_t* s) {
  assert_mapped(s);
  return &s->key;
}

const char* hx_shared_memory_type_text(u32 type) {
  switch (type) {
    case HX_SHARED_MEMORY_POSIX:
      return "Posix Realtime shared memory";
    case HX_SHARED_MEMORY_WINDOWS:
      return "Windows shared memory";
    case HX_SHARED_MEMORY_XSI:
      return "XSI shared memory";
    default:
      HX_FAIL("Unknown shared memory type");
      return "Unknown shared memory type";
  }
}

const char* hx_shared_memory_type_name(const hx_shared_memory_t* s) {
  hx_shared_memory_check(s);
  return hx_shared_memory_type_text(s->type);
}

u64 hx_shared_memory_unmap(hx_shared_memory_t* s) {
  assert_mapped(s);
  int rc = s->type == HX_SHARED_MEMORY_XSI ? shmdt(s->address) : munmap(s->address, s->size);
  u64 es = 0;
  if (rc != 0) es = es_create_errno("Error unmapping %s segment.", hx_shared_memory_type_name(s));
  // Cleared so that the accessors and a second unmap assert instead of using an address that is
  // gone; handle and key stay for hx_shared_memory_remove.
  s->address = nullptr;
  s->size = 0;
  return es;
}

// Works before or after unmapping, because XSI segments are removed by id and POSIX ones by name.
u64 hx_shared_memory_remove(hx_shared_memory_t* s) {
  hx_shared_memory_check(s);
  int rc = s->type == HX_SHARED_MEMORY_XSI ? shmctl(s->handle, IPC_RMID, nullptr)
                                           : shm_unlink(rope_cstr(&s->key));
  if (rc != 0) return es_create_errno("Error removing %s segment.", hx_shared_memory_type_name(s));
  return 0;
}

void hx_shared_memory_close(hx_shared_memory_t* s) {
  hx_shared_memory_check(s);
  if (s->type == HX_SHARED_MEMORY_POSIX && s->handle >= 0) {
    if (close(s->handle) != 0) {
      int err = errno;
      // An interrupted close is not retried: on Linux the descriptor is already released, and its
      // number may by then belong to a file another thread opened.
      HX_ASSERT(err == EINTR || err == EAGAIN, "close() returned an error (errno=%d).", err);
    }
  }
  s->mag1 = ~HX_SHARED_MEMORY_MAG1;
  s->mag2 = ~HX_SHARED_MEMORY_MAG2;
  rope_finalise(&s->key);
  mb_free(s);
}
