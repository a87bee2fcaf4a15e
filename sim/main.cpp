// veloxa-sim: a virtual unit on a pseudo-terminal, for trying the tool
// without hardware. Prints the device path first, then runs until SIGINT or
// SIGTERM; SIGUSR1 power-cycles the unit.

#include "sim/VirtualUnit.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// $VELOXA_HOME, default $XDG_CONFIG_HOME/veloxa or ~/.config/veloxa.
fs::path VeloxaHome() {
    if (auto home = EnvOrEmpty("VELOXA_HOME"); !home.empty()) return home;
    if (auto xdg = EnvOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) return fs::path(xdg) / "veloxa";
    return fs::path(EnvOrEmpty("HOME")) / ".config" / "veloxa";
}

// Removes the COM entry at exit, unless someone else has taken it over since.
class ComEntry {
public:
    ComEntry(fs::path entry, std::string target) : entry(std::move(entry)), target(std::move(target)) {}
    ~ComEntry() {
        std::error_code ec;
        if (fs::is_symlink(entry, ec) && fs::read_symlink(entry, ec) == target) fs::remove(entry, ec);
    }
    ComEntry(const ComEntry&) = delete;
    ComEntry& operator=(const ComEntry&) = delete;

private:
    fs::path entry;
    std::string target;
};

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Virtual unit: a bootloader peer on a pseudo-terminal"};
    int com = 0;
    bool noBeacons = false;
    bool pace = false;
    double drop = 0, corrupt = 0;
    uint32_t seed = 1;
    uint32_t flashSize = sim::UnitConfig{}.flashSize;
    app.add_option("--com", com, "Register as COM N in $VELOXA_HOME/ports")->check(CLI::Range(1, 255));
    app.add_flag("--no-beacons", noBeacons, "Start as a running bootloader that sends no beacons");
    app.add_flag("--pace", pace, "Take 10/57600 s per byte on the line, both directions");
    app.add_option("--drop", drop, "Rate of lost bytes, both directions")->check(CLI::Range(0.0, 1.0));
    app.add_option("--corrupt", corrupt, "Rate of corrupted bytes, both directions")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", seed, "Seed of the fault generator");
    app.add_option("--flash-size", flashSize, "Flash size in bytes")->check(CLI::Range(512u, 0x1000000u));
    CLI11_PARSE(app, argc, argv);

    // Signals go to sigwait below, not to the unit's thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim::UnitConfig config;
    config.beacons = !noBeacons;
    config.pace = pace;
    config.dropRateToUnit = config.dropRateFromUnit = drop;
    config.corruptRateToUnit = config.corruptRateFromUnit = corrupt;
    config.seed = seed;
    config.flashSize = flashSize;

    std::optional<sim::VirtualUnit> unit;
    try {
        unit.emplace(config);
    } catch (const std::exception& e) {
        std::cerr << "veloxa-sim: " << e.what() << "\n";
        return 1;
    }
    std::optional<ComEntry> entry;
    if (com > 0) {
        const fs::path ports = VeloxaHome() / "ports";
        if (!unit->RegisterCom(com, ports)) {
            std::cerr << "veloxa-sim: cannot register COM" << com << " in " << ports << "\n";
            return 1;
        }
        entry.emplace(ports / ("com" + std::to_string(com)), unit->DevicePath());
        std::cerr << "veloxa-sim: registered as COM" << com << "\n";
    }
    // Printed last: once the path is out, the unit is ready and registered.
    std::cout << unit->DevicePath() << std::endl;

    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig != SIGUSR1) break;
        unit->PowerOff();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unit->PowerOn();
    }
    return 0;
}
