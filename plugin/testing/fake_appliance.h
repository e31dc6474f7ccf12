// Test support: the appliance's users, login challenge and interface list,
// modelled once. The plug-in's in-memory appliance (FakeAppliance, behind
// the pgn_wire table) and vexa-sim's message service both answer from it,
// so a login or an interface entry means the same in a unit test and
// against the simulator.
//
// Header only, no state of its own; include it from tests and tools, never
// from the plug-in's deliverable code.
#ifndef KORVANE_PLUGIN_TESTING_FAKE_APPLIANCE_H_
#define KORVANE_PLUGIN_TESTING_FAKE_APPLIANCE_H_

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <string>

#include "plugin/xcomm/md5.h"

namespace fake_appliance {

// Bytes of the challenge the appliance sends (the auth attribute).
constexpr size_t kChallengeSize = 64;

// Users by name, with their passwords.
using Users = std::map<std::string, std::string>;

// The digest a login must carry, computed the appliance's way: MD5 of a
// 128-byte block holding the password's first 32 bytes, then the 64-byte
// challenge (zeros when `challenge` is null: none was sent).
inline void login_digest(const std::string& password, const unsigned char* challenge,
                         unsigned char out[16]) {
  unsigned char block[128] = {};
  memcpy(block, password.data(), password.size() < 32 ? password.size() : 32);
  if (challenge != nullptr) memcpy(block + 32, challenge, kChallengeSize);
  md5_digest(block, sizeof(block), out);
}

enum class Login {
  kUnknownUser,  // no such user (a challenge stays valid)
  kWrongDigest,  // the user exists, the digest is not the password's
  kAccepted,
};

// Answers a login of `name` with `digest` against `challenge` (see
// login_digest for a null challenge).
inline Login check_login(const Users& users, const std::string& name,
                         const unsigned char* challenge, const unsigned char digest[16]) {
  auto u = users.find(name);
  if (u == users.end()) return Login::kUnknownUser;
  unsigned char want[16];
  login_digest(u->second, challenge, want);
  return memcmp(want, digest, 16) == 0 ? Login::kAccepted : Login::kWrongDigest;
}

// One entry of the OST_INTERFACES answer.
struct Interface {
  std::string address;
  uint64_t weight = 0;
  uint64_t cost = 0;
};

// "address[:weight[:cost]]"; a part that is not a number counts as 0.
inline Interface parse_interface(const std::string& text) {
  Interface e;
  size_t c1 = text.find(':');
  e.address = text.substr(0, c1);
  if (c1 == std::string::npos) return e;
  size_t c2 = text.find(':', c1 + 1);
  e.weight = strtoull(text.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10);
  if (c2 != std::string::npos) e.cost = strtoull(text.substr(c2 + 1).c_str(), nullptr, 10);
  return e;
}

}  // namespace fake_appliance

#endif  // KORVANE_PLUGIN_TESTING_FAKE_APPLIANCE_H_
