// The status line without a view: priorities, holds and the cut.
#include "station/StationStatus.h"

#include <gtest/gtest.h>

namespace {

TEST(StationStatus, PriorityHoldAndLength) {
    StationStatus s;
    EXPECT_TRUE(s.Show("Ignition connected", Tone::Neutral, 0, 10));
    EXPECT_TRUE(s.Show("HEX succesfully uploaded", Tone::Success, 3, 10)) << "an equal priority replaces";
    EXPECT_FALSE(s.Show("Waiting", Tone::Neutral, 0, 5)) << "a lower one does not";
    EXPECT_FALSE(s.Clear(5));
    EXPECT_EQ(s.Text(), "HEX succesfully uploaded");
    EXPECT_EQ(s.ToneOf(), Tone::Success);
    // The hold runs out on its third tick and clears the line, whatever its priority.
    EXPECT_FALSE(s.Tick());
    EXPECT_FALSE(s.Tick());
    EXPECT_TRUE(s.Tick());
    EXPECT_EQ(s.Text(), "");
    EXPECT_EQ(s.ToneOf(), Tone::Neutral);
    EXPECT_EQ(s.Priority(), 0);
    EXPECT_FALSE(s.Tick()) << "no hold: nothing to run out";
    // A held failure at the top priority stays until it runs out or the operator clears it.
    EXPECT_TRUE(s.Show(std::string(150, 'x'), Tone::Failure, 0, 90));
    EXPECT_EQ(s.Text().size(), StationStatus::MaxText);
    EXPECT_FALSE(s.Tick());
    EXPECT_EQ(s.ToneOf(), Tone::Failure);
    EXPECT_TRUE(s.Clear(100));
}

} // namespace
