#pragma once
// The production record: one row per finished operation of the command line
// or the window, in an SQLite database that several processes share.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

// How long a writer waits for another process's transaction before it gives up.
constexpr int RecordsBusyTimeoutMs = 10000;

// What a row is of. Its stored name is what the history, the line's server
// and its page read ("upload" counts a unit made): a name once stored stays.
enum class RecordOperation { Info, Upload, Verify, Download, ReadEe, WriteEe, LoadByte, StoreByte };
const char* StoredName(RecordOperation operation);

struct ProductionRecord {
    int64_t id = 0;      // set when read
    std::string time;    // local "YYYY-MM-DDTHH:MM:SS"; Append fills it when empty
    std::string station; // host name; Append fills it when empty
    std::string port;
    std::string operation; // StoredName of the operation: "upload", "verify", "download", ...
    int hwKey = -1;        // -1: not identified
    std::string processor;
    std::string serial = "none";
    std::string markBefore = "none", markAfter = "none";
    std::string sha256; // of the file written to the unit or read from it
    std::string file;
    std::string result; // "ok", "failed", "different", ...
    std::string error;
    double seconds = 0;
};

// One row waiting for the line record, with the UTC offset it was written
// under (minutes east of UTC); rows queued before the line's tables existed
// have none.
struct LineRow {
    ProductionRecord row;
    bool hasOffset = false;
    int utcOffsetMinutes = 0;
};

// Where a row stands in the line's queue.
enum class LineState : int { Waiting = 0, Delivered = 1, Conflict = 2 };

// What the station's queue holds, for `line status` and the window.
struct LineCounts {
    bool tables = false; // the line's tables exist
    int64_t waiting = 0, delivered = 0, conflicts = 0;
    std::string oldestWaiting; // local time of the oldest waiting row; empty when none waits
    std::string instance, lastSuccess, lastError, lastErrorTime;
};

// Minutes east of UTC that a local time "YYYY-MM-DDTHH:MM:SS" of this
// computer stands for; false when the text is no such time.
bool LocalUtcOffsetMinutes(const std::string& localTime, int& minutes);
// The seconds since 1970 of a local "YYYY-MM-DDTHH:MM:SS"; false when it is none.
bool LocalTimeSeconds(const std::string& localTime, int64_t& seconds);

struct RecordFilter {
    std::string serial; // empty: every unit
    std::string since;  // "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS]", local time; empty: all
};

// True when `text` is a date --since accepts.
bool ValidSinceDate(const std::string& text);

// The value of `key` in the settings file's [BOOTLOADER] section, as the
// window keeps it ($VELOXA_HOME/Veloxa_v2.0.ini); empty when absent.
std::string SettingsFileEntry(const std::string& key);

// The database named by the settings file's Records entry, else
// $VELOXA_HOME/records.sqlite.
std::string DefaultRecordsPath();

class RecordStore {
public:
    explicit RecordStore(std::string path, int busyTimeoutMs = RecordsBusyTimeoutMs);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // With the line record set, Open also makes the line's tables when
    // missing (a new record instance) and queues every row not yet queued.
    void UseLine(bool on) { line = on; }
    // Opens the database, creating it and its table when missing. False with
    // Error() set when it cannot be used (not writable, not a database, not
    // this tool's, damaged, locked).
    bool Open();
    // Opens an existing database for Read only: never creates or changes the
    // file, and works where nothing can be written (read-only media, a folder
    // of another user).
    bool OpenForReading();
    // One row in one transaction: written whole or not at all. Safe from
    // several threads of one process.
    bool Append(ProductionRecord row);
    // Rows in the order they were written.
    bool Read(const RecordFilter& filter, std::vector<ProductionRecord>& rows);

    // The line record's queue. At most `limit` waiting rows, oldest first.
    bool LineWaiting(int limit, std::vector<LineRow>& rows);
    // The server's answer to a batch: each row's new state and the notes
    // (line_meta keys) in one transaction.
    bool LineAnswered(const std::vector<std::pair<int64_t, LineState>>& states,
                      const std::vector<std::pair<std::string, std::string>>& notes);
    // The queue's counts and notes; the delivered rows are counted only when
    // asked, as that takes longer the more units the station has made.
    bool LineStatus(LineCounts& counts, bool countDelivered = true);

    const std::string& Path() const { return path; }
    std::string Error() const;

private:
    bool Fail(const char* what);
    bool IsFileOrNone();
    bool Exec(const char* sql);
    bool SwitchToWal();
    bool Connect(const std::string& name, int flags);
    bool CheckIntegrity();
    bool CheckLayout(bool mayBeMissing);
    bool CheckOwnObjectsOnly();
    bool ForeignAtFirstSight();
    bool CreateTable();
    bool HasLineTables();
    void Close();

    std::string path;
    int busyTimeoutMs;
    sqlite3* db = nullptr;
    bool readOnly = false;
    bool line = false;
    int failedWith = 0; // SQLite's extended code of the last failure
    mutable std::mutex lock;
    std::string error;
};
