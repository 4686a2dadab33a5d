// Paging of one sync cycle when the chip keeps announcing more data: the 16-bit page counter wraps and every
// page's records are stored. Single-threaded and long, so it runs apart from the concurrent suite.

#include <atomic>

#include <gtest/gtest.h>

#include "heartbeat_fixture.hpp"

namespace mgrtest {
namespace {

TEST_F(HeartbeatTest, PageCounterWrapsWhileTheChipKeepsSayingMoreData) {
    chip_.setIdentity(kChip, 1);
    constexpr int kPages = 65536 + 2;
    std::atomic<int> served{0};
    chip_.setLogAnswer([&](const LogRequest& r) {
        const int n = served++;
        LogRecord rec = bootsLog(r.start, r.start, 1)[0];
        for (std::size_t b = 0; b < 4; ++b) rec.hash[b] = static_cast<std::uint8_t>(n >> (8 * b));
        return LogAnswer{n + 1 < kPages ? 2 : 0, {rec}};
    });
    cycle();  // heartbeat
    cycle();  // one sync cycle, all pages
    auto reqs = chip_.logRequests();
    ASSERT_EQ(reqs.size(), std::size_t(kPages));
    EXPECT_EQ(reqs[65535].page, 65535);
    EXPECT_EQ(reqs[65536].page, 0);
    EXPECT_EQ(reqs[65537].page, 1);
    EXPECT_EQ(storedRows().size(), std::size_t(kPages));
}

}  // namespace
}  // namespace mgrtest
