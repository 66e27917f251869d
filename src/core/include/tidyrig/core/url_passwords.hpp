// Masking of the password a URL carries in its user-info
// ("scheme://user:password@host/..."), wherever one stands in a text.
#pragma once

#include <string>
#include <string_view>

namespace tidyrig::core {

// `text` with the password of every URL in it (what follows the first ":"
// of the user-info, up to its last "@") replaced by the mask; the user name
// and the rest of the URL stay. An empty password is left as it is.
std::string mask_url_passwords(std::string_view text);

}  // namespace tidyrig::core
