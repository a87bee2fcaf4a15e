/*
 * Turns the command line into a ScriptOptions and answers the two options that need no window.
 * ReadScriptOptions only collects: it checks no value and passes over words it does not know.
 * PrintedVersionOrHelp then tells the caller whether something was printed. The usage text is kept
 * by hand, so an option added to the reading loop needs its line there too.
 */
#include "station/ScriptOptions.h"

#include "install/Version.h"
#include "station/Station.h"

#include <cstdio>
#include <cstdlib>

ScriptOptions ReadScriptOptions(const std::vector<std::string>& args) {
    ScriptOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that takes a value is passed over when it stands last. Otherwise the next word
        // is taken whatever it is: "--answer --upload" sets answer to "--upload" and presses
        // nothing.
        const bool more = i + 1 < args.size();
        // Numbers go through atoi, so a word that is no number gives 0: --ticks then makes the
        // screenshot due at the first tick, and --measure-ticks measures nothing. An option given
        // twice keeps its last value.
        if (a == "--help" || a == "-h") o.help = true;
        else if (a == "--version") o.version = true;
        else if (a == "--print-mode") o.printMode = true;
        else if (a == "--connect") o.connect = true;
        else if (a == "--upload") o.upload = true;
        else if (a == "--create-updater") o.createUpdater = true;
        else if (a == "--log-status") o.logStatus = true;
        else if (a == "--log-controls") o.logControls = true;
        else if (a == "--exit-when-idle") o.exitWhenIdle = true;
        else if (a == "--answer" && more) o.answer = args[++i];
        else if (a == "--screenshot" && more) o.screenshot = args[++i];
        else if (a == "--shot-when" && more) o.shotWhen = args[++i];
        else if (a == "--ticks" && more) o.ticks = std::atoi(args[++i].c_str());
        else if (a == "--box-shot" && more) o.boxShot = args[++i];
        else if (a == "--shots" && more) o.shots = args[++i];
        else if (a == "--drop" && more) o.drop = args[++i];
        else if (a == "--measure-ticks" && more) o.measureTicks = std::atoi(args[++i].c_str());
    }
    return o;
}

bool IdleExit::Due(const Station& station) const { return pressesMade && station.Settled(); }

bool PrintedVersionOrHelp(const ScriptOptions& options, const char* ownUsage) {
    // With both options given, the version is printed and the help is not.
    if (options.version) {
        std::printf("veloxa %s\n", VELOXA_VERSION);
        return true;
    }
    if (!options.help) return false;
    std::fputs(ScriptOptionsUsage, stdout);
    // fputs adds no line end; the view's lines start on a new line because the text before them
    // ends with one.
    std::fputs(ownUsage, stdout);
    return true;
}

// A const at namespace scope is private to its file unless declared extern, so the declaration in
// the included header is what lets other files link to this text.
const char* const ScriptOptionsUsage = R"(Usage: veloxa [/EXEDIR FOLDER] [options]
The operator window: full tool, special updater or fuse tester, as the
package appended to the program says.

  /EXEDIR FOLDER        where "from EXE" opens its file dialog
  --help                print this help and exit
  --version             print the version and exit
  --print-mode          print the run mode and caption after start-up, exit
  --connect             connect after the first ticks, as a press of Connect
  --upload              press Upload after the first ticks
  --create-updater      press "Create special updater" after the first ticks
  --screenshot PATH     save the window as PNG after --ticks N timer ticks
  --ticks N             timer ticks before the screenshot (default 60)
  --shot-when TEXT      take the screenshot once the status line holds TEXT
  --answer yes|no       answer message boxes without showing them
  --exit-when-idle      exit once the unit has nothing more to do
  --log-status          print the caption, where the window stands, every
                        status line, result line, file field, message box
                        and answer, and the total progress in percent
  --shots FOLDER        save the window as NN-what.png in FOLDER at every new
                        status line, result line, special updater's list and
                        half-way through an upload
  --log-controls        print every control's place in the form and on the
                        screen, at start and whenever the window changes size
  --drop FILE           drop FILE on the window after the first ticks
  --measure-ticks N     print the mean interval of the first N timer ticks
)";
