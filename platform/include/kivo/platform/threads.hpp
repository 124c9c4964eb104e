#pragma once
// Threads that nobody joins: a piece of work that runs to its end on a thread of its own.
#include <expected>
#include <functional>
#include <string>

namespace kivo::platform {

// Starts `work` on a new detached thread. Error: the system's text; `work` has not run then.
//
// On Windows the thread is the system's own (CreateThread), not one of the C++ runtime's: MinGW's
// thread library can hand the record of a detached thread that is just ending to a thread being
// started, which then begins with a null argument and dies (seen under load where a thread is
// started for every pipe exchange).
std::expected<void, std::string> start_detached(std::function<void()> work);

}  // namespace kivo::platform
