// The peer-message tests need a real X server (the test command runs them
// under xvfb-run). Without a reachable display they run on the offscreen
// platform and skip themselves.
#include "views/qt/Application.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <ctime>

namespace {

bool DisplayReachable() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", DisplayReachable() ? "xcb" : "offscreen", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    VeloxaApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
