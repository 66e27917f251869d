// Which TCP ports a process listens on (Linux), found from the system's
// socket tables and the process's open files: no connection is made.
#pragma once

#include <set>

namespace tidyrig::tidyrig_main {

// The ports of the listening TCP sockets (IPv4 and IPv6) that process
// `pid` holds open; empty when it holds none or is gone.
std::set<unsigned> ports_held_by(long pid);

// The ports on which some socket of this process's network listens.
std::set<unsigned> ports_listened_on();

}  // namespace tidyrig::tidyrig_main
