/*
 * Turns the reports of a store or server into table text, XML or a filled report object, choosing
 * on each call between a local maintenance port and the transactions of a remote client. The local
 * cursor and the remote pages feed the same header, row and footer writers, so both give the same
 * table layout. The cursor yields one row at a time, while the pages carry a resume point from one
 * request to the next. Rows are written as they arrive, so a failure after the header leaves a
 * table without its closing rule. The argument checks made here come before a port is opened or a
 * transaction is run.
 */
#include "zarnel/admin/zn_handle_report.h"

#include <cstring>
#include <string>

#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_trans_blob_report.h"
#include "zarnel/admin/zn_trans_connections_report.h"
#include "zarnel/admin/zn_trans_dump.h"
#include "zarnel/admin/zn_trans_report.h"
#include "zarnel/base/zn_dump_context.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_flags.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans.h"

namespace {

// The label column of the header's time lines.
constexpr int kLabelWidth = 33;

// The 95 covers the eight number columns (six of 9 characters and two of 16, so 86) and the nine
// spaces around them, up to where the flags start. A 32-byte tag gives 64 + 95 = 159 characters.
// Changing a column width in the row format means changing this number too.
void write_rule(o_stream* out, u32 tag_width) {
  const std::string rule(2 * static_cast<u64>(tag_width) + 95, '=');
  os_put_line(out, rule.c_str());
}

// A zero time leaves the buffer unfilled, and the same test then picks the fallback text, so the
// buffer is not read in that case.
void write_time(o_stream* out, const char* label, u32 time, const char* none) {
  char text[DT_TEXT_SIZE];
  if (time != 0) dt_text(time, text);
  os_printf(out, "%-*s= %s\n", kLabelWidth, label, time != 0 ? text : none);
}

// Two digits are made for each tag byte. The width is capped at ZN_MAINTENANCE_TAG_MAX, so a
// larger width in a row cannot make the conversion read further than that many bytes.
std::string hex_of(const zn::blob_report_row& row) {
  const u32 width =
      row.tag_width < zn::ZN_MAINTENANCE_TAG_MAX ? row.tag_width : zn::ZN_MAINTENANCE_TAG_MAX;
  std::string hex(2 * static_cast<u64>(width), '\0');
  misc_bintohex_buffer(row.tag, width, hex.data(), hex.size());
  return hex;
}

// The widths are compared first, so memcmp runs on equal lengths and does not read past the
// shorter tag.
bool same_tag(const zn::blob_report_row& row, const u8* tag, u64 width) {
  return row.tag_width == width && std::memcmp(row.tag, tag, width) == 0;
}

// The text is copied into a string before the rope is destroyed, so the caller gets a value of its
// own with nothing to free.
std::string xml_escaped(const char* text) {
  rope* r = rope_create(text);
  rope_xml_escape(r);
  std::string escaped(rope_cstr(r), rope_length(r));
  rope_destroy(r);
  return escaped;
}

// The local report: every BLOB, or the instances of `start_tag`.
u64 write_local(zn::maintenance_port* port, o_stream* out, const u8* start_tag, u32 width,
                log_object* log, zn_dump_context* context) {
  zn::store_description description;
  if (u64 es = port->describe(&description)) return es;
  zn_admin_blob_report_cursor cursor;
  if (u64 es = port->create_blob_report(log, start_tag, &cursor.port)) return es;
  zn::blob_report_row row;
  bool end = false;
  // The first row is fetched before the header is written, because a width of 0 has to be settled
  // from it. It also means that an error up to here leaves the stream untouched.
  if (u64 es = cursor.port->next(&row, &end)) return es;
  if (width == 0 && !end) width = row.tag_width;
  // The server start time stays 0 in this header, which the text shows as "Not running.".
  zn_blob_report_header header;
  header.tag_width = width;
  header.report_time = dt_now();
  header.created = description.created;
  header.upgraded = description.upgraded;
  header.opened = description.opened;
  header.root_directory = description.root_directory.c_str();
  zn_blob_report_write_header(out, header);
  u64 number = 0;
  while (!end) {
    // The cursor was created from the start tag and the instances of a tag lie together, so the
    // first row with another tag ends the report. If the very first row differs, the table has a
    // header and a footer but no rows.
    if (start_tag != nullptr && !same_tag(row, start_tag, width)) break;
    zn_blob_report_write_row(out, row, ++number);
    // The check comes after a row is written and before the next is fetched, so a cancel cannot
    // cut a row in half, though the footer is then missing.
    if (context != nullptr) {
      if (u64 es = zn_dump_context_check_cancel(context)) return es;
    }
    if (u64 es = cursor.port->next(&row, &end)) return es;
  }
  zn_blob_report_write_footer(out, width);
  return 0;
}

// The remote report in BLOBReport pages. A page of 1000 rows asks for the
// next from its last tag, passing over the instances of that tag already
// written (all of them since the tag began, when the page held no other).
u64 write_remote_pages(transact_t* t, o_stream* out, const std::vector<u8>& tag, u32 width) {
  // The resume point is the pair of this tag and the skip count. It starts at the requested tag,
  // or empty for the beginning of the store.
  std::vector<u8> from = tag;
  u32 skip = 0;
  bool headed = false;
  u64 number = 0;
  for (;;) {
    zn_blob_report_page page;
    if (u64 es = zn_trans_blob_report_client(t, from.empty() ? nullptr : from.data(), from.size(),
                                             skip, &page))
      return es;
    // The header is taken from the first page alone, so the times stay those of the start of the
    // report however many pages follow. A page width of 0 keeps the width given by the caller.
    if (!headed) {
      if (page.tag_width != 0) width = page.tag_width;
      zn_blob_report_header header;
      header.tag_width = width;
      header.report_time = dt_now();
      header.created = page.times[0];
      header.upgraded = page.times[1];
      header.opened = page.times[2];
      header.server_start = page.times[3];
      header.root_directory = page.root_directory.c_str();
      zn_blob_report_write_header(out, header);
      headed = true;
    }
    bool ended = false;
    // With a requested tag, the first row of another tag ends the whole report, even if the page
    // is full.
    for (const zn::blob_report_row& row : page.rows) {
      if (!tag.empty() && !same_tag(row, tag.data(), tag.size())) {
        ended = true;
        break;
      }
      zn_blob_report_write_row(out, row, ++number);
    }
    // A page that is not full is the last one. A store with exactly 1000 rows therefore costs a
    // second request, which returns an empty page and stops here, before back() would be called on
    // no rows.
    if (ended || page.rows.size() != ZN_BLOB_REPORT_PAGE_ROWS) break;
    const zn::blob_report_row& last = page.rows.back();
    // Counts the rows at the end of the page that share its last tag. If the last three rows have
    // tag X, the next request starts at X and skips 3.
    u32 trailing = 0;
    for (auto it = page.rows.rbegin();
         it != page.rows.rend() && same_tag(*it, last.tag, last.tag_width); ++it)
      trailing++;
    // When the page held nothing but the tag it was asked to start from, the earlier skip still
    // counts. For 2500 instances of one tag the skips are 0, 1000 and 1000 + 1000 = 2000, and the
    // third page brings the last 500. If the page began at a different tag, the old skip belonged
    // to that tag and must not be added.
    if (trailing == page.rows.size() && !from.empty() && same_tag(last, from.data(), from.size()))
      trailing += skip;
    // The tag is copied out because the page holding it is destroyed at the end of this pass.
    from.assign(last.tag, last.tag + last.tag_width);
    skip = trailing;
  }
  zn_blob_report_write_footer(out, width);
  return 0;
}

bool is_local(const zn_session_handle* session) {
  return zn_session_handle_get_type(session) == ZN_SESSION_HANDLE_TYPE_LOCAL;
}

transact_t* package_of(const zn_session_handle* session) {
  return zn_client_get_transaction_package(zn_session_handle_get_client(session));
}

}  // namespace

// ------------------------------------------------------------------ text

void zn_blob_report_write_header(o_stream* out, const zn_blob_report_header& header) {
  const int tag_column = 2 * static_cast<int>(header.tag_width);
  write_rule(out, header.tag_width);
  os_put_string(out, "ZARNEL BLOBS REPORT\n");
  write_rule(out, header.tag_width);
  write_time(out, "Report", header.report_time, "Unknown.");
  write_time(out, "Zarnel creation", header.created, "Unknown.");
  write_time(out, "Zarnel last structure upgrade", header.upgraded, "None.");
  write_time(out, "Zarnel opened", header.opened, "Unknown.");
  write_time(out, "Zarnel server start", header.server_start, "Not running.");
  os_put_string(out, "\n");
  os_printf(out, "BLOB Statistics for %s\n",
            header.root_directory != nullptr ? header.root_directory : "");
  // Places the upper line of the two-line column titles. "Unique" ends at tag column + 73, one
  // character before "Clusters" ends below it, which centres the one over the other.
  os_printf(out, "%*s %9s%8s\n", tag_column + 73, "Unique", "Start", "End");
  os_printf(out, "%*s %9s %9s %9s %16s %16s %9s %9s %9s %10s\n", tag_column, "BLOB Tag", "Position",
            "Sequence", "BLOB Refs", "Length", "Blocklets", "Clusters", "Cluster", "Cluster",
            "Flags");
  write_rule(out, header.tag_width);
}

void zn_blob_report_write_row(o_stream* out, const zn::blob_report_row& row, u64 number) {
  const zn_trans_rope flags;
  zn_blob_header_flag_names(row.flags, flags.get());
  // The numbers follow the same widths as the titles in the header, so both formats have to change
  // together.
  os_printf(out, "%s %9lu %9lu %9u %16lu %16lu %9u %9u %9u ", hex_of(row).c_str(),
            static_cast<unsigned long>(number), static_cast<unsigned long>(row.sequence),
            row.blob_references, static_cast<unsigned long>(row.length),
            static_cast<unsigned long>(row.blocklets), row.unique_clusters, row.start_cluster,
            row.end_cluster);
  // Short flag names are right-aligned to ten characters, so "Normal" gets four spaces in front.
  // Longer lists are printed whole and run past the column instead of being cut.
  os_printf(out, rope_length(flags.get()) <= 9 ? "%10s\n" : "%s\n", rope_cstr(flags.get()));
}

void zn_blob_report_write_footer(o_stream* out, u32 tag_width) { write_rule(out, tag_width); }

void zn_connections_report_write_xml(o_stream* out, u32 time,
                                     const std::vector<zn_connection_summary>& summaries) {
  char text[DT_TEXT_SIZE];
  dt_text(time, text);
  // The strings made by xml_escaped are temporaries that live until the call ends, which is long
  // enough for their c_str pointers to be printed.
  os_printf(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MIVOConnectionsReport version=\"2\" "
            "time=\"%s\">\n",
            xml_escaped(text).c_str());
  for (const zn_connection_summary& s : summaries) {
    os_printf(out,
              "<Connection>\n\t<Id>%s</Id>\n\t<Name>%s</Name>\n\t<Count>%u</Count>\n</"
              "Connection>\n",
              xml_escaped(s.id.c_str()).c_str(), xml_escaped(s.name.c_str()).c_str(), s.count);
  }
  // No newline follows the closing element, so the caller's stream ends exactly at the end of the
  // document.
  os_put_string(out, "</MIVOConnectionsReport>");
}

// ------------------------------------------------------------------ operations

u64 zn_blob_report_write_local(zn::maintenance_port* port, o_stream* out, const u8* start_tag,
                               log_object* log, u32 tag_width, zn_dump_context* context) {
  return write_local(port, out, start_tag, tag_width, log, context);
}

u64 zn_blob_report_write_remote(transact_t* t, o_stream* out, const u8* tag, u64 tag_length,
                                u32 tag_width) {
  // An empty vector stands for every BLOB, so a null tag and a tag of length 0 have the same
  // effect.
  const std::vector<u8> bytes = tag ? std::vector<u8>(tag, tag + tag_length) : std::vector<u8>{};
  return write_remote_pages(t, out, bytes, tag_width);
}

u64 zn_handle_report_generate(zn_session_handle* session, log_object* log, u32 kind,
                              zn_report* report) {
  // A kind the wire cannot name is refused alike on both ways.
  if (zn_report_kind_wire_name(kind) == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Unknown report type.");
  if (!is_local(session)) return zn_trans_report_client(package_of(session), kind, report);
  zn_admin_port port;
  if (u64 es = port.open(zn_session_handle_get_transaction(session),
                         zn_session_handle_get_observe(session)))
    return es;
  return port->generate_report(log, kind, report);
}

u64 zn_handle_report_blobs(zn_session_handle* session, o_stream* out, const char* tag_text,
                           log_object* log) {
  std::vector<u8> tag;
  // A null text and an empty one both leave the tag empty and select every BLOB.
  if (tag_text != nullptr && tag_text[0] != '\0') {
    const zn_trans_rope bytes;
    if (const char* why = misc_hextobin(tag_text, std::strlen(tag_text), bytes.get()))
      return es_create(ZN_ERROR_NO_CODE, "Invalid BLOB tag: [%s] -> %s", tag_text, why);
    const u8* b = reinterpret_cast<const u8*>(rope_cstr(bytes.get()));
    tag.assign(b, b + rope_length(bytes.get()));
  }
  const u32 width = static_cast<u32>(zn_session_handle_get_tag_length(session));
  if (!is_local(session)) {
    transact_t* t = package_of(session);
    if (!zn_session_handle_has_feature(session, ZN_SERVER_FEATURES_DUMP_BLOBS_REPORT)) {
      // The Dump call needs a diagnostics record, which is destroyed on success and failure alike,
      // and what it gathered is dropped. The caller sees just the error stack.
      dg_record* diagnostics = dg_create();
      const u64 es = zn_trans_dump_blobs_report(out, diagnostics, t,
                                                tag.empty() ? nullptr : tag.data(), tag.size());
      dg_destroy(diagnostics);
      return es;
    }
    return write_remote_pages(t, out, tag, width);
  }
  // The local port gets the tag as a bare pointer without a length, so its size has to match the
  // store's width before it is passed on. The remote calls send the length along with the tag.
  if (!tag.empty() && tag.size() != width)
    return es_create(ZN_ERROR_NO_CODE, "BLOB tag sizes do not match.");
  zn_admin_port port;
  if (u64 es = port.open(zn_session_handle_get_transaction(session),
                         zn_session_handle_get_observe(session)))
    return es;
  return zn_blob_report_write_local(port.get(), out, tag.empty() ? nullptr : tag.data(), log,
                                    width);
}

u64 zn_handle_report_connections(zn_session_handle* session, o_stream* out) {
  if (is_local(session)) {
    return es_create(ES_NOT_SUPPORTED,
                     "Connections report should be run for MIVO server. There is no server in "
                     "local mode.");
  }
  u32 time = 0;
  std::vector<zn_connection_summary> summaries;
  // The summaries are complete before the first byte of XML is written, so a failed transaction
  // leaves the stream untouched.
  if (u64 es = zn_trans_connections_report_client(package_of(session), &time, &summaries))
    return es;
  zn_connections_report_write_xml(out, time, summaries);
  return 0;
}
