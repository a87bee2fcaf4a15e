// The road of one upload and every question and refusal on it, in the
// normal tool and in a special updater.
#include "StationTestSupport.h"

#include "platform/SerialPort.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace stationtest;

// These texts are compared whole with what the station shows, so spelling, spacing and line breaks
// have to match letter for letter. The three question marks matter too: the normal tool's test
// tells questions from refusals by them.
const std::string BootloaderQ = "Name of HEX is bootloader !!!\nProgram anyway ???";
const std::string HwKeyQ = "Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???";
const std::string CustomerQ =
    "Customer subversion of HEX doesn't correspond HW customer subversion !!!\nProgram anyway ???";
const std::string OlderQ = "You tray to upload an older version of HEX !!!\nProgram anyway ???";
const std::string NotLocked = "Ignition NOT Locked, programming disabled !";
const std::string FuseError = "Ignition FUSE error, programming disabled !";

// Builds the two things an upload check compares: a unit whose info block carries a firmware mark,
// and a firmware file whose name carries the mark, the unit type and the customer version.
class StationCheck : public StationTest {
protected:
    // A demo unit (HW key 0x1010, customer 0) with firmware mark 171211a.
    static sim::UnitConfig Unit(uint8_t runMark, uint8_t lock = 0xFC, uint8_t lowFuse = 0xE6) {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.info = InfoBlock(runMark);
        // Index 1 is the lock state and index 0 the low fuse. The defaults 0xFC and 0xE6 let an
        // upload pass; the refusal cases use 0xFF for an unlocked unit and 0xE7 for a fuse error.
        config.fuses[1] = lock;
        config.fuses[0] = lowFuse;
        return config;
    }
    // The content is the same five bytes whatever the name, so differing results come from the
    // name and its folder alone. Missing folders are made, which lets a case ask for
    // "bootloader/...".
    fs::path Firmware(const std::string& relative) {
        const fs::path p = home / relative;
        fs::create_directories(p.parent_path());
        WriteText(p, IntelHex({0x11, 0x22, 0x33, 0x44, 0x55}));
        return p;
    }
    // Both have to hold: the worker is not busy and no operation is left set. Reads the current
    // station, so call it only after StartStation.
    bool Idle() { return !station->Channel().Busy.load() && station->Channel().Operation.load() == opNone; }
    std::vector<std::string> AskedTexts() const {
        std::vector<std::string> texts;
        for (const auto& q : view.asked) texts.push_back(q.text);
        return texts;
    }
};

// File chosen with a question, upload with a question, success, the unit read
// again without "Ignition connected" texts, and the automatic disconnect.
TEST_F(StationCheck, OneUploadAlongTheWholeRoad) {
    sim::VirtualUnit& unit = AttachUnit(Unit(0xA5), 140);
    const fs::path older = Firmware("fw/171210a_demo_ign.hex");
    Station& s = StartStation();
    s.SetAutoDisconnect(true);
    ASSERT_TRUE(s.State().autoDisconnect);
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(140));

    std::vector<UploadStep> requestWhileAsked;
    uint32_t postedAtAnswer = 0;
    // Runs while a box is open, for the choice of the file and again for the upload. Each run
    // overwrites postedAtAnswer, so the count used further down is the one taken during the upload
    // question. The nested Tick plays a timer firing behind the box.
    view.whileAsked = [&](const OperatorQuestion&) {
        requestWhileAsked.push_back(s.State().upload);
        postedAtAnswer = s.Channel().PostedSeq();
        const int ticks = s.State().tickCount;
        s.Tick();
        EXPECT_EQ(s.State().tickCount, ticks) << "the timer stands still while a box is open";
    };
    view.chosenFiles = {older.string()};
    s.OpenFile();
    ASSERT_EQ(view.dialogs.size(), 1u);
    EXPECT_EQ(view.dialogs[0].filter,
              "Hex files (*.hex + *.mot + *.s19 ...)|*.hex;*.mot;*.s19;*.s28;*.s37;*.srec|Intel hex (*.hex)|*.hex|"
              "Motorola hex (*.mot, *.s19, *.s28, *.s37, *.srec)|*.mot;*.s19;*.s28;*.s37;*.srec|All files (*.*)|*.*");
    // The first filter offers what a drop takes.
    const std::string first = view.dialogs[0].filter.substr(0, view.dialogs[0].filter.find("|Intel"));
    // Checks both ways: an extension is in the first filter exactly when a drop accepts it. The
    // text is cut before "|Intel" because the later filters name the same extensions and would
    // hide a gap in the first. "a.txt" is the counterexample, where both sides have to be false.
    for (const char* name : {"a.hex", "a.mot", "a.s19", "a.s28", "a.s37", "a.srec", "a.txt"})
        EXPECT_EQ(first.find(std::string("*") + std::strrchr(name, '.')) != std::string::npos,
                  !s.DroppableFirmware({(home / name).string()}).empty())
            << name;
    EXPECT_FALSE(view.dialogs[0].save);
    // The file's mark 171210a is one day before the unit's 171211a, so choosing it already asks,
    // with a text different from the one at the upload.
    ASSERT_EQ(AskedTexts(), std::vector<std::string>{"This is an older version of HEX !!!\nChoose anyway ???"});
    EXPECT_EQ(s.State().currentFile, older.string());
    EXPECT_EQ(Screen().file, older.string());

    // Emptied so that the checks below see only what the upload itself asks and shows.
    view.asked.clear();
    view.statuses.clear();
    // Upload only records the request; the checks and their questions come with the next Tick.
    s.Upload();
    EXPECT_EQ(s.State().upload, UploadStep::Requested);
    s.Tick();
    ASSERT_EQ(AskedTexts(), std::vector<std::string>{OlderQ});
    EXPECT_EQ(view.asked[0].caption, "Warning");
    EXPECT_EQ(view.asked[0].style, boxYesNoWarning);
    EXPECT_EQ(requestWhileAsked.back(), UploadStep::None) << "no request stands while the operator decides";
    // The confirming head read may finish within this very tick (the tick
    // ends by rendering what the worker published); then the upload follows
    // it at once. Either way a head read is the first thing posted.
    const uint32_t posts = s.Channel().PostedSeq() - postedAtAnswer;
    // Counted from the open question, one post is the head read alone, and two are the head read
    // followed by the upload.
    if (s.State().upload == UploadStep::Confirming) {
        EXPECT_EQ(posts, 1u);
        EXPECT_EQ(s.Channel().Operation.load(), opReadHead) << "the unit is read again before anything is written";
    } else {
        EXPECT_EQ(s.State().upload, UploadStep::Posted);
        EXPECT_EQ(posts, 2u) << "the unit is read again before anything is written";
    }

    // The automatic disconnect is the last step of the road, so a closed link means that the
    // upload and the identification after it are over.
    ASSERT_TRUE(TickUntil([&] { return !s.LinkOpen(); }, 20000)) << s.StatusLine();
    const auto& statuses = view.statuses;
    const auto success = std::find(statuses.begin(), statuses.end(), "HEX succesfully uploaded");
    ASSERT_NE(success, statuses.end());
    // Counting starts at the success message because identification texts shown before it are no
    // concern here.
    EXPECT_EQ(std::count_if(success, statuses.end(),
                            [](const std::string& t) { return t.rfind("Ignition connected", 0) == 0; }),
              0)
        << "the identification after the upload shows nothing";
    // Byte 47 is the run mark, 0xA5 for stable firmware. Bytes 30 to 33 hold the firmware mark as
    // letter, day, month and year, so 171210a is stored as 'a', 10, 12, 17.
    const std::array<uint8_t, 48> info = unit.Info();
    EXPECT_EQ(info[47], 0xA5);
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 30, info.begin() + 34), (std::vector<uint8_t>{'a', 10, 12, 17}));
    EXPECT_EQ(unit.Flash()[4], 0x55);
    EXPECT_EQ(s.State().upload, UploadStep::None);
    // The connected and identified state has to be dropped with the link, or the next unit would
    // be taken for this one.
    EXPECT_EQ(s.Channel().Published().Head.TableStatus, -1) << "the next connection identifies afresh";
}

// An answer holds for the unit it was given for: a unit that changed while
// the operator read the question is checked anew before anything is written.
TEST_F(StationCheck, AnAnswerIsNotAppliedToAUnitThatChangedMeanwhile) {
    // Kept in a variable because the callback below needs the same configuration to find the
    // address of the run mark.
    sim::UnitConfig config = Unit(0xA5);
    sim::VirtualUnit& unit = AttachUnit(config, 147);
    const fs::path older = Firmware("fw/171210a_demo_ign.hex");
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(147));
    // Entering the name directly puts no question of its own, so the one asked below belongs to
    // the upload.
    s.FileEdited(older.string());
    view.whileAsked = [&](const OperatorQuestion&) {
        // Meanwhile another unit is on the line: one without stable firmware.
        unit.SetFlash(sim::LayoutOf(config).runMarkAddress, {0xFF});
    };
    s.Upload();
    s.Tick();
    ASSERT_EQ(AskedTexts(), std::vector<std::string>{OlderQ});
    // Checked straight after the answer: the change made through SetFlash does not count as a
    // write, and the station has written nothing yet.
    EXPECT_EQ(unit.Stats().flashWrites, 0u);
    ASSERT_TRUE(TickUntil([&] { return s.State().upload == UploadStep::None && Idle(); }, 20000)) << s.StatusLine();
    const auto& statuses = view.statuses;
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Another unit connected - checking it again"),
              statuses.end());
    // With the run mark at 0xFF the age of the file no longer matters, so the second round of
    // checks passes without a box and the upload goes through.
    EXPECT_EQ(view.asked.size(), 1u) << "the changed unit's own checks put no question";
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "HEX succesfully uploaded"), statuses.end());
    EXPECT_EQ(unit.Info()[47], 0xA5);
}

// Normal tool: only the first question that applies is put; not Yes drops
// the request; lock and fuse state refuse even after every Yes.
TEST_F(StationCheck, QuestionsAndRefusalsOfTheNormalTool) {
    // The one answer is given to every box the case expects, and texts lists those boxes in order.
    struct Case {
        const char* file;
        int answer;
        std::vector<std::string> texts;
    };
    struct UnitCases {
        const char* what;
        sim::UnitConfig config;
        std::vector<Case> cases;
    };
    // The first file sits in a bootloader folder and also names other hardware, yet only the
    // bootloader question appears. The older file 171210a asks nothing at the unlocked unit,
    // because an age question needs a stable run mark of 0xA5; that case goes straight to the lock
    // refusal.
    const UnitCases units[] = {
        {"stable firmware, locked",
         Unit(0xA5),
         {
             {"bootloader/171212a_tci_m64.hex", answerNo, {BootloaderQ}},
             {"171212a_tci_m64.hex", answerNo, {HwKeyQ}},
             {"171212a_demo_ign_2.hex", answerNo, {CustomerQ}},
             {"171210a_demo_ign.hex", answerNo, {OlderQ}},
         }},
        {"no stable firmware, unlocked",
         Unit(0xFF, 0xFF),
         {
             {"171210a_demo_ign.hex", answerYes, {NotLocked}},
             {"171212a_tci_m64.hex", answerYes, {HwKeyQ, NotLocked}},
         }},
        {"fuse error", Unit(0xFF, 0xFC, 0xE7), {{"171212a_demo_ign.hex", answerYes, {FuseError}}}},
    };
    int com = 141;
    for (const UnitCases& u : units) {
        SCOPED_TRACE(u.what);
        sim::VirtualUnit& unit = AttachUnit(u.config, com);
        Station& s = StartStation();
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        for (const Case& c : u.cases) {
            SCOPED_TRACE(c.file);
            view.asked.clear();
            // One answer is queued for each expected box, refusals included, so none is left over
            // for the next case.
            view.answers.assign(c.texts.size(), c.answer);
            s.FileEdited(Firmware(c.file).string());
            s.Upload();
            ASSERT_EQ(s.State().upload, UploadStep::Requested);
            s.Tick();
            EXPECT_EQ(AskedTexts(), c.texts);
            for (const OperatorQuestion& q : view.asked) {
                const bool question = q.text.find("???") != std::string::npos;
                EXPECT_EQ(q.caption, "Warning");
                EXPECT_EQ(q.style, question ? boxYesNoWarning : boxOkError);
            }
            EXPECT_EQ(s.State().upload, UploadStep::None);
            // A dropped request keeps the connection, which is why all cases of a unit can run on
            // a single identification.
            EXPECT_TRUE(s.LinkOpen());
        }
        EXPECT_EQ(unit.Stats().flashWrites, 0u);
        ++com;
    }
}

// The updater refuses other hardware without a way on, and asks about an
// older firmware whatever the unit's run mark; every end closes the link.
TEST_F(StationCheck, RefusalsAndTheQuestionOfTheUpdater) {
    // The run mark 0xFF is chosen on purpose: the normal tool would not ask about an older
    // firmware here, but the updater has to.
    sim::UnitConfig config = Unit(0xFF);
    config.info[30] = 'a'; // 171212a: newer than the packages below
    config.info[31] = 12;
    sim::VirtualUnit& unit = AttachUnit(config, 146);
    // The first package is both older and for other hardware, and only the hardware refusal may
    // appear. The second is newer than the unit, 171213a against 171212a, so its customer version
    // alone stops it. The third fits the unit and is only older.
    const struct {
        const char* package;
        std::string text;
        int style;
    } cases[] = {
        {"171211a_tci_m64.hex", "Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!", boxOkError},
        {"171213a_demo_ign_2.hex",
         "Hardware customer version doesn't correspond to this updater !!!\nPrograming disabled !!!", boxOkError},
        {"171211a_demo_ign.hex", OlderQ, boxYesNoWarning},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        view.asked.clear();
        view.answers = {answerNo};
        // Every case gets a program file of its own, since the package is appended to that file
        // and decides the mode the station starts in.
        const fs::path own = home / ("updater" + std::to_string(++n) + ".exe");
        WriteText(own, "program");
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {c.package, "171212a_TKZ.exe"}, home.path));
        Station& s = StartStation(own);
        ASSERT_EQ(s.Mode(), modeUpdater);
        s.PortChosen(146);
        // There is no Connect call: in the updater this one press opens the port, identifies the
        // unit and requests the upload.
        s.Upload();
        ASSERT_TRUE(TickUntil([&] { return !view.asked.empty(); }));
        ASSERT_EQ(view.asked.size(), 1u);
        EXPECT_EQ(view.asked[0].text, c.text);
        EXPECT_EQ(view.asked[0].caption, "Warning");
        EXPECT_EQ(view.asked[0].style, c.style);
        EXPECT_FALSE(s.LinkOpen());
        EXPECT_EQ(s.State().upload, UploadStep::None);
    }
    // The unit is shared by the three cases, so this one count covers them all.
    EXPECT_EQ(unit.Stats().flashWrites, 0u);
}

// Two records over the same bytes: other data asks (No by default, and No
// writes nothing), the same data twice asks nothing; Yes uploads, the later
// record winning. A special updater carrying such a firmware refuses it.
TEST_F(StationCheck, OverlappingRecordsOfTheFirmware) {
    const std::string eof = ":00000001FF\n";
    auto twoRecords = [&](const std::vector<uint8_t>& later) {
        const std::string first = IntelHex({0x11, 0x22, 0x33, 0x44, 0x55});
        return first.substr(0, first.size() - eof.size()) + IntelHex(later);
    };
    // The first two bytes, 0x11 and 0x22, agree in both records. The third is 0x33 against 0x99,
    // so the first difference is at address 2.
    const std::string overlapQ =
        "HEX has overlapping records with different data at 0x000002 (lines 1 and 2) !!!\nProgram anyway ???";
    const struct {
        const char* what;
        std::vector<uint8_t> later;
        int answer;
        std::vector<std::string> texts;
        bool uploaded;
    } cases[] = {
        {"other data, No", {0x11, 0x22, 0x99}, answerNo, {overlapQ}, false},
        {"other data, Yes", {0x11, 0x22, 0x99}, answerYes, {overlapQ}, true},
        {"the same data twice", {0x11, 0x22, 0x33}, answerNo, {}, true},
    };
    int com = 220;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view.asked.clear();
        view.statuses.clear();
        view.answers = {c.answer};
        sim::VirtualUnit& unit = AttachUnit(Unit(0xA5), com);
        // The mark 171212a is newer than the unit's 171211a and the name fits the unit, so the
        // overlap is the only thing left to ask about.
        const fs::path file = home / ("fw" + std::to_string(com)) / "171212a_demo_ign.hex";
        fs::create_directories(file.parent_path());
        WriteText(file, twoRecords(c.later));
        Station& s = StartStation();
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        s.FileEdited(file.string());
        s.Upload();
        // An upload step of None is reached after a No as well as after a success. Waiting for
        // Idle too makes sure the worker has finished before the flash is examined.
        ASSERT_TRUE(TickUntil([&] { return s.State().upload == UploadStep::None && Idle(); }, 20000)) << s.StatusLine();
        EXPECT_EQ(AskedTexts(), c.texts);
        for (const OperatorQuestion& q : view.asked) {
            EXPECT_EQ(q.caption, "Warning");
            EXPECT_EQ(q.style, boxYesNoWarning);
            EXPECT_EQ(q.DefaultAnswer(), answerNo);
        }
        const bool written = unit.Stats().flashWrites != 0;
        EXPECT_EQ(written, c.uploaded);
        EXPECT_EQ(std::find(view.statuses.begin(), view.statuses.end(), "HEX succesfully uploaded") !=
                      view.statuses.end(),
                  written);
        if (written) {
            // The later record has three bytes and so covers addresses 0 to 2 only; address 4
            // keeps 0x55 from the first record.
            EXPECT_EQ(unit.Flash()[2], c.later[2]) << "the later record wins";
            EXPECT_EQ(unit.Flash()[4], 0x55);
        } else {
            EXPECT_EQ(unit.Info()[47], 0xA5) << "the unit keeps its firmware";
        }
        ++com;
    }

    // The updater cannot be given another file: its firmware is refused.
    view.asked.clear();
    view.answers.clear();
    // The loop has moved com on by one for each case, so this unit gets a port that no earlier one
    // used.
    sim::VirtualUnit& unit = AttachUnit(Unit(0xFF), com);
    const fs::path body = home / "overlapping-body.hex";
    WriteText(body, twoRecords({0x11, 0x22, 0x99}));
    const fs::path own = home / "updater-overlap.exe";
    WriteText(own, "program");
    {
        // The block ends the package object before StartStation opens the same program file. The
        // body is stored under a name that fits the unit, so neither hardware nor customer version
        // can be the cause of the refusal.
        CKavex package;
        package.Open(own, true);
        ASSERT_EQ(package.AddFile("\\", body, "171212a_demo_ign.hex", 0, false, 0), 0);
        ASSERT_EQ(package.AddEmpty("\\", "171212a_TKZ.exe"), 0);
        ASSERT_EQ(package.SaveInPlace(), 0);
    }
    Station& s = StartStation(own);
    ASSERT_EQ(s.Mode(), modeUpdater);
    s.PortChosen(com);
    s.Upload();
    ASSERT_TRUE(TickUntil([&] { return !view.asked.empty(); }));
    ASSERT_EQ(AskedTexts(), std::vector<std::string>{"HEX of this updater has overlapping records with different data "
                                                     "at 0x000002 (lines 1 and 2) !!!\nPrograming disabled !!!"});
    EXPECT_EQ(view.asked[0].caption, "Warning");
    EXPECT_EQ(view.asked[0].style, boxOkError);
    EXPECT_EQ(s.State().upload, UploadStep::None);
    // The refusal is a box with only OK, and the unit stays untouched.
    EXPECT_EQ(unit.Stats().flashWrites, 0u);
}

// Where the single button both connects and starts, a failed connection must
// not leave a request behind that would swallow every later press.
TEST_F(StationCheck, AFailedConnectionLeavesNoRequestInUpdaterAndTester) {
    const struct {
        const char* what;
        std::vector<std::string> package;
        int mode;
    } cases[] = {
        {"updater", {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, modeUpdater},
        {"tester", {"test2.tst"}, modeTester},
    };
    int com = 210;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path own = home / (std::string(c.what) + ".exe");
        WriteText(own, "program");
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, c.package, home.path));
        Station& s = StartStation(own);
        ASSERT_EQ(s.Mode(), c.mode);
        s.PortChosen(com);
        // No unit is attached to this port yet, so the press fails while opening it.
        s.Upload();
        EXPECT_FALSE(s.LinkOpen());
        EXPECT_EQ(s.StatusLine(), "COM Open - port " + platform::ComDevicePath(com) + " cann't be opened");
        EXPECT_EQ(Screen().statusTone, Tone::Failure);
        // A request still standing here would make the next press do nothing, although the port
        // could be opened by then.
        EXPECT_EQ(s.State().upload, UploadStep::None);

        // The unit appears on the same port, so the second press differs from the first only in
        // that the port can now be opened.
        AttachUnit(Unit(0xFF), com);
        s.Upload();
        EXPECT_TRUE(s.LinkOpen()) << "the next press tries again";
        // The request is still waiting because no Tick has run since the press.
        EXPECT_EQ(s.State().upload, UploadStep::Requested);
        ++com;
    }
}

} // namespace
