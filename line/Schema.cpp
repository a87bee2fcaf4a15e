// The line record's schema, one numbered step at a time. A step once shipped
// is never edited: a change is a new step.
#include "line/Db.h"

#include <string>

namespace line {
namespace {

const char* const kMigrations[] = {
    // 1: stations, batches, rows, conflicts; the ingest and token functions;
    // the supervisors' views; the two group roles.
    R"SQL(
CREATE TABLE stations (
    id bigserial PRIMARY KEY,
    name text NOT NULL UNIQUE,
    token_hash bytea NOT NULL UNIQUE,
    created timestamptz NOT NULL DEFAULT now(),
    revoked timestamptz
);

CREATE TABLE batches (
    id bigserial PRIMARY KEY,
    station_id bigint NOT NULL REFERENCES stations(id),
    instance uuid NOT NULL,
    received_at timestamptz NOT NULL,
    sent_text text NOT NULL,
    sent_at timestamptz NOT NULL,
    clock_offset_s double precision NOT NULL,
    row_count integer NOT NULL,
    waiting bigint NOT NULL
);
CREATE INDEX batches_station_received ON batches (station_id, received_at);

CREATE TABLE rows (
    station_id bigint NOT NULL REFERENCES stations(id),
    instance uuid NOT NULL,
    local_id bigint NOT NULL,
    batch_id bigint NOT NULL REFERENCES batches(id),
    time_text text NOT NULL,
    utc_offset_min integer NOT NULL,
    station_time timestamptz NOT NULL,
    host text NOT NULL,
    port text NOT NULL,
    operation text NOT NULL,
    hw_key integer,
    processor text NOT NULL,
    serial text NOT NULL,
    mark_before text NOT NULL,
    mark_after text NOT NULL,
    sha256 text NOT NULL,
    file text NOT NULL,
    result text NOT NULL,
    error text NOT NULL,
    seconds double precision NOT NULL,
    received_at timestamptz NOT NULL,
    clock_offset_s double precision NOT NULL,
    clock_flagged boolean NOT NULL,
    content_hash bytea NOT NULL,
    PRIMARY KEY (station_id, instance, local_id)
);
CREATE INDEX rows_serial ON rows (serial, station_time);
CREATE INDEX rows_station_time ON rows (station_time);
CREATE INDEX rows_station_firmware_time ON rows (station_id, mark_after, station_time);
CREATE INDEX rows_failures ON rows (result, error) WHERE result <> 'ok';

CREATE TABLE conflicts (
    id bigserial PRIMARY KEY,
    station_id bigint NOT NULL,
    instance uuid NOT NULL,
    local_id bigint NOT NULL,
    batch_id bigint NOT NULL REFERENCES batches(id),
    content jsonb NOT NULL,
    content_hash bytea NOT NULL,
    received_at timestamptz NOT NULL,
    FOREIGN KEY (station_id, instance, local_id) REFERENCES rows (station_id, instance, local_id),
    UNIQUE (station_id, instance, local_id, content_hash)
);

CREATE FUNCTION line_schema_version() RETURNS integer
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp
AS $f$ SELECT max(version) FROM schema_version $f$;

CREATE FUNCTION line_station_by_token(p_token_hash bytea)
RETURNS TABLE (name text, token_hash bytea, revoked boolean)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp
AS $f$ SELECT s.name, s.token_hash, s.revoked IS NOT NULL FROM stations s WHERE s.token_hash = p_token_hash $f$;

-- One batch: answers stored / duplicate / conflict per row, in order. The
-- station is the token's; a revoked token stores nothing.
CREATE FUNCTION line_ingest(p_token_hash bytea, p_batch jsonb) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $f$
DECLARE
    v_station bigint;
    v_batch bigint;
    v_instance uuid := (p_batch->>'instance')::uuid;
    v_received timestamptz := (p_batch->>'received')::timestamptz;
    v_offset double precision := (p_batch->>'clockOffsetSeconds')::double precision;
    v_flagged boolean := abs((p_batch->>'clockOffsetSeconds')::double precision) > 120;
    v_stored bigint[];
    v_results jsonb;
BEGIN
    SELECT id INTO v_station FROM stations WHERE token_hash = p_token_hash AND revoked IS NULL;
    IF v_station IS NULL THEN
        RAISE EXCEPTION 'unknown or revoked token' USING ERRCODE = '28000';
    END IF;
    INSERT INTO batches (station_id, instance, received_at, sent_text, sent_at, clock_offset_s, row_count, waiting)
    VALUES (v_station, v_instance, v_received, p_batch->>'sent', (p_batch->>'sent')::timestamptz, v_offset,
            jsonb_array_length(p_batch->'rows'), (p_batch->>'waiting')::bigint)
    RETURNING id INTO v_batch;
    -- The whole batch in one statement; a key taken before is left alone.
    WITH inserted AS (
        INSERT INTO rows (station_id, instance, local_id, batch_id, time_text, utc_offset_min, station_time,
                          host, port, operation, hw_key, processor, serial, mark_before, mark_after, sha256,
                          file, result, error, seconds, received_at, clock_offset_s, clock_flagged, content_hash)
        SELECT v_station, v_instance, r.id, v_batch, r."time", r."utcOffset", r."time"::timestamptz, r.host,
               r.port, r.operation, r."hwKey", r.processor, r.serial, r."markBefore", r."markAfter", r.sha256,
               r.file, r.result, r.error, r.seconds, v_received, v_offset, v_flagged, decode(r."contentHash", 'hex')
        FROM jsonb_to_recordset(p_batch->'rows') AS r(id bigint, "time" text, "utcOffset" integer, host text,
             port text, operation text, "hwKey" integer, processor text, serial text, "markBefore" text,
             "markAfter" text, sha256 text, file text, result text, error text, seconds double precision,
             "contentHash" text)
        ON CONFLICT DO NOTHING
        RETURNING local_id)
    SELECT coalesce(array_agg(local_id), '{}') INTO v_stored FROM inserted;
    -- A statement of its own: its snapshot also sees a row that a batch in
    -- flight beside this one committed while the insert waited for it.
    WITH sent AS (
        SELECT t.ord, (t.r->>'id')::bigint AS id, decode(t.r->>'contentHash', 'hex') AS hash, t.r
        FROM jsonb_array_elements(p_batch->'rows') WITH ORDINALITY AS t(r, ord)),
    judged AS (
        SELECT s.ord, s.id, s.hash, s.r,
               CASE WHEN s.id = ANY (v_stored) THEN 'stored'
                    WHEN e.content_hash = s.hash THEN 'duplicate'
                    ELSE 'conflict' END AS status
        FROM sent s
        LEFT JOIN rows e ON e.station_id = v_station AND e.instance = v_instance AND e.local_id = s.id),
    kept_aside AS (
        INSERT INTO conflicts (station_id, instance, local_id, batch_id, content, content_hash, received_at)
        SELECT v_station, v_instance, id, v_batch, r - 'contentHash' - 'utcOffset', hash, v_received
        FROM judged WHERE status = 'conflict'
        ON CONFLICT DO NOTHING)
    SELECT jsonb_agg(jsonb_build_object('id', id, 'status', status) ORDER BY ord) INTO v_results FROM judged;
    RETURN jsonb_build_object('batch', v_batch, 'results', coalesce(v_results, '[]'));
END
$f$;

REVOKE ALL ON FUNCTION line_station_by_token(bytea) FROM PUBLIC;
REVOKE ALL ON FUNCTION line_ingest(bytea, jsonb) FROM PUBLIC;

-- What supervisors read.
CREATE VIEW line_history AS
SELECT s.name AS station, r.instance, r.local_id, r.time_text, r.utc_offset_min, r.station_time, r.host, r.port,
       r.operation, r.hw_key, r.processor, r.serial, r.mark_before, r.mark_after, r.sha256, r.file, r.result,
       r.error, r.seconds, r.received_at, r.clock_offset_s, r.clock_flagged
FROM rows r JOIN stations s ON s.id = r.station_id;

CREATE VIEW line_yield AS
SELECT s.name AS station, r.mark_after AS firmware, date_trunc('hour', r.station_time) AS hour,
       count(*) AS attempts, count(*) FILTER (WHERE r.result = 'ok') AS passed,
       round(100.0 * count(*) FILTER (WHERE r.result = 'ok') / count(*), 1) AS yield_percent
FROM rows r JOIN stations s ON s.id = r.station_id
WHERE r.operation = 'upload'
GROUP BY s.name, r.mark_after, date_trunc('hour', r.station_time);

-- A unit's first attempt: the earliest upload of its serial, wherever it was made.
CREATE VIEW line_first_attempts AS
SELECT DISTINCT ON (r.serial) r.serial, s.name AS station, r.mark_after AS firmware, r.station_time,
       r.result, r.error
FROM rows r JOIN stations s ON s.id = r.station_id
WHERE r.operation = 'upload' AND r.serial <> ''
ORDER BY r.serial, r.station_time, r.received_at, s.name, r.local_id;

CREATE VIEW line_first_pass_yield AS
SELECT station, firmware, count(*) AS units, count(*) FILTER (WHERE result = 'ok') AS first_pass,
       round(100.0 * count(*) FILTER (WHERE result = 'ok') / count(*), 1) AS first_pass_percent
FROM line_first_attempts
GROUP BY station, firmware;

CREATE VIEW line_failures AS
SELECT r.result, r.error, count(*) AS attempts, count(DISTINCT r.serial) AS units,
       min(r.station_time) AS first_seen, max(r.station_time) AS last_seen
FROM rows r
WHERE r.result <> 'ok'
GROUP BY r.result, r.error;

CREATE VIEW line_serial_attempts AS
SELECT r.serial,
       row_number() OVER (PARTITION BY r.serial ORDER BY r.station_time, r.received_at, s.name, r.local_id) AS attempt,
       s.name AS station, r.host, r.port, r.operation, r.time_text, r.station_time, r.mark_before, r.mark_after,
       r.result, r.error, r.seconds, r.received_at
FROM rows r JOIN stations s ON s.id = r.station_id;

CREATE VIEW line_station_health AS
SELECT s.name AS station, s.created, s.revoked, b.received_at AS last_seen, b.waiting, b.clock_offset_s
FROM stations s
LEFT JOIN LATERAL (SELECT received_at, waiting, clock_offset_s FROM batches
                   WHERE station_id = s.id ORDER BY received_at DESC LIMIT 1) b ON true;

CREATE VIEW line_conflicts AS
SELECT c.id, s.name AS station, c.instance, c.local_id, c.received_at, c.content AS sent,
       jsonb_build_object('time', r.time_text, 'host', r.host, 'port', r.port, 'operation', r.operation,
                          'hwKey', r.hw_key, 'processor', r.processor, 'serial', r.serial,
                          'markBefore', r.mark_before, 'markAfter', r.mark_after, 'sha256', r.sha256,
                          'file', r.file, 'result', r.result, 'error', r.error, 'seconds', r.seconds,
                          'id', r.local_id) AS stored
FROM conflicts c
JOIN stations s ON s.id = c.station_id
JOIN rows r ON (r.station_id, r.instance, r.local_id) = (c.station_id, c.instance, c.local_id);

DO $r$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'veloxa_line_writer') THEN
        CREATE ROLE veloxa_line_writer NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'veloxa_line_reader') THEN
        CREATE ROLE veloxa_line_reader NOLOGIN;
    END IF;
END
$r$;
GRANT EXECUTE ON FUNCTION line_ingest(bytea, jsonb), line_station_by_token(bytea) TO veloxa_line_writer;
GRANT SELECT ON line_history, line_yield, line_first_attempts, line_first_pass_yield, line_failures,
                line_serial_attempts, line_station_health, line_conflicts TO veloxa_line_reader;
)SQL",
};

constexpr int kKnown = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

bool Run(Db& db, const std::string& sql, std::string& error) {
    Result r(PQexec(db.Handle(), sql.c_str()));
    if (r.Ok()) return true;
    error = r.Error();
    return false;
}

}  // namespace

int KnownSchemaVersion() { return kKnown; }

std::string SchemaProblem(int version) {
    if (version > kKnown)
        return "the database's schema is version " + std::to_string(version) + "; this veloxa-line knows up to " +
               std::to_string(kKnown);
    if (version < kKnown)
        return "the database's schema is version " + std::to_string(version) + "; run veloxa-line migrate (this "
               "veloxa-line needs version " + std::to_string(kKnown) + ")";
    return "";
}

std::optional<int> SchemaVersion(Db& db, std::string& error) {
    // The function is there from the first step on, and every role may call it.
    Result has = db.Exec("SELECT to_regprocedure('line_schema_version()') IS NOT NULL");
    if (!has.Ok()) {
        error = has.Error();
        return std::nullopt;
    }
    if (has.Get(0, 0) != "t") return 0;
    Result v = db.Exec("SELECT coalesce(line_schema_version(), 0)");
    if (!v.Ok()) {
        error = v.Error();
        return std::nullopt;
    }
    return std::stoi(v.Get(0, 0));
}

bool Migrate(Db& db, int& from, int& to, std::string& error) {
    if (!Run(db, "BEGIN", error)) return false;
    auto fail = [&](const std::string& e) {
        error = e;
        std::string ignored;
        Run(db, "ROLLBACK", ignored);
        return false;
    };
    std::string e;
    if (!Run(db, "CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY, "
                 "applied timestamptz NOT NULL DEFAULT now()); LOCK TABLE schema_version IN EXCLUSIVE MODE",
             e))
        return fail(e);
    Result v = db.Exec("SELECT coalesce(max(version), 0) FROM schema_version");
    if (!v.Ok()) return fail(v.Error());
    from = std::stoi(v.Get(0, 0));
    if (from > kKnown) return fail(SchemaProblem(from));
    for (int step = from + 1; step <= kKnown; ++step) {
        if (!Run(db, kMigrations[step - 1], e)) return fail("migration " + std::to_string(step) + " failed: " + e);
        Result done = db.Exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(step)});
        if (!done.Ok()) return fail(done.Error());
    }
    if (!Run(db, "COMMIT", e)) return fail(e);
    to = kKnown;
    return true;
}

}  // namespace line
