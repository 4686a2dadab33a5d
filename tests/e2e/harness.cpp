/*
 * Drives the built service end to end. ServiceRun writes a YAML configuration into the run's
 * directory and starts the chip testbed with the service behind it. It can put chip control lines
 * or a wrapper in front of the service, and it waits until the startup log line appears and the
 * API answers 200. Tests then reach the service over HTTPS through HttpsClient, the simulated chip
 * through a Unix control socket whose answers end in a status line, and the database through a
 * read-only SQLite connection. bootLog and recordHex build the chip's "add log" lines, and
 * expectedRows and storedRows let a test compare what the chip held with what the service stored.
 * libcurl's global setup and the certificate are made once per program and shared by every run.
 */
#include "harness.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/testing/certificate.hpp"
#include "tests/testing/free_port.hpp"

namespace e2e {
namespace {

using testing_support::readFileOrEmpty;
using testing_support::run;
using testing_support::RunResult;
using testing_support::writeFile;

// VELMORAD_BINARY_DIR comes from the build; literal concatenation joins it with the relative part
// at compile time.
std::string testbedPath() { return VELMORAD_BINARY_DIR "/tests/chipsim/chipsim_testbed"; }
std::string servicePath() { return VELMORAD_BINARY_DIR "/velmorad/velmorad"; }

// One self-signed certificate for every run of this test program.
struct Certificate {
    // Members are built in declaration order, so dir exists before cert and key name files inside
    // it, and the constructor body then fills the directory.
    TempDir dir;
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    Certificate() { testing_support::makeCertificate(dir.path()); }
};

// A function-local static is built on first use, once even across threads, and lives until the
// program exits, so every ServiceRun shares one certificate.
const Certificate& certificate() {
    static Certificate c;
    return c;
}

// curl_global_init must run before any curl_easy_init and is not itself thread-safe; call_once
// lets only the first HttpsClient run it.
void curlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback: appends each chunk to the string given as CURLOPT_WRITEDATA and returns
// the full count, since a shorter count makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// How many of the running test's checks have failed so far.
int failuresSoFar() {
    // Outside a running test there is no test info, which counts as no failures; both fatal and
    // nonfatal failed parts are counted.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return 0;
    const ::testing::TestResult* result = test->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

// The last `lines` lines of `text`.
std::string tail(const std::string& text, std::size_t lines) {
    std::size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n') --at;
    for (std::size_t n = 0; n < lines && at > 0; ++n) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) return text;
    }
    return at == text.size() ? text : text.substr(at + (text[at] == '\n' ? 1 : 0));
}

// Reads two characters at a time, so a trailing odd character is ignored; a pair std::stoul cannot
// parse in base 16 throws.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

}  // namespace

std::string keldrantPath() { return VELMORAD_BINARY_DIR "/keldrant/keldrant"; }

// A nonzero exit throws with both outputs, so the test's failure shows keldrant's own message.
void genKey(const fs::path& prefix) {
    RunResult r = run({keldrantPath(), "gen-key", "-o", prefix.string()}, {.cwd = prefix.parent_path()});
    if (r.status != 0) throw std::runtime_error("keldrant gen-key: " + r.out + r.err);
}

std::string sign(const fs::path& privPem, const std::string& chipid, std::uint64_t boot) {
    RunResult r = run({keldrantPath(), "sign", "-priv", privPem.string(), "-id", chipid, "-boot", std::to_string(boot)},
                      {.cwd = privPem.parent_path()});
    // Only a nonempty output ending in a newline is accepted; exactly one trailing newline is
    // removed, so "abc=\n" gives "abc=".
    if (r.status != 0 || r.out.empty() || r.out.back() != '\n') throw std::runtime_error("keldrant sign: " + r.out + r.err);
    return r.out.substr(0, r.out.size() - 1);
}

// With exceptions off, a body that isn't JSON gives a discarded value rather than throwing, so
// callers can test is_object directly.
nlohmann::json HttpAnswer::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpsClient::HttpsClient(std::string base, std::chrono::milliseconds limit) : base_(std::move(base)), limit_(limit) {
    curlOnce();
    // The one easy handle is reused for every request of this client, which is what keeps its
    // connection open between them.
    curl_ = curl_easy_init();
}

HttpsClient::~HttpsClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpAnswer HttpsClient::get(const std::string& path) { return perform(path, nullptr); }
HttpAnswer HttpsClient::post(const std::string& path, const std::string& body) { return perform(path, &body); }

HttpAnswer HttpsClient::perform(const std::string& path, const std::string* body) {
    auto* c = static_cast<CURL*>(curl_);
    HttpAnswer answer;
    const std::string url = base_ + path;
    // The error buffer lives on this stack frame, so it is unset at the end before the frame goes;
    // otherwise the handle would keep a dangling pointer.
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // Without NOSIGNAL, libcurl may use signals for its timeout, which is not usable on threads
    // other than the main one.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    // Options persist on the reused handle, so each branch sets both the header list and the
    // method: a GET after a POST must clear the JSON header and switch back from posting.
    if (body != nullptr) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(c);
    // On failure status stays 0 and error gets the buffer's detailed text when libcurl filled it,
    // else the generic text for the code.
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    else answer.error = error[0] != 0 ? error : curl_easy_strerror(rc);
    // The handle must stop pointing at the header list before the list is freed.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    return answer;
}

// The failure count is taken first so the destructor shows the log only for checks that failed
// during this run.
ServiceRun::ServiceRun(const fs::path& dir, ServiceOptions options) : dir_(dir), failuresBefore_(failuresSoFar()) {
    db_ = options.dbFile.value_or(dir_ / "tpcm.db");
    socket_ = dir_ / "chip.sock";
    log_ = options.logFile.value_or(dir_ / "err.log");
    port_ = testing_support::freePort();
    fs::create_directories(dir_ / "static" / "assets");
    writeFile(dir_ / "static" / "index.html", "<!doctype html><title>TPCM</title>\n");

    const auto& cert = certificate();
    std::ostringstream yaml;
    yaml << "device:\n"
         << "  vid: \"1a2b\"\n  pid: \"3c4d\"\n  manufacturer: \"Simulated Chip Works\"\n"
         << "  heartbeat: " << options.heartbeatMs << "\n  timeout: " << options.timeoutMs << "\n"
         << "service:\n"
         << "  http_port: \"" << port_ << "\"\n"
         << "  http_cert: " << cert.cert.string() << "\n  http_key: " << cert.key.string() << "\n"
         << "  static_dir: " << (dir_ / "static").string() << "\n"
         << "  dryrun: " << (options.dryrun ? "true" : "false") << "\n"
         << "database:\n"
         << "  db_file: " << db_.string() << "\n  db_sync_batch_size: " << options.batchSize << "\n";
    writeFile(dir_ / "velmorad.yaml", yaml.str());

    // With no devices and no beforeStart, argv reads: testbed --control <dir>/chip.sock --events
    // <dir>/events.log -- velmorad -config <dir>/velmorad.yaml. E2E_CHIPCTL is a path defined by
    // the build.
    std::vector<std::string> argv{testbedPath()};
    for (const auto& desc : options.devices) argv.insert(argv.end(), {"--device", desc});
    argv.insert(argv.end(), {"--control", socket_.string(), "--events", (dir_ / "events.log").string(), "--"});
    if (!options.beforeStart.empty()) {
        // The chip is set up before the service's first search of the bus sees it.
        argv.insert(argv.end(), {E2E_CHIPCTL, socket_.string()});
        argv.insert(argv.end(), options.beforeStart.begin(), options.beforeStart.end());
        argv.push_back("--");
    }
    argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
    argv.insert(argv.end(), {servicePath(), "-config", (dir_ / "velmorad.yaml").string()});
    // Its output goes to files, which nobody has to drain while the test talks to the service; its own
    // process group lets the end of the run take the service with it.
    process_ = std::make_unique<testing_support::ChildProcess>(
        argv, testing_support::ProcessOptions{
                  .cwd = dir_, .outFile = dir_ / "out.log", .errFile = dir_ / "err.log", .ownGroup = true});

    // Waits up to 30s for the startup line, then polls GET /api/v1/ every 50ms for up to 20s;
    // without the line the API is not polled. When this throws, ~ServiceRun does not run, and only
    // the members already built, process_ among them, are destroyed.
    const bool logged = waitForLog("Server is running on port: " + std::to_string(port_), 30s);
    const bool answers = logged && eventually([&] { return get("/api/v1/").status == 200; }, 20s, 50ms);
    if (!answers) {
        throw std::runtime_error("the service did not come up; its log:\n" + err());
    }
}

// A run that does not end on SIGTERM is killed with its whole group when process_ goes. A check that failed
// while the run was up is shown with the end of the service's log, whatever the check printed itself.
ServiceRun::~ServiceRun() {
    // If the run does not end within 10s, exit_ stays empty and process_'s destructor handles the
    // rest.
    if (running()) stop(SIGTERM, 10s);
    if (failuresSoFar() > failuresBefore_) {
        std::cerr << "--- the last " << kLogTail << " lines of velmorad's log in " << dir_.string() << ":\n"
                  << tail(err(), kLogTail) << "--- end of velmorad's log\n";
    }
}

// log_ may be a logFile given in the options; out always reads out.log in the run's directory.
std::string ServiceRun::err() const { return readFileOrEmpty(log_); }
std::string ServiceRun::out() const { return readFileOrEmpty(dir_ / "out.log"); }

// Counts non-overlapping matches over a fresh read of the whole log: "aa" in "aaa" counts once.
std::size_t ServiceRun::countLog(std::string_view text) const {
    const std::string log = err();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

bool ServiceRun::waitForLog(std::string_view text, std::chrono::milliseconds limit, std::size_t times) const {
    return eventually([&] { return countLog(text) >= times; }, limit, 20ms);
}

// The write side is shut after the request so the testbed sees its end. Reading then goes on until
// the testbed closes the connection or 10s pass without data. A refused connection returns an
// "error" answer rather than throwing, so command fails the check for it.
std::string ServiceRun::control(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "error cannot connect to the control socket";
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = line + "\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

std::string ServiceRun::command(const std::string& line) const {
    const std::string answer = control(line);
    // "ok\n" must be a line of its own: "x\nok\n" passes and gives "x\n", "not ok\n" fails. A
    // failure records a nonfatal check and returns an empty string.
    const bool ok = answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "ok\n") == 0 &&
                    (answer.size() == 3 || answer[answer.size() - 4] == '\n');
    EXPECT_TRUE(ok) << "control '" << line << "' answered: " << answer;
    return ok ? answer.substr(0, answer.size() - 3) : std::string{};
}

std::vector<ChipRequest> ServiceRun::chipRequests() const {
    std::vector<ChipRequest> out;
    std::istringstream in(command("requests"));
    for (std::string line; std::getline(in, line);) {
        ChipRequest r;
        unsigned cmd = 0;
        int sealed = 0, accepted = 0;
        // Lines without all three leading fields are skipped. "cmd=5 sealed=1 accepted=0
        // data=0A0B" gives cmd 5, sealed, not accepted, data {0x0A, 0x0B}.
        const int n = std::sscanf(line.c_str(), "cmd=%u sealed=%d accepted=%d", &cmd, &sealed, &accepted);
        if (n < 3) continue;
        if (auto at = line.find(" data="); at != std::string::npos) r.data = fromHex(line.substr(at + 6));
        r.cmd = cmd;
        r.sealed = sealed != 0;
        r.accepted = accepted != 0;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> ServiceRun::events() const {
    std::vector<std::string> out;
    std::istringstream in(readFileOrEmpty(dir_ / "events.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string ServiceRun::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Each call builds a new client and thus a new connection; waitForStatus keeps one client for all
// of its polls.
HttpAnswer ServiceRun::get(const std::string& path) const { return HttpsClient(baseUrl()).get(path); }

HttpAnswer ServiceRun::post(const std::string& path, const std::string& body) const {
    return HttpsClient(baseUrl()).post(path, body);
}

bool ServiceRun::waitForStatus(const std::function<bool(const nlohmann::json&)>& done,
                               std::chrono::milliseconds limit) const {
    HttpsClient client(baseUrl());
    return eventually(
        [&] {
            auto a = client.get("/api/v1/tpcm/");
            auto j = a.json();
            // done is only called with the "data" member of a 200 answer whose body is a JSON
            // object holding it; each poll is 50ms apart.
            return a.status == 200 && j.is_object() && j.contains("data") && done(j["data"]);
        },
        limit, 50ms);
}

std::optional<int> ServiceRun::stop(int sig, std::chrono::milliseconds limit) {
    // Once an exit status is known, it is returned without signalling again; after a time-out
    // exit_ stays empty and a later call signals once more.
    if (exit_) return exit_;
    process_->signal(sig);  // the testbed hands it on to the service
    if (auto status = process_->waitExit(limit)) exit_ = testing_support::exitCode(*status);
    return exit_;
}

std::string sanitizerReport(const std::string& log) {
    // Marks are tried in list order, not by position in the log, and each is a plain substring
    // match; up to 4000 characters from the first mark found are returned.
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer", "panic", "terminate called"}) {
        if (auto at = log.find(mark); at != std::string::npos) {
            return log.substr(at, 4000);  // the report with its stacks
        }
    }
    return {};
}

std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
    sqlite3* conn = nullptr;
    std::vector<std::vector<std::string>> rows;
    // sqlite3_open_v2 can hand back a handle even when opening fails, so it is closed before
    // throwing.
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        throw std::runtime_error("cannot open " + db.string());
    }
    // Waits up to 5s on locks the running service holds rather than failing at once.
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(conn);
        sqlite3_close(conn);
        throw std::runtime_error(sql + ": " + msg);
    }
    // Every column is read as text and SQL NULL becomes the string "NULL"; rows are gathered until
    // step returns anything other than SQLITE_ROW.
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* text = sqlite3_column_text(st, i);
            row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return rows;
}

std::string integrityCheck(const fs::path& db) {
    auto rows = query(db, "PRAGMA integrity_check");
    return rows.empty() ? "" : rows[0][0];
}

long long rowCount(const fs::path& db) {
    // A missing file, or any failure of the query such as a missing table, counts as zero rows.
    if (!fs::exists(db)) return 0;
    try {
        return std::stoll(query(db, "SELECT count(*) FROM verify_logs")[0][0]);
    } catch (const std::exception&) {
        return 0;  // the table is not there yet
    }
}

Record makeRecord(std::uint32_t target, std::uint32_t bmc, std::uint32_t host, std::string name) {
    Record r;
    r.target = target;
    r.bmc = bmc;
    r.host = host;
    // result cycles with target: 1 gives 0, 2 gives 1, 10 gives 0, 11 gives 1, 12 gives -1.
    r.result = static_cast<std::int32_t>(target % 3) - 1;
    r.timestamp = 1700000000u + host * 60 + target;
    for (std::uint32_t i = 0; i < 32; ++i) {
        // Bytes wrap at 256; for host 1 and target 2, hash[0] is 13 + 58 = 71 and basis[0] is 0xf0
        // ^ 7 = 0xf7.
        r.hash.push_back(static_cast<std::uint8_t>(i * 7 + host * 13 + target * 29));
        r.basis.push_back(static_cast<std::uint8_t>(0xf0 ^ (i * 11 + host * 5 + target)));
    }
    r.name = std::move(name);
    return r;
}

std::string upperHex(const std::vector<std::uint8_t>& bytes) {
    // High nibble first: {0x0A, 0xFF} gives "0AFF"; no bytes gives an empty string.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::string recordHex(const Record& r) {
    std::vector<std::uint8_t> b;
    auto put = [&](std::uint32_t v) {
        // Each word is written little-endian, so target 2 becomes 02 00 00 00 and result -1
        // becomes FF FF FF FF.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(r.firstWord));
    put(r.target);
    put(static_cast<std::uint32_t>(r.result));
    put(r.bmc);
    put(r.host);
    put(r.timestamp);
    b.insert(b.end(), r.hash.begin(), r.hash.end());
    b.insert(b.end(), r.basis.begin(), r.basis.end());
    // Six words (24 bytes), 32 hash bytes and 32 basis bytes put the name at offset 88; 88 + 96 =
    // 184, and resize pads a shorter name with zeros.
    std::string name = r.name.substr(0, 96);
    b.insert(b.end(), name.begin(), name.end());
    b.resize(184, 0);
    return upperHex(b);
}

std::vector<Record> bootLog(std::uint32_t from, std::uint32_t to) {
    std::vector<Record> log;
    // from 1 to 2 gives host 1 with targets 1, 2, 11 and host 2 with targets 1, 2, 12, with BMC
    // count 100 + host; from above to gives an empty log.
    for (std::uint32_t host = from; host <= to; ++host) {
        for (std::uint32_t target : {1u, 2u, 10u + host % 3}) {
            log.push_back(makeRecord(target, 100 + host, host, "stage " + std::to_string(target)));
        }
    }
    return log;
}

std::vector<std::string> addLogLines(const std::vector<Record>& log) {
    std::vector<std::string> lines;
    for (const auto& r : log) lines.push_back("add log " + recordHex(r));
    return lines;
}

std::multiset<StoredRow> expectedRows(const std::string& chipid, const std::vector<Record>& log) {
    std::multiset<StoredRow> out;
    // Multisets ignore order but keep duplicates, so a row the service stored twice makes
    // storedRows differ from expectedRows.
    for (const auto& r : log) out.emplace(chipid, r.host, r.target, upperHex(r.hash));
    return out;
}

std::multiset<StoredRow> storedRows(const fs::path& db) {
    std::multiset<StoredRow> out;
    // expectedRows gives the hash as uppercase hex, so the sets match only when the database keeps
    // it in that form; a NULL count column makes std::stoll throw.
    for (const auto& row : query(db, "SELECT chipid, host_boot_count, verify_target, hash FROM verify_logs")) {
        out.emplace(row[0], std::stoll(row[1]), std::stoll(row[2]), row[3]);
    }
    return out;
}

}  // namespace e2e
