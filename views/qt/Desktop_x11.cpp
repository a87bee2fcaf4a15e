/*
 * Uses Qt's own xcb connection for a key grab on the root window and for client messages to other
 * programs' windows. The constructor must find that connection first; without it the methods
 * return early and no filter is installed. The grab makes the server report the key on the root
 * window, and nativeEventFilter picks these presses and incoming peer messages out of Qt's event
 * stream and runs the callbacks. RegisterF11, Release and the filter share hotKeyCode, where 0
 * means no grab.
 */
#include "views/qt/Desktop.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t KeysymF11 = 0xFFC8;
// Caps Lock and Num Lock are states, not modifier keys: F11 counts with them.
constexpr uint16_t LockStates[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

xcb_connection_t* Conn(void* c) { return static_cast<xcb_connection_t*>(c); }

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// xcb hands out replies and errors as malloc'ed memory, so they are released with free; a null
// pointer is allowed and frees nothing.
template <class T>
Reply<T> Own(T* p) {
    return Reply<T>(p, &std::free);
}

// The class part of a window's WM_CLASS ("instance\0class\0").
std::string WindowClass(xcb_connection_t* c, xcb_window_t w) {
    auto reply =
        Own(xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 128), nullptr));
    if (!reply) return {};
    const int n = xcb_get_property_value_length(reply.get());
    const char* v = static_cast<const char*>(xcb_get_property_value(reply.get()));
    if (n <= 0 || v == nullptr) return {};
    const std::string all(v, static_cast<size_t>(n));
    // For "app\0TMainForm\0" the first zero is at 3; the rest is cut at the next zero, giving
    // "TMainForm".
    const size_t zero = all.find('\0');
    if (zero == std::string::npos) return {};
    std::string cls = all.substr(zero + 1);
    if (const size_t end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return cls;
}

std::vector<xcb_window_t> Children(xcb_connection_t* c, xcb_window_t w) {
    auto reply = Own(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!reply) return {};
    const xcb_window_t* kids = xcb_query_tree_children(reply.get());
    return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(reply.get()));
}

// Top-level windows of a class; a window manager's frames are looked through.
std::vector<xcb_window_t> FindTopLevels(xcb_connection_t* c, xcb_window_t root, const std::string& cls) {
    std::vector<xcb_window_t> found;
    for (xcb_window_t top : Children(c, root)) {
        if (WindowClass(c, top) == cls) {
            found.push_back(top);
            // A match ends the search below this window; otherwise one level of children is looked
            // at, no deeper.
            continue;
        }
        for (xcb_window_t inner : Children(c, top))
            if (WindowClass(c, inner) == cls) found.push_back(inner);
    }
    return found;
}

} // namespace

DesktopLink::DesktopLink() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return;
    connection = x11->connection();
    xcb_connection_t* c = Conn(connection);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* name = "VELOXA_PEER_MESSAGE";
    auto atom = Own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
    if (atom) peerAtom = atom->atom;
    qGuiApp->installNativeEventFilter(this);
}

DesktopLink::~DesktopLink() {
    if (!connection) return;
    Release();
    if (qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

void DesktopLink::Release() {
    if (hotKeyCode == 0) return;
    xcb_connection_t* c = Conn(connection);
    for (uint16_t states : LockStates) xcb_ungrab_key(c, hotKeyCode, root, states);
    xcb_flush(c);
    hotKeyCode = 0;
}

bool DesktopLink::RegisterF11(int id) {
    if (!connection) return false;
    xcb_connection_t* c = Conn(connection);
    // An earlier grab is dropped first, so if a later step fails no hot key is left.
    Release();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = Own(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr));
    if (!map) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    uint8_t code = 0;
    // The table holds per keysyms for each keycode: with first 8 and per 7, a match at index 611
    // is k 87, i 2, so keycode 95.
    for (int k = 0; k < count && code == 0; ++k)
        for (int i = 0; i < per; ++i)
            if (syms[k * per + i] == KeysymF11) {
                code = static_cast<uint8_t>(first + k);
                break;
            }
    if (code == 0) return false;
    bool ok = true;
    // A grab matches its modifier state exactly, so each lock combination needs its own. The
    // checked request waits for the server's answer, which is an error if another client already
    // holds that combination.
    for (uint16_t states : LockStates) {
        auto error = Own(xcb_request_check(c, xcb_grab_key_checked(c, 1, root, states, code, XCB_GRAB_MODE_ASYNC,
                                                                   XCB_GRAB_MODE_ASYNC)));
        if (error) ok = false;
    }
    // Set even after a failed grab: Release does nothing while the code is 0, and it must take
    // back the states that did succeed.
    hotKeyCode = code;
    hotKeyId = id;
    if (!ok) Release();
    return ok;
}

void DesktopLink::PostPeerMessage(uint32_t first, uint32_t code) {
    if (!connection || peerAtom == 0) return;
    xcb_connection_t* c = Conn(connection);
    for (const char* cls : {"TFormHlav", "TMainForm"}) {
        for (xcb_window_t w : FindTopLevels(c, root, cls)) {
            xcb_client_message_event_t ev;
            std::memset(&ev, 0, sizeof ev);
            ev.response_type = XCB_CLIENT_MESSAGE;
            ev.format = 32;
            ev.window = w;
            ev.type = peerAtom;
            ev.data.data32[0] = PeerMessageNumber;
            ev.data.data32[1] = first;
            ev.data.data32[2] = code;
            // With an empty event mask the server delivers to the client that created the window.
            xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        }
    }
    xcb_flush(c);
}

bool DesktopLink::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || message == nullptr) return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent with a SendEvent request: a peer message arrives as 161 and is
    // compared as 33.
    const uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_KEY_PRESS && hotKeyCode != 0) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
        // Caps Lock with Num Lock gives state 18, which leaves 0; Shift with Num Lock gives 17,
        // which leaves 1 and is refused.
        const uint16_t held = key->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
        if (key->detail == hotKeyCode && key->event == root && held == 0) {
            if (onHotKey) onHotKey(hotKeyId);
            return true;
        }
    }
    if (type == XCB_CLIENT_MESSAGE && peerAtom != 0) {
        auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (cm->type == peerAtom && cm->format == 32 && cm->data.data32[0] == PeerMessageNumber) {
            if (onPeerMessage) onPeerMessage(cm->data.data32[1], cm->data.data32[2]);
            return true;
        }
    }
    return false;
}
