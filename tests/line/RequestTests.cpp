// The request reader alone: times, UTF-8 and the content hash that tells a
// resend from a conflict.
#include "line/Request.h"

#include <gtest/gtest.h>

#include <string>

using namespace line;

// The instant in UTC seconds and the zone offset in minutes come back separately: 16:09:58.5 at
// -05:30 is 21:39:58.5 UTC, half a second after 22:39:58 at +01:00, with offset -330. Refused are,
// among others, 29 February in a common year, hour 24, a missing zone or one without its colon, a
// point with no digits after it, and a trailing space.
TEST(LineRequest, IsoTimes) {
    struct Case {
        const char* text;
        bool ok;
        double epoch;
        int offset;
    } cases[] = {
        {"1970-01-01T00:00:00Z", true, 0, 0},
        {"1970-01-01T01:00:00+01:00", true, 0, 60},
        {"2026-12-19T22:39:58+01:00", true, 1797716398, 60},
        {"2026-12-19T16:09:58.5-05:30", true, 1797716398.5, -330},
        {"2024-02-29T00:00:00Z", true, 1709164800, 0},
        {"2026-02-29T00:00:00Z", false, 0, 0},
        {"2026-12-19T22:39:58", false, 0, 0},
        {"2026-12-19 22:39:58+01:00", false, 0, 0},
        {"2026-12-19T24:00:00Z", false, 0, 0},
        {"2026-12-19T22:39:58+0100", false, 0, 0},
        {"2026-12-19T22:39:58+16:00", false, 0, 0},
        {"2026-12-19T22:39:58.Z", false, 0, 0},
        {"2026-12-19T22:39:58Z ", false, 0, 0},
        {"0000-01-01T00:00:00Z", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Neither start value is an expected result, so a parser that returns true without setting
        // both outputs fails.
        double epoch = -1;
        int offset = -1;
        EXPECT_EQ(ParseIsoTime(c.text, epoch, offset), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(epoch, c.epoch) << c.text;
            EXPECT_EQ(offset, c.offset) << c.text;
        }
    }
}

// The result is the byte index where the bad sequence starts, not the byte that breaks it: in C3
// 28 the 28 is wrong, but the answer is 0.
TEST(LineRequest, FirstInvalidUtf8) {
    struct Case {
        std::string text;
        long at; // -1: valid
    } cases[] = {
        {"plain", -1},           {"\xc3\xa4 \xe2\x9c\x93 \xf0\x9f\x98\x80", -1},
        {"ab\xff", 2},           {"\xc0\xaf", 0}, // overlong '/'
        {"a\xe0\x80\xaf", 1},                     // overlong, three bytes
        {"x\xed\xa0\x80", 1},                     // a surrogate
        {"\xf4\x90\x80\x80", 0},                  // beyond U+10FFFF
        {"ok\xe2\x9c", 2},                        // cut short
        {"\xc3\x28", 0},                          // no continuation
        {"\xef\xbf\xbd", -1},                     // U+FFFD itself
    };
    for (const auto& c : cases) {
        auto got = FirstInvalidUtf8(c.text);
        // An empty result stands for valid text and maps to -1, which no byte index can be.
        EXPECT_EQ(got ? static_cast<long>(*got) : -1L, c.at) << c.text;
    }
}

namespace {
// The row text goes in unchanged, so it may be empty or hold several rows joined by commas.
std::string Body(const std::string& row) {
    return R"({"instance":"f79e3a87-bd33-43ee-b023-e7594c425988","sent":"2026-12-19T22:40:01+01:00","waiting":1,"rows":[)" +
           row + "]}";
}
// The replacements in the hash test change the first match in this text, so a fragment they name
// must occur first in the field it is meant for.
const char* kRow = R"({"id":12,"time":"2026-12-19T22:39:58+01:00","host":"PC","port":"COM7","operation":"upload",)"
                   R"("hwKey":4112,"processor":"ATMega128","serial":"S","markBefore":"none","markAfter":"261219a_",)"
                   R"("sha256":"","file":"f.hex","result":"ok","error":"","seconds":12.5})";
} // namespace

TEST(LineRequest, ContentHashIgnoresSpellingAndIdButNoField) {
    const ReadResult base = ReadBatch(Body(kRow), "line-3", {});
    ASSERT_EQ(base.status, 200) << base.error;
    ASSERT_EQ(base.batch.rows.size(), 1u);
    EXPECT_EQ(base.batch.rows[0].utcOffsetMinutes, 60);
    const std::string hash = base.batch.rows[0].contentHash;
    // Returns early on a refusal instead of indexing rows that may be absent, so the later cases
    // still run.
    auto hashOf = [](const std::string& row) {
        ReadResult r = ReadBatch(Body(row), "line-3", {});
        EXPECT_EQ(r.status, 200) << r.error << " " << row;
        return r.status == 200 ? r.batch.rows[0].contentHash : std::string();
    };
    // The text to replace must occur in kRow: otherwise find gives npos and replace throws
    // std::out_of_range.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string row = kRow;
        row.replace(row.find(from), from.size(), to);
        return row;
    };
    // The same content however it is written, and whatever its id.
    EXPECT_EQ(hashOf(replaced("12.5", "1.25e1")), hash);
    EXPECT_EQ(hashOf(replaced("\"id\":12", "\"id\":13")), hash);
    EXPECT_EQ(hashOf(replaced("\"PC\"", "\"\\u0050C\"")), hash);
    // The same fields in reverse order: key order must not reach the hash.
    EXPECT_EQ(hashOf(R"({"seconds":12.5,"error":"","result":"ok","file":"f.hex","sha256":"","markAfter":"261219a_",)"
                     R"("markBefore":"none","serial":"S","processor":"ATMega128","hwKey":4112,"operation":"upload",)"
                     R"("port":"COM7","host":"PC","time":"2026-12-19T22:39:58+01:00","id":12})"),
              hash);
    // Any field changed is other content.
    const std::pair<const char*, const char*> changes[] = {{"+01:00\",\"host", "+02:00\",\"host"},
                                                           {"\"PC\"", "\"PC2\""},
                                                           {"COM7", "COM8"},
                                                           {"upload", "verify"},
                                                           {"4112", "null"},
                                                           {"ATMega128", "ATMega64"},
                                                           {"\"S\"", "\"T\""},
                                                           {"none", "nonE"},
                                                           {"261219a_", "261219b_"},
                                                           {"\"sha256\":\"\"", "\"sha256\":\"00\""},
                                                           {"f.hex", "g.hex"},
                                                           {"\"ok\"", "\"failed\""},
                                                           {"\"error\":\"\"", "\"error\":\"x\""},
                                                           {"12.5", "12.25"}};
    // The table touches each field except id, so a new field needs an entry too. hashOf also
    // expects status 200, so the changed rows, hwKey null among them, must still be accepted.
    for (const auto& [from, to] : changes) EXPECT_NE(hashOf(replaced(from, to)), hash) << from;
}

// replace(1, 0, ...) inserts a station right after the opening brace. A name other than the line-3
// passed to ReadBatch gives 403, while the same name is accepted.
TEST(LineRequest, StatusOfRefusals) {
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {Body(kRow), 200},
        {Body(kRow).replace(1, 0, "\"station\":\"line-4\","), 403},
        {Body(kRow).replace(1, 0, "\"station\":\"line-3\","), 200},
        {Body(std::string(kRow) + "," + kRow), 400}, // the same id twice
        {Body(""), 200},                             // nothing but a sign of life
        {"{", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadBatch(c.body, "line-3", {}).status, c.status) << c.body;
    Limits small;
    small.maxRows = 1;
    // The repeated id gives 400 under the default limits, so 413 here shows that the row limit
    // takes precedence.
    EXPECT_EQ(ReadBatch(Body(std::string(kRow) + "," + kRow), "line-3", small).status, 413);
    small.maxBodyBytes = 10;
    // One row is within maxRows, so this 413 comes from the body size.
    EXPECT_EQ(ReadBatch(Body(kRow), "line-3", small).status, 413);
}
