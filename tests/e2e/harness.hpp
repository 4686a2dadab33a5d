#pragma once
// The real programs as an operator runs them: velmorad on an emulated USB bus whose device is answered by
// the simulated chip (chipsim_testbed), keldrant, an HTTPS client for the API, the chip's control channel,
// and a read-only look into the database file the service writes.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/testing/child_process.hpp"
#include "tests/testing/temp_dir.hpp"
#include "tests/testing/wait.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::TempDir;

// keldrant's path in the build tree, and its two operations an administrator uses here.
std::string keldrantPath();
// Writes <prefix>_priv.pem and <prefix>_pub.pem.
void genKey(const fs::path& prefix);
// The Base64 signature keldrant prints for `boot` and `chipid`.
std::string sign(const fs::path& privPem, const std::string& chipid, std::uint64_t boot);

// One HTTPS answer. `error` is libcurl's text when no answer came.
struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string error;
    // The body as JSON; a body that is not JSON gives a discarded value.
    nlohmann::json json() const;
};

// A client with one connection kept open between requests; the service's certificate is self-signed, so
// it is not verified. One client per thread.
class HttpsClient {
public:
    // base e.g. "https://127.0.0.1:8443"; a request not answered within `limit` is given up and its
    // connection closed, as an impatient client does.
    explicit HttpsClient(std::string base, std::chrono::milliseconds limit = 30s);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;
    HttpAnswer get(const std::string& path);
    HttpAnswer post(const std::string& path, const std::string& body);

private:
    HttpAnswer perform(const std::string& path, const std::string* body);
    std::string base_;
    std::chrono::milliseconds limit_;
    void* curl_ = nullptr;
};

// One request the chip received, as its control channel lists them.
struct ChipRequest {
    std::uint32_t cmd = 0;
    bool sealed = false;
    bool accepted = false;
    std::vector<std::uint8_t> data;
};

struct ServiceOptions {
    int heartbeatMs = 100;
    // Far above the simulated chip's answer, also in a sanitizer build on a busy machine: a test that wants
    // a reply to time out sets a limit of its own and a lateness beyond it.
    long long timeoutMs = 5000;
    long long batchSize = 100;
    bool dryrun = false;
    std::vector<std::string> devices{};      // chipsim_testbed --device descriptions; none: one default device
    std::vector<std::string> beforeStart{};  // control lines the chip gets before velmorad starts
    std::optional<fs::path> dbFile{};        // default: tpcm.db in the run's directory
    // The service's command line goes behind this one: a shell that sends its output elsewhere or limits
    // its descriptors, for instance. None: the testbed starts the service itself.
    std::vector<std::string> wrapper{};
    // Where the service's log is read from when the wrapper sends its standard error elsewhere; default:
    // err.log, the testbed's standard error.
    std::optional<fs::path> logFile{};
};

// velmorad under chipsim_testbed, started in `dir` (which holds its configuration, logs, control socket
// and, by default, its database). The constructor returns once the API answers.
class ServiceRun {
public:
    ServiceRun(const fs::path& dir, ServiceOptions options = {});
    ~ServiceRun();  // ends the run if the test did not, and shows the log's end when a check failed meanwhile
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    // Standard error (the log) and standard output (request log, packet diagnostics) so far.
    std::string err() const;
    std::string out() const;
    std::size_t countLog(std::string_view text) const;
    // Waits until the log holds `text` at least `times` times.
    bool waitForLog(std::string_view text, std::chrono::milliseconds limit = 10s, std::size_t times = 1) const;

    // One line to the testbed's control channel; the answer's data lines and its final status line.
    std::string control(const std::string& line) const;
    // Like control, for commands that must succeed: fails the test otherwise, gives the data lines.
    std::string command(const std::string& line) const;
    std::vector<ChipRequest> chipRequests() const;
    std::vector<std::string> events() const;

    HttpAnswer get(const std::string& path) const;
    HttpAnswer post(const std::string& path, const std::string& body) const;
    // The envelope of the status operation's data, polled until `done` holds.
    bool waitForStatus(const std::function<bool(const nlohmann::json&)>& done, std::chrono::milliseconds limit = 10s) const;

    // Sends `sig` and waits for the end; the exit status (128 + signal when killed), nullopt on time-out.
    std::optional<int> stop(int sig = SIGTERM, std::chrono::milliseconds limit = 20s);
    bool running() const { return !exit_.has_value(); }

    const fs::path& dbFile() const { return db_; }
    const fs::path& dir() const { return dir_; }
    int port() const { return port_; }
    std::string baseUrl() const;

private:
    fs::path dir_;
    fs::path db_;
    fs::path socket_;
    fs::path log_;
    int port_ = 0;
    std::unique_ptr<testing_support::ChildProcess> process_;
    std::optional<int> exit_;
    int failuresBefore_ = 0;
    static constexpr std::size_t kLogTail = 60;
};

// A sanitizer or runtime report in a log (its start, with the stacks), empty when none.
std::string sanitizerReport(const std::string& log);

// The database file, read with its own connection.
std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql);
std::string integrityCheck(const fs::path& db);
long long rowCount(const fs::path& db);

// One measurement record as the chip keeps it (184 bytes).
struct Record {
    std::int32_t firstWord = 0;  // the measurement switch in latest-measurement replies
    std::uint32_t target = 0;
    std::int32_t result = 0;
    std::uint32_t bmc = 0;
    std::uint32_t host = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> hash;   // 32 bytes
    std::vector<std::uint8_t> basis;  // 32 bytes
    std::string name;                 // up to 96 bytes
};
// A record with distinct, reproducible hash and baseline bytes.
Record makeRecord(std::uint32_t target, std::uint32_t bmc, std::uint32_t host, std::string name);
std::string recordHex(const Record& r);

// A chip's log: for every host boot in [from, to] three measurements, two of them early stages (target
// below 10) that the log query finds through their BMC boot count, one a late stage (target 10 or more).
std::vector<Record> bootLog(std::uint32_t from, std::uint32_t to);
// Control lines that load `log` into the chip.
std::vector<std::string> addLogLines(const std::vector<Record>& log);

// What identifies a stored measurement and what it measured: chipid, host boot count, target, hash.
using StoredRow = std::tuple<std::string, long long, long long, std::string>;
std::multiset<StoredRow> expectedRows(const std::string& chipid, const std::vector<Record>& log);
std::multiset<StoredRow> storedRows(const fs::path& db);
std::string upperHex(const std::vector<std::uint8_t>& bytes);

}  // namespace e2e
