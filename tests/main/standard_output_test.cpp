// The real service (dry run) whose standard output takes nothing or has lost its reader: it answers every
// request all the same, counts the request-log lines it could not write, and ends at once when asked.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.hpp"
#include "tests/testing/certificate.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/free_port.hpp"
#include "tests/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using velmorad::Fd;

// Requests with long targets, so that their log lines are several times what may wait for standard output
// and what a pipe or terminal holds.
constexpr int kRequests = 3000;
const std::string kQuery(2000, 'q');

// A client with one connection kept open; every request gets a generous time to be answered, since the
// machine may be busy, but one that waits for standard output never is.
class Client {
public:
    explicit Client(std::uint16_t port) : base_("https://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10'000L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    }
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The status of the answer, or 0 with the client's error when none came.
    long get(const std::string& target, std::string& error) {
        const std::string url = base_ + target;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        const CURLcode rc = curl_easy_perform(curl_);
        if (rc != CURLE_OK) {
            error = curl_easy_strerror(rc);
            return 0;
        }
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

private:
    std::string base_;
    CURL* curl_;
};

// Reads the terminal's other side until it shows `text`; what it read is appended to `seen`.
bool readUntil(int fd, const std::string& text, std::string& seen, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// unread: a pipe nobody reads. closed: a pipe whose reader has gone. stopped: a terminal on which the
// operator typed Ctrl+S, which holds standard error too.
enum class Output { unread, closed, stopped };

class StandardOutput : public ::testing::TestWithParam<Output> {};

TEST_P(StandardOutput, EveryRequestIsAnsweredAndTheServiceEndsWhenAsked) {
    const Output how = GetParam();
    testing_support::TempDir tmp;
    testing_support::makeCertificate(tmp.path());
    const std::uint16_t port = testing_support::freePort();
    tmp.write("velmorad.yaml", "device:\n  heartbeat: 60000\n  timeout: 100\nservice:\n  http_port: \"" +
                                   std::to_string(port) +
                                   "\"\n  http_cert: cert.pem\n  http_key: key.pem\n  static_dir: .\n  dryrun: true\n");

    Fd ours, theirs;  // the test's side of standard output, and the service's
    if (how == Output::stopped) {
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ours.reset(master);
        theirs.reset(slave);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ours.reset(ends[0]);
        theirs.reset(ends[1]);
    }
    testing_support::ProcessOptions options{.cwd = tmp.path(), .outFd = theirs.get()};
    if (how == Output::stopped) options.errFd = theirs.get();
    ChildProcess service({VELMORAD_EXE, "-config", "velmorad.yaml"}, options);
    theirs.reset(-1);

    const std::string serving = "Server is running on port: " + std::to_string(port) + "\n";
    std::string terminal;
    if (how == Output::stopped) {
        // The terminal turns each line break into a carriage return and a line feed.
        ASSERT_TRUE(readUntil(ours.get(), serving.substr(0, serving.size() - 1) + "\r\n", terminal)) << terminal;
        ASSERT_EQ(::write(ours.get(), "\x13", 1), 1);  // Ctrl+S
    } else {
        ASSERT_TRUE(service.waitForErr(serving)) << service.err();
    }
    if (how == Output::closed) ours.reset(-1);

    // The service is up once the listener answers; from then on every request must be answered.
    Client client(port);
    std::string error;
    for (int tries = 0; client.get("/", error) == 0 && tries < 100; ++tries) std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kRequests; ++i) {
        const long status = client.get("/stall-" + std::to_string(i) + "?" + kQuery, error);
        ASSERT_NE(status, 0) << "request " << i << " not answered: " << error << "\n" << service.err();
    }

    const auto asked = Clock::now();
    service.signal(SIGTERM);
    const auto status = service.waitExit(20s);
    const std::chrono::duration<double> took = Clock::now() - asked;
    ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM\n" << service.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << service.err();
    RecordProperty("seconds_from_sigterm_to_exit", std::to_string(took.count()));
    std::printf("SIGTERM to exit: %.2f s\n", took.count());

    const std::string& err = service.err();
    switch (how) {
        case Output::unread:
            EXPECT_NE(err.find(" lines not written, it takes nothing\n"), std::string::npos) << err;
            break;
        case Output::closed:
            EXPECT_EQ(countOf(err, " lines not written, it is closed\n"), 1) << err;
            break;
        case Output::stopped:
            break;  // standard error is the stopped terminal: nothing to read there
    }
    if (how != Output::stopped) {
        // The count at the end, and the shutdown as ever.
        EXPECT_NE(err.find(" standard output: "), std::string::npos) << err;
        EXPECT_NE(err.find(" lines not written\n"), std::string::npos) << err;
        EXPECT_NE(err.find("Database connection closed successfully\n"), std::string::npos) << err;
        EXPECT_NE(err.find("Exiting application\n"), std::string::npos) << err;
    }
}

std::string nameOf(const ::testing::TestParamInfo<Output>& info) {
    constexpr const char* names[] = {"PipeNobodyReads", "ReaderGone", "TerminalStopped"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Service, StandardOutput, ::testing::Values(Output::unread, Output::closed, Output::stopped),
                         nameOf);

}  // namespace
