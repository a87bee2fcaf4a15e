#pragma once
// The station's status line: one text with a tone, held for a number of
// ticks, and a priority below which other texts do not replace it. A view
// shows the text in the tone's colour.

#include <string>

enum class Tone { Neutral, Success, Warning, Failure };

// How long each kind of status text stands (ticks of 50 ms; 0: until another
// replaces it) and the priority it holds against the next one.
struct StatusRule {
    int hold;
    int priority;
};
namespace status {
inline constexpr StatusRule WorkerStep{0, 9};       // what the worker is doing
inline constexpr StatusRule Connection{0, 10};      // waiting, connected, and what the unit's head says
inline constexpr StatusRule Notice{80, 10};         // another unit, a port that went away
inline constexpr StatusRule Stored{80, 10};         // an EEPROM range stored to its file
inline constexpr StatusRule Succeeded{200, 10};     // an upload, a download, a verify that passed
inline constexpr StatusRule Differs{0, 11};         // a verify that found the flash different
inline constexpr StatusRule Timeout{80, 11};        // a request the unit never took up
inline constexpr StatusRule RequestFailed{200, 11}; // a finished request that failed
inline constexpr StatusRule HeadFailed{80, 20};     // the unit's head could not be read
inline constexpr StatusRule Refused{160, 20};       // a command refused before it started
// An upload that left the unit not programmed: above every text the program
// shows by itself, below the operator's own clearing.
inline constexpr StatusRule UploadFailed{0, 90};
inline constexpr StatusRule Updater{0, 80}; // the special updater's building and outcome
// Priorities a clear gives way to: every text, or only the connection's.
inline constexpr int ClearAll = 100;
inline constexpr int ClearConnection = 10;
} // namespace status

class StationStatus {
public:
    // False when a text of higher priority stands.
    bool Show(const std::string& text, Tone tone, int hold, int priority);
    bool Clear(int priority);
    // One tick of the hold: true when the text ran out and was cleared.
    bool Tick();

    const std::string& Text() const { return text; }
    Tone ToneOf() const { return tone; }
    int Hold() const { return hold; }
    int Priority() const { return priority; }

    // Longest text shown; a longer one is cut.
    static constexpr size_t MaxText = 99;

private:
    std::string text;
    Tone tone = Tone::Neutral;
    int hold = 0;
    int priority = 0;
};
