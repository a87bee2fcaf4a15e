/*
 * Turns a station screen into the frame a view realises. The constructor lays out a base frame for
 * the run mode from the control table and the measured fonts; each Draw copies that base and
 * overlays commands, unit data, file and ports, then the status line, so nothing carries over from
 * the screen before. The status step comes after the commands because its room depends on which
 * buttons they left shown. The free functions work beside this: they order and place the keyboard
 * focus from a finished frame and route a pressed control to the station.
 */
#include "station/Form.h"

#include "container/RunValues.h"
#include "station/Station.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace ui {

namespace {

// The default of ControlSpec::group. It lies one past the last control, so test for it before
// using a group as an index into a frame.
constexpr Id NoGroup = Id::Count;

// The designed window: places, captions and fonts.
constexpr std::array<ControlSpec, ControlCount> DesignedControls{{
    {Id::LabelPSWD, "LabelPSWD", Kind::Label, {8, 13, 42, 13}, "HEX File:", {}},
    {Id::LabelInfo1, "LabelInfo1", Kind::Text, {280, 38, 35, 24}, "Info", {20}, true},
    {Id::LabelInfo, "LabelInfo", Kind::Status, {120, 69, 35, 24}, "Info", {20}, true},
    {Id::Bevel1, "Bevel1", Kind::Bevel, {246, 118, 251, 2}, "", {}},
    {Id::Bevel2, "Bevel2", Kind::Bevel, {495, 38, 2, 80}, "", {}},
    {Id::Bevel3, "Bevel3", Kind::Bevel, {29, 37, 2, 52}, "", {}},
    {Id::Bevel4, "Bevel4", Kind::Bevel, {29, 88, 20, 2}, "", {}},
    {Id::Label1, "Label1", Kind::Label, {53, 47, 323, 21}, "1) Connect ignition (serial cable) & Power off", {17}},
    {Id::Label2, "Label2", Kind::Label, {55, 76, 160, 21}, "2) Set used COM port", {17}},
    {Id::Label3, "Label3", Kind::Label, {53, 105, 168, 21}, "3) Press upload button", {17}},
    {Id::Label4, "Label4", Kind::Label, {53, 134, 90, 21}, "4) Power on", {17}},
    {Id::LabelCreateList, "LabelCreateList", Kind::Line, {298, 100, 47, 13}, "create list", {}},
    {Id::LabelSTLD2, "LabelSTLD2", Kind::Label, {342, 96, 17, 18}, "]=", {15}},
    {Id::LabelSTLD1, "LabelSTLD1", Kind::Label, {277, 96, 6, 18}, "[", {15}},
    // One pixel right of the design, where the dash no longer touches the field before it.
    {Id::LabelEE1, "LabelEE1", Kind::Label, {506, 96, 5, 18}, "-", {15}},
    {Id::LabelEEinfo, "LabelEEinfo", Kind::Text, {466, 83, 34, 11}, "eeprom ", {9}},
    {Id::ButtonUpload, "ButtonUpload", Kind::Button, {120, 37, 145, 25}, "Upload (F11)", {}},
    {Id::EditFile, "EditFile", Kind::Edit, {56, 10, 681, 21}, "...", {}},
    {Id::ButtonSetFile, "ButtonSetFile", Kind::Button, {743, 8, 52, 25}, "Open File", {}},
    {Id::ComboBoxComPort, "ComboBoxComPort", Kind::PortList, {8, 39, 106, 21}, "", {}},
    {Id::ProgressBarTotal, "ProgressBarTotal", Kind::Bar, {280, 35, 577, 20}, "", {}},
    {Id::ProgressBarPart, "ProgressBarPart", Kind::Bar, {280, 58, 577, 8}, "", {}},
    {Id::ButtonConnect, "ButtonConnect", Kind::Button, {8, 71, 106, 25}, "Connect", {}},
    // One row under the check boxes for the result line; the groups follow it.
    {Id::LabelResult, "LabelResult", Kind::Line, {8, 121, 844, 16}, NoUploadYet, {}},
    {Id::GroupHW, "GroupHW", Kind::Group, {8, 143, 844, 140}, "Hardware informations", {}},
    {Id::LabelCustomer, "LabelCustomer", Kind::Caption, {23, 48, 88, 13}, "Customer version:", {}, false, Id::GroupHW},
    {Id::LabelHWKey, "LabelHWKey", Kind::Caption, {69, 70, 42, 13}, "HW Key:", {}, false, Id::GroupHW},
    {Id::LabelBLlen, "LabelBLlen", Kind::Caption, {22, 92, 89, 13}, "Bootloader length:", {}, false, Id::GroupHW},
    {Id::LabelBLver, "LabelBLver", Kind::Caption, {17, 114, 94, 13}, "Bootloader version:", {}, false, Id::GroupHW},
    {Id::LabelProcessor, "LabelProcessor", Kind::Caption, {35, 26, 76, 13}, "Processor type:", {}, false, Id::GroupHW},
    {Id::EditProcessor, "EditProcessor", Kind::Field, {117, 23, 721, 21}, "", {}, false, Id::GroupHW},
    {Id::EditCustomer, "EditCustomer", Kind::Field, {117, 45, 721, 21}, "", {}, false, Id::GroupHW},
    {Id::EditHWKey, "EditHWKey", Kind::Field, {117, 67, 721, 21}, "", {}, false, Id::GroupHW},
    {Id::EditBLlen, "EditBLlen", Kind::Field, {117, 89, 721, 21}, "", {}, false, Id::GroupHW},
    {Id::EditBLver, "EditBLver", Kind::Field, {117, 111, 721, 21}, "", {}, false, Id::GroupHW},
    {Id::GroupSet, "GroupSet", Kind::Group, {8, 287, 844, 137}, "Firmware informations", {}},
    {Id::LabelSetInfo, "LabelSetInfo", Kind::Text, {117, 14, 102, 21}, "Firmware info", {17}, true, Id::GroupSet},
    {Id::LabelSN, "LabelSN", Kind::Caption, {42, 67, 69, 13}, "Serial number:", {}, false, Id::GroupSet},
    {Id::LabelLastProg,
     "LabelLastProg",
     Kind::Caption,
     {23, 90, 88, 13},
     "Time of last prog.:",
     {},
     false,
     Id::GroupSet},
    {Id::LabelVerHex, "LabelVerHex", Kind::Caption, {30, 111, 81, 13}, "Time/Ver of HEX:", {}, false, Id::GroupSet},
    {Id::LabelBoot, "LabelBoot", Kind::Caption, {50, 45, 61, 13}, "Booting flag:", {}, false, Id::GroupSet},
    // The unit's mark, and beside it the mark of the file an upload would write.
    {Id::EditVerHex, "EditVerHex", Kind::Field, {116, 111, 300, 21}, "", {}, false, Id::GroupSet},
    {Id::EditFileMark, "EditFileMark", Kind::Field, {422, 111, 415, 21}, "", {}, false, Id::GroupSet},
    {Id::EditLastProg, "EditLastProg", Kind::Field, {117, 86, 721, 21}, "", {}, false, Id::GroupSet},
    {Id::EditSN, "EditSN", Kind::Field, {117, 64, 721, 21}, "", {}, false, Id::GroupSet},
    {Id::EditBoot, "EditBoot", Kind::Field, {117, 42, 721, 21}, "", {}, false, Id::GroupSet},
    {Id::ButtonAuto, "ButtonAuto", Kind::Button, {781, 72, 73, 25}, "AUTO", {}},
    {Id::CheckBoxAutoDisconnect,
     "CheckBoxAutoDisconnect",
     Kind::Check,
     {8, 99, 249, 17},
     "Automatic disconnect after succesfully upload",
     {}},
    {Id::CheckBoxAutoUpload,
     "CheckBoxAutoUpload",
     Kind::Check,
     {616, 99, 236, 17},
     "Automatic upload of later HEX in Auto mode",
     {}},
    {Id::ButtonSpecial, "ButtonSpecial", Kind::Button, {616, 72, 159, 17}, "Create special updater", {9}},
    {Id::ButtonSetFileExe, "ButtonSetFileExe", Kind::Button, {797, 8, 57, 25}, "from EXE", {}},
    {Id::ButtonDownload, "ButtonDownload", Kind::Button, {560, 72, 50, 21}, "Download", {9}},
    // Left of the EEPROM line, which grows to the right as its text does.
    {Id::ButtonVerify, "ButtonVerify", Kind::Button, {412, 72, 50, 21}, "Verify", {9}},
    {Id::ButtonLD, "ButtonLD", Kind::Button, {426, 96, 24, 21}, "LD", {}},
    {Id::ButtonST, "ButtonST", Kind::Button, {400, 96, 24, 21}, "ST", {}},
    {Id::EditSTLDadr, "EditSTLDadr", Kind::Edit, {283, 97, 58, 21}, "0x00", {}},
    {Id::EditSTLDdat, "EditSTLDdat", Kind::Edit, {360, 97, 36, 21}, "0x00", {}},
    {Id::ButtonER, "ButtonER", Kind::Button, {560, 97, 25, 20}, "ER", {}},
    {Id::ButtonEW, "ButtonEW", Kind::Button, {585, 97, 25, 20}, "EW", {11, true, true}},
    {Id::EditEEfrom, "EditEEfrom", Kind::Edit, {464, 96, 42, 21}, "0x0000", {}},
    {Id::EditEEto, "EditEEto", Kind::Edit, {512, 96, 47, 21}, "0x3FFF", {}},
}};

// Spec and Frame use an id's value as the array index, so row i must hold id i, or a control would
// take its neighbour's place and caption. A row missing at the end is caught too: the array fills
// it with id 0, which does not match its index.
constexpr bool TableInOrder() {
    for (int i = 0; i < ControlCount; ++i)
        if (Index(DesignedControls[static_cast<size_t>(i)].id) != i) return false;
    return true;
}
static_assert(TableInOrder(), "the table lists the controls in their ids' order");

// Shown only in the normal tool on a developer's station.
constexpr Id DeveloperControlIds[] = {Id::ButtonDownload, Id::ButtonVerify,       Id::ButtonLD,   Id::ButtonST,
                                      Id::EditSTLDadr,    Id::LabelSTLD2,         Id::LabelSTLD1, Id::EditSTLDdat,
                                      Id::ButtonAuto,     Id::CheckBoxAutoUpload, Id::ButtonER,   Id::ButtonEW,
                                      Id::EditEEfrom,     Id::EditEEto,           Id::LabelEE1,   Id::LabelEEinfo};
// The instructions of the reduced window; DrawCommands greys them together.
constexpr Id StepLabels[] = {Id::Label1, Id::Label2, Id::Label3, Id::Label4};

} // namespace

const std::array<ControlSpec, ControlCount>& Controls() { return DesignedControls; }

// The match is exact, case included; an unknown name gives nullopt.
std::optional<Id> ByName(const std::string& name) {
    for (const ControlSpec& c : DesignedControls)
        if (name == c.name) return c.id;
    return std::nullopt;
}

bool TabStop(Kind kind) {
    return kind == Kind::Button || kind == Kind::Edit || kind == Kind::PortList || kind == Kind::Check;
}

// A grouped control's own place counts from its group's corner: EditSN at 117,64 in GroupSet at
// 8,287 lands at 125,351 with its size unchanged. Without a group the group argument is ignored.
Rect InWindow(Id id, const Rect& own, const Rect& group) {
    if (Spec(id).group == NoGroup) return own;
    return {own.left + group.left, own.top + group.top, own.width, own.height};
}

Colour ToneColour(Tone tone, Colour neutral) {
    switch (tone) {
    case Tone::Success: return palette::Green;
    case Tone::Warning: return palette::Yellow;
    case Tone::Failure: return palette::Red;
    case Tone::Neutral: break;
    }
    // Reached for Neutral, which is why the caller passes the colour the control has at rest.
    return neutral;
}

// Per mille is cut to whole percent, not rounded: 455 and 120 give "45 %  (total 12 %)", and 999
// still reads 99, so 100 appears no sooner than 1000.
std::string BarText(int phasePerMille, int totalPerMille) {
    char text[48];
    std::snprintf(text, sizeof text, "%d %%  (total %d %%)", phasePerMille / 10, totalPerMille / 10);
    return text;
}

// Edit fields are read at the moment of the press, and just for the four byte and EEPROM buttons,
// whose texts go to the station unparsed. The checked argument counts for the two check boxes
// alone. Any id not listed, such as an edit field, does nothing.
void Press(Station& station, Id id, const std::function<std::string(Id)>& text, bool checked) {
    switch (id) {
    case Id::CheckBoxAutoDisconnect: station.SetAutoDisconnect(checked); break;
    case Id::CheckBoxAutoUpload: station.SetAutoUpload(checked); break;
    case Id::ButtonUpload: station.Upload(); break;
    case Id::ButtonSetFile: station.OpenFile(false); break;
    case Id::ButtonSetFileExe: station.OpenFile(true); break;
    case Id::ButtonConnect: station.Connect(); break;
    case Id::ButtonAuto: station.Auto(); break;
    case Id::ButtonSpecial: station.CreateUpdater(); break;
    case Id::ButtonDownload: station.Download(); break;
    case Id::ButtonVerify: station.Verify(); break;
    case Id::ButtonLD: station.ReadByte(text(Id::EditSTLDadr)); break;
    case Id::ButtonST: station.WriteByte(text(Id::EditSTLDadr), text(Id::EditSTLDdat)); break;
    case Id::ButtonER: station.ReadEeprom(text(Id::EditEEfrom), text(Id::EditEEto)); break;
    case Id::ButtonEW: station.WriteEeprom(text(Id::EditEEfrom), text(Id::EditEEto)); break;
    default: break;
    }
}

bool PushButton(Id id) { return Spec(id).kind == Kind::Button; }

// These are the four buttons whose enabled state DrawCommands takes straight from the station's
// screen. Keep the two in step when another command gets such a flag.
bool GivesUpFocusWhenBusy(Id id) {
    return id == Id::ButtonUpload || id == Id::ButtonDownload || id == Id::ButtonVerify || id == Id::ButtonSpecial;
}

// The reduced window hides Connect, so there the answer is empty.
std::optional<Id> FocusParking(const Frame& f) {
    const ControlState& connect = f[Id::ButtonConnect];
    if (connect.shown && connect.enabled) return Id::ButtonConnect;
    return std::nullopt;
}

std::optional<Id> StartFocus(int runMode, const Frame& f) {
    const ControlState& upload = f[Id::ButtonUpload];
    if (runMode != modeNormal && upload.shown && upload.enabled) return Id::ButtonUpload;
    // TabOrder lists hidden and disabled stops as well, hence the test of both flags here. In the
    // normal tool the first hit is EditFile, leftmost in the top row.
    for (Id id : TabOrder(f))
        if (f[id].shown && f[id].enabled) return id;
    return std::nullopt;
}

std::vector<Id> TabOrder(const Frame& f) {
    struct Stop {
        Id id;
        Rect r;
    };
    // Places come from the frame, not from the table, because the run mode may have moved a
    // control.
    std::vector<Stop> stops;
    for (const ControlSpec& c : DesignedControls)
        if (TabStop(c.kind))
            stops.push_back({c.id, InWindow(c.id, f[c.id].rect, c.group == NoGroup ? Rect{} : f[c.group].rect)});
    // Rows are judged by middles, since controls side by side differ in height: the port list (39
    // + 10) and Upload (37 + 12) both give 49.
    auto centreY = [](const Stop& s) { return s.r.top + s.r.height / 2; };
    // The row search below stops at the first control too far down, so it needs the stops sorted
    // by height first. Equal middles keep the table's order.
    std::stable_sort(stops.begin(), stops.end(), [&](const Stop& a, const Stop& b) { return centreY(a) < centreY(b); });
    // A row: controls whose middles lie within a few pixels of its first one.
    std::vector<Id> ordered;
    // Each pass takes one row, from i up to but not including j. The first control is 0 px from
    // itself, so j passes i and the loop moves on.
    for (size_t i = 0; i < stops.size();) {
        size_t j = i;
        // Distance is measured from the row's first control, not from the neighbour, so a chain of
        // small steps cannot merge two rows. In the normal layout Special at 80, Download and
        // Verify at 82, Connect at 83 and Auto at 84 make one row.
        const int rowY = centreY(stops[i]);
        while (j < stops.size() && centreY(stops[j]) - rowY <= 8) ++j;
        // Within the row just the left edge counts, so the example above comes out as Connect,
        // Verify, Download, Special, Auto.
        std::stable_sort(stops.begin() + static_cast<long>(i), stops.begin() + static_cast<long>(j),
                         [](const Stop& a, const Stop& b) { return a.r.left < b.r.left; });
        for (size_t k = i; k < j; ++k) ordered.push_back(stops[k].id);
        i = j;
    }
    return ordered;
}

// ---- the run mode's layout ----

Form::Form(int mode, const TextMeasure& m) : runMode(mode), measure(m) {
    // Done once, with the font sizes that measure reports now. The form keeps measure by reference
    // and uses it again in each Draw, so it must outlive the form.
    Frame& f = base;
    f.client = DesignedClient;
    for (const ControlSpec& c : DesignedControls) {
        ControlState& s = f[c.id];
        s.rect = c.rect;
        s.text = c.caption;
        s.font = c.font;
        // Marks the text as the operator's, so that drawing a new screen does not overwrite what
        // was typed.
        s.operatorText = c.kind == Kind::Edit;
        const Size need = measure.Text(c.caption, c.font);
        if (c.kind == Kind::Label && need.width > c.rect.width) s.rect.width = need.width;
        // The right edge stays beside the field while the left one gives way: LabelSN ends at 111,
        // so a needed width of 80 moves its left from 42 to 31. A caption wider than 111 stops at
        // 0 and runs past that edge instead.
        if (c.kind == Kind::Caption && need.width > c.rect.width) {
            s.rect.left = std::max(0, c.rect.Right() - need.width);
            s.rect.width = need.width;
        }
        // A font wider than the designed one must not cut the caption.
        if (c.kind == Kind::Check) s.rect.width = std::max(c.rect.width, measure.CheckWidth(c.caption, c.font));
        if (c.kind == Kind::Field) s.paper = Face;
    }
    // Set after the loop, which gives each Field the face colour.
    f[Id::EditCustomer].paper = palette::Yellow;
    f[Id::EditHWKey].paper = palette::Yellow;
    f[Id::EditFile].operatorText = false; // the station's: its choice or its detection
    // The thin bar carries the total despite its id; DrawStatus assigns the two values crosswise.
    f[Id::ProgressBarPart].tip = "Total";
    // Hidden until DrawStatus has an updater list to show in place of the bars.
    f[Id::LabelCreateList].shown = false;
    // Qt draws a group's frame below its title, where Windows draws it through
    // the title's middle: the heading goes below the frame's top line.
    f[Id::LabelSetInfo].rect.top = std::max(14, measure.GroupInsideTop() + 1);

    if (runMode == modeNormal) {
        for (Id id : {Id::Label1, Id::Label2, Id::Label3, Id::Label4, Id::Bevel1, Id::Bevel2, Id::Bevel3, Id::Bevel4})
            f[id].shown = false;
        // A starting height; Draw sets it again from the fold the screen asks for.
        f.client = Client(Fold::Compact);
        return;
    }
    // The groups' members keep their own flags here; Draw hides them once it sees their group
    // hidden. The other developer controls go by the developer flags, which DeveloperControlsFor
    // leaves false outside the normal mode.
    for (Id id :
         {Id::ButtonSetFile, Id::ButtonSetFileExe, Id::LabelPSWD, Id::EditFile, Id::ButtonAuto, Id::ButtonSpecial,
          Id::CheckBoxAutoUpload, Id::ButtonConnect, Id::CheckBoxAutoDisconnect, Id::GroupHW, Id::GroupSet})
        f[id].shown = false;
    f[Id::ComboBoxComPort].rect = {20, 15, 120, 21};
    f[Id::ButtonUpload].rect = {170, 13, 600, 25};
    // A tester programs nothing: no result line.
    f[Id::LabelResult].shown = runMode == modeUpdater;
    // The lower half hangs from the last instruction. Label4 ends at 155, so the updater's window
    // is 280 high and the tester's 260, the information line starts at 165, the thick bar at 215
    // and the thin one at 237.
    const Rect label4 = f[Id::Label4].rect;
    const int updaterHeight = label4.Bottom() + 105 + 20; // and the result line
    f.client = {800, updaterHeight - (runMode == modeTester ? 20 : 0)};
    const Rect total{50, label4.Bottom() + 60, 700, 20};
    f[Id::ProgressBarTotal].rect = total;
    // The thin bar under the thick one, not over it: each stays readable.
    f[Id::ProgressBarPart].rect = {total.left, total.Bottom() + 2, total.width, 8};
    const int infoTop = label4.Bottom() + 10;
    f[Id::LabelInfo].rect.left = total.left;
    f[Id::LabelInfo].rect.top = infoTop;
    f[Id::LabelInfo1].rect.left = total.left + total.width / 2;
    f[Id::LabelInfo1].rect.top = infoTop;
    // Measured from the window's bottom, so the client size must be set before: in the updater the
    // line starts at 260.
    f[Id::LabelResult].rect = {total.left, f.client.height - 20, total.width, 16};
    // The brackets from the port list and the button down to their steps
    // end short of the instructions, however wide the font draws them.
    const int gap = 8;
    // Bevel2 is the bracket's vertical line and moves first, because Bevel1 below must end at its
    // right edge. Label widths were already grown in the loop above. As designed Label1 ends at
    // 376 and the line stays at 495; were Label1 460 wide, it would end at 513 and push the line
    // to 521.
    Rect& b2 = f[Id::Bevel2].rect;
    b2.left = std::max(b2.left, f[Id::Label1].rect.Right() + gap);
    Rect& b1 = f[Id::Bevel1].rect;
    // The horizontal line starts right of step 3 and is stretched to meet the vertical one. With
    // Bevel2 moved to 521 and the left still at 246, its width becomes 523 - 246 = 277.
    const int bracketLeft = std::max(b1.left, f[Id::Label3].rect.Right() + gap);
    b1 = {bracketLeft, b1.top, b2.Right() - bracketLeft, b1.height};
    Rect& b4 = f[Id::Bevel4].rect;
    // The short line to step 2 may shrink but not grow: the designed places leave 55 - 4 - 29 = 22
    // px, so it keeps its 20.
    b4.width = std::min(b4.width, f[Id::Label2].rect.left - gap / 2 - b4.left);
}

// Calculated from the table, not from a frame, so controls moved by a run mode have no effect.
// Full gives 862 by 429, below the firmware group; Compact gives 862 by 141, just below the result
// line.
Size Form::Client(Fold fold) const {
    const Rect& bar = Spec(Id::ProgressBarTotal).rect;
    const int width = bar.Right() + 5;
    if (fold == Fold::Full) return {width, Spec(Id::GroupSet).rect.Bottom() + 5};
    return {width, Spec(Id::LabelResult).rect.Bottom() + 4};
}

// ---- one screen ----

Frame Form::Draw(const StationScreen& s) const {
    // A fresh copy each time: the steps below need to set just what a screen changes, and what
    // they leave alone falls back to the run mode's layout.
    Frame f = base;
    f.caption = s.caption;
    // Must precede DrawStatus, which takes the window's width as the limit of the status line. The
    // reduced window keeps the size set in the constructor.
    if (runMode == modeNormal) f.client = Client(s.fold);
    // The pass over the groups comes after these steps because DrawUnit sets the shown flag of
    // several fields and would bring them back inside a hidden group.
    DrawCommands(f, s);
    DrawUnit(f, s);
    DrawFileAndPorts(f, s);
    DrawStatus(f, s);
    // A group's controls go where it goes.
    for (const ControlSpec& c : DesignedControls)
        if (c.group != NoGroup && !f[c.group].shown) f[c.id].shown = false;
    return f;
}

// Labels the station writes are as large as their text, from their left edge.
void Form::SizeToText(ControlState& c, const std::string& text) const {
    c.text = text;
    const Size need = measure.Text(text, c.font);
    // An empty text still gets a width of 1. The control's font must be set before the call, as
    // the measuring uses it.
    c.rect.width = std::max(1, need.width);
    c.rect.height = need.height;
}

void Form::DrawCommands(Frame& f, const StationScreen& s) const {
    f[Id::ButtonConnect].text = s.connectCaption;
    f[Id::ButtonUpload].text = s.uploadCaption;
    // For a tester the station words step 3, and the label's size follows that text; the updater
    // keeps the table's caption.
    if (runMode == modeTester) SizeToText(f[Id::Label3], s.step3Caption);
    for (Id id : StepLabels) f[id].ink = s.stepsGreyed ? palette::Grey : palette::Black;

    // Building the special updater counts as busy as well, but it alone brings the busy cursor.
    f.busy = s.busy || s.buildingUpdater;
    f.busyCursor = s.buildingUpdater;
    f[Id::ButtonUpload].enabled = s.uploadEnabled;
    f[Id::ButtonDownload].enabled = s.downloadEnabled;
    f[Id::ButtonVerify].enabled = s.verifyEnabled;
    f[Id::ButtonSpecial].enabled = s.updaterEnabled;

    const DeveloperControls& c = s.developer;
    // The loop can hide but not show, so controls the run mode has hidden stay hidden whatever the
    // developer flags say.
    for (Id id : DeveloperControlIds)
        if (!c.shown) f[id].shown = false;
    for (Id id : {Id::ButtonLD, Id::ButtonST, Id::EditSTLDadr, Id::EditSTLDdat}) f[id].enabled = c.singleBytes;
    f[Id::LabelEE1].ink = f[Id::LabelSTLD1].ink = c.singleBytes ? palette::Black : palette::Grey;
    SizeToText(f[Id::LabelEEinfo], c.eepromLine);
    // Stricter than the loop above: on a developer's station the line still needs a unit whose
    // EEPROM can be used.
    f[Id::LabelEEinfo].shown = c.shown && c.eeprom;
    for (Id id : {Id::ButtonER, Id::ButtonEW, Id::EditEEfrom, Id::EditEEto}) f[id].enabled = c.eeprom;
    f[Id::LabelSTLD2].ink = c.eeprom ? palette::Black : palette::Grey;
    // Red only while it can be pressed: disabled, it greys out as ER does.
    f[Id::ButtonEW].ink = palette::Red;

    // Each LD answer is shown, the same text read twice too.
    ControlState& data = f[Id::EditSTLDdat];
    data.stamp = s.byteStamp;
    // Stamp 0 means no answer yet, and the field keeps its designed "0x00".
    if (s.byteStamp != 0) data.text = s.byteData;
    data.paper = ToneColour(s.byteTone, palette::White);
    f[Id::EditSTLDadr].paper = ToneColour(s.byteAddressTone, palette::White);
}

// A field's text is read whole at a bench: a long one takes a smaller font,
// down to the size of the smallest captions.
static int FittedFieldPx(const TextMeasure& measure, const std::string& text, int width) {
    const int room = width - 8; // the frame and the text margins
    // Sizes 11, 10 and 9 are measured; if none fits, the loop ends at 8 without measuring, and the
    // text may still be too wide. A field 721 wide leaves 713 px for it.
    int px = 11;
    for (; px > 8; --px)
        if (measure.Text(text, Font{px}).width <= room) break;
    return px;
}

void Form::DrawUnit(Frame& f, const StationScreen& s) const {
    const UnitFields& u = s.unit;
    ControlState& processor = f[Id::EditProcessor];
    processor.text = u.processor;
    // The full text is in the tip as well, for the case where even the smallest font does not fit.
    processor.tip = u.processor;
    processor.font.px = FittedFieldPx(measure, u.processor, processor.rect.width);
    f[Id::EditCustomer].text = u.customer;
    f[Id::EditHWKey].text = u.hwKey;
    f[Id::EditBLlen].text = u.blLength;
    f[Id::EditBLver].text = u.blVersion;
    SizeToText(f[Id::LabelSetInfo], u.infoState);
    // The pairs hold pointers, so no string is copied before the assignment. Without unit
    // information these four fields disappear but their captions stay, and LabelSetInfo above
    // still tells the state.
    for (auto [id, text] : {std::pair{Id::EditBoot, &u.boot}, std::pair{Id::EditSN, &u.serial},
                            std::pair{Id::EditLastProg, &u.lastProg}, std::pair{Id::EditVerHex, &u.versionMark}}) {
        f[id].shown = u.infoShown;
        f[id].text = *text;
    }
    f[Id::EditFileMark].shown = s.fileMarkShown;
    f[Id::EditFileMark].text = s.fileMark;

    ControlState& result = f[Id::LabelResult];
    result.text = s.result;
    result.tip = s.resultTip;
    // This tone colours the letters, not the paper, so success takes the dark green instead of
    // ToneColour's bright one. Warning and neutral both keep the control's own ink.
    result.ink = s.resultTone == Tone::Success   ? palette::DarkGreen
                 : s.resultTone == Tone::Failure ? palette::Red
                                                 : Own;
}

void Form::DrawFileAndPorts(Frame& f, const StationScreen& s) const {
    ControlState& file = f[Id::EditFile];
    file.text = s.file;
    file.paper = s.autoOn ? palette::Aqua : palette::White;
    // Under AUTO the file field shows the station's choice, so typing is blocked along with the
    // Open File button.
    file.readOnly = s.autoOn;
    f[Id::ButtonSetFile].enabled = !s.autoOn;
    f[Id::ButtonAuto].font.px = s.autoOn ? 20 : 11;
    f[Id::CheckBoxAutoDisconnect].checked = s.autoDisconnect;
    f[Id::CheckBoxAutoUpload].checked = s.autoUpload;

    f.ports = s.ports;
    // An empty list gives -1. Otherwise the first entry stands unless the chosen port is found;
    // the loop runs to the end, so of two entries with the same number the later one wins.
    f.portIndex = s.ports.empty() ? -1 : 0;
    for (size_t i = 0; i < s.ports.size(); ++i)
        if (s.ports[i].com == s.chosenPort) f.portIndex = static_cast<int>(i);
    f[Id::ComboBoxComPort].enabled = s.portChangeable;
}

void Form::DrawStatus(Frame& f, const StationScreen& s) const {
    ControlState& status = f[Id::LabelInfo];
    status.paper = ToneColour(s.statusTone, Face);
    status.text = s.status;
    // Bars and updater list take the information line's place, so it is emptied meanwhile.
    // StatusRoom reads this text to decide how far right the status may go, so it must be set
    // before FitStatusLine.
    SizeToText(f[Id::LabelInfo1], s.progressShown || s.updaterListShown ? "" : s.info);
    ControlState& total = f[Id::ProgressBarTotal];
    ControlState& part = f[Id::ProgressBarPart];
    total.shown = part.shown = s.progressShown;
    // The total goes to the thin bar; the thick bar is the step under way,
    // and its text names the total too.
    part.value = s.progressTotal;
    total.value = s.progressPhase;
    // The text names both values, as the thin bar has none of its own.
    if (s.progressShown) total.text = BarText(s.progressPhase, s.progressTotal);

    ControlState& list = f[Id::LabelCreateList];
    list.shown = s.updaterListShown;
    if (s.updaterListShown) {
        // Where it went: the operator hands this file on. Two lines where the
        // bars stand, clear of the result line; a long path keeps both ends.
        const int line = measure.Text("Ag", list.font).height;
        list.rect = {total.rect.left, total.rect.top, total.rect.width, 2 * line + 2};
        // Each line is shortened to the label's width before they are joined, because the
        // rectangle has no height for a third.
        list.text = measure.Elided(s.updaterList, list.font, list.rect.width, Elision::End) + "\n" +
                    measure.Elided("Saved as " + s.updaterPath, list.font, list.rect.width, Elision::Middle);
        list.tip = s.updaterPath;
    }
    // Last, because the fit depends on the information text and on the bars' shown flag set above.
    FitStatusLine(f);
}

// Where the status line may stand without running under other controls.
Rect Form::StatusRoom(const Frame& f) const {
    // In the normal tool the room starts at 120,69 and is 27 high, down to LD's top edge, which
    // counts even when LD is hidden. With Special as the nearest shown button it ends at 610 and
    // is 490 wide; with Verify shown it ends at 406 and is 286 wide.
    if (runMode == modeNormal) {
        // Between Connect and the first command button to the right, above
        // the row of check boxes and developer controls.
        int right = f.client.width - 5;
        for (Id id : {Id::ButtonVerify, Id::ButtonDownload, Id::ButtonSpecial, Id::ButtonAuto})
            if (f[id].shown) right = std::min(right, f[id].rect.left - 6);
        const Rect designed = Spec(Id::LabelInfo).rect;
        return {designed.left, designed.top, right - designed.left, f[Id::ButtonLD].rect.top - designed.top};
    }
    // The reduced window: under the instructions, left of the information
    // line when it speaks, above the bars while they show.
    const Rect& bar = f[Id::ProgressBarTotal].rect;
    // The room starts at 50,165. With bars it reaches down to 211 and is 700 wide; in an updater
    // without bars it reaches down to 256. An information text starting at 400 narrows it to 340.
    const int top = f[Id::Label4].rect.Bottom() + 10;
    const int right = f[Id::LabelInfo1].text.empty() ? bar.Right() : f[Id::LabelInfo1].rect.left - 10;
    const int bottom = f[Id::ProgressBarTotal].shown ? bar.top - 4
                       : f[Id::LabelResult].shown    ? f[Id::LabelResult].rect.top - 4
                                                     : f.client.height - 5;
    return {bar.left, top, right - bar.left, bottom - top};
}

// The status keeps its designed 20 px where the text fits its room and steps
// down, wrapping, where it does not.
void Form::FitStatusLine(Frame& f) const {
    ControlState& status = f[Id::LabelInfo];
    const Rect room = StatusRoom(f);
    if (status.text.empty()) {
        // Width 1 keeps an empty status from covering anything, while its place still follows the
        // room.
        status.rect = {room.left, room.top, 1, status.rect.height};
        return;
    }
    Size need;
    int px = 20;
    // Takes the largest size that fits. Height alone is not enough, since a measured line may come
    // out wider than the wrap width asked for. In a room 27 high a single 24 px line passes at
    // once; text needing two lines steps down until both fit or one suffices.
    for (; px >= 8; --px) {
        need = measure.Text(status.text, Font{px}, room.width);
        if (need.height <= room.height && need.width <= room.width) break;
    }
    // When nothing fits, px leaves the loop at 7 and is put back to 8, the size for which need was
    // last measured.
    status.font.px = std::max(px, 8);
    // Needs the font size just set: the text wraps if it is higher than one line in that same
    // font.
    status.wrap = need.height > measure.Text("Ag", status.font).height;
    // Two pixels of slack in width, as far as the room allows. The height is not capped, so text
    // too long even at 8 px extends below the room.
    status.rect = {room.left, room.top, std::min(room.width, need.width + 2), need.height};
}

} // namespace ui
