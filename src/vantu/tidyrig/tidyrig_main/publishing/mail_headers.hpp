// Text bound for a mail's header lines.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {

// `text` with every control character and every line or paragraph separator
// written as its escape (`\n`, `\x1b`, `\u2028`), so that a name in a header
// (the program's, the login name, the mail domain) can neither end its line
// nor add one. Other characters stay as they are.
pybind11::str header_text(pybind11::handle text);

}  // namespace tidyrig::tidyrig_main
