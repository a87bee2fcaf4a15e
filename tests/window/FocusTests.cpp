// Keys at the bench: Tab walks the controls as they stand, and a running
// upload never leaves the focus where a stray key edits or starts something.
#include "WindowTestSupport.h"

#include <QKeyEvent>

namespace {

using namespace wintest;

class FocusTest : public WindowTest {
protected:
    void Show(TForm1& f) {
        f.show();
        QApplication::setActiveWindow(&f);
        QApplication::processEvents();
    }
    static void Key(QWidget* to, int key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(to, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(to, &release);
        QApplication::processEvents();
    }
    // The names Tab visits from `start` until it comes back to it.
    std::vector<std::string> TabCycle(TForm1& f, QWidget* start) {
        start->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        std::vector<std::string> names;
        for (int i = 0; i < 60; ++i) {
            QWidget* w = QApplication::focusWidget();
            if (!w) break;
            names.push_back(w->objectName().toStdString());
            Key(w, Qt::Key_Tab);
            if (QApplication::focusWidget() == start) break;
        }
        (void)f;
        return names;
    }
};

TEST_F(FocusTest, TabFollowsTheLayoutAndReachesEveryVisibleControl) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n"); // developer controls shown
    AttachUnit(sim::Profile("avr-m328"), 41);
    TForm1& dev = StartForm();
    Show(dev);
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(41)); // the byte and EEPROM controls need a unit
    const std::vector<std::string> developer = {
        "EditFile",     "ButtonSetFile",  "ButtonSetFileExe", "ButtonUpload",      "ButtonConnect",
        "ButtonVerify", "ButtonDownload", "ButtonSpecial",    "ButtonAuto",        "CheckBoxAutoDisconnect",
        "EditSTLDadr",  "EditSTLDdat",    "ButtonST",         "ButtonLD",          "EditEEfrom",
        "EditEEto",     "ButtonER",       "ButtonEW",         "CheckBoxAutoUpload"};
    EXPECT_EQ(TabCycle(dev, dev.Edit(ui::Id::EditFile)), developer);
    dev.hide();

    fs::remove(home / "drive_c" / "test_tovik.txt");
    TForm1& plain = StartForm();
    Show(plain);
    const std::vector<std::string> workshop = {"EditFile",        "ButtonSetFile",         "ButtonSetFileExe",
                                               "ComboBoxComPort", "ButtonUpload",          "ButtonConnect",
                                               "ButtonSpecial",   "CheckBoxAutoDisconnect"};
    EXPECT_EQ(TabCycle(plain, plain.Edit(ui::Id::EditFile)), workshop);
    // Every control an operator can see and use is on the way.
    const std::vector<std::string> cycle = TabCycle(plain, plain.Edit(ui::Id::EditFile));
    for (QWidget* w : plain.findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || w->objectName().isEmpty() || w->parentWidget() != &plain) continue;
        if (qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) ||
            qobject_cast<QLineEdit*>(w)) {
            EXPECT_NE(std::find(cycle.begin(), cycle.end(), w->objectName().toStdString()), cycle.end())
                << w->objectName().toStdString();
        }
    }
    plain.hide();

    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path));
    TForm1& updater = StartForm(own);
    ASSERT_EQ(updater.Logic().Mode(), modeUpdater);
    Show(updater);
    EXPECT_EQ(TabCycle(updater, updater.Ports()), (std::vector<std::string>{"ComboBoxComPort", "ButtonUpload"}));
}

// An updater and a tester start with the keyboard on their one command: Enter
// presses it, and no arrow key changes the port unseen.
TEST_F(FocusTest, TheKeyboardStartsOnTheModesOwnCommand) {
    const struct {
        const char* mode;
        std::vector<std::string> package;
        int runMode;
        const char* start;
    } modes[] = {
        {"updater", {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, modeUpdater, "ButtonUpload"},
        {"tester", {"test2.tst"}, modeTester, "ButtonUpload"},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        const fs::path own = home / (std::string(m.mode) + ".exe");
        WriteText(own, "program");
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, m.package, home.path));
        TForm1& f = StartForm(own);
        ASSERT_EQ(f.Logic().Mode(), m.runMode);
        Show(f);
        QWidget* w = QApplication::focusWidget();
        EXPECT_EQ(w ? w->objectName().toStdString() : "none", m.start);
        f.hide();
    }
}

// Upload pressed with the keyboard: while it runs the focus rests on Connect,
// Enter in the file field starts nothing, and the focus comes back after.
TEST_F(FocusTest, AnUploadLeavesTheFocusOnASafeControl) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    sim::VirtualUnit& unit = AttachUnit(config, 40);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(2048, 0x33)));
    TForm1& f = StartForm();
    Show(f);
    f.Edit(ui::Id::EditFile)->setText(QString::fromStdString(firmware.string()));
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(40));

    // Enter in the file field is neither an upload nor the file dialog.
    f.Edit(ui::Id::EditFile)->setFocus(Qt::TabFocusReason);
    Key(f.Edit(ui::Id::EditFile), Qt::Key_Return);
    EXPECT_EQ(f.Logic().State().upload, UploadStep::None);
    EXPECT_TRUE(dialogs.empty()) << "Enter opened a file dialog";
    EXPECT_TRUE(f.isVisible());

    f.Button(ui::Id::ButtonUpload)->setFocus(Qt::TabFocusReason);
    unit.HoldAnswers(true);
    Key(f.Button(ui::Id::ButtonUpload), Qt::Key_Space);
    ASSERT_EQ(f.Logic().State().upload, UploadStep::Requested);
    ASSERT_TRUE(TickUntil([&] {
        return f.Logic().Channel().Busy.load() && !f.Button(ui::Id::ButtonUpload)->isEnabled();
    }));
    EXPECT_EQ(QApplication::focusWidget(), f.Button(ui::Id::ButtonConnect));
    EXPECT_EQ(Text(f.Edit(ui::Id::EditFile)), firmware.string());
    unit.HoldAnswers(false);
    ASSERT_TRUE(TickUntil([&] { return f.Logic().StatusLine() == "HEX succesfully uploaded"; }, 20000))
        << f.Logic().StatusLine();
    EXPECT_EQ(QApplication::focusWidget(), f.Button(ui::Id::ButtonUpload))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
}

} // namespace
