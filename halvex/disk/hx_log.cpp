/*
 * Sends formatted messages to a stream, the system log, a file and a callback, for a tree of logs
 * that shares the root's mutex and destinations. The printing functions end in log_vprintf, which
 * checks under the mutex whether a message is heard, formats it with the mutex released, then
 * locks again for write_message. There each log's own thresholds and fields decide what is written
 * where, and stream and file lines pass through repeat folding. Children have to be destroyed
 * before their parent. Pending repeats come out before a differing line, at the repeat limit or on
 * a flush.
 */
#include "halvex/disk/hx_log.h"

#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "halvex/containers/hx_list.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_lowlevel.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

constexpr u64 kFacilities = 3;  // stream, system log, file
// Indexes into threshold[] and fields[]. Callers pass LOG_FACILITY_* mask bits instead, which
// facility_index converts.
constexpr u64 kStream = 0, kLow = 1, kFile = 2;
constexpr u16 kAllFields = 0x7F;
constexpr u64 kFileFlags = FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT | FILE_BUFFERED;
constexpr u32 kStackContextMagic = 0x5AC7E1F0;

// What a destination remembers to fold repeats.
struct Repeat {
  // Kept without the time prefix, so the same text logged a minute later still counts as a repeat.
  char line[LOG_LINE_SIZE];  // the last line written
  u32 level;                 // its level; LOG_NO_LEVEL initially
  u32 count;                 // suppressed repeats since
};

}  // namespace

// One node of a log tree. Thresholds, fields and repeat state belong to each node.
// log_create_child starts from a plain copy of the parent, so a new field that only the root may
// own has to be cleared there.
struct log_object {
  u32 mag1;                    // LOG_MAG1
  u32 threshold[kFacilities];  // stream, system log, file; 11 = nothing
  u16 fields[kFacilities];     // LOG_FIELD_* per facility
  hx_mutex* mutex;             // "log mutex", the root's, shared by the tree
  // Destinations: used on the root only (children write through the root's).
  rope* identifier;          // system-log ident, or NULL (that destination off)
  dg_record* diagnostics;    // counts messages by level, or NULL
  o_stream* stream;          // or NULL
  u32 owns_stream;           // the log destroys the stream with itself
  file_object* file;         // attached file, or NULL
  log_callback_fn callback;  // or NULL
  void* callback_arg;
  // The tree.
  log_object* parent;  // NULL for a root
  u64 child_count;
  link_t children;  // head of the list of children
  link_t sibling;   // this log's link in its parent's list
  rope* name;       // children only, else NULL
  // Repeat folding.
  Repeat repeat_stream;
  Repeat repeat_file;
  u32 repeat_limit;
  u32 mag2;  // LOG_MAG2
};

namespace {

// Indexed by level, from 0 for Debug_3 to 11 for Silence, so the order has to follow the LOG_*
// values.
const char* const kLevelNames[] = {"Debug_3",     "Debug_2", "Debug_1", "Debug",
                                   "Information", "Notice",  "Warning", "Error",
                                   "Severe",      "Fatal",   "Assert",  "Silence"};

// Shared by the whole process and separate from the thresholds of any log. It is atomic because it
// is read without a mutex.
std::atomic<u32> network_level{LOG_SILENCE};

// Climbs to the node that holds the destinations. A root returns itself.
log_object* root_of(log_object* log) {
  while (log->parent != nullptr) log = log->parent;
  return log;
}

// Steps back from the embedded sibling link to the log around it. The link has to be a sibling
// member; passing a children list head would give a wrong address.
log_object* child_of_link(link_t* link) {
  return reinterpret_cast<log_object*>(reinterpret_cast<u8*>(link) - offsetof(log_object, sibling));
}

// Takes exactly one facility bit. A combined mask or an unknown value gives -1, which callers have
// to check before indexing.
int facility_index(u32 facility) {
  switch (facility) {
    case LOG_FACILITY_STREAM:
      return kStream;
    case LOG_FACILITY_LOW:
      return kLow;
    case LOG_FACILITY_FILE:
      return kFile;
  }
  return -1;
}

// With an empty stored line, the first non-empty line differs from it and is written instead of
// folded.
void repeat_reset(Repeat* r) {
  r->line[0] = 0;
  r->level = LOG_NO_LEVEL;
  r->count = 0;
}

// Appends formatted text to a line buffer, stopping where it ends.
void line_appendf(char* line, u64* used, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void line_appendf(char* line, u64* used, const char* format, ...) {
  // Only the terminator fits from here on, so later pieces are dropped.
  if (*used >= LOG_LINE_SIZE - 1) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + *used, LOG_LINE_SIZE - *used, format, args);
  va_end(args);
  // vsnprintf returns the length the text would have needed, hence the clamp. With 10 bytes left,
  // a text of 25 stores 9 characters and used stops at LOG_LINE_SIZE - 1.
  if (n > 0) *used = std::min<u64>(*used + static_cast<u64>(n), LOG_LINE_SIZE - 1);
}

void build_line(const log_object* log, u16 fields, u32 level, const char* file,
                const char* function, u32 line_number, const char* message, char* line) {
  // Builds the prefixes in a fixed order: level, thread, name, function, file and line.
  // LOG_FIELD_TIME is not handled here, because the time travels separately and must stay out of
  // the repeat comparison.
  u64 used = 0;
  line[0] = 0;
  if ((fields & LOG_FIELD_LEVEL) && level <= LOG_ASSERT)
    line_appendf(line, &used, "%s: ", low_log_level_letter(level));
  if (fields & LOG_FIELD_THREAD)
    line_appendf(line, &used, "%ld: ", static_cast<long>(hx_thread_id()));
  if ((fields & LOG_FIELD_NAME) && log->name != nullptr)
    line_appendf(line, &used, "%s ", rope_cstr(log->name));
  if ((fields & LOG_FIELD_FUNCTION) && function != nullptr)
    line_appendf(line, &used, "%s: ", function);
  bool with_file = (fields & LOG_FIELD_FILE) && file != nullptr;
  bool with_line = (fields & LOG_FIELD_LINE) && line_number != 0;
  if (with_file && with_line)
    line_appendf(line, &used, "%s:%d: ", file, static_cast<int>(line_number));
  else if (with_file)
    line_appendf(line, &used, "%s: ", file);
  else if (with_line)
    line_appendf(line, &used, "%d: ", static_cast<int>(line_number));
  // The message goes last, so an overlong line loses the end of its text and keeps its prefixes.
  line_appendf(line, &used, "%s", message);
}

// The time prefix of written lines, straight from the clock (so it keeps
// working beyond the range of the packed date).
void time_text(char* text) {
  dt_clock_text(text);
  std::strcat(text, " ");
}

// Writes one line to a destination of the root. Errors are dropped.
void emit(log_object* root, u64 destination, const char* time, const char* line) {
  // Handles the stream and the file only; the system log is written directly by write_message. A
  // missing destination is skipped quietly.
  if (destination == kStream) {
    if (root->stream != nullptr) os_printf(root->stream, "%s%s\n", time, line);
  } else if (root->file != nullptr) {
    // Room for the callers' 64-byte time buffer plus a full line, so joining the two cuts nothing
    // off.
    char text[64 + LOG_LINE_SIZE];
    std::snprintf(text, sizeof text, "%s%s", time, line);
    u64 es = file_write_line(root->file, true, text);
    if (es != 0) es_free(es);
    // The file is buffered, so each line is flushed at once. The stream is flushed only by
    // flush_locked or at destruction.
    es = file_flush(root->file);
    if (es != 0) es_free(es);
  }
}

// Writes out the pending repeats of one destination.
void flush_repeats(log_object* log, u64 destination, Repeat* r) {
  // The first occurrence was already written, so n counts only the suppressed ones. For n = 1 the
  // line is written once more and for n = 2 twice. For n = 5 it is written once, followed by
  // "repeated 4 times", which together with the first makes 6.
  u32 n = r->count;
  if (n == 0) return;
  r->count = 0;
  log_object* root = root_of(log);
  u16 fields = log->fields[destination];
  char time[64] = "";
  // The time is that of the flush, not of the suppressed messages.
  if (fields & LOG_FIELD_TIME) time_text(time);
  emit(root, destination, time, r->line);
  if (n == 2) {
    emit(root, destination, time, r->line);
  } else if (n >= 3) {
    char line[LOG_LINE_SIZE];
    u64 used = 0;
    line[0] = 0;
    // The notice carries the level letter of the folded message, as build_line would have added
    // it.
    if ((fields & LOG_FIELD_LEVEL) && r->level <= LOG_ASSERT)
      line_appendf(line, &used, "%s: ", low_log_level_letter(r->level));
    line_appendf(line, &used, "The last message was repeated %u times.", n - 1);
    emit(root, destination, time, line);
  }
}

// Repeat folding, then the write itself.
void fold_and_emit(log_object* log, u64 destination, Repeat* r, u32 level, const char* time,
                   const char* line) {
  // Level and text both have to match, since the level may not be part of the line when its field
  // is off.
  if (level == r->level && std::strcmp(line, r->line) == 0) {
    // Reaching the limit writes the repeats but keeps the stored line, so folding goes on with a
    // count of 0. A limit of 0 or 1 therefore writes each repeat at once.
    if (++r->count >= log->repeat_limit) flush_repeats(log, destination, r);
    return;
  }
  // Old repeats go out before the new line, to keep the output in order.
  flush_repeats(log, destination, r);
  emit(root_of(log), destination, time, line);
  std::snprintf(r->line, sizeof r->line, "%s", line);
  r->level = level;
  r->count = 0;
}

// Information is counted in usr1 and notice in usr2. The debug levels have no counter and fall to
// the default.
void count_level(dg_record* d, u32 level) {
  switch (level) {
    case LOG_INFORMATION:
      ++d->usr1;
      break;
    case LOG_NOTICE:
      ++d->usr2;
      break;
    case LOG_WARNING:
      ++d->warnings;
      break;
    case LOG_ERROR:
      ++d->errors;
      break;
    case LOG_SEVERE:
      ++d->severe;
      break;
    case LOG_FATAL:
      ++d->fatal;
      break;
    case LOG_ASSERT:
      ++d->assertions;
      break;
    default:
      break;
  }
}

// Whether facility `f` of the tree has its destination and takes lines of
// `level` from `log`.
bool reaches(log_object* log, u64 f, u32 level) {
  const log_object* root = root_of(log);
  const bool open = f == kLow      ? root->identifier != nullptr
                    : f == kStream ? root->stream != nullptr
                                   : root->file != nullptr;
  // A threshold of LOG_SILENCE blocks everything, because log_vprintf turns away messages of that
  // level or above.
  return open && level >= log->threshold[f];
}

// REQUIRES: the tree's mutex is held.
void write_message(log_object* log, u32 level, const char* file, const char* function,
                   u32 line_number, const char* message) {
  log_object* root = root_of(log);
  char time[64];
  time_text(time);
  // Counted on the root whatever the thresholds say. log_vprintf counts the messages that do not
  // get this far, so each one is counted once.
  if (root->diagnostics != nullptr) count_level(root->diagnostics, level);

  // Each distinct field set builds its line once.
  char lines[kFacilities][LOG_LINE_SIZE];
  // At most one line is built per facility, so kFacilities buffers are enough. If the file is
  // given the same fields as the stream, the second request returns the first buffer.
  u16 built[kFacilities];
  u64 built_count = 0;
  auto line_for = [&](u16 fields) -> const char* {
    for (u64 i = 0; i < built_count; ++i)
      if (built[i] == fields) return lines[i];
    build_line(log, fields, level, file, function, line_number, message, lines[built_count]);
    built[built_count] = fields;
    return lines[built_count++];
  };

  if (reaches(log, kLow, level)) {
    // Level and time are masked out of the text here; the level is passed to low_log_syslog as an
    // argument.
    u16 fields = log->fields[kLow] & ~(LOG_FIELD_LEVEL | LOG_FIELD_TIME);
    low_log_syslog(rope_cstr(root->identifier), level, line_for(fields));
  }
  if (reaches(log, kStream, level)) {
    u16 fields = log->fields[kStream];
    // The time is handed over separately, so two equal messages at different times still compare
    // as equal.
    fold_and_emit(log, kStream, &log->repeat_stream, level, (fields & LOG_FIELD_TIME) ? time : "",
                  line_for(fields));
  }
  if (reaches(log, kFile, level)) {
    u16 fields = log->fields[kFile];
    fold_and_emit(log, kFile, &log->repeat_file, level, (fields & LOG_FIELD_TIME) ? time : "",
                  line_for(fields));
  }
  // Runs with the tree's mutex held and regardless of thresholds. It gets the bare message without
  // prefixes, and NULL where there is no identifier or name.
  if (root->callback != nullptr)
    root->callback(root->callback_arg, level,
                   root->identifier != nullptr ? rope_cstr(root->identifier) : nullptr,
                   log->name != nullptr ? rope_cstr(log->name) : nullptr, file, function,
                   line_number, message);
}

// Whether a line of `level` reaches a destination or the callback (which
// hears every level). REQUIRES: mutex.
bool heard(log_object* log, u32 level) {
  return root_of(log)->callback != nullptr || reaches(log, kLow, level) ||
         reaches(log, kStream, level) || reaches(log, kFile, level);
}

// Applies fn to the log and every descendant.
template <class Fn>
void for_tree(log_object* log, Fn fn) {
  fn(log);
  // The list head serves as both start and end marker, and a NULL link ends the walk. fn runs on a
  // log before its children.
  for (link_t* l = link_get_next(&log->children, &log->children); l != nullptr;
       l = link_get_next(&log->children, l))
    for_tree(child_of_link(l), fn);
}

// Writes out pending repeats and flushes the destinations. REQUIRES: mutex.
void flush_locked(log_object* log) {
  // Writes only this log's own repeats; those of its descendants stay pending. The destinations
  // flushed after that are the root's.
  flush_repeats(log, kStream, &log->repeat_stream);
  flush_repeats(log, kFile, &log->repeat_file);
  log_object* root = root_of(log);
  if (root->stream != nullptr) os_flush(root->stream);
  if (root->file != nullptr) {
    u64 es = file_flush(root->file);
    if (es != 0) es_free(es);
  }
}

// Carries the target through the void pointer of the stack trace callback. The magic lets
// stack_line reject a wrong pointer.
struct StackContext {
  u32 magic;        // kStackContextMagic
  log_object* log;  // where the lines go
  u32 level;
};

// Goes through log_vprintf, which takes the mutex for each call, so lines from other threads may
// appear between those of a trace.
void stack_line(void* arg, const char* format, va_list args) {
  StackContext* context = static_cast<StackContext*>(arg);
  if (context == nullptr || context->magic != kStackContextMagic) {
    HX_FAIL("Invalid context object.");
    return;
  }
  log_vprintf(context->log, context->level, nullptr, nullptr, 0, format, args);
}

}  // namespace

// ------------------------------------------------------------ create

log_object* log_create(dg_record* diagnostics, const char* identifier, o_stream* stream) {
  log_object* log = static_cast<log_object*>(mb_allocate(sizeof(log_object)));
  // A new log writes to no destination until log_set_level lowers a threshold, even when a stream
  // was passed in.
  for (u64 i = 0; i < kFacilities; ++i) log->threshold[i] = LOG_SILENCE;
  log->fields[kStream] = LOG_FIELD_NAME | LOG_FIELD_LEVEL;
  log->fields[kLow] = LOG_FIELD_NAME | LOG_FIELD_LEVEL | LOG_FIELD_TIME;
  log->fields[kFile] = LOG_FIELD_NAME | LOG_FIELD_LEVEL | LOG_FIELD_TIME;
  log->mutex = hx_mutex_create("log mutex", false, HX_MUTEX_NO_LEVEL);
  log->identifier = identifier != nullptr ? rope_create(identifier) : nullptr;
  log->diagnostics = diagnostics;
  log->stream = stream;
  log->owns_stream = 0;
  log->file = nullptr;
  log->callback = nullptr;
  log->callback_arg = nullptr;
  log->parent = nullptr;
  log->child_count = 0;
  link_initialise(&log->children);
  link_initialise(&log->sibling);
  log->name = nullptr;
  repeat_reset(&log->repeat_stream);
  repeat_reset(&log->repeat_file);
  log->repeat_limit = LOG_DEFAULT_REPEAT_LIMIT;
  // Set last, once every field is filled in. From here on log_check accepts the object.
  hx_guard_set(log, LOG_MAG1, LOG_MAG2);
  return log;
}

log_object* log_create_console(const char* identifier) {
  o_stream* stream = os_create();
  os_attach_file(stream, file_get_console(0));
  log_object* log = log_create(nullptr, identifier, stream);
  // The stream was made here and the caller has no pointer to it, so the log has to destroy it.
  log->owns_stream = 1;
  return log;
}

log_object* log_create_child(log_object* parent, const char* format, ...) {
  if (!log_check(parent)) return nullptr;
  char text[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  // Formatting the name needs no lock. The mutex covers copying the parent and linking the child,
  // so a settings change cannot fall between the two.
  hx_mutex_lock(parent->mutex);
  log_object* child = static_cast<log_object*>(mb_allocate(sizeof(log_object)));
  *child = *parent;
  // The copy leaves thresholds, fields, repeat limit, guards and the shared mutex in place.
  // Destination pointers are cleared so that only the root refers to them.
  child->identifier = nullptr;  // destinations are the root's
  child->diagnostics = nullptr;
  child->stream = nullptr;
  child->owns_stream = 0;
  child->file = nullptr;
  child->callback = nullptr;
  child->callback_arg = nullptr;
  child->parent = parent;
  child->child_count = 0;
  link_initialise(&child->children);
  // Names accumulate down the tree: a child "b" of a log named "a" is called "a b". A root has no
  // name, so its children use their text alone.
  child->name = parent->name != nullptr ? rope_create_printf("%s %s", rope_cstr(parent->name), text)
                                        : rope_create(text);
  link_insert_before(&parent->children, &child->sibling);
  ++parent->child_count;
  hx_mutex_unlock(parent->mutex);
  return child;
}

// ------------------------------------------------------------ check

bool log_check(const log_object* log) {
  return HX_GUARD_CHECK(log, LOG_MAG1, LOG_MAG2, "NULL log object.", "Corrupt magic 1.",
                        "Corrupt magic 2.");
}

// ------------------------------------------------------------ destroy

log_object* log_parent(log_object* log) {
  // A root returns itself, so NULL here means only that the check failed.
  if (!log_check(log)) return nullptr;
  return log->parent != nullptr ? log->parent : log;
}

void log_destroy_child(log_object* child) {
  if (!log_check(child)) return;
  // Remaining children would be left with a parent pointer to freed memory, so the call refuses
  // and leaves the log intact.
  if (child->child_count != 0) {
    HX_FAIL("Log still has children.");
    return;
  }
  hx_mutex* mutex = child->mutex;
  hx_mutex_lock(mutex);
  // The repeat counts live in the child and would be lost with it, so they are written out first.
  flush_locked(child);
  if (child->parent != nullptr) {
    link_remove(&child->sibling);
    --child->parent->child_count;
  }
  hx_mutex_unlock(mutex);
  rope_destroy(child->name);
  child->mag1 = LOG_MAG1_DESTROYED;
  child->mag2 = LOG_MAG2_DESTROYED;
  mb_free(child);
}

void log_destroy(log_object* log) {
  if (!log_check(log)) return;
  // Only a root may come here, because this also releases the mutex and destinations that the
  // whole tree uses.
  if (log->parent != nullptr) {
    HX_FAIL("Trying to destroy child log.");
    return;
  }
  if (log->child_count != 0) {
    HX_FAIL("Children of log exist.");
    return;
  }
  hx_mutex_lock(log->mutex);
  // Has to happen while the file and stream are still open.
  flush_locked(log);
  hx_mutex_unlock(log->mutex);
  if (log->identifier != nullptr) rope_destroy(log->identifier);
  if (log->file != nullptr) {
    u64 es = file_close(log->file);
    if (es != 0) es_free(es);
  }
  // A stream the log does not own is left open for its owner.
  if (log->owns_stream && log->stream != nullptr) {
    os_flush(log->stream);
    os_destroy(log->stream);
  }
  hx_mutex_destroy(log->mutex);
  log->mag1 = LOG_MAG1_DESTROYED;
  log->mag2 = LOG_MAG2_DESTROYED;
  mb_free(log);
}

// ------------------------------------------------------------ writing

void log_printf(log_object* log, u32 level, const char* file, const char* function, u32 line,
                const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, file, function, line, format, args);
  va_end(args);
}

void log_vprintf(log_object* log, u32 level, const char* file, const char* function, u32 line,
                 const char* format, va_list args) {
  // Also covers LOG_SILENCE itself, which is a threshold and not a level for messages.
  if (level >= LOG_SILENCE) return;
  if (!log_check(log)) return;
  // A line below every destination's threshold, with no callback to hear
  // it, is only counted: the data path traces each message it sends at
  // debug levels, and formatting the text and the time for nobody cost it
  // a share of its thread.
  hx_mutex_lock(log->mutex);
  if (!heard(log, level)) {
    log_object* root = root_of(log);
    if (root->diagnostics != nullptr) count_level(root->diagnostics, level);
    hx_mutex_unlock(log->mutex);
    return;
  }
  // Formatting runs unlocked so that a long message does not hold up other threads. Settings may
  // change meanwhile, so write_message tests each facility again.
  hx_mutex_unlock(log->mutex);
  char message[LOG_LINE_SIZE];
  vsnprintf(message, sizeof message, format, args);
  hx_mutex_lock(log->mutex);
  write_message(log, level, file, function, line, message);
  hx_mutex_unlock(log->mutex);
}

void log_optional(log_object* log, u32 level, const char* format, ...) {
  // A NULL log is accepted here and does nothing, while log_printf would raise the assertion in
  // log_check.
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

void log_errstack(log_object* log, u32 level, const char* file, const char* function, u32 line,
                  u64 es) {
  if (log == nullptr) {
    HX_FAIL("NULL log object passed.");
    return;
  }
  if (es == 0) {
    HX_FAIL("NULL error stack passed.");
    return;
  }
  // The text is passed as an argument to "%s", so percent signs in an error are printed as they
  // are. The stack is not freed here.
  log_printf(log, level, file, function, line, "%s", es_text(es, ES_LAYOUT_LINE));
}

void log_printf_errstack(log_object* log, u32 level, u64 es, const char* file, const char* function,
                         u32 line, const char* format, ...) {
  // Checked early to avoid formatting a message that log_vprintf would drop.
  if (level >= LOG_SILENCE) return;
  char text[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // With es of 0 the line still ends in "Error: " followed by nothing.
  log_printf(log, level, file, function, line, "%s Error: %s", text,
             es != 0 ? es_text(es, ES_LAYOUT_LINE) : "");
}

void log_stack_trace(log_object* log, u32 level) {
  if (!log_check(log)) return;
  stacktrace trace;
  stacktrace_capture(&trace);
  // Lives on this stack frame, so it is valid only while the dump below runs.
  StackContext context = {kStackContextMagic, log, level};
  stacktrace_dump_callback(&trace, stack_line, &context);
}

void log_flush(log_object* log) {
  if (!log_check(log)) return;
  hx_mutex_lock(log->mutex);
  flush_locked(log);
  hx_mutex_unlock(log->mutex);
}

// ------------------------------------------------------------ settings

void log_set_level(log_object* log, u32 facility, u32 level) {
  if (!log_check(log)) return;
  if (level > LOG_SILENCE) {
    HX_FAIL("Unknown log level specified.");
    return;
  }
  int index = facility_index(facility);
  if (index < 0) {
    HX_FAIL("Unknown log facility specified.");
    return;
  }
  hx_mutex_lock(log->mutex);
  // Overwrites the threshold of every descendant, including one set on a child earlier. Children
  // created later copy it from their parent.
  for_tree(log, [&](log_object* l) { l->threshold[index] = level; });
  hx_mutex_unlock(log->mutex);
}

void log_set_levels(log_object* log, u32 facility_mask, u32 level) {
  // Each facility is set under its own lock, so another thread may see only some of them changed.
  // Unknown mask bits are ignored.
  for (u32 facility : {LOG_FACILITY_STREAM, LOG_FACILITY_LOW, LOG_FACILITY_FILE})
    if (facility_mask & facility) log_set_level(log, facility, level);
}

u32 log_get_level(log_object* log, u32 facility) {
  if (!log_check(log)) return LOG_NO_LEVEL;
  int index = facility_index(facility);
  if (index < 0) {
    HX_FAIL("Unknown log facility specified.");
    return LOG_NO_LEVEL;
  }
  hx_mutex_lock(log->mutex);
  u32 level = log->threshold[index];
  hx_mutex_unlock(log->mutex);
  return level;
}

void log_set_fields(log_object* log, u32 facility_mask, u16 fields) {
  if (!log_check(log)) return;
  // Unlike log_set_levels, a mask with any unknown bit is rejected as a whole and nothing changes.
  if ((facility_mask & ~(LOG_FACILITY_STREAM | LOG_FACILITY_LOW | LOG_FACILITY_FILE)) != 0) {
    HX_FAIL("Must only pass valid log facilities.");
    return;
  }
  if ((fields & ~kAllFields) != 0) {
    HX_FAIL("Must only pass valid log fields.");
    return;
  }
  hx_mutex_lock(log->mutex);
  for_tree(log, [&](log_object* l) {
    for (u32 facility : {LOG_FACILITY_STREAM, LOG_FACILITY_LOW, LOG_FACILITY_FILE})
      if (facility_mask & facility) l->fields[facility_index(facility)] = fields;
  });
  hx_mutex_unlock(log->mutex);
}

u16 log_get_fields(log_object* log, u32 facility) {
  if (!log_check(log)) return 0;
  int index = facility_index(facility);
  // An unknown facility gives 0 without an assertion, which looks the same as having no fields
  // set.
  if (index < 0) return 0;
  hx_mutex_lock(log->mutex);
  u16 fields = log->fields[index];
  hx_mutex_unlock(log->mutex);
  return fields;
}

void log_set_identifier(log_object* log, const char* identifier) {
  if (!log_check(log)) return;
  if (identifier == nullptr) {
    HX_FAIL("NULL identifier passed!");
    return;
  }
  hx_mutex_lock(log->mutex);
  // Acts on the root even when called on a child. Having an identifier is what opens the system
  // log for the tree.
  log_object* root = root_of(log);
  if (root->identifier != nullptr)
    rope_set_cstr(root->identifier, identifier);
  else
    root->identifier = rope_create(identifier);
  hx_mutex_unlock(log->mutex);
}

void log_clear_identifier(log_object* log) {
  if (!log_check(log)) return;
  hx_mutex_lock(log->mutex);
  log_object* root = root_of(log);
  if (root->identifier != nullptr) rope_destroy(root->identifier);
  // Has to become NULL: reaches takes it as the sign that the system log is off, and log_destroy
  // would otherwise destroy the rope again.
  root->identifier = nullptr;
  hx_mutex_unlock(log->mutex);
}

u64 log_attach_file(log_object* log, const char* path) {
  if (!log_check(log)) return 0;
  if (path == nullptr) {
    HX_FAIL("filename cannot be NULL.");
    return es_create(ES_NO_CODE, "filename cannot be NULL.");
  }
  hx_mutex_lock(log->mutex);
  log_object* root = root_of(log);
  u64 es = 0;
  if (root->file != nullptr) {
    // Writes this log's pending file repeats into the old file before it is closed.
    flush_repeats(log, kFile, &log->repeat_file);
    es = file_close(root->file);
    root->file = nullptr;
  }
  // If closing the old file failed, the new one is not opened: the error is returned and the tree
  // has no file attached.
  if (es == 0) {
    es = file_open(&root->file, path, kFileFlags);
    if (es != 0) {
      // Keeps the file destination closed after a failed open, since a non-NULL pointer is what
      // marks it as available.
      root->file = nullptr;
      es_add(es, "Error attaching log file.");
    }
  }
  hx_mutex_unlock(log->mutex);
  return es;
}

void log_detach_file(log_object* log) {
  if (!log_check(log)) return;
  hx_mutex_lock(log->mutex);
  log_object* root = root_of(log);
  if (root->file != nullptr) {
    flush_repeats(log, kFile, &log->repeat_file);
    u64 es = file_close(root->file);
    // There is no return value to report through, so a close error is dropped, unlike in
    // log_attach_file.
    if (es != 0) es_free(es);
    root->file = nullptr;
  }
  hx_mutex_unlock(log->mutex);
}

u64 log_reopen_file(log_object* log) {
  if (!log_check(log)) return 0;
  hx_mutex_lock(log->mutex);
  log_object* root = root_of(log);
  // Without an attached file this does nothing and returns 0, the same as success.
  u64 es = root->file != nullptr ? file_reopen(root->file, kFileFlags) : 0;
  hx_mutex_unlock(log->mutex);
  return es;
}

o_stream* log_set_stream(log_object* log, o_stream* stream, bool owns) {
  if (!log_check(log)) return nullptr;
  log_object* root = root_of(log);
  // The old stream is neither flushed nor destroyed here, even if the log owned it. It goes back
  // to the caller, who is then responsible for it.
  o_stream* previous = root->stream;
  root->stream = stream;
  root->owns_stream = owns ? 1 : 0;
  return previous;
}

o_stream* log_detach_stream(log_object* log) { return log_set_stream(log, nullptr, false); }

void log_set_callback(log_object* log, log_callback_fn callback, void* arg) {
  if (!log_check(log)) return;
  hx_mutex_lock(log->mutex);
  log_object* root = root_of(log);
  root->callback = callback;
  // Function and argument change under one lock, so a message never pairs the new callback with
  // the old argument.
  root->callback_arg = arg;
  hx_mutex_unlock(log->mutex);
}

void log_clear_callback(log_object* log) { log_set_callback(log, nullptr, nullptr); }

void log_set_repeat_limit(log_object* log, u32 limit) {
  if (!log_check(log)) return;
  hx_mutex_lock(log->mutex);
  // Applies to this log alone, unlike levels and fields. Existing children keep their limit, and
  // new ones copy it.
  log->repeat_limit = limit;
  hx_mutex_unlock(log->mutex);
}

u32 log_level_from_name(const char* name) {
  if (name == nullptr) return LOG_NO_LEVEL;
  // Case is ignored and "Silence" is accepted, so "warning" gives 6 and "SILENCE" gives 11.
  for (u32 level = 0; level <= LOG_SILENCE; ++level)
    if (strcasecmp(name, kLevelNames[level]) == 0) return level;
  return LOG_NO_LEVEL;
}

const char* log_level_name(u32 level) {
  if (level > LOG_SILENCE) {
    HX_FAIL("Unknown log level.");
    return "";
  }
  return kLevelNames[level];
}

// ------------------------------------------------------------ network log

void hx_network_log_set_level(u32 level) {
  if (level > LOG_SILENCE) {
    HX_FAIL("Unknown log level specified.");
    return;
  }
  network_level.store(level);
}

u32 hx_network_log_get_level() { return network_level.load(); }

void hx_network_log_printf(log_object* log, u32 level, const char* format, ...) {
  // With the initial level of LOG_SILENCE, lower levels stop here, and a message of level
  // LOG_SILENCE is dropped by log_vprintf.
  if (level < network_level.load()) return;
  const char* text_format = format;
  char stamped[LOG_LINE_SIZE];
  if (level <= LOG_DEBUG_1) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    // The stamp is put in front of the format itself. It holds no percent signs, so the arguments
    // still match. At 09:05:07 with 42999 microseconds it reads "09:05:07.042- ".
    std::snprintf(stamped, sizeof stamped, "%02u:%02u:%02u.%03u- %s",
                  static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                  static_cast<unsigned>(tm.tm_sec), static_cast<unsigned>(tv.tv_usec / 1000),
                  format);
    // The stamp becomes part of the message, so equal texts from different milliseconds are not
    // folded as repeats.
    text_format = stamped;
  }
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  log_vprintf(log, level, nullptr, nullptr, 0, text_format, args);
#pragma GCC diagnostic pop
  va_end(args);
}
