// Nothing the operator must read is drawn over anything else, in any mode
// and with any status, however long.
#include "WindowTestSupport.h"

#include <QFrame>

namespace {

using namespace wintest;

class LayoutTest : public WindowTest {
protected:
    // The controls and texts the window shows, in its own coordinates.
    static std::vector<std::pair<std::string, QRect>> Shown(TForm1& f) {
        std::vector<std::pair<std::string, QRect>> shown;
        for (QWidget* w : f.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!w->isVisibleTo(&f) || w->objectName().isEmpty()) continue;
            if (w->y() >= f.height()) continue; // folded away under a window that has not unfolded
            if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty()) continue;
            shown.emplace_back(w->objectName().toStdString(), w->geometry());
        }
        return shown;
    }
    static std::string Overlaps(TForm1& f) {
        const auto shown = Shown(f);
        std::string found;
        for (size_t i = 0; i < shown.size(); ++i) {
            if (!f.rect().contains(shown[i].second)) found += " " + shown[i].first + " leaves the window;";
            for (size_t j = i + 1; j < shown.size(); ++j) {
                // Bevel lines meet each other in their brackets' corners.
                const bool bracket = shown[i].first.rfind("Bevel", 0) == 0 && shown[j].first.rfind("Bevel", 0) == 0;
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
        {"open failed", "", false, "COM Open - port /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 "
                                   "cann't be opened", false},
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
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, m.package, home.path));
        TForm1& f = StartForm(own);
        ASSERT_EQ(RunMode, m.runMode);
        f.show();
        for (const auto& s : states) {
            SCOPED_TRACE(std::string(m.mode) + ", " + s.what);
            f.ClearStatus(100);
            f.ShowInfo(s.info);
            if (s.bars) f.ShowProgress(300, 450);
            if (s.uploadFailure) {
                f.ShowUploadFailure(s.status);
            } else if (!s.status.empty()) {
                f.ShowStatus(s.status, s.bars ? Tone::Neutral : Tone::Failure, 0, 50);
            }
            QApplication::processEvents();
            EXPECT_EQ(Overlaps(f), "");
            if (!s.status.empty()) {
                EXPECT_GE(f.LabelInfo->font().pixelSize(), 9) << "still legible";
            }
        }
    }
}

// The normal window: the status row stays between Connect and the command
// buttons, with and without the developer controls.
TEST_F(LayoutTest, NormalWindowKeepsTheStatusInItsRow) {
    for (const bool developer : {false, true}) {
        SCOPED_TRACE(developer ? "developer" : "workshop");
        if (developer) WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
        TForm1& f = StartForm();
        f.show();
        for (const std::string& status :
             {std::string("Ignition connected"), std::string("Uploading - comunication failed, UNFINISHED..."),
              std::string("Finish - comunication failed, PROPABLY UNFINISHED... - unit NOT programmed !")}) {
            f.ClearStatus(100);
            f.ShowUploadFailure(status);
            QApplication::processEvents();
            EXPECT_EQ(Overlaps(f), "") << status;
        }
        // The designed size for a text that fits.
        f.ClearStatus(100);
        f.ShowStatus("Ignition connected", Tone::Success, 0, 10);
        EXPECT_EQ(f.LabelInfo->font().pixelSize(), 20);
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
    for (QWidget* w : f.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&f) || w->objectName().isEmpty()) continue;
        const std::string name = w->objectName().toStdString();
        int need = 0;
        if (auto* b = qobject_cast<QPushButton*>(w))
            need = b->fontMetrics().horizontalAdvance(b->text()) + 4;
        else if (auto* c = qobject_cast<QCheckBox*>(w))
            need = c->sizeHint().width();
        else if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap())
            need = l->fontMetrics().horizontalAdvance(l->text());
        else
            continue;
        ++checked;
        EXPECT_LE(need, w->width()) << name;
        const QRect inWindow(w->mapTo(&f, QPoint(0, 0)), w->size());
        EXPECT_TRUE(f.rect().contains(inWindow)) << name;
    }
    EXPECT_GT(checked, 20) << "the controls were looked at";
}

} // namespace
