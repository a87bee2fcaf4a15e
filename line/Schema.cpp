// The line record's schema, one numbered step at a time. A step once shipped
// is never edited: a change is a new step.
#include "line/Db.h"

#include <string>

namespace line {
namespace {

// Entry i takes a schema from version i to i + 1. Through both steps, line_ingest stores a batch
// and its rows, a trigger notes the batch in pending_batches, and line_fold adds its uploads to
// the hour counts. An older first upload moves its unit: with 10:40 passed on record and 09:50
// failed arriving late, the 10:00 hour gets units -1 and first_pass -1, and the 09:00 hour units
// +1. line_refresh_summaries must reach the same counts from the rows alone, so change the two
// together, including the order that picks the first upload.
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

    // 2: supervisors and their sessions; summaries kept by the ingest, so that
    // the page's answers do not grow with the record; the page's queries.
    R"SQL(
CREATE TABLE users (
    id bigserial PRIMARY KEY,
    name text NOT NULL UNIQUE,
    password_hash text NOT NULL,
    created timestamptz NOT NULL DEFAULT now()
);

-- Only the SHA-256 of a session id is kept.
CREATE TABLE sessions (
    id_hash bytea PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created timestamptz NOT NULL DEFAULT now(),
    expires timestamptz NOT NULL
);
CREATE INDEX sessions_expires ON sessions (expires);

-- The page's counts per station, UTC hour (of the station's time), firmware
-- and HW key: uploads passed and failed; units whose first upload was in the
-- hour, and of those the ones that passed it; units a firmware first went
-- onto in the hour.
CREATE TABLE hour_counts (
    station_id bigint NOT NULL REFERENCES stations(id),
    hour timestamptz NOT NULL,
    firmware text NOT NULL,
    hw_key integer,
    passed bigint NOT NULL DEFAULT 0,
    failed bigint NOT NULL DEFAULT 0,
    units bigint NOT NULL DEFAULT 0,
    first_pass bigint NOT NULL DEFAULT 0,
    firmware_units bigint NOT NULL DEFAULT 0,
    UNIQUE NULLS NOT DISTINCT (station_id, hour, firmware, hw_key)
);
CREATE INDEX hour_counts_hour ON hour_counts (hour);
-- The same summed over firmware and HW key, and over stations: a view
-- without those filters reads a table that grows with the hours, not with
-- the products made in them.
CREATE TABLE station_hour_counts (
    station_id bigint NOT NULL REFERENCES stations(id),
    hour timestamptz NOT NULL,
    passed bigint NOT NULL DEFAULT 0,
    failed bigint NOT NULL DEFAULT 0,
    units bigint NOT NULL DEFAULT 0,
    first_pass bigint NOT NULL DEFAULT 0,
    firmware_units bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (station_id, hour)
);
CREATE INDEX station_hour_counts_hour ON station_hour_counts (hour);
CREATE TABLE firmware_hour_counts (
    hour timestamptz NOT NULL,
    firmware text NOT NULL,
    hw_key integer,
    passed bigint NOT NULL DEFAULT 0,
    failed bigint NOT NULL DEFAULT 0,
    units bigint NOT NULL DEFAULT 0,
    first_pass bigint NOT NULL DEFAULT 0,
    firmware_units bigint NOT NULL DEFAULT 0,
    UNIQUE NULLS NOT DISTINCT (hour, firmware, hw_key)
);

-- Each unit's first upload, in the order line_first_attempts uses.
CREATE TABLE first_uploads (
    serial text PRIMARY KEY,
    station_id bigint NOT NULL REFERENCES stations(id),
    station_name text NOT NULL,
    station_time timestamptz NOT NULL,
    received_at timestamptz NOT NULL,
    local_id bigint NOT NULL,
    firmware text NOT NULL,
    hw_key integer,
    passed boolean NOT NULL
);

-- When each firmware first went onto each unit (per HW key), and where.
CREATE TABLE firmware_units (
    serial text NOT NULL,
    firmware text NOT NULL,
    hw_key integer,
    station_id bigint NOT NULL REFERENCES stations(id),
    first_time timestamptz NOT NULL,
    instance uuid NOT NULL,
    local_id bigint NOT NULL,
    UNIQUE NULLS NOT DISTINCT (serial, firmware, hw_key)
);

-- Batches whose rows the counts do not hold yet. The ingest only adds here;
-- line_fold, off the stations' path, moves them into the counts.
CREATE TABLE pending_batches (batch_id bigint PRIMARY KEY REFERENCES batches(id));
CREATE FUNCTION line_batch_pending() RETURNS trigger
LANGUAGE plpgsql SET search_path = public, pg_temp
AS $f$
BEGIN
    INSERT INTO pending_batches (batch_id) VALUES (NEW.id);
    RETURN NULL;
END
$f$;
CREATE TRIGGER batches_pending AFTER INSERT ON batches FOR EACH ROW EXECUTE FUNCTION line_batch_pending();
CREATE INDEX rows_batch ON rows (batch_id);

-- Equality on serial uses this one as well.
DROP INDEX rows_serial;
CREATE INDEX rows_serial_prefix ON rows (serial text_pattern_ops, station_time);
CREATE INDEX rows_failed_time ON rows (station_time) INCLUDE (station_id, mark_after, hw_key, result, error, serial)
    WHERE result <> 'ok';

-- Folds every pending batch into the counts; the number of batches folded.
-- One fold at a time: each reads the counts the one before it left.
CREATE FUNCTION line_fold() RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
    -- A plan made once for any set of batches reads every row for them.
    SET plan_cache_mode = force_custom_plan
AS $f$
DECLARE
    v_ids bigint[];
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('veloxa_line_fold'));
    WITH gone AS (DELETE FROM pending_batches RETURNING batch_id)
    SELECT array_agg(batch_id) INTO v_ids FROM gone;
    IF v_ids IS NULL THEN
        RETURN 0;
    END IF;
    WITH new_rows AS (
        SELECT r.* FROM rows r WHERE r.batch_id = ANY (v_ids) AND r.operation = 'upload'),
    -- A unit's first upload: an older attempt (a station that was offline)
    -- takes the place of the one kept.
    first_new AS (
        SELECT DISTINCT ON (r.serial) r.serial, r.station_id, s.name, r.station_time, r.received_at, r.local_id,
               r.mark_after, r.hw_key, r.result = 'ok' AS passed
        FROM new_rows r JOIN stations s ON s.id = r.station_id
        WHERE r.serial <> ''
        ORDER BY r.serial, r.station_time, r.received_at, s.name, r.local_id),
    first_old AS (
        SELECT f.* FROM first_uploads f WHERE f.serial IN (SELECT serial FROM first_new)),
    first_won AS (
        SELECT n.* FROM first_new n LEFT JOIN first_old o ON o.serial = n.serial
        WHERE o.serial IS NULL
           OR (n.station_time, n.received_at, n.name, n.local_id) < (o.station_time, o.received_at, o.station_name, o.local_id)),
    first_lost AS (
        SELECT o.* FROM first_old o WHERE o.serial IN (SELECT serial FROM first_won)),
    first_kept AS (
        INSERT INTO first_uploads AS f (serial, station_id, station_name, station_time, received_at, local_id,
                                        firmware, hw_key, passed)
        SELECT serial, station_id, name, station_time, received_at, local_id, mark_after, hw_key, passed FROM first_won
        ON CONFLICT (serial) DO UPDATE SET station_id = EXCLUDED.station_id, station_name = EXCLUDED.station_name,
            station_time = EXCLUDED.station_time, received_at = EXCLUDED.received_at, local_id = EXCLUDED.local_id,
            firmware = EXCLUDED.firmware, hw_key = EXCLUDED.hw_key, passed = EXCLUDED.passed),
    fw_new AS (
        SELECT DISTINCT ON (serial, mark_after, hw_key) serial, mark_after AS firmware, hw_key, station_id,
               station_time AS first_time, instance, local_id
        FROM new_rows WHERE serial <> ''
        ORDER BY serial, mark_after, hw_key, station_time, station_id, instance, local_id),
    fw_old AS (
        SELECT w.* FROM firmware_units w JOIN fw_new n
            ON w.serial = n.serial AND w.firmware = n.firmware AND w.hw_key IS NOT DISTINCT FROM n.hw_key),
    fw_won AS (
        SELECT n.* FROM fw_new n LEFT JOIN fw_old o
            ON o.serial = n.serial AND o.firmware = n.firmware AND o.hw_key IS NOT DISTINCT FROM n.hw_key
        WHERE o.serial IS NULL
           OR (n.first_time, n.station_id, n.instance, n.local_id) < (o.first_time, o.station_id, o.instance, o.local_id)),
    fw_lost AS (
        SELECT o.* FROM fw_old o JOIN fw_won n
            ON o.serial = n.serial AND o.firmware = n.firmware AND o.hw_key IS NOT DISTINCT FROM n.hw_key),
    fw_kept AS (
        INSERT INTO firmware_units AS w (serial, firmware, hw_key, station_id, first_time, instance, local_id)
        SELECT serial, firmware, hw_key, station_id, first_time, instance, local_id FROM fw_won
        ON CONFLICT (serial, firmware, hw_key) DO UPDATE SET station_id = EXCLUDED.station_id,
            first_time = EXCLUDED.first_time, instance = EXCLUDED.instance, local_id = EXCLUDED.local_id),
    changes AS (
        SELECT station_id, station_time AS t, mark_after AS firmware, hw_key, (result = 'ok')::int AS passed,
               (result <> 'ok')::int AS failed, 0 AS units, 0 AS first_pass, 0 AS firmware_units FROM new_rows
        UNION ALL SELECT station_id, station_time, mark_after, hw_key, 0, 0, 1, passed::int, 0 FROM first_won
        UNION ALL SELECT station_id, station_time, firmware, hw_key, 0, 0, -1, -passed::int, 0 FROM first_lost
        UNION ALL SELECT station_id, first_time, firmware, hw_key, 0, 0, 0, 0, 1 FROM fw_won
        UNION ALL SELECT station_id, first_time, firmware, hw_key, 0, 0, 0, 0, -1 FROM fw_lost),
    deltas AS (
        SELECT station_id, date_trunc('hour', t, 'UTC') AS hour, firmware, hw_key, sum(passed) AS passed,
               sum(failed) AS failed, sum(units) AS units, sum(first_pass) AS first_pass,
               sum(firmware_units) AS firmware_units
        FROM changes GROUP BY 1, 2, 3, 4),
    detail AS (
        INSERT INTO hour_counts AS c (station_id, hour, firmware, hw_key, passed, failed, units, first_pass,
                                      firmware_units)
        SELECT * FROM deltas
        ON CONFLICT (station_id, hour, firmware, hw_key) DO UPDATE SET passed = c.passed + EXCLUDED.passed,
            failed = c.failed + EXCLUDED.failed, units = c.units + EXCLUDED.units,
            first_pass = c.first_pass + EXCLUDED.first_pass,
            firmware_units = c.firmware_units + EXCLUDED.firmware_units),
    by_station AS (
        INSERT INTO station_hour_counts AS c (station_id, hour, passed, failed, units, first_pass, firmware_units)
        SELECT station_id, hour, sum(passed), sum(failed), sum(units), sum(first_pass), sum(firmware_units)
        FROM deltas GROUP BY 1, 2
        ON CONFLICT (station_id, hour) DO UPDATE SET passed = c.passed + EXCLUDED.passed,
            failed = c.failed + EXCLUDED.failed, units = c.units + EXCLUDED.units,
            first_pass = c.first_pass + EXCLUDED.first_pass,
            firmware_units = c.firmware_units + EXCLUDED.firmware_units)
    INSERT INTO firmware_hour_counts AS c (hour, firmware, hw_key, passed, failed, units, first_pass, firmware_units)
    SELECT hour, firmware, hw_key, sum(passed), sum(failed), sum(units), sum(first_pass), sum(firmware_units)
    FROM deltas GROUP BY 1, 2, 3
    ON CONFLICT (hour, firmware, hw_key) DO UPDATE SET passed = c.passed + EXCLUDED.passed,
        failed = c.failed + EXCLUDED.failed, units = c.units + EXCLUDED.units,
        first_pass = c.first_pass + EXCLUDED.first_pass, firmware_units = c.firmware_units + EXCLUDED.firmware_units;
    RETURN cardinality(v_ids);
END
$f$;

-- Every count made anew from the rows: the migration's fill, and a repair
-- for the owner.
CREATE FUNCTION line_refresh_summaries() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $f$
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('veloxa_line_fold'));
    -- A batch being stored holds pending_batches until it commits: this waits
    -- for it, and one that starts now waits for this.
    LOCK TABLE pending_batches, hour_counts, station_hour_counts, firmware_hour_counts, first_uploads,
               firmware_units IN EXCLUSIVE MODE;
    DELETE FROM pending_batches;
    DELETE FROM hour_counts;
    DELETE FROM station_hour_counts;
    DELETE FROM firmware_hour_counts;
    DELETE FROM first_uploads;
    DELETE FROM firmware_units;
    INSERT INTO firmware_units (serial, firmware, hw_key, station_id, first_time, instance, local_id)
    SELECT DISTINCT ON (serial, mark_after, hw_key) serial, mark_after, hw_key, station_id, station_time, instance,
           local_id
    FROM rows WHERE operation = 'upload' AND serial <> ''
    ORDER BY serial, mark_after, hw_key, station_time, station_id, instance, local_id;
    INSERT INTO first_uploads (serial, station_id, station_name, station_time, received_at, local_id, firmware,
                               hw_key, passed)
    SELECT DISTINCT ON (r.serial) r.serial, r.station_id, s.name, r.station_time, r.received_at, r.local_id,
           r.mark_after, r.hw_key, r.result = 'ok'
    FROM rows r JOIN stations s ON s.id = r.station_id
    WHERE r.operation = 'upload' AND r.serial <> ''
    ORDER BY r.serial, r.station_time, r.received_at, s.name, r.local_id;
    INSERT INTO hour_counts (station_id, hour, firmware, hw_key, passed, failed, units, first_pass, firmware_units)
    SELECT station_id, date_trunc('hour', t, 'UTC'), firmware, hw_key, sum(passed), sum(failed), sum(units),
           sum(first_pass), sum(firmware_units)
    FROM (SELECT station_id, station_time AS t, mark_after AS firmware, hw_key, (result = 'ok')::int AS passed,
                 (result <> 'ok')::int AS failed, 0 AS units, 0 AS first_pass, 0 AS firmware_units
          FROM rows WHERE operation = 'upload'
          UNION ALL SELECT station_id, station_time, firmware, hw_key, 0, 0, 1, passed::int, 0 FROM first_uploads
          UNION ALL SELECT station_id, first_time, firmware, hw_key, 0, 0, 0, 0, 1 FROM firmware_units) c
    GROUP BY 1, 2, 3, 4;
    INSERT INTO station_hour_counts (station_id, hour, passed, failed, units, first_pass, firmware_units)
    SELECT station_id, hour, sum(passed), sum(failed), sum(units), sum(first_pass), sum(firmware_units)
    FROM hour_counts GROUP BY 1, 2;
    INSERT INTO firmware_hour_counts (hour, firmware, hw_key, passed, failed, units, first_pass, firmware_units)
    SELECT hour, firmware, hw_key, sum(passed), sum(failed), sum(units), sum(first_pass), sum(firmware_units)
    FROM hour_counts GROUP BY 1, 2, 3;
END
$f$;
REVOKE ALL ON FUNCTION line_refresh_summaries(), line_fold() FROM PUBLIC;
SELECT line_refresh_summaries();
GRANT EXECUTE ON FUNCTION line_fold() TO veloxa_line_writer;

-- Logins: the server checks the password itself (libsodium); the database
-- hands out the hash and keeps the sessions.
CREATE FUNCTION line_user_password(p_name text) RETURNS TABLE (id bigint, password_hash text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp
AS $f$ SELECT u.id, u.password_hash FROM users u WHERE u.name = p_name $f$;

CREATE FUNCTION line_session_start(p_user bigint, p_id_hash bytea, p_seconds integer) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = public, pg_temp
AS $f$
    DELETE FROM sessions WHERE expires < now();
    INSERT INTO sessions (id_hash, user_id, expires) VALUES (p_id_hash, p_user, now() + p_seconds * interval '1 second');
$f$;

CREATE FUNCTION line_session_user(p_id_hash bytea) RETURNS text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp
AS $f$ SELECT u.name FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id_hash = p_id_hash AND s.expires > now() $f$;

CREATE FUNCTION line_session_end(p_id_hash bytea) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = public, pg_temp
AS $f$ DELETE FROM sessions WHERE id_hash = p_id_hash $f$;

CREATE FUNCTION line_utc(t timestamptz) RETURNS text
LANGUAGE sql IMMUTABLE SET search_path = public, pg_temp
AS $f$ SELECT to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') $f$;

-- The station filter as an id: NULL for none, -1 for a name no station has.
CREATE FUNCTION line_station_filter(p_station text) RETURNS bigint
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp
AS $f$ SELECT CASE WHEN p_station IS NULL THEN NULL
                   ELSE coalesce((SELECT id FROM stations WHERE name = p_station), -1) END $f$;

-- The functions below plan each query for its own range: a plan made once
-- for any range reads a month's rows the way it reads an hour's.

-- The whole UTC hours in [p_from, p_to) as [first_hour, last_hour); none as
-- (p_to, p_to).
CREATE FUNCTION line_whole_hours(p_from timestamptz, p_to timestamptz, OUT first_hour timestamptz,
                                 OUT last_hour timestamptz)
LANGUAGE plpgsql IMMUTABLE SET search_path = public, pg_temp
AS $f$
BEGIN
    first_hour := date_trunc('hour', p_from, 'UTC');
    last_hour := date_trunc('hour', p_to, 'UTC');
    IF first_hour < p_from THEN
        first_hour := first_hour + interval '1 hour';
    END IF;
    IF first_hour >= last_hour THEN
        first_hour := p_to;
        last_hour := p_to;
    END IF;
END
$f$;

-- The counts in [p_from, p_to): whole hours from the summaries, the hours cut
-- by either end from the rows. p_by is what the caller sums by ('station',
-- 'firmware' or 'hour'): a roll-up that keeps it answers when the filters
-- allow. Fields the roll-up summed away come back NULL.
CREATE FUNCTION line_counts(p_from timestamptz, p_to timestamptz, p_station bigint, p_hw integer, p_fw text,
                            p_by text)
RETURNS TABLE (station_id bigint, hour timestamptz, firmware text, hw_key integer, passed bigint, failed bigint,
               units bigint, first_pass bigint, firmware_units bigint)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp
    SET plan_cache_mode = force_custom_plan
AS $f$
DECLARE
    w record;
BEGIN
    SELECT * INTO w FROM line_whole_hours(p_from, p_to);
    IF p_hw IS NULL AND p_fw IS NULL AND p_by IN ('station', 'hour') THEN
        RETURN QUERY
        SELECT c.station_id, c.hour, NULL::text, NULL::integer, c.passed, c.failed, c.units, c.first_pass,
               c.firmware_units
        FROM station_hour_counts c
        WHERE c.hour >= w.first_hour AND c.hour < w.last_hour AND (p_station IS NULL OR c.station_id = p_station);
    ELSIF p_station IS NULL AND p_by IN ('firmware', 'hour') THEN
        RETURN QUERY
        SELECT NULL::bigint, c.hour, c.firmware, c.hw_key, c.passed, c.failed, c.units, c.first_pass,
               c.firmware_units
        FROM firmware_hour_counts c
        WHERE c.hour >= w.first_hour AND c.hour < w.last_hour AND (p_hw IS NULL OR c.hw_key = p_hw)
          AND (p_fw IS NULL OR c.firmware = p_fw);
    ELSE
        RETURN QUERY
        SELECT c.station_id, c.hour, c.firmware, c.hw_key, c.passed, c.failed, c.units, c.first_pass,
               c.firmware_units
        FROM hour_counts c
        WHERE c.hour >= w.first_hour AND c.hour < w.last_hour AND (p_station IS NULL OR c.station_id = p_station)
          AND (p_hw IS NULL OR c.hw_key = p_hw) AND (p_fw IS NULL OR c.firmware = p_fw);
    END IF;
    -- The edges from their rows; a row may also be its unit's first upload,
    -- or its firmware's first on the unit.
    RETURN QUERY
    SELECT r.station_id, date_trunc('hour', r.station_time, 'UTC'), r.mark_after, r.hw_key,
           (r.result = 'ok')::int::bigint, (r.result <> 'ok')::int::bigint, (f.serial IS NOT NULL)::int::bigint,
           (f.serial IS NOT NULL AND f.passed)::int::bigint, (u.serial IS NOT NULL)::int::bigint
    FROM rows r
    LEFT JOIN first_uploads f ON f.serial = r.serial AND f.station_id = r.station_id AND f.local_id = r.local_id
                             AND f.station_time = r.station_time AND f.received_at = r.received_at
    LEFT JOIN firmware_units u ON u.serial = r.serial AND u.firmware = r.mark_after
                              AND u.hw_key IS NOT DISTINCT FROM r.hw_key AND u.station_id = r.station_id
                              AND u.instance = r.instance AND u.local_id = r.local_id
    WHERE r.operation = 'upload'
      AND ((r.station_time >= p_from AND r.station_time < least(w.first_hour, p_to))
           OR (r.station_time >= greatest(w.last_hour, p_from) AND r.station_time < p_to))
      AND (p_station IS NULL OR r.station_id = p_station) AND (p_hw IS NULL OR r.hw_key = p_hw)
      AND (p_fw IS NULL OR r.mark_after = p_fw);
END
$f$;

CREATE FUNCTION line_api_summary(p_from timestamptz, p_to timestamptz, p_station text, p_hw integer, p_fw text)
RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp
    SET plan_cache_mode = force_custom_plan
AS $f$
DECLARE
    v_sid bigint := line_station_filter(p_station);
    v_day timestamptz := date_trunc('hour', p_to, 'UTC') - interval '23 hours';
    v_stations jsonb;
    v_total jsonb;
    v_hours jsonb;
    v_failures jsonb;
BEGIN
    WITH counts AS (
        SELECT c.station_id, sum(c.passed) AS passed, sum(c.failed) AS failed, sum(c.units) AS units,
               sum(c.first_pass) AS first_pass
        FROM line_counts(p_from, p_to, v_sid, p_hw, p_fw, 'station') c GROUP BY c.station_id
        HAVING sum(c.passed) + sum(c.failed) + sum(c.units) > 0),
    per AS (
        SELECT s.name, c.passed, c.failed, c.units, c.first_pass FROM counts c JOIN stations s ON s.id = c.station_id),
    stations_json AS (
        SELECT coalesce(jsonb_agg(jsonb_build_object('station', name, 'passed', passed, 'failed', failed,
            'firstPassYield', CASE WHEN units > 0 THEN round(100.0 * first_pass / units, 1) END) ORDER BY name),
            '[]') AS j
        FROM per),
    total_json AS (
        SELECT jsonb_build_object('passed', coalesce(sum(passed), 0), 'failed', coalesce(sum(failed), 0),
            'firstPassYield', CASE WHEN sum(units) > 0 THEN round(100.0 * sum(first_pass) / sum(units), 1) END) AS j
        FROM per)
    SELECT s.j, t.j INTO v_stations, v_total FROM stations_json s, total_json t;

    SELECT jsonb_agg(jsonb_build_object('hour', line_utc(h.hour), 'passed', coalesce(c.passed, 0),
                                        'failed', coalesce(c.failed, 0)) ORDER BY h.hour)
    INTO v_hours
    FROM generate_series(v_day, v_day + interval '23 hours', interval '1 hour') AS h(hour)
    LEFT JOIN (SELECT c.hour, sum(c.passed) AS passed, sum(c.failed) AS failed
               FROM line_counts(v_day, p_to, v_sid, p_hw, p_fw, 'hour') c GROUP BY c.hour) c ON c.hour = h.hour;

    SELECT coalesce(jsonb_agg(jsonb_build_object('result', x.result, 'error', x.error, 'attempts', x.attempts,
                                                 'units', x.units) ORDER BY x.attempts DESC, x.result, x.error), '[]')
    INTO v_failures
    FROM (SELECT d.result, d.error, sum(d.n) AS attempts, count(*) AS units
          FROM (SELECT r.result, r.error, r.serial, count(*) AS n
                FROM rows r
                WHERE r.result <> 'ok' AND r.station_time >= p_from AND r.station_time < p_to
                  AND (v_sid IS NULL OR r.station_id = v_sid) AND (p_hw IS NULL OR r.hw_key = p_hw)
                  AND (p_fw IS NULL OR r.mark_after = p_fw)
                GROUP BY 1, 2, 3) d
          GROUP BY d.result, d.error
          ORDER BY attempts DESC, d.result, d.error LIMIT 10) x;

    RETURN jsonb_build_object('from', line_utc(p_from), 'to', line_utc(p_to), 'generated', line_utc(now()),
                              'stations', v_stations, 'total', v_total, 'hours', v_hours, 'failures', v_failures);
END
$f$;

CREATE FUNCTION line_api_stations(p_silent_after integer) RETURNS jsonb
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp
AS $f$
    SELECT jsonb_build_object('generated', line_utc(now()), 'silentAfterSeconds', p_silent_after,
        'stations', coalesce(jsonb_agg(jsonb_build_object(
            'station', h.station,
            'lastSeen', CASE WHEN h.last_seen IS NOT NULL THEN line_utc(h.last_seen) END,
            'waiting', h.waiting,
            'clockOffsetSeconds', h.clock_offset_s,
            'silent', h.revoked IS NULL
                      AND now() - coalesce(h.last_seen, h.created) > p_silent_after * interval '1 second',
            'revoked', h.revoked IS NOT NULL) ORDER BY h.station), '[]'))
    FROM line_station_health h
$f$;

-- A serial's prefix taken literally: the rows from the prefix up to the
-- prefix with its last character raised by one, in the byte order of
-- text_pattern_ops.
CREATE FUNCTION line_api_units(p_prefix text, p_from timestamptz, p_to timestamptz, p_station text, p_hw integer,
                               p_fw text)
RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp
    SET plan_cache_mode = force_custom_plan
AS $f$
DECLARE
    v_sid bigint := line_station_filter(p_station);
    v_last integer := ascii(right(p_prefix, 1));
    v_upper text;
    v_units jsonb;
BEGIN
    IF v_last < 1114111 AND v_last <> 55295 THEN
        v_upper := left(p_prefix, -1) || chr(v_last + 1);
    END IF;
    WITH matching AS (
        SELECT DISTINCT r.serial FROM rows r
        WHERE r.serial ~>=~ p_prefix AND (v_upper IS NULL OR r.serial ~<~ v_upper) AND starts_with(r.serial, p_prefix)
          AND (p_from IS NULL OR r.station_time >= p_from) AND (p_to IS NULL OR r.station_time < p_to)
          AND (v_sid IS NULL OR r.station_id = v_sid) AND (p_hw IS NULL OR r.hw_key = p_hw)
          AND (p_fw IS NULL OR r.mark_after = p_fw)
        ORDER BY r.serial USING ~<~ LIMIT 100),
    attempts AS (
        SELECT r.serial, jsonb_agg(jsonb_build_object('station', s.name, 'host', r.host, 'time', r.time_text,
                   'received', line_utc(r.received_at), 'operation', r.operation, 'firmware', r.mark_after,
                   'markBefore', r.mark_before, 'sha256', r.sha256, 'result', r.result, 'error', r.error)
                   ORDER BY r.station_time, r.received_at, s.name, r.local_id) AS list
        FROM matching m JOIN rows r ON r.serial = m.serial JOIN stations s ON s.id = r.station_id
        WHERE (p_from IS NULL OR r.station_time >= p_from) AND (p_to IS NULL OR r.station_time < p_to)
          AND (v_sid IS NULL OR r.station_id = v_sid) AND (p_hw IS NULL OR r.hw_key = p_hw)
          AND (p_fw IS NULL OR r.mark_after = p_fw)
        GROUP BY r.serial)
    SELECT coalesce(jsonb_agg(jsonb_build_object('serial', serial, 'attempts', list) ORDER BY serial), '[]')
    INTO v_units FROM attempts;
    RETURN jsonb_build_object('units', v_units);
END
$f$;

CREATE FUNCTION line_api_firmware(p_from timestamptz, p_to timestamptz, p_station text, p_hw integer, p_fw text)
RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp
    SET plan_cache_mode = force_custom_plan
AS $f$
DECLARE
    v_sid bigint := line_station_filter(p_station);
    v jsonb;
BEGIN
    WITH counts AS (
        SELECT c.firmware, c.hw_key, sum(c.passed + c.failed) AS uploads, sum(c.passed) AS passed,
               sum(c.firmware_units) AS units
        FROM line_counts(p_from, p_to, v_sid, p_hw, p_fw, 'firmware') c GROUP BY 1, 2
        HAVING sum(c.passed + c.failed) > 0)
    SELECT coalesce(jsonb_agg(jsonb_build_object('firmware', c.firmware, 'hwKey', c.hw_key, 'units', c.units,
                                                 'uploads', c.uploads, 'passed', c.passed)
                              ORDER BY c.firmware, c.hw_key NULLS FIRST), '[]')
    INTO v
    FROM counts c;
    RETURN jsonb_build_object('firmware', v);
END
$f$;

REVOKE ALL ON FUNCTION line_user_password(text), line_session_start(bigint, bytea, integer),
    line_session_user(bytea), line_session_end(bytea), line_station_filter(text),
    line_whole_hours(timestamptz, timestamptz), line_counts(timestamptz, timestamptz, bigint, integer, text, text),
    line_api_summary(timestamptz, timestamptz, text, integer, text), line_api_stations(integer),
    line_api_units(text, timestamptz, timestamptz, text, integer, text),
    line_api_firmware(timestamptz, timestamptz, text, integer, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION line_user_password(text), line_session_start(bigint, bytea, integer),
    line_session_user(bytea), line_session_end(bytea) TO veloxa_line_writer;
GRANT EXECUTE ON FUNCTION line_station_filter(text), line_whole_hours(timestamptz, timestamptz), line_counts(timestamptz, timestamptz, bigint, integer, text, text),
    line_api_summary(timestamptz, timestamptz, text, integer, text), line_api_stations(integer),
    line_api_units(text, timestamptz, timestamptz, text, integer, text),
    line_api_firmware(timestamptz, timestamptz, text, integer, text) TO veloxa_line_writer, veloxa_line_reader;

CREATE VIEW line_hour_counts AS
SELECT s.name AS station, c.hour, c.firmware, c.hw_key, c.passed, c.failed, c.units, c.first_pass, c.firmware_units
FROM hour_counts c JOIN stations s ON s.id = c.station_id;
CREATE VIEW line_first_uploads AS
SELECT f.serial, f.station_name AS station, f.station_time, f.firmware, f.hw_key, f.passed FROM first_uploads f;
CREATE VIEW line_firmware_units AS
SELECT w.serial, w.firmware, w.hw_key, s.name AS station, w.first_time
FROM firmware_units w JOIN stations s ON s.id = w.station_id;
GRANT SELECT ON line_hour_counts, line_first_uploads, line_firmware_units TO veloxa_line_reader;
)SQL",
};

// Taken from the array, so appending an entry is enough to raise the version, and the two cannot
// drift apart. With two entries this is 2, and the last entry is kMigrations[1]. Removing or
// joining entries would lower the number and make databases already brought up to date look newer
// than the program.
constexpr int kKnown = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

// Sends a text that may hold many statements. Db::Exec cannot do this: PQexecParams takes a single
// statement, while PQexec runs a whole list of them. In exchange there are no parameters, so the
// text goes to the server as it stands; the callers here pass constants of this file, and the one
// changing value in Migrate goes through Db::Exec. error is written on failure and left alone on
// success.
bool Run(Db& db, const std::string& sql, std::string& error) {
    // The Result takes ownership of the PGresult, so it is freed on both ways out. PQexec hands
    // back one result for the whole text and drops those of the statements before, such as the row
    // of the SELECT in the middle of step 2.
    Result r(PQexec(db.Handle(), sql.c_str()));
    // PQexec stops at the first statement that fails and returns that one's result, so testing the
    // single result covers the whole list. A text may end in a command or in a query; Ok accepts
    // both.
    if (r.Ok()) return true;
    error = r.Error();
    return false;
}

} // namespace

// Gives the count to code outside this file, which cannot see kKnown in the unnamed namespace.
int KnownSchemaVersion() { return kKnown; }

// Compares a version, as SchemaVersion returns it, with the one this program needs; only an exact
// match gives the empty text. With kKnown at 2, version 3 is too new, while 1 and 0 both lead to
// the advice to migrate. A version that could not be read is not a case here: the caller has to
// deal with nullopt first.
std::string SchemaProblem(int version) {
    // No advice to migrate in this case: the steps go forward only, so running them cannot bring a
    // newer schema back. Migrate uses this same text when it refuses such a database.
    if (version > kKnown)
        return "the database's schema is version " + std::to_string(version) + "; this veloxa-line knows up to " +
               std::to_string(kKnown);
    // Covers a database with no schema as well, which SchemaVersion reports as 0. The text then
    // reads "version 0; run veloxa-line migrate" and names the version needed.
    if (version < kKnown)
        return "the database's schema is version " + std::to_string(version) +
               "; run veloxa-line migrate (this "
               "veloxa-line needs version " +
               std::to_string(kKnown) + ")";
    return "";
}

// Asks in two queries, since calling a function that does not exist is an error and could not be
// told from a real failure. to_regprocedure answers NULL for an unknown function and raises
// nothing. The version is then read through the function, not from schema_version, because the
// function runs with its owner's rights and a caller needs none on the table. Step 1 takes the
// PUBLIC right to execute from its two token functions but leaves it on this one; a later step
// that replaces the function should keep that.
std::optional<int> SchemaVersion(Db& db, std::string& error) {
    // The function is there from the first step on, and every role may call it.
    Result has = db.Exec("SELECT to_regprocedure('line_schema_version()') IS NOT NULL");
    // A failed query is not the same as a missing schema. Returning 0 here would make a lost
    // connection look like an empty database and send the user off to migrate it.
    if (!has.Ok()) {
        error = has.Error();
        return std::nullopt;
    }
    // Exec asks for results in text form, where PostgreSQL writes a boolean as t or f. Without the
    // function not even step 1 has been committed, so the answer is 0, the number from which
    // Migrate starts at its first step.
    if (has.Get(0, 0) != "t") return 0;
    // max over an empty schema_version is NULL. Get would return that as an empty string, on which
    // std::stoi throws; coalesce turns it into 0.
    Result v = db.Exec("SELECT coalesce(line_schema_version(), 0)");
    // The second query can fail although the first went through, for example when the connection
    // drops in between, so it gets a check of its own.
    if (!v.Ok()) {
        error = v.Error();
        return std::nullopt;
    }
    // The function returns an SQL integer, which is 32 bits wide, so the text is a plain number
    // that fits an int.
    return std::stoi(v.Get(0, 0));
}

// Opens a transaction, locks the version table, reads the version, runs the steps above it in
// order and commits. It needs a connected Db with no transaction open, since it sends its own
// BEGIN and COMMIT. The role it connects as matters beyond this call: it becomes the owner of the
// tables and of the SECURITY DEFINER functions, which then run with its rights, and step 1 creates
// the two group roles where they are missing, which takes the right to create roles.
bool Migrate(Db& db, int& from, int& to, std::string& error) {
    // If this fails there is no transaction to roll back, so it returns directly instead of
    // through fail; Run has already set error. from and to are then untouched.
    if (!Run(db, "BEGIN", error)) return false;
    // The way out for each failure after BEGIN. It returns false, so a caller can write return
    // fail(...) and cannot forget the rollback. PostgreSQL refuses other statements in a failed
    // transaction until it is ended, so without the ROLLBACK the connection would be of no use to
    // the caller afterwards, and after a failure found by this program the lock would stay held.
    auto fail = [&](const std::string& e) {
        error = e;
        // The ROLLBACK may fail too, most likely because the connection is gone. Its message goes
        // here, so that error keeps the first cause.
        std::string ignored;
        Run(db, "ROLLBACK", ignored);
        return false;
    };
    // Collects the message of a step until fail has added its context and copied it into error.
    std::string e;
    // The table has to exist before step 1 runs, because PostgreSQL checks the body of an SQL
    // function when it is created and line_schema_version reads this table. The lock is held until
    // the transaction ends and conflicts with itself, so a second Migrate waits here until the
    // first is done. It does not conflict with plain reads, so line_schema_version can still be
    // called meanwhile and sees the last committed version.
    if (!Run(db,
             "CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY, "
             "applied timestamptz NOT NULL DEFAULT now()); LOCK TABLE schema_version IN EXCLUSIVE MODE",
             e))
        return fail(e);
    // Read after the lock is taken. If it were read before, two runs at once could both find
    // version 1 and both try step 2; this way the later one finds 2 and has nothing left to do. A
    // table just created is empty, and coalesce makes that 0.
    Result v = db.Exec("SELECT coalesce(max(version), 0) FROM schema_version");
    // Has to come before Get: a failed result has no row to read.
    if (!v.Ok()) return fail(v.Error());
    // from is set as soon as it is known and keeps its value when a later step fails, so after
    // false it may hold the version found. It is not a sign of success.
    from = std::stoi(v.Get(0, 0));
    // Without this test a newer database would pass as migrated: with from at 3 and kKnown at 2
    // the loop below runs no step, and the function would report success with to set to 2.
    if (from > kKnown) return fail(SchemaProblem(from));
    // Version numbers start at 1 and the array at 0, hence step - 1. From 0 this runs entries 0
    // and 1; from 1 just entry 1; from 2 nothing, and the commit leaves the schema as it was with
    // from equal to to. The order cannot change, as a step builds on those before: step 2 drops an
    // index of step 1, puts a trigger on its batches table and reads its view line_station_health.
    for (int step = from + 1; step <= kKnown; ++step) {
        // A step runs inside the transaction opened above, so its text must not hold a BEGIN,
        // COMMIT or ROLLBACK of its own: that would end the transaction, give up the lock and
        // leave half a schema behind on a failure. Commands that PostgreSQL refuses in a
        // transaction block, such as CREATE INDEX CONCURRENTLY, do not fit in a step either. Step
        // 2 also fills its counts from the rows on record, so its time grows with them, and the
        // locks it takes on rows and batches keep ingests waiting until the commit.
        if (!Run(db, kMigrations[step - 1], e)) return fail("migration " + std::to_string(step) + " failed: " + e);
        // The row is written in the same transaction as the step, so the version and the schema
        // change together or not at all. There is one row per step, with the time it was applied
        // by default, and the version of the schema is the highest of them. The primary key
        // refuses a step recorded twice. The number travels as text, and the server reads it as
        // the integer the column calls for.
        Result done = db.Exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(step)});
        // A step that ran but could not be recorded counts as failed and is rolled back with the
        // rest; otherwise the next run would try to create the same tables again.
        if (!done.Ok()) return fail(done.Error());
    }
    // Nothing of the steps is visible to other connections before this. PostgreSQL answers a
    // COMMIT in a failed transaction with a rollback and reports no error, so success here means
    // something only because each statement above had its result checked. A new statement in this
    // function needs the same check. If the COMMIT itself fails, the ROLLBACK that fail sends
    // finds either a transaction to end or none, and does no harm in the second case.
    if (!Run(db, "COMMIT", e)) return fail(e);
    // Set after the commit, so to is written on success alone. from equal to to tells the caller
    // that the schema was already up to date.
    to = kKnown;
    return true;
}

} // namespace line
