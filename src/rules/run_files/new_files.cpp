// The files and folders a run makes for itself. Python makes files with
// mode 0666 and folders with 0777, which a umask of 0000 (every job of some
// CI executors) leaves writable by every account; and Python's open follows
// a link another account put at the name.
#include "tidyrig/rules/run_files/new_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "home_api.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/os_text.hpp"
#include "tidyrig/core/scope.hpp"

namespace tidyrig::core {
namespace {

const Name kOpenNewFile{"open_new_file"}, kFunctools{"functools"}, kPartial{"partial"};
const Keywords kOpenerKeyword{"opener"}, kModeKeyword{"mode"};

}  // namespace

int open_new_file(const std::string& path, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode & static_cast<mode_t>(~S_IWOTH) & 07777U);
    } while (fd < 0 && errno == EINTR && PyErr_CheckSignals() == 0);
    if (fd >= 0) return fd;
    if (!PyErr_Occurred()) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, os_text(path).ptr());
    throw py::error_already_set();
}

py::object open_new_stream(py::handle open, py::handle path, const char* mode, mode_t permissions) {
    py::object opener = getattr(import(kHomeModule), kOpenNewFile);
    if (permissions != kNewFileMode)
        opener = call(getattr(import(kFunctools), kPartial), kModeKeyword, opener, py::int_(permissions));
    return call(open, kOpenerKeyword, path, py::str(mode), opener);
}

mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

mode_t new_file_bits() { return kNewFileMode & static_cast<mode_t>(~current_umask()) & static_cast<mode_t>(~S_IWOTH); }

mode_t no_wider_than(mode_t mode, const struct stat& source, gid_t gid) {
    if ((source.st_mode & S_IRGRP) == 0 || source.st_gid != gid) mode &= static_cast<mode_t>(~S_IRWXG);
    if ((source.st_mode & S_IROTH) == 0) mode &= static_cast<mode_t>(~S_IRWXO);
    return mode;
}

gid_t new_file_group(const std::string& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID) != 0) return st.st_gid;
    return ::getegid();
}

bool make_new_folder(const std::string& path) { return ::mkdir(path.c_str(), kNewFolderMode) == 0; }

}  // namespace tidyrig::core
