#pragma once
// The station's status line: one text with a tone, held for a number of
// ticks, and a priority below which other texts do not replace it. A view
// shows the text in the tone's colour.

#include <string>

enum class Tone { Neutral, Success, Warning, Failure };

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
