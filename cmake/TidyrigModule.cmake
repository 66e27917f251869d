# One function declares every extension module (the deliverables and the
# core's home, src/core/home), so that flags cannot drift.
#
#   tidyrig_add_module(<name> PACKAGE <dotted.package> SOURCE_DIR <dir> [SHARED_SOURCES <file>...])
#
# Sources are the .cpp files of SOURCE_DIR and its subfolders, and the SHARED_SOURCES: files
# that more than one module builds (no part of the core), or the rules the home offers. The module is installed into the
# package's folder; with TIDYRIG_INPLACE_DIR set it is also written there, so
# a development tree can be imported without installing.
function(tidyrig_add_module name)
  cmake_parse_arguments(ARG "" "PACKAGE;SOURCE_DIR" "SHARED_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "module ${name}: no sources in ${ARG_SOURCE_DIR}")
  endif()
  pybind11_add_module(${name} MODULE ${sources} ${ARG_SHARED_SOURCES})
  # The module's own folder, then the package's (headers shared by modules).
  target_include_directories(${name} PRIVATE "${ARG_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/src/vantu/tidyrig")
  target_link_libraries(${name} PRIVATE tidyrig_rules)
  tidyrig_exit_guarded(${name})
  # Every module compiles with the same flags: the first one's precompiled
  # header serves them all. No per-module definition (CMake's <name>_EXPORTS,
  # which nothing reads) may tell them apart.
  set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  get_property(first_module GLOBAL PROPERTY tidyrig_first_module)
  if(first_module)
    target_precompile_headers(${name} REUSE_FROM ${first_module})
  else()
    set_property(GLOBAL PROPERTY tidyrig_first_module ${name})
    tidyrig_precompiled(${name} <tidyrig/rules.hpp>)
  endif()
  # the home's two types share their slot functions' names
  if(NOT name STREQUAL "_core")
    tidyrig_unity(${name})
  endif()
  tidyrig_warnings(${name})
  string(REPLACE "." "/" package_dir "${ARG_PACKAGE}")
  if(TIDYRIG_INPLACE_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TIDYRIG_INPLACE_DIR}/${package_dir}")
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION "${package_dir}")
endfunction()

# Warnings and checks of every target of ours: modules, the core libraries
# and the core's unit tests. Python and pybind11 headers come through imported
# targets, whose include folders CMake marks as system ones, so their own
# warnings stay out of ours.
function(tidyrig_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wsign-conversion -Wpedantic -Wshadow)
  if(TIDYRIG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The targets whose code runs C++ bodies in the interpreter (the core, every
# module, and the core's unit tests, which link the core) route two calls of
# Python's C API through the core's exit guard (core/exit_guard.hpp), so that
# a daemon thread Python ends at exit is parked before a destructor touches the
# dying interpreter: every deallocation, and the GIL check of pybind11's
# reference-counting assertions (compiled in Debug builds, sanitizer ones
# included, and left on). Whole targets, never some of their files: pybind11's
# inline functions must read alike in every file linked together.
function(tidyrig_exit_guarded target)
  target_compile_definitions(${target} PRIVATE _Py_Dealloc=tidyrig_core_dealloc
                                               PyGILState_Check=tidyrig_core_gil_check)
endfunction()

# pybind11's header, the standard headers every file uses and the core's
# (with the rules' where a target is given them), parsed once for the core,
# once for the rules and once for the modules instead of once for each file:
# a good part of what each file costs to compile.
function(tidyrig_precompiled target)
  target_precompile_headers(${target} PRIVATE <pybind11/pybind11.h> <functional> <memory> <optional> <string>
                            <string_view> <utility> <vector> <tidyrig/core.hpp> ${ARGN})
endfunction()

# Unity builds: a target's sources are compiled a few at a time as one unit,
# so that the templates of pybind11 and the core that they share are
# instantiated and optimised once for them, not once a file (CI builds the
# package once for each tested Python). File-scope names of two files of a
# target (an anonymous namespace's kDoc, a Name of its own) must then differ:
# a file whose names clash with another's is compiled alone, listed in
# tidyrig_compiled_alone.
function(tidyrig_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${TIDYRIG_UNITY} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

function(tidyrig_compiled_alone)
  set_source_files_properties(${ARGN} DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
