// For a run as root: the folders and files that another account controls.
#pragma once

#include <string>
#include <vector>

namespace tidyrig::core {

// "/", "/a", "/a/b", ... up to `path` (absolute).
std::vector<std::string> prefixes(const std::string& path);

// Why `path` (a folder, or a file) is one another account controls; empty
// when it is not: it, or its link, belongs to an account other than root
// (or, run through sudo, the invoking account, SUDO_UID), or every account,
// a group other than root's, or another account or group through a write
// grant of its access list may write to it, where it is no sticky folder.
std::string foreign(const std::string& path);

// "folder F " and `foreign`'s reason for the first folder F from the root
// down to `path` (absolute; links followed, and named where they lead
// elsewhere) that another account controls; empty when there is none.
std::string foreign_folder_above(const std::string& path);

// `foreign_folder_above(path)`, else "it " and `foreign(path)`'s reason for
// `path` itself (a file); empty when another account controls neither.
std::string foreign_path(const std::string& path);

}  // namespace tidyrig::core
