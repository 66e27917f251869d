// The core's home module: the one Python type of C++-bodied functions and the
// one of their coroutines, and the entry points that make their objects; and
// the core's masking and one-line rules for Python code.
#pragma once

#include "home_api.hpp"

namespace tidyrig::core {

// The types, made ready on first use (Python error thrown if that fails).
PyTypeObject* function_type();
PyTypeObject* coroutine_type();

// The entry points of HomeApi (see there).
PyObject* new_function(FunctionRecord* rec, vectorcallfunc call);
PyObject* new_coroutine(const char* qualname, void* step, RunStep run, DropStep drop);
std::shared_ptr<const SecretValues> run_secrets();
void set_run_secrets(std::shared_ptr<const SecretValues> values);

// The module's `looks_secret` and `mask_url_passwords` (the core's rules).
void add_masking_rules(py::module_ m);
// The module's `one_line` (the core's rule for a peer's text in a line).
void add_one_line_rule(py::module_ m);

// The module's `login_name`, `open_new_file` and `NEW_FOLDER_MODE` (the
// core's rules for the run's user and its own files).
void add_run_rules(py::module_ m);

// The module's `is_success_status`, `read_bounded_body`,
// `final_answer_session`, `upload_bound` and `MAX_ANSWER_BYTES` (the core's
// rules for HTTP answers and uploads).
void add_http_rules(py::module_ m);

}  // namespace tidyrig::core
