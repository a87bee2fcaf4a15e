/*
 * Claims F11 as a system-wide hot key, gives it back only if the claim succeeded, and reaches peer
 * windows by walking on from each match of FindWindowExW, posting without waiting for an answer.
 */
#include "views/win32/Desktop_win.h"

#include "station/Station.h"

bool RegisterF11(HWND window, int id) {
    // A held key repeats: one press is one upload.
    return ::RegisterHotKey(window, id, MOD_NOREPEAT, VK_F11) != FALSE;
}

void ReleaseUploadKey(HWND window, bool registered) {
    if (registered) ::UnregisterHotKey(window, HotKeyUpload);
}

void PostToPeerTools(uint32_t first, uint32_t code) {
    for (const wchar_t* cls : {L"TFormHlav", L"TMainForm"}) {
        for (HWND w = ::FindWindowExW(nullptr, nullptr, cls, nullptr); w != nullptr;
             w = ::FindWindowExW(nullptr, w, cls, nullptr))
            ::PostMessageW(w, PeerMessageNumber, first, code);
    }
}
