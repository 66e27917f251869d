// Everything a deliverable module needs from the core's machinery; the
// tool's rules are in tidyrig/rules.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include "tidyrig/core/ascii_text.hpp"
#include "tidyrig/core/attributes.hpp"
#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/deep_copy.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/listing.hpp"
#include "tidyrig/core/module.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/numbers.hpp"
#include "tidyrig/core/option_rows.hpp"
#include "tidyrig/core/os_text.hpp"
#include "tidyrig/core/recursion_guard.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/scope_guard.hpp"
#include "tidyrig/core/set_item.hpp"
#include "tidyrig/core/signature.hpp"
#include "tidyrig/core/super.hpp"
#include "tidyrig/core/text.hpp"
#include "tidyrig/core/unpack.hpp"
#include "tidyrig/core/unpack_keywords.hpp"
#include "tidyrig/core/values.hpp"
