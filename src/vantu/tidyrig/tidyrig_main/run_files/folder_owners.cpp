// For a run as root: a folder the run writes into must not lie under a
// folder that another account controls, as that account could swap the
// run's folder for a link of its choosing while the run goes on. A folder
// the run makes late (the archive's) is checked where it is made: another
// account may have made it, or put a link in its place, meanwhile.
#include "run_files/folder_owners.hpp"

#include "tidyrig/core/new_files.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
const core::Name kUnfitFileKind{"unfit_file_kind"};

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

// "name (uid N)", or "uid N" for an id without a name.
std::string named(const char* name, const char* kind, unsigned long id) {
    const std::string id_text = std::string(kind) + " " + std::to_string(id);
    return name != nullptr ? std::string(name) + " (" + id_text + ")" : id_text;
}

std::string owner_name(uid_t uid) {
    struct passwd entry{};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    const bool found = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr;
    return named(found ? result->pw_name : nullptr, "uid", uid);
}

std::string group_name(gid_t gid) {
    struct group entry{};
    struct group* result = nullptr;
    std::vector<char> buffer(16384);
    const bool found = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr;
    return named(found ? result->gr_name : nullptr, "gid", gid);
}

// Whether a folder of `uid` counts as root's own: root's, or, run through
// sudo, the invoking account's (SUDO_UID): root already runs that account's
// code from its folders, so refusing them protects nothing.
bool roots_own(uid_t uid) {
    if (uid == 0) return true;
    const char* sudo = std::getenv("SUDO_UID");
    if (sudo == nullptr || *sudo < '0' || *sudo > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long sudo_uid = std::strtoul(sudo, &end, 10);
    return errno == 0 && *end == '\0' && sudo_uid == uid;
}

// Who, other than root's own, a write grant of the access list of `folder`
// reaches ("user NAME (uid N)", "group NAME (gid N)"); empty when none does.
std::string acl_write_grant(const std::string& folder) {
    std::vector<unsigned char> acl(4096);
    const ssize_t size = ::getxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    // 4 bytes of version, then entries of a 2-byte tag, 2-byte permissions
    // and a 4-byte id, little-endian
    constexpr std::size_t kHeader = 4, kEntry = 8;
    if (size < static_cast<ssize_t>(kHeader)) return {};
    const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(acl[at] | acl[at + 1] << 8); };
    const auto u32 = [&](std::size_t at) {
        return static_cast<unsigned long>(u16(at)) | static_cast<unsigned long>(u16(at + 2)) << 16;
    };
    constexpr unsigned kUser = 0x02, kGroup = 0x08, kMask = 0x10, kWrite = 0x02;
    std::string grant;
    bool mask_writes = true;
    for (std::size_t at = kHeader; at + kEntry <= static_cast<std::size_t>(size); at += kEntry) {
        const unsigned tag = u16(at), perm = u16(at + 2);
        const unsigned long id = u32(at + 4);
        if (tag == kMask) mask_writes = (perm & kWrite) != 0;
        if ((perm & kWrite) == 0 || !grant.empty()) continue;
        if (tag == kUser && !roots_own(static_cast<uid_t>(id))) grant = "user " + owner_name(static_cast<uid_t>(id));
        if (tag == kGroup && id != 0) grant = "group " + group_name(static_cast<gid_t>(id));
    }
    return mask_writes ? grant : std::string();
}

// Why `folder` is one another account controls; empty when it is not. A
// link of another account can be swapped by it where it stands in a sticky
// folder; the folder it leads to is checked apart.
std::string foreign(const std::string& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !roots_own(st.st_uid))
        return "is a link that belongs to " + owner_name(st.st_uid) + ", not root";
    if (::stat(folder.c_str(), &st) != 0) return {};
    if (!roots_own(st.st_uid)) return "belongs to " + owner_name(st.st_uid) + ", not root";
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky)
        return "is writable by every account and not sticky (owner " + owner_name(st.st_uid) + ")";
    // root's own group is as root: anyone in it can become root anyway
    if ((st.st_mode & S_IWGRP) != 0 && !sticky && st.st_gid != 0)
        return "is writable by group " + group_name(st.st_gid) + " and not sticky (owner " + owner_name(st.st_uid) +
               ")";
    const std::string grant = sticky ? std::string() : acl_write_grant(folder);
    if (!grant.empty())
        return "is writable by " + grant + " through its access list and not sticky (owner " + owner_name(st.st_uid) +
               ")";
    return {};
}

std::string fs_bytes(const core::Scope& g, py::handle path) {
    return py::bytes(core::call_method(g(kOs), kFsencode, path));
}

// What to do about a refused folder, by what it is for.
std::string what_to_do(const std::string& what) {
    if (what == "Temporary folder" || what == "Log directory") return "give TMPDIR a folder that only root can write";
    return "give -runinfo_dir and -archive_dir a folder that only root can write";
}

// The refusal of `shown` (named as `what`) when a folder from the root down
// to `path` (absolute) is one another account controls.
void refuse_if_foreign(const core::Scope& g, const std::string& path, const char* what, const std::string& shown) {
    for (const std::string& folder : folders_above(path)) {
        const std::string why = foreign(folder);
        if (why.empty()) continue;
        const std::string text =
            std::string(what) + " " + shown + " refused: folder " + folder + " " + why + "; " + what_to_do(what);
        core::raise(core::call(g(kSettingError), core::os_text(text)));
    }
}

// The one line of a run folder that cannot be made: `why` of `folder`, and
// the option that names another place.
[[noreturn]] void cannot_make(const core::Scope& g, const char* what, const std::string& shown,
                              const std::string& folder, const std::string& why) {
    const char* option = std::string(what) == "Archive directory" ? "-archive_dir" : "-runinfo_dir";
    const std::string text = std::string(what) + " " + shown + " cannot be made: " + folder + " " + why + "; give " +
                             option + " a folder this account can write";
    core::raise(core::call(g(kSettingError), core::os_text(text)));
}

// The error of making or reaching `folder` (errno): a full disk is the run's
// out-of-room error, as any write's; any other is told in one line.
[[noreturn]] void folder_error(const core::Scope& g, const char* what, const std::string& shown,
                               const std::string& folder) {
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, core::os_text(folder).ptr());
        throw py::error_already_set();
    }
    cannot_make(g, what, shown, folder, std::string("(") + std::strerror(error) + ")");
}

// What `folder`, which is no folder, is: as the input files name it.
std::string no_folder(const core::Scope& g, const std::string& folder) {
    py::object kind = core::call(g(kUnfitFileKind), core::os_text(folder));
    return "is " + (kind.is_none() ? std::string("a file") : std::string(py::str(kind))) + ", not a folder";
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
    const bool as_root = ::geteuid() == 0;
    const std::string bytes = fs_bytes(g, core::call_method(core::getattr(g(kOs), kPath), kAbspath, path));
    const std::string shown_bytes = fs_bytes(g, shown);
    for (const std::string& folder : prefixes(bytes)) {
        // mkdir makes no folder through a link in its place; as root, each
        // folder is checked before a folder is made in it
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0) {
            if (errno != ENOENT) folder_error(g, what, shown_bytes, folder);
            if (!core::make_new_folder(folder) && errno != EEXIST) folder_error(g, what, shown_bytes, folder);
        }
        if (as_root) refuse_if_foreign(g, folder, what, shown_bytes);
        if (::stat(folder.c_str(), &st) != 0) folder_error(g, what, shown_bytes, folder);
        if (!S_ISDIR(st.st_mode)) cannot_make(g, what, shown_bytes, folder, no_folder(g, folder));
    }
}

}  // namespace tidyrig::tidyrig_main
