// What the operator is left with after an operation: a failed upload says so
// until the operator acts, and a new connection never shows an old request.
#include "WindowTestSupport.h"

namespace {

using namespace wintest;

const QColor Red(255, 0, 0);

class OutcomeTest : public WindowTest {
protected:
    sim::UnitConfig LockedUnit() {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC;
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
        // The operator acts (here: Connect, whatever it then finds): the text goes.
        f.Connect(f.ButtonConnect);
        EXPECT_NE(f.StatusLine, text);
    }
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
}

} // namespace
