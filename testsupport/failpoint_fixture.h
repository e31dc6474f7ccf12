// The failure-point library tests load (tests/support/failpoint_fixture.cpp,
// built only as a test fixture): what it exports beside its entry, and
// `FailpointFixture`, which reaches those controls in the copy of the
// library the plug-in's loader opens.
//
// The library counts the firings of each point by name and label, records
// the points announced to it, answers the announcement with a value the
// test sets, can answer no object at all, and can end its process at a
// point with `_exit` (as a crash would: nothing after the point runs). Its
// state is process-wide and reset by `failpoint_fixture_reset`.
#ifndef KORVANE_TESTSUPPORT_FAILPOINT_FIXTURE_H_
#define KORVANE_TESTSUPPORT_FAILPOINT_FIXTURE_H_

#include <dlfcn.h>

#include <string>

extern "C" {
// Firings of `name` with `label`.
int failpoint_fixture_fired(const char* name, const char* label);
// Announcements of `name` with flags 0.
int failpoint_fixture_added(const char* name);
// The next announcements answer `answer`.
void failpoint_fixture_set_answer(int answer);
// The entry answers no object while `yes` is not 0.
void failpoint_fixture_answer_null(int yes);
// A firing of `name` ends the process with `code` (NULL: none does).
void failpoint_fixture_end_at(const char* name, int code);
// Back to the state of a fresh load.
void failpoint_fixture_reset();
}

// Opens the library at `path` (the same copy the loader opens later) and
// resolves its controls; ok() is false when any is missing. Resets the
// library's state at construction.
class FailpointFixture {
 public:
  explicit FailpointFixture(const char* path) : library_(dlopen(path, RTLD_NOW)) {
    if (library_ == nullptr) return;
    fired = Find<decltype(fired)>("failpoint_fixture_fired");
    added = Find<decltype(added)>("failpoint_fixture_added");
    set_answer = Find<decltype(set_answer)>("failpoint_fixture_set_answer");
    answer_null = Find<decltype(answer_null)>("failpoint_fixture_answer_null");
    end_at = Find<decltype(end_at)>("failpoint_fixture_end_at");
    reset = Find<decltype(reset)>("failpoint_fixture_reset");
    if (ok()) reset();
  }
  ~FailpointFixture() {
    if (library_ != nullptr) dlclose(library_);
  }
  FailpointFixture(const FailpointFixture&) = delete;
  FailpointFixture& operator=(const FailpointFixture&) = delete;

  bool ok() const {
    return fired != nullptr && added != nullptr && set_answer != nullptr &&
           answer_null != nullptr && end_at != nullptr && reset != nullptr;
  }

  decltype(&failpoint_fixture_fired) fired = nullptr;
  decltype(&failpoint_fixture_added) added = nullptr;
  decltype(&failpoint_fixture_set_answer) set_answer = nullptr;
  decltype(&failpoint_fixture_answer_null) answer_null = nullptr;
  decltype(&failpoint_fixture_end_at) end_at = nullptr;
  decltype(&failpoint_fixture_reset) reset = nullptr;

 private:
  template <typename F>
  F Find(const char* name) {
    return reinterpret_cast<F>(dlsym(library_, name));
  }

  void* library_;
};

#endif  // KORVANE_TESTSUPPORT_FAILPOINT_FIXTURE_H_
