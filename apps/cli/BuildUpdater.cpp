#include "apps/cli/Cli.h"
#include "apps/cli/Json.h"
#include "operations/UpdaterBuilder.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

// The program an updater is made of: the operator window beside this program.
static std::string DefaultUpdaterBase() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "veloxa";
    const auto dir = self.parent_path();
    for (const auto& candidate : {dir / "veloxa", dir / ".." / "window" / "veloxa"})
        if (std::filesystem::exists(candidate, ec)) return candidate.lexically_normal().string();
    return (dir / "veloxa").string();
}

int RunBuildUpdater(const CliOptions& o, bool json, std::string& jsonBody) {
    FILE* out = json ? stderr : stdout;
    const std::string firmware = std::filesystem::absolute(o.args.at(0)).string();
    const std::string exe = o.exe.empty() ? DefaultUpdaterBase() : std::filesystem::absolute(o.exe).string();
    const UpdaterBuild r = BuildUpdater(firmware, exe, BuildMarkOfProgram(exe));
    JsonObject j;
    j.Add("firmware", firmware).Add("program", exe).Add("created", r.created);
    int code = CliExit::exitOk;
    if (!r.errorBox.empty()) {
        std::fprintf(out, "Error: %s\n", r.errorBox.c_str());
        j.Add("error", r.errorBox);
        code = CliExit::exitUsage;
    } else {
        std::fprintf(out, "%s\n", r.infoLine.c_str());
        j.Add("info", r.infoLine).Add("output", r.outputPath);
        if (r.created) {
            std::fprintf(out, "%s\naccepted by: %s\n", r.outputPath.c_str(), r.acceptedKeys.c_str());
            j.Add("acceptedKeys", r.acceptedKeys);
        } else {
            code = CliExit::exitFailed;
        }
    }
    jsonBody = j.Str();
    return code;
}
