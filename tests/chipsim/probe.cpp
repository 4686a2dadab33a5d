// chipsim_probe: runs discovery and frame exchanges through the real libusb, for the tests that put it
// under chipsim_testbed. Prints one line per step on standard output:
//   found <vendor> <product> <manufacturer> readsize=<n>     or   error <message>
//   reply <hex>  /  noreply  /  error <message>            for each raw exchange
//   sealed cmd=<echo> status=<status> len=<bytes after it>  for each sealed command (handshake first)
//   ctl <testbed's answer>                                  for each control line
//
// usage: chipsim_probe VID PID MANUFACTURER [--timeout MS] [--send HEX|--send-size N|--send-noreply HEX]
//                      [--sealed CMD] [--ctl-path PATH] [--ctl LINE]... [--vanish-after-us N]
//
// --vanish-after-us ends the process abruptly N microseconds after start, wherever it is (in the search or
// in the middle of a transfer), as a service does that exits while another of its tasks uses the device.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "chip_side.hpp"
#include "common/little_endian.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/device/find_device.hpp"

namespace {

std::string control(const std::string& path, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "cannot connect";
    }
    std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) < 0) return "cannot write";
    std::string answer;
    char buf[256];
    // The answer ends with its status line, "ok" or "error ...".
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
        auto end = answer.size() >= 1 && answer.back() == '\n' ? answer.rfind('\n', answer.size() - 2) : std::string::npos;
        std::string last = answer.substr(end == std::string::npos ? 0 : end + 1);
        if (last == "ok\n" || last.rfind("error", 0) == 0) break;
    }
    ::close(fd);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    auto nl = answer.rfind('\n');
    return nl == std::string::npos ? answer : answer.substr(nl + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: chipsim_probe VID PID MANUFACTURER [--timeout MS] [--send HEX]...\n";
        return 2;
    }
    for (int i = 4; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) != "--vanish-after-us") continue;
        std::thread([us = std::atoi(argv[i + 1])] {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            std::_Exit(0);
        }).detach();
    }
    auto found = velmorad::FindDevice(argv[1], argv[2], argv[3]);
    if (!found) {
        std::cout << "error " << found.error().message() << std::endl;
        return 1;
    }
    auto& dev = **found;
    std::cout << "found " << dev.Vendor << " " << dev.Product << " " << dev.Manufacturer
              << " readsize=" << dev.readSize() << std::endl;
    int timeoutMs = 1000;
    std::string ctlPath;
    velmorad::xfer_ctrl link{};
    bool handshaken = false;
    for (int i = 4; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        std::string value = argv[i + 1];
        if (opt == "--vanish-after-us") continue;
        if (opt == "--timeout") {
            timeoutMs = std::atoi(value.c_str());
            continue;
        }
        if (opt == "--ctl-path") {
            ctlPath = value;
            continue;
        }
        if (opt == "--ctl") {
            std::cout << "ctl " << control(ctlPath, value) << std::endl;
            continue;
        }
        if (opt == "--sealed") {
            std::lock_guard lock(dev.mu);
            if (!handshaken) {
                auto hello = velmorad::Handshake(link);
                if (hello) (void)dev.Do(*hello, true, timeoutMs);
                handshaken = true;
            }
            auto sealed = velmorad::EncryptBytes(link, velmorad::TpcmMessage{static_cast<std::uint32_t>(std::stoul(value)), 0, {}});
            auto r = dev.Do(*sealed, true, timeoutMs);
            if (!r) {
                std::cout << "error " << r.error().message() << std::endl;
                continue;
            }
            auto msg = velmorad::DecryptBytes(link, **r);
            if (!msg) std::cout << "error " << msg.error().message() << std::endl;
            else if (msg->data.size() < 4) std::cout << "sealed cmd=" << msg->cmd << " short" << std::endl;
            else std::cout << "sealed cmd=" << msg->cmd << " status=" << velmorad::BytesToInt32(msg->data)
                           << " len=" << msg->data.size() - 4 << std::endl;
            continue;
        }
        chipsim::Bytes packet;
        if (opt == "--send-size") packet.assign(std::stoul(value), 0x5a);
        else packet = chipsim::fromHex(value);
        std::lock_guard lock(dev.mu);
        auto r = dev.Do(packet, opt != "--send-noreply", timeoutMs);
        if (!r) std::cout << "error " << r.error().message() << std::endl;
        else if (!r->has_value()) std::cout << "noreply" << std::endl;
        else std::cout << "reply " << chipsim::toHex(**r) << std::endl;
    }
    dev.Close();
    return 0;
}
