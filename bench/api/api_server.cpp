// The HTTPS side of velmorad on its own, for load runs while no chip is attached: the configuration file,
// the device manager (store and one bus search) and the service, then Run, as the service starts them.
// Ends on SIGINT or SIGTERM.

#include <csignal>
#include <string>
#include <thread>

#include "velmorad/config/config.hpp"
#include "velmorad/manager/device_manager.hpp"
#include "velmorad/router/v1/run.hpp"
#include "velmorad/services/tpcm.hpp"
#include "velmorad/support/log.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        velmorad::logx::fatal("usage: {} <config.yaml>", argc > 0 ? argv[0] : "api_server");
    }
    velmorad::load(argv[1]);
    auto dm = velmorad::NewDeviceManager(velmorad::configs);
    auto* service = new velmorad::Service{dm, velmorad::configs};

    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    sigaddset(&exit_signals, SIGINT);
    sigaddset(&exit_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);

    std::thread([service] { velmorad::router::Run(velmorad::configs.Service.HttpPort, *service); }).detach();
    int signal = 0;
    sigwait(&exit_signals, &signal);
    velmorad::logx::flush();
    std::_Exit(0);
}
