#include <string>
#include <vector>

#include "common/flags.hpp"

int main(int argc, char** argv) {
    flags::FlagSet cli(argv[0]);
    cli.String("config", "", "config file path");
    std::vector<std::string> args(argv + 1, argv + argc);
    cli.Parse(args);
    return 0;
}
