// child_holder COMMAND [ARG]...: starts COMMAND as a test starts a program (ChildProcess), prints its process
// id on a line of its own and waits to be killed. The tests kill it as CTest kills a test program at its
// time limit, and then look for what it started.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: child_holder COMMAND [ARG]...\n");
        return 2;
    }
    testing_support::ChildProcess child(std::vector<std::string>(argv + 1, argv + argc));
    std::printf("%d\n", static_cast<int>(child.pid()));
    std::fflush(stdout);
    for (;;) ::pause();
}
