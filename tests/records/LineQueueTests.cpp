// The line record's queue in the station's record: made only with the line,
// filled in the row's own transaction, rows from before sent once, and the
// body's texts and times as the server wants them.
#include "forward/LineBatch.h"
#include "forward/LineSender.h"
#include "records/Records.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tests the path of a production record to the line's server, using SQLite files in temporary
// folders. A RecordStore told to use the line queues the rows it appends; LineWaiting offers them,
// LineAnswered files the server's answers, and LineStatus counts the result. Query looks at the
// same file through a connection of its own, so the checks do not rest on the store's own account.
// The remaining tests cover the text, times and JSON of the body sent, and the pauses between
// attempts.
ProductionRecord Row(int n) {
    ProductionRecord r;
    r.port = "COM" + std::to_string(n % 4 + 1);
    r.operation = "upload";
    // Odd numbers get a key and even ones -1, the value that stands for an unidentified unit and
    // is sent as null.
    r.hwKey = n % 2 ? 0x1010 : -1;
    r.processor = "ATMega328";
    // Adding 10 keeps the field at two digits: n = 0 gives 10 and n = 49 gives 59. From n = 50 the
    // serials repeat, so they do not identify a row.
    r.serial = "261219-1015" + std::to_string(10 + n % 50) + "-00512";
    r.markAfter = "261219a_";
    r.result = "ok";
    r.seconds = 12.5;
    return r;
}

// One number out of SQLite itself, as another program reads the file.
long long Query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    // The -1 stays if the file cannot be opened or the query fails, so a failure is never taken
    // for a count of 0, and a loop waiting for rows simply goes on.
    long long v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
}

// The underscore in LIKE matches any one character, and sqlite_master lists indexes as well as
// tables, so 0 means that nothing with such a name was made.
const char* const kTables = "SELECT count(*) FROM sqlite_master WHERE name LIKE 'line_%'";
const char* const kUnqueued = "SELECT count(*) FROM records WHERE id NOT IN (SELECT record FROM line_outbox)";

} // namespace

TEST(LineQueue, MadeOnlyWithTheLineAndRowsFromBeforeQueuedOnce) {
    testsupport::TempFolder dir("veloxa-line-");
    const std::string path = (dir / "records.sqlite").string();
    {
        RecordStore plain(path);
        ASSERT_TRUE(plain.Open()) << plain.Error();
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(plain.Append(Row(n)));
    }
    EXPECT_EQ(Query(path, kTables), 0) << "a station without a line changed its record";

    std::string instance;
    // The first opening finds the three old rows and then appends a fourth. The second must count
    // 4 waiting; queuing the old rows again would give more.
    for (int opening = 0; opening < 2; ++opening) {
        RecordStore lined(path);
        lined.UseLine(true);
        ASSERT_TRUE(lined.Open()) << lined.Error();
        LineCounts c;
        ASSERT_TRUE(lined.LineStatus(c));
        EXPECT_EQ(c.waiting, 3 + opening) << "opening " << opening;
        // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
        // fourth with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(c.instance,
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << c.instance;
        if (opening == 0) instance = c.instance;
        EXPECT_EQ(c.instance, instance) << "the instance changed on a second opening";
        if (opening == 0) {
            ASSERT_TRUE(lined.Append(Row(3)));
        }
    }
    EXPECT_EQ(Query(path, "SELECT count(*) FROM line_outbox"), 4);
    EXPECT_EQ(Query(path, "SELECT count(*) FROM line_outbox WHERE utcOffset IS NULL"), 3)
        << "rows from before the line carry no offset; the new one does";
    EXPECT_EQ(Query(path, kUnqueued), 0);

    // A station without the line on the same record still queues: the tables are there.
    RecordStore plain(path);
    ASSERT_TRUE(plain.Open()) << "the line's tables made the record another program's: " << plain.Error();
    // UseLine was not called on this store, yet the new row must get its queue entry, or it would
    // be missing once the line is used again.
    ASSERT_TRUE(plain.Append(Row(4)));
    EXPECT_EQ(Query(path, kUnqueued), 0);

    // Another record is another instance.
    RecordStore other((dir / "other.sqlite").string());
    other.UseLine(true);
    ASSERT_TRUE(other.Open());
    LineCounts c;
    ASSERT_TRUE(other.LineStatus(c));
    EXPECT_NE(c.instance, instance);
}

// Killed at any moment while writing, a writer leaves every row it wrote
// with its queue entry: the two are one transaction.
TEST(LineQueue, AWriterKilledMidWayLeavesNoRowUnqueued) {
    testsupport::TempFolder dir("veloxa-line-");
    const std::string path = (dir / "records.sqlite").string();
    {
        // The inner block closes this store before the first fork, because an SQLite connection
        // must not be carried into a child process. Each child opens its own.
        RecordStore lined(path);
        lined.UseLine(true);
        ASSERT_TRUE(lined.Open());
    }
    // The rounds share one file, so the rows add up: round 0 waits for 20 in all, round 4 for 100.
    // Each new writer also has to open a record whose last writer was killed.
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RecordStore own(path);
            if (!own.Open()) _exit(1);
            // The writer never stops by itself; it ends only through an exit code on a failed
            // append. That lets the parent tell a failure from its own kill.
            for (int n = 0;; ++n)
                if (!own.Append(Row(n))) _exit(2);
        }
        while (Query(path, "SELECT count(*) FROM records") < (round + 1) * 20) usleep(1000);
        // SIGKILL cannot be caught, so the writer gets no chance to finish or roll back; what the
        // file then holds is up to SQLite's recovery.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    }
    // Each round waited for its twenty rows; a slow writer may be killed on the last one.
    EXPECT_GE(Query(path, "SELECT count(*) FROM records"), 100);
    EXPECT_EQ(Query(path, kUnqueued), 0);
    // This is the other direction: an entry without its row would mean the queue was written ahead
    // of the record.
    EXPECT_EQ(Query(path, "SELECT count(*) FROM line_outbox WHERE record NOT IN (SELECT id FROM records)"), 0);
}

TEST(LineQueue, AnswersMoveRowsAndTheCountsFollow) {
    testsupport::TempFolder dir("veloxa-line-");
    RecordStore s((dir / "records.sqlite").string());
    s.UseLine(true);
    ASSERT_TRUE(s.Open());
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(s.Append(Row(n)));
    std::vector<LineRow> rows;
    // The limit cuts from the front of the queue: of five rows the three oldest come, in order of
    // id.
    ASSERT_TRUE(s.LineWaiting(3, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].row.id, 1);
    EXPECT_EQ(rows[2].row.id, 3);
    EXPECT_TRUE(rows[0].hasOffset);
    ASSERT_TRUE(s.LineAnswered({{1, LineState::Delivered}, {2, LineState::Conflict}, {3, LineState::Delivered}},
                               {{"lastSuccess", "2026-12-19T22:40:01+01:00"}}));
    LineCounts c;
    ASSERT_TRUE(s.LineStatus(c));
    // Rows 1 and 3 were delivered and row 2 ended in conflict, which leaves 4 and 5 waiting. A
    // conflict counts as answered, not as delivered.
    EXPECT_EQ(c.waiting, 2);
    EXPECT_EQ(c.delivered, 2);
    EXPECT_EQ(c.conflicts, 1);
    EXPECT_EQ(c.lastSuccess, "2026-12-19T22:40:01+01:00");
    rows.clear();
    ASSERT_TRUE(s.LineWaiting(500, rows));
    ASSERT_EQ(rows.size(), 2u) << "a delivered row or a conflict was offered again";
    EXPECT_EQ(rows[0].row.id, 4);
    // The counts were taken before the second LineWaiting, but nothing was answered in between, so
    // the oldest waiting row is still row 4.
    EXPECT_EQ(c.oldestWaiting, rows[0].row.time);
}

TEST(LineBody, BytesThatAreNoUtf8BecomeOneReplacementEach) {
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"COM7", "COM7"},
        {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x94\xA7", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x94\xA7"},
        {"caf\xE9", "caf" + R},              // Latin-1
        {"\xE2\x82", R + R},                 // cut short
        {"\xC0\xAF", R + R},                 // overlong
        {"\xED\xA0\x80", R + R + R},         // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\x80x\xFF", R + "x" + R},          // stray bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // Replacement goes byte by byte: the cut sequence E2 82 gives two marks, not one for the
    // whole. A zero byte is valid and must not end the text, which is why that row gives its
    // length.
    for (const auto& c : cases) EXPECT_EQ(Utf8OrReplacement(c.in), c.out) << c.in;
}

TEST(LineBody, TimesCarryTheirOffsetAndTheBodyItsRows) {
    struct Case {
        int minutes;
        // The sign belongs to the whole offset: -210 minutes is 3 hours and 30 minutes west, so
        // hours and minutes must both be taken from 210. Likewise 345 is 5 times 60 plus 45.
        const char* text;
    } offsets[] = {{60, "+01:00"}, {0, "+00:00"}, {-210, "-03:30"}, {345, "+05:45"}};
    for (const auto& c : offsets) EXPECT_EQ(UtcOffsetText(c.minutes), c.text);

    // Rows from before the line: the offset this computer gives their local time.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    LineRow winter, summer, kept;
    winter.row.time = "2026-12-19T22:39:58";
    summer.row.time = "2026-07-01T08:00:00";
    kept.row.time = "2026-07-01T08:00:00";
    // With an offset of its own the row must ignore the computer's zone: the same local time gives
    // -05:00 here and +02:00 for the summer row.
    kept.hasOffset = true;
    kept.utcOffsetMinutes = -300;
    // The offset has to be the one in force on the row's date, not today's; otherwise the winter
    // or the summer row would be an hour off.
    EXPECT_EQ(RowTimeText(winter), "2026-12-19T22:39:58+01:00");
    EXPECT_EQ(RowTimeText(summer), "2026-07-01T08:00:00+02:00");
    EXPECT_EQ(RowTimeText(kept), "2026-07-01T08:00:00-05:00");
    // The zone holds for the whole process, so it is dropped again before other code depends on
    // local time.
    unsetenv("TZ");
    tzset();

    LineRow r;
    r.row = Row(1);
    r.row.id = 12;
    r.row.time = "2026-12-19T22:39:58";
    r.row.station = "PC-LINE3";
    r.row.file = "fw\xE9.hex";
    r.hasOffset = true;
    r.utcOffsetMinutes = 60;
    LineRow unidentified = r;
    unidentified.row.id = 13;
    unidentified.row.hwKey = -1;
    // The parser throws on text that is not UTF-8, so the raw E9 in the file name would already
    // fail here if it were not replaced.
    const auto body = nlohmann::json::parse(BatchBody("849b6e1c-0d52-40c0-b065-0fc578bd0e0a",
                                                      "2026-12-19T22:40:01+01:00", 37, {r, unidentified}));
    // The number waiting is passed through as given; it is the queue's length, not the number of
    // rows in this body.
    EXPECT_EQ(body["waiting"], 37);
    ASSERT_EQ(body["rows"].size(), 2u);
    const auto& j = body["rows"][0];
    EXPECT_EQ(j["id"], 12);
    EXPECT_EQ(j["time"], "2026-12-19T22:39:58+01:00");
    EXPECT_EQ(j["host"], "PC-LINE3");
    EXPECT_FALSE(j.contains("station")) << "a row's station is its token's";
    EXPECT_EQ(j["hwKey"], 0x1010);
    EXPECT_TRUE(body["rows"][1]["hwKey"].is_null());
    EXPECT_EQ(j["file"], "fw\xEF\xBF\xBD.hex");
    EXPECT_EQ(j["seconds"], 12.5);
    // The keys must be there even when the row has nothing for them: markBefore, sha256 and error
    // were never set.
    for (const char* key :
         {"port", "operation", "processor", "serial", "markBefore", "markAfter", "sha256", "result", "error"})
        EXPECT_TRUE(j.contains(key)) << key;
}

TEST(LineBody, TheBackOffDoublesToAMinuteWithinAQuarterEitherWay) {
    int pause = 1000;
    std::vector<int> seen;
    for (int i = 0; i < 10; ++i) {
        seen.push_back(pause);
        pause = LineSender::NextPauseMs(pause);
    }
    // Doubling 32000 would give 64000; the cap makes it 60000, where the pause then stays.
    EXPECT_EQ(seen, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
    for (int p : {1000, 60000}) {
        // The random number picks a point in a span of half the pause: for 1000, 0 gives 750 and
        // 500 gives 1250.
        EXPECT_EQ(LineSender::JitteredMs(p, 0), p * 3 / 4);
        EXPECT_EQ(LineSender::JitteredMs(p, static_cast<unsigned>(p / 2)), p * 5 / 4);
        for (unsigned r = 0; r < 5000; r += 7) {
            // The unsigned product wraps around, which is well defined, and so spreads the values
            // over the whole range, far beyond the pause itself.
            const int j = LineSender::JitteredMs(p, r * 2654435761u);
            EXPECT_GE(j, p * 3 / 4);
            EXPECT_LE(j, p * 5 / 4);
        }
    }
}
