// The host-side wrappers of the bridge: the process-wide calls, and the
// per-image calls that carry the image handle into a fresh bridge record
// and back (the record exchange). Each answers the bridge's status as a
// plug-in code.
#include "plugin/stspi/ost_mivo.h"

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/bridge/pgn_mivo_io.h"
#include "plugin/bridge/pgn_mivo_timed.h"
#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_error.h"
#include "plugin/messages/ost_msg.h"

namespace {

int to_sts(pgn_error_t status) {
  return static_cast<int>(ostServerErrortoStsErr(static_cast<uint32_t>(status)));
}

}  // namespace

void ostImageToMivoInfo(const pgn_image_t* image, image_handle_t* ih) {
  *ih = image_handle_t{};
  ih->server_image_id = image->server_image_id;
  const server_handle_t* sh = image->sh;
  ih->mi_client =
      sh != nullptr && sh->ssh_connection != nullptr ? sh->ssh_connection->client : nullptr;
  pgn_strlcpy(ih->image_name, image->image_name, sizeof ih->image_name);
  ih->local_flags = image->local_flags;
  ih->write_plugin_time = image->write_plugin_time;
  ih->synth_plugin_time = image->synth_plugin_time;
  ih->bytes_written = image->bytes_written;
  ih->bytes_synthesized = image->bytes_synthesized;
  ih->plugin_time = image->plugin_time;
  ih->virtual_tx = image->virtual_tx;
  ih->virtual_rx = image->virtual_rx;
  ih->actual_tx = image->actual_tx;
  ih->actual_rx = image->actual_rx;
  ih->bytes_input = image->bytes_input;
  ih->unique_precompressed = image->unique_precompressed;
  ih->unique_compressed = image->unique_compressed;
  ih->IngestDataBytes = image->IngestDataBytes;
  ih->IngestSynthBytes = image->IngestSynthBytes;
  ih->SynthExtents = image->SynthExtents;
  ih->DataExtents = image->DataExtents;
  ih->CloseLatencyMS = image->CloseLatencyMS;
  ih->reserved_bytes = image->reserved_bytes;
  ih->admin_alert_count = sh != nullptr ? static_cast<uint32_t>(sh->admin_alert_count) : 0;
  ih->write_cache = image->write_cache;
  ih->read_cache = image->read_cache;
  ih->mivo_info = image->mivo_info;
  ih->img_flags = image->img_flags;
  ih->transport = image->transport;
}

void ostMivoInfoToImage(const image_handle_t* ih, uint32_t alert_count_before, pgn_image_t* image) {
  image->img_flags = ih->img_flags;
  image->write_cache = ih->write_cache;
  image->read_cache = ih->read_cache;
  image->mivo_info = ih->mivo_info;
  image->reserved_bytes = ih->reserved_bytes;
  if (image->sh != nullptr && ih->admin_alert_count > alert_count_before) {
    // Add the delta: other images of the handle may have raised the count
    // in the meantime.
    image->sh->admin_alert_count += ih->admin_alert_count - alert_count_before;
  }
  image->plugin_time = ih->plugin_time;
  image->virtual_tx = ih->virtual_tx;
  image->virtual_rx = ih->virtual_rx;
  image->actual_tx = ih->actual_tx;
  image->actual_rx = ih->actual_rx;
  image->bytes_input = ih->bytes_input;
  image->unique_precompressed = ih->unique_precompressed;
  image->unique_compressed = ih->unique_compressed;
  image->IngestDataBytes = ih->IngestDataBytes;
  image->IngestSynthBytes = ih->IngestSynthBytes;
  image->SynthExtents = ih->SynthExtents;
  image->DataExtents = ih->DataExtents;
  image->CloseLatencyMS = ih->CloseLatencyMS;
}

int ostMivoApiInitialize(const char* caller) { return to_sts(pgnmivo_api_initialize_gp(caller)); }

int ostMivoApiFinalize() { return to_sts(pgnmivo_api_finalize_gp()); }

void ostMivoInitialize(pgn_image_t* image, uint64_t blob_size) {
  image_handle_t ih;
  ostImageToMivoInfo(image, &ih);
  pgnmivo_initialize_gp(&ih, blob_size);
  ostMivoInfoToImage(&ih, ih.admin_alert_count, image);
}

void ostMivoFinalize(pgn_image_t* image) {
  image_handle_t ih;
  ostImageToMivoInfo(image, &ih);
  // The image layer cannot see the state: the close's timing lines are
  // written here, after the disconnect and before the state goes.
  pgnmivo_log_metrics(&ih);
  pgnmivo_finalize_gp(&ih);
  // The image is being closed; its state pointer is not used again.
  image->mivo_info = nullptr;
}

// One bridge call on one image: fill, call, copy back, map.
template <typename F>
static int with_record(pgn_image_t* image, F&& call) {
  image_handle_t ih;
  ostImageToMivoInfo(image, &ih);
  const uint32_t before = ih.admin_alert_count;
  const pgn_error_t status = call(&ih);
  ostMivoInfoToImage(&ih, before, image);
  return to_sts(status);
}

int ostMivoFinishBlob(pgn_image_t* image) {
  return with_record(image, [](image_handle_t* ih) { return pgnmivo_finish_open_blob(ih); });
}

int ostMivoConnect(pgn_image_t* image) {
  return with_record(image, [](image_handle_t* ih) { return pgnmivo_connect_new_session_gp(ih); });
}

int ostMivoDisconnect(pgn_image_t* image) {
  return with_record(image, [](image_handle_t* ih) { return pgnmivo_disconnect_gp(ih); });
}

// A read changes only its latency figure and the alert count, and writes
// back those alone: the read-ahead cache runs it on its own thread while
// the host's thread goes on using the image (pgnracache.h), so it must not
// write what that thread reads.
int ostMivoRead(pgn_image_t* image, void* ignored, void* buf, uint64_t len, uint64_t offset,
                uint64_t* bytes_read) {
  (void)ignored;
  image_handle_t ih;
  ostImageToMivoInfo(image, &ih);
  const uint32_t alerts_before = ih.admin_alert_count;
  const uint64_t latency_before = ih.CloseLatencyMS;
  const pgn_error_t status = pgnmivo_read_gp(&ih, buf, len, offset, bytes_read);
  if (ih.CloseLatencyMS != latency_before) image->CloseLatencyMS = ih.CloseLatencyMS;
  if (image->sh != nullptr && ih.admin_alert_count > alerts_before) {
    image->sh->admin_alert_count += ih.admin_alert_count - alerts_before;
  }
  return to_sts(status);
}

int ostMivoWrite(pgn_image_t* image, const void* buf, uint64_t len, uint64_t offset,
                 uint64_t* written) {
  return with_record(
      image, [&](image_handle_t* ih) { return pgnmivo_write_gp(ih, buf, len, offset, written); });
}

int ostMivoIncludeInImage(pgn_image_t* source, uint64_t source_offset, uint64_t len,
                          pgn_image_t* target, uint64_t target_offset, uint64_t* included) {
  image_handle_t src;
  image_handle_t dst;
  ostImageToMivoInfo(source, &src);
  ostImageToMivoInfo(target, &dst);
  const uint32_t src_before = src.admin_alert_count;
  const uint32_t dst_before = dst.admin_alert_count;
  const pgn_error_t status =
      pgnmivo_include_in_image_gp(&src, source_offset, len, &dst, target_offset, included);
  ostMivoInfoToImage(&src, src_before, source);
  ostMivoInfoToImage(&dst, dst_before, target);
  return to_sts(status);
}

int ostMivoReserveLsu(pgn_image_t* image, uint64_t bytes, int ahead) {
  const bool ahead_flag = (ahead & 0xff) != 0;
  return with_record(
      image, [&](image_handle_t* ih) { return pgnmivo_reserve_lsu_gp(ih, bytes, ahead_flag); });
}
