// Discovery and the frame exchange through the real libusb: chipsim_probe runs under the umockdev testbed,
// which answers the emulated devices' usbfs requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "testbed_run.hpp"
#include "tests/testing/temp_dir.hpp"

namespace {

using chipsim::TestbedRun;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

const std::string chip = "Simulated Chip Works";

TestbedRun probe(const std::vector<std::string>& devices, std::vector<std::string> probeArgs) {
    std::vector<std::string> args;
    for (auto& d : devices) {
        args.push_back("--device");
        args.push_back(d);
    }
    probeArgs.insert(probeArgs.begin(), CHIPSIM_PROBE);
    return chipsim::runUnderTestbed(CHIPSIM_TESTBED, args, probeArgs);
}

TestbedRun find(const std::vector<std::string>& devices, const std::string& vid = "1a2b",
                const std::string& manufacturer = chip) {
    return probe(devices, {vid, "3c4d", manufacturer});
}

std::string firstLine(const TestbedRun& r) { return r.out.empty() ? "" : r.out.front(); }

struct DiscoveryCase {
    const char* name;
    std::vector<std::string> devices;  // testbed device descriptions, in the order they are added
    std::string vid;
    std::string manufacturer;
    std::string outcome;  // the probe's first line
};

TEST(Discovery, Outcomes) {
    const std::string found = "found 1a2b 3c4d " + chip + " readsize=32768";
    const DiscoveryCase cases[] = {
        {"exact match", {""}, "1a2b", chip, found},
        {"upper-case vendor never matches", {""}, "1A2B", chip, "error 未找到符合条件的设备"},
        {"other identifiers only", {"vid=1111", "pid=2222"}, "1a2b", chip, "error 未找到符合条件的设备"},
        {"wrong manufacturer is skipped for a later match", {"", "manufacturer=Someone Else"}, "1a2b", chip, found},
        {"manufacturer compared exactly", {"manufacturer=Simulated Chip Works "}, "1a2b", chip,
         "error 未找到符合条件的设备"},
        {"unreadable manufacturer ends the search before a good match", {"", "manufacturer-fails"}, "1a2b", chip,
         "error 无法获取制造商信息: libusb: pipe error [code -9]"},
        {"no manufacturer string matches an empty one", {"no-manufacturer"}, "1a2b", "",
         "found 1a2b 3c4d  readsize=32768"},
        {"no manufacturer string does not match a name", {"no-manufacturer"}, "1a2b", chip,
         "error 未找到符合条件的设备"},
        {"unrelated device that cannot be opened", {"", "vid=9999,unopenable"}, "1a2b", chip, found},
        {"matching device that cannot be opened", {"unopenable"}, "1a2b", chip,
         "error 无法枚举 USB 设备: libusb: no device [code -4]"},
        {"interface 0 already claimed", {"busy"}, "1a2b", chip,
         "error 无法获取默认接口: libusb: device or resource busy [code -6]"},
        {"no IN endpoint 0x81", {"no-in"}, "1a2b", chip,
         "error 无法获取输入端点: endpoint 0x81 not found in interface 0 alternate setting 0"},
        {"no OUT endpoint 0x01", {"no-out"}, "1a2b", chip,
         "error 无法获取输出端点: endpoint 0x01 not found in interface 0 alternate setting 0"},
        {"isochronous IN endpoint", {"in-type=isochronous"}, "1a2b", chip,
         "error 无法获取输入端点: endpoint 0x81 has transfer type 1, neither bulk nor interrupt"},
        {"64-byte IN endpoint", {"in=64"}, "1a2b", chip, "found 1a2b 3c4d " + chip + " readsize=4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = find(c.devices, c.vid, c.manufacturer);
        EXPECT_EQ(firstLine(r), c.outcome) << r.err;
        // Whatever the outcome, nothing stays claimed: every claim is released before the probe ends.
        EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "claim 1") +
                      std::count(r.events.begin(), r.events.end(), "claim 2"),
                  std::count(r.events.begin(), r.events.end(), "release 1") +
                      std::count(r.events.begin(), r.events.end(), "release 2"));
    }
}

TEST(Discovery, UnreadableManufacturerIsLoggedWithTheIdentifiers) {
    auto r = find({"manufacturer-fails"});
    EXPECT_THAT(r.err, HasSubstr("无法获取制造商信息 VID: 1a2b, PID: 3c4d: libusb: pipe error [code -9]\n"));
}

TEST(Discovery, FirstMatchInLibraryOrderIsTakenAndTheOtherClosed) {
    // The library lists the most recently added device first; tell the two apart by their packet size.
    auto r = find({"in=512", "in=64"});
    EXPECT_EQ(firstLine(r), "found 1a2b 3c4d " + chip + " readsize=4096");
    EXPECT_THAT(r.events, Contains("open 1"));
    EXPECT_THAT(r.events, Contains("close 1"));
    EXPECT_THAT(r.events, Not(Contains("claim 1")));
    EXPECT_THAT(r.events, Contains("claim 2"));
}

TEST(Discovery, OnlyCandidatesAreOpenedAndNothingIsResetOrReconfigured) {
    auto r = find({"vid=1111", "", "pid=2222"});
    EXPECT_EQ(firstLine(r), "found 1a2b 3c4d " + chip + " readsize=32768");
    EXPECT_THAT(r.events, Not(Contains("open 1")));
    EXPECT_THAT(r.events, Not(Contains("open 3")));
    EXPECT_THAT(r.events, Not(Contains("reset 2")));
    EXPECT_THAT(r.events, Not(Contains("setinterface 2")));
}

TEST(Discovery, AlternateSettingIsSelectedOnlyWhenThereAreSeveral) {
    auto r = find({"altsettings=2"});
    EXPECT_EQ(firstLine(r), "found 1a2b 3c4d " + chip + " readsize=32768");
    EXPECT_THAT(r.events, Contains("setinterface 1"));
}

struct FrameCase {
    const char* name;
    std::string device;
    std::vector<std::string> probeArgs;
    std::vector<std::string> lines;  // the probe's output after its "found" line
};

TEST(UsbFrames, ThroughTheLibrary) {
    const FrameCase cases[] = {
        {"exact frame", "reply=0300000001020304", {"--send", "aa"}, {"reply 010203"}},
        {"zero prefix", "reply=00000000", {"--send", "aa"}, {"reply "}},
        {"surplus dropped", "reply=0100000001020304", {"--send", "aa"}, {"reply 01"}},
        {"10 of 20", "reply=14000000010203040506", {"--send", "aa"},
         {"error 读取到的数据长度(10)小于预期长度(20)"}},
        {"two bytes", "reply=1400", {"--send", "aa"}, {"error 读取到的数据长度(2)小于长度前缀的4字节"}},
        {"interrupt endpoints", "in-type=interrupt,out-type=interrupt,reply=0100000007", {"--send", "aa"},
         {"reply 07"}},
        {"reply larger than 64 packets", "in=64,reply=" + std::string(2 * 4097, 'f'), {"--send", "aa"},
         {"error device sent more data than requested"}},
        {"time-out of 0", "reply=0100000007", {"--timeout", "0", "--send", "aa"}, {"error transfer was cancelled"}},
        {"no answer, then the next exchange starts clean", "reply=none,reply=0100000009",
         {"--timeout", "150", "--send", "aa", "--send", "bb"}, {"error transfer was cancelled", "reply 09"}},
        {"write never taken", "no-write", {"--timeout", "150", "--send", "aa"}, {"error transfer timed out"}},
        {"no reply wanted", "", {"--send-noreply", "aa"}, {"noreply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"1a2b", "3c4d", chip};
        args.insert(args.end(), c.probeArgs.begin(), c.probeArgs.end());
        auto r = probe({c.device}, args);
        ASSERT_FALSE(r.out.empty()) << r.err;
        EXPECT_EQ(std::vector<std::string>(r.out.begin() + 1, r.out.end()), c.lines) << r.err;
    }
}

TEST(UsbFrames, DeadlineIsLoggedAsATimeOut) {
    auto r = probe({"reply=none"}, {"1a2b", "3c4d", chip, "--timeout", "50", "--send", "aa"});
    EXPECT_THAT(r.err, HasSubstr("读取数据超时"));
}

TEST(UsbFrames, FullSizeFrameIsOneTransferWithoutZeroLengthPacket) {
    // 4-byte prefix + 32764 bytes = 64 packets of 512 bytes exactly.
    auto r = probe({"reply=00000000"}, {"1a2b", "3c4d", chip, "--send-size", "32764"});
    ASSERT_THAT(r.out, ElementsAre(testing::StartsWith("found"), "reply ")) << r.err;
    std::vector<std::string> outs;
    std::copy_if(r.events.begin(), r.events.end(), std::back_inserter(outs),
                 [](const std::string& e) { return e.rfind("out ", 0) == 0; });
    EXPECT_THAT(outs, ElementsAre("out 1 32768"));
}

// A client may end while one of its requests to the device is being answered (a service that exits while its
// heartbeat task searches the bus or waits for a reply): the testbed then cannot read the request's memory
// and must fail that request, not touch what it could not read. Exits are spread over the search and the
// exchanges, since only some instants hit a request in flight; none may leave a sanitizer report or a GLib
// critical of the testbed's own in the shared error output. (umockdev itself may complain that the client
// object went with its stream still open; that one is the library's and is let through.)
TEST(UsbFrames, AClientThatEndsMidRequestLeavesTheTestbedSound) {
    std::vector<std::string> exchanges;
    for (int i = 0; i < 40; ++i) exchanges.insert(exchanges.end(), {"--sealed", "3"});
    const auto ownCriticals = [](const std::string& err) {
        std::vector<std::string> found;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            if (line.find("CRITICAL") != std::string::npos &&
                line.find("Destroying IoctlClient with open stream") == std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    for (int us = 0; us <= 60000; us += 2000) {
        SCOPED_TRACE("ends after " + std::to_string(us) + " us");
        std::vector<std::string> args{"1a2b", "3c4d", chip, "--vanish-after-us", std::to_string(us)};
        args.insert(args.end(), exchanges.begin(), exchanges.end());
        auto r = probe({""}, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("runtime error")));
        EXPECT_THAT(ownCriticals(r.err), ElementsAre());
    }
}

}  // namespace

namespace {

std::vector<std::string> withoutDebugLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind("[dbg/", 0) != 0) out.push_back(l);
    }
    return out;
}

TEST(SimulatedChipOverUsb, SealedExchangesAndControlWhileRunning) {
    testing_support::TempDir dir;
    const std::string ctl = dir.file("ctl");
    auto r = chipsim::runUnderTestbed(
        CHIPSIM_TESTBED, {"--control", ctl, "--device", "set=host 42"},
        {CHIPSIM_PROBE, "1a2b", "3c4d", chip, "--timeout", "200", "--ctl-path", ctl, "--sealed", "100",
         "--ctl", "status -5 101", "--sealed", "101", "--ctl", "fault noreply once", "--sealed", "100", "--sealed",
         "100", "--ctl", "unplug", "--sealed", "100", "--ctl", "bogus"});
    EXPECT_THAT(withoutDebugLines(r.out),
                ElementsAre(testing::StartsWith("found"), "sealed cmd=100 status=0 len=28", "ctl ok",
                            "sealed cmd=101 status=-5 len=0", "ctl ok", "error transfer was cancelled",
                            "sealed cmd=100 status=0 len=28", "ctl ok", "error libusb: no device [code -4]",
                            "ctl error unknown command: bogus"))
        << r.err;
}

// Stands in for an independent implementation of the chip: answers each OUT datagram with a frame holding
// the datagram's length, then the first byte of the packet in it.
void answerDatagrams(int listenFd) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<std::uint8_t> buf(1 << 16);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
        std::vector<std::uint8_t> reply{2, 0, 0, 0, static_cast<std::uint8_t>(n), buf[4]};
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

TEST(SimulatedChipOverUsb, ChipSideOverSeqpacketSocket) {
    testing_support::TempDir dir;
    const std::string path = dir.file("chip");
    int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd, 1), 0);
    std::thread chipSide(answerDatagrams, listenFd);

    auto r = probe({"socket=" + path}, {"1a2b", "3c4d", chip, "--send", "aabb", "--send", "cc"});
    EXPECT_THAT(r.out, ElementsAre(testing::StartsWith("found"), "reply 06aa", "reply 05cc")) << r.err;

    chipSide.join();
    ::close(listenFd);
    ::unlink(path.c_str());
}

}  // namespace
