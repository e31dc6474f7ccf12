/*
 * Holds one process-wide map from "section.key" to value text, filled by running inih over a file
 * and read back as strings or range-checked integers. A load empties the map, then inih pulls
 * lines through read_line and pushes pairs through store_pair, with one Load object shared by
 * both; only a clean parse goes on to notify the subscribers. Parameters and subscribers live in a
 * single Store on the heap, so initialise has to run before they are used. The documentation list
 * is separate, has no lock and works without a store.
 */
#include "halvex/containers/hx_kvparam.h"

#include <ini.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <unordered_set>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_string.h"

namespace hx::kvparam {
namespace {

using Parameters = std::map<hx::String, hx::String, std::less<>,
                            hx::Allocator<std::pair<const hx::String, hx::String>>>;
using Subscribers = std::unordered_set<INotify*, std::hash<INotify*>, std::equal_to<INotify*>,
                                       hx::Allocator<INotify*>>;

// The two mutexes are separate so that a subscriber can call get from notify() while
// subscribers_lock is held. The guard words stand at both ends and are compared by check() on each
// use.
struct Store {
  u32 mag1 = HX_KVPARAM_MAG1;
  Subscribers subscribers{1};
  hx::Mutex subscribers_lock{HX_MUTEX_NO_LEVEL, "kvparam subscribers mutex"};
  hx::Mutex parameters_lock{HX_MUTEX_NO_LEVEL, "kvparam parameters mutex"};
  Parameters parameters;
  u32 mag2 = HX_KVPARAM_MAG2;
};

Store* g_store = nullptr;
Documentation* g_documentation = nullptr;

Store* check() {
  HX_GUARD_CHECK(g_store, HX_KVPARAM_MAG1, HX_KVPARAM_MAG2, "Key/value store must be initialised.",
                 "Key/value store mag1.", "Key/value store mag2.");
  return g_store;
}

// What inih sees as a bad line: not indented (so not a continuation), not a
// comment or a section, without '=' or ':'.
constexpr const char* kErrorLine = "!";

// The parse's state, shared by the reader and the handler. Neither throws
// through inih.
struct Load {
  FILE* file;
  Parameters* parameters;
  hx::String line;  // the whole current line
  bool eof = false;
  u64 number = 0;  // of the current line
};

// inih's reader: one whole line per call. A line that does not fit inih's
// buffer, or a section header whose name inih would cut, is passed on as a
// bad line, so the error names the real line and nothing cut is stored.
char* read_line(char* str, int num, void* stream) {
  Load* load = static_cast<Load*>(stream);
  if (load->eof) return nullptr;
  load->line.clear();
  int c;
  while ((c = std::fgetc(load->file)) != EOF && c != '\n')
    load->line.push_back(static_cast<char>(c));
  if (c == EOF) {
    // Text after the last newline is still handed out as a line, and the flag ends the next call.
    // A file that ends in a newline arrives here with nothing collected and stops at once.
    load->eof = true;
    if (load->line.empty()) return nullptr;
  }
  // One byte of inih's buffer is kept for the terminator: a num of 200 leaves room for 199
  // characters.
  const size_t capacity = static_cast<size_t>(num) - 1;
  bool bad = load->line.size() > capacity;
  load->number++;
  if (!bad) {
    size_t i = 0;
    // The mark is stepped over only for the section test; its bytes are still copied to inih.
    if (load->number == 1 && load->line.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    while (i < load->line.size() && std::isspace(static_cast<unsigned char>(load->line[i]))) i++;
    if (i < load->line.size() && load->line[i] == '[') {
      // Counts up to ']' or the end of the line, so "[abc]" gives 3 and an unclosed header is
      // measured to its end.
      size_t n = 0;
      for (size_t j = i + 1; j < load->line.size() && load->line[j] != ']'; j++) n++;
      bad = n > HX_KVPARAM_MAX_NAME;
    }
  }
  if (bad) {
    // The bad line still uses up exactly one call, which keeps inih's own line count equal to the
    // file's.
    std::strcpy(str, kErrorLine);
  } else {
    std::memcpy(str, load->line.data(), load->line.size());
    str[load->line.size()] = '\0';
  }
  return str;
}

// inih's handler: stores one pair; 0 (the line is bad) for a key that inih
// may have cut.
int store_pair(void* user, const char* section, const char* name, const char* value) {
  Load* load = static_cast<Load*>(user);
  if (std::strlen(name) > HX_KVPARAM_MAX_NAME) return 0;
  try {
    hx::String key;
    // Section "a" and name "x" make "a.x"; without a section the key stays "x". Assigning through
    // operator[] lets a repeated key overwrite the earlier value.
    if (*section != '\0') {
      key = section;
      key += '.';
    }
    key += name;
    (*load->parameters)[std::move(key)] = value;
  } catch (...) {
    return 0;
  }
  return 1;
}

}  // namespace

void initialise() noexcept {
  if (g_store != nullptr) {
    HX_FAIL("Must not already be initialised.");
    return;
  }
  // The memory comes from mb_allocate and the object from placement new, so finalise must call the
  // destructor itself before mb_free.
  void* block = mb_allocate(sizeof(Store));
  g_store = new (block) Store();
}

void finalise() noexcept {
  if (g_store == nullptr) {
    HX_FAIL("Key/value store must be initialised.");
    return;
  }
  Store* s = g_store;
  // Cleared before the teardown, so is_initialised() is already false while the members are
  // destroyed.
  g_store = nullptr;
  s->mag1 = ~HX_KVPARAM_MAG1;
  s->mag2 = ~HX_KVPARAM_MAG2;
  s->~Store();
  mb_free(s);
}

bool is_initialised() noexcept { return g_store != nullptr; }

void load_file(const char* path) {
  Store* s = check();
  FILE* file = std::fopen(path, "rb");
  // Thrown before the map is touched: a file that cannot be opened leaves the earlier parameters
  // in place.
  if (file == nullptr) throw hx::ErrorStack(hx::from_errno, "Unable to open \"%s\".", path);
  Load load{file, &s->parameters, {}, false, 0};
  // Held from the clear to the end of the parse, so a concurrent get sees the old set or the
  // finished new one, never a partly filled map.
  s->parameters_lock.lock();
  s->parameters.clear();
  const int error = ini_parse_stream(read_line, &load, store_pair, &load);
  s->parameters_lock.unlock();
  std::fclose(file);
  if (error != 0) throw hx::ErrorStack(ES_INVALID_ARGUMENT, "Error parsing %s:%d.", path, error);
  // The parameters mutex must have been released by now, because notify() may call get, which
  // takes it.
  hx_mutex_assert_unlocked(s->parameters_lock.get());
  s->subscribers_lock.lock();
  for (INotify* n : s->subscribers) n->notify();
  s->subscribers_lock.unlock();
}

hx::String get(const char* name) {
  Store* s = check();
  s->parameters_lock.lock();
  auto it = s->parameters.find(std::string_view(name));
  if (it == s->parameters.end()) {
    s->parameters_lock.unlock();
    throw hx::ErrorStack(ES_NOT_FOUND, "No value found for \"%s\".", name);
  }
  // Copied while the lock is held, since a later load clears the map and the entry with it.
  hx::String value = it->second;
  s->parameters_lock.unlock();
  return value;
}

i64 get_integer(const char* name, i64 min, i64 max) {
  HX_ASSERT(min <= max, "min (%ld) must be <= max (%ld).", min, max);
  const hx::String text = get(name);
  i64 value = 0;
  const char* error = hx_string_to_i64(text.c_str(), &value);
  if (error != nullptr || value < min || value > max) {
    // The cause goes in first and the parameter's name second: 7 read with limits 1 and 5 gives
    // "Value must be between 1 and 5, not 7." and then the line naming the key. A missing name
    // never gets here, as get has already thrown.
    hx::ErrorStack e =
        error != nullptr
            ? hx::ErrorStack(ES_INVALID_ARGUMENT, "%s", error)
            : hx::ErrorStack(ES_INVALID_ARGUMENT, "Value must be between %ld and %ld, not %ld.",
                             min, max, value);
    e.add_message("Error parsing an integer value for %s. String value is \"%s\".", name,
                  text.c_str());
    throw e;
  }
  return value;
}

void subscribe(INotify* n) {
  Store* s = check();
  s->subscribers_lock.lock();
  s->subscribers.insert(n);
  // Runs under the mutex, so a load on another thread cannot notify n at the same moment.
  n->notify();
  s->subscribers_lock.unlock();
}

void unsubscribe(INotify* n) noexcept {
  Store* s = check();
  if (s == nullptr) return;
  // Waits for a notification round in progress. Once this function returns, n is no longer called
  // and its owner may destroy it.
  s->subscribers_lock.lock();
  s->subscribers.erase(n);
  s->subscribers_lock.unlock();
}

void add_documentation(Documentation* d, void (*print)(o_stream* out)) {
  // The caller's record is itself the list node, so it must stay alive until it is removed.
  d->print = print;
  d->next = g_documentation;
  g_documentation = d;
}

void remove_documentation(Documentation* d) noexcept {
  // p points at the link that leads to the record, so the head and later records are unlinked by
  // the same assignment.
  for (Documentation** p = &g_documentation; *p != nullptr; p = &(*p)->next) {
    if (*p == d) {
      *p = d->next;
      d->next = nullptr;
      return;
    }
  }
  HX_FAIL("Couldn't find this doco struct in central list.");
}

void print_documentation(o_stream* out) {
  if (g_documentation == nullptr) {
    os_printf(out, "This build of %s does not have any kvparams documented.\n",
              hx_identity_program_name());
    return;
  }
  for (Documentation* d = g_documentation; d != nullptr; d = d->next) {
    if (d != g_documentation) os_put_string(out, "\n\n");
    d->print(out);
  }
}

}  // namespace hx::kvparam

void hx_kvparam_initialise() { hx::kvparam::initialise(); }
void hx_kvparam_finalise() { hx::kvparam::finalise(); }

u64 hx_kvparam_load_file(const char* path) {
  try {
    hx::kvparam::load_file(path);
  } catch (hx::ErrorStack& e) {
    // The stack leaves the exception here and passes to the caller.
    return e.take();
  }
  return 0;
}

rope* hx_kvparam_get_string(const char* name) {
  try {
    const hx::String value = hx::kvparam::get(name);
    return rope_create_bytes(value.data(), value.size());
  } catch (hx::ErrorStack&) {
    return nullptr;
  }
}

void hx_kvparam_print_documentation(o_stream* out) { hx::kvparam::print_documentation(out); }
