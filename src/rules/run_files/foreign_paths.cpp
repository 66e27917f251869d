// For a run as root: whether another account controls a folder (or the
// file) the run would write into or read its settings from: that account
// could swap it, or a folder above it, for a link of its choosing while the
// run goes on.
#include "tidyrig/rules/run_files/foreign_paths.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace tidyrig::core {
// "/", "/a", "/a/b", ... up to `path` (absolute).
std::vector<std::string> prefixes(const std::string& path) {
    std::vector<std::string> folders{"/"};
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        if (at > 0 && path[at - 1] != '/') folders.push_back(path.substr(0, at));
    if (path.size() > 1 && path.back() != '/') folders.push_back(path);
    return folders;
}

namespace {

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

// The invoking account of a run through sudo (SUDO_UID), if any.
std::optional<uid_t> sudo_uid() {
    const char* sudo = std::getenv("SUDO_UID");
    if (sudo == nullptr || *sudo < '0' || *sudo > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(sudo, &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return static_cast<uid_t>(uid);
}

// Whether a folder of `uid` counts as root's own: root's, or, run through
// sudo, the invoking account's (SUDO_UID): root already runs that account's
// code from its folders, so refusing them protects nothing.
bool roots_own(uid_t uid) {
    if (uid == 0) return true;
    const std::optional<uid_t> sudo = sudo_uid();
    return sudo && *sudo == uid;
}

// Whether `gid` is the private group of account `uid` by the group database:
// no other account lists it, none has it as its primary group, and `uid`
// belongs to it. Such a group is what umask 002 systems give each user.
bool private_group_of(gid_t gid, uid_t uid) {
    struct passwd entry{};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) return false;
    const std::string account = result->pw_name;
    bool member = result->pw_gid == gid;

    struct group group_entry{};
    struct group* group_result = nullptr;
    std::vector<char> group_buffer(65536);
    if (::getgrgid_r(gid, &group_entry, group_buffer.data(), group_buffer.size(), &group_result) != 0 ||
        group_result == nullptr)
        return false;
    for (char** name = group_result->gr_mem; *name != nullptr; ++name) {
        if (account != *name) return false;
        member = true;
    }
    if (!member) return false;

    // No other account has it as its primary group; the database is walked
    // whole, so an entry that cannot be read refuses.
    bool others = false;
    ::setpwent();
    for (;;) {
        struct passwd* other = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &other);
        if (error == ENOENT || (error == 0 && other == nullptr)) break;
        if (error != 0) {
            others = true;
            break;
        }
        if (other->pw_gid == gid && other->pw_uid != uid) {
            others = true;
            break;
        }
    }
    ::endpwent();
    return !others;
}

// Whether a group's write right counts as root's own: root's group (anyone
// in it can become root anyway), or, run through sudo, the invoking
// account's private group, whose only member is that account.
bool roots_own_group(gid_t gid) {
    if (gid == 0) return true;
    const std::optional<uid_t> sudo = sudo_uid();
    return sudo && private_group_of(gid, *sudo);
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
        if (tag == kGroup && !roots_own_group(static_cast<gid_t>(id)))
            grant = "group " + group_name(static_cast<gid_t>(id));
    }
    return mask_writes ? grant : std::string();
}

}  // namespace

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
    // a file has no sticky bit that would keep another account's write off
    const std::string not_sticky = S_ISDIR(st.st_mode) ? " and not sticky" : "";
    if ((st.st_mode & S_IWOTH) != 0 && !sticky)
        return "is writable by every account" + not_sticky + " (owner " + owner_name(st.st_uid) + ")";
    if ((st.st_mode & S_IWGRP) != 0 && !sticky && !roots_own_group(st.st_gid))
        return "is writable by group " + group_name(st.st_gid) + not_sticky + " (owner " + owner_name(st.st_uid) + ")";
    const std::string grant = sticky ? std::string() : acl_write_grant(folder);
    if (!grant.empty())
        return "is writable by " + grant + " through its access list and not sticky (owner " + owner_name(st.st_uid) +
               ")";
    return {};
}

std::string foreign_folder_above(const std::string& path) {
    for (const std::string& folder : folders_above(path)) {
        const std::string why = foreign(folder);
        if (!why.empty()) return "folder " + folder + " " + why;
    }
    return {};
}

std::string foreign_path(const std::string& path) {
    std::string why = foreign_folder_above(path);
    if (why.empty()) {
        why = foreign(path);
        if (!why.empty()) why = "it " + why;
    }
    return why;
}

}  // namespace tidyrig::core
