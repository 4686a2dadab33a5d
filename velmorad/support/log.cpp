#include "velmorad/support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "velmorad/support/stdout_lines.hpp"

namespace velmorad::logx {
namespace {

spdlog::logger& logger() {
    // Built on first use and never destroyed, so threads still logging while the process ends are safe.
    static spdlog::logger* instance = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto* l = new spdlog::logger("velmorad", std::move(sink));
        l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *instance;
}

}  // namespace

void line(std::string_view message) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    logger().log(spdlog::level::info, message);
}

void fatal_line(std::string_view message) {
    line(message);
    flush();
    std::_Exit(1);
}

void flush() {
    stdout_lines::flush();
    logger().flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace velmorad::logx
