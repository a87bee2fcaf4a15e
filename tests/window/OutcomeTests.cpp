// What the operator is left with after an operation: a failed upload says so
// until the operator acts, and a new connection never shows an old request.
#include "WindowTestSupport.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace {

using namespace wintest;

const QColor Red(255, 0, 0);

class OutcomeTest : public WindowTest {
protected:
    sim::UnitConfig LockedUnit() {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC;
        config.info = InfoBlock(); // serial number and mark for the result line
        return config;
    }
    fs::path Firmware() {
        const fs::path file = home / "171211a_demo_ign.hex";
        WriteText(file, IntelHex(std::vector<uint8_t>(4096, 0x5A)));
        return file;
    }
    // Starts an upload and holds it once the unit has been written to.
    void UploadUnderWay(sim::VirtualUnit& unit) {
        form->CurrentFile = Firmware().string();
        form->Upload(form->ButtonUpload);
        ASSERT_TRUE(TickUntil([&] {
            return form->Channel().Busy.load() && form->Channel().Operation.load() == opUpload &&
                   form->Channel().StepOf(form->Channel().Busy.load()) >= 7;
        }));
        unit.HoldAnswers(true);
    }
    std::string History() const {
        std::string all;
        for (const std::string& s : statuses)
            all += "\n  " + s;
        return all;
    }
    // The failure text of `cause`, as the operator sees it.
    bool Failure(const std::string& cause) const {
        const std::string tail = " - unit NOT programmed !";
        const std::string& s = form->StatusLine;
        return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0 &&
               s.find(cause) != std::string::npos;
    }
    bool StaysFor(int ticks, const std::string& text) {
        for (int i = 0; i < ticks; ++i) {
            form->Tick();
            if (form->StatusLine != text) return false;
        }
        return true;
    }
};

// Each way an upload can end short of success leaves a red text that says the
// unit is not programmed, and no question stands between it and the operator.
TEST_F(OutcomeTest, AFailedUploadSaysSoUntilTheOperatorActs) {
    struct Case {
        const char* name;
        std::function<void(sim::VirtualUnit&)> fail;
        std::string cause; // the phase that fails depends on where the upload was
    };
    const std::vector<Case> cases = {
        {"port vanished",
         [this](sim::VirtualUnit&) { units.clear(); }, // the adapter is pulled
         "COM port dismounted"},
        {"operator disconnected",
         [this](sim::VirtualUnit& unit) {
             unit.HoldAnswers(false); // a worker waiting on held answers would outlast the close
             answers = {answerYes};
             form->Connect(form->ButtonConnect);
         },
         "Disconnected during upload"},
        {"unit went silent",
         [](sim::VirtualUnit& unit) {
             unit.SetSilent(true);
             unit.HoldAnswers(false);
         },
         "comunication failed, UNFINISHED..."},
    };
    int com = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        units.clear();
        sim::VirtualUnit& unit = AttachUnit(LockedUnit(), ++com);
        TForm1& f = StartForm();
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        ASSERT_NO_FATAL_FAILURE(UploadUnderWay(unit));
        asked.clear();
        c.fail(unit);
        ASSERT_TRUE(TickUntil([&] { return Failure(c.cause); }, 20000)) << History();
        EXPECT_EQ(f.StatusColour, Red);
        // Whatever the link does next (closed, waiting, the port list
        // rescanned), the text stays.
        const std::string text = f.StatusLine;
        EXPECT_TRUE(StaysFor(250, text)) << f.StatusLine;
        EXPECT_EQ(asked.size(), c.name == std::string("operator disconnected") ? 1u : 0u);
        // Counted once, however many ways it failed.
        EXPECT_EQ(Text(f.LabelResult).rfind("FAIL  SN ", 0), 0u) << "the unit as the upload found it";
        EXPECT_NE(Text(f.LabelResult).find("This session: 0 passed, 1 failed"), std::string::npos)
            << Text(f.LabelResult);
        // The operator acts (here: Connect, whatever it then finds): the text goes.
        f.Connect(f.ButtonConnect);
        EXPECT_NE(f.StatusLine, text);
    }
}

// The updater's single button connects and starts: an adapter pulled in
// mid-upload leaves the same text and result.
TEST_F(OutcomeTest, AnUpdaterThatLosesItsPortSaysTheUnitIsNotProgrammed) {
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 24);
    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path));
    TForm1& f = StartForm(own);
    ASSERT_EQ(RunMode, modeUpdater);
    f.ComPort = 24;
    f.Upload(f.ButtonUpload);
    ASSERT_TRUE(TickUntil([&] {
        return f.Channel().Busy.load() && f.Channel().Operation.load() == opUpload &&
               f.Channel().StepOf(f.Channel().Busy.load()) >= 3;
    }));
    unit.HoldAnswers(true);
    asked.clear();
    units.clear();
    ASSERT_TRUE(TickUntil([&] { return Failure("COM port dismounted"); }, 20000)) << History();
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(f.LinkOpen());
    EXPECT_TRUE(StaysFor(100, f.StatusLine));
    EXPECT_EQ(Text(f.LabelResult).rfind("FAIL  SN ", 0), 0u) << Text(f.LabelResult);
}

// A unit that comes back after a failed upload is a new start: the failure
// gives way to what the unit now is.
TEST_F(OutcomeTest, AUnitConnectingAgainReplacesTheFailure) {
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 20);
    TForm1& f = StartForm();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(20));
    ASSERT_NO_FATAL_FAILURE(UploadUnderWay(unit));
    unit.SetSilent(true);
    unit.HoldAnswers(false);
    ASSERT_TRUE(TickUntil([&] { return Failure("comunication failed"); }, 20000)) << f.StatusLine;
    const std::string failure = f.StatusLine;
    ASSERT_TRUE(TickUntil([&] { return !f.Channel().Connected.load(); }, 20000)) << "the unit is lost";
    EXPECT_EQ(f.StatusLine, failure) << "waiting for a unit changes nothing";
    unit.SetSilent(false);
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine.rfind("Ignition connected", 0) == 0; }, 20000))
        << f.StatusLine;
}

// After an upload that ends in the automatic disconnect, the next connection
// shows the unit, not the worker's last step of the old link.
TEST_F(OutcomeTest, ReconnectAfterAutomaticDisconnectShowsTheUnit) {
    AttachUnit(LockedUnit(), 21);
    TForm1& f = StartForm();
    f.ComPort = 21;
    f.CurrentFile = Firmware().string();
    f.AutoDisconnect = 1;
    f.Upload(f.ButtonUpload);
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine == "HEX succesfully uploaded"; }, 20000)) << f.StatusLine;
    // The head read after the upload ends between two ticks: the next tick
    // disconnects before anything shows its end.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !f.Channel().Busy.load(); }));
    f.Tick();
    ASSERT_FALSE(f.LinkOpen());
    // The unit answers before the next tick looks: that tick asks for its
    // head before anything is shown.
    f.Connect(f.ButtonConnect);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return f.Channel().Connected.load() != 0; }));
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine == "Ignition connected"; })) << f.StatusLine;
    EXPECT_EQ(Text(f.LabelResult).rfind("PASS  SN ", 0), 0u) << Text(f.LabelResult);
}

// Before an upload the operator sees the chosen file's mark beside the
// unit's, and which is newer.
TEST_F(OutcomeTest, TheChosenFilesMarkStandsBesideTheUnits) {
    sim::UnitConfig config = LockedUnit();
    config.info = InfoBlock(0xA5); // firmware mark 171211a
    AttachUnit(config, 22);
    TForm1& f = StartForm();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(22));
    const struct {
        const char* name;
        std::string shown;
    } cases[] = {
        {"171212b_demo_ign.hex", "HEX file: 171212b_  (newer than the unit's)"},
        {"171211a_demo_ign.hex", "HEX file: 171211a_  (same as the unit's)"},
        {"171001a_demo_ign.hex", "HEX file: 171001a_  (older than the unit's)"},
    };
    for (const auto& c : cases) {
        const fs::path file = home / c.name;
        WriteText(file, IntelHex({1, 2, 3}));
        f.CurrentFile = file.string();
        f.Tick();
        EXPECT_EQ(Text(f.EditVerHex), "171211a_");
        EXPECT_FALSE(f.EditFileMark->isHidden());
        EXPECT_EQ(Text(f.EditFileMark), c.shown);
    }
    f.CurrentFile = (home / "missing.hex").string();
    f.Tick();
    EXPECT_TRUE(f.EditFileMark->isHidden()) << "no file, no mark";
}

// A HEX or S-record file dropped on the window is chosen as the Open File
// dialog chooses it, checks included; other drops are refused.
TEST_F(OutcomeTest, ADroppedFirmwareFileFillsTheFileField) {
    sim::UnitConfig config = LockedUnit();
    config.info = InfoBlock(0xA5);
    AttachUnit(config, 23);
    TForm1& f = StartForm();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(23));
    auto drop = [&](const fs::path& file) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f, &event);
        return true;
    };
    const fs::path newer = home / "171212b_demo_ign.mot";
    WriteText(newer, "S00600004844521B\nS9030000FC\n");
    EXPECT_TRUE(drop(newer));
    EXPECT_EQ(f.CurrentFile, newer.string());
    EXPECT_EQ(Text(f.EditFile), newer.string());

    const fs::path notes = home / "notes.txt";
    WriteText(notes, "x");
    EXPECT_FALSE(drop(notes));
    EXPECT_EQ(f.CurrentFile, newer.string());

    // Another unit's file asks as the dialog does; No keeps the old choice.
    const fs::path other = home / "171212a_tci_m64.hex";
    WriteText(other, IntelHex({1}));
    answers = {answerNo};
    asked.clear();
    EXPECT_TRUE(drop(other));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???");
    EXPECT_EQ(f.CurrentFile, newer.string());
}

} // namespace
