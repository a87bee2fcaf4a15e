// The form's layout against the window as designed, in every run mode and
// height: both views realise these frames, so neither can drift from it.
#include "container/RunValues.h"
#include "station/Form.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using ui::Id;
using ui::Rect;

// A font of fixed advance: `advance` pixels a character at 11 px.
class FixedMeasure : public ui::TextMeasure {
public:
    // The advance holds at 11 px and scales with the font size. insideTop is passed on as the
    // space a group's title takes, 0 unless a test is about that.
    explicit FixedMeasure(int advance, int insideTop = 0) : advance(advance), insideTop(insideTop) {}
    ui::Size Text(const std::string& text, const ui::Font& font, int wrapWidth) const override {
        const int width = static_cast<int>(text.size()) * advance * font.px / 11;
        // Two pixels over the font size: 13 at 11 px, the height the design gives most plain
        // captions.
        const int line = font.px + 2;
        if (wrapWidth <= 0 || width <= wrapWidth) return {width, line};
        // Rounds up to whole lines: 130 px of text in a width of 50 takes (130 + 49) / 50 = 3
        // lines, 39 px high at 11 px. Text is broken by width alone, without regard to words.
        return {wrapWidth, line * ((width + wrapWidth - 1) / wrapWidth)};
    }
    // Text is never shortened here, so these tests say nothing about where an ellipsis would fall.
    std::string Elided(const std::string& text, const ui::Font&, int, ui::Elision) const override { return text; }
    int CheckWidth(const std::string& text, const ui::Font& font) const override {
        // The extra 20 px stand for the box beside the caption; a wrap width of 0 keeps the
        // caption on one line.
        return Text(text, font, 0).width + 20;
    }
    int GroupInsideTop() const override { return insideTop; }

private:
    int advance, insideTop;
};

// Every control where the window's design puts it (within its group).
const std::map<std::string, Rect> Designed = {
    {"LabelPSWD", {8, 13, 42, 13}},
    {"LabelInfo1", {280, 38, 35, 24}},
    {"LabelInfo", {120, 69, 35, 24}},
    {"Bevel2", {495, 38, 2, 80}},
    {"Bevel1", {246, 118, 251, 2}},
    {"Bevel3", {29, 37, 2, 52}},
    {"Bevel4", {29, 88, 20, 2}},
    {"Label1", {53, 47, 323, 21}},
    {"Label2", {55, 76, 160, 21}},
    {"Label3", {53, 105, 168, 21}},
    {"Label4", {53, 134, 90, 21}},
    {"LabelCreateList", {298, 100, 47, 13}},
    {"LabelSTLD2", {342, 96, 17, 18}},
    {"LabelSTLD1", {277, 96, 6, 18}},
    {"LabelEE1", {506, 96, 5, 18}},
    {"LabelEEinfo", {466, 83, 34, 11}},
    {"ButtonUpload", {120, 37, 145, 25}},
    {"EditFile", {56, 10, 681, 21}},
    {"ButtonSetFile", {743, 8, 52, 25}},
    {"ProgressBarTotal", {280, 35, 577, 20}},
    {"ProgressBarPart", {280, 58, 577, 8}},
    {"ButtonConnect", {8, 71, 106, 25}},
    {"LabelResult", {8, 121, 844, 16}},
    {"GroupHW", {8, 143, 844, 140}},
    {"LabelCustomer", {23, 48, 88, 13}},
    {"LabelHWKey", {69, 70, 42, 13}},
    {"LabelBLlen", {22, 92, 89, 13}},
    {"LabelBLver", {17, 114, 94, 13}},
    {"LabelProcessor", {35, 26, 76, 13}},
    {"EditProcessor", {117, 23, 721, 21}},
    {"EditCustomer", {117, 45, 721, 21}},
    {"EditHWKey", {117, 67, 721, 21}},
    {"EditBLlen", {117, 89, 721, 21}},
    {"EditBLver", {117, 111, 721, 21}},
    {"GroupSet", {8, 287, 844, 137}},
    {"LabelSetInfo", {117, 14, 102, 21}},
    {"LabelSN", {42, 67, 69, 13}},
    {"LabelLastProg", {23, 90, 88, 13}},
    {"LabelVerHex", {30, 111, 81, 13}},
    {"LabelBoot", {50, 45, 61, 13}},
    {"EditVerHex", {116, 111, 300, 21}},
    {"EditFileMark", {422, 111, 415, 21}},
    {"EditLastProg", {117, 86, 721, 21}},
    {"EditSN", {117, 64, 721, 21}},
    {"EditBoot", {117, 42, 721, 21}},
    {"ButtonAuto", {781, 72, 73, 25}},
    {"CheckBoxAutoDisconnect", {8, 99, 249, 17}},
    {"CheckBoxAutoUpload", {616, 99, 236, 17}},
    {"ButtonSpecial", {616, 72, 159, 17}},
    {"ButtonSetFileExe", {797, 8, 57, 25}},
    {"ButtonDownload", {560, 72, 50, 21}},
    {"ButtonVerify", {412, 72, 50, 21}},
    {"ButtonLD", {426, 96, 24, 21}},
    {"ButtonST", {400, 96, 24, 21}},
    {"EditSTLDadr", {283, 97, 58, 21}},
    {"EditSTLDdat", {360, 97, 36, 21}},
    {"ButtonER", {560, 97, 25, 20}},
    {"ButtonEW", {585, 97, 25, 20}},
    {"EditEEfrom", {464, 96, 42, 21}},
    {"EditEEto", {512, 96, 47, 21}},
    {"ComboBoxComPort", {8, 39, 106, 21}},
};

// The name must exist, as the lookup is dereferenced unchecked. The rectangle is read whether or
// not the control is shown.
Rect At(const ui::Frame& f, const char* name) { return f[*ui::ByName(name)].rect; }

// Comparing whole sets finds a control shown by mistake as well as one that is missing.
std::set<std::string> Shown(const ui::Frame& f) {
    std::set<std::string> shown;
    for (const ui::ControlSpec& c : ui::Controls())
        if (f[c.id].shown) shown.insert(c.name);
    return shown;
}

TEST(Form, TheNormalToolStandsAsDesigned) {
    // At 3 px a character the captions fit their designed widths, so nothing has to grow and the
    // table applies exactly: the 17 characters of \"Customer version:\" take 51 of 88 px.
    const FixedMeasure narrow(3);
    const ui::Form form(modeNormal, narrow);
    // With the lookup in the loop this makes the table complete: its names are distinct and each
    // one exists, so equal counts leave no control unchecked.
    ASSERT_EQ(Designed.size(), static_cast<size_t>(ui::ControlCount));
    for (const auto& [name, rect] : Designed) {
        ASSERT_TRUE(ui::ByName(name)) << name;
        EXPECT_EQ(At(form.Base(), name.c_str()), rect) << name;
    }
    StationScreen folded;
    // A default screen is folded. The result line ends at 121 + 16 = 137, 4 px above the bottom;
    // unfolded, GroupSet ends at 287 + 137 = 424, 5 px above it.
    EXPECT_EQ(form.Draw(folded).client.height, 141) << "the result line's row under the check boxes";
    EXPECT_EQ(form.Draw(folded).client.width, 862);
    StationScreen unfolded;
    unfolded.fold = Fold::Full;
    EXPECT_EQ(form.Draw(unfolded).client.height, 429);
}

// What each mode and station shows; the hidden ones are all the others.
TEST(Form, EachModeShowsItsControls) {
    const FixedMeasure narrow(3);
    // The sets are building blocks: each case below joins those its mode should show, so a new
    // control has to be added to the right block or the comparison fails.
    const std::set<std::string> common = {"LabelInfo", "LabelInfo1", "ButtonUpload", "ComboBoxComPort"};
    const std::set<std::string> workshop = {
        "LabelPSWD",     "EditFile",      "ButtonSetFile",          "ButtonSetFileExe",
        "ButtonConnect", "ButtonSpecial", "CheckBoxAutoDisconnect", "LabelResult",
        "GroupHW",       "GroupSet"};
    // Expected in each normal-mode case, even with no unit read; the fields filled from a unit's
    // firmware are in infoFields and appear only with infoShown and fileMarkShown.
    const std::set<std::string> unitFields = {"LabelCustomer",  "LabelHWKey",    "LabelBLlen",   "LabelBLver",
                                              "LabelProcessor", "EditProcessor", "EditCustomer", "EditHWKey",
                                              "EditBLlen",      "EditBLver",     "LabelSetInfo", "LabelSN",
                                              "LabelLastProg",  "LabelVerHex",   "LabelBoot"};
    const std::set<std::string> developer = {"ButtonDownload", "ButtonVerify",       "ButtonLD",   "ButtonST",
                                             "EditSTLDadr",    "LabelSTLD2",         "LabelSTLD1", "EditSTLDdat",
                                             "ButtonAuto",     "CheckBoxAutoUpload", "ButtonER",   "ButtonEW",
                                             "EditEEfrom",     "EditEEto",           "LabelEE1",   "LabelEEinfo"};
    const std::set<std::string> steps = {"Label1", "Label2", "Label3", "Label4",
                                         "Bevel1", "Bevel2", "Bevel3", "Bevel4"};
    auto join = [](std::initializer_list<std::set<std::string>> sets) {
        std::set<std::string> all;
        for (const auto& s : sets) all.insert(s.begin(), s.end());
        return all;
    };
    StationScreen plain;
    StationScreen dev;
    dev.developer = {true, true, true, "EE:16kB (TWI)"};
    // Progress adds the two bars and takes nothing away: the updater still shows its steps while
    // uploading, although updaterListShown is false here.
    StationScreen busy = plain;
    busy.progressShown = true;
    busy.updaterListShown = false;
    StationScreen unit = plain;
    unit.unit.infoShown = true;
    unit.fileMarkShown = true;
    const std::set<std::string> bars = {"ProgressBarTotal", "ProgressBarPart"};
    const std::set<std::string> infoFields = {"EditBoot", "EditSN", "EditLastProg", "EditVerHex", "EditFileMark"};
    struct Case {
        // The tester's case leaves out LabelResult, which the updater shows on the same plain
        // screen.
        const char* what;
        int mode;
        StationScreen screen;
        std::set<std::string> shown;
    } cases[] = {
        {"workshop", modeNormal, plain, join({common, workshop, unitFields})},
        {"developer", modeNormal, dev, join({common, workshop, unitFields, developer})},
        {"uploading", modeNormal, busy, join({common, workshop, unitFields, bars})},
        {"a unit's firmware", modeNormal, unit, join({common, workshop, unitFields, infoFields})},
        {"updater", modeUpdater, plain, join({common, steps, {"LabelResult"}})},
        {"updater uploading", modeUpdater, busy, join({common, steps, bars, {"LabelResult"}})},
        {"tester", modeTester, plain, join({common, steps})},
    };
    for (const Case& c : cases) {
        // The mode is fixed when the form is built, while the screen is handed to each Draw, so
        // every case gets its own form.
        const ui::Form form(c.mode, narrow);
        EXPECT_EQ(Shown(form.Draw(c.screen)), c.shown) << c.what;
    }
}

TEST(Form, UpdaterAndTesterStandInTheirReducedWindow) {
    const FixedMeasure narrow(3);
    for (const int mode : {modeUpdater, modeTester}) {
        const ui::Form form(mode, narrow);
        StationScreen busy;
        busy.progressShown = true;
        const ui::Frame f = form.Draw(busy);
        const int height = mode == modeTester ? 260 : 280;
        EXPECT_EQ(f.client.width, 800);
        EXPECT_EQ(f.client.height, height);
        EXPECT_EQ(At(f, "ComboBoxComPort"), (Rect{20, 15, 120, 21}));
        EXPECT_EQ(At(f, "ButtonUpload"), (Rect{170, 13, 600, 25}));
        EXPECT_EQ(At(f, "ProgressBarTotal"), (Rect{50, 215, 700, 20}));
        EXPECT_EQ(At(f, "ProgressBarPart"), (Rect{50, 237, 700, 8}));
        // Its top follows the window's height: 280 - 20 = 260 for the updater, 240 for the tester.
        // The tester's position is checked too, although its plain screen does not show the line.
        EXPECT_EQ(At(f, "LabelResult"), (Rect{50, height - 20, 700, 16}));
        // The instructions' brackets as designed, where the captions are narrow.
        EXPECT_EQ(At(f, "Bevel1"), (Rect{246, 118, 251, 2}));
        EXPECT_EQ(At(f, "Bevel2"), (Rect{495, 38, 2, 80}));
        EXPECT_EQ(At(f, "Bevel4"), (Rect{29, 88, 20, 2}));
        // The status line under the instructions, above the bars.
        const Rect status = At(f, "LabelInfo");
        EXPECT_EQ(status.left, 50);
        EXPECT_EQ(status.top, 165);
    }
}

// A font wider than Tahoma widens the captions: labels grow to the right,
// the group captions to the left, the check boxes take their caption's room,
// and the brackets end short of the instructions they point to.
TEST(Form, WiderFontsGrowTheCaptionsAwayFromTheirFields) {
    const FixedMeasure wide(6);
    const ui::Form normal(modeNormal, wide);
    // Nine characters need 54 px where the design has 42; the left edge stays at 8 and the label
    // grows to the right.
    EXPECT_EQ(At(normal.Base(), "LabelPSWD"), (Rect{8, 13, 54, 13})) << "\"HEX File:\" at 6 px a character";
    const Rect customer = At(normal.Base(), "LabelCustomer"); // "Customer version:", 17 characters
    // The right edge stays at 23 + 88 = 111, so 102 px of text move the left edge from 23 to 9.
    EXPECT_EQ(customer, (Rect{23 + 88 - 17 * 6, 48, 17 * 6, 13})) << "ends where its field begins";
    // 45 characters take 270 px and the box 20, so 290 px replace the designed 249.
    EXPECT_EQ(At(normal.Base(), "CheckBoxAutoDisconnect").width, 45 * 6 + 20);
    // At 8 px a character the caption needs 136 px, which would start it at 111 - 136 = -25; the
    // left edge stops at 0 instead.
    EXPECT_EQ(At(ui::Form(modeNormal, FixedMeasure(8)).Base(), "LabelCustomer").left, 0) << "never left of its group";

    const FixedMeasure wider(8);
    const ui::Form updater(modeUpdater, wider);
    const ui::Frame f = updater.Draw(StationScreen{});
    const Rect step1 = At(f, "Label1"), step2 = At(f, "Label2"), step3 = At(f, "Label3");
    // The upright bracket gives way to the first step's caption and the horizontal one to the
    // third's, 8 px clear of each. Their right edges must still coincide, as they do in the design
    // at 495 + 2 = 246 + 251 = 497, or the corner would come apart.
    EXPECT_EQ(At(f, "Bevel2").left, step1.Right() + 8);
    EXPECT_EQ(At(f, "Bevel1").left, step3.Right() + 8);
    EXPECT_EQ(At(f, "Bevel1").Right(), At(f, "Bevel2").Right());
    // Here the bracket is on the left of its caption, so its end is what must stay clear of
    // Label2, by at least 4 px.
    EXPECT_LE(At(f, "Bevel4").Right(), step2.left - 4);
}

// Qt draws a group's frame under its title; the heading goes below it there.
TEST(Form, TheFirmwareHeadingStandsInsideItsGroup) {
    EXPECT_EQ(At(ui::Form(modeNormal, FixedMeasure(3, 0)).Base(), "LabelSetInfo").top, 14);
    // With 18 px taken by the title the heading moves down to 19, just inside; with 0 it keeps the
    // designed 14.
    EXPECT_EQ(At(ui::Form(modeNormal, FixedMeasure(3, 18)).Base(), "LabelSetInfo").top, 19);
}

// The status line keeps 20 px where it fits, and steps down, wrapping, within
// its room left of the first command button where it does not.
TEST(Form, TheStatusLineFitsItsRoom) {
    const FixedMeasure measure(6);
    const ui::Form form(modeNormal, measure);
    StationScreen s;
    // Shows the developer's buttons, among them ButtonVerify and ButtonLD, which bound the room on
    // the right and below.
    s.developer = {true, true, true, "EE:16kB (TWI)"};
    // 18 characters at 20 px measure 18 * 6 * 20 / 11 = 196 px. By the design the room runs from
    // 120 to 412 - 6 = 406, which is 286 px, so one line is enough.
    s.status = "Ignition connected";
    ui::Frame f = form.Draw(s);
    EXPECT_EQ(f[Id::LabelInfo].font.px, 20);
    EXPECT_FALSE(f[Id::LabelInfo].wrap);
    // At 20 px this would be 1309 px wide. At 8 px it is 523 px, two lines of 10 px in a width of
    // 286, which fits between the designed top of 69 and ButtonLD at 96.
    s.status = std::string(120, 'x');
    f = form.Draw(s);
    const Rect status = f[Id::LabelInfo].rect;
    EXPECT_LT(f[Id::LabelInfo].font.px, 20);
    // 8 px is the smallest size allowed, so a long text has to wrap rather than shrink further.
    EXPECT_GE(f[Id::LabelInfo].font.px, 8);
    EXPECT_LE(status.Right(), f[Id::ButtonVerify].rect.left - 6);
    EXPECT_LE(status.Bottom(), f[Id::ButtonLD].rect.top);
}

} // namespace
