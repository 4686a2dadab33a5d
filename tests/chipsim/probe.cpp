// chipsim_probe: runs discovery and frame exchanges through the real libusb, for the tests that put it
// under chipsim_testbed. Prints one line per step on standard output:
//   found <vendor> <product> <manufacturer> readsize=<n>     or   error <message>
//   reply <hex>  /  noreply  /  error <message>            for each exchange
//
// usage: chipsim_probe VID PID MANUFACTURER [--timeout MS] [--send HEX|--send-size N|--send-noreply HEX]...

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "chip_side.hpp"
#include "velmorad/device/find_device.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: chipsim_probe VID PID MANUFACTURER [--timeout MS] [--send HEX]...\n";
        return 2;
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
    for (int i = 4; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        std::string value = argv[i + 1];
        if (opt == "--timeout") {
            timeoutMs = std::atoi(value.c_str());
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
