/*
 * Runs the window from command-line options: makes the presses, answers the boxes, logs what
 * changes and ends the program. Drive hooks it to a view; Screen does nothing until Started was
 * called, and Tick does the timed work. Screen and Tick compare what is shown with the last values
 * kept here and log a line when they differ. Those values are kept up even with logging off,
 * because Picture compares against them too.
 */
#include "station/ScriptDriver.h"

#include "station/Station.h"

#include <cctype>
#include <cstdio>

void PrintScriptLine(const char* kind, std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    std::printf("%s: %s\n", kind, text.c_str());
    // Flushed at once: output to a pipe is otherwise held back, and a script waiting for the line
    // would not see it.
    std::fflush(stdout);
}

ScriptDriver::ScriptDriver(const ScriptOptions& o, Station& s, ScriptHost& h) : options(o), station(s), host(h) {}

void ScriptDriver::Log(const char* kind, const std::string& text) const {
    if (options.logStatus) PrintScriptLine(kind, text);
}

int ScriptDriver::Answer(const OperatorQuestion& q) const {
    // Only a yes/no box looks at the option, and there anything but the exact word "yes" is a No.
    if (q.style != boxYesNoWarning) return answerOk;
    return options.answer == "yes" ? answerYes : answerNo;
}

void ScriptDriver::Asking(const OperatorQuestion& q) { Log("box", q.caption + ": " + q.text); }

void ScriptDriver::Asked(int answer) { Log("answer", answer == answerYes ? "Yes" : answer == answerNo ? "No" : "OK"); }

bool ScriptDriver::PrintedMode() const {
    if (!options.printMode) return false;
    std::printf("mode=%d\ncaption=%s\n", station.Mode(), station.Caption().c_str());
    return true;
}

// The log begins with the caption; what start-up showed follows it.
void ScriptDriver::Started(const std::string& caption) {
    // Set before the call to Screen below, which returns at once while this is false.
    started = true;
    Log("caption", caption);
    placed = host.Placement();
    Log("window", placed);
    Screen(station.Screen());
    LogControls();
}

// --log-controls: each control where the form puts it and where it stands.
void ScriptDriver::LogControls() {
    if (!options.logControls) return;
    const ui::Frame& f = host.Drawn();
    // Remembered so that Tick logs the controls again only when the client size differs.
    controlsLogged = f.client;
    for (const ui::ControlSpec& c : ui::Controls()) {
        const ui::Rect want = ui::InWindow(c.id, f[c.id].rect, c.group == ui::Id::Count ? ui::Rect{} : f[c.group].rect);
        const ui::Rect is = host.ActualRect(c.id);
        // Indexed by c.kind, so the names must stand in the order of that enum.
        static const char* const kinds[] = {"label", "caption", "text",  "status", "line",  "bevel", "button",
                                            "edit",  "field",   "ports", "bar",    "check", "group"};
        char line[200];
        std::snprintf(line, sizeof line, "%s %s frame %d %d %d %d %d actual %d %d %d %d %d", c.name,
                      kinds[static_cast<int>(c.kind)], want.left, want.top, want.width, want.height,
                      f[c.id].shown ? 1 : 0, is.left, is.top, is.width, is.height, host.ActualShown(c.id) ? 1 : 0);
        PrintScriptLine("control", line);
    }
}

void ScriptDriver::Screen(const StationScreen& s) {
    if (!started) return;
    // Has to come first: Picture knows a new status or result by comparing it with the members
    // that the calls below overwrite.
    Picture(s);
    // Keeps the new text even when it is not logged, so a status that is cleared and then shown
    // again in the same words is logged again.
    auto changed = [this](const char* kind, std::string& last, const std::string& now, bool logEmpty = true) {
        if (now == last) return;
        last = now;
        if (logEmpty || !now.empty()) Log(kind, now);
    };
    // A status line cleared is no news.
    changed("status", status, s.status, false);
    changed("connect", connect, s.connectCaption);
    changed("file", file, s.file);
    changed("result", result, s.result);
    // The bars in whole percent, as they move.
    const int now = s.progressShown ? s.progressTotal / 10 : -1;
    // The -1 of hidden bars is kept but not logged, so the 0 of the next upload is news again. A
    // total of 505 gives 50, and so does 509, which logs nothing more.
    if (now != percent) {
        percent = now;
        if (now >= 0) Log("progress", std::to_string(now));
    }
}

// --shots: the course of the operator's work, a picture at every status
// line, result line, special updater's list and half-way through an upload.
void ScriptDriver::Picture(const StationScreen& s) {
    if (options.shots.empty()) return;
    std::string what;
    // At most one picture a call, for the first case that fits. A result line that changes before
    // the first picture gets none.
    if (!s.status.empty() && s.status != status) what = s.status;
    else if (s.result != result && pictures > 0) what = "result";
    else if (s.progressShown && s.progressTotal >= 500 && !halfWay) what = "half-way";
    else if (s.updaterListShown && !listShown) what = "updater-list";
    // Kept up before the return below, so each of the two counts once, on the change. Hidden bars
    // or a total below 500 make the half-way picture possible again.
    listShown = s.updaterListShown;
    halfWay = s.progressShown && s.progressTotal >= 500;
    if (what.empty()) return;
    // Each run of other characters becomes one dash, and a leading run vanishes: "Upload: 50 %
    // done" gives "upload-50-done".
    std::string slug;
    for (char c : what)
        if (std::isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(std::tolower(c));
        else if (!slug.empty() && slug.back() != '-') slug += '-';
    char name[16];
    std::snprintf(name, sizeof name, "%02d-", ++pictures);
    host.SavePicture(options.shots + "/" + name + slug.substr(0, 40) + ".png");
}

void ScriptDriver::Tick() {
    // A tick that still comes after Quit must not press, log or quit again.
    if (quitting) return;
    if (const std::string now = host.Placement(); now != placed) {
        placed = now;
        Log("window", placed);
    }
    const ui::Size client = host.Drawn().client;
    if (options.logControls && client != controlsLogged) LogControls();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (++ticks == 1) firstTick = now;
    // From tick 1 to tick N + 1 there are N intervals: with 10 asked for, the time is taken at
    // tick 11 and divided by 10.
    if (options.measureTicks > 0 && ticks == options.measureTicks + 1) {
        const double ms = std::chrono::duration<double, std::milli>(now - firstTick).count() / options.measureTicks;
        std::printf("ticks: %d mean %.2f ms\n", options.measureTicks, ms);
        std::fflush(stdout);
    }
    // After the first ticks, as an operator's press would come.
    if (ticks == 3) {
        if (options.connect && !station.LinkOpen()) station.Connect(false);
        if (options.upload) station.Upload();
        if (options.createUpdater) host.PressCreateUpdater();
        if (!options.drop.empty()) host.DropFile(options.drop);
    }
    if (options.exitWhenIdle && idle.Due(station)) {
        quitting = true;
        host.Quit();
        return;
    }
    // Looked at from the next tick on: a drop may be a message still to come.
    if (ticks == 3) idle.PressesMade();
    if (options.screenshot.empty() || shot) return;
    // With --shot-when the tick count is not looked at: the window stays open until the text
    // appears or something else ends it.
    const bool due = options.shotWhen.empty() ? ticks >= options.ticks
                                              : station.StatusLine().find(options.shotWhen) != std::string::npos;
    if (!due) return;
    shot = true;
    if (!host.SavePicture(options.screenshot))
        std::fprintf(stderr, "veloxa: cannot save %s\n", options.screenshot.c_str());
    // The window ends even when the picture could not be saved; only the message on stderr tells.
    quitting = true;
    host.Quit();
}
