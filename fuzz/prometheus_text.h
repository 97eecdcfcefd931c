// A checker of the Prometheus text exposition format (0.0.4), of our own:
// the rules a scraper applies to what the exporter writes, stricter where
// our writer has no reason to use a freedom (no comments, no timestamps,
// decimal numbers only).
#pragma once

#include <string>
#include <string_view>

namespace prometheus_text {

// "" when text is a valid exposition, else what is wrong and on which line.
// Built without coverage counters (fuzz/CMakeLists.txt): it is the judge of
// the code under test, and its branches would only steer the fuzzer into
// shapes of text, and counting them took 40% of each run.
[[nodiscard]] std::string check(std::string_view text);

}  // namespace prometheus_text
