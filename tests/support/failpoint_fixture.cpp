// The failure-point library of the tests (testsupport/failpoint_fixture.h).
// Built as a loadable module for tests only; never installed, never linked
// into a deliverable. Compiled a second time with FAILPOINT_FIXTURE_NO_ENTRY
// into a library without the entry, which the loader must refuse.
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "korvane_failpoint.h"
#include "testsupport/failpoint_fixture.h"

#define FIXTURE_EXPORT __attribute__((visibility("default")))

namespace {

struct State {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, int> fired;  // by name and label
  std::map<std::string, int> added;                          // by name
  int answer = 0;
  bool answer_null = false;
  std::string end_at;  // "" none
  int end_code = 0;
};

State& state() {
  static State s;
  return s;
}

int add_point(const korvane_failpoint_point_t* point) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (point->flags == 0) s.added[point->name]++;
  return s.answer;
}

void fire(korvane_failpoint_t*, const char* name, const char* label) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fired[{name, label}]++;
  if (!s.end_at.empty() && s.end_at == name) _exit(s.end_code);
}

// Unused in the copy without the entry.
[[maybe_unused]] korvane_failpoint_t g_object = {nullptr, add_point, nullptr,
                                                 nullptr, nullptr,   fire};

}  // namespace

#ifndef FAILPOINT_FIXTURE_NO_ENTRY
extern "C" FIXTURE_EXPORT korvane_failpoint_t* libfailurepoint_initialize(
    korvane_failpoint_log_fn log, int) {
  log(nullptr, 4, __FILE__, __LINE__, "failure-point fixture loaded");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.answer_null ? nullptr : &g_object;
}
#endif

extern "C" {

FIXTURE_EXPORT int failpoint_fixture_fired(const char* name, const char* label) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.fired.find({name, label});
  return it == s.fired.end() ? 0 : it->second;
}

FIXTURE_EXPORT int failpoint_fixture_added(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.added.find(name);
  return it == s.added.end() ? 0 : it->second;
}

FIXTURE_EXPORT void failpoint_fixture_set_answer(int answer) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.answer = answer;
}

FIXTURE_EXPORT void failpoint_fixture_answer_null(int yes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.answer_null = yes != 0;
}

FIXTURE_EXPORT void failpoint_fixture_end_at(const char* name, int code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.end_at = name != nullptr ? name : "";
  s.end_code = code;
}

FIXTURE_EXPORT void failpoint_fixture_reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fired.clear();
  s.added.clear();
  s.answer = 0;
  s.answer_null = false;
  s.end_at.clear();
  s.end_code = 0;
}

}  // extern "C"
