// korvane-host's arguments. See host_args.h.
#include "tools/host/host_args.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/host/host_parse.h"

namespace korvane_host {

namespace {

// A text field of a host record holds at most size - 1 bytes and its NUL.
const char* TooLong(const std::string& text, size_t size) {
  // The limit is the size of the whole field, so a text of exactly that many bytes is refused: for
  // a 16-byte field, 15 bytes pass and 16 do not. The callers here only test the result for null
  // and word their own message.
  return text.size() >= size ? "too long" : nullptr;
}

// Second line of each refusal caused by a missing --user: from both command checks and from --open
// without a command.
constexpr char kUserHint[] =
    "add --user NAME (the password from --password or KORVANE_HOST_PASSWORD)";

// Which of the options only some commands take were given.
struct Given {
  // The value alone cannot tell whether an option was given: --lsu "" leaves the same empty string
  // as no --lsu at all, and the I/O size holds some value either way. The checks below therefore
  // ask these flags first and look at the values afterwards.
  bool lsu = false, image = false, date = false, output = false, io_size = false, force = false;
  // to_image may stay false for a command that copies, since check_target then fills in the
  // source's name; to_lsu may not.
  bool to_lsu = false, to_image = false;
  bool version = false;  // -V: the program's version, and nothing else
};

// Blanks matter only where a name ends up on the simulator's control line, whose words are split
// at spaces. An empty string has none and passes.
bool has_blank(const std::string& s) { return s.find_first_of(" \t\n") != std::string::npos; }

}  // namespace

// The result is always 2, the exit status for bad arguments, so a check can end with "return
// refuse(...)". That works only while kGoOn differs from 2, and from the 0 that --help and
// --version return.
int refuse(const char* argv0, const std::string& why, const char* hint) {
  fprintf(stderr, "%s: %s\n", argv0, why.c_str());
  if (hint != nullptr) fprintf(stderr, "  %s\n", hint);
  fprintf(stderr, "  (%s --help lists the arguments)\n", argv0);
  return 2;
}

// The text is a printf format: its four %s take argv0 three times and then the default plug-in, in
// that order, so a new %s needs its argument at the matching place. A literal percent sign must be
// doubled, as in the progress line. It goes to standard output for --help and to standard error
// when there were no arguments.
void usage(FILE* to, const char* argv0, const char* default_plugin) {
  fprintf(to,
          "usage: %s [--plugin PATH] [--interface-version N] [--server NAME]...\n"
          "       %s [--plugin PATH] [-q|-v] COMMAND --server NAME --user NAME ...\n"
          "       %s --help | --version\n"
          "  --plugin PATH   plug-in library to load (default: %s)\n"
          "  --interface-version N\n"
          "                  stspi interface version the host offers (9 to 12,\n"
          "                  default 12)\n"
          "  -q, --quiet     no progress lines\n"
          "  -v, --verbose   the plug-in's ENTER and EXIT lines too\n"
          "  -V, --version   the program's version\n"
          "  --server NAME   storage-server name to claim (repeatable;\n"
          "                  default Korvane:srv1:host1 when there is no --open);\n"
          "                  with a COMMAND: the one server to open\n"
          "  --open NAME     storage-server name to open and close again\n"
          "  --user NAME     user of the open's credential (the password is\n"
          "                  --password if given, else KORVANE_HOST_PASSWORD;\n"
          "                  with neither, nothing is opened)\n"
          "  --password TEXT password of the open's credential (visible to every\n"
          "                  user in the process list: prefer KORVANE_HOST_PASSWORD)\n"
          "Commands (each opens --server with the credential and closes it again):\n"
          "  backup FILE|- --server S --lsu L --image NAME [--date D]\n"
          "                  copies FILE (-: standard input) into a new image;\n"
          "                  the date defaults to now in epoch seconds (ten digits).\n"
          "                  A backup that fails, or that SIGINT or SIGTERM stops,\n"
          "                  deletes the image it created (a second signal kills)\n"
          "  restore --server S --lsu L --image NAME [--date D] [-o FILE|-] [--force]\n"
          "                  reads the image to FILE (default -: standard output);\n"
          "                  without --date the newest image of NAME. A regular FILE\n"
          "                  is written beside itself and takes FILE's place only\n"
          "                  once the image was read whole; an existing one is\n"
          "                  replaced only with --force. Any other FILE (a device,\n"
          "                  a FIFO) is written in place, never truncated or removed\n"
          "  list --server S --lsu L       the LSU's images: date, size, and INCOMPLETE\n"
          "                  for one whose backup never finished\n"
          "  server-info --server S [--by-name]\n"
          "                  the server's properties, through the opened server, or\n"
          "                  with --by-name by its name alone (no open, no --user)\n"
          "  lsus --server S               the server's LSUs with their properties\n"
          "  delete --server S --lsu L --image NAME [--date D]\n"
          "                  deletes the image (without --date the newest of NAME)\n"
          "  synth --server S --lsu L --image NEW [--date D]\n"
          "        --from NAME[@DATE][:OFFSET:LENGTH]...\n"
          "                  a new image of ranges of earlier ones (include in image),\n"
          "                  one after the other; without a range the whole image,\n"
          "                  without @DATE the newest of NAME\n"
          "  copy --server S --lsu L --image NAME [--date D] --to-lsu L2 [--to-image N2]\n"
          "                  optimised duplication: the appliance copies the image\n"
          "                  (without --date the newest of NAME) to a new image of\n"
          "                  the same date, in --io-size copy extents\n"
          "  --io-size N     bytes per write or read call: digits, optionally K or M\n"
          "                  (default 1M, at most 64M)\n"
          "  --sim-control HOST:PORT  (backup) vexa-sim's control port: the backup\n"
          "                  ends with the bytes sent, the logical bytes and the new\n"
          "                  unique bytes the simulator counted; (synth, copy) the\n"
          "                  image data the appliance received for the target and the\n"
          "                  message bytes\n"
          "Result lines go to standard output, or to standard error when a restore\n"
          "writes the image there.\n"
          "Only the first 32 bytes of a password count: the login digest takes\n"
          "exactly those, as the appliance does.\n"
          "Server names: Korvane:SERVER:HOST or Korvane_SERVER_HOST; the plug-in\n"
          "dials port 10002 of HOST.\n"
          "Progress goes to standard error: on a terminal one line rewritten in\n"
          "place (bytes, %%, MB/s, time left), otherwise a line every half second.\n"
          "KORVANE_SIM_CONTROL=HOST:PORT stands for --sim-control when it is not given.\n"
          "Exit status: 0 all succeeded, 1 something failed, 2 bad arguments,\n"
          "130/143 a backup or restore stopped by SIGINT/SIGTERM.\n",
          argv0, argv0, argv0, default_plugin);
}

namespace {

// The options into *o and *g. Returns kGoOn, or the exit status.
int read_options(int argc, char** argv, const char* default_plugin, Options* o, Given* g) {
  const char* argv0 = argv[0];
  Command& cmd = o->cmd;
  // The last column is what getopt_long returns and what the switch tests. Letters missing from
  // the short option string, such as 'l' or 'z', have only their long form. Case matters: 'o' is
  // --output and 'O' is --open, 'i' is --image and 'I' is --to-image. The row of zeros ends the
  // table.
  static const option kOptions[] = {{"plugin", required_argument, nullptr, 'p'},
                                    {"interface-version", required_argument, nullptr, 'N'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {"verbose", no_argument, nullptr, 'v'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"server", required_argument, nullptr, 's'},
                                    {"open", required_argument, nullptr, 'O'},
                                    {"user", required_argument, nullptr, 'u'},
                                    {"password", required_argument, nullptr, 'w'},
                                    {"lsu", required_argument, nullptr, 'l'},
                                    {"image", required_argument, nullptr, 'i'},
                                    {"date", required_argument, nullptr, 'd'},
                                    {"output", required_argument, nullptr, 'o'},
                                    {"io-size", required_argument, nullptr, 'z'},
                                    {"force", no_argument, nullptr, 'f'},
                                    {"sim-control", required_argument, nullptr, 'c'},
                                    {"by-name", no_argument, nullptr, 'n'},
                                    {"from", required_argument, nullptr, 'F'},
                                    {"to-lsu", required_argument, nullptr, 'L'},
                                    {"to-image", required_argument, nullptr, 'I'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  // GNU getopt_long moves the words that are not options to the end of argv, so options may stand
  // before or after the command; with POSIXLY_CORRECT set it stops at the first such word instead.
  // A lone "-" counts as a word, which is how standard input can be named as FILE. When the loop
  // ends, optind points at the first word, where read_words starts.
  while ((c = getopt_long(argc, argv, "p:s:o:u:w:hVvq", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'p':
        o->plugin = optarg;
        break;
      case 'N': {
        char* end = nullptr;
        // strtoull reports overflow through errno and never clears it, so an old error must be
        // wiped first.
        errno = 0;
        o->version = strtoull(optarg, &end, 10);
        // strtoull by itself would accept leading blanks and a sign, so the first character must
        // be a digit: "", " 12", "+9" and "-1" fail there. The end pointer catches "12x" and errno
        // catches a number too large. This tests the form of the number, not the range 9 to 12.
        if (optarg[0] < '0' || optarg[0] > '9' || *end != '\0' || errno != 0) {
          return refuse(argv0,
                        std::string("--interface-version wants a number, not \"") + optarg + "\"");
        }
        break;
      }
      case 'V':
        // Only noted here, so the options after it are still read and a bad one is refused before
        // the version is printed. --help, in contrast, answers at once.
        g->version = true;
        break;
      case 'v':
        o->verbose = true;
        break;
      case 'q':
        // Kept in both places, because the command gets its own copy in Command.
        o->quiet = true;
        cmd.quiet = true;
        break;
      case 's':
        // Tested before the name is added, so the sixteenth is still taken and the seventeenth
        // refused.
        if (o->servers.size() == 16) return refuse(argv0, "at most 16 --server names");
        o->servers.push_back(optarg);
        break;
      case 'O':
        o->open_name = optarg;
        break;
      case 'u':
        o->user = optarg;
        // Tells an empty user name that was given from none at all; the login checks look at this
        // flag and not at the text.
        o->have_user = true;
        break;
      case 'w':
        o->password = optarg;
        o->have_password = true;
        fprintf(stderr,
                "%s: warning: --password is visible to every user in the process list; "
                "set KORVANE_HOST_PASSWORD instead\n",
                argv0);
        break;
      case 'l':
        cmd.lsu = optarg;
        g->lsu = true;
        break;
      case 'i':
        cmd.image = optarg;
        g->image = true;
        break;
      case 'd':
        cmd.date = optarg;
        g->date = true;
        break;
      case 'o':
        cmd.output = optarg;
        g->output = true;
        break;
      case 'f':
        cmd.force = true;
        g->force = true;
        break;
      case 'z':
        if (!parse_io_size(optarg, &cmd.io_size)) {
          return refuse(argv0, std::string("--io-size wants 1 byte to 64M (digits, optionally "
                                           "K or M), not \"") +
                                   optarg + "\"");
        }
        // Needed because the size cannot show whether it came from the option or was there before.
        g->io_size = true;
        break;
      case 'c': {
        std::string why;
        if (!parse_host_port(optarg, &cmd.control_host, &cmd.control_port, &why)) {
          return refuse(argv0, std::string("--sim-control ") + why);
        }
        // Set only once host and port have parsed. It also makes control_from_environment leave
        // KORVANE_SIM_CONTROL unread, so the option wins.
        cmd.control = true;
        break;
      }
      case 'n':
        o->by_name = true;
        break;
      case 'F':
        // The order given is kept, since the ranges are laid one after the other in the new image.
        // The text is checked later, in check_command_options, when the command is known.
        cmd.from.push_back(optarg);
        break;
      case 'L':
        cmd.to_lsu = optarg;
        g->to_lsu = true;
        break;
      case 'I':
        cmd.to_image = optarg;
        g->to_image = true;
        break;
      case 'h':
        // Options are handled from left to right: "--help --io-size x" prints the help, while
        // "--io-size x --help" is refused before it gets here.
        usage(stdout, argv0, default_plugin);
        return 0;
      default:
        // getopt_long returns '?' both for an unknown option and for a missing value, after
        // printing its own message to standard error.
        return refuse(argv0, "unknown option or missing value (getopt said why above)");
    }
  }
  return kGoOn;
}

// The words after the options: the command and, for one that takes it,
// its FILE. Returns kGoOn, or the exit status.
int read_words(int argc, char** argv, Options* o) {
  std::vector<std::string> words(argv + optind, argv + argc);
  // A first word that names no command leaves command null and stays in the list, so the last test
  // below refuses it as an unexpected argument. No words at all is fine: the host then runs
  // without a command.
  if (!words.empty()) o->command = find_command(words[0]);
  if (o->command != nullptr) {
    o->cmd.name = words[0];
    words.erase(words.begin());
    // FILE must come straight after the command among the words. Options in between do not matter,
    // as getopt_long has already taken them out.
    if (o->command->options & kTakesInput) {
      if (words.empty()) {
        return refuse(argv[0], o->cmd.name + " needs FILE (or - for standard input)");
      }
      o->cmd.input_name = words[0];
      words.erase(words.begin());
    }
  }
  // Every word that was used has been erased, so anything left is one too many: for "backup a b"
  // this names "b".
  if (!words.empty()) return refuse(argv[0], "unexpected argument \"" + words[0] + "\"");
  return kGoOn;
}

// The first option given that only the image commands take, `extra`
// (named `extra_name`) checked after --sim-control; nullptr when none.
const char* stray_option(const Options& o, const Given& g, bool extra, const char* extra_name) {
  // When several were given, the first in this order is named: --image before --from, for
  // instance. The extra slot serves the two callers, --open for a command that can ask by name and
  // --by-name for a run without a command. --server, --user and --password are not listed, because
  // the callers judge them on their own.
  return g.lsu                 ? "--lsu"
         : g.image             ? "--image"
         : g.date              ? "--date"
         : g.output            ? "-o/--output"
         : g.force             ? "--force"
         : g.io_size           ? "--io-size"
         : o.cmd.control       ? "--sim-control"
         : extra               ? extra_name
         : g.to_lsu            ? "--to-lsu"
         : g.to_image          ? "--to-image"
         : !o.cmd.from.empty() ? "--from"
                               : nullptr;
}

// Must run before parse_arguments adds its default server; otherwise a command without --server
// would pass with a name the user never gave. Its success is also what makes servers[0] valid
// there.
int one_server(const char* argv0, const Options& o) {
  const size_t n = o.servers.size();
  if (n == 1) return kGoOn;
  const std::string& name = o.cmd.name;
  return refuse(argv0, n == 0 ? name + " needs --server NAME"
                              : name + " takes one --server, not " + std::to_string(n));
}

// A command that asks by name or through an open (server-info).
int check_by_name_command(const char* argv0, const Options& o, const Given& g) {
  const std::string& name = o.cmd.name;
  // Stray options are looked for first, so "server-info --lsu L" is told about --lsu and not about
  // the missing --server.
  const char* stray = stray_option(o, g, o.open_name != nullptr, "--open");
  if (stray != nullptr) return refuse(argv0, std::string(stray) + " does not go with " + name);
  if (int rc = one_server(argv0, o); rc != kGoOn) return rc;
  if (o.by_name && (o.have_user || o.have_password)) {
    return refuse(argv0, "--by-name asks without a login: no --user or --password");
  }
  // Only the user is asked for here. The password may still come from the environment, which
  // parse_arguments reads at the end.
  if (!o.by_name && !o.have_user) {
    return refuse(argv0, name + " needs --user, or --by-name", kUserHint);
  }
  return kGoOn;
}

// The options only some commands take: given to one that does not take
// them, or missing where it needs them.
int check_command_options(const char* argv0, const Options& o, const Given& g) {
  const Command& cmd = o.cmd;
  const std::string& name = cmd.name;
  const unsigned takes = o.command->options;
  // One message for the whole group. --from, --to-lsu and --to-image are not in it and fall to the
  // tests further down.
  if ((takes & kServerOnly) &&
      (g.lsu || g.image || g.date || g.output || g.force || g.io_size || cmd.control)) {
    return refuse(argv0, name + " takes only --server and the credential");
  }
  if (!g.lsu && (takes & kTakesLsu)) return refuse(argv0, name + " needs --lsu NAME");
  // Must come before the test for a missing --image: here the command takes no image, so a given
  // one is the mistake. With both options given, --image is the one named.
  if (!(takes & kTakesImage) && (g.image || g.date)) {
    return refuse(argv0, std::string(g.image ? "--image" : "--date") + " does not go with " + name);
  }
  if ((takes & kTakesImage) && !g.image) return refuse(argv0, name + " needs --image NAME");
  if (g.output && !(takes & kTakesOutput)) {
    // command_names lists the commands that have the flag, so the message follows the command
    // table and needs no edit when a command gains the option.
    return refuse(argv0, "-o/--output only goes with " + command_names(kTakesOutput, " or "));
  }
  // Shares the flag of --output, since replacing an existing file only has a meaning for a command
  // that writes one.
  if (g.force && !(takes & kTakesOutput)) {
    return refuse(argv0, "--force only goes with " + command_names(kTakesOutput, " or "));
  }
  if (cmd.control && !(takes & kTakesControl)) {
    return refuse(argv0, "--sim-control only goes with " + command_names(kTakesControl, " or "));
  }
  if ((takes & kTakesFrom) && cmd.from.empty()) {
    return refuse(argv0, name + " needs --from NAME[@DATE][:OFFSET:LENGTH]");
  }
  if (!(takes & kTakesFrom) && !cmd.from.empty()) {
    return refuse(argv0, "--from only goes with " + command_names(kTakesFrom, " or "));
  }
  // Each source is parsed here only to refuse a bad one before anything is opened. The parsed form
  // is dropped and cmd.from keeps the text.
  for (const std::string& from : cmd.from) {
    SynthSource src;
    std::string why;
    if (!parse_synth_source(from, &src, &why)) return refuse(argv0, "--from " + why);
    // The name and the date are measured after the split, so that @DATE and the range do not count
    // towards the length of the name.
    if (TooLong(src.basename, sizeof(sts_image_def_v10_t::img_basename)) ||
        TooLong(src.date, sizeof(sts_image_def_v10_t::img_date)) ||
        (cmd.control && has_blank(from))) {
      return refuse(argv0, "--from names an image or date that does not fit: \"" + from + "\"");
    }
  }
  if ((g.to_lsu || g.to_image) && !(takes & kTakesTo)) {
    return refuse(argv0, std::string(g.to_lsu ? "--to-lsu" : "--to-image") + " only goes with " +
                             command_names(kTakesTo, " or "));
  }
  return kGoOn;
}

// --to-lsu and --to-image of a command that takes them; the target's
// basename defaults to the source's.
int check_target(const char* argv0, const Given& g, Command* cmd) {
  // This catches only an absent option. An empty --to-lsu "" sets the flag and is refused by the
  // length test below.
  if (!g.to_lsu) return refuse(argv0, cmd->name + " needs --to-lsu NAME");
  // Filled in before the tests that follow, so the default name goes through the same length and
  // same-source checks as one that was given.
  if (!g.to_image) cmd->to_image = cmd->image;
  if (cmd->to_lsu.empty() || TooLong(cmd->to_lsu, sizeof(stsp_lsu_t::sl_lsu_name))) {
    return refuse(argv0, "--to-lsu wants 1 to " +
                             std::to_string(sizeof(stsp_lsu_t::sl_lsu_name) - 1) + " bytes, not " +
                             std::to_string(cmd->to_lsu.size()));
  }
  if (cmd->to_image.empty() || TooLong(cmd->to_image, sizeof(sts_image_def_v10_t::img_basename))) {
    return refuse(argv0, "--to-image wants 1 to " +
                             std::to_string(sizeof(sts_image_def_v10_t::img_basename) - 1) +
                             " bytes, not " + std::to_string(cmd->to_image.size()));
  }
  // Both parts must match to be refused. From image x on LSU A, --to-lsu A without --to-image
  // becomes x on A again and is refused; --to-lsu B passes, and so does --to-lsu A --to-image y.
  if (cmd->lsu == cmd->to_lsu && cmd->image == cmd->to_image) {
    return refuse(argv0,
                  cmd->name + " onto its own source: give --to-lsu or --to-image another name");
  }
  return kGoOn;
}

// Names must fit the host's records whole: a name cut to fit would name
// another LSU or image.
int check_names(const char* argv0, const Options& o, const Given& g) {
  const Command& cmd = o.cmd;
  // An empty name is an error only for a command that takes an LSU; for the others it simply means
  // none was given, and the length test lets it through.
  if ((cmd.lsu.empty() && (o.command->options & kTakesLsu)) ||
      TooLong(cmd.lsu, sizeof(stsp_lsu_t::sl_lsu_name))) {
    return refuse(argv0, "--lsu wants 1 to " + std::to_string(sizeof(stsp_lsu_t::sl_lsu_name) - 1) +
                             " bytes, not " + std::to_string(cmd.lsu.size()));
  }
  if (g.image &&
      (cmd.image.empty() || TooLong(cmd.image, sizeof(sts_image_def_v10_t::img_basename)))) {
    return refuse(argv0, "--image wants 1 to " +
                             std::to_string(sizeof(sts_image_def_v10_t::img_basename) - 1) +
                             " bytes, not " + std::to_string(cmd.image.size()));
  }
  // A missing date is allowed and skipped, as each command has its own default for it. One given
  // as "" is refused, so that it does not pass for a missing one.
  if (g.date && (cmd.date.empty() || TooLong(cmd.date, sizeof(sts_image_def_v10_t::img_date)))) {
    return refuse(argv0, "--date wants 1 to " +
                             std::to_string(sizeof(sts_image_def_v10_t::img_date) - 1) +
                             " bytes, not " + std::to_string(cmd.date.size()));
  }
  // The image words of the simulator's control line are separated by
  // spaces.
  if (cmd.control && (has_blank(cmd.lsu) || has_blank(cmd.to_lsu) || has_blank(cmd.to_image) ||
                      has_blank(cmd.image) || has_blank(cmd.date))) {
    return refuse(argv0, "--sim-control cannot name an LSU, image or date with blanks");
  }
  return kGoOn;
}

// A command that opens its --server with the credential.
int check_open_command(const char* argv0, Options* o, const Given& g) {
  // The first failing check decides the message, and the order matters in places: check_target
  // fills in the default target name before check_names looks for blanks in it. That is also why
  // this function gets a changeable Options while its helpers mostly read.
  const std::string& name = o->cmd.name;
  if (o->by_name) {
    return refuse(argv0, "--by-name only goes with " + command_names(kByName, " or "));
  }
  if (o->open_name != nullptr) {
    return refuse(argv0, "--open does not go with " + name,
                  "the command opens --server NAME itself");
  }
  if (int rc = one_server(argv0, *o); rc != kGoOn) return rc;
  if (int rc = check_command_options(argv0, *o, g); rc != kGoOn) return rc;
  if (o->command->options & kTakesTo) {
    if (int rc = check_target(argv0, g, &o->cmd); rc != kGoOn) return rc;
  }
  if (!o->have_user) return refuse(argv0, name + " needs --user", kUserHint);
  return check_names(argv0, *o, g);
}

// KORVANE_SIM_CONTROL stands for --sim-control for the commands that take
// it, so a session that exported it gets the figures without the flag.
int control_from_environment(const char* argv0, Options* o) {
  const char* env = getenv("KORVANE_SIM_CONTROL");
  // An empty variable counts as unset. A command that does not take the option ignores the
  // variable, so one exported for a whole session does not break "list", whereas --sim-control
  // given to "list" is refused.
  if (env == nullptr || env[0] == '\0' || o->cmd.control || o->command == nullptr ||
      !(o->command->options & kTakesControl)) {
    return kGoOn;
  }
  std::string why;
  if (!parse_host_port(env, &o->cmd.control_host, &o->cmd.control_port, &why)) {
    // A malformed value stops the run instead of being ignored, and the message names the
    // variable, since the user typed no such option.
    return refuse(argv0, std::string("KORVANE_SIM_CONTROL ") + why);
  }
  o->cmd.control = true;
  return kGoOn;
}

}  // namespace

// Returns kGoOn with *o ready to use, or the exit status after the message or text was printed.
// The steps depend on their order: the options first, as they set optind for the words; then the
// checks, which must see only what the user gave; and last the defaults and the environment.
// Servers and --from texts are appended, so *o should start out fresh.
int parse_arguments(int argc, char** argv, const char* default_plugin, Options* o) {
  const char* argv0 = argv[0];
  // Set before the options are read, so that --plugin simply overwrites it.
  o->plugin = default_plugin;
  // Nothing asked: what could be asked, and a failure, so that a script
  // that lost its arguments does not pass.
  if (argc <= 1) {
    usage(stderr, argv0, default_plugin);
    return 2;
  }
  Given g;
  if (int rc = read_options(argc, argv, default_plugin, o, &g); rc != kGoOn) return rc;
  if (g.version) {
    // "--version 12" was once the interface version: a run that meant it
    // must not pass for one that did its work.
    if (optind < argc) {
      return refuse(argv0, std::string("unexpected argument \"") + argv[optind] + "\"",
                    "--version takes no value; the interface version offered is "
                    "--interface-version N");
    }
    printf("korvane-host %s (offers stspi interface versions 9 to 12)\n", kHostVersion);
    return 0;
  }
  if (int rc = read_words(argc, argv, o); rc != kGoOn) return rc;
  const bool given_servers = !o->servers.empty();
  int rc = kGoOn;
  if (o->command == nullptr) {
    // Without a command the host only claims names or opens one server, so the options that
    // describe an image have no use and are refused. The list in the message is of the commands
    // that take an LSU.
    if (const char* stray = stray_option(*o, g, o->by_name, "--by-name")) {
      rc = refuse(argv0, std::string(stray) + " only goes with a command (" +
                             command_names(kTakesLsu, ", ") + ")");
    }
  } else if (o->command->options & kByName) {
    rc = check_by_name_command(argv0, *o, g);
  } else {
    rc = check_open_command(argv0, o, g);
  }
  if (rc != kGoOn) return rc;
  // Runs after the checks, so the tests of --sim-control above judge the option alone and not the
  // variable.
  if (int rc2 = control_from_environment(argv0, o); rc2 != kGoOn) return rc2;
  // open_name is still only what --open gave, as a command's server is put there further down. The
  // commands refuse --open and check --user themselves, so this serves the run without a command.
  if (o->open_name != nullptr && !o->have_user) {
    return refuse(argv0, "--open needs --user", kUserHint);
  }
  if (o->open_name == nullptr && o->command == nullptr && (o->have_user || o->have_password)) {
    return refuse(argv0, "--user and --password only go with --open NAME or a command");
  }
  // The default claim only when nothing else was asked for: an open does
  // not print a claim the user did not ask for.
  if (!given_servers && o->open_name == nullptr) o->servers.push_back("Korvane:srv1:host1");
  // From here on a command's server and an --open name take the same path. one_server has made
  // sure there is exactly one. With --by-name open_name stays null, so nothing is opened and no
  // password is asked for below.
  if (o->command != nullptr && !o->by_name) o->open_name = o->servers[0];
  // A login needs a password: an explicit --password beats the
  // environment, and none at all is refused rather than sent empty.
  if (o->open_name != nullptr && !o->have_password) {
    const char* env = getenv("KORVANE_HOST_PASSWORD");
    if (env == nullptr)
      return refuse(argv0, "no password: set KORVANE_HOST_PASSWORD or --password");
    // have_password is set along with it, so code that follows need not know which of the two
    // sources the password came from.
    o->password = env;
    o->have_password = true;
  }
  return kGoOn;
}

}  // namespace korvane_host
