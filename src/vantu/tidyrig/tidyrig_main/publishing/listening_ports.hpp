// Which TCP addresses a process listens on (Linux), found from the system's
// socket tables and the process's open files: no connection is made.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tidyrig::tidyrig_main {

// A listening socket's local address: `address` numeric, as inet_ntop
// writes it ("127.0.0.1", "::1").
struct ListeningAddress {
    std::string address;
    unsigned port;
    bool ipv6;
};

// The listening TCP sockets (IPv4 and IPv6) that process `pid` holds open;
// empty when it holds none or is gone. Touches no Python object, so it may
// run with the interpreter lock released.
std::vector<ListeningAddress> listeners_held_by(long pid);

// The ports on which some socket of this process's network listens.
std::set<unsigned> ports_listened_on();

}  // namespace tidyrig::tidyrig_main
