#pragma once
// The real window in a scratch VELOXA_HOME, answered by script, against
// virtual units registered as COM numbers.

#include "container/Kavex.h"
#include "container/RunValues.h"
#include "sim/Profiles.h"
#include "sim/UnitLayout.h"
#include "sim/VirtualUnit.h"
#include "tests/support/StationSteps.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnitFiles.h"
#include "tests/support/WaitUntil.h"
#include "views/qt/Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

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

namespace wintest {

namespace fs = std::filesystem;

// The colours the window must show, written out here rather than taken from it.
inline const QColor Red(255, 0, 0), Green(0, 255, 0), Lime(0, 255, 0), Yellow(255, 255, 0), White(255, 255, 255);

using namespace testsupport;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        program = home / "171212a_tool.exe";
        WriteText(program, std::string(1000, 'P'));
    }
    void TearDown() override {
        form.reset();
        units.clear();
    }

    // A window on `own`, its boxes answered from `answers` (Yes when empty).
    TForm1& MakeForm(const fs::path& own = {}) {
        form.reset();
        TForm1::Options o;
        o.ownPath = (own.empty() ? program : own).string();
        o.runTimer = false;
        o.useDesktop = useDesktop;
        o.updaterCopyWaitMs = updaterCopyWaitMs;
        o.updaterCheckWaitMs = 0;
        o.arguments = arguments;
        form = std::make_unique<TForm1>(o);
        form->StatusHook = [this](const std::string& text) {
            if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
        };
        form->AnswerHook = [this](const OperatorQuestion& q) {
            asked.push_back(q);
            if (answers.empty()) return static_cast<int>(q.style == boxYesNoWarning ? answerYes : answerOk);
            const int a = answers.front();
            answers.pop_front();
            return a;
        };
        form->FileDialogHook = [this](TFileDialog& d) {
            dialogs.push_back(d);
            if (chosenFiles.empty()) return false;
            d.fileName = chosenFiles.front();
            chosenFiles.pop_front();
            return true;
        };
        return *form;
    }

    TForm1& StartForm(const fs::path& own = {}) {
        TForm1& f = MakeForm(own);
        const auto exitCode = f.CreateForm();
        EXPECT_FALSE(exitCode.has_value()) << "start-up ended the process with " << exitCode.value_or(-1);
        return f;
    }

    sim::VirtualUnit& AttachUnit(const sim::UnitConfig& config, int com) {
        return AttachVirtualUnit(units, config, com, home / "ports");
    }

    // Ticks at a steady pace until `done` holds; false after `ms`.
    bool TickUntil(const std::function<bool()>& done, int ms = 4000, int paceMs = 20) {
        return testsupport::TickUntil(
            [this] {
                form->Tick();
                QApplication::processEvents();
            },
            done, ms, paceMs);
    }

    // Builds the special updater and waits for its outcome.
    void BuildUpdaterAndWait() {
        form->Logic().CreateUpdater();
        ASSERT_TRUE(TickUntil([&] { return !form->Logic().UpdaterBuilding(); }, 20000));
    }

    // Connects the window on `com` and waits until the unit is identified.
    void ConnectAndIdentify(int com) {
        Station& s = form->Logic();
        s.PortChosen(com);
        s.Connect();
        ASSERT_TRUE(s.LinkOpen()) << s.StatusLine();
        ASSERT_TRUE(TickUntil([&] {
            return s.Channel().Published().Head.TableStatus == 0 && !s.Channel().Busy.load() &&
                   s.Channel().Operation.load() == opNone;
        })) << "status: "
            << s.StatusLine();
    }

    static std::string Text(const QLineEdit* e) { return e->text().toStdString(); }
    static std::string Text(const QLabel* l) { return l->text().toStdString(); }

    ScratchHome home{"veloxa-win-"};
    fs::path program;
    std::unique_ptr<TForm1> form;
    std::vector<std::unique_ptr<sim::VirtualUnit>> units;
    std::vector<OperatorQuestion> asked;
    std::deque<int> answers;
    std::vector<TFileDialog> dialogs;
    std::deque<std::string> chosenFiles;
    std::vector<std::string> statuses; // status line texts as they changed
    QStringList arguments;             // the command line a window sees; empty: the test program's
    bool useDesktop = false;           // hot key and peer messages (X11 tests)
    int updaterCopyWaitMs = 0;         // the updater builder's pause after the copy
};

} // namespace wintest
