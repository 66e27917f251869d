// Listening TCP sockets from /proc: /proc/<pid>/net/tcp{,6} list the
// sockets of the process's network with their inodes, and the links in
// /proc/<pid>/fd name the inodes of the sockets the process holds.
#include "listening_ports.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tidyrig::tidyrig_main {
namespace {

// The state of a listening socket in the tables.
const char* const kListenState = "0A";

struct Listener {
    unsigned port;
    unsigned long inode;
};

// Each table line: "sl local_address rem_address st tx_queue:rx_queue
// tr:tm->when retrnsmt uid timeout inode ...", the address as hex
// "ADDRESS:PORT".
std::vector<Listener> listeners(const std::string& net_dir) {
    std::vector<Listener> found;
    for (const char* table : {"/tcp", "/tcp6"}) {
        std::ifstream in(net_dir + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const auto colon = local.rfind(':');
            if (state != kListenState || colon == std::string::npos) continue;
            try {
                found.push_back({static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16)), inode});
            } catch (const std::exception&) {
                // a line this reader does not know: not a listener it can tell
            }
        }
    }
    return found;
}

std::set<unsigned long> socket_inodes(long pid) {
    std::set<unsigned long> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fd_dir.c_str());
    if (dir == nullptr) return inodes;
    const std::string prefix = "socket:[";
    while (const dirent* entry = readdir(dir)) {
        char target[64];
        const std::string path = fd_dir + "/" + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(length));
        if (link.compare(0, prefix.size(), prefix) != 0 || link.back() != ']') continue;
        try {
            inodes.insert(std::stoul(link.substr(prefix.size())));
        } catch (const std::exception&) {
        }
    }
    closedir(dir);
    return inodes;
}

}  // namespace

std::set<unsigned> ports_held_by(long pid) {
    std::set<unsigned> ports;
    const std::set<unsigned long> inodes = socket_inodes(pid);
    if (inodes.empty()) return ports;
    for (const Listener& listener : listeners("/proc/" + std::to_string(pid) + "/net"))
        if (inodes.count(listener.inode) != 0) ports.insert(listener.port);
    return ports;
}

std::set<unsigned> ports_listened_on() {
    std::set<unsigned> ports;
    for (const Listener& listener : listeners("/proc/self/net")) ports.insert(listener.port);
    return ports;
}

}  // namespace tidyrig::tidyrig_main
