// For a run as root: a folder the run writes into must not lie under a
// folder that another account controls, as that account could swap the
// run's folder for a link of its choosing while the run goes on.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kFsencode{"fsencode"};
const core::Name kSettingError{"SettingError"};

// "/", "/a", "/a/b", ... up to `path` (absolute).
std::vector<std::string> prefixes(const std::string& path) {
    std::vector<std::string> folders{"/"};
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        if (at > 0 && path[at - 1] != '/') folders.push_back(path.substr(0, at));
    if (path.size() > 1 && path.back() != '/') folders.push_back(path);
    return folders;
}

// The folders from the root down to `path` that exist, as given and, where
// a link leads elsewhere, as they really are.
std::vector<std::string> folders_above(const std::string& path) {
    std::vector<std::string> found;
    struct stat st{};
    if (::stat("/", &st) != 0) return found;
    for (const std::string& folder : prefixes(path)) {
        // A link is named even where it cannot be followed: whose it is counts.
        const bool link = ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (link) found.push_back(folder);
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        if (!link) found.push_back(folder);
    }
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(found.back().c_str(), nullptr), &std::free);
    if (real && found.back() != real.get())
        for (const std::string& folder : prefixes(real.get())) found.push_back(folder);
    return found;
}

std::string owner_name(uid_t uid) {
    struct passwd entry{};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    std::string uid_text = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return std::string(result->pw_name) + " (" + uid_text + ")";
    return uid_text;
}

// Why `folder` is one another account controls; empty when it is not. A
// link of another account can be swapped by it where it stands in a sticky
// folder; the folder it leads to is checked apart.
std::string foreign(const std::string& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != 0)
        return "is a link that belongs to " + owner_name(st.st_uid) + ", not root";
    if (::stat(folder.c_str(), &st) != 0) return {};
    if (st.st_uid != 0) return "belongs to " + owner_name(st.st_uid) + ", not root";
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "is writable by every account and not sticky (owner " + owner_name(st.st_uid) + ")";
    return {};
}

}  // namespace

void refuse_foreign_folder(const Scope& g, py::handle path, const char* what) {
    if (::geteuid() != 0) return;
    const std::string bytes = py::bytes(core::call_method(g(kOs), kFsencode, path));
    if (bytes.empty() || bytes.front() != '/') return;
    for (const std::string& folder : folders_above(bytes)) {
        const std::string why = foreign(folder);
        if (why.empty()) continue;
        const std::string text = std::string(what) + " " + bytes + " refused: folder " + folder + " " + why;
        core::raise(core::call(g(kSettingError), core::os_text(text)));
    }
}

}  // namespace tidyrig::tidyrig_main
