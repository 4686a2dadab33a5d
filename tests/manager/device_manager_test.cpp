// The device manager against a simulated chip on the in-process link: the exchange with its handshake, the
// failure texts, and closing the device and the store, also while exchanges wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "sim_chip.hpp"
#include "tests/testing/wait.hpp"
#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/proto/handshake.hpp"
#include "velmorad/support/caller.hpp"

namespace mgrtest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::eventually;
using velmorad::TpcmMessage;

constexpr std::uint32_t kTestCmd = 3;

TpcmMessage testMessage(std::uint8_t tag) {
    TpcmMessage m;
    m.cmd = kTestCmd;
    m.data = {tag, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    return m;
}

std::size_t sealedSize(const TpcmMessage& m) { return 20 + m.data.size(); }

class DeviceManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<velmorad::DeviceManager> makeManager(std::int64_t timeoutMs = 500) {
        finder_.chip = &chip_;
        auto dm = std::make_shared<velmorad::DeviceManager>(nullptr, finder_.finder(), timeoutMs);
        EXPECT_TRUE(dm->FindDevice(deviceConfig(timeoutMs)));
        return dm;
    }

    LogChip chip_;
    ChipFinder finder_;
};

TEST_F(DeviceManagerTest, WithoutDeviceFailsAtOnceAndSendsNothing) {
    finder_.chip = &chip_;
    velmorad::DeviceManager dm(nullptr, finder_.finder(), 500);
    auto r = dm.Do(testMessage(1), true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "USB 设备未初始化或不在线");
    EXPECT_TRUE(chip_.packetSizes().empty());
}

TEST_F(DeviceManagerTest, HandshakeGoesFirstOnlyOnTheFirstExchange) {
    auto dm = makeManager();
    const TpcmMessage first = testMessage(1), second = testMessage(2);

    auto r1 = dm->Do(first, true, true);
    ASSERT_TRUE(r1) << r1.error().message();
    auto r2 = dm->Do(second, true, true);
    ASSERT_TRUE(r2) << r2.error().message();

    EXPECT_THAT(chip_.packetSizes(), ElementsAre(velmorad::HANDSHAKE_PKT_LEN, sealedSize(first), sealedSize(second)));
    // The chip echoes the payload behind status 0, so each reply is tied to its own request.
    EXPECT_EQ(r1->cmd, kTestCmd);
    EXPECT_EQ(velmorad::Bytes(r1->data.begin() + 4, r1->data.end()), first.data);
    EXPECT_EQ(velmorad::Bytes(r2->data.begin() + 4, r2->data.end()), second.data);
    EXPECT_TRUE(dm->Snapshot().Handshake);
}

// Every command is sealed and answered; the other combinations are refused before anything is written.
// The caller of an exchange (a request's client) may leave while the exchange waits for the device. Once its
// turn comes it sends nothing, so the link stays as it was; a caller that still waits is served as always.
TEST_F(DeviceManagerTest, AnExchangeWhoseCallerHasGoneSendsNothing) {
    auto dm = makeManager();
    {
        velmorad::caller::WaitScope gone([] { return false; });
        auto r = dm->Do(testMessage(1), true, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "command not sent: its client has gone");
        velmorad::caller::WaitScope back([] { return true; });
        ASSERT_TRUE(dm->Do(testMessage(2), true, true));
    }
    // The scopes end with the block: without one the caller counts as waiting.
    ASSERT_TRUE(dm->Do(testMessage(3), true, true));
    EXPECT_EQ(chip_.packetSizes(), (std::vector<std::size_t>{velmorad::HANDSHAKE_PKT_LEN, sealedSize(testMessage(2)),
                                                             sealedSize(testMessage(3))}));
}

TEST_F(DeviceManagerTest, UnsealedOrUnansweredExchangesAreRefused) {
    auto dm = makeManager();
    const std::pair<bool, bool> flags[] = {{false, true}, {true, false}, {false, false}};
    for (auto [needResp, encrypt] : flags) {
        auto r = dm->Do(testMessage(1), needResp, encrypt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unsupported exchange: every command is sealed and answered");
    }
    EXPECT_TRUE(chip_.packetSizes().empty());
}

// A chip that does not answer the handshake costs the first exchange one time limit; the flag is set anyway,
// so a later exchange does not repeat it as long as the command went through. A command whose reply never
// came leaves the link out of step, so the next exchange starts with a handshake after all.
TEST_F(DeviceManagerTest, UnansweredHandshakeIsRepeatedOnlyWhenTheCommandFailed) {
    const auto hs = velmorad::HANDSHAKE_PKT_LEN, one = sealedSize(testMessage(1)), two = sealedSize(testMessage(2));
    struct Case {
        HandshakeMode mode;
        bool firstSucceeds;
        const char* firstError;
        bool handshakeAfterFirst;
        std::vector<std::size_t> packets;
    };
    const Case cases[] = {
        {HandshakeMode::Silent, true, "", true, {hs, one, two}},
        {HandshakeMode::Ignore, false, "发送命令失败: transfer was cancelled", false, {hs, one, hs, two}},
    };
    for (const Case& c : cases) {
        LogChip chip;
        chip.setHandshakeMode(c.mode);
        finder_.chip = &chip;
        velmorad::DeviceManager dm(nullptr, finder_.finder(), 50);
        ASSERT_TRUE(dm.FindDevice(deviceConfig(50)));

        auto r1 = dm.Do(testMessage(1), true, true);
        EXPECT_EQ(bool(r1), c.firstSucceeds);
        if (!r1) {
            EXPECT_EQ(r1.error().message(), c.firstError);
        }
        EXPECT_EQ(dm.Snapshot().Handshake, c.handshakeAfterFirst);
        (void)dm.Do(testMessage(2), true, true);
        EXPECT_EQ(chip.packetSizes(), c.packets);
    }
}

TEST_F(DeviceManagerTest, ReplyFailuresCarryTheirContext) {
    struct Case {
        Fault fault;
        const char* error;
    };
    const Case cases[] = {
        {Fault::Silent, "发送命令失败: transfer was cancelled"},
        {Fault::Garbage, "解密响应失败: 解密失败"},
    };
    for (const Case& c : cases) {
        LogChip chip;
        finder_.chip = &chip;
        velmorad::DeviceManager dm(nullptr, finder_.finder(), 50);
        ASSERT_TRUE(dm.FindDevice(deviceConfig(50)));
        chip.setFault([f = c.fault](const SealedRequest&) { return f; });
        auto r = dm.Do(testMessage(1), true, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // A failed exchange leaves the chip state to the caller.
        EXPECT_NE(dm.Snapshot().UsbDevice, nullptr);
    }
}

// An exchange that picked the device up and queued for it before a Close must not run on the closed device:
// it finds the device offline once its turn comes and sends nothing.
TEST_F(DeviceManagerTest, CloseWaitsForTheExchangeAndTheWaitingExchangeFails) {
    auto dm = makeManager();
    ASSERT_TRUE(dm->Do(testMessage(1), true, true));
    const std::shared_ptr<velmorad::Device> dev = dm->Snapshot().UsbDevice;

    // The test holds the exchange lock as an exchange in progress would.
    std::unique_lock exchange(dev->mu);
    std::atomic<bool> closed{false};
    velmorad::Result<TpcmMessage> waiting = velmorad::fail("not run");
    std::thread queued([&] { waiting = dm->Do(testMessage(2), true, true); });
    // Bounded, and the test goes on to let the threads end when the count never comes.
    EXPECT_TRUE(eventually([&] { return dev->mu.waiting() >= 1; }, 30s, 1ms)) << "it holds the device and waits its turn";
    std::thread closer([&] {
        dm->Close();
        closed = true;
    });
    EXPECT_TRUE(eventually([&] { return dev->mu.waiting() >= 2; }, 30s, 1ms)) << "Close queued behind it";
    EXPECT_FALSE(closed);
    // Close clears Online in the hold that drops the device, so a copy without the device comes after that
    // write and the flag can be read here.
    EXPECT_EQ(dm->Snapshot().UsbDevice, nullptr);
    EXPECT_FALSE(dev->Online);
    exchange.unlock();
    closer.join();
    queued.join();

    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message(), "USB 设备未初始化或不在线");
    EXPECT_EQ(chip_.packetSizes().size(), 2u) << "only the handshake and the first exchange reached the chip";
    auto after = dm->Do(testMessage(3), true, true);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "USB 设备未初始化或不在线");
}

TEST_F(DeviceManagerTest, CloseTwiceLogsTheTearDownOnceAndKeepsTheChipIdentity) {
    auto dm = makeManager();
    ASSERT_TRUE(dm->Do(testMessage(1), true, true));
    dm->HeartbeatReplied(
        {.alive = true, .hostBootCount = 25, .trustable = true, .chipid = LogChip::chipidOf(0xA5)});
    LogCapture log;
    dm->Close();
    dm->Close();
    EXPECT_THAT(log.lines(), ElementsAre("Closing DeviceManager...", "Releasing USB interface...",
                                         "Closing USB device...", "DeviceManager closed successfully",
                                         "Closing DeviceManager...", "DeviceManager closed successfully"));
    const velmorad::ChipState state = dm->Snapshot();
    EXPECT_EQ(state.UsbDevice, nullptr);
    EXPECT_FALSE(state.Alive);
    EXPECT_FALSE(state.Handshake);
    EXPECT_TRUE(state.Trustable);
    EXPECT_EQ(state.HostBootCountInTpcm, 25u);
    EXPECT_EQ(state.Chipid, LogChip::chipidOf(0xA5));
}

// Readers take the chip state as one Snapshot: while another thread moves the state between two complete
// pictures of the chip (a heartbeat reply that reports it alive, one that reports it not alive), every copy
// shows one of the two, never fields of both.
TEST_F(DeviceManagerTest, SnapshotNeverMixesTwoStates) {
    auto dm = makeManager();
    const std::string chipA = LogChip::chipidOf(0xA1);
    const auto setState = [&](bool a) {
        if (a) {
            dm->HeartbeatReplied({.alive = true, .hostBootCount = 7, .trustable = true, .chipid = chipA});
        } else {
            dm->HeartbeatReplied({});
        }
    };
    setState(true);
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (int i = 1; !done; ++i) {
            setState(i % 2 == 0);
            ++writes;
        }
    });
    int mixed = 0;
    // The copies are taken for as long as the writer runs, not for a count of their own.
    while (writes < 20000) {
        const velmorad::ChipState s = dm->Snapshot();
        const bool a = s.Chipid == chipA;
        if ((!a && !s.Chipid.empty()) || s.Alive != a || s.Trustable != a || s.HostBootCountInTpcm != (a ? 7u : 0u)) {
            ++mixed;
        }
    }
    done = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(DeviceManagerTest, DeviceFoundAgainAfterCloseStartsWithAFreshHandshake) {
    auto dm = makeManager();
    ASSERT_TRUE(dm->Do(testMessage(1), true, true));
    dm->Close();
    ASSERT_TRUE(dm->FindDevice(deviceConfig()));
    ASSERT_TRUE(dm->Do(testMessage(2), true, true));
    EXPECT_EQ(chip_.handshakes(), 2);
}

// A close that lands while an exchange waits for the handshake's answer must not leave the flag set for the
// device found next: that device needs a handshake of its own.
TEST_F(DeviceManagerTest, HandshakeInterruptedByCloseIsNotCountedForTheNextDevice) {
    chip_.setHandshakeMode(HandshakeMode::Silent);
    auto dm = makeManager(300);
    std::thread exchange([&] { (void)dm->Do(testMessage(1), true, true); });
    EXPECT_TRUE(eventually([&] { return !chip_.packetSizes().empty(); }, 30s, 1ms));
    dm->Close();
    exchange.join();

    chip_.setHandshakeMode(HandshakeMode::Answer);
    ASSERT_TRUE(dm->FindDevice(deviceConfig(300)));
    EXPECT_FALSE(dm->Snapshot().Handshake);
    ASSERT_TRUE(dm->Do(testMessage(2), true, true));
    EXPECT_EQ(chip_.handshakes(), 2);
}

// A reply that arrives after its read gave up stays queued in the chip, across a close and reopen too, and
// on a chip that takes its time it is still on its way when the next handshake goes out (after the chip was
// reported not alive, or on the device found again). The handshake's read may take it, and the handshake's
// own answer then reaches the command's read first: the command must read past both to its own reply, or the
// link stays one reply behind.
TEST_F(DeviceManagerTest, ALateReplyIsDroppedAfterTheNextHandshakeOnASlowChip) {
    enum class Then { ChipNotAlive, ClosedAndFoundAgain };
    for (Then then : {Then::ChipNotAlive, Then::ClosedAndFoundAgain}) {
        SCOPED_TRACE(then == Then::ChipNotAlive ? "chip reported not alive" : "device closed and found again");
        LogChip chip;
        chip.setLatency(std::chrono::milliseconds(40));
        finder_.chip = &chip;
        finder_.inSide = std::make_shared<chipsim::ReplyQueue>();
        velmorad::DeviceManager dm(nullptr, finder_.finder(), 150);  // below LogChip::kLateBy
        ASSERT_TRUE(dm.FindDevice(deviceConfig(150)));
        ASSERT_TRUE(dm.Do(testMessage(1), true, true));

        int lateOnes = 1;
        chip.setFault([&](const SealedRequest&) { return lateOnes-- > 0 ? Fault::Late : Fault::None; });
        auto late = dm.Do(testMessage(2), true, true);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), "发送命令失败: transfer was cancelled");

        if (then == Then::ChipNotAlive) {
            dm.HeartbeatReplied(velmorad::HeartBeatReply{});  // what a reply that failed its tests gives
        } else {
            dm.Close();
            ASSERT_TRUE(dm.FindDevice(deviceConfig(150)));
        }
        LogCapture log;
        for (std::uint8_t tag : {3, 4}) {
            auto r = dm.Do(testMessage(tag), true, true);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(velmorad::Bytes(r->data.begin() + 4, r->data.end()), testMessage(tag).data);
        }
        EXPECT_THAT(log.lines(), ::testing::Contains(::testing::StartsWith("Discarded ")));
        EXPECT_EQ(chip.handshakes(), 2);
    }
}

// A chip slower than the handshake's read: the handshake's plain answer reaches the command's read instead.
// It is not the command's reply (the sealing layer lets a plain packet through, so only the sealed mark
// tells), and when no reply follows within the time limit the exchange fails as a read that got nothing.
TEST_F(DeviceManagerTest, TheHandshakesPlainAnswerNeverPassesForTheReply) {
    chipsim::SimChip chip;
    ASSERT_EQ(chip.control("set latency 150"), "ok");  // the handshake's read gives up first
    ASSERT_EQ(chip.control("fault noreply once"), "ok");
    velmorad::DeviceManager dm(
        nullptr,
        [&](auto&&...) { return velmorad::Result<std::shared_ptr<velmorad::Device>>(chipsim::ConnectInProcess(chip)); },
        100);
    ASSERT_TRUE(dm.FindDevice(deviceConfig(100)));
    auto r = dm.Do(testMessage(1), true, true);
    ASSERT_FALSE(r) << "answered by a frame of command " << r->cmd;
    EXPECT_EQ(r.error().message(), "发送命令失败: transfer was cancelled");
}

// A reply that arrives after its exchange gave up must never pass for the answer to a later exchange, even
// one of the same command: the late reply carries the sequence number the host still expects. The exchange
// that follows at once, while the late reply is still on its way, may fail, but any that succeeds carries
// its own payload, and the link is back in step soon after.
TEST_F(DeviceManagerTest, ALateReplyNeverAnswersALaterExchange) {
    auto dm = makeManager(150);  // shorter than the chip's lateness, longer than half of it
    ASSERT_TRUE(dm->Do(testMessage(1), true, true));
    chip_.setFault([](const SealedRequest& r) { return r.payload.at(0) == 2 ? Fault::Late : Fault::None; });

    auto late = dm->Do(testMessage(2), true, true);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "发送命令失败: transfer was cancelled");
    int succeeded = 0;
    for (std::uint8_t tag = 3; tag <= 8; ++tag) {
        auto r = dm->Do(testMessage(tag), true, true);
        if (!r) continue;
        ++succeeded;
        EXPECT_EQ(velmorad::Bytes(r->data.begin() + 4, r->data.end()), testMessage(tag).data)
            << "exchange " << int(tag) << " got another exchange's reply";
    }
    EXPECT_GE(succeeded, 4);
    EXPECT_GE(chip_.handshakes(), 2);
}

// Every way an exchange can lose step with the chip makes the next exchange start with a new handshake; a
// reply that unsealed but carries a refusal does not.
TEST_F(DeviceManagerTest, OnlyAnExchangeThatLostStepCallsForANewHandshake) {
    struct Case {
        const char* name;
        Fault fault;
        bool handshakeAgain;
    };
    const Case cases[] = {
        {"no reply", Fault::Silent, true},
        {"reply does not unseal", Fault::Garbage, true},
        {"answered", Fault::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogChip chip;
        finder_.chip = &chip;
        velmorad::DeviceManager dm(nullptr, finder_.finder(), 50);
        ASSERT_TRUE(dm.FindDevice(deviceConfig(50)));
        ASSERT_TRUE(dm.Do(testMessage(1), true, true));
        chip.setFault([f = c.fault](const SealedRequest& r) { return r.payload.at(0) == 2 ? f : Fault::None; });
        (void)dm.Do(testMessage(2), true, true);
        auto r = dm.Do(testMessage(3), true, true);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(velmorad::Bytes(r->data.begin() + 4, r->data.end()), testMessage(3).data);
        EXPECT_EQ(chip.handshakes(), c.handshakeAgain ? 2 : 1);
    }
}

// A chip that stops answering costs the exchange in progress its time limit, and no more: the requests
// waiting behind it fail at once without sending anything, the heartbeat's probe still gets its turn, and
// the chip counts as not alive. Once it answers again the same device serves requests again.
TEST_F(DeviceManagerTest, ASilentChipFailsTheWaitingRequestsAtOnce) {
    auto dm = makeManager(300);
    ASSERT_TRUE(dm->Do(testMessage(1), true, true));
    dm->HeartbeatReplied({.alive = true, .chipid = ""});
    const std::shared_ptr<velmorad::Device> dev = dm->Snapshot().UsbDevice;
    const std::size_t packetsBefore = chip_.packetSizes().size();
    // The first request is held on its way to the chip until every other one waits behind it, so its time
    // limit runs only once they all queue, however slowly their threads start.
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool arrived = false, open = false;
    std::atomic<bool> silent{true};
    chip_.setFault([&](const SealedRequest& r) {
        if (r.payload.at(0) == 10) {
            std::unique_lock l(gateMu);
            arrived = true;
            gateCv.notify_all();
            gateCv.wait_for(l, 60s, [&] { return open; });
        }
        return silent ? Fault::Silent : Fault::None;
    });
    const auto openGate = [&] {
        std::lock_guard l(gateMu);
        open = true;
        gateCv.notify_all();
    };

    constexpr int kWaiting = 6;
    std::vector<velmorad::Result<TpcmMessage>> results(kWaiting + 2, velmorad::fail("not run"));
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = dm->Do(testMessage(10), true, true); });
    bool queued;
    {
        std::unique_lock l(gateMu);
        queued = gateCv.wait_for(l, 30s, [&] { return arrived; });
    }
    for (int i = 1; queued && i <= kWaiting + 1; ++i) {
        const bool probe = i == 2;  // the heartbeat queues among the requests
        threads.emplace_back([&, i, probe] {
            results[static_cast<std::size_t>(i)] =
                dm->Do(testMessage(static_cast<std::uint8_t>(10 + i)), true, true,
                       probe ? velmorad::DeviceManager::Asker::probe : velmorad::DeviceManager::Asker::request);
        });
        queued = eventually([&] { return dev->mu.waiting() >= static_cast<std::size_t>(i); }, 30s, 1ms);
    }
    openGate();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(queued) << "the requests did not all queue behind the first one";

    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().message(), "发送命令失败: transfer was cancelled");
    ASSERT_FALSE(results[2]);
    EXPECT_EQ(results[2].error().message(), "发送命令失败: transfer was cancelled") << "the probe ran its exchange";
    for (int i : {1, 3, 4, 5, 6, 7}) {
        ASSERT_FALSE(results[static_cast<std::size_t>(i)]);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].error().message(), "设备未连接或未响应");
    }
    // Only the exchange in progress and the probe reached the chip (the probe after a new handshake).
    EXPECT_EQ(chip_.packetSizes().size(), packetsBefore + 3);
    {
        const velmorad::ChipState state = dm->Snapshot();
        EXPECT_FALSE(state.Alive);
        EXPECT_EQ(state.UsbDevice, dev);
    }

    silent = false;
    auto again = dm->Do(testMessage(20), true, true);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(velmorad::Bytes(again->data.begin() + 4, again->data.end()), testMessage(20).data);
}

TEST(DeviceManagerStore, DBCloseLogsAndDropsTheStore) {
    TempStore file;
    auto store = velmorad::NewDatabase(file.path());
    ASSERT_NE(store, nullptr);
    struct Case {
        std::shared_ptr<velmorad::Database> store;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {store, {"Closing database connection...", "Database connection closed successfully"}},
        {nullptr, {"Database connection closed successfully"}},
    };
    for (const Case& c : cases) {
        velmorad::DeviceManager dm(c.store, nullptr, 0);
        LogCapture log;
        dm.DBClose();
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(dm.Snapshot().Database, nullptr);
    }
    // The store itself was closed, not only dropped.
    auto max = velmorad::GetMaxHostBootCount(store.get(), LogChip::chipidOf(1));
    ASSERT_FALSE(max);
    EXPECT_THAT(max.error().message(), ::testing::StartsWith("failed to query max host_boot_count: "));
}

TEST(NewDeviceManager, SearchesOnceAndLogsTheOutcome) {
    LogChip chip;
    ChipFinder finder{&chip};
    struct Case {
        bool present;
        std::string line;
        bool device;
    };
    const Case cases[] = {
        {true, "Device found successfully", true},
        {false, "Error finding device: 未找到符合条件的设备", false},
    };
    for (const Case& c : cases) {
        *finder.present = c.present;
        const int before = *finder.searches;
        LogCapture log;
        auto dm = velmorad::NewDeviceManager(nullptr, finder.finder(), deviceConfig());
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
        EXPECT_EQ(*finder.searches, before + 1);
        const velmorad::ChipState state = dm->Snapshot();
        EXPECT_EQ(state.UsbDevice != nullptr, c.device);
        EXPECT_FALSE(state.Alive);
        EXPECT_FALSE(state.Handshake);
        EXPECT_EQ(state.HostBootCountInTpcm, 0u);
        EXPECT_TRUE(state.Chipid.empty());
        if (c.device) {
            EXPECT_TRUE(state.UsbDevice->Online);
        }
    }
}

}  // namespace
}  // namespace mgrtest
