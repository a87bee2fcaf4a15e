/*
 * Runs the build-updater command: makes the firmware and program paths absolute, hands them to
 * BuildUpdater and reports the result as text, as a JSON body and as an outcome. RunCli nests the
 * body under "updater" and puts `error` at the top level, so a failure has to fill both.
 */
#include "apps/cli/Cli.h"
#include "apps/cli/Json.h"
#include "operations/Outcome.h"
#include "operations/UpdaterBuilder.h"

#include "platform/Platform.h"

#include <cstdio>
#include <filesystem>

// The program an updater is made of: the operator window beside this program
// (or where the build puts it); empty when there is none.
static std::string DefaultUpdaterBase() {
    namespace fs = std::filesystem;
    const fs::path self = platform::OwnExecutable();
    // += appends without a separator, so the name takes this program's own extension: "veloxa.exe"
    // beside an .exe, plain "veloxa" where there is none.
    const fs::path name = fs::path("veloxa") += self.extension();
    std::error_code ec;
    // The first regular file wins, so a copy beside this program goes before the one in the window
    // folder.
    for (const auto& candidate : {self.parent_path() / name, self.parent_path() / ".." / "window" / name})
        if (fs::is_regular_file(candidate, ec)) return platform::Utf8Name(candidate.lexically_normal());
    return {};
}

static std::string Absolute(const std::string& name) {
    return platform::Utf8Name(std::filesystem::absolute(platform::FilePath(name)));
}

OutcomeKind RunBuildUpdater(const CliOptions& o, bool json, std::string& jsonBody, std::string& error) {
    FILE* out = json ? stderr : stdout;
    const std::string firmware = Absolute(o.args.at(0));
    const std::string exe = o.exe.empty() ? DefaultUpdaterBase() : Absolute(o.exe);
    if (exe.empty()) {
        std::fprintf(out, "Error: the window program (veloxa) is not beside this program; name the program "
                          "to copy with --exe PATH\n");
        error = "no window program to copy";
        jsonBody = JsonObject().Add("firmware", firmware).Add("error", error).Str();
        return OutcomeKind::Usage;
    }
    // The mark is read from the program to be copied, not from the one running.
    const UpdaterBuild r = BuildUpdater(firmware, exe, BuildMarkOfProgram(exe));
    JsonObject j;
    j.Add("firmware", firmware).Add("program", exe).Add("created", r.created);
    OutcomeKind code = OutcomeKind::Ok;
    // An error text ends as Usage. Without one, `created` decides between Ok and Failed, and the
    // info line then serves as the error.
    if (!r.errorBox.empty()) {
        std::fprintf(out, "Error: %s\n", r.errorBox.c_str());
        j.Add("error", r.errorBox);
        error = r.errorBox;
        code = OutcomeKind::Usage;
    } else {
        std::fprintf(out, "%s\n", r.infoLine.c_str());
        j.Add("info", r.infoLine).Add("output", r.outputPath);
        if (r.created) {
            std::fprintf(out, "%s\naccepted by: %s\n", r.outputPath.c_str(), r.acceptedKeys.c_str());
            j.Add("acceptedKeys", r.acceptedKeys);
        } else {
            error = r.infoLine;
            code = OutcomeKind::Failed;
        }
    }
    jsonBody = j.Str();
    return code;
}
