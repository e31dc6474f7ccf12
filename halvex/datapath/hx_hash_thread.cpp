/*
 * Feeds pieces of data to a running signature on a separate thread, one piece at a time. The awake
 * variable passes the turn: at 1 the owner may set the next piece or read the answer, at 0 the
 * piece and the signature belong to the thread, which sets 1 again when done. Submitting waits for
 * 1, so no piece is overwritten while in use. Destroy makes the same hand-over with the stop flag
 * set, and joins the thread before freeing what it uses.
 */
#include "halvex/datapath/hx_hash_thread.h"

#include <atomic>
#include <new>

#include "halvex/datapath/hx_signature.h"
#include "halvex/datapath/hx_thread_seam.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"

namespace {
constexpr u32 HASH_MAG1 = 0xC6F6C184;
constexpr u32 HASH_MAG2 = 0xC1441E63;
constexpr u64 IDLE = 1;
constexpr u64 HANDED_OVER = 0;
}  // namespace

struct hash_thread {
  u32 mag1;               // HASH_MAG1
  hx_thread* thread;      // the "hash_thread" thread
  mutex_variable* awake;  // 1 idle, 0 a piece handed over (or stop)
  signature* sig;         // the running signature, owned
  const void* data;       // the piece being hashed
  u64 length;             // its length
  std::atomic<u8> stop;   // set by destroy; read by the thread unlocked
  u32 mag2;               // HASH_MAG2
};

namespace {

void body(void* arg) {
  auto* ht = static_cast<hash_thread*>(arg);
  while (!ht->stop.load()) {
    mutex_variable_wait_equal(ht->awake, HANDED_OVER);
    // Destroy's hand-over brings no new piece, so without this second look the thread would hash
    // the last one again, or assert when there was none.
    if (ht->stop.load()) break;
    HX_ASSERT(ht->data != nullptr, "hash_thread.hash_thread: Data is NULL.");
    sg_add_block(ht->sig, ht->data, ht->length);
    // Comes after sg_add_block because it lets the owner reuse the data and read the signature.
    mutex_variable_set(ht->awake, IDLE);
  }
  hx_thread_exit();
}

// Also takes a half-made object: the braces in hash_thread_create zero the fields, so parts not
// yet made are null.
void free_parts(hash_thread* ht) {
  if (ht->awake != nullptr) mutex_variable_destroy(ht->awake);
  if (ht->sig != nullptr) sg_destroy(ht->sig);
  ht->~hash_thread();
  mb_free(ht);
}

}  // namespace

u64 hash_thread_create(hash_thread** out, log_object*, u32 signature_id) {
  auto* ht = new (mb_allocate(sizeof(hash_thread))) hash_thread{};
  ht->mag1 = HASH_MAG1;
  ht->mag2 = HASH_MAG2;
  u64 es = hx_seam_create_mutex_variable(IDLE, "hash thread awake variable", &ht->awake);
  if (es == 0) {
    ht->sig = sg_create(signature_id);
    // Started last, since body uses awake at once and sig with the first piece.
    es = hx_seam_create_thread(body, ht, "hash_thread", &ht->thread);
  }
  if (es != 0) {
    free_parts(ht);
    return es;
  }
  // A no-op under SCHED_OTHER, kept for policies that have priorities.
  hx_thread_set_priority(ht->thread, 0);
  *out = ht;
  return 0;
}

void hash_thread_check(const hash_thread* ht) {
  HX_GUARD_CHECK(ht, HASH_MAG1, HASH_MAG2, "hash_thread_check: Thread is NULL.",
                 "hash_thread_check: Mag1.", "hash_thread_check: Mag2.");
}

void hash_thread_submit(hash_thread* ht, const void* data, u64 length) {
  hash_thread_check(ht);
  mutex_variable_wait_equal(ht->awake, IDLE);
  // Both fields are set before the hand-over, as the thread reads them once awake is 0.
  ht->data = data;
  ht->length = length;
  mutex_variable_set(ht->awake, HANDED_OVER);
}

void hash_thread_wait(hash_thread* ht) {
  hash_thread_check(ht);
  mutex_variable_wait_equal(ht->awake, IDLE);
}

void hash_thread_get_answer(hash_thread* ht, void* answer) {
  hash_thread_wait(ht);
  sg_retrieve(ht->sig, answer);
}

void hash_thread_destroy(hash_thread* ht) {
  hash_thread_check(ht);
  mutex_variable_wait_equal(ht->awake, IDLE);  // a submitted piece is hashed first
  // Set before the hand-over, or the thread could wake, miss the flag and hash the old piece
  // again.
  ht->stop.store(1);
  mutex_variable_set(ht->awake, HANDED_OVER);
  hx_thread_join(ht->thread);
  ht->mag1 = ~HASH_MAG1;
  ht->mag2 = ~HASH_MAG2;
  free_parts(ht);
}
