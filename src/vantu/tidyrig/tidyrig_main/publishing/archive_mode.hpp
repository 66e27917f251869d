// The archive's permission bits: readable by no more accounts than the
// least readable file it holds.
#pragma once

#include <sys/types.h>

#include <string>

namespace tidyrig::tidyrig_main::publishing {

// The mode the archive of the run-info directory `runinfo` (bytes) gets,
// made with group `archive_gid`: a new file's (the umask applied), less the
// group's bits when a file there is not readable by that group, or belongs
// to another group, and less every account's bits when a file there is not
// readable by every account.
mode_t archive_mode(const std::string& runinfo, gid_t archive_gid);

}  // namespace tidyrig::tidyrig_main::publishing
