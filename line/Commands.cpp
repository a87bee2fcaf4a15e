/*
 * Carries out the program's commands against a PostgreSQL database: migrating the schema, managing
 * stations and users, and printing conflicts and history. A command checks the input it can judge
 * alone, connects a Db of its own through Open, runs its query and returns an exit code. Results
 * go to standard output, while errors go to standard error through Say, so JSON or CSV output can
 * be piped. Rows are read by column number, so a SELECT list and the code that prints it must
 * change together. User values travel as query parameters; only fixed column names are pasted into
 * SQL.
 */
#include "line/Commands.h"

#include "line/Db.h"
#include "line/Request.h"
#include "platform/Sha256.h"

#include <nlohmann/json.hpp>

#include <sodium.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace line {
namespace {

using nlohmann::json;

// Both strings are passed to fprintf whatever the format holds; surplus arguments are ignored. A
// format may therefore hold at most two %s and no other conversion.
void Say(const char* format, const std::string& a = "", const std::string& b = "") {
    std::fprintf(stderr, format, a.c_str(), b.c_str());
}

// Connected and, unless `anySchema`, at the schema this program knows.
int Open(Db& db, const std::string& conninfo, bool anySchema = false) {
    // Callers write "if (int c = Open(...)) return c;", which relies on exitOk being zero and on
    // every failure having been reported here already.
    if (!db.Connect(conninfo)) {
        Say("veloxa-line: can't reach the database: %s\n", db.Error());
        return exitNoDatabase;
    }
    // Migration has to work on a database whose version differs from the known one, so it stops
    // here, before the check.
    if (anySchema) return exitOk;
    std::string e;
    auto v = SchemaVersion(db, e);
    if (!v) {
        Say("veloxa-line: can't read the schema's version: %s\n", e);
        return exitFailed;
    }
    // Any difference is refused, an older schema as well as a newer one, so no other command runs
    // its SQL against tables it does not know.
    if (*v != KnownSchemaVersion()) {
        Say("veloxa-line: %s\n", SchemaProblem(*v));
        return exitRefused;
    }
    return exitOk;
}

// The quoted T and Z are literals to to_char, and US is microseconds. The result has 27
// characters, as in 2024-01-02T03:04:05.678901Z, which is the width of the time columns in the
// tables below.
const char* kUtc = "YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"";

// The column text goes into the SQL as it is, so pass only names fixed in the code. A null column
// gives null, which is why StationList wraps the nullable ones in coalesce.
std::string Utc(const std::string& column) { return "to_char(" + column + " AT TIME ZONE 'UTC', '" + kUtc + "')"; }

// Text without a comma, quote or line break passes unchanged. Otherwise it is wrapped in quotes
// and inner quotes are doubled: a"b,c becomes "a""b,c".
std::string CsvField(const std::string& t) {
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string q = "\"";
    for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// The length is counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || FirstInvalidUtf8(name)) return false;
    // The bytes are read as unsigned: with a signed char the bytes of non-ASCII letters would be
    // negative and fail the test below 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// YYYY-MM-DD[THH:MM[:SS]]
bool ValidSince(const std::string& s) {
    // In a shape, d stands for one digit and anything else for itself. The lengths 10, 16 and 19
    // differ, so at most one shape is compared in full. Only the form is checked, not the
    // calendar: 2024-13-40 passes, and HistoryCommand then merely compares it as text.
    static const char* const shapes[] = {"dddd-dd-dd", "dddd-dd-ddTdd:dd", "dddd-dd-ddTdd:dd:dd"};
    for (const char* shape : shapes) {
        const std::string p = shape;
        if (p.size() != s.size()) continue;
        bool ok = true;
        for (size_t i = 0; i < p.size() && ok; ++i) ok = p[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == p[i];
        if (ok) return true;
    }
    return false;
}

} // namespace

// Gives 64 lowercase hex digits made from 32 random bytes of the kernel. It throws rather than
// return a token when the bytes can't be had.
std::string NewToken() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what it has until the buffer is full.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the system gives no random bytes");
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string t;
    // The high half of the byte comes first: 0x3f gives "3f".
    for (unsigned char b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

int MigrateCommand(const std::string& conninfo) {
    Db db;
    if (int c = Open(db, conninfo, true)) return c;
    int from = 0, to = 0;
    std::string e;
    if (!Migrate(db, from, to, e)) {
        Say("veloxa-line: %s\n", e);
        // The exit code hangs on how the error text begins; rfind with position 0 is a "starts
        // with" test. Rewording that message in Migrate would turn exitRefused into exitFailed.
        return e.rfind("the database's schema is version", 0) == 0 ? exitRefused : exitFailed;
    }
    if (from == to) std::printf("schema is at version %d; nothing to do\n", to);
    else std::printf("schema migrated from version %d to %d\n", from, to);
    return exitOk;
}

int StationAdd(const std::string& conninfo, const std::string& name) {
    if (!ValidName(name)) {
        Say("veloxa-line: a station's name is 1 to 64 characters of UTF-8 text without control characters\n");
        return exitUsage;
    }
    Db db;
    if (int c = Open(db, conninfo)) return c;
    const std::string token = NewToken();
    // The hash is taken over the 64 hex characters, not the 32 bytes behind them, so whoever
    // checks a token must hash its text. Only this hash is stored, hence the token can't be shown
    // again.
    const std::string hash = Sha256OfBytes(reinterpret_cast<const uint8_t*>(token.data()), token.size());
    // A taken name inserts nothing and returns no row, so a duplicate is told apart from a
    // database error without a separate lookup that another run could slip past.
    Result r = db.Exec("INSERT INTO stations (name, token_hash) VALUES ($1, decode($2, 'hex')) "
                       "ON CONFLICT (name) DO NOTHING RETURNING id",
                       {name, hash});
    if (!r.Ok()) {
        Say("veloxa-line: can't add the station: %s\n", r.Error());
        return exitFailed;
    }
    if (r.Rows() == 0) {
        Say("veloxa-line: a station named \"%s\" exists already (names stay taken after a revoke: choose another)\n",
            name);
        return exitFailed;
    }
    // The token is printed only once its row is in the table.
    std::printf("station \"%s\" added. Its token follows, shown only this once; put it into the station's token "
                "file (readable by its user only):\n%s\n",
                name.c_str(), token.c_str());
    std::fflush(stdout);
    return exitOk;
}

int StationList(const std::string& conninfo, bool asJson) {
    Db db;
    if (int c = Open(db, conninfo)) return c;
    // Nulls arrive as empty strings, which the code below turns into JSON null, "-" or "never".
    Result r = db.Exec("SELECT station, " + Utc("created") + ", coalesce(" + Utc("revoked") + ", ''), coalesce(" +
                       Utc("last_seen") +
                       ", ''), coalesce(waiting::text, ''), coalesce(clock_offset_s::text, '') "
                       "FROM line_station_health ORDER BY station");
    if (!r.Ok()) {
        Say("veloxa-line: can't list the stations: %s\n", r.Error());
        return exitFailed;
    }
    if (asJson) {
        json list = json::array();
        for (int i = 0; i < r.Rows(); ++i) {
            json s{{"name", r.Get(i, 0)}, {"created", r.Get(i, 1)}};
            s["revoked"] = r.Get(i, 2).empty() ? json(nullptr) : json(r.Get(i, 2));
            s["lastSeen"] = r.Get(i, 3).empty() ? json(nullptr) : json(r.Get(i, 3));
            // The test for empty must come before the conversion, since stoll throws on an empty
            // string.
            s["waiting"] = r.Get(i, 4).empty() ? json(nullptr) : json(std::stoll(r.Get(i, 4)));
            s["clockOffsetSeconds"] = r.Get(i, 5).empty() ? json(nullptr)
                                                          : json(std::strtod(r.Get(i, 5).c_str(), nullptr));
            list.push_back(s);
        }
        std::printf("%s\n", json{{"command", "station list"}, {"stations", list}, {"count", r.Rows()}}.dump().c_str());
        return exitOk;
    }
    std::printf("%-20s %-27s %-27s %-27s %8s %10s\n", "name", "created", "revoked", "last batch", "waiting",
                "offset s");
    for (int i = 0; i < r.Rows(); ++i)
        std::printf("%-20s %-27s %-27s %-27s %8s %10s\n", r.Get(i, 0).c_str(), r.Get(i, 1).c_str(),
                    r.Get(i, 2).empty() ? "-" : r.Get(i, 2).c_str(),
                    r.Get(i, 3).empty() ? "never" : r.Get(i, 3).c_str(),
                    r.Get(i, 4).empty() ? "-" : r.Get(i, 4).c_str(), r.Get(i, 5).empty() ? "-" : r.Get(i, 5).c_str());
    return exitOk;
}

int StationRevoke(const std::string& conninfo, const std::string& name) {
    Db db;
    if (int c = Open(db, conninfo)) return c;
    // The coalesce keeps the time of the first revocation, so revoking again changes nothing and
    // still succeeds. The row is returned in both cases; no row means the name is unknown.
    Result r = db.Exec(
        "UPDATE stations SET revoked = coalesce(revoked, now()) WHERE name = $1 RETURNING revoked IS NOT NULL", {name});
    if (!r.Ok()) {
        Say("veloxa-line: can't revoke the station: %s\n", r.Error());
        return exitFailed;
    }
    if (r.Rows() == 0) {
        Say("veloxa-line: no station is named \"%s\"\n", name);
        return exitFailed;
    }
    std::printf("station \"%s\" revoked: its token is refused from now on\n", name.c_str());
    return exitOk;
}

int ConflictsCommand(const std::string& conninfo, bool asJson) {
    Db db;
    if (int c = Open(db, conninfo)) return c;
    Result r = db.Exec("SELECT station, instance::text, local_id, " + Utc("received_at") +
                       ", sent::text, stored::text FROM line_conflicts ORDER BY received_at, id");
    if (!r.Ok()) {
        Say("veloxa-line: can't read the conflicts: %s\n", r.Error());
        return exitFailed;
    }
    // Built for both outputs, since the plain text below prints from the same list.
    json list = json::array();
    for (int i = 0; i < r.Rows(); ++i) {
        json sent = json::parse(r.Get(i, 4)), stored = json::parse(r.Get(i, 5));
        // Names the keys of the sent record that the stored one lacks or holds with another value.
        // With sent {"id":7,"result":"ok","file":"a"} and stored
        // {"id":7,"result":"bad","file":"a"} it is ["result"]. Keys found only in the stored
        // record are not listed.
        json differing = json::array();
        for (auto it = sent.begin(); it != sent.end(); ++it)
            if (it.key() != "id" && (!stored.contains(it.key()) || stored[it.key()] != it.value()))
                differing.push_back(it.key());
        list.push_back({{"station", r.Get(i, 0)},
                        {"instance", r.Get(i, 1)},
                        {"id", std::stoll(r.Get(i, 2))},
                        {"received", r.Get(i, 3)},
                        {"differing", differing},
                        {"stored", stored},
                        {"sent", sent}});
    }
    if (asJson) {
        std::printf("%s\n", json{{"command", "conflicts"}, {"conflicts", list}, {"count", r.Rows()}}.dump().c_str());
        return exitOk;
    }
    if (list.empty()) std::printf("no conflicts\n");
    for (const auto& c : list) {
        std::printf("%s instance %s row %lld, received %s:\n", c["station"].get<std::string>().c_str(),
                    c["instance"].get<std::string>().c_str(), c["id"].get<long long>(),
                    c["received"].get<std::string>().c_str());
        for (const auto& k : c["differing"]) {
            // The key was taken from the sent record, so looking it up there succeeds. The stored
            // record may lack it, and then null is printed.
            const std::string key = k;
            std::printf("  %-10s stored %s, sent %s\n", key.c_str(), c["stored"].value(key, json()).dump().c_str(),
                        c["sent"][key].dump().c_str());
        }
    }
    return exitOk;
}

int HistoryCommand(const std::string& conninfo, const HistoryFilter& f) {
    // Checked before connecting, so a mistyped date is reported even when the database is down.
    if (!f.since.empty() && !ValidSince(f.since)) {
        Say("veloxa-line: --since: expected YYYY-MM-DD[THH:MM[:SS]], got \"%s\"\n", f.since);
        return exitUsage;
    }
    Db db;
    if (int c = Open(db, conninfo)) return c;
    // An empty filter becomes a null parameter, which makes its "IS NULL OR" condition true and so
    // lets all rows through.
    auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    // The time filter compares text. A shorter text sorts before a longer one that begins with it,
    // so 2024-05-01 also takes in 2024-05-01T00:00:00 and the rest of that day. The column order
    // fixes the numbers used below: 4 is the hardware key, 13 the seconds, 18 the clock flag.
    Result r = db.Exec("SELECT time_text, host, port, operation, coalesce(hw_key::text, ''), processor, serial, "
                       "mark_before, mark_after, sha256, file, result, error, seconds::text, station, instance::text, "
                       "local_id, " +
                           Utc("received_at") +
                           ", clock_flagged "
                           "FROM line_history WHERE ($1::text IS NULL OR serial = $1) "
                           "AND ($2::text IS NULL OR left(time_text, 19) >= $2) AND ($3::text IS NULL OR station = $3) "
                           "ORDER BY station_time, received_at, station, instance, local_id",
                       {opt(f.serial), opt(f.since), opt(f.station)});
    if (!r.Ok()) {
        Say("veloxa-line: can't read the line record: %s\n", r.Error());
        return exitFailed;
    }
    // Decimal text to hex of at least four digits: "4660" gives 0x1234, and a null key gives "-".
    auto hwText = [](const std::string& k) {
        if (k.empty()) return std::string("-");
        char t[16];
        std::snprintf(t, sizeof t, "0x%04x", std::atoi(k.c_str()));
        return std::string(t);
    };
    if (f.csv) {
        std::printf("time,host,port,operation,hwKey,processor,serial,markBefore,markAfter,sha256,file,result,error,"
                    "seconds,station,instance,id,received\n");
        for (int i = 0; i < r.Rows(); ++i) {
            // The first 18 columns match the header line in order; the clock flag, column 18, is
            // left out of the CSV.
            for (int c = 0; c < 18; ++c) {
                std::string v = c == 4 ? hwText(r.Get(i, c)) : r.Get(i, c);
                // Seconds are printed with three decimals, so 12.5 becomes 12.500.
                if (c == 13) {
                    char t[32];
                    std::snprintf(t, sizeof t, "%.3f", std::strtod(v.c_str(), nullptr));
                    v = t;
                }
                std::printf("%s%s", c ? "," : "", CsvField(v).c_str());
            }
            std::printf("\n");
        }
    } else if (f.json) {
        json list = json::array();
        for (int i = 0; i < r.Rows(); ++i) {
            json j;
            j["time"] = r.Get(i, 0);
            j["host"] = r.Get(i, 1);
            j["port"] = r.Get(i, 2);
            j["operation"] = r.Get(i, 3);
            // A null key leaves the member out altogether, and a present one is a number here, not
            // the hex text of the other two outputs.
            if (!r.Get(i, 4).empty()) j["hwKey"] = std::stoll(r.Get(i, 4));
            j["processor"] = r.Get(i, 5);
            j["serial"] = r.Get(i, 6);
            j["markBefore"] = r.Get(i, 7);
            j["markAfter"] = r.Get(i, 8);
            j["sha256"] = r.Get(i, 9);
            j["file"] = r.Get(i, 10);
            j["result"] = r.Get(i, 11);
            j["error"] = r.Get(i, 12);
            j["seconds"] = std::strtod(r.Get(i, 13).c_str(), nullptr);
            j["station"] = r.Get(i, 14);
            j["instance"] = r.Get(i, 15);
            j["id"] = std::stoll(r.Get(i, 16));
            j["received"] = r.Get(i, 17);
            // PostgreSQL sends a boolean as the text t or f.
            j["clockFlagged"] = r.Get(i, 18) == "t";
            list.push_back(std::move(j));
        }
        std::printf("%s\n", json{{"command", "history"}, {"records", list}, {"count", r.Rows()}}.dump().c_str());
    } else {
        std::printf("%-25s %-12s %-12s %-10s %-9s %-7s %-20s %-19s %-10s %7s  %s\n", "time", "station", "host", "port",
                    "operation", "HW key", "serial", "version", "result", "seconds", "error");
        for (int i = 0; i < r.Rows(); ++i)
            std::printf("%-25s %-12s %-12s %-10s %-9s %-7s %-20s %-19s %-10s %7.1f  %s%s\n", r.Get(i, 0).c_str(),
                        r.Get(i, 14).c_str(), r.Get(i, 1).c_str(), r.Get(i, 2).c_str(), r.Get(i, 3).c_str(),
                        hwText(r.Get(i, 4)).c_str(), r.Get(i, 6).c_str(), (r.Get(i, 7) + " > " + r.Get(i, 8)).c_str(),
                        r.Get(i, 11).c_str(), std::strtod(r.Get(i, 13).c_str(), nullptr), r.Get(i, 12).c_str(),
                        r.Get(i, 18) == "t" ? "  (station clock off)" : "");
    }
    std::fflush(stdout);
    return exitOk;
}

} // namespace line

namespace line {

namespace {

// The first line of standard input; typed at a terminal it is not echoed.
std::string ReadPassword() {
    termios old{};
    // With piped input, or when the terminal's settings can't be read, there is no prompt and
    // nothing is changed that would need restoring.
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        std::fprintf(stderr, "password: ");
        // The change is made to a copy, so the old settings stay at hand to be put back after the
        // read.
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed before the prompt, so it doesn't end up in the
        // password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // The user's Enter was not echoed either, so the line is ended here.
        std::fprintf(stderr, "\n");
    }
    // Input with CRLF line ends would otherwise leave a carriage return in the password. At the
    // end of input the line is empty, which UserAdd refuses as too short.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace

int UserAdd(const std::string& conninfo, const std::string& name) {
    if (!ValidName(name)) {
        Say("veloxa-line: a user's name is 1 to 64 characters of UTF-8 text without control characters\n");
        return exitUsage;
    }
    std::string password = ReadPassword();
    if (password.size() < 8) {
        Say("veloxa-line: the password (the first line of standard input) must have at least 8 characters\n");
        sodium_memzero(password.data(), password.size());
        return exitUsage;
    }
    // A negative result is the only failure; libsodium returns 1 when it was started before.
    if (sodium_init() < 0) throw std::runtime_error("libsodium can't start");
    char hash[crypto_pwhash_STRBYTES];
    // The result is a terminated string that carries its own salt and cost settings, so no further
    // column is needed to verify a password later.
    const int hashed = crypto_pwhash_str(hash, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                         crypto_pwhash_MEMLIMIT_INTERACTIVE);
    // Wiped before the result is looked at, so the plain password is cleared whether or not
    // hashing worked, and before the database is opened.
    sodium_memzero(password.data(), password.size());
    if (hashed != 0) {
        Say("veloxa-line: not enough memory to hash the password\n");
        return exitFailed;
    }
    Db db;
    if (int c = Open(db, conninfo)) return c;
    Result r =
        db.Exec("INSERT INTO users (name, password_hash) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING RETURNING id",
                {name, std::string(hash)});
    if (!r.Ok()) {
        Say("veloxa-line: can't add the user: %s\n", r.Error());
        return exitFailed;
    }
    // As in StationAdd, no returned row means that the name is taken; the existing user's password
    // stays as it was.
    if (r.Rows() == 0) {
        Say("veloxa-line: a user named \"%s\" exists already\n", name);
        return exitFailed;
    }
    std::printf("user \"%s\" added\n", name.c_str());
    return exitOk;
}

int UserRemove(const std::string& conninfo, const std::string& name) {
    Db db;
    if (int c = Open(db, conninfo)) return c;
    // Its sessions go with it.
    Result r = db.Exec("DELETE FROM users WHERE name = $1 RETURNING id", {name});
    if (!r.Ok()) {
        Say("veloxa-line: can't remove the user: %s\n", r.Error());
        return exitFailed;
    }
    // The DELETE returns the id of a removed row, so an empty result means there was no such user.
    if (r.Rows() == 0) {
        Say("veloxa-line: no user is named \"%s\"\n", name);
        return exitFailed;
    }
    std::printf("user \"%s\" removed; its sessions are ended\n", name.c_str());
    return exitOk;
}

int UserList(const std::string& conninfo, bool asJson) {
    Db db;
    if (int c = Open(db, conninfo)) return c;
    // Only sessions that have not expired are counted. A count is never null, so a user without
    // sessions shows 0 and stoll always gets digits.
    Result r = db.Exec("SELECT u.name, " + Utc("u.created") +
                       ", (SELECT count(*) FROM sessions s WHERE s.user_id = u.id "
                       "AND s.expires > now()) FROM users u ORDER BY u.name");
    if (!r.Ok()) {
        Say("veloxa-line: can't list the users: %s\n", r.Error());
        return exitFailed;
    }
    if (asJson) {
        json list = json::array();
        for (int i = 0; i < r.Rows(); ++i)
            list.push_back({{"name", r.Get(i, 0)}, {"created", r.Get(i, 1)}, {"sessions", std::stoll(r.Get(i, 2))}});
        std::printf("%s\n", json{{"command", "user list"}, {"users", list}, {"count", r.Rows()}}.dump().c_str());
        return exitOk;
    }
    std::printf("%-24s %-27s %8s\n", "name", "created", "sessions");
    for (int i = 0; i < r.Rows(); ++i)
        std::printf("%-24s %-27s %8s\n", r.Get(i, 0).c_str(), r.Get(i, 1).c_str(), r.Get(i, 2).c_str());
    return exitOk;
}

} // namespace line
