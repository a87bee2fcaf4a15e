/*
 * Runs the simulator as a child process and checks it from outside: options go in as arguments,
 * the first line of its stdout gives the path of the serial line, and a Client talks to the unit
 * over that path. Signals then power-cycle the unit or end the program, and the exit code is
 * compared. A second group of tests calls SaveState and LoadState directly, to check the state
 * file that the program tests use across several runs. In each program test the path must be read
 * before a client can connect, and the hello 0x00 is sent before other commands.
 */
#include "sim/Profiles.h"
#include "sim/StateFile.h"
#include "sim/UnitLayout.h"
#include "tests/sim/TestClient.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace simtest;
using testsupport::WaitUntil;

class TempDir : public testsupport::TempFolder {
public:
    TempDir() : TempFolder("veloxa-sim-") {}
};

// veloxa-sim as a child process with its stdout on a pipe and VELOXA_HOME set.
class Program {
public:
    // Starts the child at once and returns without waiting for it; a first ReadLine tells whether
    // it came up. Throws when the pipe or the process cannot be made.
    Program(const std::vector<std::string>& args, const fs::path& home) {
        std::array<int, 2> pipeFds{};
        if (::pipe(pipeFds.data()) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child, in the order they were added: stdout becomes the write
        // end of the pipe, then the child gives up its copy of the read end.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);

        std::vector<std::string> argStore{VELOXA_SIM_PROGRAM};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore;
        // A VELOXA_HOME from the caller's environment is left out, since with two entries of the
        // same name it would be open which one the child sees. Searching backwards from position 0
        // matches just at the start of the entry.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VELOXA_HOME=", 0) != 0) envStore.emplace_back(*e);
        envStore.push_back("VELOXA_HOME=" + home.string());
        // The pointers lead into the strings of v, hence the reference: argStore and envStore must
        // stay alive and unchanged until the spawn. The null pointer at the end marks the end of
        // the list for posix_spawn.
        auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> p;
            for (auto& s : v) p.push_back(s.data());
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(argStore);
        auto envp = pointers(envStore);
        // posix_spawn returns the error number itself and does not search PATH, so argStore[0] has
        // to be a path to the program.
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        // The parent must also close its own write end, as it does next. While that stayed open,
        // the pipe would not report its end after the child's exit, and ReadLine would sit out its
        // whole timeout.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        out = pipeFds[0];
        if (rc != 0) {
            pid = -1;
            throw std::runtime_error("cannot start " + argStore[0]);
        }
    }
    ~Program() {
        // A child that Wait has already collected has pid -1 and is skipped. Any other is killed
        // and then collected, so that no zombie is left behind.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
    }
    // A copy would kill the same child and close the same descriptor a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line of stdout, or "" when none came in time.
    std::string ReadLine(int timeoutMs = 5000) {
        // Reads byte by byte, so that whatever follows the newline stays in the pipe for the next
        // call. The timeout starts anew for each byte. A line cut off by the end of the pipe
        // counts as none.
        std::string line;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            // The poll also returns when the child has closed its end; the read below then gives 0
            // bytes and the result is "".
            if (::poll(&p, 1, timeoutMs) <= 0) return "";
            char c = 0;
            if (::read(out, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

    // To be called before Wait has collected the child: afterwards pid is -1, which kill takes as
    // every process it may signal.
    void Signal(int sig) const { ::kill(pid, sig); }

    // Exit code after the signal, -1 when it did not end within 5 s.
    int StopWith(int sig) {
        ::kill(pid, sig);
        return Wait();
    }

    int Wait() {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child still runs, so this polls until the pid
        // comes back or 5 s are over.
        if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000)) return -1;
        // The system may give the number to another process now, so the destructor must not signal
        // it.
        pid = -1;
        // A child ended by a signal has no exit code and gives -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    int out = -1;
};

TEST(SimProgram, RegistersComAndPowerCyclesOnUsr1) {
    // Stands before the Program in each test: locals are destroyed in reverse order, so the child
    // is gone before its home folder.
    TempDir home;
    fs::create_directories(home.path / "ports");
    std::ofstream(home.path / "ports" / "com7") << "/dev/ttyS99\n"; // a stale entry
    Program program({"--com", "7"}, home.path);
    const std::string path = program.ReadLine();
    ASSERT_FALSE(path.empty());
    const fs::path entry = home.path / "ports" / "com7";
    // The stale entry was a regular file, so a link here shows that it was replaced and not
    // written into.
    ASSERT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(fs::read_symlink(entry), path);

    Client client(path);
    ASSERT_TRUE(client.WaitBeacon());
    client.Write({sim::AttentionByte});
    client.Write(CommandFrame(0x00));
    EXPECT_EQ(client.ReadAnswerByte(), 0x91);
    // Once the hello is answered the beacons have stopped; one that still came would show up in
    // these 50 ms.
    EXPECT_TRUE(client.ReadFor(50).empty());

    program.Signal(SIGUSR1);
    EXPECT_EQ(program.ReadLine(), "power-cycled");
    EXPECT_TRUE(client.WaitBeacon());

    EXPECT_EQ(program.StopWith(SIGTERM), 0);
    // The status of the link itself is asked. Asking for the entry would follow the link, and one
    // left dangling after the exit would look as if it had been removed.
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
    // 0x8000 / 512 - 1 = 63, so the size from the command line has reached the identify answer.
    EXPECT_EQ(id.data, Bytes{63});
    EXPECT_EQ(program.StopWith(SIGINT), 0);
    // Without --com nothing is registered, and not even the folder for it is made.
    EXPECT_FALSE(fs::exists(home.path / "ports"));
}

// Behind an adapter's latency timer no answer comes sooner than the timer.
TEST(SimProgram, LatencyHoldsEveryAnswer) {
    TempDir home;
    Program program({"--no-beacons", "--latency", "150"}, home.path);
    const std::string path = program.ReadLine();
    ASSERT_FALSE(path.empty());
    Client client(path);
    // Covers both kinds of answer, the single acknowledge byte of the hello and the frame of the
    // identify command. The clock starts before the request is sent, so 150 ms is a lower limit
    // for the whole exchange.
    for (int i = 0; i < 2; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const Answer a = Exchange(client, i == 0 ? 0x00 : 0x01);
        ASSERT_NE(a.kind, Answer::None);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150)) << i;
    }
    EXPECT_EQ(program.StopWith(SIGINT), 0);
}

TEST(SimProgram, RefusesBadOptions) {
    TempDir home;
    // 0x10000 is one more than a 16-bit key can hold.
    std::ofstream(home.path / "unit.txt") << "base=avr-m128\nhwKey=0x10000\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--drop=2"},
        {"--flash-size=100"},
        {"--com=0"},
        {"--latency=-1"},
        {"--unknown"},
        {"--profile=avr-m8"},
        {"--profile-file=" + (home.path / "absent.txt").string()},
        {"--profile-file=" + (home.path / "unit.txt").string()},
        {"--profile=avr-m328", "--profile-file=" + (home.path / "unit.txt").string()},
        // The bootloader of the default profile does not fit.
        {"--flash-size=0x1000"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        Program program(args, home.path);
        // A refused program closes the pipe without printing, so the empty line comes at its exit
        // and not after the full timeout.
        EXPECT_EQ(program.ReadLine(), "");
        EXPECT_NE(program.Wait(), 0);
    }
}

TEST(SimProgram, ListsTheProfiles) {
    TempDir home;
    Program program({"--list-profiles"}, home.path);
    std::vector<std::string> names;
    // The empty string at the end of the output ends the loop. The name is what stands before the
    // first blank; a line without one is taken whole.
    for (std::string line = program.ReadLine(); !line.empty(); line = program.ReadLine())
        names.push_back(line.substr(0, line.find(' ')));
    std::vector<std::string> want;
    for (const auto& p : sim::ProfileNames()) want.push_back(p.name);
    EXPECT_EQ(names, want);
    EXPECT_EQ(program.Wait(), 0);
}

TEST(SimProgram, ProfileOptionsChooseTheUnit) {
    TempDir home;
    // The key differs from the base in its low byte, which comes first in the answer: 0x41, 0x20
    // where the base gives 0x40, 0x20.
    std::ofstream(home.path / "unit.txt") << "base=dspic-4011\nhwKey=0x2041\n";
    struct Case {
        std::vector<std::string> args;
        Bytes identify;
    };
    const std::vector<Case> cases = {
        {{"--profile", "avr-m328"}, {0x7F, 0x00}},
        {{"--profile-file", (home.path / "unit.txt").string()},
         {0xC0, 0x00, 0x06, 8, 0x41, 0x20, 0xFF, 0, 114, 36, 0x01, 0x01, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        // Taken from c.args because the last entry of args is the same --no-beacons in both cases.
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.push_back("--no-beacons");
        Program program(args, home.path);
        const std::string path = program.ReadLine();
        ASSERT_FALSE(path.empty());
        Client client(path);
        ASSERT_EQ(Exchange(client, 0x00).ack, 0x91);
        const Answer id = Exchange(client, 0x01);
        ASSERT_EQ(id.kind, Answer::Frame);
        EXPECT_EQ(id.data, c.identify);
        EXPECT_EQ(program.StopWith(SIGTERM), 0);
    }
}

// One run of veloxa-sim with a state file, connected and past the hello.
struct StatefulRun {
    StatefulRun(const std::string& profile, const fs::path& state, const fs::path& home)
        : program({"--profile", profile, "--no-beacons", "--state", state.string()}, home), path(program.ReadLine()) {}
    // Must stay before path: members are initialised in the order they are declared, and path
    // reads its line from the program already started.
    Program program;
    std::string path;
};

// Waits until the file holds a state that `check` accepts.
bool WaitForState(const fs::path& file, const sim::UnitConfig& config,
                  const std::function<bool(const sim::UnitMemory&)>& check) {
    // Generous: the save waits for a quiet line, and a loaded machine stretches that.
    return WaitUntil(
        [&] {
            std::string error;
            // A file that is absent or refused gives an empty result, which just means waiting on.
            // The error text is dropped, so a timeout does not tell the reason.
            const auto m = sim::LoadState(file, config, error);
            return m && check(*m);
        },
        20000);
}

TEST(SimProgram, StateFileKeepsTheUnitAcrossRuns) {
    TempDir home;
    const fs::path state = home.path / "unit.state";
    const sim::UnitConfig m328 = sim::Profile("avr-m328");
    // The byte below the bootloader: 0x8000 - 0x800 - 1 = 0x77FF.
    const uint32_t runMark = 0x8000 - 8 * 256 - 1;
    {
        StatefulRun run("avr-m328", state, home.path);
        ASSERT_FALSE(run.path.empty());
        Client client(run.path);
        ASSERT_EQ(Exchange(client, 0x00).ack, 0x91);
        // 0x04 sets the address, 0x68 then writes the given bytes there, and 0x19 in the later
        // runs reads as many as its count says.
        ASSERT_EQ(Exchange(client, 0x04, Le(0x100, 2)).kind, Answer::Ack);
        ASSERT_EQ(Exchange(client, 0x68, {1, 2, 3}).kind, Answer::Ack);
        // Takes the second fuse from the profile's 0xFC to 0xCC, which clears bits 4 and 5.
        ASSERT_EQ(Exchange(client, 0x06, {0xCF, 0x30}).kind, Answer::Ack);
        // Saved once the burst is over, while the unit runs on.
        EXPECT_TRUE(WaitForState(state, m328, [](const sim::UnitMemory& m) {
            return m.flash[0x100] == 1 && m.flash[0x102] == 3 && m.fuses[1] == 0xCC;
        }));
        ASSERT_EQ(Exchange(client, 0x04, Le(0x200, 2)).kind, Answer::Ack);
        ASSERT_EQ(Exchange(client, 0x68, {9}).kind, Answer::Ack);
        // The stop follows the last write directly, without waiting for a save. The 9 which the
        // next run reads shows that the exit saves as well.
        EXPECT_EQ(run.program.StopWith(SIGTERM), 0);
    }
    {
        StatefulRun run("avr-m328", state, home.path);
        ASSERT_FALSE(run.path.empty());
        Client client(run.path);
        ASSERT_EQ(Exchange(client, 0x00).ack, 0x91);
        ASSERT_EQ(Exchange(client, 0x04, Le(0x100, 2)).kind, Answer::Ack);
        EXPECT_EQ(Exchange(client, 0x19, {3}).data, (Bytes{1, 2, 3}));
        ASSERT_EQ(Exchange(client, 0x04, Le(0x200, 2)).kind, Answer::Ack);
        EXPECT_EQ(Exchange(client, 0x19, {1}).data, Bytes{9}); // written just before the exit
        EXPECT_EQ(Exchange(client, 0x05).data, (Bytes{0xE6, 0xCC, 0xFC, 0xD9}));
        // A stable firmware from now on.
        ASSERT_EQ(Exchange(client, 0x04, Le(runMark, 2)).kind, Answer::Ack);
        ASSERT_EQ(Exchange(client, 0x68, {sim::RunMarkStable}).kind, Answer::Ack);
        EXPECT_EQ(run.program.StopWith(SIGTERM), 0);
    }
    {
        // A wait no loaded machine outlasts: the test talks to the bootloader.
        const fs::path patient = home.path / "patient.profile";
        std::ofstream(patient) << "base=avr-m328\nbootWaitMs=60000\n";
        // StatefulRun takes the name of a profile, so this run with a profile file is put together
        // by hand.
        Program program({"--profile-file", patient.string(), "--no-beacons", "--state", state.string()}, home.path);
        const std::string path = program.ReadLine();
        ASSERT_FALSE(path.empty());
        Client client(path);
        // Stable now: caught before its wait is over, the bootloader shows
        // the run mark that survived the restart.
        ASSERT_EQ(Exchange(client, 0x00).ack, 0x91);
        ASSERT_EQ(Exchange(client, 0x04, Le(runMark, 2)).kind, Answer::Ack);
        EXPECT_EQ(Exchange(client, 0x19, {1}).data, Bytes{sim::RunMarkStable});
        EXPECT_EQ(program.StopWith(SIGTERM), 0);
    }
    // A state of another unit is refused.
    StatefulRun other("avr-m128", state, home.path);
    EXPECT_EQ(other.path, "");
    EXPECT_NE(other.program.Wait(), 0);
}

TEST(UnitState, RoundTripRestoresTheUnit) {
    TempDir dir;
    const fs::path file = dir.path / "s";
    for (const char* profile : {"avr-m328", "dspic-4011", "sh2-7047"}) {
        SCOPED_TRACE(profile);
        const sim::UnitConfig config = sim::Profile(profile);
        sim::UnitMemory m;
        // The factor is odd, so 256 bytes in a row all differ, and a shift by fewer than that
        // cannot go unseen: 1, 14, 27 and so on, cut to a byte.
        for (size_t i = 0; i < config.flashSize; ++i) m.flash.push_back(static_cast<uint8_t>(i * 13 + 1));
        m.fuses.fill(0x3C);
        m.eeprom.assign(config.eepromKind == sim::EepromKind::None ? 0 : config.eepromSize, 0x42);
        std::string error;
        ASSERT_TRUE(sim::SaveState(file, m, error)) << error;
        const auto loaded = sim::LoadState(file, config, error);
        ASSERT_TRUE(loaded) << error;
        // The file keeps the bytes as given, phantoms included; they turn to 0 when the unit is
        // built from the memory.
        EXPECT_EQ(loaded->flash, m.flash);
        EXPECT_EQ(loaded->fuses, m.fuses);
        EXPECT_EQ(loaded->eeprom, m.eeprom);

        sim::VirtualUnit unit(config, *loaded);
        const Bytes flash = unit.Flash();
        for (uint32_t a = 0; a < 16; ++a) EXPECT_EQ(flash[a], sim::IsPhantom(config.family, a) ? 0 : m.flash[a]) << a;
        EXPECT_EQ(unit.Fuses(), m.fuses);
        EXPECT_EQ(unit.Eeprom(), m.eeprom);
        const sim::UnitMemory back = unit.Memory();
        // Compared with what the unit shows and not with m.flash, from which dsPIC differs at its
        // phantom bytes.
        EXPECT_EQ(back.flash, flash);
    }
    sim::UnitMemory small;
    small.flash.assign(0x100, 0xFF);
    EXPECT_THROW(sim::VirtualUnit(sim::Profile("avr-m328"), small), std::invalid_argument);
}

TEST(UnitState, DamagedOrForeignFilesAreRefused) {
    TempDir dir;
    const sim::UnitConfig m328 = sim::Profile("avr-m328");
    sim::UnitMemory good{Bytes(m328.flashSize, 0xFF), {}, Bytes(m328.eepromSize, 0xFF)};
    std::string error;
    ASSERT_TRUE(sim::SaveState(dir.path / "good", good, error));
    std::ifstream in(dir.path / "good", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The layout is 8 bytes of magic, 4 of flash length, the flash, 16 fuses, 4 of EEPROM length
    // and the EEPROM. The offsets used below rest on it.
    ASSERT_EQ(bytes.size(), 8 + 4 + m328.flashSize + 16 + 4 + m328.eepromSize);

    struct Case {
        const char* name;
        std::string content;
        sim::UnitConfig config;
        const char* message;
    };
    std::string badMagic = bytes;
    badMagic[0] = 'X';
    std::string hugeFlash = bytes;
    // The flash length takes bytes 8 to 11, so this changes its last byte.
    hugeFlash[11] = '\x7F'; // flash length far beyond the file
    // 100 bytes are the 12 before the flash and 88 of the flash itself. The cut in the fuses falls
    // after 8 of their 16 bytes, and the one in the EEPROM drops a single byte.
    const std::vector<Case> cases = {
        {"empty", "", m328, "not a unit state file"},
        {"bad magic", badMagic, m328, "not a unit state file"},
        {"cut in the flash", bytes.substr(0, 100), m328, "cut short"},
        {"cut in the fuses", bytes.substr(0, 12 + m328.flashSize + 8), m328, "cut short"},
        {"cut in the EEPROM", bytes.substr(0, bytes.size() - 1), m328, "cut short"},
        {"flash length beyond the file", hugeFlash, m328, "cut short"},
        {"trailing bytes", bytes + "x", m328, "too long"},
        {"another flash size", bytes, sim::Profile("avr-m128"), "the unit has"},
        {"another EEPROM size", bytes, sim::Profile("avr-unknown"), "the unit has"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes the file at the end of the statement, so LoadState finds the
        // whole content, and truncating removes what a longer case before it wrote.
        std::ofstream(dir.path / "s", std::ios::binary | std::ios::trunc) << c.content;
        std::string message;
        EXPECT_FALSE(sim::LoadState(dir.path / "s", c.config, message));
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_FALSE(sim::LoadState(dir.path / "absent", m328, error));
    EXPECT_FALSE(sim::SaveState(dir.path / "no-such-dir" / "s", good, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
