#pragma once
// Runs a program the way an administrator would and captures what it prints.

#include <filesystem>
#include <string>
#include <vector>

namespace keldrant_test {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when the program did not exit normally
};

// Runs argv[0] (looked up in PATH when it has no slash) in `cwd` with standard input closed.
// With mergeErr, standard error goes into the same pipe as standard output (into `out`), so the
// order of the two streams' lines shows.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool mergeErr = false);

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace keldrant_test
