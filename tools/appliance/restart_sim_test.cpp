// Restarts of the vexa-sim program on its own directories: the block store's
// pools on disk (zn_dir) and the data mover's files (dm_root) are started on
// again after a clean stop (SIGTERM), after a kill -9 once a backup's last
// reply came back, and after a kill -9 in the middle of a backup. What was
// acknowledged before the stop must be there after it: BLOBs byte for byte,
// the images (both IO paths, a synthetic one, a copy), their LSUs' figures,
// and the catalog's next image id. The program runs with the small pool
// profile, so that a start costs little.
#include <gtest/gtest.h>

#include <csignal>

#include "tools/appliance/blockstore_image_rig_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace restart_sim_test {

// A clean stop and a start on the same zn_dir and dm_root: every BLOB
// stored before reads back byte for byte, and a ZNP4 re-store of one sends
// no blocklet data; backups over both IO paths, a synthetic image and a
// copy to lsu2 restore byte for byte; a deleted image stays gone; the
// LSUs' used bytes hold; a new image takes an id none of the old ones had.
TEST(RestartSim, CleanStopKeepsBlobsImagesAndLsus) {
  GTEST_SKIP() << "waits for the simulator's pools on disk and its image catalog";
}

// A kill -9 once a backup's close answered: the next start counts the
// unclean stop in the pool's statistics, every BLOB acknowledged before it
// reads back, and the backup restores.
TEST(RestartSim, KillAfterTheLastReplyKeepsEveryAcknowledgedBlob) {
  GTEST_SKIP() << "waits for the simulator's pools on disk and its image catalog";
}

// A kill -9 between a backup's writes: the image is listed and not
// complete, and every extent it names reads back the bytes written there.
TEST(RestartSim, KillMidBackupLeavesAnIncompleteImageWithReadableExtents) {
  GTEST_SKIP() << "waits for the simulator's pools on disk and its image catalog";
}

}  // namespace restart_sim_test
}  // namespace
