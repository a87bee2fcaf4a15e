// The production record against SQLite itself: rows, filters, several
// writers at once, and a database that is locked, not a database, another
// program's, damaged, full, or on read-only media.
#include "records/Records.h"
#include "platform/Sha256.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The number n ends up in error and, as n % 7 + 1, in port: n = 9 gives "COM3" and "writer 9". The
// digest is taken over the serial alone, so two rows with one serial have the same sha256 whatever
// their time or n. id and station keep their defaults; a caller that wants a station sets it
// afterwards.
ProductionRecord Row(const std::string& serial, const std::string& time, int n) {
    ProductionRecord r;
    r.time = time;
    r.port = "COM" + std::to_string(n % 7 + 1);
    r.operation = "upload";
    r.hwKey = 0x1010;
    r.processor = "ATMega328";
    r.serial = serial;
    r.markBefore = "261201a_";
    r.markAfter = "261205b_";
    r.sha256 = Sha256OfBytes(reinterpret_cast<const uint8_t*>(serial.data()), serial.size());
    r.file = "/fw/261205b_demo_ign.hex";
    r.result = "ok";
    r.error = "writer " + std::to_string(n);
    r.seconds = 1.5;
    return r;
}

// Counts over a connection of its own, so it sees what is committed in the file, not what a store
// believes it wrote. If the table is missing, prepare leaves the statement null, the step fails,
// and the result is -1, which no expected count equals.
int CountRows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr);
    const int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
    std::string text = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    sqlite3_close(db);
    return text;
}

// Reads the main database file only. Pages still waiting in a -wal file beside it are not
// included, so callers that want the whole content close their stores first. A missing file reads
// as an empty string.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// SQLite on its own, as another program would make the file.
void RawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failing ASSERT returns from this helper, not from the test that called it; the test goes
    // on, marked as failed.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // SQLite sets the message only on an error, hence the check for null before streaming it. The
    // message is allocated by SQLite and has to go back through sqlite3_free, which accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// A directory iterator promises no order, so the names are sorted to make them comparable with a
// fixed list.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Lower(std::string t) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
    // the cast to unsigned char keeps the argument in range.
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// The order matters as well as the names: the tests insert with VALUES and no column list, so
// their fifteen values must follow this order. SQLite needs no column types, so only id has one.
const char* const kOurColumns = "id INTEGER PRIMARY KEY, time, station, port, operation, hwKey, processor, serial,"
                                " markBefore, markAfter, sha256, file, result, error, seconds";

} // namespace

// Checks the digest in memory first and then through a file, where the sha256sum tool gives the
// expected value.
TEST(Sha256, KnownDigestsAndSha256sumAgree) {
    struct Case {
        std::string text, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The third text has 56 bytes, just too many for the padding to fit in one 64-byte block. The
    // million letters fill exactly 15625 blocks, so there the padding takes a block of its own.
    for (const auto& c : cases)
        EXPECT_EQ(Sha256OfBytes(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.digest)
            << c.text.size() << " bytes";

    // Sizes around the block and padding edges, against sha256sum.
    testsupport::TempFolder dir("veloxa-sha-");
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(7);
    // SHA-256 adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block,
    // while 56 bytes need a second. 63, 64 and 65 lie around the point where the data itself fills
    // a block.
    for (size_t size : {55u, 56u, 63u, 64u, 65u, 100000u}) {
        const std::string path = (dir / "blob").string();
        {
            // The inner block closes the stream, which flushes it, before sha256sum and
            // Sha256OfFile read the file.
            std::ofstream f(path, std::ios::binary);
            for (size_t i = 0; i < size; ++i) f.put(static_cast<char>(random()));
        }
        FILE* p = popen(("sha256sum " + path).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
        pclose(p);
        // sha256sum prints 64 hex digits and then the file name; only the digits are compared.
        EXPECT_EQ(Sha256OfFile(path), std::string(line, 64)) << size << " bytes";
    }
    // A file that can't be read gives an empty string, which differs from the digest of an empty
    // file.
    EXPECT_EQ(Sha256OfFile((dir / "missing").string()), "");
}

TEST(Records, RowsComeBackWholeAndFiltered) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string path = (dir / "records.sqlite").string();
    RecordStore store(path);
    ASSERT_TRUE(store.Open()) << store.Error();
    ASSERT_TRUE(store.Append(Row("A", "2026-12-10T10:00:00", 1)));
    ProductionRecord unidentified = Row("B", "2026-12-14T08:30:00", 2);
    // -1 stands for a hardware key that was not identified and must come back as -1, not as 0 or
    // as a missing value.
    unidentified.hwKey = -1;
    unidentified.station = "line-3";
    ASSERT_TRUE(store.Append(unidentified));
    // Without a time and a station the store fills in both when it appends: the current time and
    // the host name, as the checks on rows[2] show.
    ProductionRecord fresh = Row("A", "", 3);
    ASSERT_TRUE(store.Append(fresh));

    std::vector<ProductionRecord> rows;
    ASSERT_TRUE(store.Read({}, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].time, "2026-12-10T10:00:00");
    EXPECT_EQ(rows[0].hwKey, 0x1010);
    // The digest depends on the serial only, so a row built with another time and number still
    // gives the expected value.
    EXPECT_EQ(rows[0].sha256, Row("A", "", 0).sha256);
    EXPECT_EQ(rows[0].markAfter, "261205b_");
    EXPECT_DOUBLE_EQ(rows[0].seconds, 1.5);
    EXPECT_EQ(rows[1].hwKey, -1);
    EXPECT_EQ(rows[1].station, "line-3");
    char host[256] = {};
    // gethostname need not terminate a name it cuts short. The buffer is zeroed and its last byte
    // is never offered, so the text always ends.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(rows[2].station, host);
    // 19 characters is the length of the form "2026-12-10T10:00:00", without fractions or a time
    // zone.
    EXPECT_EQ(rows[2].time.size(), 19u);

    // The since bound is inclusive: 08:30 still takes the row of 08:30:00, and 08:31 drops it,
    // leaving the row stamped during the run, which these counts take as the latest. A space may
    // replace the T, and an empty field filters nothing. The last serial is compared as plain
    // text, quotes and all, so it matches no row instead of every row.
    struct Case {
        RecordFilter filter;
        size_t count;
    } cases[] = {
        {{"A", ""}, 2},
        {{"", "2026-12-14"}, 2},
        {{"", "2026-12-14T08:30"}, 2},
        {{"", "2026-12-14 08:31"}, 1},
        {{"A", "2026-12-11"}, 1},
        {{"x' OR '1'='1", ""}, 0},
    };
    for (const auto& c : cases) {
        // Emptied so that the size counts the rows of this filter alone, whether Read replaces or
        // appends.
        rows.clear();
        ASSERT_TRUE(store.Read(c.filter, rows));
        EXPECT_EQ(rows.size(), c.count) << c.filter.serial << " / " << c.filter.since;
    }
    // A day alone or a time down to the second is valid. Month 13, hour 24 and an hour without
    // minutes are not. Empty text is invalid here too, although in a filter it means no bound.
    EXPECT_TRUE(ValidSinceDate("2026-12-14"));
    EXPECT_TRUE(ValidSinceDate("2026-12-14T08:30:59"));
    for (const char* bad : {"", "2026-13-01", "2026-12-14T24:00", "14.12.2026", "2026-12-14T08", "yesterday"})
        EXPECT_FALSE(ValidSinceDate(bad)) << bad;
}

// Four processes with a store each and two threads sharing one store write 100 rows apiece, 600 in
// all. The children start before the parent opens its store, so opening a new file is contested as
// well as appending to it.
TEST(Records, SeveralProcessesAndThreadsWritingAtOnceLoseNoRow) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string path = (dir / "records.sqlite").string();
    constexpr int kProcesses = 4, kThreads = 2, kRows = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The forks come before the shared store is opened and before any thread starts: an SQLite
        // connection must not be carried into a child, and a fork copies only the calling thread.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RecordStore own(path);
            bool ok = own.Open();
            // The loop ends at the first failure, so the error printed below is the one that
            // stopped it.
            for (int n = 0; ok && n < kRows; ++n) ok = own.Append(Row("P" + std::to_string(p), "", n));
            if (!ok) std::fprintf(stderr, "process %d: %s\n", p, own.Error().c_str());
            // _exit leaves at once, without running the destructors of this frame, TempFolder's
            // among them, or going on with the remaining tests in the child.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    RecordStore shared(path);
    ASSERT_TRUE(shared.Open()) << shared.Error();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Each thread gets its own copy of t, since the loop changes the variable while threads start.
    // Everything else is captured by reference and lives until the joins below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRows; ++n)
                if (!shared.Append(Row("T" + std::to_string(t), "", n))) ++failures;
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Both conditions count: a child killed by a signal has no exit status worth reading.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0) << shared.Error();

    std::vector<ProductionRecord> rows;
    ASSERT_TRUE(shared.Read({}, rows));
    std::set<std::string> seen;
    // Serial and error together name one append, such as "P2/writer 57". The row count shows a
    // lost row; the size of the set shows a row stored twice, even where one loss and one
    // duplicate would leave the count right.
    for (const auto& r : rows) seen.insert(r.serial + "/" + r.error);
    EXPECT_EQ(rows.size(), static_cast<size_t>((kProcesses + kThreads) * kRows));
    EXPECT_EQ(seen.size(), rows.size()) << "a row written twice";
}

TEST(Records, ALockedDatabaseIsAClearErrorAndTheRowCanBeWrittenLater) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string path = (dir / "records.sqlite").string();
    // The second argument is the busy time-out in milliseconds, kept short because the append
    // below has to wait it out.
    RecordStore store(path, 200);
    ASSERT_TRUE(store.Open());
    ASSERT_TRUE(store.Append(Row("A", "", 1)));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // A plain SQLite connection takes the write lock and holds it until COMMIT, as another program
    // in the middle of a write would.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(store.Append(Row("A", "", 2)));
    EXPECT_NE(store.Error().find("locked"), std::string::npos) << store.Error();
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_TRUE(store.Append(Row("A", "", 3))) << store.Error();
    // Rows 1 and 3 are there. The refused row 2 was neither kept for later nor written once the
    // lock was gone.
    EXPECT_EQ(CountRows(path), 2);
}

TEST(Records, AFileThatIsNoDatabaseIsRefusedAndLeftAlone) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string path = (dir / "records.sqlite").string();
    const std::string junk(4096, 'j');
    // The temporary stream is destroyed at the end of this statement, so the junk is on disk
    // before the store looks at it.
    std::ofstream(path, std::ios::binary) << junk;
    RecordStore store(path);
    EXPECT_FALSE(store.Open());
    EXPECT_NE(store.Error().find("not a database"), std::string::npos) << store.Error();
    // A store whose Open failed must refuse rows too; otherwise an append could still reach the
    // foreign file.
    EXPECT_FALSE(store.Append(Row("A", "", 1)));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named kept.
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, junk);
}

// A FIFO or a device named as the record (in the settings, say) is refused
// at once, by writers and readers: SQLite would wait on it for ever.
TEST(Records, AFifoOrADeviceIsRefusedWithoutWaiting) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string fifo = (dir / "records.sqlite").string();
    // Nothing opens the other end of the FIFO, so a plain open for reading would block. A store
    // that missed the check would hang this test, not fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        RecordStore writer(path), reader(path);
        EXPECT_FALSE(writer.Open()) << path;
        EXPECT_EQ(writer.Error(), "can't open the record database: it is not a regular file");
        EXPECT_FALSE(reader.OpenForReading()) << path;
        EXPECT_EQ(reader.Error(), "can't open the record database: it is not a regular file");
    }
}

// A disk that fills up while rows are written: every row that was reported
// written is there, the failing one is not there in part, and the database
// stays sound. The file size limit of a child process stands in for the disk.
TEST(Records, AFullDiskKeepsEveryWrittenRowAndNoHalfRow) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string path = (dir / "records.sqlite").string();
    {
        // The block closes this store before the fork, so the child inherits no SQLite connection,
        // and the five rows are committed before space runs short.
        RecordStore store(path);
        ASSERT_TRUE(store.Open());
        for (int n = 0; n < 5; ++n) ASSERT_TRUE(store.Append(Row("before", "", n)));
    }
    // The child sends its count and its last error through this pipe, since its variables are not
    // visible to the parent.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // By default, passing the file size limit kills the process with SIGXFSZ. With the signal
        // ignored, the write fails with an error instead, which SQLite can report.
        std::signal(SIGXFSZ, SIG_IGN);
        RecordStore store(path);
        int written = 0;
        if (store.Open()) {
            // The limit is set after Open, so the first write to meet it is an append. It holds
            // for each file the process writes, the -wal file included, and ends with the child.
            rlimit limit{256 * 1024, 256 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
            ProductionRecord big = Row("full", "", 0);
            // With 8000 bytes a row, a file of 262144 bytes has room for about 32 of them, so the
            // limit is met long before the loop's 1000.
            big.file = std::string(8000, 'f');
            while (written < 1000 && store.Append(big)) ++written;
        }
        const std::string report = std::to_string(written) + "\n" + store.Error();
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    // The parent must close its own copy of the writing end, or the read loop would never see the
    // end of the pipe.
    close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    // The child is reaped only after the pipe has been emptied; in the other order a child blocked
    // on a full pipe would never exit.
    waitpid(pid, nullptr, 0);
    // stoi stops at the line break after the count and leaves the error text aside.
    const int written = std::stoi(report);
    // Both bounds are needed: with no row written, the sum below would prove nothing, and with
    // 1000 the limit was never met.
    ASSERT_GT(written, 0) << report;
    ASSERT_LT(written, 1000) << "the disk never filled up";
    EXPECT_NE(report.find("can't write the record"), std::string::npos) << report;

    EXPECT_EQ(IntegrityCheck(path), "ok");
    // Exactly the appends that returned true are there: five from before and those the child
    // counted.
    EXPECT_EQ(CountRows(path), 5 + written);
    // The limit is gone, so the same file must take rows again without any repair.
    RecordStore again(path);
    ASSERT_TRUE(again.Open()) << again.Error();
    EXPECT_TRUE(again.Append(Row("after", "", 0))) << again.Error();
    EXPECT_EQ(CountRows(path), 6 + written);
}

// Past the busy time-out the message names the lock and the wait, not what a
// rollback after it said, whichever step met the other program.
TEST(Records, ALockedDatabaseSaysSoAndHowLongItWaited) {
    testsupport::TempFolder dir("veloxa-rec-");
    // The time-out is given in milliseconds and reported in seconds without trailing zeros: 200
    // becomes "0.2", 250 "0.25" and 1000 "1".
    struct Case {
        const char* holder;
        bool wal;         // the file is a record already; else a new rollback-journal file
        const char* hold; // what the other program keeps open
        int timeoutMs;
        const char* waited;
    } cases[] = {
        {"a writer of a record (our BEGIN IMMEDIATE)", true, "BEGIN IMMEDIATE", 200, "0.2"},
        {"a writer of a new file (our first read)", false, "BEGIN EXCLUSIVE", 250, "0.25"},
        {"a reader of a new file (our switch to WAL)", false, "BEGIN; SELECT count(*) FROM sqlite_master", 1000, "1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = (dir / ("records" + std::to_string(n++) + ".sqlite")).string();
        if (c.wal) {
            RecordStore first(path);
            ASSERT_TRUE(first.Open()) << first.Error();
            ASSERT_TRUE(first.Append(Row("A", "", 1)));
        } else {
            // Setting the user version makes SQLite write a header page, so the file is a real
            // database without tables, still with a rollback journal.
            RawExec(path, "PRAGMA user_version = 1"); // a database with nothing in it yet
        }
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        // A plain BEGIN takes no lock by itself. In the third case the SELECT takes a shared lock,
        // and the open transaction keeps it after the last row was read.
        ASSERT_EQ(sqlite3_exec(other, c.hold, nullptr, nullptr, nullptr), SQLITE_OK) << c.holder;

        RecordStore store(path, c.timeoutMs);
        EXPECT_FALSE(store.Open()) << c.holder;
        EXPECT_EQ(store.Error(),
                  std::string("the record database is locked by another program (waited ") + c.waited + " s)")
            << c.holder;
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        // The same store object is used again: a failed Open must leave it able to open once the
        // lock is released.
        EXPECT_TRUE(store.Open()) << c.holder << ": " << store.Error();
    }

    // This is the file of the first case, a finished record by now. The store opens before the
    // lock is taken, so here the append meets it, not the opening.
    const std::string path = (dir / "records0.sqlite").string();
    RecordStore store(path, 200);
    ASSERT_TRUE(store.Open()) << store.Error();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(store.Append(Row("A", "", 2)));
    EXPECT_EQ(store.Error(), "the record database is locked by another program (waited 0.2 s)");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

// A file of another program is refused by writers and readers alike, and a
// refusal leaves it as it was.
TEST(Records, ADatabaseOfAnotherLayoutIsRefusedAndLeftAlone) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string foreign = "not a production record of this tool (the table records has another layout)";
    // A table t with all the right columns lets the view below show the same columns as a record,
    // so only its being a view can give it away.
    const std::string layout = std::string("CREATE TABLE t(") + kOurColumns + ");";
    // One field serves as expected text and expected result: an empty error means that the store
    // must accept the file. Where no table records exists, the writer names the foreign object and
    // the reader the missing table. Names match in any case, and an extra column does no harm.
    struct Case {
        const char* name;
        std::string sql;              // empty: a file of junk
        std::string writing, reading; // the errors; empty: accepted
    } cases[] = {
        {"other columns", "CREATE TABLE records(a, b)", foreign, foreign},
        {"other columns among other tables", "CREATE TABLE parts(x); CREATE TABLE records(a, b)", foreign, foreign},
        {"one column missing",
         "CREATE TABLE records(id INTEGER PRIMARY KEY, time, station, port, operation, hwKey, processor, serial,"
         " markBefore, markAfter, sha256, file, result, error)",
         foreign, foreign},
        {"a view with our columns", layout + "CREATE VIEW records AS SELECT * FROM t", foreign, foreign},
        {"no table records", "CREATE TABLE parts(x)", "not a production record of this tool (it holds the table parts)",
         "not a production record of this tool (it has no table records)"},
        {"our columns in capitals and one more",
         "CREATE TABLE RECORDS(ID INTEGER PRIMARY KEY, TIME, STATION, PORT, OPERATION, HWKEY, PROCESSOR, SERIAL,"
         " MARKBEFORE, MARKAFTER, SHA256, FILE, RESULT, ERROR, SECONDS, extra)",
         "", ""},
        {"junk", "", "not a production record of this tool (file is not a database)",
         "not a production record of this tool (file is not a database)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = (dir / ("records" + std::to_string(n++) + ".sqlite")).string();
        if (c.sql.empty()) std::ofstream(path, std::ios::binary) << std::string(4096, 'j');
        else RawExec(path, c.sql);
        const std::string before = Bytes(path);

        // The reader goes first, because a writer that accepts the file may change it. The bytes
        // are compared after both, so a change by either shows up.
        RecordStore reader(path);
        EXPECT_EQ(reader.OpenForReading(), c.reading.empty()) << c.name;
        EXPECT_EQ(reader.Error(), c.reading) << c.name;
        RecordStore writer(path);
        EXPECT_EQ(writer.Open(), c.writing.empty()) << c.name;
        EXPECT_EQ(writer.Error(), c.writing) << c.name;
        if (!c.writing.empty()) {
            EXPECT_FALSE(writer.Append(Row("A", "", 1))) << c.name;
            // The comparison is made inside EXPECT_TRUE so that a failure doesn't print both
            // binary files.
            EXPECT_TRUE(Bytes(path) == before) << c.name << ": the file was changed";
        } else {
            EXPECT_TRUE(writer.Append(Row("A", "", 1))) << c.name << ": " << writer.Error();
        }
    }
}

// Another program's database is neither used nor changed, whatever it holds
// beside or instead of a record: no table or index added, no switch to WAL,
// no file left beside it. A file with nothing in it yet is a new record, and
// a record as this tool has always written it takes rows as before.
TEST(Records, ADatabaseHoldingAnotherProgramsObjectsIsRefusedAndLeftAlone) {
    testsupport::TempFolder dir("veloxa-rec-");
    // The table and its two indexes, records_serial and records_time, are accepted as the tool's
    // own; by_station, an index on the same table, is not.
    const std::string ours = std::string("CREATE TABLE records(") + kOurColumns +
                             ");"
                             "CREATE INDEX records_serial ON records(serial);"
                             "CREATE INDEX records_time ON records(time);";
    const std::string holds = "not a production record of this tool (it holds the ";
    const std::string noTable = "not a production record of this tool (it has no table records)";
    const std::string customers = "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);"
                                  "INSERT INTO customers(name) VALUES ('Hartl'), ('Moser');";
    // The reader looks for the table records first and reports other objects only when that table
    // is there. The user version is no object, so 7 doesn't matter. ANALYZE adds a table whose
    // name starts with sqlite_, a prefix reserved for SQLite, and that isn't held against the
    // file.
    struct Case {
        const char* name;
        bool wal;                     // made in WAL mode
        std::string sql;              // empty: a file of 0 bytes
        std::string writing, reading; // the errors; empty: accepted
    } cases[] = {
        {"a table of another program", false, customers, holds + "table customers)", noTable},
        {"the same in WAL mode", true, customers, holds + "table customers)", noTable},
        {"a view of another program", false, "CREATE VIEW totals AS SELECT 1 AS n", holds + "view totals)", noTable},
        {"a table of another program in our record", false, ours + customers, holds + "table customers)",
         holds + "table customers)"},
        {"our table beside another program's", false, customers + "CREATE TABLE records(" + kOurColumns + ")",
         holds + "table customers)", holds + "table customers)"},
        {"a trigger on our table", true,
         ours + "CREATE TRIGGER stamp AFTER INSERT ON records BEGIN"
                " UPDATE records SET station = 'elsewhere' WHERE id = new.id; END",
         holds + "trigger stamp)", holds + "trigger stamp)"},
        {"an index of another program on our table", false, ours + "CREATE INDEX by_station ON records(station)",
         holds + "index by_station)", holds + "index by_station)"},
        {"an empty file", false, "", "", ""},
        {"a database with nothing in it", false, "PRAGMA user_version = 7", "", ""},
        {"our record, with SQLite's own statistics", true,
         ours + "INSERT INTO records VALUES (1, '2026-12-10T10:00:00', 'line-1', 'COM3', 'verify', 4112,"
                " 'ATMega328', 'A1', 'none', 'none', '', '/fw/a.hex', 'ok', '', 2.5); ANALYZE",
         "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = (dir / ("records" + std::to_string(n++) + ".sqlite")).string();
        if (c.sql.empty()) std::ofstream(path, std::ios::binary).flush();
        else RawExec(path, (c.wal ? "PRAGMA journal_mode = WAL;" : "") + c.sql);
        ASSERT_TRUE(std::filesystem::exists(path)) << c.name;
        // Only the case with statistics brings a row of its own; the rows put into customers don't
        // match this text.
        const int rowsBefore = c.sql.find("INSERT INTO records") != std::string::npos ? 1 : 0;
        const std::string before = Bytes(path);

        if (c.writing.empty()) {
            RecordStore writer(path);
            EXPECT_TRUE(writer.Open()) << c.name << ": " << writer.Error();
            EXPECT_TRUE(writer.Append(Row("A", "", 1))) << c.name << ": " << writer.Error();
            RecordStore reader(path);
            std::vector<ProductionRecord> rows;
            EXPECT_TRUE(reader.OpenForReading() && reader.Read({}, rows)) << c.name << ": " << reader.Error();
            // The row that was there before must survive, so that case ends with 2 rows and the
            // two empty files with 1.
            EXPECT_EQ(rows.size(), static_cast<size_t>(rowsBefore + 1)) << c.name;
            continue;
        }
        // Called after the block of each store has ended. SQLite removes -wal and -shm when the
        // last connection closes properly, so a file still there was left behind by the refusal.
        // RawExec closed its own connection earlier, so even the WAL cases start without such
        // files.
        const auto leftAlone = [&](const char* by) {
            EXPECT_TRUE(Bytes(path) == before) << c.name << ": the file was changed by the " << by;
            for (const char* beside : {"-wal", "-shm", "-journal"})
                EXPECT_FALSE(std::filesystem::exists(path + beside)) << c.name << ": the " << by << " left " << beside;
        };
        {
            RecordStore reader(path);
            EXPECT_FALSE(reader.OpenForReading()) << c.name;
            EXPECT_EQ(reader.Error(), c.reading) << c.name;
            std::vector<ProductionRecord> rows;
            // A refused reader must not hand out rows from a later Read either.
            EXPECT_FALSE(reader.Read({}, rows)) << c.name;
        }
        leftAlone("reader");
        {
            RecordStore writer(path);
            EXPECT_FALSE(writer.Open()) << c.name;
            EXPECT_EQ(writer.Error(), c.writing) << c.name;
            EXPECT_FALSE(writer.Append(Row("A", "", 1))) << c.name;
        }
        leftAlone("writer");
    }
}

// Pages past the header overwritten: SQLite opens the file and reads its
// schema without a word, so only the check at opening stops it.
TEST(Records, ADamagedDatabaseIsRefusedAtOpening) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string intact = (dir / "intact.sqlite").string(), damaged = (dir / "damaged.sqlite").string();
    {
        RecordStore store(intact);
        ASSERT_TRUE(store.Open());
        // 200 rows with 200 bytes of padding each spread the table over enough pages for one in
        // the middle to be well away from the header.
        for (int n = 0; n < 200; ++n) {
            ProductionRecord r = Row("S" + std::to_string(n), "", n);
            r.file = std::string(200, 'f');
            ASSERT_TRUE(store.Append(r));
        }
    }
    // The store is closed by now, which moves the pages from the -wal file into the main file, so
    // these bytes are the whole database.
    std::string bytes = Bytes(intact);
    constexpr size_t kPage = 4096;
    ASSERT_EQ(bytes.size() % kPage, 0u);
    const size_t pages = bytes.size() / kPage;
    ASSERT_GE(pages, 10u);
    std::mt19937 random(11);
    // Overwrites exactly one page. With 40 pages, pages / 2 is 20, so bytes 81920 to 86015 change.
    // SQLite counts pages from 1 and calls this one page 21, hence the + 1 in the check of the
    // message.
    for (size_t i = pages / 2 * kPage; i < (pages / 2 + 1) * kPage; ++i) bytes[i] = static_cast<char>(random());
    std::ofstream(damaged, std::ios::binary) << bytes;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(damaged.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // The intact file goes through the same calls and must open, which shows that the refusal
    // comes from the damage and not from the way the test builds its files.
    for (const std::string& path : {intact, damaged}) {
        const std::string before = Bytes(path);
        for (const bool reading : {false, true}) {
            RecordStore store(path);
            const bool opened = reading ? store.OpenForReading() : store.Open();
            const std::string what = path + (reading ? " for reading" : " for writing");
            if (path == intact) {
                EXPECT_TRUE(opened) << what << ": " << store.Error();
                continue;
            }
            EXPECT_FALSE(opened) << what;
            // SQLite's first line of quick_check, which names the page.
            const std::string error = store.Error();
            // rfind with position 0 can match only at the start, so this asks whether the error
            // begins with the text.
            EXPECT_EQ(error.rfind("the record database is damaged (", 0), 0u) << what << ": " << error;
            // Lower case lets both "Page" and "page" pass, and the colon keeps page 21 from
            // matching page 210.
            EXPECT_NE(Lower(error).find("page " + std::to_string(pages / 2 + 1) + ":"), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            std::vector<ProductionRecord> rows;
            EXPECT_FALSE(store.Read({}, rows)) << what;
            EXPECT_FALSE(store.Append(Row("A", "", 1))) << what;
            EXPECT_TRUE(Bytes(path) == before) << what << ": the file was changed";
        }
    }
}

// Reading takes the file as it finds it: no WAL, no indexes, no journal.
TEST(Records, ReadingLeavesTheFileAsItWasAndCreatesNone) {
    testsupport::TempFolder dir("veloxa-rec-");
    const std::string path = (dir / "records.sqlite").string();
    // The table has neither the indexes nor the WAL mode of a written record, so any of them added
    // while reading would change the bytes. The value 4112 is 0x1010 in decimal.
    RawExec(path, std::string("CREATE TABLE records(") + kOurColumns +
                      ");"
                      "INSERT INTO records VALUES (7, '2026-12-10T10:00:00', 'line-1', 'COM3', 'verify', 4112,"
                      " 'ATMega328', 'A1', 'none', 'none', '', '/fw/a.hex', 'ok', '', 2.5)");
    const std::string before = Bytes(path);

    RecordStore store(path);
    ASSERT_TRUE(store.OpenForReading()) << store.Error();
    std::vector<ProductionRecord> rows;
    ASSERT_TRUE(store.Read({"A1", ""}, rows)) << store.Error();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 7);
    EXPECT_EQ(rows[0].operation, "verify");
    // A store opened for reading refuses rows although the file itself could be written.
    EXPECT_FALSE(store.Append(Row("A1", "", 1)));
    EXPECT_TRUE(Bytes(path) == before) << "the file was changed";
    // Checked while the reader is still open, so even a file that exists only as long as the
    // connection would be found.
    EXPECT_EQ(Entries(dir.path), std::vector<std::string>{"records.sqlite"});

    // A store opened for reading can still be opened for writing.
    ASSERT_TRUE(store.Open()) << store.Error();
    EXPECT_TRUE(store.Append(Row("A1", "", 2))) << store.Error();
    // The row inserted by hand and the one appended after Open; the append refused earlier is not
    // among them.
    EXPECT_EQ(CountRows(path), 2);

    const std::string missing = (dir / "sub" / "missing.sqlite").string();
    // The folder exists and only the file is missing, so the error is about the file, and an empty
    // folder afterwards shows that the attempt created nothing.
    std::filesystem::create_directory(dir / "sub");
    RecordStore absent(missing);
    EXPECT_FALSE(absent.OpenForReading());
    EXPECT_EQ(absent.Error(), "can't open the record database: unable to open database file");
    EXPECT_FALSE(absent.Read({}, rows));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
}

// A record on media nobody can write to: SQLite cannot make the -shm a WAL
// database needs there. The name holds what an SQLite URI must escape.
class ReadOnlyMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // A small tmpfs is mounted over the temporary folder, so it can later be made read-only
        // without touching any other file system. Mounting needs privileges: without them the test
        // is skipped, while another error fails it.
        if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=1m") != 0) {
            if (errno == EPERM || errno == EACCES) GTEST_SKIP() << "mount is not permitted: " << std::strerror(errno);
            FAIL() << "mount: " << std::strerror(errno);
        }
        mounted = true;
    }
    // Runs after a skip or a failed SetUp too, hence the flag. The unmount comes before the
    // fixture, and dir with it, is destroyed. It needs the stores closed, which they are, being
    // local to the test body.
    void TearDown() override {
        if (mounted) {
            EXPECT_EQ(::umount(dir.path.c_str()), 0) << std::strerror(errno);
        }
    }
    void MakeReadOnly() {
        // The kernel refuses this remount while a file there is open for writing, so every writing
        // store must be closed first.
        ASSERT_EQ(::mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }

    testsupport::TempFolder dir{"veloxa-rec-"};
    bool mounted = false;
};

TEST_F(ReadOnlyMedia, ARecordThereCanBeReadButNotWritten) {
    // In a URI, ? starts the query, # the fragment, and %41 reads as A; unescaped, each would lead
    // to another file name. The last two bytes before the dot are one letter in UTF-8.
    const std::string path = (dir / "line 3 ?#%41 \xc3\xa4.sqlite").string();
    {
        RecordStore store(path);
        ASSERT_TRUE(store.Open()) << store.Error();
        // The serials are A, B, A in this order, which gives the B in rows[1] and the two rows for
        // the filter "A" below.
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(store.Append(Row(n == 1 ? "B" : "A", "", n)));
    }
    // The ASSERT in MakeReadOnly only leaves that method; this wrapper stops the test as well, so
    // the checks below never run on a file system that can still be written.
    ASSERT_NO_FATAL_FAILURE(MakeReadOnly());

    RecordStore reader(path);
    ASSERT_TRUE(reader.OpenForReading()) << reader.Error();
    std::vector<ProductionRecord> rows;
    ASSERT_TRUE(reader.Read({}, rows)) << reader.Error();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].serial, "B");
    EXPECT_EQ(rows[2].error, "writer 2");
    rows.clear();
    ASSERT_TRUE(reader.Read({"A", ""}, rows)) << reader.Error();
    EXPECT_EQ(rows.size(), 2u);

    // The reader is still open on the same file; the writer must fail for the read-only media
    // alone and say so, not report a lock.
    RecordStore writer(path);
    EXPECT_FALSE(writer.Open());
    EXPECT_EQ(writer.Error(),
              "can't use the record database: it can't be written here (read-only file or file system)");
    EXPECT_FALSE(writer.Append(Row("A", "", 4)));
}
