#include "station/StationStatus.h"

bool StationStatus::Show(const std::string& t, Tone newTone, int newHold, int newPriority) {
    if (newPriority < priority) return false;
    text = t.substr(0, MaxText);
    tone = newTone;
    hold = newHold;
    priority = newPriority;
    return true;
}

bool StationStatus::Clear(int newPriority) {
    if (newPriority < priority) return false;
    text.clear();
    tone = Tone::Neutral;
    hold = 0;
    priority = 0;
    return true;
}

bool StationStatus::Tick() {
    if (hold <= 0) return false;
    // The operator's own clearing stands above everything shown by itself.
    return --hold == 0 && Clear(status::ClearAll);
}
