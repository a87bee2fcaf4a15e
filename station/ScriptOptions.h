#pragma once
// The operator window's options for scripts and tests, the same in every
// view of the station. A view acts on those it has; the rest it ignores.

#include <string>
#include <vector>

class Station;

struct ScriptOptions {
    bool help = false, version = false;
    bool printMode = false; // print the run mode and caption after start-up, exit
    bool connect = false;   // connect after the first ticks
    bool upload = false;    // press Upload after the first ticks
    bool createUpdater = false;
    bool logStatus = false;
    bool logControls = false; // every control's place in the form and on the screen
    bool exitWhenIdle = false;
    std::string answer;     // "yes" or "no": message boxes are answered, not shown
    std::string screenshot; // PNG of the window after `ticks` ticks or once the status holds `shotWhen`
    std::string shotWhen;
    int ticks = 60;
    std::string boxShot;  // PNG of the first message box, answered No (or OK)
    std::string shots;    // a folder: a picture at every status line
    std::string drop;     // a file dropped on the window after the first ticks
    int measureTicks = 0; // print the mean interval of the first N ticks
};

// --exit-when-idle. Before the script's presses the station is idle as
// well, which is no end: the watch begins once they were made. From the next
// tick on the window ends as soon as nothing more can happen without the
// operator, whatever the presses led to: a link, or a refusal before any.
class IdleExit {
public:
    void PressesMade() { pressesMade = true; }
    // At a tick: true when the window ends now.
    bool Due(const Station& station) const;

private:
    bool pressesMade = false;
};

// `args` without the program's name.
ScriptOptions ReadScriptOptions(const std::vector<std::string>& args);

// The usage text's head and the options every view has; a view adds its own lines.
extern const char* const ScriptOptionsUsage;

// --version or --help, answered before any window exists: true when printed.
bool PrintedVersionOrHelp(const ScriptOptions& options, const char* ownUsage);
