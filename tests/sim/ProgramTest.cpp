#include "tests/sim/TestClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace simtest;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "veloxa-sim-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path;
};

// veloxa-sim as a child process with its stdout on a pipe and VELOXA_HOME set.
class Program {
public:
    Program(const std::vector<std::string>& args, const fs::path& home) {
        std::array<int, 2> pipeFds{};
        if (::pipe(pipeFds.data()) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);

        std::vector<std::string> argStore{VELOXA_SIM_PROGRAM};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VELOXA_HOME=", 0) != 0) envStore.emplace_back(*e);
        envStore.push_back("VELOXA_HOME=" + home.string());
        auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> p;
            for (auto& s : v)
                p.push_back(s.data());
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(argStore);
        auto envp = pointers(envStore);
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        out = pipeFds[0];
        if (rc != 0) {
            pid = -1;
            throw std::runtime_error("cannot start " + argStore[0]);
        }
    }
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line of stdout, or "" when none came in time.
    std::string ReadLine(int timeoutMs = 5000) {
        std::string line;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return "";
            char c = 0;
            if (::read(out, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

    void Signal(int sig) const { ::kill(pid, sig); }

    // Exit code after the signal, -1 when it did not end within 5 s.
    int StopWith(int sig) {
        ::kill(pid, sig);
        return Wait();
    }

    int Wait() {
        for (int k = 0; k < 500; ++k) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            SleepMs(10);
        }
        return -1;
    }

private:
    pid_t pid = -1;
    int out = -1;
};

TEST(SimProgram, RegistersComAndPowerCyclesOnUsr1) {
    TempDir home;
    fs::create_directories(home.path / "ports");
    std::ofstream(home.path / "ports" / "com7") << "/dev/ttyS99\n"; // a stale entry
    Program program({"--com", "7"}, home.path);
    const std::string path = program.ReadLine();
    ASSERT_FALSE(path.empty());
    const fs::path entry = home.path / "ports" / "com7";
    ASSERT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(fs::read_symlink(entry), path);

    Client client(path);
    ASSERT_TRUE(client.WaitBeacon());
    client.Write({sim::AttentionByte});
    client.Write(CommandFrame(0x00));
    EXPECT_EQ(client.ReadAnswerByte(), 0x91);
    EXPECT_TRUE(client.ReadFor(50).empty());

    program.Signal(SIGUSR1);
    EXPECT_TRUE(client.WaitBeacon());

    EXPECT_EQ(program.StopWith(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
}

TEST(SimProgram, OptionsReachTheUnit) {
    TempDir home;
    Program program({"--no-beacons", "--flash-size", "0x8000", "--seed", "3"}, home.path);
    const std::string path = program.ReadLine();
    ASSERT_FALSE(path.empty());
    Client client(path);
    EXPECT_TRUE(client.ReadFor(50).empty());
    const Answer hello = Exchange(client, 0x00);
    ASSERT_EQ(hello.kind, Answer::Ack);
    EXPECT_EQ(hello.ack, 0x91);
    const Answer id = Exchange(client, 0x01);
    ASSERT_EQ(id.kind, Answer::Frame);
    EXPECT_EQ(id.data, Bytes{63});
    EXPECT_EQ(program.StopWith(SIGINT), 0);
    EXPECT_FALSE(fs::exists(home.path / "ports"));
}

TEST(SimProgram, RefusesBadOptions) {
    TempDir home;
    for (const char* bad : {"--drop=2", "--flash-size=100", "--com=0", "--unknown"}) {
        SCOPED_TRACE(bad);
        Program program({bad}, home.path);
        EXPECT_EQ(program.ReadLine(), "");
        EXPECT_NE(program.Wait(), 0);
    }
}

} // namespace
