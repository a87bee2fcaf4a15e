#pragma once
// What a view of the operator station draws, and the little it is asked for:
// a question answered, a file chosen, a message to peer tools. Everything
// else a view does is forwarding the operator's actions to the station.

#include "station/Commands.h"
#include "station/StationStatus.h"

#include <cstdint>
#include <string>
#include <vector>

// Styles and answers of the operator's message boxes.
enum BoxStyle : int { boxOk, boxYesNoWarning, boxOkError, boxOkWarning };
enum BoxAnswer : int { answerOk = 1, answerYes = 6, answerNo = 7 };

struct OperatorQuestion {
    std::string text, caption;
    int style = boxOk;
    bool modalOpen = false; // the station's tick stands still while this box is open
    // Every yes/no question overrides a check or drops a link: Enter or
    // Escape must say No.
    int DefaultAnswer() const { return style == boxYesNoWarning ? answerNo : answerOk; }
};

// What a file dialog is asked for, and what it answered.
struct TFileDialog {
    bool save = false;
    bool overwritePrompt = false;
    std::string filter; // "Name (*.a)|*.a;*.b|..."
    std::string initialDir;
    std::string fileName; // in: proposed name; out: the chosen path
};

// The unit as its fields show it.
struct UnitFields {
    bool identified = false; // the hardware fields hold the unit
    std::string processor, customer, hwKey, blLength, blVersion;
    std::string infoState;  // the firmware group's heading
    bool infoShown = false; // the firmware fields are shown
    std::string boot, serial, lastProg, versionMark;
    bool operator==(const UnitFields&) const = default;
};

struct PortEntry {
    int com = 0;
    std::string text; // "COM3", or "(COM3-n/a)" for the chosen port when it is absent
    bool operator==(const PortEntry&) const = default;
};

// The result line before the first upload.
inline constexpr const char* NoUploadYet = "No upload yet        This session: 0 passed, 0 failed";

// The window's height in the full tool: the unit's groups folded away or shown.
enum class Fold { Compact, Full };

struct StationScreen {
    std::string caption;
    int runMode = 0;

    // The status line and the information line beside the bars.
    std::string status;
    Tone statusTone = Tone::Neutral;
    std::string info;
    bool progressShown = false;
    int progressTotal = 0, progressPhase = 0; // per mille

    // 0: no link, 1: waiting for the unit, 2: a unit answers.
    int linkState = 0;
    std::string connectCaption = "Connect";
    std::string uploadCaption = "Upload (F11)";
    std::string step3Caption = "3) Press upload button";
    bool stepsGreyed = false; // the numbered instructions, while a link is open
    Fold fold = Fold::Compact;

    bool uploadEnabled = true, downloadEnabled = true, verifyEnabled = true, updaterEnabled = true;
    bool busy = false; // a request runs: command buttons give up their focus
    bool buildingUpdater = false;
    DeveloperControls developer;

    UnitFields unit;
    bool fileMarkShown = false;
    std::string fileMark;

    // The last upload's outcome and the session's counts.
    std::string result = NoUploadYet;
    Tone resultTone = Tone::Neutral;
    std::string resultTip;

    // The firmware file field; under AUTO it shows the detection and can't be edited.
    std::string file;
    bool autoOn = false;
    bool autoDisconnect = false, autoUpload = false;

    std::vector<PortEntry> ports;
    int chosenPort = 1;
    bool portChangeable = true;

    // LD/ST: the data field's text and colour (Neutral: white).
    std::string byteData = "0x00";
    Tone byteTone = Tone::Neutral;
    Tone byteAddressTone = Tone::Neutral;
    int byteStamp = 0; // counts LD answers: the same text read twice is shown again

    // The special updater's accepting keys and where it went.
    bool updaterListShown = false;
    std::string updaterList, updaterPath;

    bool operator==(const StationScreen&) const = default;
};

class StationView {
public:
    virtual ~StationView() = default;
    // The station's state changed; a view draws what differs from before.
    virtual void Show(const StationScreen& screen) = 0;
    // Answers a message box: answerOk, answerYes or answerNo.
    virtual int Ask(const OperatorQuestion& question) = 0;
    // True with dialog.fileName set; false for Cancel.
    virtual bool ChooseFile(TFileDialog& dialog) = 0;
    // Desktop services: the global upload key and the peer tools' messages.
    virtual void RegisterUploadKey() {}
    virtual void PostPeerMessage(uint32_t /*first*/, uint32_t /*code*/) {}
};
