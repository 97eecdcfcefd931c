// The page at / on the metrics address: which devices the runner drives,
// their state and a link to /metrics, for a person with a browser. It is
// written from the same snapshot as the exposition.
#pragma once

#include <string>
#include <string_view>

#include "metrics_snapshot.h"

namespace smdhost::metrics {

// The one escaping of text put into the page, for element text and for
// quoted attribute values alike: bytes that are not UTF-8 become U+FFFD,
// then & < > " ' become character references.
void append_html_text(std::string& out, std::string_view text);
[[nodiscard]] std::string html_text(std::string_view text);

// The whole page (UTF-8 HTML) for a snapshot, with the records' ages as of
// now (Unix seconds; the clock's now when not given). The page reloads
// itself every tick, at least every 5 s and at most every 60 s.
[[nodiscard]] std::string landing_page(const Snapshot& snapshot);
[[nodiscard]] std::string landing_page(const Snapshot& snapshot, double now);

}  // namespace smdhost::metrics
