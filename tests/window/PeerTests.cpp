// Peer messages over a real X server: test peer windows of the peer classes
// receive the port notices, and a calibration hand-over from a peer makes the
// window connect, write the value and disconnect.
#include "WindowTestSupport.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

using namespace wintest;

// The two words that follow the message number. In the port notices `first` is the port, in a
// calibration hand-over it is the value. The defaulted comparison lets whole lists of notes be
// compared in order.
struct PeerNote {
    uint32_t first, code;
    bool operator==(const PeerNote&) const = default;
};

// A top-level window of another tool, on its own X connection and thread.
// `onMessage` is called on the reader thread for every peer message; it is
// fixed before that thread starts, so the thread never sees it change.
class PeerWindow {
public:
    explicit PeerWindow(const std::string& windowClass, std::function<void(const PeerNote&)> onMessage = {})
        : onMessage(std::move(onMessage)) {
        // Null arguments take the display from the environment. xcb_connect returns an object even
        // when it fails, so the error has to be asked for separately.
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn)) throw std::runtime_error("no X display");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        window = xcb_generate_id(conn);
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 20, 20, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // WM_CLASS holds two strings, instance and class, each ended by a zero byte. "TFormHlav"
        // gives 4 + 1 + 9 + 1 = 15 bytes. The zeros are added as one-character strings because a
        // "\0" literal would append nothing.
        const std::string wmClass = "peer" + std::string(1, '\0') + windowClass + std::string(1, '\0');
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(wmClass.size()), wmClass.data());
        xcb_map_window(conn, window);
        const char* name = "VELOXA_PEER_MESSAGE";
        // The 0 asks the server to create the atom if it does not exist yet, so it does not matter
        // whether the peer or the form asks first.
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
        peerAtom = atom ? atom->atom : 0;
        std::free(atom);
        SyncWithServer();
        // Started last, because Read uses the connection, the atom, the mutex and the list, and
        // all of them must be ready by then.
        reader = std::thread([this] { Read(); });
    }
    ~PeerWindow() {
        // The reader must have ended before the connection it uses is closed. It looks at `stop`
        // after each poll of at most 20 ms, so the join is short unless a handler is still
        // running.
        stop = true;
        reader.join();
        xcb_disconnect(conn);
    }
    PeerWindow(const PeerWindow&) = delete;
    PeerWindow& operator=(const PeerWindow&) = delete;

    // Returns a copy made under the lock, so the caller can compare it while the reader goes on
    // adding notes.
    std::vector<PeerNote> Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    void Post(xcb_window_t target, uint32_t first, uint32_t code) {
        xcb_client_message_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = target;
        ev.type = peerAtom;
        ev.data.data32[0] = PeerMessageNumber;
        ev.data.data32[1] = first;
        ev.data.data32[2] = code;
        // With an empty event mask the server delivers to the client that created the target
        // window, whatever events that client selected. xcb buffers requests, so without the flush
        // the message could stay unsent.
        xcb_send_event(conn, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn);
    }

private:
    // The window is mapped and named before any test step looks for it.
    void SyncWithServer() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    void Read() {
        pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
        while (!stop) {
            ::poll(&p, 1, 20);
            // Drained whatever poll returned: xcb may already have moved events from the socket
            // into its own queue, and poll would not report those.
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
                // The server sets the top bit on events that come from another client's send
                // request. A client message is 33 (0x21) and arrives as 0xA1, and the mask brings
                // it back to 0x21.
                if ((ev->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                    auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
                    if (cm->type == peerAtom && cm->data.data32[0] == PeerMessageNumber) {
                        const PeerNote note{cm->data.data32[1], cm->data.data32[2]};
                        {
                            std::lock_guard<std::mutex> lock(mutex);
                            received.push_back(note);
                        }
                        // Called after the lock is released, so a slow handler does not block
                        // Received, and a handler may call Received itself.
                        if (onMessage) onMessage(note);
                    }
                }
                std::free(ev);
            }
        }
    }

    const std::function<void(const PeerNote&)> onMessage;
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t peerAtom = 0;
    std::atomic<bool> stop{false};
    std::thread reader;
    std::mutex mutex;
    std::vector<PeerNote> received;
};

class PeerTest : public WindowTest {
protected:
    void SetUp() override {
        // The skip returns before the base set-up runs, so on other Qt platforms no form or unit
        // is prepared.
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "no X display";
        WindowTest::SetUp();
        useDesktop = true;
    }
};

// A peer holds the port; the window's notice makes it let go, and the second
// attempt 800 ms later succeeds. Closing the link tells every peer.
TEST_F(PeerTest, PortWantedThenReleasedReachThePeerClasses) {
    AttachUnit(sim::Profile("avr-m328"), 61);
    CTKZchan holder;
    ASSERT_EQ(holder.OpenPort(61), 0);
    // The handler runs on the peer's reader thread, so the port can be closed while the test
    // thread is still inside click(). `holder` is declared first and therefore outlives the reader
    // that uses it.
    PeerWindow hlav("TFormHlav", [&holder](const PeerNote& note) {
        if (note.code == PortWanted) holder.ClosePort();
    });
    PeerWindow mainForm("TMainForm"), other("TOtherForm");
    TForm1& f = StartForm();
    f.Logic().PortChosen(61);
    f.Button(ui::Id::ButtonConnect)->click();
    // Checked without a tick in between: the notice, the wait and the second attempt all happen
    // within the click.
    ASSERT_TRUE(f.Logic().LinkOpen()) << f.Logic().StatusLine();
    f.Button(ui::Id::ButtonConnect)->click();
    ASSERT_FALSE(f.Logic().LinkOpen());

    const std::vector<PeerNote> expected{{61, PortWanted}, {61, PortReleased}};
    ASSERT_TRUE(TickUntil([&] { return mainForm.Received().size() >= 2 && hlav.Received().size() >= 2; }));
    EXPECT_EQ(hlav.Received(), expected);
    EXPECT_EQ(mainForm.Received(), expected);
    EXPECT_TRUE(other.Received().empty());
}

TEST_F(PeerTest, CalibrationHandOverFromAPeerIsWrittenIntoTheUnit) {
    sim::UnitConfig config = sim::Profile("avr-calib");
    config.info = InfoBlock();
    sim::VirtualUnit& unit = AttachUnit(config, 62);
    PeerWindow hlav("TFormHlav");
    TForm1& f = StartForm();
    f.Logic().PortChosen(62);
    // Sent to the form's own window, with the port already chosen but the link still closed.
    hlav.Post(static_cast<xcb_window_t>(f.winId()), 0x1A7, CalibrationHandOver);
    ASSERT_TRUE(TickUntil([&] { return f.Logic().LinkOpen(); })) << "the hand-over connects";
    ASSERT_TRUE(TickUntil([&] { return !f.Logic().LinkOpen(); }));
    // Only the low byte of 0x1A7 is stored here, 0xA7. The check byte is its complement: 0xA7 +
    // 0x58 = 0xFF.
    EXPECT_EQ(unit.Info()[29], 0xA7) << "Calib";
    EXPECT_EQ(unit.Info()[27], 0x58) << "CalibCheck";
    ASSERT_TRUE(TickUntil([&] { return !hlav.Received().empty(); }));
    // One notice only: no other program held the port, so no PortWanted went out before the
    // release.
    EXPECT_EQ(hlav.Received(), (std::vector<PeerNote>{{62, PortReleased}}));
}

} // namespace
