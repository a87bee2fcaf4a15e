#pragma once
// The desktop services the window needs beyond its own controls: the global
// F11 hot key and the small message exchanged with peer tools' windows.

#include <windows.h>

#include <cstdint>

// F11 without modifier keys, for the whole desktop, sent to `window` as
// WM_HOTKEY with `id`. False when another program holds it.
bool RegisterF11(HWND window, int id);
void ReleaseUploadKey(HWND window, bool registered);
// Posted to every top-level window of class "TFormHlav", then "TMainForm".
void PostToPeerTools(uint32_t first, uint32_t code);
