// The run archive (a deflated zip file in the archive directory) and the
// in-memory zip handed to the results service, both of the run-info
// directory.
#include <sys/stat.h>

#include <string>

#include "publishing/archive_mode.hpp"
#include "publishing/parts.hpp"
#include "run_files/folder_owners.hpp"
#include "run_files/stamped_names.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// Files are copied into a zip in pieces of this size.
constexpr Py_ssize_t kPieceBytes = 1 << 20;

const core::Name kZipfile{"zipfile"};
const core::Name kZipInfo{"ZipInfo"};
const core::Name kFromFile{"from_file"};
const core::Name kCompressType{"compress_type"};
const core::Name kStMode{"st_mode"};
const core::Name kWalk{"walk"};
const core::Name kSort{"sort"};
const core::Name kRelpath{"relpath"};
const core::Name kIslink{"islink"};
const core::Name kErrno{"errno"};
const core::Name kEloop{"ELOOP"};
const core::Name kToldOddEntries{"_told_odd_entries"};
const core::Name kStat{"stat"};
const core::Name kZipDeflated{"ZIP_DEFLATED"};
const core::Name kZipStored{"ZIP_STORED"};
const core::Name kZipFile{"ZipFile"};
const core::Name kBytesIO{"BytesIO"};
const core::Name kListdir{"listdir"};
const core::Name kAbspath{"abspath"};
const core::Name kSeek{"seek"};
const core::Name kLink{"link"};
const core::Name kFsencode{"fsencode"};
const core::Name kGenerateArchiveFile{"generate_archive_file"};
const core::Name kArchiveTimeFmt{"ARCHIVE_TIME_FMT"};
const core::Name kLocaltime{"localtime"};
const core::Name kTmYear{"tm_year"};
const core::Name kStMtime{"st_mtime"};
const core::Name kStrerror{"strerror"};
const core::Name kFilename{"filename"};
const core::Name kAppend{"append"};
const core::Name kHold{"hold"};
const core::Name kGiveBack{"give_back"};
const core::Name kRaiseHeld{"raise_held"};
const core::Keywords kZipFileKeywords{"compression", "strict_timestamps"};
const core::Keywords kStrictTimestampsKeyword{"strict_timestamps"};
const core::Keywords kOnerrorKeyword{"onerror"};

// The years a zip's timestamps hold; a file dated outside them is archived
// with the nearest time they hold.
constexpr long kFirstZipYear = 1980;
constexpr long kLastZipYear = 2107;

// Closes a file of a zip that an error leaves unfinished, dropping an
// error of that close: the zip is thrown away, and the error that ends the
// writing is the one that counts. (Once a file is complete, its guard is
// dismissed and it is closed plainly: an error there fails the zip.)
void close_quietly(py::handle obj) {
    try {
        core::call_method(obj, kClose);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
}

// The odd entries a run's zips leave out, rename or redate, each told once a
// run: the archive and the results zip walk the same tree.
class OddEntries {
public:
    OddEntries(const Scope& g, py::handle self) : g_(g) {
        told_ = core::getattr_or(self, kToldOddEntries, py::none());
        if (told_.is_none()) {
            told_ = py::set();
            core::setattr(self, kToldOddEntries, told_);
        }
    }

    void tell(const py::str& text) { tell_once(text, text); }

    // Tells `text` unless a text under `key` was told already this run.
    void tell_once(const py::str& key, const py::str& text) {
        if (core::check(PySet_Contains(told_.ptr(), key.ptr()))) return;
        core::check(PySet_Add(told_.ptr(), key.ptr()));
        core::call_method(g_(kLogger), kWarning, text);
    }

    // A file or folder that cannot be read (or looked at) is left out.
    void tell_unreadable(const py::str& shown, py::handle error) {
        tell(core::format("Not archived: %S cannot be read: %S", shown.ptr(), reason(error).ptr()));
    }

    void tell_unlistable(const py::str& shown, py::handle error) {
        tell(core::format("Not archived: the files in %S, as the folder cannot be listed: %S", shown.ptr(),
                          reason(error).ptr()));
    }

    // An entry dated outside the years a zip holds, stored at the nearest
    // time it holds: told once for the run, after the first zip's walk.
    void count_out_of_range(const py::str& shown) {
        if (out_of_range_ == 0) first_out_of_range_ = shown;
        ++out_of_range_;
    }

    void tell_out_of_range() {
        if (out_of_range_ == 0) return;
        py::str text =
            core::format("Dated before %ld or after %ld, so archived with the nearest time a zip can hold: %S",
                         kFirstZipYear, kLastZipYear, first_out_of_range_.ptr());
        if (out_of_range_ > 1) text = core::format("%S and %ld more", text.ptr(), out_of_range_ - 1);
        // the key is no text a warning of the run can have
        tell_once(py::str("\n<dated outside the zip years>"), text);
    }

private:
    // The system's words for an error (its full text repeats the path).
    static py::str reason(py::handle error) {
        py::object words = core::getattr_or(error, kStrerror, py::none());
        return core::truthy(words) ? py::str(words) : py::str(error);
    }

    const Scope& g_;
    py::object told_;
    long out_of_range_ = 0;
    py::str first_out_of_range_;
};

// Whether a file's modification time falls outside the years a zip holds,
// read as the zip reads it (local time).
bool dated_outside_zip(const Scope& g, py::handle stat_result) {
    py::object local = core::call_method(g(kTime), kLocaltime, core::getattr(stat_result, kStMtime));
    const long year = core::to_long(core::getattr(local, kTmYear));
    return year < kFirstZipYear || year > kLastZipYear;
}

// Adds the entries of one zip. File contents go through the token masker on
// their way in, so no long token the run knows reaches an archive in clear;
// without one they are copied byte for byte.
class ZipWriter {
public:
    ZipWriter(const Scope& g, py::object zf, py::object compression, const core::SecretValues& tokens, OddEntries& odd)
        : g_(g), zf_(std::move(zf)), compression_(std::move(compression)), tokens_(tokens), odd_(odd) {}

    // Adds a folder's own entry; one that cannot be looked at is left out
    // and told.
    void add_directory(py::handle path, const py::str& arcname) {
        try {
            py::object status = core::call_method(g_(kOs), kStat, path);
            if (dated_outside_zip(g_, status)) odd_.count_out_of_range(arcname);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            const core::Handling handling(e);
            odd_.tell_unreadable(arcname, e.value());
            return;
        }
        core::call_method(zf_, kWrite, path, arcname);
    }

    // Adds a file whose status (links followed) is `status`; one that cannot
    // be opened is left out and told. An error while it is copied fails the
    // zip.
    void add_file(py::handle path, const py::str& arcname, py::handle status) {
        py::object info, src;
        try {
            info = core::call_method(core::getattr(core::import(kZipfile), kZipInfo), kFromFile,
                                     kStrictTimestampsKeyword, path, arcname, py::bool_(false));
            src = core::call(g_(kOpen), path, py::str("rb"));
            if (dated_outside_zip(g_, status)) odd_.count_out_of_range(arcname);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            const core::Handling handling(e);
            if (src) close_quietly(src);
            odd_.tell_unreadable(arcname, e.value());
            return;
        }
        core::setattr(info, kCompressType, compression_);
        auto src_guard = core::on_scope_exit([&] { close_quietly(src); });
        py::object dest = core::call_method(zf_, kOpen, info, py::str("w"));
        auto dest_guard = core::on_scope_exit([&] { close_quietly(dest); });
        py::object read = core::getattr(src, kRead), write = core::getattr(dest, kWrite);
        const py::int_ piece_bytes(kPieceBytes);
        core::StreamMasker masker(tokens_);
        std::string out;
        while (true) {
            py::object piece = core::call(read, piece_bytes);
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(piece.ptr(), &data, &size) != 0) throw py::error_already_set();
            if (size == 0) break;
            if (tokens_.empty()) {
                core::call(write, piece);
                continue;
            }
            masker.feed(std::string_view(data, static_cast<std::size_t>(size)), out);
            if (!out.empty()) core::call(write, py::bytes(out));
            out.clear();
        }
        masker.finish(out);
        if (!out.empty()) core::call(write, py::bytes(out));
        // the entry's close writes its tail
        dest_guard.dismiss();
        core::call_method(dest, kClose);
        src_guard.dismiss();
        core::call_method(src, kClose);
    }

private:
    const Scope& g_;
    py::object zf_;
    py::object compression_;
    const core::SecretValues& tokens_;
    OddEntries& odd_;
};

// What goes into each zip, walking the run-info directory top down (in name
// order, so that archives of equal trees are equal).
enum class Contents {
    // Subdirectories as entries of their own, and regular files (a link to
    // one counts as that file); anything else is left out.
    kArchive,
    // Files only; special files (sockets, FIFOs, devices) are left out, as
    // reading a FIFO would block.
    kResults,
};

bool is_special(py::handle stat_result) {
    const auto mode = core::getattr(stat_result, kStMode).cast<unsigned long>();
    return S_ISSOCK(mode) || S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

bool is_regular(py::handle stat_result) { return S_ISREG(core::getattr(stat_result, kStMode).cast<unsigned long>()); }

// Why an entry's name differs from the file's.
enum class Escaped { kNo, kNotUtf8, kBackslash };

bool is_hex_digit(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A name as a zip can hold it, one entry for one name: a byte that is not
// UTF-8 (kept by the walk as a surrogate escape) is written as \xNN, and a
// backslash that would read as the start of such an escape (followed by "x"
// and two hex digits) as \x5c, so that no two names meet in one entry.
// Any other name is kept as it is. Sets `escaped` to why it changed.
py::str zip_name(py::handle name, Escaped& escaped) {
    escaped = Escaped::kNo;
    PyObject* text = name.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t i) { return i < length ? PyUnicode_READ(kind, data, i) : Py_UCS4{0}; };
    std::u32string out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = at(i);
        if (c == '\\' && at(i + 1) == 'x' && is_hex_digit(at(i + 2)) && is_hex_digit(at(i + 3))) {
            out += U"\\x5c";
            changed = true;
            if (escaped == Escaped::kNo) escaped = Escaped::kBackslash;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            static const char kHex[] = "0123456789abcdef";
            out += U"\\x";
            out += static_cast<char32_t>(kHex[(c >> 4) & 0xF]);
            out += static_cast<char32_t>(kHex[c & 0xF]);
            changed = true;
            escaped = Escaped::kNotUtf8;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // only the walk's escapes stand for bytes: another lone
            // surrogate fails as its encoding does
            core::checked(PyUnicode_AsUTF8String(text));
        } else {
            out += static_cast<char32_t>(c);
        }
    }
    if (!changed) return py::reinterpret_borrow<py::str>(name);
    const py::object made =
        core::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    return py::reinterpret_borrow<py::str>(made);
}

// The status of the file `full` names, links followed; none for a link that
// leads nowhere or into a loop, or a file that cannot be looked at, each
// told under `shown`.
py::object followed_status(const Scope& g, OddEntries& odd, py::handle full, const py::str& shown) {
    py::object os = g(kOs);
    try {
        return core::call_method(os, kStat, full);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        const core::Handling handling(e);
        if (!core::truthy(core::call_method(core::getattr(os, kPath), kIslink, full))) {
            odd.tell_unreadable(shown, e.value());
            return none();
        }
        const bool loop = core::getattr(e.value(), kErrno).equal(core::getattr(core::import(kErrno), kEloop));
        odd.tell(core::format(
            loop ? "Not archived: %S is a link loop" : "Not archived: %S is a link that leads nowhere", shown.ptr()));
        return none();
    }
}

// The entry name of the folder an error of the walk names (the run-info
// directory itself: none, as the caller has looked at it already).
py::object failed_folder_name(const Scope& g, py::handle root, py::handle error) {
    py::object path = core::getattr(g(kOs), kPath);
    py::object folder = core::getattr_or(error, kFilename, py::none());
    if (folder.is_none()) return none();
    py::str relative = core::call_method(path, kRelpath, folder, root);
    if (relative.equal(py::str("."))) return none();
    Escaped escaped = Escaped::kNo;
    return zip_name(relative, escaped);
}

void add_tree(const Scope& g, OddEntries& odd, ZipWriter& writer, py::handle root, Contents contents) {
    py::object os = g(kOs);
    py::object path = core::getattr(os, kPath);
    py::object join = core::getattr(path, kJoin);
    const bool archive = contents == Contents::kArchive;
    // The folders the walk cannot list, as it meets them.
    py::list unlisted;
    auto tell_unlisted = [&] {
        for (py::handle error : unlisted) {
            py::object shown = failed_folder_name(g, root, error);
            if (!shown.is_none()) odd.tell_unlistable(py::str(shown), error);
        }
        core::check(PySequence_DelSlice(unlisted.ptr(), 0, PY_SSIZE_T_MAX));
    };
    for (py::handle step : core::call_method(os, kWalk, kOnerrorKeyword, root, core::getattr(unlisted, kAppend))) {
        tell_unlisted();
        auto [dirpath, dirnames, filenames] = core::unpack<3>(step);
        core::call_method(dirnames, kSort);
        core::call_method(filenames, kSort);
        py::str relative = core::call_method(path, kRelpath, dirpath, root);
        const bool top = relative.equal(py::str("."));
        auto entry_name = [&](py::handle name) -> py::str {
            Escaped escaped = Escaped::kNo;
            return zip_name(top ? py::str(name) : py::str(core::call(join, relative, name)), escaped);
        };
        // An entry whose own name is escaped is told; the entries below such
        // a folder follow its escaped name unsaid.
        auto tell_if_escaped = [&](py::handle name, const py::str& shown) {
            Escaped escaped = Escaped::kNo;
            zip_name(name, escaped);
            if (escaped == Escaped::kNotUtf8)
                odd.tell(core::format("Archived under an escaped name, as its name is not UTF-8: %S", shown.ptr()));
            else if (escaped == Escaped::kBackslash)
                odd.tell(core::format(
                    "Archived under an escaped name, as a backslash in its name would read as an escape: %S",
                    shown.ptr()));
        };
        if (archive) {
            for (py::handle name : dirnames) {
                py::str shown = entry_name(name);
                writer.add_directory(core::call(join, dirpath, name), shown);
                tell_if_escaped(name, shown);
            }
        }
        for (py::handle name : filenames) {
            py::object full = core::call(join, dirpath, name);
            py::str shown = entry_name(name);
            py::object status = followed_status(g, odd, full, shown);
            if (status.is_none() || (archive ? !is_regular(status) : is_special(status))) continue;
            writer.add_file(full, shown, status);
            tell_if_escaped(name, shown);
        }
    }
    tell_unlisted();
    odd.tell_out_of_range();
}

py::object zip_constant(const core::Name& name) { return core::getattr(core::import(kZipfile), name); }

// Gives the complete archive at `temporary` the name `path`, raising
// FileExistsError when another archive has it: a hard link where the file
// system has them; where it has not (vfat, many network shares), an empty
// file made exclusively holds the name and the archive is renamed onto it.
void place_archive(const Scope& g, py::handle os, py::handle temporary, py::handle path) {
    try {
        core::call_method(os, kLink, temporary, path);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || e.matches(PyExc_FileExistsError)) throw;
    }
    core::call_method(core::call(g(kOpen), path, py::str("x")), kClose);
    auto remove_reserved =
        core::on_scope_exit([&] { core::remove_quietly(os, kRemove, path, core::Dropped::ordinary_error); });
    core::call_method(os, kReplace, temporary, path);
    remove_reserved.dismiss();
}

// Gives the complete archive at `temporary` the mode of `archive_mode`.
void narrow_archive(const Scope& g, py::handle temporary, py::handle runinfo) {
    const std::string path = py::bytes(core::call_method(g(kOs), kFsencode, temporary));
    const std::string folder = py::bytes(core::call_method(g(kOs), kFsencode, runinfo));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), archive_mode(folder, st.st_gid)) != 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, temporary.ptr());
        throw py::error_already_set();
    }
}

// Writes the archive under a temporary name in its folder and gives it its
// own name when it is complete: no partial archive is ever seen under an
// archive's name (where there are no hard links, an empty file holds the
// name for the moment of the rename), none is left behind on any error or interrupt, and an
// archive that exists is never replaced. Runs archiving in the same
// microsecond each take a name of their own, the later ones those of the
// microseconds after it.
py::object write_archive(const Scope& g, py::handle self, py::handle runinfo, py::handle folder, py::handle time) {
    py::object os = g(kOs);
    try {
        py::object temporary, stream, zf;
        // On every way out (a C++ error included) the temporary name goes;
        // once linked, the archive's own name holds it.
        auto remove_temporary = core::on_scope_exit([&] {
            if (temporary) core::remove_quietly(os, kRemove, temporary, core::Dropped::ordinary_error);
        });
        auto close_stream = core::on_scope_exit([&] {
            if (stream) close_quietly(stream);
        });
        auto close_partial = core::on_scope_exit([&] {
            if (zf) close_quietly(zf);
        });
        // as root, refused where another account made a folder of it
        make_run_folders(g, folder, kArchiveDirectory, core::getattr(self, kArchiveDir));
        core::call_method(os, kListdir, runinfo);  // a run-info directory that is missing is an error
        py::object zip_file = g(kZipFile), deflated = zip_constant(kZipDeflated);
        temporary = take_stamped_name(g, folder, time, ".zip.part", "temporary archive name", [&](py::handle path) {
            // root's alone while it is written: its mode is known once its
            // files are
            stream = core::open_new_stream(g(kOpen), path, "wb", S_IRUSR | S_IWUSR);
            zf = core::call(zip_file, kZipFileKeywords, stream, py::str("w"), deflated, py::bool_(false));
        });
        const core::SecretValues tokens = run_tokens(g, self);
        OddEntries odd(g, self);
        ZipWriter writer(g, zf, deflated, tokens, odd);
        add_tree(g, odd, writer, runinfo, Contents::kArchive);
        close_partial.dismiss();
        core::call_method(zf, kClose);
        close_stream.dismiss();
        core::call_method(stream, kClose);
        narrow_archive(g, temporary, runinfo);
        py::object archive = take_stamped_name(g, folder, time, ".zip", "archive name",
                                               [&](py::handle path) { place_archive(g, os, temporary, path); });
        return core::call_method(core::getattr(os, kPath), kAbspath, archive);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        core::call_method(g(kLogger), kError, core::format("Failed to create archive file: %S", e.value().ptr()));
        return none();
    }
}

}  // namespace

py::object ensure_archive_name(py::handle self) {
    py::object name = core::getattr_or(self, kArchiveName, py::none());
    if (!core::truthy(name)) {
        // Once begun, the archive is finished: the first Control-C or
        // SIGTERM meanwhile is raised once it has its name, a second one
        // cuts it (and no partial file is left).
        py::object held = core::call(core::import_from("vantu.tidyrig.held_interrupts", "FirstInterruptHeld"));
        core::call_method(held, kHold);
        {
            const auto giving_back = core::on_scope_exit([&] { core::call_method(held, kGiveBack); });
            name = core::call_method(self, kGenerateArchiveFile);
            core::setattr(self, kArchiveName, name);
        }
        core::call_method(held, kRaiseHeld);
    }
    return name;
}

void add_archive_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["get_results_zipfile_content"] = core::method(
        {mod, "TidyrigMain.get_results_zipfile_content", "self",
         "The run-info directory's files as an uncompressed zip, in bytes (None without a run-info directory)."},
        [g](py::handle self) -> py::object {
            py::object runinfo = core::getattr(self, kRuninfoDir);
            if (core::truthy(core::getattr(self, kNoLogdir)) || !core::truthy(runinfo)) return none();
            py::object buffer = core::call(g(kBytesIO));
            py::object zip_file = g(kZipFile);
            py::object zf = core::call(zip_file, kZipFileKeywords, buffer, py::str("w"), zip_constant(kZipStored),
                                       py::bool_(false));
            const core::SecretValues tokens = run_tokens(g, self);
            OddEntries odd(g, self);
            ZipWriter writer(g, zf, zip_constant(kZipStored), tokens, odd);
            add_tree(g, odd, writer, runinfo, Contents::kResults);
            core::call_method(zf, kClose);
            core::call_method(buffer, kSeek, py::int_(0));
            return core::call_method(buffer, kRead);
        });
    ns["generate_archive_file"] = core::method(
        {mod, "TidyrigMain.generate_archive_file", "self",
         "Zips the run-info directory into the archive directory; returns the archive's path, or None."},
        [g](py::handle self) -> py::object {
            py::object runinfo = core::getattr(self, kRuninfoDir), archive_dir = core::getattr(self, kArchiveDir);
            if (core::truthy(core::getattr(self, kNoLogdir)) || !core::truthy(runinfo) || !core::truthy(archive_dir))
                return none();
            py::object folder = archive_dir;
            if (!core::truthy(core::getattr(self, kNoArchiveSubdir))) {
                py::object join = core::getattr(core::getattr(g(kOs), kPath), kJoin);
                folder = core::call(join, folder, core::call(g(kGetTime), g(kArchiveTimeFmt)));
            }
            // the archive's name: this time in DEFAULT_DIR_FORMAT, or a
            // microsecond after it when another run's archive has that name
            return write_archive(g, self, runinfo, folder, core::call(g(kGetTime)));
        });
}

}  // namespace tidyrig::tidyrig_main::publishing
