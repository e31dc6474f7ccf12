// Bounded random mutation of a text for the hostile-input tests of every
// floor: a few edits that replace, insert, delete or duplicate bytes of any
// value, biased towards the characters the parser under test cares about.
// Standard library only; the caller's seeded generator makes a run repeat.
#ifndef TESTSUPPORT_TEXT_MUTATION_H
#define TESTSUPPORT_TEXT_MUTATION_H

#include <cstdint>
#include <random>
#include <string>

namespace test_mutation {

// One to four edits of `s`; half of the bytes written come from
// `interesting` (a non-empty NUL-terminated list), half are any value.
inline std::string mutate_text(std::string s, std::mt19937& rng, const char* interesting) {
  const std::string pick(interesting);
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; e++) {
    const uint32_t kind = rng() % 5;
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    const char c = rng() % 2 ? pick[rng() % pick.size()] : static_cast<char>(rng() % 256);
    switch (kind) {
      case 0:
        if (at < s.size()) s[at] = c;
        break;
      case 1:
        s.insert(at, 1, c);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 3:
        s.insert(at, s.substr(0, rng() % (s.size() + 1)));
        break;
      default:
        s.insert(at, std::string(1 + rng() % 40, static_cast<char>('0' + rng() % 10)));
        break;
    }
  }
  return s;
}

}  // namespace test_mutation

#endif
