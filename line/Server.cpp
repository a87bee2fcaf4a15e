/*
 * Runs the HTTP server that stores batches from stations and serves the supervisor's page with its
 * JSON and CSV answers. Serve checks the options and the database, then sets up one connection
 * pool shared by the batch and web handlers, and a background thread that folds stored batches
 * over a connection of its own. A batch goes from token check to parsing to storage, then wakes
 * that thread; a page request goes from session cookie to a database function and back as text.
 * The handlers hold references to the pool, so it is built before them.
 */
#include "line/Server.h"

#include "line/Commands.h"
#include "line/Db.h"
#include "line/Web.h"
#include "platform/Sha256.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sodium.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

namespace line {
namespace {

using nlohmann::json;

// Held from the prefix to the newline, so that lines from the workers, the folding thread and the
// signal thread don't mix.
std::mutex logLock;

// The format attribute lets the compiler check the arguments as it does printf's; a std::string
// has to be passed as c_str().
__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
    std::lock_guard<std::mutex> g(logLock);
    std::fprintf(stderr, "veloxa-line: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The result must be lower-case hex: it goes into decode($1, 'hex') and is compared with the text
// that PostgreSQL's encode(token_hash, 'hex') returns.
std::string HashOfToken(const std::string& token) {
    return Sha256OfBytes(reinterpret_cast<const uint8_t*>(token.data()), token.size());
}

// Differences are gathered with OR and looked at only after the last byte, so the time taken
// doesn't tell where the first difference is. Unequal lengths return at once; the texts compared
// here are hashes, whose length is no secret.
bool SameInConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// One connection per worker; a connection the database dropped is made anew
// when it is next taken.
class Pool {
public:
    // Opens nothing yet. Connections are created as they are asked for, up to size, and Ready
    // connects them.
    Pool(std::string conninfo, int timeoutMs, size_t size)
        : conninfo_(std::move(conninfo)), timeoutMs_(timeoutMs), size_(size) {}

    // Blocks while all connections are out and size_ of them have been made. The one given back
    // last is reused first; a new one is made only when none is free. What is returned may be
    // unconnected or broken, so it has to pass through Ready before use, which Call sees to.
    std::unique_ptr<Db> Take() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !free_.empty() || made_ < size_; });
        if (!free_.empty()) {
            auto db = std::move(free_.back());
            free_.pop_back();
            return db;
        }
        // Counted under the lock, so two threads can't both take the last place. The count never
        // falls: a connection that is not given back costs the pool a place for good.
        ++made_;
        return std::make_unique<Db>();
    }
    // Broken connections are taken back too, since Ready repairs them at their next use. The lock
    // is released before the notification, so the woken thread doesn't have to wait for it.
    void Give(std::unique_ptr<Db> db) {
        {
            std::lock_guard<std::mutex> g(m_);
            free_.push_back(std::move(db));
        }
        cv_.notify_one();
    }
    // Connected and set up, or false with `error`.
    bool Ready(Db& db, std::string& error) {
        // A connection with a handle that isn't bad skips this block and costs no extra round
        // trip. Without a handle it is connected for the first time; with a bad one it is reset.
        if (!db.Handle() || db.Bad()) {
            const bool ok = db.Handle() ? db.Reset() : db.Connect(conninfo_);
            if (!ok) {
                error = "can't reach the database: " + db.Error();
                return false;
            }
            // The false makes the setting last for the session instead of one transaction. A reset
            // starts a new session without it, which is why it is set again here. The number is in
            // milliseconds, so 5000 stops a statement after five seconds.
            Result set = db.Exec("SELECT set_config('statement_timeout', $1, false)", {std::to_string(timeoutMs_)});
            if (!set.Ok()) {
                error = set.Error();
                return false;
            }
            std::string e;
            auto v = SchemaVersion(db, e);
            if (!v) {
                error = e;
                return false;
            }
            if (*v != KnownSchemaVersion()) {
                error = SchemaProblem(*v);
                return false;
            }
        }
        return true;
    }

private:
    std::string conninfo_;
    int timeoutMs_;
    size_t size_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Db>> free_;
    size_t made_ = 0;
};

// dump() throws on text that isn't valid UTF-8, so text taken from a request must be checked
// before it is put into a body.
void Answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& text) { Answer(res, status, json{{"error", text}}); }

// One statement; after a dropped connection it is made anew and the
// statement tried once more (every statement here is idempotent, or, as a
// session's start, refused by its key the second time).
bool Call(Pool& pool, Db& db, const std::string& sql, const std::vector<std::optional<std::string>>& params,
          Result& out, std::string& problem) {
    // When the connection can't be made ready, both attempts may go by without a statement being
    // sent; out is then left as the caller passed it and problem holds the reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!pool.Ready(db, problem)) continue;
        out = db.Exec(sql, params);
        if (out.Ok()) return true;
        problem = out.Error();
        // With the connection still good, the failure belongs to the statement and would come
        // again, so it isn't repeated. A statement stopped by the timeout, for example, ends here
        // after one attempt, with its SQLSTATE in out.
        if (!db.Bad()) return false;
    }
    return false;
}

// A connection of the pool for the length of a scope.
struct Lease {
    Pool& pool;
    std::unique_ptr<Db> db;
    explicit Lease(Pool& p) : pool(p), db(p.Take()) {}
    // Runs on every way out of the scope, early returns and exceptions included, so a place in the
    // pool isn't lost. The pool must outlive the lease.
    ~Lease() { pool.Give(std::move(db)); }
};

// Moves stored batches into the page's counts, off the stations' path: woken
// by every batch stored, it folds whatever arrived while it last worked.
class Folder {
public:
    // A pool of one, apart from the handlers' pool, so a long fold doesn't take a connection from
    // a request. The thread starts in the body, when the members it uses have been initialized.
    Folder(const std::string& conninfo, int timeoutMs) : pool_(conninfo, timeoutMs, 1) {
        thread_ = std::thread([this] { Run(); });
    }
    // Waits for a fold that is under way, then joins. The join has to come before the members go,
    // since the thread uses the mutex, the flags and the pool until it ends.
    ~Folder() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    // Only sets a flag, so the station's answer doesn't wait for the fold. Several pokes during
    // one fold merge into a single further one.
    void Poke() {
        {
            std::lock_guard<std::mutex> g(m_);
            poked_ = true;
        }
        cv_.notify_one();
    }

private:
    void Run() {
        // Kept for the thread's whole life; Call reconnects it when it has dropped.
        auto db = pool_.Take();
        for (;;) {
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [&] { return poked_ || stop_; });
                // Tested before the poke, so a stop isn't held up by new work. Batches left over
                // stay pending in the database and are folded at the next start.
                if (stop_) break;
                // Cleared before the fold, not after it: a batch stored while the fold runs sets
                // the flag again and gets another round. Clearing it afterwards could lose that
                // wake-up.
                poked_ = false;
            }
            Result r;
            std::string problem;
            // A failed fold leaves its batches pending for the next one, or
            // for the page's own fold before it answers.
            if (!Call(pool_, *db, "SELECT line_fold()", {}, r, problem)) Log("fold: %s", problem.c_str());
        }
        pool_.Give(std::move(db));
    }

    Pool pool_;
    std::mutex m_;
    std::condition_variable cv_;
    bool poked_ = true; // batches left pending by an earlier run
    bool stop_ = false;
    std::thread thread_;
};

// What the log line of a batch needs. The station stays empty until the token has been accepted,
// and the counts stay zero when the batch is refused.
struct Handled {
    int status = 200;
    std::string station;
    size_t rows = 0;
    int stored = 0, duplicate = 0, conflict = 0;
};

class BatchHandler {
public:
    BatchHandler(Pool& pool, const Limits& limits, Folder& folder) : pool_(pool), limits_(limits), folder_(folder) {}

    // Each refusal sets h.status in the same expression that passes it to Refuse, so the log and
    // the answer carry the same status. The steps go from cheap to costly: header, token lookup,
    // parsing, storage.
    Handled Handle(const httplib::Request& req, httplib::Response& res) {
        Handled h;
        // Taken before the wait for a connection, so a busy pool doesn't show up as an error of
        // the station's clock.
        const double receivedEpoch =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const std::string auth = req.get_header_value("Authorization");
        // "Bearer " is seven characters long, so a size of seven or less means an empty token. The
        // scheme is matched with exactly this spelling.
        if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7) {
            Refuse(res, h.status = 401, "no token: send Authorization: Bearer <token>");
            return h;
        }
        const std::string hash = HashOfToken(auth.substr(7));
        auto db = pool_.Take();
        // Declared after db, so it is destroyed first and can still move the connection back into
        // the pool on every return below.
        struct GiveBack {
            Pool& p;
            std::unique_ptr<Db>& d;
            ~GiveBack() { p.Give(std::move(d)); }
        } giveBack{pool_, db};

        Result who;
        std::string problem;
        // The token itself doesn't go to the database; the lookup is by its hash.
        if (!Call(*db, "SELECT name, encode(token_hash, 'hex'), revoked FROM line_station_by_token(decode($1, 'hex'))",
                  {hash}, who, problem)) {
            Log("batch: the database can't be used: %s", problem.c_str());
            Refuse(res, h.status = 503, "the database can't be used now; try again later");
            return h;
        }
        // The row count is tested first, so no field is read from an empty result. "t" is
        // PostgreSQL's text for true. Unknown and revoked tokens get the same answer, so the
        // caller can't tell them apart.
        if (who.Rows() != 1 || !SameInConstantTime(who.Get(0, 1), hash) || who.Get(0, 2) == "t") {
            Refuse(res, h.status = 401, "unknown or revoked token");
            return h;
        }
        h.station = who.Get(0, 0);
        ReadResult read = ReadBatch(req.body, h.station, limits_);
        if (read.status != 200) {
            Refuse(res, h.status = read.status, read.error);
            return h;
        }
        h.rows = read.batch.rows.size();
        // Positive when the station's clock is ahead: sent at 1000.0 and received at 998.5 gives
        // 1.5. The time the batch spent on its way is part of the figure and lowers it.
        const double offset = read.batch.sentEpochSeconds - receivedEpoch;
        const std::string received = UtcText(receivedEpoch);
        Result done;
        // The hash goes along again, since a token can be revoked between the lookup and this
        // statement; SQLSTATE 28000 is then answered with the same 401 as the lookup's refusal.
        if (!Call(*db, "SELECT line_ingest(decode($1, 'hex'), $2::jsonb)",
                  {hash, IngestJson(read.batch, received, offset)}, done, problem)) {
            if (done.SqlState() == "28000") {
                Refuse(res, h.status = 401, "unknown or revoked token");
            } else if (done.SqlState() == "57014" || db->Bad() || done.SqlState().rfind("08", 0) == 0 ||
                       done.SqlState().rfind("57P", 0) == 0 || done.SqlState().rfind("53", 0) == 0) {
                // Reached for failures that may pass: a statement timeout (57014), a lost
                // connection (class 08), a server shutting down (57P) or short of resources (class
                // 53). 53300, too many connections, gives 503 and tells the station to send again;
                // 23514, a failed check constraint, falls to the 500 below, as sending the same
                // batch again wouldn't help.
                Log("batch station=%s: not stored: %s", h.station.c_str(), problem.c_str());
                Refuse(res, h.status = 503,
                       "the batch was not stored (database busy or unreachable); send it again later");
            } else {
                Log("batch station=%s: the database refused it: %s", h.station.c_str(), problem.c_str());
                Refuse(res, h.status = 500, "the database refused the batch");
            }
            return h;
        }
        json answer = json::parse(done.Get(0, 0));
        // Comes after the batch is stored, so the fold it wakes can see the batch.
        folder_.Poke();
        json results = json::array();
        // Each comparison adds 0 or 1. A batch with conflicts is still answered with 200, so the
        // station has to read the status of each id. A status other than these three is passed on
        // but not counted.
        for (const auto& r : answer["results"]) {
            const std::string s = r["status"];
            h.stored += s == "stored";
            h.duplicate += s == "duplicate";
            h.conflict += s == "conflict";
            results.push_back({{"id", r["id"]}, {"status", s}});
        }
        Answer(res, 200, json{{"received", received}, {"clockOffsetSeconds", offset}, {"results", results}});
        return h;
    }

private:
    bool Call(Db& db, const std::string& sql, const std::vector<std::optional<std::string>>& params, Result& out,
              std::string& problem) {
        // The qualified name is needed: the member Call hides the free function of the same name
        // inside this class.
        return line::Call(pool_, db, sql, params, out, problem);
    }

    Pool& pool_;
    // Copied, while the pool and the folder are references that must outlive the handler.
    Limits limits_;
    Folder& folder_;
};

// Keeps text from a request or an option to one short piece of a log line: at most 64 bytes, with
// control characters, quotes and backslashes turned into '?'. A name of a"b followed by a newline
// is logged as a?b?. Bytes above 0x7f pass unchanged.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 64)) out += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '?' : char(c);
    return out;
}

// Used for session ids: the browser holds the id, while the database is given its hash alone.
std::string HexSha256(const std::string& text) {
    return Sha256OfBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Logins, sessions, the page's files and its API.
class WebHandler {
public:
    WebHandler(Pool& pool, const ServeOptions& o) : pool_(pool), dir_(o.web), silentAfter_(o.silentAfterSeconds) {
        // The result isn't tested because Serve has already refused a text that doesn't parse.
        ParseShifts(o.shifts, shifts_);
        // An unknown user costs a verification too, so that the answer's time
        // does not tell which names exist.
        const std::string unused = NewSessionId();
        // Verification takes its cost from the hash string, so the dummy takes as long as a real
        // user's hash only while users' hashes are made with these same limits. The call needs a
        // large block of memory and fails when it can't get it; the constructor then throws before
        // the server listens.
        if (crypto_pwhash_str(dummyHash_, unused.c_str(), unused.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            throw std::runtime_error("not enough memory for a password hash");
    }

    // The user of the request's session, or empty (also when the database
    // can't say: then `unavailable`).
    std::string SessionUser(const httplib::Request& req, bool& unavailable) {
        unavailable = false;
        const auto id = SessionIdOf(req.get_header_value("Cookie"));
        // A missing or malformed cookie is settled here without a query.
        if (!id) return "";
        Lease lease(pool_);
        Result r;
        std::string problem;
        if (!Call(pool_, *lease.db, "SELECT line_session_user(decode($1, 'hex'))", {HexSha256(*id)}, r, problem)) {
            Log("session check: the database can't be used: %s", problem.c_str());
            unavailable = true;
            return "";
        }
        // No row and a NULL both mean that there is no session; callers treat the empty name as
        // not logged in.
        return r.Rows() == 1 && !r.IsNull(0, 0) ? r.Get(0, 0) : "";
    }

    void Login(const httplib::Request& req, httplib::Response& res) {
        httplib::Params form;
        // This function sits in httplib's detail namespace, which isn't its public interface, so
        // an upgrade of the library may move or change it.
        httplib::detail::parse_query_text(req.body, form);
        const auto u = form.find("user"), p = form.find("password");
        // A missing field becomes an empty text and is refused through the same path as a wrong
        // one.
        const std::string user = u == form.end() ? "" : u->second;
        const std::string password = p == form.end() ? "" : p->second;
        Lease lease(pool_);
        Result r;
        std::string problem;
        if (!Call(pool_, *lease.db, "SELECT id, password_hash FROM line_user_password($1)", {user}, r, problem)) {
            Log("login: the database can't be used: %s", problem.c_str());
            Refuse(res, 503, "the database can't be used now; try again later");
            return;
        }
        const bool known = r.Rows() == 1;
        const std::string hash = known ? r.Get(0, 1) : std::string(dummyHash_);
        // The verification has to stand before "&& known": the other way round, an unknown user
        // would skip it and be answered sooner.
        const bool good = crypto_pwhash_str_verify(hash.c_str(), password.c_str(), password.size()) == 0 && known;
        // The log tells a wrong password from an unknown name, but the browser gets the same
        // redirect for both. Status 303 makes it fetch the login page with GET after its POST.
        if (!good) {
            Log("login refused for user \"%s\" (%s)", Printable(user).c_str(),
                known ? "wrong password" : "no such user");
            res.status = 303;
            res.set_header("Location", "/login?failed=1");
            return;
        }
        // Each login gets a fresh id; one the browser may already have sent is not taken over.
        const std::string id = NewSessionId();
        // r is both read and written here. That works because the parameters are built as strings
        // of their own before Call replaces the result.
        if (!Call(pool_, *lease.db, "SELECT line_session_start($1, decode($2, 'hex'), $3)",
                  {r.Get(0, 0), HexSha256(id), std::to_string(kSessionSeconds)}, r, problem)) {
            Log("login: the database can't be used: %s", problem.c_str());
            Refuse(res, 503, "the database can't be used now; try again later");
            return;
        }
        Log("login user=\"%s\"", Printable(user).c_str());
        res.status = 303;
        res.set_header("Location", "/");
        // Max-Age is the same number that line_session_start was given. HttpOnly keeps the id from
        // the page's scripts, and SameSite=Strict keeps it out of requests started by other sites.
        res.set_header("Set-Cookie",
                       std::string(kSessionCookie) + "=" + id +
                           "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=" + std::to_string(kSessionSeconds));
    }

    void Logout(const httplib::Request& req, httplib::Response& res) {
        if (const auto id = SessionIdOf(req.get_header_value("Cookie"))) {
            Lease lease(pool_);
            Result r;
            std::string problem;
            // On failure the cookie is left in place, so the browser still has the id and the user
            // can log out again later.
            if (!Call(pool_, *lease.db, "SELECT line_session_end(decode($1, 'hex'))", {HexSha256(*id)}, r, problem)) {
                Log("logout: the database can't be used: %s", problem.c_str());
                Refuse(res, 503, "the database can't be used now; try again later");
                return;
            }
        }
        res.status = 303;
        res.set_header("Location", "/login");
        // Max-Age=0 makes the browser drop the cookie. Name and path must be those used at login,
        // or it would keep the old one. This is sent even when no valid id came in.
        res.set_header("Set-Cookie",
                       std::string(kSessionCookie) + "=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0");
    }

    // A file of the page; `open` for the login page's own files.
    void File(const httplib::Request& req, httplib::Response& res, bool open) {
        if (!open) {
            bool unavailable = false;
            if (SessionUser(req, unavailable).empty()) {
                if (unavailable) {
                    Refuse(res, 503, "the database can't be used now; try again later");
                    return;
                }
                res.status = 303;
                res.set_header("Location", "/login");
                return;
            }
        }
        const std::string path = req.path == "/login" ? "/login.html" : req.path;
        const auto f = FindStatic(dir_, path);
        // A name that FindStatic refuses and a file that can't be opened get the same 404.
        std::ifstream in;
        if (f) in.open(f->path, std::ios::binary);
        if (!f || !in) {
            Refuse(res, 404, "no such page");
            return;
        }
        // Read anew for each request, so a changed file is served without a restart.
        std::ostringstream body;
        body << in.rdbuf();
        res.status = 200;
        res.set_content(body.str(), f->contentType.c_str());
    }

    // The session is checked before the parameters, so a caller who isn't logged in learns nothing
    // about them. SessionUser has returned its connection by the time one is leased below, so a
    // request holds one at a time.
    void Api(const std::string& endpoint, const httplib::Request& req, httplib::Response& res) {
        bool unavailable = false;
        if (SessionUser(req, unavailable).empty()) {
            if (unavailable) Refuse(res, 503, "the database can't be used now; try again later");
            else Refuse(res, 401, "log in first");
            return;
        }
        ApiQuery q;
        std::string error;
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (!ParseApiQuery(endpoint, req.params, now, q, error)) {
            Refuse(res, 400, error);
            return;
        }
        // A key that wasn't given stays nullopt instead of turning into 0, which would be a key
        // like any other.
        const std::optional<std::string> hw = q.hwKey ? std::optional<std::string>(std::to_string(*q.hwKey))
                                                      : std::nullopt;
        std::string sql;
        // The order of the values must follow the $ numbers in the statement of the same branch.
        std::vector<std::optional<std::string>> params;
        if (endpoint == "summary") {
            sql = "SELECT line_api_summary($1::timestamptz, $2::timestamptz, $3, $4::integer, $5)";
            params = {q.from, q.to, q.station, hw, q.firmware};
        } else if (endpoint == "stations") {
            sql = "SELECT line_api_stations($1::integer)";
            params = {std::to_string(silentAfter_)};
        } else if (endpoint == "units") {
            sql = "SELECT line_api_units($1, $2::timestamptz, $3::timestamptz, $4, $5::integer, $6)";
            params = {q.serial, q.from, q.to, q.station, hw, q.firmware};
        } else {
            // The last branch is firmware: ParseApiQuery has refused names outside its table. A
            // new endpoint in that table needs a branch here, or it would run this query.
            sql = "SELECT line_api_firmware($1::timestamptz, $2::timestamptz, $3, $4::integer, $5)";
            params = {q.from, q.to, q.station, hw, q.firmware};
        }
        Lease lease(pool_);
        Result r;
        std::string problem;
        // The counts hold every batch stored before the question.
        const bool counts = endpoint == "summary" || endpoint == "firmware";
        // The fold is a statement of its own ahead of the question. If it fails, the || stops
        // there, so counts that may lack pending batches aren't given out. On success the second
        // call replaces its result in r.
        if ((counts && !Call(pool_, *lease.db, "SELECT line_fold()", {}, r, problem)) ||
            !Call(pool_, *lease.db, sql, params, r, problem)) {
            Log("api %s: %s", endpoint.c_str(), problem.c_str());
            Refuse(res, 503, "the database can't answer now; try again later");
            return;
        }
        if (!q.csv) {
            res.status = 200;
            if (endpoint == "stations") {
                // With the line's settings that the page's ranges use.
                json a = json::parse(r.Get(0, 0));
                a["shiftStarts"] = shifts_;
                res.set_content(a.dump(), "application/json");
            } else {
                res.set_content(r.Get(0, 0), "application/json");
            }
            return;
        }
        res.status = 200;
        // The endpoint comes from the fixed list in Serve, not from the request, so it needs no
        // escaping in the header.
        res.set_header("Content-Disposition", "attachment; filename=\"" + endpoint + ".csv\"");
        res.set_content(CsvOf(endpoint, json::parse(r.Get(0, 0))), "text/csv; charset=utf-8");
    }

private:
    Pool& pool_;
    std::string dir_;
    int silentAfter_;
    std::vector<std::string> shifts_;
    char dummyHash_[crypto_pwhash_STRBYTES];
};

// Gives a text to errors that httplib raises by itself, such as 413 for a body over the limit; the
// handlers' refusals bring their own.
const char* StatusText(int status) {
    switch (status) {
    case 400: return "bad request";
    case 404: return "no such resource";
    case 405: return "method not allowed";
    case 413: return "the body is larger than the limit";
    default: return "the request failed";
    }
}

} // namespace

bool SplitListen(const std::string& listen, std::string& host, int& port) {
    std::string p;
    // For "[::1]:8443" the "]:" is at 4, so the host is the three characters "::1" and the port
    // text "8443".
    if (!listen.empty() && listen[0] == '[') {
        const auto close = listen.find("]:");
        if (close == std::string::npos) return false;
        host = listen.substr(1, close - 1);
        p = listen.substr(close + 2);
    } else {
        const auto colon = listen.rfind(':');
        // Without brackets a second colon is refused, since "::1:8443" doesn't say where the
        // address ends.
        if (colon == std::string::npos || listen.find(':') != colon) return false;
        host = listen.substr(0, colon);
        p = listen.substr(colon + 1);
    }
    // At most five digits and no sign, so stoi can't throw or overflow; "70000" gets this far and
    // fails the range check below. Host and port may already have been changed when the result is
    // false.
    if (host.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(p);
    return port <= 65535;
}

// Looks at the text alone and resolves no names: a host name other than "localhost" is refused
// even if it leads to 127.0.0.1.
bool IsLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Usage errors are found before any thread or port exists, each with its own message, and the exit
// code tells them from database trouble and failures at run time.
int Serve(const ServeOptions& o) {
    std::string host;
    int port = 0;
    if (!SplitListen(o.listen, host, port)) {
        Log("--listen: expected HOST:PORT (e.g. 0.0.0.0:8443 or [::1]:8443), got \"%s\"", o.listen.c_str());
        return exitUsage;
    }
    // True when just one of the two is given, so that --insecure-http is refused with either; that
    // both are present is checked further down.
    const bool tls = !o.cert.empty() || !o.key.empty();
    if (o.insecureHttp && tls) {
        Log("--insecure-http excludes --cert and --key");
        return exitUsage;
    }
    if (o.insecureHttp && !IsLoopback(host)) {
        Log("--insecure-http is refused on %s: plain HTTP only on a loopback address (127.0.0.1, ::1, localhost); "
            "give --cert and --key for HTTPS",
            host.c_str());
        return exitUsage;
    }
    if (!o.insecureHttp && (o.cert.empty() || o.key.empty())) {
        Log("serve needs --cert FILE and --key FILE (HTTPS), or --insecure-http on a loopback address");
        return exitUsage;
    }
    // The casts of workers to size_t below rely on this: a negative number would become a huge
    // one.
    if (o.limits.maxRows < 1 || o.limits.maxBodyBytes < 64 || o.statementTimeoutMs < 1 || o.workers < 1 ||
        o.silentAfterSeconds < 1) {
        Log("--max-rows, --max-body, --statement-timeout-ms, --workers and --silent-after must be positive");
        return exitUsage;
    }
    // Parsed only to check the text; WebHandler parses it again for its own use.
    std::vector<std::string> shifts;
    if (!ParseShifts(o.shifts, shifts)) {
        Log("--shifts wants times of day as HH:MM,HH:MM,... (00:00 to 23:59, each once), not \"%s\"",
            Printable(o.shifts).c_str());
        return exitUsage;
    }
    // Has to run before the random session ids and password hashes. A result of 1 means it was
    // already initialized, so only negative values are failures.
    if (sodium_init() < 0) {
        Log("libsodium can't start");
        return exitFailed;
    }
    // The stations' side works without the page.
    if (!FindStatic(o.web, "/index.html") || !FindStatic(o.web, "/login.html"))
        Log("the supervisor's page is not served: no index.html and login.html in %s (--web)", o.web.c_str());
    // Opened only to name the file that can't be read; the TLS server's own check below can't say
    // which of the two is at fault.
    for (const auto* f : {&o.cert, &o.key})
        if (!f->empty()) {
            if (FILE* test = std::fopen(f->c_str(), "rb")) {
                std::fclose(test);
            } else {
                Log("can't read %s", f->c_str());
                return exitUsage;
            }
        }

    {
        // The pool connects at first use, so without this short-lived connection a wrong database
        // would show up only with the first request.
        Db db;
        if (!db.Connect(o.db)) {
            Log("can't reach the database: %s", db.Error().c_str());
            return exitNoDatabase;
        }
        std::string e;
        auto v = SchemaVersion(db, e);
        if (!v) {
            Log("can't read the schema's version: %s", e.c_str());
            return exitNoDatabase;
        }
        if (*v != KnownSchemaVersion()) {
            Log("%s", SchemaProblem(*v).c_str());
            return exitRefused;
        }
    }

    // Signals are taken by one thread; every other thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a connection the client has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (tls) {
        server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
        if (!server->is_valid()) {
            Log("can't use the certificate %s with the key %s", o.cert.c_str(), o.key.c_str());
            return exitUsage;
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // As many connections as worker threads. With one at most per request, a worker finds one
    // without waiting for another worker.
    Pool pool(o.db, o.statementTimeoutMs, static_cast<size_t>(o.workers));
    Folder folder(o.db, o.statementTimeoutMs);
    BatchHandler batches(pool, o.limits, folder);
    const size_t workers = static_cast<size_t>(o.workers);
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Holds for all routes, so login forms are bounded by the batch limit too.
    server->set_payload_max_length(o.limits.maxBodyBytes);
    server->set_read_timeout(30);
    server->set_write_timeout(30);
    // An answer leaves in several small writes (TLS records, headers and
    // body); Nagle's wait for the station's delayed ACK cost 40 ms a batch.
    server->set_tcp_nodelay(true);
    // Doesn't ask the database: a good answer means only that this process is serving requests.
    server->Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
        Answer(res, 200, json{{"ok", true}});
    });
    server->Post("/api/v1/batch", [&batches](const httplib::Request& req, httplib::Response& res) {
        // The time logged includes the wait for a connection but not the reading of the body,
        // which httplib has done before the handler runs.
        const auto start = std::chrono::steady_clock::now();
        Handled h = batches.Handle(req, res);
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (h.status == 200)
            Log("batch station=%s rows=%zu stored=%d duplicate=%d conflict=%d %lldms", h.station.c_str(), h.rows,
                h.stored, h.duplicate, h.conflict, ms);
        else Log("batch station=%s refused %d %lldms", h.station.empty() ? "-" : h.station.c_str(), h.status, ms);
    });
    // The routes below capture it by reference, so it has to live until listening has ended.
    WebHandler web(pool, o);
    server->Post("/login", [&web](const httplib::Request& req, httplib::Response& res) { web.Login(req, res); });
    server->Post("/logout", [&web](const httplib::Request& req, httplib::Response& res) { web.Logout(req, res); });
    // httplib tries routes in the order they were added, so these exact paths must come before
    // "/api/.*", and that before "/.*". The name is captured by value because e is gone after each
    // round.
    for (const char* endpoint : {"summary", "stations", "units", "firmware"}) {
        const std::string e = endpoint;
        server->Get("/api/" + e,
                    [&web, e](const httplib::Request& req, httplib::Response& res) { web.Api(e, req, res); });
    }
    server->Get("/api/.*", [&web](const httplib::Request& req, httplib::Response& res) {
        // The stations' protocol answers for its own paths.
        if (req.path.rfind("/api/v1/", 0) == 0) {
            Refuse(res, 404, StatusText(404));
            return;
        }
        bool unavailable = false;
        // Whoever isn't logged in gets 401 for an unknown name too, so the answer doesn't show
        // which endpoints exist.
        if (web.SessionUser(req, unavailable).empty())
            Refuse(res, unavailable ? 503 : 401, unavailable ? "the database can't be used now" : "log in first");
        else Refuse(res, 404, "no such API endpoint");
    });
    // Open without a session, because the login page needs its style and script before there is
    // one.
    server->Get("/(login|login\\.html|login\\.css|login\\.js|favicon\\.svg)",
                [&web](const httplib::Request& req, httplib::Response& res) { web.File(req, res, true); });
    server->Get("/.*", [&web](const httplib::Request& req, httplib::Response& res) { web.File(req, res, false); });
    // Nothing served is kept by a cache, sniffed into another type, framed,
    // or allowed to run script from anywhere but this server's own files.
    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
        res.set_header("Referrer-Policy", "no-referrer");
    });
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Answers that already have a body, such as those from Refuse, are left alone; only
        // httplib's own empty errors get a text.
        if (res.body.empty()) Refuse(res, res.status, StatusText(res.status));
    });
    // Exceptions thrown in a handler end here, for example when json::parse meets text it can't
    // read. The client gets a general message and the server goes on.
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Log("a request failed inside the server");
        Refuse(res, 500, "the request failed inside the server");
    });

    int bound = port;
    if (port == 0) {
        // With port 0 the system picks a free port, and the log line below is where the starter
        // learns which. Binding apart from listening means the line appears only once the port is
        // held.
        bound = server->bind_to_any_port(host);
        if (bound <= 0) {
            Log("can't listen on %s", o.listen.c_str());
            return exitFailed;
        }
    } else if (!server->bind_to_port(host, port)) {
        Log("can't listen on %s", o.listen.c_str());
        return exitFailed;
    }
    // An IPv6 host gets its brackets back, so "::1" is shown as "[::1]:8443" and the port stays
    // readable.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    Log("listening on %s://%s:%d (schema version %d)", tls ? "https" : "http", shown.c_str(), bound,
        KnownSchemaVersion());

    std::thread stopper([&] {
        int sig = 0;
        // Takes a signal that is blocked in all threads, so stop() is called from an ordinary
        // thread and not from a signal handler, where little is allowed.
        sigwait(&stopSignals, &sig);
        if (sig != 0) Log("stopping (signal %d)", sig);
        server->stop();
    });
    const bool ok = server->listen_after_bind();
    // A listen that ended on its own: wake the signal thread.
    pthread_kill(stopper.native_handle(), SIGTERM);
    // The thread refers to server and stopSignals, so it must have ended before they are
    // destroyed.
    stopper.join();
    return ok ? exitOk : exitFailed;
}

} // namespace line
