/*
 * Moves waiting rows from the record to the line server on a background thread, one batch at a
 * time. Each pass of the thread's loop opens the store, sends batches until nothing waits or one
 * fails, publishes the outcome and then sleeps. The owning object and the thread share one state
 * block under one mutex and condition variable. That mutex is released during store and network
 * work, so waking, flushing or reading the view isn't held up by a slow server. Start has to run
 * before Wake or Flush can bring about a try.
 */
#include "forward/LineSender.h"

#include "forward/LineBatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace {

constexpr int kFirstPauseMs = 1000, kLongestPauseMs = 60000;
// While nothing waits, the queue is looked at now and then: another
// program may write rows into the same record.
constexpr int kIdleLookMs = 5000;

// Passes the store an empty list of row states, so a failed try marks no row; only the error text
// and its time are handed over.
LineTry Failure(RecordStore& store, LineOutcome outcome, const std::string& error) {
    LineTry t;
    t.outcome = outcome;
    t.error = error;
    store.LineAnswered({}, {{"lastError", error}, {"lastErrorTime", LocalNowText()}});
    return t;
}

} // namespace

LineTry SendLineBatch(RecordStore& store, const LineSetup& setup, int& batchRows) {
    std::vector<LineRow> rows;
    LineCounts counts;
    if (!store.LineWaiting(batchRows, rows) || !store.LineStatus(counts, false))
        return LineTry{LineOutcome::Failed, 0, 0, store.Error()};
    // A default LineTry has the outcome Empty, which is what ends the batch loop in Run.
    if (rows.empty()) return {};
    const std::string body = BatchBody(counts.instance, LocalNowText(), counts.waiting, rows);
    const LineAnswer a = LinePost(setup.at, "/api/v1/batch", setup.token, body, setup.timeoutMs);
    if (a.status == 0)
        return Failure(store, a.certificateRefused ? LineOutcome::Refused : LineOutcome::Unreachable, a.error);
    if (a.status != 200) {
        const std::string error = "the line server answered " + std::to_string(a.status) + ": " + ServerError(a.body);
        if (a.status == 413 && batchRows > 1) {
            // Halves the number of rows really sent, not the limit: 120 rows sent under a limit of
            // 500 make the next limit 60. The outcome is Sent with zero counts, so Run tries again
            // at once. At a limit of 1 the branch above is skipped and the 413 becomes Failed,
            // which ends the repetition.
            batchRows = std::max(1, static_cast<int>(rows.size()) / 2);
            return LineTry{LineOutcome::Sent, 0, 0, error};
        }
        if (a.status == 503) return Failure(store, LineOutcome::Unreachable, error);
        if (a.status == 401 || a.status == 403) return Failure(store, LineOutcome::Refused, error);
        return Failure(store, LineOutcome::Failed, error);
    }
    BatchAnswer answer;
    std::string error;
    if (!ParseBatchAnswer(a.body, rows, answer, error)) return Failure(store, LineOutcome::Failed, error);
    std::vector<std::pair<int64_t, LineState>> states;
    LineTry t;
    t.outcome = LineOutcome::Sent;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Pairs by position: answer.states must hold one state for each row, in the order of
        // `rows`.
        states.emplace_back(rows[i].row.id, answer.states[i]);
        ++(answer.states[i] == LineState::Conflict ? t.conflicts : t.delivered);
    }
    if (!store.LineAnswered(states, {{"lastSuccess", LocalNowText()}}))
        return LineTry{LineOutcome::Failed, 0, 0, store.Error()};
    return t;
}

// Held by shared_ptr from both the LineSender and the thread's lambda, so a detached thread still
// has its state. `setup` is written before the thread exists and read without the lock.
struct LineSender::Shared {
    LineSetup setup;
    mutable std::mutex lock;
    std::condition_variable changed;
    bool stop = false, woken = false, exited = false;
    uint64_t started = 0, ended = 0; // tries, numbered
    bool lastFailed = false;
    View view;

    // Asks the store before taking the lock, so a slow read doesn't block Now. The caller must not
    // hold the lock. When the read fails, the previous view stays.
    void Look(RecordStore& store) {
        LineCounts counts;
        if (!store.LineStatus(counts, false)) return;
        std::lock_guard g(lock);
        view.known = true;
        view.waiting = counts.waiting;
        view.conflicts = counts.conflicts;
        view.oldestWaiting = counts.oldestWaiting;
    }

    void Run() {
        RecordStore store(setup.recordsPath);
        store.UseLine(true);
        int batchRows = setup.batchRows;
        int pause = kFirstPauseMs;
        std::minstd_rand random(std::random_device{}());
        std::unique_lock g(lock);
        while (!stop) {
            const uint64_t number = ++started;
            // Cleared before the queue is read: a Wake during the try sets it again, and the wait
            // below then ends at once.
            woken = false;
            g.unlock();
            bool failed = false;
            std::string error;
            if (!store.Open()) {
                failed = true;
                error = store.Error();
            }
            while (!failed) {
                // What waits is seen before a batch goes: its exchange may take long.
                Look(store);
                const LineTry t = SendLineBatch(store, setup, batchRows);
                if (t.outcome == LineOutcome::Empty) break;
                if (t.outcome != LineOutcome::Sent) {
                    failed = true;
                    error = t.error;
                }
                std::lock_guard s(lock);
                view.delivered += t.delivered;
                if (stop) break;
            }
            Look(store);
            g.lock();
            view.lastError = failed ? error : std::string();
            ended = number;
            lastFailed = failed;
            changed.notify_all();
            // The wait uses the pause before it is doubled: failures in a row give 1000, 2000,
            // 4000 and so on up to 60000 ms, each jittered. One success goes back to 1000.
            const int wait = failed ? JitteredMs(pause, static_cast<unsigned>(random())) : kIdleLookMs;
            pause = failed ? NextPauseMs(pause) : kFirstPauseMs;
            changed.wait_for(g, std::chrono::milliseconds(wait), [this] { return stop || woken; });
        }
        exited = true;
        changed.notify_all();
    }
};

int LineSender::NextPauseMs(int pauseMs) { return std::min(pauseMs * 2, kLongestPauseMs); }

int LineSender::JitteredMs(int pauseMs, unsigned random) {
    // Spread over ±25 %, so that the stations of a line that lost its server
    // together do not come back together.
    const int spread = pauseMs / 2;
    // For 1000 ms the spread is 500, so the result lies between 750 and 1250.
    return pauseMs - pauseMs / 4 + static_cast<int>(random % static_cast<unsigned>(spread + 1));
}

LineSender::LineSender(LineSetup setup) : shared(std::make_shared<Shared>()) { shared->setup = std::move(setup); }

LineSender::~LineSender() {
    if (!thread.joinable()) return;
    {
        std::unique_lock g(shared->lock);
        shared->stop = true;
        shared->changed.notify_all();
        // A batch in flight may wait on a server that never answers: it ends
        // on its own time-out, on the state it shares, after we are gone.
        shared->changed.wait_for(g, std::chrono::milliseconds(200), [this] { return shared->exited; });
    }
    if (shared->exited) thread.join();
    else thread.detach();
}

void LineSender::Start() {
    if (thread.joinable()) return;
    std::shared_ptr<Shared> s = shared;
    thread = std::thread([s] { s->Run(); });
}

void LineSender::Wake() {
    std::lock_guard g(shared->lock);
    shared->woken = true;
    shared->changed.notify_all();
}

bool LineSender::Flush(int ms) {
    std::unique_lock g(shared->lock);
    // A try already running may have read the queue before the caller's row was written, so the
    // next one is awaited: with try 7 running, `want` is 8.
    const uint64_t want = shared->started + 1;
    shared->woken = true;
    shared->changed.notify_all();
    shared->changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return shared->ended >= want || shared->exited; });
    return shared->ended >= want && !shared->lastFailed && shared->view.waiting == 0;
}

LineSender::View LineSender::Now() const {
    std::lock_guard g(shared->lock);
    return shared->view;
}
