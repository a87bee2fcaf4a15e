/*
 * Sends SQL over one libpq connection and wraps each answer so that PQclear runs when its last
 * holder goes. Connect has to come before Exec; afterwards Ok, Error and SqlState tell how a
 * statement went, and a missing result counts as a failure.
 */
#include "line/Db.h"

namespace line {

bool Result::Ok() const {
    if (!r_) return false;
    const auto s = PQresultStatus(r_.get());
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string Result::Error() const {
    if (!r_) return "no result (the connection is gone)";
    std::string e = PQresultErrorMessage(r_.get());
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e;
}

std::string Result::SqlState() const {
    if (!r_) return "";
    const char* s = PQresultErrorField(r_.get(), PG_DIAG_SQLSTATE);
    return s ? s : "";
}

Db::~Db() {
    if (conn_) PQfinish(conn_);
}

bool Db::Connect(const std::string& conninfo) {
    // A second Connect frees the old PGconn first, since the pointer to it is about to be
    // overwritten.
    if (conn_) PQfinish(conn_);
    conn_ = PQconnectdb(conninfo.c_str());
    return !Bad();
}

bool Db::Reset() {
    if (!conn_) return false;
    PQreset(conn_);
    return !Bad();
}

std::string Db::Error() const {
    if (!conn_) return "no connection";
    std::string e = PQerrorMessage(conn_);
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e;
}

Result Db::Exec(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    // These pointers borrow from params, which outlives the call. A nullopt becomes a null
    // pointer, which libpq sends as SQL NULL; an empty string stays an empty string.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return Result(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
}

} // namespace line
