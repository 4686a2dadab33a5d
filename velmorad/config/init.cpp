#include <cstddef>
#include <string>
#include <utility>

#include "common/read_file.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {

namespace {

// A configuration takes a few hundred bytes, a few kilobytes with comments. The parsed node tree costs
// many times the text, so the limit stays well below what would weigh on the service's memory.
constexpr std::size_t configFileLimit = std::size_t{256} << 10;

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
    auto data = ReadWholeFile(path, configFileLimit);
    if (!data) return fail(errorf("{} {}: {}", data.error().op, path, data.error().reason()));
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
