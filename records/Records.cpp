#include "records/Records.h"

#include "platform/Platform.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// Every schema object of this tool, and how Open makes it when missing. A
// database holding any other object (SQLite's own sqlite_* ones aside) is
// another program's: it is refused and left as it is.
struct OwnObject {
    const char* type; // as sqlite_master names it
    const char* name;
    const char* create;
    bool line = false; // made only once the line record is set
};
const OwnObject kOwnObjects[] = {
    {"table", "records",
     "CREATE TABLE IF NOT EXISTS records ("
     " id INTEGER PRIMARY KEY,"
     " time TEXT NOT NULL,"
     " station TEXT NOT NULL,"
     " port TEXT NOT NULL,"
     " operation TEXT NOT NULL,"
     " hwKey INTEGER,"
     " processor TEXT NOT NULL,"
     " serial TEXT NOT NULL,"
     " markBefore TEXT NOT NULL,"
     " markAfter TEXT NOT NULL,"
     " sha256 TEXT NOT NULL,"
     " file TEXT NOT NULL,"
     " result TEXT NOT NULL,"
     " error TEXT NOT NULL,"
     " seconds REAL NOT NULL)"},
    {"index", "records_serial", "CREATE INDEX IF NOT EXISTS records_serial ON records(serial)"},
    {"index", "records_time", "CREATE INDEX IF NOT EXISTS records_time ON records(time)"},
    // The line record: this record's instance and the sender's notes, and
    // every row's place in the queue (queued in the row's own transaction).
    {"table", "line_meta", "CREATE TABLE IF NOT EXISTS line_meta (key TEXT PRIMARY KEY, value TEXT)", true},
    {"table", "line_outbox",
     "CREATE TABLE IF NOT EXISTS line_outbox ("
     " record INTEGER PRIMARY KEY,"
     " utcOffset INTEGER,"
     " state INTEGER NOT NULL DEFAULT 0,"
     " queued TEXT)",
     true},
    {"index", "line_outbox_state", "CREATE INDEX IF NOT EXISTS line_outbox_state ON line_outbox(state)", true},
};

// Every column of the table records that Append writes and Read reads.
const char* const kColumns[] = {"id",     "time",      "station", "port",       "operation",
                                "hwKey",  "processor", "serial",  "markBefore", "markAfter",
                                "sha256", "file",      "result",  "error",      "seconds"};

std::string LocalTimeText(int64_t seconds) {
    const auto t = platform::LocalCalendar(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// The value of `key` in the [BOOTLOADER] section of an ini file, as the
// window's settings write it; empty when absent.
std::string SettingsEntry(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inSection = line == "[BOOTLOADER]";
            continue;
        }
        if (!inSection || line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

std::string Column(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// A row of a SELECT whose first 15 columns are kColumns, in that order.
ProductionRecord RowAt(sqlite3_stmt* s) {
    ProductionRecord r;
    r.id = sqlite3_column_int64(s, 0);
    r.time = Column(s, 1);
    r.station = Column(s, 2);
    r.port = Column(s, 3);
    r.operation = Column(s, 4);
    r.hwKey = sqlite3_column_type(s, 5) == SQLITE_NULL ? -1 : sqlite3_column_int(s, 5);
    r.processor = Column(s, 6);
    r.serial = Column(s, 7);
    r.markBefore = Column(s, 8);
    r.markAfter = Column(s, 9);
    r.sha256 = Column(s, 10);
    r.file = Column(s, 11);
    r.result = Column(s, 12);
    r.error = Column(s, 13);
    r.seconds = sqlite3_column_double(s, 14);
    return r;
}

const char* const kForeign = "not a production record of this tool";

std::string Lower(std::string t) {
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

// `path` as an SQLite URI that opens it as a file nobody changes: no locks,
// no -shm or -wal to create.
std::string ImmutableUri(const std::string& path) {
    // An empty authority keeps a leading "//" (a network path) in the path.
    std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != 0 && std::strchr("-._~/:\\", c) != nullptr);
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    return uri + "?immutable=1";
}

// Processes that open a new file at once each read it and then want it for
// themselves to make it WAL. SQLite answers that at once with BUSY instead of
// waiting (they would wait for each other), or with a failed stat of the
// journal another one has just removed. Both pass once one has switched it,
// so they are tried again until the busy time-out.
bool TryAgain(int code, std::chrono::steady_clock::time_point end) {
    if (((code & 0xff) != SQLITE_BUSY && code != SQLITE_IOERR_FSTAT) || std::chrono::steady_clock::now() >= end)
        return false;
    sqlite3_sleep(2);
    return true;
}

bool Digits(const std::string& t, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A new record instance: a random UUID, version 4.
std::string NewInstance() {
    std::random_device device;
    std::mt19937_64 mix(device() ^ (static_cast<uint64_t>(device()) << 32) ^
                        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((device() ^ mix()) & 0xff);
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    std::string t;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) t += '-';
        std::snprintf(hex, sizeof hex, "%02x", b[i]);
        t += hex;
    }
    return t;
}

} // namespace

// The instant a local "YYYY-MM-DDTHH:MM:SS" stands for, and its fields as
// mktime gave them back.
static bool LocalInstant(const std::string& t, std::tm& fields, std::time_t& instant) {
    if (t.size() < 19 || !ValidSinceDate(t.substr(0, 19))) return false;
    fields = std::tm{};
    fields.tm_year = std::stoi(t.substr(0, 4)) - 1900;
    fields.tm_mon = std::stoi(t.substr(5, 2)) - 1;
    fields.tm_mday = std::stoi(t.substr(8, 2));
    fields.tm_hour = std::stoi(t.substr(11, 2));
    fields.tm_min = std::stoi(t.substr(14, 2));
    fields.tm_sec = std::stoi(t.substr(17, 2));
    fields.tm_isdst = -1;
    instant = std::mktime(&fields);
    return instant != static_cast<std::time_t>(-1);
}

bool LocalTimeSeconds(const std::string& localTime, int64_t& seconds) {
    std::tm fields;
    std::time_t instant;
    if (!LocalInstant(localTime, fields, instant)) return false;
    seconds = static_cast<int64_t>(instant);
    return true;
}

bool LocalUtcOffsetMinutes(const std::string& t, int& minutes) {
    std::tm fields;
    std::time_t utc;
    if (!LocalInstant(t, fields, utc)) return false;
    // mktime moves a time that a clock change skipped; the fields it gave back
    // are the local time it stands for.
    const int64_t local = DaysFromCivil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday) * 86400 +
                          fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
    minutes = static_cast<int>((local - static_cast<int64_t>(utc)) / 60);
    return true;
}

const char* StoredName(RecordOperation operation) {
    switch (operation) {
    case RecordOperation::Info: return "info";
    case RecordOperation::Upload: return "upload";
    case RecordOperation::Verify: return "verify";
    case RecordOperation::Download: return "download";
    case RecordOperation::ReadEe: return "ee-read";
    case RecordOperation::WriteEe: return "ee-write";
    case RecordOperation::LoadByte: return "ld";
    case RecordOperation::StoreByte: return "st";
    }
    return "?";
}

bool ValidSinceDate(const std::string& t) {
    if (!(t.size() == 10 || t.size() == 16 || t.size() == 19)) return false;
    if (!Digits(t, 0, 4) || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' || !Digits(t, 8, 2)) return false;
    const int month = std::stoi(t.substr(5, 2)), day = std::stoi(t.substr(8, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (t.size() == 10) return true;
    if ((t[10] != 'T' && t[10] != ' ') || !Digits(t, 11, 2) || t[13] != ':' || !Digits(t, 14, 2)) return false;
    if (std::stoi(t.substr(11, 2)) > 23 || std::stoi(t.substr(14, 2)) > 59) return false;
    return t.size() == 16 || (t[16] == ':' && Digits(t, 17, 2) && std::stoi(t.substr(17, 2)) <= 59);
}

std::string SettingsFileEntry(const std::string& key) {
    return SettingsEntry(platform::VeloxaHome() / "Veloxa_v2.0.ini", key);
}

std::string DefaultRecordsPath() {
    const std::filesystem::path home = platform::VeloxaHome();
    const std::string named = SettingsEntry(home / "Veloxa_v2.0.ini", "Records");
    if (!named.empty()) return named;
    return platform::Utf8Name(home / "records.sqlite");
}

RecordStore::RecordStore(std::string path, int busyTimeoutMs) : path(std::move(path)), busyTimeoutMs(busyTimeoutMs) {}

RecordStore::~RecordStore() {
    if (db) sqlite3_close(db);
}

std::string RecordStore::Error() const {
    std::lock_guard g(lock);
    return error;
}

// Called right after the failing call: a ROLLBACK after it would replace
// SQLite's message with its own.
bool RecordStore::Fail(const char* what) {
    if (!db) {
        failedWith = SQLITE_NOMEM;
        error = std::string(what) + ": out of memory";
        return false;
    }
    failedWith = sqlite3_extended_errcode(db);
    const std::string message = sqlite3_errmsg(db);
    switch (failedWith & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: {
        char text[96];
        std::snprintf(text, sizeof text, "the record database is locked by another program (waited %g s)",
                      busyTimeoutMs / 1000.0);
        error = text;
        break;
    }
    case SQLITE_NOTADB: error = std::string(kForeign) + " (" + message + ")"; break;
    default: error = std::string(what) + ": " + message;
    }
    return false;
}

void RecordStore::Close() {
    sqlite3_close(db);
    db = nullptr;
    readOnly = false;
}

bool RecordStore::Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool RecordStore::SwitchToWal() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    while (!Exec("PRAGMA journal_mode=WAL"))
        if (!TryAgain(sqlite3_extended_errcode(db), end)) return false;
    return true;
}

// Opens `name` and checks it before anything is written to it.
bool RecordStore::Connect(const std::string& name, int flags) {
    failedWith = 0;
    if (sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
        return Fail("can't open the record database");
    // SQLite falls back to reading a file it may not write; said here, as
    // the first read of a WAL file there fails with a vaguer message.
    if ((flags & SQLITE_OPEN_READWRITE) && sqlite3_db_readonly(db, "main") == 1) {
        error = "can't use the record database: it can't be written here (read-only file or file system)";
        return false;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    return CheckIntegrity();
}

// quick_check reads every page, so a damaged file is refused before a row
// is added to it or read from it.
bool RecordStore::CheckIntegrity() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    int s;
    std::string text;
    do {
        Statement st;
        s = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st.s, nullptr);
        if (s == SQLITE_OK) s = sqlite3_step(st.s);
        if (s == SQLITE_ROW) text = Column(st.s, 0);
    } while (s != SQLITE_ROW && s != SQLITE_DONE && TryAgain(sqlite3_extended_errcode(db), end));
    if (s == SQLITE_DONE || (s == SQLITE_ROW && text == "ok")) return true;
    if (s == SQLITE_ROW) {
        const std::string banner = "*** in database main ***\n";
        if (text.compare(0, banner.size(), banner) == 0) text.erase(0, banner.size());
        error = "the record database is damaged (" + text.substr(0, text.find('\n')) + ")";
        return false;
    }
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT) {
        failedWith = sqlite3_extended_errcode(db);
        error = std::string("the record database is damaged (") + sqlite3_errmsg(db) + ")";
        return false;
    }
    return Fail("can't use the record database");
}

// A database of another program may hold a table of the same name, or
// anything else beside or instead of it.
bool RecordStore::CheckLayout(bool mayBeMissing) {
    Statement kind;
    if (sqlite3_prepare_v2(db, "SELECT type FROM sqlite_master WHERE name = 'records' COLLATE NOCASE", -1, &kind.s,
                           nullptr) != SQLITE_OK)
        return Fail("can't use the record database");
    const int s = sqlite3_step(kind.s);
    if (s == SQLITE_DONE) {
        if (mayBeMissing) return CheckOwnObjectsOnly();
        error = std::string(kForeign) + " (it has no table records)";
        return false;
    }
    if (s != SQLITE_ROW) return Fail("can't use the record database");
    const std::string layout = std::string(kForeign) + " (the table records has another layout)";
    if (Column(kind.s, 0) != "table") {
        error = layout;
        return false;
    }
    Statement info;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(records)", -1, &info.s, nullptr) != SQLITE_OK)
        return Fail("can't use the record database");
    std::vector<std::string> names;
    int r;
    while ((r = sqlite3_step(info.s)) == SQLITE_ROW) names.push_back(Lower(Column(info.s, 1)));
    if (r != SQLITE_DONE) return Fail("can't use the record database");
    for (const char* column : kColumns)
        if (std::find(names.begin(), names.end(), Lower(column)) == names.end()) {
            error = layout;
            return false;
        }
    return CheckOwnObjectsOnly();
}

bool RecordStore::CheckOwnObjectsOnly() {
    // SQLite reserves the prefix sqlite_ in any case for its own objects.
    Statement all;
    if (sqlite3_prepare_v2(db,
                           "SELECT type, name FROM sqlite_master"
                           " WHERE lower(substr(name, 1, 7)) <> 'sqlite_'",
                           -1, &all.s, nullptr) != SQLITE_OK)
        return Fail("can't use the record database");
    int s;
    while ((s = sqlite3_step(all.s)) == SQLITE_ROW) {
        const std::string type = Column(all.s, 0), name = Column(all.s, 1);
        const bool own = std::any_of(std::begin(kOwnObjects), std::end(kOwnObjects),
                                     [&](const OwnObject& o) { return type == o.type && Lower(name) == o.name; });
        if (!own) {
            error = std::string(kForeign) + " (it holds the " + type + " " + name + ")";
            return false;
        }
    }
    if (s != SQLITE_DONE) return Fail("can't use the record database");
    return true;
}

bool RecordStore::CreateTable() {
    // Checked before the switch to WAL, which would change a foreign file.
    if (!CheckLayout(true)) return false;
    // WAL lets the window read while a command line writes; FULL keeps the
    // last rows through a power cut of the PC.
    if (!SwitchToWal() || !Exec("PRAGMA synchronous=FULL")) return Fail("can't use the record database");
    if (!Exec("BEGIN IMMEDIATE")) return Fail("can't use the record database");
    bool ok = true;
    for (const OwnObject& o : kOwnObjects)
        if (!o.line || line) ok = ok && (Exec(o.create) || Fail("can't use the record database"));
    if (ok && line) {
        // Rows written before the line was set, or by a station without it,
        // are sent as well, once: queued here, each a single time.
        Statement meta, backfill;
        const std::string queued = LocalTimeText(platform::NowSeconds());
        ok = sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO line_meta (key, value) VALUES ('instance', ?)", -1, &meta.s,
                                nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db,
                                "INSERT INTO line_outbox (record, utcOffset, state, queued)"
                                " SELECT id, NULL, 0, ? FROM records"
                                " WHERE id NOT IN (SELECT record FROM line_outbox)",
                                -1, &backfill.s, nullptr) == SQLITE_OK;
        if (ok) {
            const std::string instance = NewInstance();
            sqlite3_bind_text(meta.s, 1, instance.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(backfill.s, 1, queued.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(meta.s) == SQLITE_DONE && sqlite3_step(backfill.s) == SQLITE_DONE;
        }
        if (!ok) Fail("can't use the record database");
    }
    ok = ok && CheckLayout(false) && (Exec("COMMIT") || Fail("can't use the record database"));
    if (!ok) Exec("ROLLBACK");
    return ok;
}

bool RecordStore::HasLineTables() {
    Statement st;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'line_outbox'", -1,
                           &st.s, nullptr) != SQLITE_OK)
        return false;
    return sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_int(st.s, 0) > 0;
}

// SQLite would open a FIFO or a device as well, and wait on it for ever.
bool RecordStore::IsFileOrNone() {
    // A device's name, a name too long, or under Wine a FIFO of Linux, which
    // the look below takes for nothing at all.
    if (const std::string problem = platform::WriteTargetProblem(platform::FilePath(path), platform::WriteWay::Itself);
        !problem.empty()) {
        error = "can't open the record database: it " + problem;
        return false;
    }
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(platform::FilePath(path), ec);
    if (!std::filesystem::exists(st) || std::filesystem::is_regular_file(st)) return true;
    error = "can't open the record database: it is not a regular file";
    return false;
}

bool RecordStore::Open() {
    std::lock_guard g(lock);
    if (db && !readOnly) return true;
    if (db) Close(); // opened for reading only: anew, to write
    if (!IsFileOrNone()) return false;
    if (Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) && CreateTable()) return true;
    Close();
    return false;
}

// A connection that may only read makes the -wal and -shm of a WAL file and
// can't remove them again. Without a -wal nobody has the file open, so a look
// at it as a file nobody changes refuses another program's database before
// they are made; anything else is left to the opening proper.
bool RecordStore::ForeignAtFirstSight() {
    std::error_code ec;
    if (std::filesystem::exists(platform::FilePath(path + "-wal"), ec)) return false;
    failedWith = 0;
    bool foreign = false;
    if (sqlite3_open_v2(ImmutableUri(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK)
        foreign = !CheckLayout(false) && failedWith == 0; // refused, not failed
    Close();
    if (!foreign) error.clear();
    return foreign;
}

bool RecordStore::OpenForReading() {
    std::lock_guard g(lock);
    if (db) return true;
    if (!IsFileOrNone() || ForeignAtFirstSight()) return false;
    readOnly = true;
    if (Connect(path, SQLITE_OPEN_READONLY) && CheckLayout(false)) return true;
    const int code = failedWith & 0xff;
    Close();
    // A WAL database on read-only media or in a folder of another user: its
    // -shm can't be made there, so no writer has it open, and it is read
    // without locks.
    if (code != SQLITE_CANTOPEN && code != SQLITE_READONLY) return false;
    readOnly = true;
    if (Connect(ImmutableUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) && CheckLayout(false)) return true;
    Close();
    return false;
}

bool RecordStore::Append(ProductionRecord r) {
    std::lock_guard g(lock);
    if (!db) {
        if (error.empty()) error = "the record database is not open";
        return false;
    }
    if (r.time.empty()) r.time = LocalTimeText(platform::NowSeconds());
    if (r.station.empty()) r.station = platform::HostName();
    Statement st;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO records (time, station, port, operation, hwKey, processor, serial, markBefore,"
                           " markAfter, sha256, file, result, error, seconds)"
                           " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &st.s, nullptr) != SQLITE_OK)
        return Fail("can't write the record");
    const std::string* texts[] = {&r.time, &r.station, &r.port, &r.operation};
    int i = 1;
    for (const std::string* t : texts) sqlite3_bind_text(st.s, i++, t->c_str(), -1, SQLITE_TRANSIENT);
    if (r.hwKey >= 0) sqlite3_bind_int(st.s, i++, r.hwKey);
    else sqlite3_bind_null(st.s, i++);
    const std::string* rest[] = {&r.processor, &r.serial, &r.markBefore, &r.markAfter,
                                 &r.sha256,    &r.file,   &r.result,     &r.error};
    for (const std::string* t : rest) sqlite3_bind_text(st.s, i++, t->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st.s, i++, r.seconds);
    // IMMEDIATE: the write lock is taken (or waited for) up front, so a busy
    // database never fails a transaction halfway.
    if (!Exec("BEGIN IMMEDIATE")) return Fail("can't write the record");
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        Fail("can't write the record");
        Exec("ROLLBACK");
        return false;
    }
    // Once the line's tables exist (made by this station or another on the
    // same record), every row is queued with it: there is no moment between.
    if (HasLineTables()) {
        Statement queue;
        int offset = 0;
        const bool known = LocalUtcOffsetMinutes(r.time, offset);
        const std::string queued = LocalTimeText(platform::NowSeconds());
        if (sqlite3_prepare_v2(db, "INSERT INTO line_outbox (record, utcOffset, state, queued) VALUES (?, ?, 0, ?)", -1,
                               &queue.s, nullptr) != SQLITE_OK) {
            Fail("can't write the record");
            Exec("ROLLBACK");
            return false;
        }
        sqlite3_bind_int64(queue.s, 1, sqlite3_last_insert_rowid(db));
        if (known) sqlite3_bind_int(queue.s, 2, offset);
        else sqlite3_bind_null(queue.s, 2);
        sqlite3_bind_text(queue.s, 3, queued.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(queue.s) != SQLITE_DONE) {
            Fail("can't write the record");
            Exec("ROLLBACK");
            return false;
        }
    }
    if (!Exec("COMMIT")) {
        Fail("can't write the record");
        Exec("ROLLBACK");
        return false;
    }
    return true;
}

bool RecordStore::Read(const RecordFilter& f, std::vector<ProductionRecord>& rows) {
    std::lock_guard g(lock);
    if (!db) {
        if (error.empty()) error = "the record database is not open";
        return false;
    }
    Statement st;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, time, station, port, operation, hwKey, processor, serial, markBefore,"
                           " markAfter, sha256, file, result, error, seconds FROM records"
                           " WHERE (?1 = '' OR serial = ?1) AND (?2 = '' OR time >= ?2) ORDER BY id",
                           -1, &st.s, nullptr) != SQLITE_OK)
        return Fail("can't read the records");
    std::string since = f.since;
    if (since.size() > 10) since[10] = 'T';
    sqlite3_bind_text(st.s, 1, f.serial.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.s, 2, since.c_str(), -1, SQLITE_TRANSIENT);
    int s;
    while ((s = sqlite3_step(st.s)) == SQLITE_ROW) rows.push_back(RowAt(st.s));
    if (s != SQLITE_DONE) return Fail("can't read the records");
    return true;
}

namespace {

// Runs `body` in one write transaction; rolled back when it fails.
template <class Body>
bool InTransaction(sqlite3* db, Body body) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    if (body() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

} // namespace

bool RecordStore::LineWaiting(int limit, std::vector<LineRow>& rows) {
    std::lock_guard g(lock);
    if (!db) {
        if (error.empty()) error = "the record database is not open";
        return false;
    }
    if (!HasLineTables()) return true;
    Statement st;
    if (sqlite3_prepare_v2(db,
                           "SELECT r.id, r.time, r.station, r.port, r.operation, r.hwKey, r.processor, r.serial,"
                           " r.markBefore, r.markAfter, r.sha256, r.file, r.result, r.error, r.seconds, o.utcOffset"
                           " FROM line_outbox o JOIN records r ON r.id = o.record WHERE o.state = 0"
                           " ORDER BY o.record LIMIT ?",
                           -1, &st.s, nullptr) != SQLITE_OK)
        return Fail("can't read the line's queue");
    sqlite3_bind_int(st.s, 1, limit);
    int s;
    while ((s = sqlite3_step(st.s)) == SQLITE_ROW) {
        LineRow l;
        l.row = RowAt(st.s);
        l.hasOffset = sqlite3_column_type(st.s, 15) != SQLITE_NULL;
        l.utcOffsetMinutes = l.hasOffset ? sqlite3_column_int(st.s, 15) : 0;
        rows.push_back(std::move(l));
    }
    if (s != SQLITE_DONE) return Fail("can't read the line's queue");
    return true;
}

bool RecordStore::LineAnswered(const std::vector<std::pair<int64_t, LineState>>& states,
                               const std::vector<std::pair<std::string, std::string>>& notes) {
    std::lock_guard g(lock);
    if (!db) {
        if (error.empty()) error = "the record database is not open";
        return false;
    }
    const bool ok = InTransaction(db, [&] {
        Statement mark, note;
        if (sqlite3_prepare_v2(db, "UPDATE line_outbox SET state = ? WHERE record = ?", -1, &mark.s, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO line_meta (key, value) VALUES (?, ?)", -1, &note.s,
                               nullptr) != SQLITE_OK)
            return false;
        for (const auto& [id, state] : states) {
            sqlite3_reset(mark.s);
            sqlite3_bind_int(mark.s, 1, static_cast<int>(state));
            sqlite3_bind_int64(mark.s, 2, id);
            if (sqlite3_step(mark.s) != SQLITE_DONE) return false;
        }
        for (const auto& [key, value] : notes) {
            sqlite3_reset(note.s);
            sqlite3_bind_text(note.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(note.s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(note.s) != SQLITE_DONE) return false;
        }
        return true;
    });
    return ok || Fail("can't write the line's queue");
}

bool RecordStore::LineStatus(LineCounts& c, bool countDelivered) {
    std::lock_guard g(lock);
    c = LineCounts{};
    if (!db) {
        if (error.empty()) error = "the record database is not open";
        return false;
    }
    if (!HasLineTables()) return true;
    c.tables = true;
    Statement counts, oldest, meta;
    if (sqlite3_prepare_v2(db,
                           // Through the state's index: the sender asks before every batch, and
                           // the delivered rows grow with every unit the station ever made.
                           "SELECT (SELECT count(*) FROM line_outbox WHERE state = 0),"
                           " CASE WHEN ?1 THEN (SELECT count(*) FROM line_outbox WHERE state = 1) ELSE 0 END,"
                           " (SELECT count(*) FROM line_outbox WHERE state = 2)",
                           -1, &counts.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "SELECT r.time FROM line_outbox o JOIN records r ON r.id = o.record"
                           " WHERE o.state = 0 ORDER BY o.record LIMIT 1",
                           -1, &oldest.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT key, value FROM line_meta", -1, &meta.s, nullptr) != SQLITE_OK)
        return Fail("can't read the line's queue");
    sqlite3_bind_int(counts.s, 1, countDelivered ? 1 : 0);
    if (sqlite3_step(counts.s) != SQLITE_ROW) return Fail("can't read the line's queue");
    c.waiting = sqlite3_column_int64(counts.s, 0);
    c.delivered = sqlite3_column_int64(counts.s, 1);
    c.conflicts = sqlite3_column_int64(counts.s, 2);
    int s = sqlite3_step(oldest.s);
    if (s == SQLITE_ROW) c.oldestWaiting = Column(oldest.s, 0);
    else if (s != SQLITE_DONE) return Fail("can't read the line's queue");
    while ((s = sqlite3_step(meta.s)) == SQLITE_ROW) {
        const std::string key = Column(meta.s, 0), value = Column(meta.s, 1);
        if (key == "instance") c.instance = value;
        else if (key == "lastSuccess") c.lastSuccess = value;
        else if (key == "lastError") c.lastError = value;
        else if (key == "lastErrorTime") c.lastErrorTime = value;
    }
    if (s != SQLITE_DONE) return Fail("can't read the line's queue");
    return true;
}
