/*
 * Decides whether a hand-off prompt should mention the project memory. The directory is scanned
 * until one readable fact turns up, and the clause is built only then, so a role is not sent to an
 * index without facts behind it.
 */
#include "zembrel/memory/pointer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::memory {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A fact counts once its file can be opened and read; its content does not matter here.
bool readable_file(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a fifo that has no writer; the regular-file test
    // then rejects it.
    const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    char byte;
    // Zero bytes read is success too, so an empty file counts as a fact.
    return ::read(fd.get(), &byte, 1) >= 0;
}

}  // namespace

bool has_memory(std::string_view root) {
    const std::string dir = state::memory_dir(root);
    for (const std::string& name : files::list_dir(dir)) {
        if (!ends_with(name, ".md") || name == state::MEMORY_INDEX) continue;
        if (readable_file(dir + "/" + name)) return true;
    }
    return false;
}

std::string prefill_pointer(std::string_view root) {
    if (!has_memory(root)) return "";
    return "first read " + state::memory_index_path(root) + " for what is already known here, then ";
}

}  // namespace zembrel::memory
