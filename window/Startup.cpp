// From the program's entry to a ready window: run mode, caption, settings,
// developer files, mode layout and the hot key.
#include "window/Main.h"

#include "station/IniStore.h"
#include "window/StartupRules.h"

#include "operations/UpdaterBuilder.h"
#include "package/Kavex.h"
#include "package/RunValues.h"
#include "platform/Platform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>

// Turns a constructed form into a usable window, or into an exit code when the window must not
// appear. CreateForm reads the package attached to the executable and derives RunMode from it, and
// that mode then picks the caption, the settings file, the forced settings and the layout. The
// designed positions are measured first, because LoadSettings and ApplyModeLayout both resize the
// window from those measures. IniFile links start and end: CreateForm makes it, LoadSettings reads
// it and SaveSettings writes back through it. The timer starts last, so ticks by Timer1 find the
// form complete.
uint8_t ReadTestLevel();

namespace {

const char* const SettingsSection = "BOOTLOADER";

// The list a package offers: its root, or the one "KAVEX" folder in it.
std::vector<PackageEntryName> PackageList(const KAVEX_FILE& root) {
    // Descends one level, and only if that folder is the root's sole entry. A second entry beside
    // it, or another folder name, leaves the root's own list.
    const std::vector<KAVEX_FILE>* list = &root.children;
    if (list->size() == 1 && (*list)[0].IsDirectory() && (*list)[0].Name() == "KAVEX")
        list = &(*list)[0].children;
    std::vector<PackageEntryName> names;
    for (const auto& e : *list)
        names.push_back({e.Name(), e.IsDirectory()});
    return names;
}

} // namespace

// Both early returns come before FormReady is set and Timer1 is started, so nothing ticks on a
// half-prepared form.
std::optional<int> TForm1::CreateForm() {
    // 1. Layout values from the designed positions, before anything moves.
    NormalClientWidth = ProgressBarTotal->x() + ProgressBarTotal->width() + 5;
    // RenderUnitData switches between the next two heights: compact ends under the result line,
    // full also takes in GroupSet with the unit's data.
    CompactClientHeight = LabelResult->y() + LabelResult->height() + 4;
    FullClientHeight = GroupSet->y() + GroupSet->height() + 5;
    UpdaterClientHeight = Label4->y() + Label4->height() + 105 + 20; // and the result line
    RunMode = modeNormal;
    PackageHexName.clear();
    BuildMark.clear();
    SkipVerify = false;

    // 2. The program's own file.
    ownPath =
        options.ownPath.empty() ? QCoreApplication::applicationFilePath().toStdString() : options.ownPath;
    if (!std::ifstream(ownPath, std::ios::binary)) {
        ShowBox("Can't open myself !", "Error", boxOk);
        return 1;
    }

    // 3.-5. The package decides the run mode.
    CKavex& package = ProcessPackage();
    package.Clear();
    package.root = KAVEX_FILE{};
    package.LoadAttached(ownPath);
    const std::vector<PackageEntryName> list = PackageList(package.root);
    const PackageScan scan = ScanPackageEntries(list);
    PackageHexName = scan.hexName;
    BuildMark = scan.buildMark;
    RunMode = scan.runMode;
    // An empty list is the plain program and passes. Entries from which the scan derived no
    // special mode end the start after the box.
    if (!list.empty() && RunMode == modeNormal) {
        AskOperator("Application is corrupted !!!", "Error", boxOkError);
        return 0;
    }

    // 6. Caption.
    std::string caption;
    if (RunMode == modeNormal) {
        // Replaces the mark taken from the scan: without a package the program's own file supplies
        // it.
        BuildMark = BuildMarkOfProgram(ownPath);
        caption = NormalCaption(BuildMark);
    } else if (RunMode == modeUpdater) {
        caption = UpdaterCaption(BuildMark, PackageHexName);
    } else {
        caption = TesterCaption(BuildMark);
    }

    // 7. Upload without verification on a developer's machine.
    if (std::ifstream(platform::DriveC() / "Test_Tovik_tkz.txt")) {
        caption += " <non verify>";
        // It is enough that the file can be opened; its content is not read.
        SkipVerify = true;
    }
    setWindowTitle(QString::fromStdString(caption));

    // 8.-10. Settings.
    AutoDirUnreachable = 0;
    AutoDirTable = LoadAutoDirTable(platform::VeloxaHome());
    // SettingsPath depends on RunMode, so the store can be made only after the package has been
    // scanned.
    IniFile = std::make_unique<IniStore>(platform::FilePath(SettingsPath()));
    IniFile->Load(); // a file that can't be read gives the defaults
    LoadSettings();
    // Has to follow LoadSettings, which would overwrite these with stored values. AutoState 0 also
    // keeps step 14 from connecting, and AutoDisconnect 1 lets Tick act on DisconnectPending after
    // an upload.
    if (RunMode != modeNormal) {
        AutoState = 0;
        AutoDisconnect = 1;
        AutoUpload = 1;
        CurrentFile.clear();
    }

    // 11. Fields and display state.
    EditFile->setText(QString::fromStdString(CurrentFile));
    ClearStatus(100);
    HideProgress();
    // Equal to none of the link states 0, 1 and 2, so the first RenderUnitData sees a change and
    // draws the whole state.
    LinkStateShown = -1;
    JustFinished = 0;
    DisconnectPending = 0;
    TickCount = 0;
    UploadRequest = 0;
    DownloadRequest = 0;

    // 12. Unit field colours.
    const QColor yellow(255, 255, 0);
    SetFieldColour(EditCustomer, yellow);
    SetFieldColour(EditHWKey, yellow);
    for (QLineEdit* e : {EditProcessor, EditBLlen, EditBLver, EditBoot, EditSN, EditLastProg, EditVerHex})
        SetFieldColour(e, ButtonFace());
    DetectedFile.clear();

    // 13. Developer level.
    TestLevel = ReadTestLevel();
    // Needs TestLevel from the line above. It may also set AutoState to 0 when the developer
    // controls are not shown, and step 14 then does not connect.
    RefreshDeveloperControls();

    // 14. AUTO was on and connected when the program last closed.
    if (AutoState == 1) Connect(nullptr);
    DetectionDone = 0;

    // 15.-16.
    ApplyModeLayout();
    OrderTabsByLayout();
    if (options.useDesktop) desktop.RegisterF11(HotKeyUpload);
    // Tick returns at once while this is nonzero.
    ModalOpen = 0;
    FormReady = 1;
    if (options.runTimer) Timer1->start();
    return std::nullopt;
}

// Runs after LoadSettings, which sizes the window for the normal mode; the reduced modes replace
// that size here.
void TForm1::ApplyModeLayout() {
    if (RunMode == modeNormal) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{Label1, Label2, Label3, Label4, Bevel1, Bevel2, Bevel3, Bevel4})
            w->hide();
        return;
    }
    for (QWidget* w : std::initializer_list<QWidget*>{
             ButtonSetFile, ButtonSetFileExe, LabelPSWD, EditFile, ButtonAuto, ButtonSpecial,
             CheckBoxAutoUpload, ButtonConnect, CheckBoxAutoDisconnect, GroupHW, GroupSet})
        w->hide();
    ComboBoxComPort->setGeometry(20, 15, 120, ComboBoxComPort->height());
    ButtonUpload->setGeometry(170, 13, 600, ButtonUpload->height());
    // A tester programs nothing: no result line.
    LabelResult->setVisible(RunMode == modeUpdater);
    // UpdaterClientHeight holds 20 px for the result line, which a tester gives back. If Label4
    // ends at 200, the height is 325 for the updater and 305 for the tester.
    SetClientSize(800, UpdaterClientHeight - (RunMode == modeTester ? 20 : 0));
    const int barTop = Label4->y() + Label4->height() + 60;
    ProgressBarTotal->setGeometry(50, barTop, 700, ProgressBarTotal->height());
    // The thin bar under the thick one, not over it: each stays readable.
    ProgressBarPart->setGeometry(ProgressBarTotal->x(), ProgressBarTotal->y() + ProgressBarTotal->height() + 2,
                                 ProgressBarTotal->width(), ProgressBarPart->height());
    // With Label4 ending at 200, the texts start at 210 and the thick bar at 260, which leaves the
    // status line its room between them.
    const int infoTop = Label4->y() + Label4->height() + 10;
    LabelInfo->move(ProgressBarPart->x(), infoTop);
    LabelInfo1->move(ProgressBarPart->x() + ProgressBarPart->width() / 2, infoTop);
    // Reads height(), so the window must already have its reduced size.
    LabelResult->setGeometry(ProgressBarTotal->x(), height() - 20, ProgressBarTotal->width(), 16);
    // The brackets from the port list and the button down to their steps
    // end short of the instructions, however wide the font draws them.
    const int gap = 8;
    // Moves to the right only: with Label1 ending at 300 the limit is 308, so a bracket designed
    // at 290 moves there and one at 320 stays.
    Bevel2->move(std::max(Bevel2->x(), Label1->x() + Label1->width() + gap), Bevel2->y());
    const int bracketLeft = std::max(Bevel1->x(), Label3->x() + Label3->width() + gap);
    // The width is measured from Bevel2's right edge, so both brackets end at the same x; Bevel2
    // must have been moved before.
    Bevel1->setGeometry(bracketLeft, Bevel1->y(), Bevel2->x() + Bevel2->width() - bracketLeft, Bevel1->height());
    Bevel4->setGeometry(Bevel4->x(), Bevel4->y(), std::min(Bevel4->width(), Label2->x() - gap / 2 - Bevel4->x()),
                        Bevel4->height());
}

std::string TForm1::SettingsPath() const {
    return (platform::VeloxaHome() / SettingsFileName(RunMode)).string();
}

void TForm1::LoadSettings() {
    const IniStore& ini = *IniFile;
    auto text = [&ini](const char* key) { return ini.Value(SettingsSection, key).value_or(std::string()); };
    // Passes on whether the key was present, so that a missing key can be told from an empty
    // value.
    auto number = [&ini](const char* key, int defaultValue) {
        const std::optional<std::string> v = ini.Value(SettingsSection, key);
        return SettingNumber(v.value_or(std::string()), v.has_value(), defaultValue);
    };
    // Without stored values the window's present position serves as the default.
    const int left = number("Left", x());
    const int top = number("Top", y());
    SetClientSize(NormalClientWidth, CompactClientHeight);
    // What the frame adds around the client area. The monitors must hold the outer rectangle,
    // while SetClientSize takes the inner one: with a frame of 8 x 30, an outer height cut from
    // 330 to 310 gives a client height of 280.
    const QSize frameExtra = frameGeometry().size() - size();
    const QRect outer(left, top, width() + frameExtra.width(), height() + frameExtra.height());
    const QRect fitted = FitToMonitors(outer);
    move(fitted.x(), fitted.y());
    if (fitted.size() != outer.size())
        SetClientSize(fitted.width() - frameExtra.width(), fitted.height() - frameExtra.height());

    ComPort = number("ComPort", 1);
    AutoState = number("Auto", 0);
    Automat(this);
    CurrentFile = text("Dir");
    AutoDisconnect = number("AutoDisconnect", 0);
    CheckBoxAutoDisconnect->setChecked(AutoDisconnect != 0);
    AutoUpload = number("AutoUpload", 0);
    CheckBoxAutoUpload->setChecked(AutoUpload != 0);
    // Kept as the operator wrote them: the window never writes these two.
    BackupDir = text("BackupDir");
    RecordsPath = text("Records");
    ChangedOnly = SettingNumber(text("ChangedOnly"), true, 0) != 0;
}

void TForm1::SaveSettings() {
    // Without a store, as when CreateForm ended early, there is nothing to save.
    if (!IniFile) return;
    IniStore& ini = *IniFile;
    // What the operator changed in the file meanwhile is kept.
    ini.Load();
    // The frame's corner, not the client's: move() in LoadSettings places the frame, so the window
    // does not creep by the title bar's height from one start to the next.
    const QRect outer = frameGeometry();
    const std::pair<const char*, int> numbers[] = {
        {"Left", outer.x()},       {"Top", outer.y()},         {"Height", outer.height()},
        {"Width", outer.width()},  {"ComPort", ComPort},        {"Auto", AutoState},
        {"AutoDisconnect", AutoDisconnect}, {"AutoUpload", AutoUpload},
    };
    for (const auto& [key, value] : numbers) ini.Set(SettingsSection, key, std::to_string(value));
    ini.Set(SettingsSection, "Dir", CurrentFile);
    ini.Save(); // a failed write is not the operator's problem at close
}

QRect TForm1::FitToMonitors(const QRect& outer) const {
    std::vector<ScreenRect> monitors;
    for (const QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        // The right and bottom edges are exclusive, x + width, where QRect::right() would be one
        // less. The subtraction on return relies on this to keep the size.
        monitors.push_back({g.x(), g.y(), g.x() + g.width(), g.y() + g.height()});
    }
    const ScreenRect r = FitRectToMonitors(
        {outer.x(), outer.y(), outer.x() + outer.width(), outer.y() + outer.height()}, monitors);
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

void TForm1::HotKeyMessage(int id) {
    // The lower 16 bits alone carry the id that is compared.
    if ((id & 0xFFFF) == HotKeyUpload) Upload(nullptr);
}
