/*
 * Turns the command line into one call of a line:: command and that command's result into the exit
 * status. Options are bound to local variables and structs while the parser is set up. Parsing
 * fills them, PasswordProblem then inspects --db, and only after that does the dispatch hand the
 * values to the chosen command. A usage error, or a --db that PasswordProblem rejects, ends the
 * program before a command runs. An exception thrown by a command becomes a message on stderr and
 * the general failure status.
 */
#include "install/Version.h"
#include "line/Commands.h"
#include "line/Server.h"

#include <CLI/CLI.hpp>
#include <libpq-fe.h>

#include <cstdio>
#include <string>

// Every user of the machine sees a command line: the password belongs in
// libpq's password file or a service file.
static std::string PasswordProblem(const std::string& db) {
    if (db.empty()) return {};
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(db.c_str(), &error);
    // PQconninfoParse reports a bad string by returning null and allocating a message, which must
    // be copied before PQfreemem releases it. The pointer stays null when memory ran out. Trailing
    // newlines are trimmed because main prints its own.
    if (!options) {
        std::string text = std::string("--db is not a libpq connection string: ") + (error ? error : "out of memory");
        PQfreemem(error);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val && *o->val) password = true;
    PQconninfoFree(options);
    if (!password) return {};
    return "--db holds a password, which every user of this machine can read on the command line: put it in "
           "~/.pgpass, the file PGPASSFILE names, or a service file (PGSERVICEFILE), and leave it out of --db";
}

// This is help text only: the statuses returned come from the line:: constants, so a change to
// either must be made in both.
static const char* kExitCodes = R"(Exit codes:
  0    success
  1    the command failed (no such station, a name taken, a database error)
  2    usage error
  3    refused: the database's schema is not the one this program knows
  4    the database cannot be reached)";

int main(int argc, char** argv) {
    CLI::App app{"veloxa-line - the line record: receives every station's rows into PostgreSQL"};
    app.footer(kExitCodes);
    app.set_version_flag("--version", std::string("veloxa-line ") + VELOXA_VERSION);
    app.require_subcommand(1);
    // Lets an option unknown to a subcommand climb to its parent, so --db also works after "serve"
    // or "station add NAME". Subcommands inherit this setting when they are created, so it has to
    // precede the add_subcommand calls.
    app.fallthrough();
    std::string db;
    app.add_option("--db", db,
                   "PostgreSQL connection (libpq conninfo or URI; default: libpq's environment and service file)");

    line::ServeOptions serve;
    // Parsed into locals and copied to serve.limits just before Serve runs. 4u << 20 is 4 *
    // 1048576 = 4194304 bytes.
    size_t maxRows = 1000, maxBody = 4u << 20;
    auto* serveCmd = app.add_subcommand("serve", "receive batches from the stations over HTTPS");
    serveCmd->add_option("--listen", serve.listen, "HOST:PORT to listen on (port 0: any free port)")->required();
    serveCmd->add_option("--cert", serve.cert, "the server's certificate chain (PEM)");
    serveCmd->add_option("--key", serve.key, "the certificate's private key (PEM)");
    serveCmd->add_flag("--insecure-http", serve.insecureHttp, "plain HTTP; only on a loopback address");
    serveCmd->add_option("--max-rows", maxRows, "most rows in one batch")->default_val(1000);
    serveCmd->add_option("--max-body", maxBody, "largest request body in bytes")->default_val(4u << 20);
    serveCmd->add_option("--statement-timeout-ms", serve.statementTimeoutMs, "the database's statement time-out")
        ->default_val(5000);
    serveCmd->add_option("--workers", serve.workers, "requests served at once (one database connection each)")
        ->default_val(8);
    serveCmd->add_option("--web", serve.web, "the supervisor's page: the folder of its files")
        ->default_val(VELOXA_LINE_WEB);
    serveCmd
        ->add_option("--silent-after", serve.silentAfterSeconds,
                     "seconds without a batch after which the page marks a station silent")
        ->default_val(900);
    serveCmd
        ->add_option("--shifts", serve.shifts,
                     "when shifts start, HH:MM,HH:MM,... in the plant's local time (the page's \"this shift\")")
        ->default_val("06:00,14:00,22:00");

    app.add_subcommand("migrate", "create or upgrade the schema, the functions, views and group roles");

    // Several subcommands share these two variables. That works because each level requires
    // exactly one subcommand, so a single run fills them for one command at most.
    std::string name;
    bool json = false;
    auto* station = app.add_subcommand("station", "the stations and their tokens");
    station->require_subcommand(1);
    auto* add = station->add_subcommand("add", "add a station; prints its token once, as the last line");
    add->add_option("NAME", name, "the station's name")->required();
    auto* list =
        station->add_subcommand("list", "every station: created, revoked, last batch, rows waiting, clock offset");
    list->add_flag("--json", json, "one JSON object on stdout");
    auto* revoke = station->add_subcommand("revoke", "refuse the station's token from now on");
    revoke->add_option("NAME", name, "the station's name")->required();

    auto* user = app.add_subcommand("user", "the supervisors who may log in to the page");
    user->require_subcommand(1);
    auto* userAdd = user->add_subcommand("add", "add a user; the password is the first line of standard input");
    userAdd->add_option("NAME", name, "the user's name")->required();
    auto* userRemove = user->add_subcommand("remove", "remove a user and end its sessions");
    userRemove->add_option("NAME", name, "the user's name")->required();
    auto* userList = user->add_subcommand("list", "every user: created, sessions open");
    userList->add_flag("--json", json, "one JSON object on stdout");

    auto* conflicts = app.add_subcommand("conflicts", "rows sent again with other content, kept aside");
    conflicts->add_flag("--json", json, "one JSON object on stdout");

    line::HistoryFilter filter;
    auto* history = app.add_subcommand("history", "list the line record");
    history->add_option("--serial", filter.serial, "only this unit's serial number");
    history->add_option("--since", filter.since, "only from this station-local date on (YYYY-MM-DD[THH:MM[:SS]])");
    history->add_option("--station", filter.station, "only this station's rows");
    // The pointer is kept so that --csv can exclude this flag; giving both is then a parse error
    // and the command never has to choose.
    auto* hj = history->add_flag("--json", filter.json, "one JSON object on stdout");
    history->add_flag("--csv", filter.csv, "comma-separated values with a header line")->excludes(hj);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive as a ParseError, for which exit prints the text and
        // returns 0. The library's other codes are folded into the single usage status.
        const int r = app.exit(e);
        return r == 0 ? 0 : line::exitUsage;
    }
    // Checked before the dispatch, so even a command that would succeed is refused while the
    // password is on the command line.
    if (const std::string problem = PasswordProblem(db); !problem.empty()) {
        std::fprintf(stderr, "veloxa-line: %s\n", problem.c_str());
        return line::exitUsage;
    }
    try {
        // A subcommand converts to true when it was parsed. For nested ones the inner pointer is
        // tested, since "station" or "user" alone does not say what to run.
        if (*serveCmd) {
            serve.db = db;
            serve.limits.maxRows = maxRows;
            serve.limits.maxBodyBytes = maxBody;
            return line::Serve(serve);
        }
        if (app.got_subcommand("migrate")) return line::MigrateCommand(db);
        if (*add) return line::StationAdd(db, name);
        if (*list) return line::StationList(db, json);
        if (*revoke) return line::StationRevoke(db, name);
        if (*conflicts) return line::ConflictsCommand(db, json);
        if (*userAdd) return line::UserAdd(db, name);
        if (*userRemove) return line::UserRemove(db, name);
        if (*userList) return line::UserList(db, json);
        if (*history) return line::HistoryCommand(db, filter);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veloxa-line: %s\n", e.what());
        return line::exitFailed;
    }
    // Each subcommand above has its branch and parsing insists on one, so this is reached only if
    // a subcommand is added without a branch.
    return line::exitUsage;
}
