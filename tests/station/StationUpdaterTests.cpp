// A special updater at a bench: one unit after another, or the same unit
// again after its ignition was powered off and on.
#include "StationTestSupport.h"

namespace {

using namespace stationtest;

class UpdaterStationTest : public StationTest {
protected:
    Station& StartUpdater() {
        const fs::path own = home / "171211a_demo_ign_uploader.exe";
        WriteText(own, "program");
        AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path);
        Station& s = StartStation(own);
        EXPECT_EQ(s.Mode(), modeUpdater);
        return s;
    }
    int Count(const std::string& status) const {
        return static_cast<int>(std::count(view.statuses.begin(), view.statuses.end(), status));
    }
};

// A programmed unit starts its firmware when nobody answers it at power-on;
// the updater waiting for it must catch it before that, every time.
TEST_F(UpdaterStationTest, TheSameUnitPoweredOffAndOnIsProgrammedAgain) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 195);
    Station& s = StartUpdater();
    s.PortChosen(195);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        s.Upload(); // connects; the upload follows once the unit answers
        ASSERT_TRUE(s.LinkOpen()) << s.StatusLine();
        if (round > 1) {
            ASSERT_TRUE(TickUntil([&] { return Screen().info == "Power off/on the ignition !"; }));
            unit.PowerOff();
            unit.PowerOn();
        }
        ASSERT_TRUE(TickUntil([&] { return Count("HEX succesfully uploaded") == round; }, 20000))
            << "status: " << s.StatusLine();
        // Locked after the upload: the updater lets the unit go by itself.
        ASSERT_TRUE(TickUntil([&] { return !s.LinkOpen(); }));
        EXPECT_TRUE(unit.Powered());
        EXPECT_EQ(unit.Flash()[sim::LayoutOf(unit.Config()).runMarkAddress], sim::RunMarkStable);
    }
    EXPECT_NE(Screen().result.find("This session: 3 passed, 0 failed"), std::string::npos) << Screen().result;
}

} // namespace
