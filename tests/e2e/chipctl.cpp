// chipctl: sends lines to chipsim_testbed's control socket and prints the answers.
//
//   chipctl SOCKET LINE...                  each line is one command; the answers go to standard output
//   chipctl SOCKET LINE... -- COMMAND ARG...  then runs COMMAND in its place
//
// The second form sets the chip up before the program under test takes its first look at the bus (for
// example "unplug", so that the service starts without a chip). Exit status 1 when a command is refused
// or the socket cannot be reached.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool ask(const std::string& socketPath, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        std::cerr << "chipctl: socket path too long\n";
        return false;
    }
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::cerr << "chipctl: " << socketPath << ": " << std::strerror(errno) << "\n";
        ::close(fd);
        return false;
    }
    const std::string request = line + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        return false;
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::cout << answer << std::flush;
    // The final line is the verdict: "ok" or "error <why>".
    const auto last = answer.rfind('\n', answer.size() >= 2 ? answer.size() - 2 : 0);
    const std::string verdict = answer.substr(last == std::string::npos ? 0 : last + 1);
    return verdict == "ok\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: chipctl SOCKET LINE... [-- COMMAND ARG...]\n";
        return 2;
    }
    int i = 2;
    bool allOk = true;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) allOk = ask(argv[1], argv[i]) && allOk;
    if (i >= argc) return allOk ? 0 : 1;
    if (!allOk) return 1;
    if (i + 1 >= argc) {
        std::cerr << "chipctl: no command after --\n";
        return 2;
    }
    ::execv(argv[i + 1], argv + i + 1);
    std::cerr << "chipctl: cannot run " << argv[i + 1] << ": " << std::strerror(errno) << "\n";
    return 127;
}
