#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "velmorad/config/config.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {

Result<std::string> ReadConfigFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(errorf("read {}: {}", path, std::strerror(err)));
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string ConfigFilePath(std::string_view env, std::string_view configPath) {
    if (env == "dev") return VELMORAD_CONFIG_SOURCE_DIR "/file/dev.yaml";
    return std::string(configPath);
}

void load(std::string_view ConfigsPath) {
    auto text = ReadConfigFile(std::string(ConfigsPath));
    if (!text) logx::fatal("Unmarshal: {}", text.error().message());
    auto parsed = ParseConfigs(*text);
    if (!parsed) logx::fatal("Unmarshal: {}", parsed.error().message());
    configs = std::move(*parsed);
}

void Init(std::string_view Config, std::string_view ConfigPath) { load(ConfigFilePath(Config, ConfigPath)); }

}  // namespace velmorad
