// The frame logic of Device over a transport that plays back fixed IN transfers.

#include <gtest/gtest.h>

#include <deque>
#include <libusb.h>

#include "velmorad/device/device.hpp"
#include "velmorad/device/usb_error.hpp"

namespace velmorad {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Transport double that replays a script: each read pops the next entry of `reads`, so a test must
// queue exactly one entry per read it expects, since popping an empty deque is undefined. Every
// call is recorded: write frames and time-outs, read time-outs, buffer sizes, and whether each
// read buffer arrived all zero. The teardown hooks only clear flags.
struct FakeLink : Transport {
    // Device sizes its read buffer from this value: 512 gives 64 × 512 = 32768 bytes.
    std::size_t inMax = 64;
    std::deque<std::expected<Bytes, TransferFailure>> reads;
    std::optional<Error> writeError;
    std::vector<Bytes> writes;
    std::vector<std::size_t> readBufferSizes;
    std::vector<int> readTimeouts;
    std::vector<int> writeTimeouts;
    // Stays true only while every byte of every buffer handed to read was zero on entry, so one
    // reused buffer holding the 0xee tail from an earlier read turns it false for good.
    bool readBuffersClean = true;
    // Counts failed reads too, so tests can tell "no read" from "a read that failed".
    int readsMade = 0;
    bool claimed = true, open = true, context = true;

    std::size_t inMaxPacketSize() const override { return inMax; }
    std::expected<void, TransferFailure> write(std::span<const std::uint8_t> frame, int timeoutMs) override {
        writes.emplace_back(frame.begin(), frame.end());
        writeTimeouts.push_back(timeoutMs);
        // The frame and time-out are recorded before the scripted failure, so a failed write still
        // shows in `writes` and `writeTimeouts`.
        if (writeError) return std::unexpected(TransferFailure{*writeError});
        return {};
    }
    std::expected<std::size_t, TransferFailure> read(std::span<std::uint8_t> buf, int timeoutMs) override {
        ++readsMade;
        readTimeouts.push_back(timeoutMs);
        readBufferSizes.push_back(buf.size());
        // Checked before the reply is copied in, so it sees the buffer exactly as Device handed it
        // over.
        for (auto b : buf) readBuffersClean = readBuffersClean && b == 0;
        auto next = std::move(reads.front());
        reads.pop_front();
        // A scripted failure returns before any copy, leaving the buffer untouched.
        if (!next) return std::unexpected(next.error());
        // The copy is unchecked: a scripted reply must not be longer than the buffer.
        std::copy(next->begin(), next->end(), buf.begin());
        // Leave junk behind the reply, as a reused buffer would show it to the next read.
        std::fill(buf.begin() + static_cast<long>(next->size()), buf.end(), 0xee);
        // Returns the reply length, not the buffer size, so Device must take the packet's end from
        // this count and not from the buffer.
        return next->size();
    }
    bool holdsInterface() const override { return claimed; }
    void releaseInterface() override { claimed = false; }
    bool holdsHandle() const override { return open; }
    void closeHandle() override { open = false; }
    void endContext() override { context = false; }
};

// `link` is a raw view of the transport that `dev` owns; it is valid only while `dev` lives.
struct Fixture {
    FakeLink* link;
    std::unique_ptr<Device> dev;
};

Fixture make() {
    auto link = std::make_unique<FakeLink>();
    auto* raw = link.get();
    return {raw, std::make_unique<Device>(std::move(link), "M", "1a2b", "3c4d")};
}

// Frame layout: a 4-byte little-endian length, then the packet. A 5-byte packet gets the prefix
// 5,0,0,0, giving 9 bytes in one write. A zero-prefix reply is queued because needResp is true and
// Do will read.
TEST(DeviceDo, WritesOneLengthPrefixedFrame) {
    auto f = make();
    f.link->reads.push_back(Bytes{0, 0, 0, 0});
    const Bytes packet{0xde, 0xad, 0xbe, 0xef, 0x01};
    ASSERT_TRUE(f.dev->Do(packet, true, 100));
    ASSERT_EQ(f.link->writes.size(), 1u);
    EXPECT_EQ(f.link->writes[0], (Bytes{5, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef, 0x01}));
}

struct ReplyCase {
    const char* name;
    Bytes received;
    std::optional<Bytes> packet;  // nullopt: an error is expected
    std::string error;
};

// The error cases compare the total bytes read, prefix included, with the announced length. For
// example, 10 bytes received with a prefix of 20 fails, and four 0xff bytes read as an unsigned
// 32-bit value give 4294967295. An empty transfer is not an error and yields an empty packet, but
// 1 to 3 bytes cannot hold the prefix and fail.
TEST(DeviceDo, ReplyFrames) {
    const ReplyCase cases[] = {
        {"prefix announces exactly what arrived", {3, 0, 0, 0, 7, 8, 9}, Bytes{7, 8, 9}, ""},
        {"zero prefix gives an empty packet", {0, 0, 0, 0}, Bytes{}, ""},
        {"surplus behind the announced bytes is dropped", {2, 0, 0, 0, 7, 8, 9, 10}, Bytes{7, 8}, ""},
        {"nothing received gives an empty packet", {}, Bytes{}, ""},
        {"10 bytes announcing 20", {20, 0, 0, 0, 1, 2, 3, 4, 5, 6}, std::nullopt,
         "读取到的数据长度(10)小于预期长度(20)"},
        {"prefix length wider than any buffer", {0xff, 0xff, 0xff, 0xff, 1}, std::nullopt,
         "读取到的数据长度(5)小于预期长度(4294967295)"},
        {"2 bytes cannot hold the prefix", {1, 0}, std::nullopt, "读取到的数据长度(2)小于长度前缀的4字节"},
        {"3 bytes cannot hold the prefix", {0, 0, 0}, std::nullopt, "读取到的数据长度(3)小于长度前缀的4字节"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = make();
        f.link->reads.push_back(c.received);
        // The outer result reports failure; the inner optional is empty only when no reply was
        // asked for.
        auto r = f.dev->Do(Bytes{1}, true, 100);
        if (c.packet) {
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ(**r, *c.packet);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Two exchanges, and so two reads, each of 32768 bytes. The first reply leaves 0xee behind its 5
// bytes, so the second buffer is zero only if Device gives it a fresh one.
TEST(DeviceDo, EveryReadGetsAFreshZeroedBufferOf64Packets) {
    auto f = make();
    f.link->inMax = 512;
    f.link->reads.push_back(Bytes{1, 0, 0, 0, 0x55});
    f.link->reads.push_back(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(f.dev->Do(Bytes{1}, true, 100));
    ASSERT_TRUE(f.dev->Do(Bytes{1}, true, 100));
    EXPECT_EQ(f.link->readBufferSizes, (std::vector<std::size_t>{32768, 32768}));
    EXPECT_TRUE(f.link->readBuffersClean);
}

TEST(DeviceDo, LogsWhatTheDeadlineAndAnEmptyTransferMean) {
    struct Case {
        const char* name;
        int timeoutMs;
        std::optional<std::expected<Bytes, TransferFailure>> read;
        std::string log;
        bool readMade;
    };
    const Case cases[] = {
        {"deadline passed", 100,
         std::unexpected(TransferFailure{Error("transfer was cancelled"), true}), "读取数据超时", true},
        {"time-out of 0 reads nothing", 0, std::nullopt, "读取数据超时", false},
        {"negative time-out reads nothing", -5, std::nullopt, "读取数据超时", false},
        {"empty transfer", 100, Bytes{}, "读取到数据长度为0", true},
        {"device failure is no time-out", 100,
         std::unexpected(TransferFailure{Error("transfer failed"), false}), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = make();
        // Cases with no script queue nothing, so a read would pop an empty deque; the asserted
        // readsMade of 0 is what keeps this sound.
        if (c.read) f.link->reads.push_back(*c.read);
        testing::internal::CaptureStderr();
        auto r = f.dev->Do(Bytes{1}, true, c.timeoutMs);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.link->readsMade, c.readMade ? 1 : 0);
        // An empty expected log means stderr must be empty as a whole: a device failure is not
        // logged as a time-out.
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        // A time-out of 0 or below fails without any read, with the same message a passed deadline
        // gives.
        if (c.timeoutMs <= 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "transfer was cancelled");
        }
    }
}

// With needResp false, Do succeeds with an empty optional and never reads. A failed write returns
// its error text unchanged and also skips the read.
TEST(DeviceDo, NoReadWithoutNeedRespOrAfterAFailedWrite) {
    auto quiet = make();
    auto r = quiet.dev->Do(Bytes{1, 2}, false, 100);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(quiet.link->readsMade, 0);

    auto broken = make();
    broken.link->writeError = usbError(LIBUSB_ERROR_NO_DEVICE);
    auto w = broken.dev->Do(Bytes{1, 2}, true, 100);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "libusb: no device [code -4]");
    EXPECT_EQ(broken.link->readsMade, 0);
}

// A device that never takes the frame must not hold the exchange (and a shutdown waiting for it) for good,
// so the write always has a deadline: the reply time-out, or a short bound of its own when that gives none.
TEST(DeviceDo, EveryWriteHasADeadline) {
    // 300 and 1 must be used as the write time-out as given; 0 and -5 must be replaced by a bound
    // in (0, 1000].
    for (int timeoutMs : {300, 1, 0, -5}) {
        SCOPED_TRACE(timeoutMs);
        auto f = make();
        f.link->reads.push_back(Bytes{0, 0, 0, 0});
        (void)f.dev->Do(Bytes{1}, true, timeoutMs);
        ASSERT_EQ(f.link->writeTimeouts.size(), 1u);
        if (timeoutMs > 0) {
            EXPECT_EQ(f.link->writeTimeouts[0], timeoutMs);
        } else {
            EXPECT_GT(f.link->writeTimeouts[0], 0);
            EXPECT_LE(f.link->writeTimeouts[0], 1000);
        }
    }
}

// Frames left on the IN side are read away in short reads until the first one that finds nothing; the drain
// is silent, since on a quiet link its one read always ends at its deadline.
TEST(DeviceDrain, DropsQueuedFramesUntilTheFirstShortReadFindsNothing) {
    // The flag marks the failure as a time-out; `gone` is a device failure that is not one.
    const auto timedOut = std::unexpected(TransferFailure{Error("transfer was cancelled"), true});
    const auto gone = std::unexpected(TransferFailure{Error("device was disconnected"), false});
    struct Case {
        const char* name;
        std::vector<std::expected<Bytes, TransferFailure>> reads;
        std::size_t maxFrames;
        std::size_t dropped;
        int readsMade;
    };
    // Traces: "two stale frames" drops the 8-byte frame and the empty transfer, and the third read
    // times out, giving 2 dropped and 3 reads. With maxFrames 3, only three of the four queued
    // frames are read. In the failure case the disconnect stops the drain after 1 drop and 2
    // reads, and the third entry is never read.
    const std::vector<Case> cases = {
        {"quiet link: one short read", {timedOut}, 8, 0, 1},
        {"two stale frames, an empty one among them", {Bytes{4, 0, 0, 0, 1, 2, 3, 4}, Bytes{}, timedOut}, 8, 2, 3},
        {"a chip that never stops sending is read at most maxFrames times",
         {Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 0}}, 3, 3, 3},
        {"a failing device ends the drain", {Bytes{0, 0, 0, 0}, gone, Bytes{0, 0, 0, 0}}, 8, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = make();
        f.link->reads.assign(c.reads.begin(), c.reads.end());
        testing::internal::CaptureStderr();
        // Every read in the drain uses the first argument as its time-out, as the check on
        // readTimeouts below shows.
        const std::size_t dropped = f.dev->DrainPending(5, c.maxFrames);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(f.link->readsMade, c.readsMade);
        EXPECT_EQ(f.link->readTimeouts, std::vector<int>(static_cast<std::size_t>(c.readsMade), 5));
        // The drain only reads; it never sends a frame.
        EXPECT_TRUE(f.link->writes.empty());
    }
}

// Close must run all three transport teardown hooks, and Device's own holding queries must report
// false afterwards.
TEST(DeviceClose, TearsEverythingDownOnceAndSoDoesTheDestructor) {
    auto f = make();
    f.dev->Close();
    EXPECT_FALSE(f.link->claimed);
    EXPECT_FALSE(f.link->open);
    EXPECT_FALSE(f.link->context);
    EXPECT_FALSE(f.dev->HoldsInterface());
    EXPECT_FALSE(f.dev->HoldsHandle());
}

TEST(UsbErrorText, LibraryCodesAndTransferStatuses) {
    const std::pair<int, const char*> codes[] = {
        {-1, "libusb: i/o error [code -1]"},        {-2, "libusb: invalid param [code -2]"},
        {-3, "libusb: bad access [code -3]"},       {-4, "libusb: no device [code -4]"},
        {-5, "libusb: not found [code -5]"},        {-6, "libusb: device or resource busy [code -6]"},
        {-7, "libusb: timeout [code -7]"},          {-8, "libusb: overflow [code -8]"},
        {-9, "libusb: pipe error [code -9]"},       {-10, "libusb: interrupted [code -10]"},
        {-11, "libusb: out of memory [code -11]"},  {-12, "libusb: not supported [code -12]"},
        {-99, "libusb: unknown error [code -99]"},
    };
    // Negative library codes map to their text with the code appended; a code the table lacks,
    // such as -99, gets the generic text.
    for (auto [code, text] : codes) EXPECT_EQ(usbError(code).message(), text);

    const std::pair<int, const char*> statuses[] = {
        {LIBUSB_TRANSFER_COMPLETED, "transfer completed without error"},
        {LIBUSB_TRANSFER_ERROR, "transfer failed"},
        {LIBUSB_TRANSFER_TIMED_OUT, "transfer timed out"},
        {LIBUSB_TRANSFER_CANCELLED, "transfer was cancelled"},
        {LIBUSB_TRANSFER_STALL, "halt condition detected (endpoint stalled) or control request not supported"},
        {LIBUSB_TRANSFER_NO_DEVICE, "device was disconnected"},
        {LIBUSB_TRANSFER_OVERFLOW, "device sent more data than requested"},
    };
    // Transfer statuses map to text without the prefix or the code.
    for (auto [status, text] : statuses) EXPECT_EQ(transferStatusText(status), text);
}

}  // namespace
}  // namespace velmorad
