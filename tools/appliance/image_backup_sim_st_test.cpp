// Image backups and restores against the simulator with the single-threaded
// objects (the cases are image_backup_sim_testing.h).
#include "tools/appliance/image_backup_sim_testing.h"
