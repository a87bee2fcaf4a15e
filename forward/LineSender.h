#pragma once
// Forwards the station's record to the line record: every waiting row, in
// batches, one batch in flight, from a thread of its own so that nobody who
// writes rows ever waits on the network.

#include "forward/LineTransport.h"
#include "records/Records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

struct LineSetup {
    LineEndpoint at;
    std::string token;
    std::string recordsPath;
    int batchRows = 500;
    int timeoutMs = 15000; // one batch's whole exchange
};

// How one batch went.
enum class LineOutcome {
    Empty,       // nothing waits
    Sent,        // answered: its rows are delivered (or conflicts)
    Unreachable, // no answer, or the server can't store now (503): later
    Refused,     // certificate, token or station refused
    Failed,      // any other answer
};
struct LineTry {
    LineOutcome outcome = LineOutcome::Empty;
    int delivered = 0, conflicts = 0;
    std::string error;
};

// Sends the oldest waiting rows of `store` (opened with the line) and writes
// what the server answered. `batchRows` shrinks when the server finds a
// batch too large.
LineTry SendLineBatch(RecordStore& store, const LineSetup& setup, int& batchRows);

class LineSender {
public:
    explicit LineSender(LineSetup setup);
    // Stops the thread; a batch still in flight is left to end by itself.
    ~LineSender();
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;

    void Start();
    // A try now, back-off or not: a row was just written.
    void Wake();
    // Tries now and waits at most `ms` for that try to end; true when then
    // nothing waits.
    bool Flush(int ms);

    // The queue as of the sender's last look; never waits on the network.
    struct View {
        bool known = false;
        int64_t waiting = 0, conflicts = 0;
        int64_t delivered = 0;     // rows this sender delivered since it started
        std::string oldestWaiting; // local time of the oldest waiting row
        std::string lastError;
    };
    View Now() const;

    // The next pause of the back-off after `pauseMs` and its jittered length.
    static int NextPauseMs(int pauseMs);
    static int JitteredMs(int pauseMs, unsigned random);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    std::thread thread;
};
