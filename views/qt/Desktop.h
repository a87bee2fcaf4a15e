#pragma once
// The desktop services the window needs beyond its own widgets: the global
// F11 hot key and the small message exchanged with peer tools' windows. Both
// go through X11; without it (offscreen, pure Wayland) they are quietly absent.

#include "station/Station.h"

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>

class DesktopLink : public QAbstractNativeEventFilter {
public:
    DesktopLink();
    ~DesktopLink() override;
    DesktopLink(const DesktopLink&) = delete;
    DesktopLink& operator=(const DesktopLink&) = delete;

    // Called with the hot key's identifier, and with a peer message's first
    // parameter and code.
    std::function<void(int id)> onHotKey;
    std::function<void(uint32_t first, uint32_t code)> onPeerMessage;

    bool Available() const { return connection != nullptr; }
    // F11 without modifier keys, on the whole desktop. False when it cannot be had.
    bool RegisterF11(int id);
    // Posted to every top-level window of class "TFormHlav", then "TMainForm".
    void PostPeerMessage(uint32_t first, uint32_t code);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void Release();

    void* connection = nullptr; // xcb_connection_t, owned by Qt
    uint32_t root = 0;
    uint32_t peerAtom = 0;
    int hotKeyId = 0;
    uint8_t hotKeyCode = 0;
};
