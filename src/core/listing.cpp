// Items named in a sentence.
#include "tidyrig/core/listing.hpp"

namespace tidyrig::core {

std::string listed(const std::vector<const char*>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

}  // namespace tidyrig::core
