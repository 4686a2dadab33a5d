// Code outside the device manager reaching for the chip state. Not part of any program: the tests in this
// folder's CMakeLists.txt compile it once per case and require each reach-around to be refused by the
// compiler, and the plain reads and named operations to compile.

#include <mutex>

#include "velmorad/manager/device_manager.hpp"

namespace {

[[maybe_unused]] bool throughTheManager(velmorad::DeviceManager& dm) {
    dm.SyncPageFailed();
    return dm.Snapshot().Alive;
}

#if defined(WRITES_ALIVE)
[[maybe_unused]] void writesAlive(velmorad::DeviceManager& dm) { dm.Alive = true; }
#elif defined(WRITES_CHIPID)
[[maybe_unused]] void writesChipid(velmorad::DeviceManager& dm) { dm.Chipid = "0123456789ABCDEF0123456789ABCDEF"; }
#elif defined(TAKES_STATE_MU)
[[maybe_unused]] void takesStateMu(velmorad::DeviceManager& dm) { std::lock_guard lock(dm.stateMu); }
#elif defined(BINDS_AS_CHIP_STATE)
[[maybe_unused]] velmorad::ChipState& bindsAsChipState(velmorad::DeviceManager& dm) { return dm; }
#endif

}  // namespace
