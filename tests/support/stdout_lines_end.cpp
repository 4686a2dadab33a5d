// stdout_lines_end: hands COUNT numbered lines to the standard-output writer and ends at once, the way the
// service ends ("flush": logx::flush() and std::_Exit) or the way a program returning from main does
// ("exit"), with status 3. For the test that no line handed over is lost when the process ends.
//
// usage: stdout_lines_end flush|exit COUNT

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmorad/support/log.hpp"
#include "velmorad/support/stdout_lines.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: stdout_lines_end flush|exit COUNT\n", stderr);
        return 2;
    }
    const std::string_view how = argv[1];
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) velmorad::stdout_lines::write("line " + std::to_string(i) + "\n");
    if (how == "exit") std::exit(3);
    velmorad::logx::flush();
    std::_Exit(3);
}
