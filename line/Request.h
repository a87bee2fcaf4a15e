#pragma once
// The batch a station posts, read from the request body alone: no database,
// no network, so that every byte sequence can be tried on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace line {

struct Row {
    int64_t id = 0;
    std::string time;         // the station's local time as sent
    int utcOffsetMinutes = 0; // taken from `time`
    std::string host, port, operation;
    std::optional<int64_t> hwKey;
    std::string processor, serial, markBefore, markAfter, sha256, file, result, error;
    double seconds = 0;
    std::string contentHash; // hex SHA-256 of the canonical content (every field but id)
};

struct Batch {
    std::string instance;
    std::string sent;
    double sentEpochSeconds = 0;
    int64_t waiting = 0;
    std::vector<Row> rows;
};

struct Limits {
    size_t maxRows = 1000;
    size_t maxBodyBytes = 4u << 20;
};

struct ReadResult {
    int status = 200; // 200, or the HTTP status of `error`: 400, 403 or 413
    std::string error;
    Batch batch;
};

// Reads and checks a whole body for the station the token belongs to.
ReadResult ReadBatch(std::string_view body, const std::string& tokenStation, const Limits& limits);

// The offset of the first byte that is not part of valid UTF-8, if any.
std::optional<size_t> FirstInvalidUtf8(std::string_view text);

// ISO 8601 with seconds and a UTC offset ("2026-12-19T22:39:58+01:00",
// fractions allowed, "Z" for UTC). False for anything else.
bool ParseIsoTime(std::string_view text, double& epochSeconds, int& offsetMinutes);

// Lower-case hex SHA-256 over the canonical form of a row's content.
std::string ContentHash(const Row& row);

// The batch as the database's ingest function takes it (JSON text).
std::string IngestJson(const Batch& batch, const std::string& receivedUtc, double clockOffsetSeconds);

// "2026-12-19T21:40:01.123456Z" for a Unix time in seconds.
std::string UtcText(double epochSeconds);

} // namespace line
