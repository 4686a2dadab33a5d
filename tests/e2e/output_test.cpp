// Standard output and standard error that take nothing (a pipe nobody reads, `velmorad | less` left
// paused) hold up neither the chip nor the shutdown: chip requests are answered, the heartbeat goes on,
// and SIGTERM ends the service in order, also with every descriptor in use. And a reply time limit at
// the top of its range does not cut the shutdown short.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using velmorad::Fd;

const std::string kChip = "00112233445566778899AABBCCDDEEFF";
constexpr std::uint32_t kHeartbeatCode = 100;

// A FIFO that stands for one of the service's output streams. While it flows, a thread copies what comes
// into a file; stall() stops reading and fills the pipe, so that the service's next write finds no room,
// and flow() reads again. The test keeps the FIFO open for reading and writing, so the service never sees
// its reader gone. The filler is NUL bytes, which the copy leaves out.
class Stream {
public:
    Stream(const fs::path& fifo, fs::path copy) : copy_(std::move(copy)) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
        fd_.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        std::ofstream(copy_).flush();
        reader_ = std::thread([this] { drain(); });
    }
    ~Stream() {
        done_ = true;
        reader_.join();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void stall() {
        std::lock_guard lock(mu_);
        stalled_ = true;
        const std::string filler(4096, '\0');
        while (::write(fd_.get(), filler.data(), filler.size()) > 0) {
        }
        while (::write(fd_.get(), filler.data(), 1) > 0) {
        }
    }
    void flow() {
        std::lock_guard lock(mu_);
        stalled_ = false;
    }

private:
    void drain() {
        std::ofstream out(copy_, std::ios::app);
        char buf[65536];
        while (!done_) {
            {
                std::lock_guard lock(mu_);
                if (!stalled_) {
                    for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
                        std::string text(buf, static_cast<std::size_t>(n));
                        std::erase(text, '\0');
                        out << text << std::flush;
                    }
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    fs::path copy_;
    Fd fd_;
    std::mutex mu_;
    bool stalled_ = false;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// The service's standard output and error go to the FIFOs out.fifo and err.fifo of its directory, with at
// most `descriptors` descriptors when given.
std::vector<std::string> streamsToFifos(int descriptors = 0) {
    std::string script = "exec \"$@\" >out.fifo 2>err.fifo";
    if (descriptors > 0) {
        const std::string n = std::to_string(descriptors);
        script = "ulimit -Sn " + n + " && ulimit -Hn " + n + " && " + script;
    }
    return {"/bin/sh", "-c", script, "sh"};
}

std::size_t heartbeats(const ServiceRun& s) {
    const auto requests = s.chipRequests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [](const ChipRequest& r) { return r.cmd == kHeartbeatCode; }));
}

bool chipInfoAnswers(const HttpAnswer& a) {
    const json j = a.json();
    return a.status == 200 && j.is_object() && j["success"] == true && j["data"]["chipid"] == kChip;
}

// `n` chip-info requests at once, each given `limit`; how many the chip's data answered.
int chipInfoAnswered(const ServiceRun& s, int n, std::chrono::milliseconds limit) {
    std::vector<std::future<bool>> answers;
    for (int i = 0; i < n; ++i) {
        answers.push_back(std::async(std::launch::async, [&s, limit] {
            return chipInfoAnswers(HttpsClient(s.baseUrl(), limit).get("/api/v1/tpcm/chip-info"));
        }));
    }
    int answered = 0;
    for (auto& a : answers) answered += a.get() ? 1 : 0;
    return answered;
}

// Sends SIGTERM and waits for the end; prints the time it took, which is one of the figures of these cases.
std::optional<int> timedStop(ServiceRun& s, std::chrono::milliseconds limit = 20s) {
    const auto asked = Clock::now();
    const auto status = s.stop(SIGTERM, limit);
    const std::chrono::duration<double> took = Clock::now() - asked;
    std::printf("SIGTERM to exit: %.2f s%s\n", took.count(), status ? "" : " (still running)");
    ::testing::Test::RecordProperty("seconds_from_sigterm_to_exit", std::to_string(took.count()));
    return status;
}

void expectOrderlyShutdown(const std::string& log) {
    std::size_t at = 0;
    for (const char* line : {"收到退出信号，准备退出...", "DeviceManager closed successfully",
                             "Database connection closed successfully", "Server stopped", "Exiting application"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << log;
        at = found;
    }
}

TEST(E2eOutput, StandardOutputNobodyReadsHoldsUpNeitherTheChipNorTheShutdown) {
    TempDir dir;
    Stream out(dir.path() / "out.fifo", dir.path() / "out.copy");
    Stream err(dir.path() / "err.fifo", dir.path() / "err.copy");
    out.stall();
    ServiceRun service(dir.path(), {.devices = {"set=chipid " + kChip}, .wrapper = streamsToFifos(),
                                    .logFile = dir.path() / "err.copy"});
    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();

    // Every exchange prints its packets' lines, so a few heartbeats more than fill what standard output holds.
    const std::size_t before = heartbeats(service);
    const bool beating = eventually([&] { return heartbeats(service) >= before + 60; }, 60s, 100ms);
    const int answered = chipInfoAnswered(service, 40, 20s);
    std::printf("chip-info answered: %d of 40\n", answered);
    EXPECT_TRUE(beating) << "heartbeats " << heartbeats(service) - before << " of 60\n" << service.err();
    EXPECT_EQ(answered, 40) << service.err();
    const std::size_t later = heartbeats(service);
    EXPECT_TRUE(eventually([&] { return heartbeats(service) >= later + 5; }, 20s, 100ms)) << "the heartbeat stopped";

    ASSERT_EQ(timedStop(service), 0) << service.err();
    expectOrderlyShutdown(service.err());
}

TEST(E2eOutput, StandardErrorStalledAfterALateReplyTheChipIsAnsweredAgain) {
    TempDir dir;
    Stream out(dir.path() / "out.fifo", dir.path() / "out.copy");
    Stream err(dir.path() / "err.fifo", dir.path() / "err.copy");
    ServiceRun service(dir.path(), {.timeoutMs = 1000, .devices = {"set=chipid " + kChip},
                                    .wrapper = streamsToFifos(), .logFile = dir.path() / "err.copy"});
    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();

    err.stall();
    // A heartbeat logs a line or two, so these find standard error full.
    const std::size_t before = heartbeats(service);
    EXPECT_TRUE(eventually([&] { return heartbeats(service) >= before + 10; }, 60s, 100ms)) << "the heartbeat stopped";

    // The late reply fails its request and calls for a handshake, which is logged under the exchange lock.
    service.command("fault late 3000 once");
    (void)service.get("/api/v1/tpcm/chip-info");
    const bool again = eventually([&] { return chipInfoAnswers(service.get("/api/v1/tpcm/chip-info")); }, 30s, 100ms);
    const int answered = chipInfoAnswered(service, 10, 20s);
    std::printf("chip-info answered after the late reply: %d of 10\n", answered);
    EXPECT_TRUE(again) << "no chip-info answered after the late reply";
    EXPECT_EQ(answered, 10);

    // Standard output took lines all along: the packet routines' lines and the request log's reach it.
    std::string printed;
    EXPECT_TRUE(eventually([&] {
        printed = testing_support::readFileOrEmpty(dir.path() / "out.copy");
        return printed.find(" GET /api/v1/tpcm/chip-info") != std::string::npos;
    })) << printed;
    const auto logged = printed.find(" GET /api/v1/tpcm/chip-info");
    EXPECT_NE(printed.rfind("] 数据生成密文数据 ", logged), std::string::npos) << printed.substr(0, 2000);

    EXPECT_EQ(timedStop(service), 0);
}

// The descriptors the process holds, and the most it may hold.
std::pair<std::size_t, std::size_t> descriptors(pid_t pid) {
    std::size_t open = 0;
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++open;
    }
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::size_t most = 0;
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) most = std::stoul(line.substr(26));
    }
    return {open, most};
}

// The lowest descriptor number the process has free.
rlim_t lowestFree(pid_t pid) {
    std::set<rlim_t> used;
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        used.insert(std::stoul(it->path().filename().string()));
    }
    rlim_t n = 0;
    while (used.contains(n)) ++n;
    return n;
}

// The service's process: the one whose command line runs velmorad with this run's configuration.
pid_t servicePid(const fs::path& dir) {
    const std::string config = (dir / "velmorad.yaml").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = testing_support::readFileOrEmpty(entry.path() / "cmdline");
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (program.ends_with("/velmorad") && cmdline.find(" -config " + config) != std::string::npos) {
            return std::stoi(name);
        }
    }
    return -1;
}

TEST(E2eOutput, SigtermEndsTheServiceWithDescriptorsUsedUpAndBothStreamsStalled) {
    constexpr int kDescriptors = 160;
    TempDir dir;
    Stream out(dir.path() / "out.fifo", dir.path() / "out.copy");
    Stream err(dir.path() / "err.fifo", dir.path() / "err.copy");
    out.stall();
    ServiceRun service(dir.path(), {.devices = {"set=chipid " + kChip}, .wrapper = streamsToFifos(kDescriptors),
                                    .logFile = dir.path() / "err.copy"});
    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();
    const pid_t pid = servicePid(dir.path());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(descriptors(pid).second, std::size_t{kDescriptors}) << "the service's descriptor limit";

    // Connections that send nothing hold descriptors of the service's, but its connection limit keeps
    // room beside them; so its limit is then brought down to the lowest number it has free, and from
    // there on every descriptor it may have is in use: whatever it opens, accepts or duplicates fails.
    const std::size_t before = descriptors(pid).first;
    std::vector<Fd> clients;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(service.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 40; ++i) {
        Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(c.get(), 0) << std::strerror(errno);
        ASSERT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        clients.push_back(std::move(c));
    }
    ASSERT_TRUE(eventually([&] { return descriptors(pid).first >= before + clients.size(); }, 20s));
    const rlim_t free = lowestFree(pid);
    const rlimit none{free, free};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(lowestFree(pid), none.rlim_cur) << "a descriptor of the service's ended meanwhile";
    err.stall();

    EXPECT_EQ(timedStop(service), 0);
}

TEST(E2eOutput, AReplyTimeLimitOfInt64MaxLetsTheShutdownEndInOrder) {
    TempDir dir;
    ServiceRun service(dir.path(), {.timeoutMs = INT64_MAX, .devices = {"set=chipid " + kChip}});
    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();

    // SIGTERM while an exchange waits for a reply that is a second away: the shutdown waits for it.
    service.command("set latency 1000");
    const std::size_t before = service.chipRequests().size();
    ASSERT_TRUE(eventually([&] { return service.chipRequests().size() > before; }, 10s, 5ms));
    ASSERT_EQ(timedStop(service), 0) << service.err();
    expectOrderlyShutdown(service.err());
}

}  // namespace
}  // namespace e2e
