// Checks that must run in a process of their own (a termination that
// cannot be undone, a limit that covers the whole process): the body runs
// in a forked child and its exit status carries the line of the first
// check that failed, so the parent's gtest assertion names it.
//   EXPECT_EQ(child_check::run([] {
//               CHILD_CHECK(something());
//               return 0;
//             }), 0);
// A child never returns into gtest: it leaves with _exit.
#ifndef TESTSUPPORT_CHILD_CHECK_H
#define TESTSUPPORT_CHILD_CHECK_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace child_check {

// The child's exit status: 0 when every check held, else the failed
// check's line as CHILD_CHECK gives it; 1000 + the signal that ended it.
inline int run(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace child_check

// Inside a child_check::run body: returns the line of a failed check
// (folded into 1..250, an exit status; never 0).
#define CHILD_CHECK(cond)                   \
  do {                                      \
    if (!(cond)) return __LINE__ % 250 + 1; \
  } while (0)

#endif  // TESTSUPPORT_CHILD_CHECK_H
