// vexa-sim's --help rows. See sim_help.h.
#include "tools/appliance/sim_help.h"

namespace vexa {

// Joins the rows into one text, changing '_' to '-' in a copy of each key; a key of 16 characters
// or more gets no padding.
std::string render_help(std::span<const HelpRow> rows) {
  std::string out;
  for (const HelpRow& r : rows) {
    std::string key = r.key;
    for (char& ch : key) {
      if (ch == '_') ch = '-';
    }
    out += "  --" + key + std::string(key.size() < 16 ? 16 - key.size() : 0, ' ') + " default " +
           r.def + "\n      " + r.meaning + "\n";
  }
  return out;
}

}  // namespace vexa
