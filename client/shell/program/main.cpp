// kivo-vpn-windows-client: the desktop client's entry.
#include <exception>
#include <string>

#include "kivo/platform/console.hpp"
#include "kivo/shell/client_main.hpp"

int main() {
  kivo::platform::attach_standard_streams();
  // The client ends when its window closes, not with the console it was started from.
  kivo::platform::ignore_console_interrupts();
  try {
    return kivo::shell::client_main(kivo::shell::product_startup());
  } catch (const std::exception& e) {
    kivo::platform::write_standard_error(std::string("kivo-vpn-windows-client panicked: ") +
                                         e.what() + "\n");
  } catch (...) {
    kivo::platform::write_standard_error("kivo-vpn-windows-client panicked\n");
  }
  return kivo::shell::kStartupFailureExitCode;
}
