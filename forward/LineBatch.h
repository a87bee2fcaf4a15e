#pragma once
// The body of one batch for the line record and the server's answer to it.

#include "records/Records.h"

#include <string>
#include <vector>

// `text` with every byte that is not part of valid UTF-8 as U+FFFD: the same
// bytes always give the same text, so a row sent again is the same row.
std::string Utf8OrReplacement(const std::string& text);

// "+01:00" for 60 minutes east of UTC.
std::string UtcOffsetText(int minutes);
// The row's local time with its UTC offset, ISO 8601; the offset the row was
// written under, else the one this computer gives its local time.
std::string RowTimeText(const LineRow& row);
// This computer's clock now, ISO 8601 with its UTC offset.
std::string LocalNowText();

std::string BatchBody(const std::string& instance, const std::string& sent, long long waiting,
                      const std::vector<LineRow>& rows);

struct BatchAnswer {
    std::vector<LineState> states; // one per row sent, in their order
    std::string received;
    double clockOffsetSeconds = 0;
};
// False with `error` set when the answer is not one for these rows.
bool ParseBatchAnswer(const std::string& body, const std::vector<LineRow>& rows, BatchAnswer& answer,
                      std::string& error);
// The server's {"error": ...} text, or a short piece of the body.
std::string ServerError(const std::string& body);
