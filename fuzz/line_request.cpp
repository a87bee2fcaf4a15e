// The line server's request reader on whatever bytes a client sends: it
// answers a batch or a refusal, never crashes, and a batch it takes is whole.
#include "line/Request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    line::Limits limits;
    limits.maxRows = 64;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const line::ReadResult r = line::ReadBatch(body, "line-3", limits);
    if (r.status == 200) {
        if (!r.error.empty() || r.batch.rows.size() > limits.maxRows) std::abort();
        for (const auto& row : r.batch.rows)
            if (row.id < 1 || row.contentHash.size() != 64) std::abort();
        // What goes to the database is JSON again.
        if (line::IngestJson(r.batch, "2026-12-19T21:40:01.000000Z", 0.0).empty()) std::abort();
    } else if (r.error.empty() || (r.status != 400 && r.status != 403 && r.status != 413)) {
        std::abort();
    }
    return 0;
}
