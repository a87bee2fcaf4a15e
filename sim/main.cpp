// veloxa-sim: a virtual unit on a pseudo-terminal, for trying the tool
// without hardware. Prints the device path first, then runs until SIGINT or
// SIGTERM; SIGUSR1 power-cycles the unit, SIGUSR2 puts a fresh unit of the
// same profile on the line; each prints a line once the unit is back, so that
// a driver knows when the new unit is what a client meets. With --state the unit's flash,
// fuses and EEPROM live in a file: read at start, written after each burst
// of programming and at exit.

#include "install/Version.h"
#include "sim/Profiles.h"
#include "sim/StateFile.h"
#include "sim/VirtualUnit.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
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

// Programming comes in bursts of commands; the state is written once a burst
// has been quiet for this long.
constexpr auto BurstQuiet = std::chrono::milliseconds(300);
constexpr timespec PollPeriod{0, 100'000'000};

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Virtual unit: a bootloader peer on a pseudo-terminal"};
    int com = 0;
    bool noBeacons = false;
    bool pace = false;
    bool listProfiles = false;
    double drop = 0, corrupt = 0;
    uint32_t seed = 1;
    uint32_t flashSize = 0;
    std::string profileName = "avr-m128";
    std::string profileFile;
    std::string stateFile;
    app.add_option("--com", com, "Register as COM N in $VELOXA_HOME/ports")->check(CLI::Range(1, 255));
    app.add_flag("--no-beacons", noBeacons, "Start as a running bootloader that sends no beacons");
    app.add_flag("--pace", pace, "Take 10/57600 s per byte on the line, both directions");
    int latency = 0;
    app.add_option("--latency", latency, "Deliver each answer MS later, as a USB adapter's latency timer does")
        ->check(CLI::Range(0, 1000));
    app.add_option("--drop", drop, "Rate of lost bytes, both directions")->check(CLI::Range(0.0, 1.0));
    app.add_option("--corrupt", corrupt, "Rate of corrupted bytes, both directions")->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", seed, "Seed of the fault generator");
    app.add_option("--flash-size", flashSize, "Flash size in bytes (instead of the profile's)")
        ->check(CLI::Range(512u, 0x1000000u));
    auto* profileOpt = app.add_option("--profile", profileName, "Named unit profile (see --list-profiles)");
    app.add_option("--profile-file", profileFile, "Profile file: base=NAME, then key=value overrides")
        ->excludes(profileOpt);
    app.add_option("--state", stateFile, "Keep flash, fuses and EEPROM in this file across runs");
    app.add_flag("--list-profiles", listProfiles, "Print the named profiles and exit");
    app.set_version_flag("--version", std::string("veloxa-sim ") + VELOXA_VERSION);
    CLI11_PARSE(app, argc, argv);

    if (listProfiles) {
        for (const auto& p : sim::ProfileNames()) std::cout << p.name << "  " << p.description << "\n";
        return 0;
    }

    sim::UnitConfig config;
    try {
        config = profileFile.empty() ? sim::Profile(profileName) : sim::LoadProfile(profileFile);
    } catch (const std::exception& e) {
        std::cerr << "veloxa-sim: " << e.what() << "\n";
        return 1;
    }
    config.beacons = config.beacons && !noBeacons;
    config.pace = pace;
    config.latencyMs = latency;
    config.dropRateToUnit = config.dropRateFromUnit = drop;
    config.corruptRateToUnit = config.corruptRateFromUnit = corrupt;
    config.seed = seed;
    if (flashSize != 0) config.flashSize = flashSize;

    // Signals go to sigwait below, not to the unit's thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::optional<sim::VirtualUnit> unit;
    try {
        std::optional<sim::UnitMemory> remembered;
        if (!stateFile.empty() && fs::exists(stateFile)) {
            std::string error;
            remembered = sim::LoadState(stateFile, config, error);
            if (!remembered) throw std::runtime_error(error);
        }
        if (remembered) unit.emplace(config, *remembered);
        else unit.emplace(config);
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
    // What a new unit off the shelf holds: SIGUSR2 puts the next one on the
    // line. Taken before the path is out: a client may write at once.
    const sim::UnitMemory fresh = unit->Memory();
    uint64_t savedChanges = unit->Stats().memoryChanges;
    uint64_t seenChanges = savedChanges;
    auto lastChange = std::chrono::steady_clock::now();

    // Printed last: once the path is out, the unit is ready and registered.
    std::cout << unit->DevicePath() << std::endl;
    auto save = [&](uint64_t changes) {
        std::string error;
        if (sim::SaveState(stateFile, unit->Memory(), error)) {
            savedChanges = changes;
            return true;
        }
        std::cerr << "veloxa-sim: " << error << "\n";
        return false;
    };
    for (;;) {
        const int sig = sigtimedwait(&signals, nullptr, &PollPeriod);
        if (sig == SIGUSR1) {
            unit->PowerOff();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            unit->PowerOn();
            std::cout << "power-cycled" << std::endl;
        } else if (sig == SIGUSR2) {
            unit->PowerOff();
            unit->SetFlash(0, fresh.flash);
            unit->SetFuses(fresh.fuses);
            if (!fresh.eeprom.empty()) unit->SetEeprom(0, fresh.eeprom);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            unit->PowerOn();
            std::cout << "next unit" << std::endl;
        } else if (sig > 0) {
            break;
        }
        if (stateFile.empty()) continue;
        const uint64_t changes = unit->Stats().memoryChanges;
        const auto now = std::chrono::steady_clock::now();
        if (changes != seenChanges) {
            seenChanges = changes;
            lastChange = now;
        } else if (changes != savedChanges && now - lastChange >= BurstQuiet) {
            save(changes);
        }
    }
    if (!stateFile.empty() && !save(unit->Stats().memoryChanges)) return 1;
    return 0;
}
