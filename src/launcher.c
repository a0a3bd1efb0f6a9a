/* A launcher: runs the zembrel executable beside it with this launcher's dispatch token first.
 * Every hook of every agent starts through one, so it is plain C and, in release builds, linked
 * statically: its start loads no library, and it does nothing else. */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#ifndef ZEMBREL_TOKEN
#error "ZEMBREL_TOKEN must name the dispatch token"
#endif

static const char EXECUTABLE[] = "zembrel-exec";

/* The path of this launcher with symbolic links resolved, so that a link to it elsewhere still
 * finds the executable that was installed beside it; 0 on success. */
static int self_path(char* out, size_t size, const char* argv0) {
#if defined(__APPLE__)
    char raw[PATH_MAX];
    uint32_t length = sizeof raw;
    if (_NSGetExecutablePath(raw, &length) == 0 && realpath(raw, out) != NULL) return 0;
#elif defined(__linux__)
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n > 0) {
        out[n] = '\0';
        return 0;
    }
#endif
    /* No operating-system answer: a launcher started by a path says where it lies. */
    (void)size;
    if (argv0 != NULL && strchr(argv0, '/') != NULL && realpath(argv0, out) != NULL) return 0;
    return -1;
}

int main(int argc, char** argv) {
    char exe[PATH_MAX];
    if (self_path(exe, sizeof exe - sizeof EXECUTABLE, argc > 0 ? argv[0] : NULL) != 0) {
        fprintf(stderr, "zembrel: cannot find the launcher's own directory: %s\n", strerror(errno));
        return 127;
    }
    char* slash = strrchr(exe, '/');
    if (slash == NULL) return 127;
    if ((size_t)(slash + 1 - exe) + sizeof EXECUTABLE > sizeof exe) {
        fprintf(stderr, "zembrel: launcher path too long\n");
        return 127;
    }
    memcpy(slash + 1, EXECUTABLE, sizeof EXECUTABLE);

    /* argv[0] stays the executable; the token follows; then this launcher's arguments unchanged. */
    char** args = calloc((size_t)argc + 3, sizeof *args);
    if (args == NULL) return 127;
    args[0] = exe;
    args[1] = (char*)ZEMBREL_TOKEN;
    for (int i = 1; i < argc; ++i) args[i + 1] = argv[i];
    execv(exe, args);
    fprintf(stderr, "zembrel: cannot run %s: %s\n", exe, strerror(errno));
    return 127;
}
