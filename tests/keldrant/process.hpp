#pragma once
// Runs a program the way an administrator would and captures what it prints.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace keldrant_test {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when the program did not exit normally
};

struct RunOptions {
    // Standard error into the same pipe as standard output (into `out`), so the order of the two
    // streams' lines shows.
    bool mergeErr = false;
    // Standard output into this file (opened for writing, not created) instead of a pipe.
    std::string stdoutFile;
    // The user and group the program runs as (supplementary groups dropped), and its umask.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<mode_t> umask;
};

// Runs argv[0] (looked up in PATH when it has no slash) in `cwd` with standard input from /dev/null.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const RunOptions& options = {});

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
