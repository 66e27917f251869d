// The files and folders a run makes for itself: never writable by every
// account, whatever the umask (the group's bits follow it), and a file
// never made through a link or a name that exists.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include <pybind11/pybind11.h>

namespace tidyrig::core {

// The modes a run's new files and folders are made with, before the umask.
constexpr mode_t kNewFileMode = 0664;
constexpr mode_t kNewFolderMode = 0775;

// The process's umask, as the kernel shows it (reading it by umask() would
// change it for a moment under every other thread). Linux before 4.7 does
// not show it: there 022, the usual umask, is taken.
mode_t current_umask();

// The permission bits a run's new file gets under the current umask.
mode_t new_file_bits();

// `mode`, for a file of group `gid` that holds what the file `source`
// holds, narrowed so that no account reads it that cannot read `source`:
// the group's bits go where `source` is not readable by its group or by
// another group, every account's where it is not readable by every account.
mode_t no_wider_than(mode_t mode, const struct stat& source, gid_t gid);

// The group a new file in the folder `folder` (bytes) gets: the folder's
// where it passes its group on (set-group-ID), else the process's.
gid_t new_file_group(const std::string& folder);

// Opens `path` (the file name's bytes) as a new file with `flags` (O_WRONLY,
// O_APPEND, ...): created exclusively and never through a link
// (O_CREAT|O_EXCL|O_NOFOLLOW, close-on-exec), with `mode` less every
// account's write bit. Returns the descriptor; the Python error (an OSError
// naming the path, FileExistsError for any name that is there) is thrown.
int open_new_file(const std::string& path, int flags, mode_t mode = kNewFileMode);

// `open(path, mode, opener=...)` through the caller's `open` (a module's
// global, which its tests may replace): the file made by `open_new_file`
// with `permissions`, through the home's `open_new_file` (the opener Python
// code passes to `open` for the same).
pybind11::object open_new_stream(pybind11::handle open, pybind11::handle path, const char* mode,
                                 mode_t permissions = kNewFileMode);

// Makes the folder `path` (bytes) with `kNewFolderMode` (mkdir never
// follows a link in its place); false with errno set when it cannot.
bool make_new_folder(const std::string& path);

}  // namespace tidyrig::core
