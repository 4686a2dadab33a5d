/*
 * Runs the testbed binary in a child process and collects four things: its exit status, its output
 * split into lines, its standard error, and the device event log it wrote into a fresh temporary
 * directory. The testbed is passed its event-log path, then the caller's options, then "--", then
 * the command being tested.
 */
#include "testbed_run.hpp"

#include <sstream>

#include "tests/testing/child_process.hpp"
#include "tests/testing/temp_dir.hpp"

namespace chipsim {
namespace {

// Splits text at newlines with getline, so a final newline adds no empty last line, and empty text
// gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TestbedRun runUnderTestbed(const std::string& testbed, const std::vector<std::string>& args,
                           const std::vector<std::string>& command) {
    testing_support::TempDir dir;
    const auto eventsFile = dir / "events";

    std::vector<std::string> argv{testbed, "--events", eventsFile.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    // Standard input is inherited from the test process rather than supplied, so the command reads
    // whatever the test runner's stdin holds.
    const testing_support::RunResult r = testing_support::run(argv, {.in = testing_support::Stdin::inherit});

    TestbedRun run;
    run.exitCode = r.status;
    run.out = lines(r.out);
    run.err = r.err;
    run.events = lines(testing_support::readFileOrEmpty(eventsFile));
    return run;
}

}  // namespace chipsim
