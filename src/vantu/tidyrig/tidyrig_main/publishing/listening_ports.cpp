// Listening TCP sockets from /proc: /proc/<pid>/net/tcp{,6} list the
// sockets of the process's network with their inodes, and the links in
// /proc/<pid>/fd name the inodes of the sockets the process holds.
#include "publishing/listening_ports.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tidyrig::tidyrig_main {
namespace {

// The state of a listening socket in the tables.
const char* const kListenState = "0A";

struct Listener {
    ListeningAddress local;
    unsigned long inode;
};

// The tables write an address as its 32-bit words, each as the number
// its bytes make in this machine's order, in hex: put back, the words
// give the address's bytes as they were.
bool parse_address(const std::string& hex, bool ipv6, std::string& text) {
    const std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    unsigned char bytes[16];
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
        std::memcpy(bytes + i * 4, &word, sizeof word);
    }
    char out[INET6_ADDRSTRLEN];
    if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, out, sizeof out) == nullptr) return false;
    text = out;
    return true;
}

// Each table line: "sl local_address rem_address st tx_queue:rx_queue
// tr:tm->when retrnsmt uid timeout inode ...", the address as hex
// "ADDRESS:PORT".
std::vector<Listener> listeners(const std::string& net_dir) {
    std::vector<Listener> found;
    for (const bool ipv6 : {false, true}) {
        std::ifstream in(net_dir + (ipv6 ? "/tcp6" : "/tcp"));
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
                Listener listener{{"", static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16)), ipv6},
                                  inode};
                if (parse_address(local.substr(0, colon), ipv6, listener.local.address)) found.push_back(listener);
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

std::vector<ListeningAddress> listeners_held_by(long pid) {
    std::vector<ListeningAddress> held;
    const std::set<unsigned long> inodes = socket_inodes(pid);
    if (inodes.empty()) return held;
    for (const Listener& listener : listeners("/proc/" + std::to_string(pid) + "/net"))
        if (inodes.count(listener.inode) != 0) held.push_back(listener.local);
    return held;
}

std::set<unsigned> ports_listened_on() {
    std::set<unsigned> ports;
    for (const Listener& listener : listeners("/proc/self/net")) ports.insert(listener.local.port);
    return ports;
}

}  // namespace tidyrig::tidyrig_main
