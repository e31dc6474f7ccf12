// korvane-host's table of commands. See host_commands.h.
#include "tools/host/host_commands.h"

#include <iterator>

namespace korvane_host {

namespace {

// In the order --help and the refusals name them.
const CommandSpec kCommands[] = {
    {"backup", kTakesInput | kTakesLsu | kTakesImage | kTakesControl, prepare_backup, run_backup,
     nullptr},
    {"restore", kTakesLsu | kTakesImage | kTakesOutput, prepare_restore, run_restore,
     finish_restore},
    {"list", kTakesLsu, nullptr, run_list, nullptr},
    {"delete", kTakesLsu | kTakesImage, nullptr, run_delete, nullptr},
    {"server-info", kByName, nullptr, run_server_info, nullptr},
    {"lsus", kServerOnly, nullptr, run_lsus, nullptr},
    {"synth", kTakesLsu | kTakesImage | kTakesControl | kTakesFrom, nullptr, run_synth, nullptr},
    {"copy", kTakesLsu | kTakesImage | kTakesControl | kTakesTo, nullptr, run_copy, nullptr},
};

}  // namespace

// The match is on the whole word and case-sensitive. The result points into the static table, so
// it stays valid for the program's life and is not to be freed.
const CommandSpec* find_command(const std::string& word) {
  for (const CommandSpec& c : kCommands) {
    if (word == c.name) return &c;
  }
  return nullptr;
}

std::string command_names(unsigned options, const char* last_joiner) {
  std::vector<const char*> names;
  for (const CommandSpec& c : kCommands) {
    // Each asked bit must be set: kTakesLsu | kTakesImage keeps delete but drops list.
    if ((c.options & options) == options) names.push_back(c.name);
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // The joiner carries its own spaces. With kTakesControl and " or " this gives "backup, synth
    // or copy"; a single name gets no joiner.
    if (i > 0) text += i + 1 == names.size() ? last_joiner : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace korvane_host
