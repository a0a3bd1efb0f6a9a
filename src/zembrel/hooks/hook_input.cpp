#include "zembrel/hooks/hook_input.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "zembrel/support/json_in.hpp"

namespace zembrel::hooks {

std::optional<nlohmann::ordered_json> read_hook_input(int fd) {
    std::string input;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        input.append(buffer, static_cast<std::size_t>(got));
    }
    // Read as the agent wrote it: its JSON writer puts a lone surrogate out as "\ud800".
    nlohmann::ordered_json value = json_in::parse(input);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool in_workspace_pane() {
    const char* role = std::getenv("ZEMBREL_ROLE");
    return role != nullptr && *role != '\0';
}

}  // namespace zembrel::hooks
