#include "apps/cli/Cli.h"
#include "apps/cli/Console.h"
#include "apps/cli/Json.h"
#include "install/Version.h"
#include "operations/Outcome.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

static const char* kExitCodes = R"(Exit codes:
  0    success
  1    the operation failed; verify: the flash differs from the file
  2    usage or file error
  3    refused by a check, or a question answered No
  4    no unit answered within the time-out; line sync: the line server could not be reached
  130  interrupted)";

int main(int argc, char** argv) {
    SurviveClosedOutput();
    CliOptions o;
    CLI::App app{"veloxa-cli - program and inspect ignition units through their bootloader"};
    app.footer(kExitCodes);
    app.set_version_flag("--version", std::string("veloxa-cli ") + VELOXA_VERSION);
    std::vector<std::string> portArgs;
    app.add_option("--port", portArgs, "COM port number, or a /dev/serial/by-id name (repeatable)");
    app.add_option("--device", o.devices, "device path instead of a COM number (repeatable)");
    app.add_option("--adapter", o.adapters, "the USB adapter with this serial number (repeatable)");
    app.add_flag("--yes", o.yes, "answer Yes to every question");
    app.add_flag("--json", o.json, "print one JSON object with the outcome on stdout");
    app.add_option("--timeout", o.timeoutSeconds, "seconds to wait for the unit's beacon")->default_val(30);
    app.add_flag("--loop", o.loop, "upload: keep serving units on the port until interrupted");
    app.add_option("--log", o.logFile, "append one line per finished unit to this file");
    app.add_option("--records", o.recordsPath, "production record database (default: $VELOXA_HOME/records.sqlite)");
    app.add_option("--trace", o.traceFile, "write a byte trace of the line (both directions, with times) to this file");
    app.add_option("--line", o.lineUrl,
                   "forward the production record to the line server at this URL (https://HOST:PORT)");
    app.add_option("--line-token-file", o.lineTokenFile,
                   "the station's token for the line server, in a file only its user can read");
    app.add_option("--line-ca", o.lineCa,
                   "the plant's CA certificate (PEM) the line server's certificate is checked against");
    app.add_option("--line-pin", o.linePin,
                   "SHA-256 of the line server's certificate (64 hex digits), checked instead of a CA");
    app.require_subcommand(1);
    // The usage line names the program: it is parsed without argv[0].
    app.name("veloxa-cli");
    // Options of the whole program are taken after the command too
    // (`veloxa-cli history --json`); the subcommands inherit this.
    app.fallthrough();

    // Positional values land here, in order; each subcommand takes its own count.
    std::array<std::string, 3> values;
    auto add = [&](const char* name, const char* help, std::vector<const char*> args) {
        auto* sub = app.add_subcommand(name, help);
        for (size_t i = 0; i < args.size(); ++i) sub->add_option(args[i], values[i])->required();
        const size_t count = args.size();
        sub->callback([&o, &values, name, count] {
            o.command = name;
            o.args.assign(values.begin(), values.begin() + static_cast<long>(count));
        });
        return sub;
    };
    add("ports", "list present COM numbers and their devices", {});
    add("info", "connect, identify and show the unit", {});
    auto* upload = add("upload", "check and upload a firmware file (Intel HEX or S-record)", {"FILE"});
    auto* backup =
        upload->add_option("--backup", o.backupDir, "first read the unit's firmware into a HEX file in this folder");
    upload->add_flag("--changed-only", o.changedOnly,
                     "write only the pages whose checksums differ from the file (units with page checksums)");
    add("verify", "compare the unit's flash with a firmware file, writing nothing", {"FILE"});
    add("download", "read the unit's flash into an Intel HEX file", {"FILE"});
    add("ee-read", "read an EEPROM range FROM..TO into a BIN file", {"FROM", "TO", "FILE"});
    add("ee-write", "write a BIN file into the EEPROM range FROM..TO", {"FROM", "TO", "FILE"});
    add("ld", "read one byte of the data space", {"ADDR"});
    add("st", "write one byte of the data space", {"ADDR", "VALUE"});
    auto* history = add("history", "list the production record", {});
    history->add_option("--serial", o.serialFilter, "only this unit's serial number");
    history->add_option("--since", o.since, "only from this local date on (YYYY-MM-DD[THH:MM[:SS]])");
    auto* csv = history->add_flag("--csv", o.csv, "comma-separated values with a header line");
    csv->excludes(app.get_option("--json"));
    add("line", "the line record: 'line status' (rows waiting, last success and error) or 'line sync' (send all now)",
        {"ACTION"});
    auto* build = add("build-updater", "build a special updater carrying FIRMWARE", {"FIRMWARE"});
    build->add_option("--exe", o.exe, "program to copy (default: this program's updater base)");

    try {
        // CLI11 takes the arguments without the program's name, last first.
        std::vector<std::string> args = Utf8Arguments(argc, argv);
        if (!args.empty()) args.erase(args.begin());
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        const int r = app.exit(e);
        if (r == 0) return 0;
        // A script that asked for JSON gets JSON, also when its arguments were wrong.
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--json") {
                std::printf("%s\n", JsonObject()
                                        .Add("command", o.command)
                                        .Add("error", e.what())
                                        .Add("exitCode", ExitCodeOf(OutcomeKind::Usage))
                                        .Add("result", RecordWord(OutcomeKind::Usage))
                                        .Str()
                                        .c_str());
                break;
            }
        return ExitCodeOf(OutcomeKind::Usage);
    }
    o.backupDirGiven = backup->count() > 0;
    // A number names a COM port; a path (a stable /dev/serial/by-id name) the device itself.
    for (const std::string& p : portArgs) {
        if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos && p.size() < 10)
            o.ports.push_back(std::stoi(p));
        else if (p.find('/') != std::string::npos) o.devices.push_back(p);
        else o.badPorts.push_back(p);
    }
    return RunCli(o);
}
