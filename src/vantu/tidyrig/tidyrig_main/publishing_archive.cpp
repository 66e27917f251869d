// The run archive (a deflated zip file in the archive directory) and the
// in-memory zip handed to the results service, both of the run-info
// directory.
#include <sys/stat.h>

#include <string>

#include "publishing_parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// Files are copied into a zip in pieces of this size.
constexpr Py_ssize_t kPieceBytes = 1 << 20;

py::object none() { return py::none(); }

// Calls `close()` on a host object when the scope ends before `close` was
// called, as a `with` block does on an error. An error of that close is
// dropped: the first error is the one that counts.
class CloseOnError {
public:
    explicit CloseOnError(py::object obj) : obj_(std::move(obj)) {}
    ~CloseOnError() {
        if (!obj_) return;
        try {
            obj_.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
    CloseOnError(const CloseOnError&) = delete;
    CloseOnError& operator=(const CloseOnError&) = delete;
    void close() {
        py::object obj = std::move(obj_);
        obj.attr("close")();
    }

private:
    py::object obj_;
};

// Adds the entries of one zip. File contents go through the token masker on
// their way in, so no token the run knows reaches an archive in clear.
class ZipWriter {
public:
    ZipWriter(const Scope& g, py::object zf, py::object compression, const core::SecretValues& tokens)
        : g_(g), zf_(std::move(zf)), compression_(std::move(compression)), tokens_(tokens) {}

    void add_directory(py::handle path, py::handle arcname) { zf_.attr("write")(path, arcname); }

    void add_file(py::handle path, py::handle arcname) {
        py::object info = core::import("zipfile").attr("ZipInfo").attr("from_file")(path, arcname);
        info.attr("compress_type") = compression_;
        py::object src = g_("open")(path, "rb");
        CloseOnError src_guard(src);
        py::object dest = zf_.attr("open")(info, "w");
        CloseOnError dest_guard(dest);
        py::object read = src.attr("read"), write = dest.attr("write");
        core::StreamMasker masker(tokens_);
        std::string out;
        while (true) {
            py::object piece = read(kPieceBytes);
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(piece.ptr(), &data, &size) != 0) throw py::error_already_set();
            if (size == 0) break;
            if (tokens_.empty()) {
                write(piece);
                continue;
            }
            masker.feed(std::string_view(data, static_cast<std::size_t>(size)), out);
            if (!out.empty()) write(py::bytes(out));
            out.clear();
        }
        masker.finish(out);
        if (!out.empty()) write(py::bytes(out));
        dest_guard.close();
        src_guard.close();
    }

private:
    const Scope& g_;
    py::object zf_;
    py::object compression_;
    const core::SecretValues& tokens_;
};

// What goes into each zip, walking the run-info directory top down (in name
// order, so that archives of equal trees are equal).
enum class Contents {
    // Subdirectories as entries of their own, and regular files (a link to
    // one counts as that file); anything else is left out.
    kArchive,
    // Files only; special files (sockets, FIFOs, devices) are left out, as
    // reading a FIFO would block. A link that points nowhere is an error.
    kResults,
};

bool is_special(py::handle stat_result) {
    const auto mode = stat_result.attr("st_mode").cast<unsigned long>();
    return S_ISSOCK(mode) || S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

void add_tree(const Scope& g, ZipWriter& writer, py::handle root, Contents contents) {
    py::object os = g("os");
    py::object path = os.attr("path");
    py::object join = path.attr("join");
    for (py::handle step : os.attr("walk")(root)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
        py::object dirpath = entry[0], dirnames = entry[1], filenames = entry[2];
        dirnames.attr("sort")();
        filenames.attr("sort")();
        py::str relative = path.attr("relpath")(dirpath, root);
        const bool top = relative.equal(py::str("."));
        auto arcname = [&](py::handle name) -> py::object { return top ? py::str(name) : join(relative, name); };
        if (contents == Contents::kArchive) {
            for (py::handle name : dirnames) writer.add_directory(join(dirpath, name), arcname(name));
        }
        for (py::handle name : filenames) {
            py::object full = join(dirpath, name);
            if (contents == Contents::kArchive) {
                if (!core::truthy(path.attr("isfile")(full))) continue;
            } else if (is_special(os.attr("stat")(full))) {
                continue;
            }
            writer.add_file(full, arcname(name));
        }
    }
}

py::object zip_constant(const char* name) { return core::import("zipfile").attr(name); }

// Writes the archive under a temporary name in its folder and renames it
// when it is complete: no partial archive is ever seen under the real name,
// and none is left behind on any error or interrupt.
py::object write_archive(const Scope& g, py::handle self, py::handle runinfo, py::str final_path) {
    py::object os = g("os");
    py::str temporary = format("{}.part", final_path);
    bool created = false;
    py::object zf;
    try {
        os.attr("makedirs")(os.attr("path").attr("dirname")(final_path), py::arg("exist_ok") = true);
        os.attr("listdir")(runinfo);  // a run-info directory that is missing is an error
        zf = g("ZipFile")(temporary, "x", py::arg("compression") = zip_constant("ZIP_DEFLATED"));
        created = true;
        const core::SecretValues tokens = run_tokens(g, self);
        ZipWriter writer(g, zf, zip_constant("ZIP_DEFLATED"), tokens);
        add_tree(g, writer, runinfo, Contents::kArchive);
        zf.attr("close")();
        os.attr("replace")(temporary, final_path);
        return os.attr("path").attr("abspath")(final_path);
    } catch (py::error_already_set& e) {
        if (created) {
            try {
                zf.attr("close")();
            } catch (py::error_already_set&) {
            }
            try {
                os.attr("remove")(temporary);
            } catch (py::error_already_set&) {
            }
        }
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        g("logger").attr("info")(format("Failed to create archive file: {}", e.value()));
        return none();
    }
}

}  // namespace

py::object ensure_archive_name(py::handle self) {
    py::object name = core::getattr_or(self, "archive_name", py::none());
    if (!core::truthy(name)) {
        name = self.attr("generate_archive_file")();
        self.attr("archive_name") = name;
    }
    return name;
}

void add_archive_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["get_results_zipfile_content"] = core::method(
        {mod, "TidyrigMain.get_results_zipfile_content", "self",
         "The run-info directory's files as an uncompressed zip, in bytes (None without a run-info directory)."},
        [g](const core::Args& a) -> py::object {
            py::object self = a["self"];
            py::object runinfo = self.attr("runinfo_dir");
            if (core::truthy(self.attr("no_logdir")) || !core::truthy(runinfo)) return none();
            py::object buffer = g("BytesIO")();
            py::object zf = g("ZipFile")(buffer, "w", py::arg("compression") = zip_constant("ZIP_STORED"));
            const core::SecretValues tokens = run_tokens(g, self);
            ZipWriter writer(g, zf, zip_constant("ZIP_STORED"), tokens);
            add_tree(g, writer, runinfo, Contents::kResults);
            zf.attr("close")();
            buffer.attr("seek")(0);
            return buffer.attr("read")();
        });
    ns["generate_archive_file"] = core::method(
        {mod, "TidyrigMain.generate_archive_file", "self",
         "Zips the run-info directory into the archive directory; returns the archive's path, or None."},
        [g](const core::Args& a) -> py::object {
            py::object self = a["self"];
            py::object runinfo = self.attr("runinfo_dir"), archive_dir = self.attr("archive_dir");
            if (core::truthy(self.attr("no_logdir")) || !core::truthy(runinfo) || !core::truthy(archive_dir))
                return none();
            py::object join = g("os").attr("path").attr("join");
            py::object base = archive_dir;
            if (!core::truthy(self.attr("no_archive_subdir"))) base = join(base, g("get_time")(g("ARCHIVE_TIME_FMT")));
            base = join(base, g("get_time")(g("DEFAULT_DIR_FORMAT")));
            return write_archive(g, self, runinfo, format("{}.zip", base));
        });
}

}  // namespace tidyrig::tidyrig_main::publishing
