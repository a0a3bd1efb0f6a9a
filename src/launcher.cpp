// A launcher: runs the zembrel executable beside it with this launcher's dispatch token first.
// It does nothing else, so a hook started through it costs one extra exec and no shell.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef ZEMBREL_TOKEN
#error "ZEMBREL_TOKEN must name the dispatch token"
#endif

static std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string path(buf);
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

int main(int argc, char** argv) {
    std::string exe = self_dir() + "/zembrel-exec";
    std::vector<char*> args;
    args.push_back(exe.data());
    std::string token = ZEMBREL_TOKEN;
    args.push_back(token.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(exe.c_str(), args.data());
    std::fprintf(stderr, "zembrel: cannot run %s: %s\n", exe.c_str(), std::strerror(errno));
    return 127;
}
