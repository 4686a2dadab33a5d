#include <cstring>
#include <string>
#include <utility>

#include "common/read_file.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {

Result<std::string> ReadConfigFile(const std::string& path) {
    auto data = ReadWholeFile(path);
    if (!data) return fail(errorf("{} {}: {}", data.error().op, path, std::strerror(data.error().err)));
    return std::move(*data);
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
