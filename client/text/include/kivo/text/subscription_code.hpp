#pragma once
// The subscription code as it is sent for redemption.
#include <string>
#include <string_view>

namespace kivo::client {

// Removes leading and trailing Unicode White_Space and converts the rest to upper case with the
// full Unicode mapping, independent of any locale. White space inside the code stays; nothing is
// refused and no length is enforced. Input that is not well-formed UTF-8 (a JSON text always is)
// has each ill-formed sequence replaced by U+FFFD.
std::string normalize_subscription_code(std::string_view code);

}  // namespace kivo::client
