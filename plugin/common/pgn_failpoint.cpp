/*
 * Opens a failure-point library, publishes its object through an atomic pointer and routes the
 * library's log lines into the current plug-in log. The library handle is kept beside the object,
 * so that failurepoint_unload can drop the object first and close the library after it.
 */
#include "plugin/common/pgn_failpoint.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "plugin/common/pgn_log.h"

namespace {

std::atomic<korvane_failpoint_t*> g_object{nullptr};
std::atomic<void*> g_library{nullptr};

// The library's levels above 3 name the plug-in's most severe ones.
int plugin_level(int level) {
  switch (level) {
    case 4:
      return PGN_LOG_INFO;
    case 5:
      return PGN_LOG_NOTICE;
    case 6:
      return PGN_LOG_WARNING;
    case 7:
    case 8:
      return PGN_LOG_ERROR;
    case 9:
      return PGN_LOG_CRITICAL;
    // Levels below 4 and above 9 end here.
    default:
      return PGN_LOG_DEBUG;
  }
}

void log_refusal(const char* what, const char* name) {
  // Read before anything else, because a later dl call would replace the text; dlerror may also
  // answer NULL.
  const char* why = dlerror();
  const std::string text = std::string(what) + name + ": " + (why != nullptr ? why : "");
  failurepoint_log(nullptr, 7, __FILE__, __LINE__, text.c_str());
}

}  // namespace

int failurepoint_load(const char* path) {
  void* library = dlopen(path, RTLD_NOW);
  if (library == nullptr) {
    log_refusal("Error loading ", path);
    return 22;
  }
  void* entry = dlsym(library, KORVANE_FAILPOINT_ENTRY);
  if (entry == nullptr) {
    log_refusal("Error locating ", KORVANE_FAILPOINT_ENTRY);
    return 5;
  }
  korvane_failpoint_t* object =
      reinterpret_cast<korvane_failpoint_init_fn>(entry)(failurepoint_log, 0);
  g_library.store(library, std::memory_order_release);
  g_object.store(object, std::memory_order_release);
  // The library is already stored at this point, so failurepoint_unload still closes it.
  if (object == nullptr) return 38;
  const korvane_failpoint_point_t point = {KORVANE_FAILPOINT_HOLD_TAG_POST, 0};
  return object->add_point(&point);
}

void failurepoint_log(void* handle, int level, const char* file, uint64_t line, const char* text) {
  LogMessage(plugin_level(level), file, line, LogGetCurrent(), handle, "%s\n", text);
}

korvane_failpoint_t* failurepoint_current() { return g_object.load(std::memory_order_acquire); }

void failurepoint_unload() {
  // Cleared before dlclose, since the object's code goes away with the library. The exchange below
  // makes a second unload find NULL and close nothing.
  g_object.store(nullptr, std::memory_order_release);
  void* library = g_library.exchange(nullptr, std::memory_order_acq_rel);
  if (library != nullptr) dlclose(library);
}
