#pragma once
// The window's options for scripts and tests, acted on the same way in every
// view: the presses after the first ticks, the log of what the window shows,
// the answers to its boxes, its pictures, and its end once idle.

#include "station/Form.h"
#include "station/ScriptOptions.h"
#include "station/StationView.h"

#include <chrono>
#include <string>

class Station;

// What a script needs of the view beyond the station.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    // The window as the screen shows it, as PNG.
    virtual bool SavePicture(const std::string& path) = 0;
    // Closes without asking.
    virtual void Quit() = 0;
    // As the operator presses "Create special updater".
    virtual void PressCreateUpdater() = 0;
    // As the operator drops a file from the file manager.
    virtual void DropFile(const std::string& path) = 0;
    // Where the window stands: "left top width height client left top width height".
    virtual std::string Placement() const = 0;
    // The frame the controls were told to stand in, and where a control
    // stands on the screen (in the client area) and whether it shows.
    virtual const ui::Frame& Drawn() const = 0;
    virtual ui::Rect ActualRect(ui::Id id) const = 0;
    virtual bool ActualShown(ui::Id id) const = 0;
};

class ScriptDriver {
public:
    ScriptDriver(const ScriptOptions& options, Station& station, ScriptHost& host);

    // Takes a view's script hooks: every view names them alike.
    template <class View>
    void Drive(View& view) {
        view.ScreenHook = [this](const StationScreen& s) { Screen(s); };
        view.AskingHook = [this](const OperatorQuestion& q) { Asking(q); };
        view.AskedHook = [this](const OperatorQuestion&, int answer) { Asked(answer); };
        if (Answers()) view.AnswerHook = [this](const OperatorQuestion& q) { return Answer(q); };
    }

    // Message boxes are answered, not shown.
    bool Answers() const { return !options.answer.empty(); }
    int Answer(const OperatorQuestion& question) const;
    // A box opens, and what it was answered.
    void Asking(const OperatorQuestion& question);
    void Asked(int answer);
    // --print-mode, once start-up is over: the run mode and the caption are
    // printed and the program ends (true).
    bool PrintedMode() const;
    // Start-up is over: the caption and the place are logged.
    void Started(const std::string& caption);
    void Screen(const StationScreen& screen);
    // After every tick of the window's timer.
    void Tick();

private:
    void Log(const char* kind, const std::string& text) const;
    void LogControls();
    void Picture(const StationScreen& s);

    ScriptOptions options;
    Station& station;
    ScriptHost& host;
    IdleExit idle;
    int ticks = 0;
    bool started = false, shot = false, quitting = false;
    std::chrono::steady_clock::time_point firstTick;
    // What the log and the pictures last saw.
    std::string status, result, file, connect, placed;
    int percent = -1;
    int pictures = 0;
    ui::Size controlsLogged;
    bool halfWay = false, listShown = false;
};

// One line of the script log; line breaks in `text` are written as "\n".
void PrintScriptLine(const char* kind, std::string text);
