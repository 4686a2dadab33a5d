#pragma once
// Runs a command under chipsim_testbed and collects what it printed and what the emulated devices saw.

#include <string>
#include <vector>

namespace chipsim {

struct TestbedRun {
    int exitCode = -1;
    std::vector<std::string> out;     // the command's standard output, line by line
    std::string err;                  // its standard error, whole
    std::vector<std::string> events;  // the testbed's device event log ("open 1", "claim 1", "out 1 6", ...)
};

// testbed: path of chipsim_testbed; args: its options (before "--"); command: the program and its arguments.
TestbedRun runUnderTestbed(const std::string& testbed, const std::vector<std::string>& args,
                           const std::vector<std::string>& command);

}  // namespace chipsim
