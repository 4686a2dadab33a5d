#pragma once
// Files for tests: a private directory removed with everything in it, and whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// A fresh directory of its own (mode 0700) under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    // The directory's name starts with the test program's, so that one left behind by a killed test shows
    // whose it is.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // The same path as text, for the APIs and messages that take a string.
    std::string file(const std::filesystem::path& name) const { return (path_ / name).string(); }
    // Writes `content` to `name` in the directory, making the folders on the way; the file's path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// The whole file; throws when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// The whole file, or nothing when it is not (yet) there: for logs that a program may not have opened yet.
std::string readFileOrEmpty(const std::filesystem::path& path);
// Replaces the file's content; throws when it cannot be written.
void writeFile(const std::filesystem::path& path, std::string_view content);

}  // namespace testing_support
