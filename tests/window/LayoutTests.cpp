// Nothing the operator must read is drawn over anything else, in any mode
// and with any status, however long.
#include "WindowTestSupport.h"

#include <QFrame>

namespace {

using namespace wintest;

// Three helpers do the measuring. Shown lists what is drawn, Overlaps checks that list for
// collisions, and Misplaced compares each control with the frame the form says it drew. The last
// two return their findings as text, empty when nothing is wrong, so a failed EXPECT_EQ against ""
// names the controls at fault. The tests either hand a made-up screen straight to Show or bring
// the form into a state through a simulated unit, then measure.
class LayoutTest : public WindowTest {
protected:
    // The controls and texts the window shows, in its own coordinates.
    static std::vector<std::pair<std::string, QRect>> Shown(TForm1& f) {
        std::vector<std::pair<std::string, QRect>> shown;
        // Direct children only, because geometry() is relative to the parent: for these widgets
        // that is the window itself, so all the rectangles share one origin.
        for (QWidget* w : f.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!w->isVisibleTo(&f) || w->objectName().isEmpty()) continue;
            // This also means Overlaps cannot report a control that lies wholly below the window's
            // lower edge, only one that crosses an edge or lies beyond another.
            if (w->y() >= f.height()) continue; // folded away under a window that has not unfolded
            // A label without text draws no words, so it may share its place with another control
            // until it gets some.
            if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty()) continue;
            shown.emplace_back(w->objectName().toStdString(), w->geometry());
        }
        return shown;
    }
    // Controls that do not stand where the form's frame puts them, or show
    // when it hides them, and the other way round.
    static std::string Misplaced(TForm1& f) {
        const ui::Frame& frame = f.Drawn();
        std::string found;
        for (const ui::ControlSpec& c : ui::Controls()) {
            const QWidget* w = f.Widget(c.id);
            // A control in a group is resolved with the group's rectangle as well as its own.
            // ui::Id::Count here means the control has no group, and an empty rectangle goes in
            // its place.
            const ui::Rect want =
                ui::InWindow(c.id, frame[c.id].rect, c.group == ui::Id::Count ? ui::Rect{} : frame[c.group].rect);
            // mapTo adds up the offsets of all parents, so a control nested in a group is compared
            // in the same window coordinates as `want`.
            const QRect is(w->mapTo(&f, QPoint(0, 0)), w->size());
            // Visibility must match both ways, but the place is compared only for shown controls:
            // a hidden one may stand anywhere.
            if (w->isVisibleTo(&f) != frame[c.id].shown) found += std::string(" ") + c.name + " shown wrongly;";
            if (frame[c.id].shown && is != QRect(want.left, want.top, want.width, want.height))
                found += std::string(" ") + c.name + " stands elsewhere;";
        }
        if (f.size() != QSize(frame.client.width, frame.client.height)) found += " the window's size;";
        return found;
    }
    static std::string Overlaps(TForm1& f) {
        const auto shown = Shown(f);
        std::string found;
        for (size_t i = 0; i < shown.size(); ++i) {
            if (!f.rect().contains(shown[i].second)) found += " " + shown[i].first + " leaves the window;";
            // Starting at i + 1 takes each pair once and never a control with itself: three
            // controls give 0-1, 0-2 and 1-2.
            for (size_t j = i + 1; j < shown.size(); ++j) {
                // Bevel lines meet each other in their brackets' corners.
                const bool bracket = shown[i].first.rfind("Bevel", 0) == 0 && shown[j].first.rfind("Bevel", 0) == 0;
                // Controls that merely touch do not count. A QRect at x 0 with width 10 covers
                // pixels 0 to 9, so a neighbour starting at x 10 shares none with it, while one
                // starting at x 9 is reported. A bevel across anything other than a bevel is
                // reported too.
                if (!bracket && shown[i].second.intersects(shown[j].second))
                    found += " " + shown[i].first + " x " + shown[j].first + ";";
            }
        }
        return found;
    }
};

// Every status a reduced window meets, with the information line and the
// bars as they come with it.
TEST_F(LayoutTest, ReducedWindowsNeverDrawTextOverText) {
    // As long as the line takes (99 characters), in words.
    const std::string longest =
        std::string("Finish - comunication failed, PROPABLY UNFINISHED... - unit NOT programmed ! Finish again")
            .substr(0, 99);
    // The information line and the bars never appear together in a row. `uploadFailure` adds the
    // "unit NOT programmed" tail and a result line, so those rows test the most text at once.
    const struct {
        const char* what;
        std::string info;
        bool bars;
        std::string status;
        bool uploadFailure;
    } states[] = {
        {"start", "", false, "", false},
        {"waiting", "Power off/on the ignition !", false, "Waiting for connection...", false},
        {"uploading", "", true, "Uploading firmware", false},
        {"success", "", false, "HEX succesfully uploaded", false},
        {"failure", "", false, "Verifying - comunication failed, UNFINISHED...", true},
        {"failure, unit lost", "Power off/on the ignition !", false, "Verifying - comunication failed, UNFINISHED...",
         true},
        {"open failed", "", false,
         "COM Open - port /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 "
         "cann't be opened",
         false},
        {"longest, info", "Power off/on the ignition !", false, longest, false},
        {"longest, bars", "", true, longest, false},
    };
    const struct {
        const char* mode;
        std::vector<std::string> package;
        int runMode;
    } modes[] = {
        {"updater", {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, modeUpdater},
        {"tester", {"test2.tst"}, modeTester},
    };
    for (const auto& m : modes) {
        const fs::path own = home / (std::string(m.mode) + ".exe");
        WriteText(own, "program");
        // A fatal failure inside a helper only leaves that helper. The wrapper ends the test here,
        // so no form starts from an executable without its package.
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, m.package, home.path));
        TForm1& f = StartForm(own);
        ASSERT_EQ(f.Logic().Mode(), m.runMode);
        f.show();
        for (const auto& s : states) {
            SCOPED_TRACE(std::string(m.mode) + ", " + s.what);
            // Each state starts from a new copy of the logic's own screen, so a result line set
            // for one failure row does not carry over into the next row.
            StationScreen screen = f.Logic().Screen();
            screen.info = s.info;
            screen.progressShown = s.bars;
            screen.progressTotal = 300;
            screen.progressPhase = 450;
            screen.status = s.uploadFailure ? s.status + " - unit NOT programmed !" : s.status;
            screen.statusTone = s.bars ? Tone::Neutral : Tone::Failure;
            if (s.uploadFailure) {
                screen.result =
                    "FAIL  SN 171211-101530-00512  mark 171211a  13:46:40        This session: 0 passed, 1 failed";
                screen.resultTone = Tone::Failure;
            }
            // The screen goes directly to the form, without running an operation, so each
            // combination can be drawn without a unit that produces it.
            f.Show(screen);
            QApplication::processEvents();
            EXPECT_EQ(Overlaps(f), "");
            if (!s.status.empty()) {
                // A long status may be drawn smaller to fit, but not below 9 pixels. pixelSize()
                // gives -1 for a font sized in points, so the form must also set its size in
                // pixels. The empty status is left out, as there is nothing to read.
                EXPECT_GE(f.Label(ui::Id::LabelInfo)->font().pixelSize(), 9) << "still legible";
            }
        }
    }
}

// The normal window: the status row stays between Connect and the command
// buttons, with and without the developer controls.
TEST_F(LayoutTest, NormalWindowKeepsTheStatusInItsRow) {
    // The order matters: the plain window has to come first, because the file that brings up the
    // developer controls stays in place once it is written.
    for (const bool developer : {false, true}) {
        SCOPED_TRACE(developer ? "developer" : "workshop");
        if (developer) WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
        TForm1& f = StartForm();
        f.show();
        // The untouched screen of this form, copied for every case below so that no text from one
        // case remains in the next.
        const StationScreen start = f.Logic().Screen();
        for (const std::string& status :
             {std::string("Ignition connected"), std::string("Uploading - comunication failed, UNFINISHED..."),
              std::string("Finish - comunication failed, PROPABLY UNFINISHED... - unit NOT programmed !")}) {
            StationScreen screen = start;
            screen.status = status + " - unit NOT programmed !";
            screen.statusTone = Tone::Failure;
            screen.result =
                "FAIL  SN 171211-101530-00512  mark 171211a  13:46:40        This session: 3 passed, 1 failed";
            f.Show(screen);
            QApplication::processEvents();
            EXPECT_EQ(Overlaps(f), "") << status;
        }
        // The special updater's outcome: where it went, beside the session's counts.
        for (const std::string& folder : {std::string("/tmp/fw"), "/home/operator/" + std::string(160, 'f')}) {
            // The second folder makes a path of 205 characters: 15 for "/home/operator/", 160 for
            // the folder name and 30 for the slash and file name. It tests the row with a text far
            // wider than a usual path.
            StationScreen screen = start;
            screen.status = "UPLOADER succesfully created";
            screen.statusTone = Tone::Success;
            screen.result =
                "PASS  SN 171211-101530-00512  mark 171211a  13:46:40        This session: 3 passed, 1 failed";
            screen.updaterListShown = true;
            screen.updaterList = "0x1010(demo_ign) 0x1011(demo_ign2) ";
            screen.updaterPath = folder + "/261201a_demo_ign_uploader.exe";
            f.Show(screen);
            QApplication::processEvents();
            EXPECT_TRUE(f.Label(ui::Id::LabelCreateList)->isVisible());
            EXPECT_EQ(Overlaps(f), "") << screen.updaterPath;
            // However the label shows a long path, the tooltip must hold all of it, so the
            // operator can still find the file.
            EXPECT_EQ(f.Label(ui::Id::LabelCreateList)->toolTip().toStdString(), screen.updaterPath);
        }
        // The designed size for a text that fits.
        StationScreen fits = start;
        fits.status = "Ignition connected";
        fits.statusTone = Tone::Success;
        f.Show(fits);
        // Read straight after Show with no event processing between, so Show itself must choose
        // the font size. It must also return to 20 after the long texts before it, not keep a
        // reduced size.
        EXPECT_EQ(f.Label(ui::Id::LabelInfo)->font().pixelSize(), 20);
    }
}

// In every mode and height the controls stand where the form puts them.
TEST_F(LayoutTest, EveryControlStandsInTheFormsFrame) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    AttachUnit(sim::Profile("avr-m328"), 51);
    {
        TForm1& f = StartForm();
        f.show();
        EXPECT_EQ(Misplaced(f), "") << "folded";
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(51));
        // Proves the window has unfolded. Without this, the next check could pass on the folded
        // frame and say nothing about the taller one.
        ASSERT_EQ(f.Drawn().client.height, 429);
        EXPECT_EQ(Misplaced(f), "") << "unfolded, the developer's controls shown";
    }
    for (const auto& [mode, package] :
         {std::pair{"updater", std::vector<std::string>{"171211a_demo_ign.hex", "171212a_TKZ.exe"}},
          std::pair{"tester", std::vector<std::string>{"test2.tst"}}}) {
        const fs::path own = home / (std::string(mode) + ".exe");
        WriteText(own, "program");
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, package, home.path));
        // The package appended to the executable decides the mode, so it has to be complete before
        // the form starts from that path.
        TForm1& f = StartForm(own);
        f.show();
        EXPECT_EQ(Misplaced(f), "") << mode;
    }
}

// Every caption is drawn whole: no button, check box or label cuts its text.
TEST_F(LayoutTest, EveryCaptionFitsItsControl) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    AttachUnit(sim::Profile("avr-m328"), 50);
    TForm1& f = StartForm();
    f.show();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(50)); // unfolded, every control shown
    int checked = 0;
    // Unlike Shown, this search goes down through every level, so captions inside groups are
    // measured too. That is why the position below is mapped to the window and not taken from
    // geometry().
    for (QWidget* w : f.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&f) || w->objectName().isEmpty()) continue;
        const std::string name = w->objectName().toStdString();
        int need = 0;
        // The required width depends on the kind of control. A button needs its text plus 4
        // pixels, a check box its size hint, which includes the box, and a label its text alone.
        // Labels that wrap are left out, since their text may continue on another line.
        if (auto* b = qobject_cast<QPushButton*>(w)) need = b->fontMetrics().horizontalAdvance(b->text()) + 4;
        else if (auto* c = qobject_cast<QCheckBox*>(w)) need = c->sizeHint().width();
        else if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap())
            need = l->fontMetrics().horizontalAdvance(l->text());
        else continue;
        ++checked;
        EXPECT_LE(need, w->width()) << name;
        const QRect inWindow(w->mapTo(&f, QPoint(0, 0)), w->size());
        EXPECT_TRUE(f.rect().contains(inWindow)) << name;
    }
    // Guards against an empty pass: if the controls were hidden or unnamed, the loop would skip
    // them all and no expectation would fail.
    EXPECT_GT(checked, 20) << "the controls were looked at";
    // And none covers another, the EEPROM line included.
    ASSERT_TRUE(f.Label(ui::Id::LabelEEinfo)->isVisibleTo(&f));
    // Shown leaves out hidden widgets, so the visibility assertion above is needed for the EEPROM
    // line to take part in this check.
    EXPECT_EQ(Overlaps(f), "");
}

} // namespace
