// The run's secret values, one set for the whole process (kept by the core's
// home, so every module reads the same, and a forked child inherits them),
// and the masking of a line the tool writes: the one a log line gets, for
// text that reaches the screen by other ways (what a clean worker prints).
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "tidyrig/rules/secrets/mask.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// Replaces the process's set of the run's secret values.
void set_run_secrets(SecretValues values);

// `text` as any line the tool writes shows it: every one of `values` and the
// password of every URL masked; `text` itself when nothing is.
py::str masked_line(py::handle text, const SecretValues& values);

// `text` with the run's secret values (the last set) and the passwords of
// URLs masked, as a log line of the run is.
py::str mask_run_secrets(py::handle text);

// Puts, in place of this process's `sys.stdout` and `sys.stderr`, streams
// that write what they are given through `mask_run_secrets`, a line at a
// time (a line's end, a flush or a close writes what came before it); every
// other member is the stream's own. Streams that mask already are kept.
// For a forked child of the tool: whatever it prints through Python (an
// exit text, the error of a thread, a warning) is masked; a child process
// writing to the descriptors is not. `module` names the streams' class.
void mask_printed_output(const std::string& module);

// The process's `sys.stdout` and `sys.stderr` as they were.
struct OutputStreams {
    py::object stdout_stream;
    py::object stderr_stream;
};
// For the tool's own process, before any plug-in is imported: `sys.stdout`
// and `sys.stderr` replaced by text streams over binary ones that write
// through `mask_run_secrets` a line at a time, so that what Python code
// writes, through a handler that took the stream early, the text layer or
// `.buffer`, in this process or a forked child, is masked. Encoding, error
// handling, line buffering, the descriptor and `isatty` stay the original
// stream's; a stream without a binary layer gets the text masking of
// `mask_printed_output`. Gives back the streams as they were.
OutputStreams mask_output_from_start(const std::string& module);
// Puts back the streams `mask_output_from_start` replaced, after a flush.
void restore_output(const OutputStreams& before);

}  // namespace tidyrig::core
