#pragma once
// Data carried inside the program. Windows: RCDATA resources of the program's own module (a .rc
// file); POSIX stand-in: byte arrays that the program registers at start-up.
#include <optional>
#include <string_view>

namespace kivo::platform {

// The bytes of the resource with that name (ASCII), or none when the program carries none.
std::optional<std::string_view> embedded_resource(std::string_view name);

// A static object of this type in a generated source registers a byte array (POSIX stand-in).
// The bytes must outlive the program (a static array).
class EmbeddedResourceRegistration {
 public:
  EmbeddedResourceRegistration(std::string_view name, std::string_view bytes);
};

}  // namespace kivo::platform
