#pragma once
// Shared set-up of the device manager and heartbeat tests: a LogChip reached through the in-process link,
// a store in a fresh temporary file, and a log capture.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_link.hpp"
#include "log_chip.hpp"
#include "tests/testing/temp_dir.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/manager/device_manager.hpp"

namespace mgrtest {

// A database file in a fresh temporary directory, removed with the object.
class TempStore {
public:
    std::string path() const { return dir_.file("store.db"); }

private:
    testing_support::TempDir dir_;
};

// Finds the given chip every time it is asked, unless told that the bus is empty.
struct ChipFinder {
    LogChip* chip = nullptr;
    std::shared_ptr<std::atomic<bool>> present = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<int>> searches = std::make_shared<std::atomic<int>>(0);
    // Set to keep the chip's queued replies across a close and a new search, as a real chip does.
    std::shared_ptr<chipsim::ReplyQueue> inSide = nullptr;

    velmorad::DeviceFinder finder() const {
        return [chip = chip, present = present, searches = searches, inSide = inSide](
                   const std::string&, const std::string&,
                   const std::string&) -> velmorad::Result<std::shared_ptr<velmorad::Device>> {
            ++*searches;
            if (!*present) return velmorad::fail("未找到符合条件的设备");
            return chipsim::ConnectInProcess(*chip, {.inSide = inSide});
        };
    }
};

// The lines logged while it lives, without their date and time prefix.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    ~LogCapture() {
        if (!taken_) (void)testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> lines() {
        taken_ = true;
        std::string all = testing::internal::GetCapturedStderr();
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t nl = all.find('\n', pos);
            if (nl == std::string::npos) nl = all.size();
            std::string line = all.substr(pos, nl - pos);
            // "YYYY/MM/DD HH:MM:SS " is 20 characters.
            out.push_back(line.size() >= 20 ? line.substr(20) : line);
            pos = nl + 1;
        }
        return out;
    }

private:
    bool taken_ = false;
};

inline velmorad::DeviceConfig deviceConfig(std::int64_t timeoutMs = 500, std::int64_t heartbeatMs = 0) {
    velmorad::DeviceConfig c;
    c.VID = "1a2b";
    c.PID = "3c4d";
    c.Manufacturer = "Simulated Chip Works";
    c.Timeout = timeoutMs;
    c.HeartBeatInterval = heartbeatMs;
    return c;
}

}  // namespace mgrtest
