/*
 * Builds the HTML page by appending to one string: a summary paragraph first, then a table row for
 * each device. Strings taken from the snapshot pass through append_html_text, directly or by way
 * of cell, before they reach the page. The overload without a time reads the clock once and hands
 * it to the other, which reads none, so every age on a page is measured from the same moment.
 */
#include "landing_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "smdhost_version.h"
#include "times.h"
#include "utf8.h"

namespace smdhost::metrics {
namespace {

std::string time_text(double unix_seconds) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(unix_seconds));
  return iso_time(WallTime(since_epoch));
}

// %g keeps six significant digits and drops trailing zeros, so 5.0 reads "5" and 0.25 reads
// "0.25".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", seconds);
  return text;
}

// One table cell of text.
void cell(std::string& out, std::string_view text, const char* css_class = nullptr) {
  // css_class goes into the attribute unescaped, so pass literals only; text is escaped below.
  out += css_class == nullptr ? "<td>" : std::string("<td class=\"") + css_class + "\">";
  append_html_text(out, text);
  out += "</td>";
}

}  // namespace

void append_html_text(std::string& out, std::string_view text) {
  // Escaping after cleaning is safe: U+FFFD holds no byte below 0x80.
  std::string clean;
  append_valid_utf8(clean, text);
  // One pass that never rereads its own output, so the & that starts a reference is not escaped a
  // second time.
  for (const char c : clean) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string html_text(std::string_view text) {
  std::string out;
  append_html_text(out, text);
  return out;
}

std::string landing_page(const Snapshot& s) { return landing_page(s, unix_now()); }

std::string landing_page(const Snapshot& s, double now) {
  std::size_t up = 0;
  for (const auto& d : s.devices) up += d->up ? 1 : 0;
  std::string out;
  // Only a size guess (three devices reserve 1792 bytes); the string still grows when rows are
  // longer.
  out.reserve(1024 + 256 * s.devices.size());
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"";
  // Rounded up, then clamped: a tick of 7.2 reloads after 8 s, 0.5 after 5 s, 300 after 60 s.
  // Clamping before the cast to int keeps a huge tick from overflowing it.
  const double refresh = std::clamp(std::ceil(s.tick_seconds.value_or(5)), 5.0, 60.0);
  out += std::to_string(static_cast<int>(refresh));
  out +=
      "\"><title>smdhost</title><style>"
      "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      "th,td{border:1px solid #999;padding:.2em .6em;text-align:left}"
      ".up{color:#060}.down{color:#a00}</style></head><body>\n<h1>smdhost ";
  append_html_text(out, TAVREL_VERSION_TEXT);
  out += "</h1>\n<p>Metrics: <a href=\"/metrics\">/metrics</a></p>\n<p>Started ";
  append_html_text(out, time_text(s.start_time));
  if (s.tick_seconds) {
    out += ", tick ";
    append_html_text(out, seconds_text(*s.tick_seconds));
    out += " s";
  }
  out += ". Devices: " + std::to_string(s.devices.size()) + ", up " + std::to_string(up) +
         ", down " + std::to_string(s.devices.size() - up) + ".</p>\n";
  out +=
      "<table id=\"devices\"><thead><tr><th>data id</th><th>address</th><th>mode</th>"
      "<th>state</th><th>down reason</th><th>last record</th><th>record age</th>"
      "<th>rounds committed</th><th>active alarms</th>"
      "</tr></thead><tbody>\n";
  for (const auto& device : s.devices) {
    const DeviceSnapshot& d = *device;
    out += "<tr>";
    cell(out, std::to_string(d.data_id));
    cell(out, d.address);
    // Only a tick-mode device has its failed rounds counted.
    cell(out, d.failed_in_a_row ? "tick" : "thread");
    cell(out, d.up ? "up" : "down", d.up ? "up" : "down");
    // A reason still set on a device that is up is not shown.
    cell(out, d.up || d.down_reason.empty() ? "-" : d.down_reason);
    // Both the record and its time may be absent; the dereferences below rely on this test.
    const bool stamped = d.record && d.record->published_at;
    cell(out, stamped ? time_text(*d.record->published_at) : "-");
    char age[32] = "-";
    // A record stamped later than now shows "0.0 s" instead of a negative age.
    if (stamped)
      std::snprintf(age, sizeof(age), "%.1f s", std::max(0.0, now - *d.record->published_at));
    cell(out, age);
    cell(out, std::to_string(d.rounds_committed));
    std::string alarms;
    if (d.alarms) {
      for (const AlarmState& a : *d.alarms) {
        if (!a.active) continue;
        // The separator goes before every alarm but the first. The joined text stays raw here
        // because cell escapes it once.
        if (!alarms.empty()) alarms += ", ";
        alarms += a.alarm_id + " (" + a.signal + ", level " + std::to_string(a.level) + ")";
      }
    }
    cell(out, alarms.empty() ? "-" : alarms);
    out += "</tr>\n";
  }
  out += "</tbody></table>\n</body></html>\n";
  return out;
}

}  // namespace smdhost::metrics
