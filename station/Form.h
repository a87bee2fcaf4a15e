#pragma once
// What the operator sees, described once: every control with its designed
// place, caption and font; what each run mode and height does with them; the
// palette; and, for every screen the station shows, the frame the controls
// stand in. A view creates its toolkit's controls from the table, measures
// text for the form and realises each frame; it decides nothing it shows.

#include "station/StationView.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class Station;

namespace ui {

// In the order the controls are created: later ones lie above earlier ones.
enum class Id : int {
    LabelPSWD,
    LabelInfo1,
    LabelInfo,
    Bevel1,
    Bevel2,
    Bevel3,
    Bevel4,
    Label1,
    Label2,
    Label3,
    Label4,
    LabelCreateList,
    LabelSTLD2,
    LabelSTLD1,
    LabelEE1,
    LabelEEinfo,
    ButtonUpload,
    EditFile,
    ButtonSetFile,
    ComboBoxComPort,
    ProgressBarTotal,
    ProgressBarPart,
    ButtonConnect,
    LabelResult,
    GroupHW,
    LabelCustomer,
    LabelHWKey,
    LabelBLlen,
    LabelBLver,
    LabelProcessor,
    EditProcessor,
    EditCustomer,
    EditHWKey,
    EditBLlen,
    EditBLver,
    GroupSet,
    LabelSetInfo,
    LabelSN,
    LabelLastProg,
    LabelVerHex,
    LabelBoot,
    EditVerHex,
    EditFileMark,
    EditLastProg,
    EditSN,
    EditBoot,
    ButtonAuto,
    CheckBoxAutoDisconnect,
    CheckBoxAutoUpload,
    ButtonSpecial,
    ButtonSetFileExe,
    ButtonDownload,
    ButtonVerify,
    ButtonLD,
    ButtonST,
    EditSTLDadr,
    EditSTLDdat,
    ButtonER,
    ButtonEW,
    EditEEfrom,
    EditEEto,
    Count
};
constexpr int ControlCount = static_cast<int>(Id::Count);
constexpr int Index(Id id) { return static_cast<int>(id); }

enum class Kind : uint8_t {
    Label,   // a fixed caption; grows to the right where its text is wider
    Caption, // a group's caption column: grows to the left, towards its field
    Text,    // a label the station writes: as wide and high as its text
    Status,  // the status line: fitted to its room, wrapping
    Line,    // a label of fixed size (the result line)
    Bevel,   // an etched line
    Button,
    Edit,  // the operator writes it
    Field, // the unit shows it: read-only, clicked and copied, no tab stop
    PortList,
    Bar, // per mille
    Check,
    Group,
};

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
    int Right() const { return left + width; }
    int Bottom() const { return top + height; }
    bool operator==(const Rect&) const = default;
};

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Font {
    int px = 11; // Tahoma, or a font of its width
    bool bold = false, italic = false;
    bool operator==(const Font&) const = default;
};

// A colour of the palette; Own is the toolkit's own for that control and
// Face the system's button face.
struct Colour {
    enum class Role : uint8_t { Own, Face, Rgb } role = Role::Own;
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};
constexpr Colour Own{};
constexpr Colour Face{Colour::Role::Face};
constexpr Colour Rgb(uint8_t r, uint8_t g, uint8_t b) { return {Colour::Role::Rgb, r, g, b}; }
namespace palette {
constexpr Colour Red = Rgb(255, 0, 0), Green = Rgb(0, 255, 0), DarkGreen = Rgb(0, 128, 0), Yellow = Rgb(255, 255, 0),
                 Aqua = Rgb(0, 255, 255), Grey = Rgb(128, 128, 128), Black = Rgb(0, 0, 0), White = Rgb(255, 255, 255);
}
// A tone on a field or label; Neutral leaves `neutral`.
Colour ToneColour(Tone tone, Colour neutral);

// One row of the table: the control as designed.
struct ControlSpec {
    Id id;
    const char* name; // the object's name, as tests and scripts know it
    Kind kind;
    Rect rect; // within its group, if it has one, else within the window
    const char* caption;
    Font font;
    bool centred = false;
    Id group = Id::Count; // Count: the window itself
};
const std::array<ControlSpec, ControlCount>& Controls();
inline const ControlSpec& Spec(Id id) { return Controls()[static_cast<size_t>(Index(id))]; }
std::optional<Id> ByName(const std::string& name);
// Controls the keyboard reaches with Tab.
bool TabStop(Kind kind);
// Its rectangle in the window's client area.
Rect InWindow(Id id, const Rect& own, const Rect& group);

// What a control shows in one frame.
struct ControlState {
    Rect rect;
    bool shown = true, enabled = true;
    std::string text;
    // The operator's text: set only when `stamp` changes (an answer to show).
    bool operatorText = false;
    int stamp = 0;
    Font font;
    Colour ink = Own, paper = Own;
    std::string tip;
    bool wrap = false;     // the status line's lines break
    bool readOnly = false; // the file field under AUTO
    bool checked = false;
    int value = 0; // bars, per mille
    bool operator==(const ControlState&) const = default;
};

struct Frame {
    std::string caption;
    Size client;
    std::array<ControlState, ControlCount> controls;
    std::vector<PortEntry> ports;
    int portIndex = -1;      // the chosen entry, -1: none
    bool busy = false;       // a request runs: the command buttons give up the keyboard
    bool busyCursor = false; // the special updater is being built
    ControlState& operator[](Id id) { return controls[static_cast<size_t>(Index(id))]; }
    const ControlState& operator[](Id id) const { return controls[static_cast<size_t>(Index(id))]; }
    bool operator==(const Frame&) const = default;
};

enum class Elision { End, Middle };

// Each view measures text in its toolkit's fonts.
class TextMeasure {
public:
    virtual ~TextMeasure() = default;
    // A single line, or broken into lines of at most `wrapWidth` pixels.
    virtual Size Text(const std::string& text, const Font& font, int wrapWidth = 0) const = 0;
    // `text` shortened with an ellipsis to fit `width`.
    virtual std::string Elided(const std::string& text, const Font& font, int width, Elision how) const = 0;
    // A check box wide enough for its box and caption.
    virtual int CheckWidth(const std::string& text, const Font& font) const = 0;
    // Where a group's inside begins below its top edge; 0 where its frame
    // runs through the middle of its title.
    virtual int GroupInsideTop() const = 0;
};

// Where the window opens when no position was saved, and its size as designed.
constexpr int DesignedLeft = 192, DesignedTop = 107;
constexpr Size DesignedClient{862, 412};

class Form {
public:
    Form(int runMode, const TextMeasure& measure);
    // The controls as the run mode lays them out, before any screen.
    const Frame& Base() const { return base; }
    // The frame for one screen of the station.
    Frame Draw(const StationScreen& screen) const;
    int RunMode() const { return runMode; }
    // The client area in the normal tool: the unit's groups folded or shown.
    Size Client(Fold fold) const;

private:
    void DrawCommands(Frame& f, const StationScreen& s) const;
    void DrawUnit(Frame& f, const StationScreen& s) const;
    void DrawFileAndPorts(Frame& f, const StationScreen& s) const;
    void DrawStatus(Frame& f, const StationScreen& s) const;
    void SizeToText(ControlState& c, const std::string& text) const;
    Rect StatusRoom(const Frame& f) const;
    void FitStatusLine(Frame& f) const;

    int runMode;
    const TextMeasure& measure;
    Frame base;
};

// ---- the keyboard ----

// Tab goes row by row, left to right, as the controls stand in `frame`.
std::vector<Id> TabOrder(const Frame& frame);
// Where the keyboard starts: the mode's own command in an updater or a
// tester, never the port list, where an arrow would change the port unseen.
std::optional<Id> StartFocus(int runMode, const Frame& frame);
// A command button disabled while a request runs would hand the keyboard on
// to whatever comes next, perhaps the file field with its path selected.
bool GivesUpFocusWhenBusy(Id id);
// Where it waits meanwhile: Connect, which asks before it drops anything;
// empty: the window itself.
std::optional<Id> FocusParking(const Frame& frame);
// Enter presses the push button that has the keyboard, and only that one.
bool PushButton(Id id);

// The operator pressed a push button or clicked a check box (`checked`: how
// it stands now); `text` reads an edit field.
void Press(Station& station, Id id, const std::function<std::string(Id)>& text, bool checked);

// The thick bar's text: the step under way and the total, in percent.
std::string BarText(int phasePerMille, int totalPerMille);

} // namespace ui
