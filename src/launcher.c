/* The launcher: runs the zembrel executable beside it with a dispatch token first. One program is
 * installed under every launcher name (`zembrel`, and `zembrel-<token>` as links to it), and the
 * name it was started under picks the token. Every hook of every agent starts through it, so it is
 * plain C and, in release builds, linked statically: its start loads no library, and it does
 * nothing else. */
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

#ifndef ZEMBREL_TOKENS
#error "ZEMBREL_TOKENS must list the dispatch tokens of the zembrel-<token> launchers"
#endif

static const char EXECUTABLE[] = "zembrel-exec";
static const char MAIN_TOKEN[] = "zembrel";
static const char PREFIX[] = "zembrel-";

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

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* The token a launcher file name stands for: "zembrel" for the main command, <token> for
 * "zembrel-<token>" with <token> one of the blank-separated ZEMBREL_TOKENS; NULL for any other
 * name. The result is the main token or the part of `name` after the prefix. */
static const char* token_of_name(const char* name) {
    static const char TOKENS[] = ZEMBREL_TOKENS;
    if (strcmp(name, MAIN_TOKEN) == 0) return MAIN_TOKEN;
    if (strncmp(name, PREFIX, sizeof PREFIX - 1) != 0) return NULL;
    const char* wanted = name + sizeof PREFIX - 1;
    const size_t length = strlen(wanted);
    for (const char* token = TOKENS; *token != '\0';) {
        const char* end = strchr(token, ' ');
        const size_t token_length = end ? (size_t)(end - token) : strlen(token);
        if (token_length == length && length > 0 && strncmp(token, wanted, length) == 0) return wanted;
        if (end == NULL) break;
        token = end + 1;
    }
    return NULL;
}

/* Where a program name without a slash was found on PATH, as the shell that started it did; 0 on
 * success. */
static int find_on_path(const char* name, char* out, size_t size) {
    const char* path = getenv("PATH");
    if (path == NULL) return -1;
    while (*path != '\0') {
        const char* end = strchr(path, ':');
        const size_t dir_length = end ? (size_t)(end - path) : strlen(path);
        const int n = dir_length == 0 ? snprintf(out, size, "./%s", name)
                                      : snprintf(out, size, "%.*s/%s", (int)dir_length, path, name);
        if (n > 0 && (size_t)n < size && access(out, X_OK) == 0) return 0;
        if (end == NULL) break;
        path = end + 1;
    }
    return -1;
}

/* The token for a launcher started under a name of the user's own (a link "zh" to
 * "zembrel-handoff", say): the first launcher name met following the chain of links from the path
 * it was started by. NULL when no link on the way carries one. */
static const char* token_of_links(const char* argv0) {
    char path[PATH_MAX];
    if (strchr(argv0, '/') != NULL) {
        if (strlen(argv0) >= sizeof path) return NULL;
        strcpy(path, argv0);
    } else if (find_on_path(argv0, path, sizeof path) != 0) {
        return NULL;
    }
    for (int hops = 0; hops < 40; ++hops) {
        /* Static: the token returned points into it. */
        static char target[PATH_MAX];
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n <= 0) return NULL;
        target[n] = '\0';
        const char* token = token_of_name(base_name(target));
        if (token != NULL) return token;
        if (target[0] == '/') {
            strcpy(path, target);
        } else {
            /* A relative target lies beside the link. */
            char* slash = strrchr(path, '/');
            const size_t dir_length = slash ? (size_t)(slash + 1 - path) : 0;
            if (dir_length + (size_t)n >= sizeof path) return NULL;
            memcpy(path + dir_length, target, (size_t)n + 1);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    const char* argv0 = argc > 0 && argv[0] != NULL ? argv[0] : "";
    const char* token = token_of_name(base_name(argv0));
    if (token == NULL) token = token_of_links(argv0);
    /* A name that leads to no launcher name (a copy or hard link renamed) runs the main command. */
    if (token == NULL) token = MAIN_TOKEN;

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
    args[1] = (char*)token;
    for (int i = 1; i < argc; ++i) args[i + 1] = argv[i];
    execv(exe, args);
    fprintf(stderr, "zembrel: cannot run %s: %s\n", exe, strerror(errno));
    return 127;
}
