#pragma once
// A thin hold on libpq: one connection, parameterised statements only.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace line {

class Result {
public:
    explicit Result(PGresult* r = nullptr) : r_(r, PQclear) {}
    bool Ok() const;
    int Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
    bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
    std::string Get(int row, int col) const { return PQgetvalue(r_.get(), row, col); }
    std::string Error() const;
    std::string SqlState() const; // five characters, or empty

private:
    std::shared_ptr<PGresult> r_;
};

class Db {
public:
    Db() = default;
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // conninfo as libpq takes it; empty: libpq's environment and service file.
    bool Connect(const std::string& conninfo);
    bool Reset();
    bool Bad() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }
    std::string Error() const;
    Result Exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
    PGconn* Handle() { return conn_; }

private:
    PGconn* conn_ = nullptr;
};

// The schema this program knows; migrations are numbered 1..this.
int KnownSchemaVersion();
// Brings the schema up to KnownSchemaVersion() in one transaction. False with
// `error` set when the database is newer than this program or a step fails.
bool Migrate(Db& db, int& from, int& to, std::string& error);
// The schema's version as the database reports it (0: no schema); nullopt
// with `error` when it cannot be read.
std::optional<int> SchemaVersion(Db& db, std::string& error);
// The text for a schema this program cannot work with, or empty.
std::string SchemaProblem(int version);

} // namespace line
