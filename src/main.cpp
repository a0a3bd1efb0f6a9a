// The executable's entry: everything else lives in zembrel_core.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2) {
        std::fputs("error: zembrel: missing dispatch token\n", stderr);
        return 1;
    }
    return 1;
}
