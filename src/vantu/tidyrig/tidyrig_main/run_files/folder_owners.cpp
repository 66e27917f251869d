// For a run as root: a folder the run writes into must not lie under a
// folder that another account controls, as that account could swap the
// run's folder for a link of its choosing while the run goes on. A folder
// the run makes late (the archive's) is checked where it is made: another
// account may have made it, or put a link in its place, meanwhile.
#include "run_files/folder_owners.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tidyrig::tidyrig_main {
namespace {

using namespace names;  // NOLINT: the module's own shared names

const core::Name kFsencode{"fsencode"};
const core::Name kAbspath{"abspath"};
const core::Name kTempfile{"tempfile"};
const core::Name kGettempdir{"gettempdir"};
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

std::string group_name(gid_t gid) {
    struct group entry{};
    struct group* result = nullptr;
    std::vector<char> buffer(16384);
    std::string gid_text = "gid " + std::to_string(gid);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return std::string(result->gr_name) + " (" + gid_text + ")";
    return gid_text;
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
    // root's own group is as root: anyone in it can become root anyway
    if ((st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_ISVTX) == 0 && st.st_gid != 0)
        return "is writable by group " + group_name(st.st_gid) + " and not sticky (owner " + owner_name(st.st_uid) +
               ")";
    return {};
}

std::string fs_bytes(const core::Scope& g, py::handle path) {
    return py::bytes(core::call_method(g(kOs), kFsencode, path));
}

// The refusal of `shown` (named as `what`) when a folder from the root down
// to `path` (absolute) is one another account controls.
void refuse_if_foreign(const core::Scope& g, const std::string& path, const char* what, const std::string& shown) {
    for (const std::string& folder : folders_above(path)) {
        const std::string why = foreign(folder);
        if (why.empty()) continue;
        const std::string text = std::string(what) + " " + shown + " refused: folder " + folder + " " + why;
        core::raise(core::call(g(kSettingError), core::os_text(text)));
    }
}

}  // namespace

void refuse_foreign_folder(const core::Scope& g, py::handle path, const char* what) {
    if (::geteuid() != 0) return;
    const std::string bytes = fs_bytes(g, path);
    if (bytes.empty() || bytes.front() != '/') return;
    refuse_if_foreign(g, bytes, what, bytes);
}

void refuse_foreign_tempdir(const core::Scope& g) {
    if (::geteuid() != 0) return;
    refuse_foreign_folder(g, core::call_method(core::import(kTempfile), kGettempdir), "Temporary folder");
}

void make_run_folders(const core::Scope& g, py::handle path, const char* what, py::handle shown) {
    py::object os = g(kOs);
    if (::geteuid() == 0) {
        const std::string bytes = fs_bytes(g, core::call_method(core::getattr(os, kPath), kAbspath, path));
        const std::string shown_bytes = fs_bytes(g, shown);
        for (const std::string& folder : prefixes(bytes)) {
            // mkdir makes no folder through a link in its place; each folder
            // is checked before a folder is made in it
            struct stat st{};
            if (::lstat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, core::os_text(folder).ptr());
                throw py::error_already_set();
            }
            refuse_if_foreign(g, folder, what, shown_bytes);
        }
    }
    // all there by now for root: this only fails on a file in their place
    core::call_method(os, kMakedirs, kExistOkKeyword, path, Py_True);
}

}  // namespace tidyrig::tidyrig_main
