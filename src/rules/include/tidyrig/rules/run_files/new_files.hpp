// The files and folders a run makes for itself: never writable by every
// account, whatever the umask (the group's bits follow it), and a file
// never made through a link or a name that exists.
#pragma once

#include <sys/types.h>

#include <string>

#include <pybind11/pybind11.h>

namespace tidyrig::core {

// The modes a run's new files and folders are made with, before the umask.
constexpr mode_t kNewFileMode = 0664;
constexpr mode_t kNewFolderMode = 0775;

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
