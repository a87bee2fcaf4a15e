// The window's tests run the real window without a display, on two screens
// side by side.
#include "views/qt/Application.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string pattern = "/tmp/veloxa-screens-" + std::string(6, 'X'); // mkstemp pattern
    char* config = pattern.data();
    const int fd = mkstemp(config);
    if (fd >= 0) {
        const std::string screens = R"({"screens":[{"name":"left","x":0,"y":0,"width":1280,"height":1024},)"
                                    R"({"name":"right","x":1280,"y":0,"width":1920,"height":1080}]})";
        if (write(fd, screens.data(), screens.size()) < 0) std::perror("screen config");
        close(fd);
        setenv("QT_QPA_PLATFORM", (std::string("offscreen:configfile=") + config).c_str(), 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Times of programming are shown in local time; the expectations are in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    int result;
    {
        VeloxaApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    if (fd >= 0) unlink(config);
    return result;
}
