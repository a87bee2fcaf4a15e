#pragma once
// The operator station in a scratch VELOXA_HOME, seen through a view that
// records what it was shown and answers by script, against virtual units
// registered as COM numbers. No toolkit is linked.

#include "container/Kavex.h"
#include "container/RunValues.h"
#include "sim/Profiles.h"
#include "sim/UnitLayout.h"
#include "sim/VirtualUnit.h"
#include "station/Station.h"
#include "tests/support/StationSteps.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnitFiles.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stationtest {

namespace fs = std::filesystem;

using namespace testsupport;

// Records every screen, question, file dialog and peer message; answers
// questions from `answers` (Yes, or OK, when it runs dry) and file dialogs
// from `chosenFiles` (Cancel when it runs dry). `whileAsked` acts while a
// question stands, as an operator's other hand or a unit may.
class RecordingView : public StationView {
public:
    void Show(const StationScreen& s) override {
        screen = s;
        ++shows;
        if (statuses.empty() || statuses.back() != s.status) statuses.push_back(s.status);
    }
    int Ask(const OperatorQuestion& q) override {
        if (whileAsked) whileAsked(q);
        asked.push_back(q);
        if (answers.empty()) return q.style == boxYesNoWarning ? answerYes : answerOk;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    bool ChooseFile(TFileDialog& d) override {
        dialogs.push_back(d);
        if (chosenFiles.empty()) return false;
        d.fileName = chosenFiles.front();
        chosenFiles.pop_front();
        return true;
    }
    void RegisterUploadKey() override { ++keyRegistrations; }
    void PostPeerMessage(uint32_t first, uint32_t code) override { peerMessages.push_back({first, code}); }

    StationScreen screen; // as last shown
    int shows = 0;
    std::vector<std::string> statuses; // status line texts as they changed
    std::vector<OperatorQuestion> asked;
    std::function<void(const OperatorQuestion&)> whileAsked; // runs while the box stands
    std::deque<int> answers;
    std::vector<TFileDialog> dialogs;
    std::deque<std::string> chosenFiles;
    int keyRegistrations = 0;
    std::vector<std::pair<uint32_t, uint32_t>> peerMessages;
};

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        program = home / "171212a_tool.exe";
        WriteText(program, std::string(1000, 'P'));
    }
    void TearDown() override {
        station.reset();
        units.clear();
    }

    // A station on `own` (default: the scratch program).
    Station& MakeStation(const fs::path& own = {}) {
        station.reset();
        Station::Options o;
        o.ownPath = (own.empty() ? program : own).string();
        o.exeDir = exeDir;
        o.updaterCopyWaitMs = updaterCopyWaitMs;
        o.updaterCheckWaitMs = 0;
        station = std::make_unique<Station>(view, o);
        return *station;
    }

    Station& StartStation(const fs::path& own = {}) {
        Station& s = MakeStation(own);
        const auto exitCode = s.Start();
        EXPECT_FALSE(exitCode.has_value()) << "start-up ended the process with " << exitCode.value_or(-1);
        return s;
    }

    // Each test has COM numbers of its own, from 100 up, apart from the
    // command-line tests': under Wine the tests of a run share one prefix,
    // whose COM numbers are all there is.
    sim::VirtualUnit& AttachUnit(const sim::UnitConfig& config, int com) {
        return AttachVirtualUnit(units, config, com, home / "ports");
    }

    // Ticks at a steady pace until `done` holds; false after `ms`.
    bool TickUntil(const std::function<bool()>& done, int ms = 4000, int paceMs = 20) {
        return testsupport::TickUntil([this] { station->Tick(); }, done, ms, paceMs);
    }

    // Builds the special updater and waits for its outcome.
    void BuildUpdaterAndWait() {
        station->CreateUpdater();
        ASSERT_TRUE(TickUntil([&] { return !station->UpdaterBuilding(); }, 20000));
    }

    // Connects on `com` and waits until the unit is identified.
    void ConnectAndIdentify(int com) {
        station->PortChosen(com);
        station->Connect();
        ASSERT_TRUE(station->LinkOpen()) << station->StatusLine();
        ASSERT_TRUE(TickUntil([&] {
            return station->Channel().Published().Head.TableStatus == 0 && !station->Channel().Busy.load() &&
                   station->Channel().Operation.load() == opNone;
        })) << "status: "
            << station->StatusLine();
    }

    const StationScreen& Screen() const { return station->Screen(); }

    ScratchHome home{"veloxa-station-"};
    fs::path program;
    RecordingView view;
    std::unique_ptr<Station> station;
    std::vector<std::unique_ptr<sim::VirtualUnit>> units;
    std::string exeDir;        // "/EXEDIR": where "from EXE" opens; empty: the program's folder
    int updaterCopyWaitMs = 0; // the updater builder's pause after the copy
};

} // namespace stationtest
