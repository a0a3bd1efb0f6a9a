// What an adapter member that this build does not offer yet throws.
#pragma once

#include <string>
#include <string_view>

#include "zembrel/support/errors.hpp"

namespace zembrel::agents {

[[noreturn]] inline void not_available_yet(std::string_view agent, std::string_view member) {
    throw NotImplemented(std::string(agent) + ": " + std::string(member) + " is not available in this build yet");
}

}  // namespace zembrel::agents
