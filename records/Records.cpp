#include "records/Records.h"

#include "platform/Platform.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

const char* const kSchema =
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
    " seconds REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_serial ON records(serial);"
    "CREATE INDEX IF NOT EXISTS records_time ON records(time);";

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

bool Digits(const std::string& t, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    return true;
}

} // namespace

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

bool RecordStore::Fail(const char* what) {
    error = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    return false;
}

bool RecordStore::Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Processes that open a new file at once each read it and then want it for
// themselves to make it WAL. SQLite answers that at once with BUSY instead of
// waiting (they would wait for each other), or with a failed stat of the
// journal another one has just removed. Both pass once one has switched it.
bool RecordStore::SwitchToWal() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    for (;;) {
        if (Exec("PRAGMA journal_mode=WAL")) return true;
        const int code = sqlite3_extended_errcode(db);
        if (((code & 0xff) != SQLITE_BUSY && code != SQLITE_IOERR_FSTAT) || std::chrono::steady_clock::now() >= end)
            return false;
        sqlite3_sleep(2);
    }
}

bool RecordStore::Open() {
    std::lock_guard g(lock);
    if (db) return true;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        Fail("can't open the record database");
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // WAL lets the window read while a command line writes; FULL keeps the
    // last rows through a power cut of the PC.
    bool ok = SwitchToWal() && Exec("PRAGMA synchronous=FULL");
    if (ok) {
        ok = Exec("BEGIN IMMEDIATE");
        ok = ok && Exec(kSchema);
        ok = ok ? Exec("COMMIT") : (Exec("ROLLBACK"), false);
    }
    if (!ok) {
        Fail("can't use the record database");
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    return true;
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
    while ((s = sqlite3_step(st.s)) == SQLITE_ROW) {
        ProductionRecord r;
        r.id = sqlite3_column_int64(st.s, 0);
        r.time = Column(st.s, 1);
        r.station = Column(st.s, 2);
        r.port = Column(st.s, 3);
        r.operation = Column(st.s, 4);
        r.hwKey = sqlite3_column_type(st.s, 5) == SQLITE_NULL ? -1 : sqlite3_column_int(st.s, 5);
        r.processor = Column(st.s, 6);
        r.serial = Column(st.s, 7);
        r.markBefore = Column(st.s, 8);
        r.markAfter = Column(st.s, 9);
        r.sha256 = Column(st.s, 10);
        r.file = Column(st.s, 11);
        r.result = Column(st.s, 12);
        r.error = Column(st.s, 13);
        r.seconds = sqlite3_column_double(st.s, 14);
        rows.push_back(std::move(r));
    }
    if (s != SQLITE_DONE) return Fail("can't read the records");
    return true;
}
