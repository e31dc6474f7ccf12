#include "halvex/foundation/hx_param.h"

#include <cstring>
#include <new>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_version.h"

namespace {

// The applied settings. Texts are std::string on the system heap: they live
// across finalisation of the library's banks, as the identity does.
struct Identity {
  bool buffer_files = false;
  u64 log_value = 10;
  std::string vxf_name = "0zarnel.vxf";
  std::string program_name;
  std::string log_ident;
  std::string server_name = "server";
  std::string server_title = "Server";
  u32 version = 0;
  std::string revision;
  u32 release_date = 0;
  std::string extra_text;
  std::string release_type;
  u64 line_width = 2000;
  u8 version_separator = 0;
  std::string bom_name = HX_PARAM_BOM_NAME;
  bool bom_is_own = true;  // bom_name is the library's own "0halvex.bom"
};

// Never destroyed (read at exit), and kept in the library's own static
// storage rather than on the heap: a host that unloads a library built on
// this one would otherwise lose the block for good at each unload.
Identity& identity() {
  alignas(Identity) static unsigned char storage[sizeof(Identity)];
  static Identity* id = new (storage) Identity();
  return *id;
}

mb_bank* g_default_bank = nullptr;
mb_bank* g_static_bank = nullptr;

std::string or_default(const char* text, const char* fallback) {
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

void hx_param_initialise(hx_param* record) {
  if (record == nullptr) return;
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->mag1 = HX_PARAM_MAG1;
  record->log_value = 10;
  record->line_width = 2000;
  record->bom_name = HX_PARAM_BOM_NAME;
  record->mag2 = HX_PARAM_MAG2;
}

void hx_param_finalise(hx_param* record) {
  if (record == nullptr) return;
  record->mag1 = HX_PARAM_MAG1_FINALISED;
  record->mag2 = HX_PARAM_MAG2_FINALISED;
}

bool hx_param_is_valid(const hx_param* record) {
  return hx_guard_valid(record, HX_PARAM_MAG1, HX_PARAM_MAG2);
}

void hx_identity_set(const hx_param* record) {
  if (!hx_param_is_valid(record)) return;
  Identity& id = identity();
  id.buffer_files = record->buffer_files != 0;
  id.log_value = record->log_value == 0 ? 10 : record->log_value;
  id.vxf_name = or_default(record->vxf_name, "0zarnel.vxf");
  id.program_name = or_default(record->program_name, "");
  id.log_ident = or_default(record->log_ident, "");
  id.server_name = or_default(record->server_name, "server");
  id.server_title = or_default(record->server_title, "Server");
  id.version = static_cast<u32>(record->version);
  id.revision = or_default(record->revision, "");
  id.release_date = static_cast<u32>(record->release_date);
  id.extra_text = or_default(record->extra_text, "");
  id.release_type = or_default(record->release_type, "");
  id.line_width = record->line_width < 80 ? 80 : record->line_width;
  id.version_separator = record->version_separator;
  id.bom_is_own =
      record->bom_name == nullptr || std::strcmp(record->bom_name, HX_PARAM_BOM_NAME) == 0;
  id.bom_name = id.bom_is_own ? HX_PARAM_BOM_NAME : record->bom_name;
}

void hx_identity_reset() { identity() = Identity(); }

bool hx_identity_buffer_files() { return identity().buffer_files; }
u64 hx_identity_log_value() { return identity().log_value; }
const char* hx_identity_vxf_name() { return identity().vxf_name.c_str(); }
const char* hx_identity_program_name() { return identity().program_name.c_str(); }
const char* hx_identity_log_ident() { return identity().log_ident.c_str(); }
const char* hx_identity_server_name() { return identity().server_name.c_str(); }
const char* hx_identity_server_title() { return identity().server_title.c_str(); }
u32 hx_identity_version() { return identity().version; }
const char* hx_identity_revision() { return identity().revision.c_str(); }
u32 hx_identity_release_date() { return identity().release_date; }
const char* hx_identity_extra_text() { return identity().extra_text.c_str(); }
const char* hx_identity_release_type() { return identity().release_type.c_str(); }
u64 hx_identity_line_width() { return identity().line_width; }
u8 hx_identity_version_separator() { return identity().version_separator; }
const char* hx_identity_bom_name() {
  return identity().bom_is_own ? HX_PARAM_BOM_NAME : identity().bom_name.c_str();
}

void hx_param_version_text(rope* r) {
  char version[HX_VERSION_TEXT_SIZE];
  // An invalid word (bit 31) would assert: the identity's version is the
  // caller's, so print what we can instead of stopping a banner.
  const u32 v = hx_identity_version();
  if (hx_version_is_valid(v))
    hx_version_format(v, version);
  else
    std::strcpy(version, "V?");
  // The default release date, 0, is no date (day 0): written as such
  // rather than asserting in every banner of an unset identity.
  char date[DT_TEXT_SIZE] = "no date";
  if (dt_is_valid(hx_identity_release_date())) dt_date_text(hx_identity_release_date(), date);
  rope_append_printf(r, "%s (%s)", version, date);
  if (!identity().revision.empty()) rope_append_printf(r, " r%s", identity().revision.c_str());
}

rope* hx_param_banner(bool underline) {
  rope* r = rope_create(hx_identity_program_name());
  rope_append_char(r, ' ');
  hx_param_version_text(r);
  if (underline) {
    const u64 n = rope_length(r);
    rope_append_char(r, '\n');
    for (u64 i = 0; i < n; i++) rope_append_char(r, '-');
  }
  return r;
}

void hxlib_set_banks(mb_bank* default_bank, mb_bank* static_bank) {
  g_default_bank = default_bank;
  g_static_bank = static_bank;
}

bool hxlib_restore_banks() {
  if (g_default_bank == nullptr) {
    HX_FAIL("Default memory bank is NULL");
    return false;
  }
  if (g_static_bank == nullptr) {
    HX_FAIL("Static memory bank is NULL");
    return false;
  }
  mb_set_static_bank(g_static_bank);
  mb_set_current_bank(g_default_bank);
  return true;
}
