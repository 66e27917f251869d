// The archive holds the run-info directory's files as given, the copies of
// a testbed with its device passwords included: an account that may not
// read one of them may not read the archive either.
#include "publishing/archive_mode.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "tidyrig/rules/run_files/new_files.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// Narrows `mode` by every file under the open folder `folder` (consumed).
void narrow_by_folder(int folder, gid_t archive_gid, mode_t& mode) {
    const auto close_dir = [](DIR* d) { ::closedir(d); };
    const std::unique_ptr<DIR, decltype(close_dir)> dir(::fdopendir(folder), close_dir);
    if (!dir) {
        ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        // links are followed, as the archive follows them
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, 0) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) narrow_by_folder(sub, archive_gid, mode);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        mode = core::no_wider_than(mode, st, archive_gid);
    }
}

}  // namespace

mode_t archive_mode(const std::string& runinfo, gid_t archive_gid) {
    mode_t mode = core::new_file_bits();
    const int folder = ::open(runinfo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) narrow_by_folder(folder, archive_gid, mode);
    return mode;
}

}  // namespace tidyrig::tidyrig_main::publishing
