// The history of a run: saves, the restore source and the closing report.
#include "history_sink.h"

#include <cstdio>

#include "times.h"

namespace smdhost {

HistorySink::HistorySink(const std::string& path) : history_(History::open_for_writing(path)) {}

void HistorySink::save(std::uint32_t data_id, const std::vector<unsigned char>& record) {
  try {
    history_.save(data_id, iso_now(), record.data(), record.size());
  } catch (const HistoryError& e) {
    failures_.fetch_add(1);
    std::fprintf(stderr, "smdhost: %s\n", e.what());
  }
}

std::optional<std::vector<unsigned char>> HistorySink::last_record(std::uint32_t data_id) {
  return history_.last_record(data_id);
}

bool HistorySink::finish(const std::vector<std::uint32_t>& data_ids) {
  bool ok = true;
  try {
    for (const std::uint32_t id : data_ids) {
      std::fprintf(stderr, "smdhost: history %s holds %lld records of device %u\n",
                   history_.path().c_str(), static_cast<long long>(history_.count(id)), id);
    }
  } catch (const HistoryError& e) {
    std::fprintf(stderr, "smdhost: %s\n", e.what());
    ok = false;
  }
  history_.close();
  return ok && failures_.load() == 0;
}

}  // namespace smdhost
