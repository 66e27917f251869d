// Items named in a sentence of a log line or an error text.
#pragma once

#include <string>
#include <vector>

namespace tidyrig::core {

// The items as a sentence lists them: "a", "a and b", "a, b and c"; empty
// for none.
std::string listed(const std::vector<const char*>& items);

}  // namespace tidyrig::core
