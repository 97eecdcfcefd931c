// The exporter's bounds on connections: so many per client address and so
// many in all. A newcomer is not refused while some connection only waits
// (idle between requests, or a request or an answer under way at a
// client's pace): the longest waiting one of the address holding the most
// makes room, so a crowd of slow clients never shuts out a scraper for
// longer than one accept. Not thread-safe: the server's loop owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace smdhost::metrics {

class ConnectionCaps {
 public:
  using Id = std::uint64_t;

  ConnectionCaps(std::size_t total, std::size_t per_address)
      : total_(total), per_address_(per_address) {}

  struct Admission {
    bool admitted = false;
    std::optional<Id> evict;  // the connection to close first, when one must go
  };

  // Whether a new connection from address may come in, and which one must
  // go for it: one of its own address when that address is at its cap,
  // else, when all connections are taken, the longest waiting one of the
  // address holding the most. Refused only when none of those waits.
  // Changes nothing: the caller removes the evicted one and adds the new.
  [[nodiscard]] Admission admit(const std::string& address) const;

  // The longest waiting connection of the address holding the most (of
  // equals, the one that has waited longest); none when none waits.
  [[nodiscard]] std::optional<Id> longest_waiting() const;

  // A connection, busy until waiting() says otherwise.
  void add(Id id, const std::string& address);
  // It waits for its client from now on (and may be evicted).
  void waiting(Id id);
  // Its request is being answered: it is not evicted meanwhile.
  void busy(Id id);
  // It is gone; nothing for an id not (or no longer) held.
  void remove(Id id);

  [[nodiscard]] std::size_t size() const { return connections_.size(); }
  [[nodiscard]] std::size_t count(const std::string& address) const;

 private:
  struct Peer {
    std::size_t count = 0;
    std::list<std::pair<std::uint64_t, Id>> waiting;  // (since, id), longest waiting first
  };
  struct Held {
    std::string address;
    bool waiting = false;
    std::list<std::pair<std::uint64_t, Id>>::iterator at;
  };

  std::size_t total_;
  std::size_t per_address_;
  std::uint64_t clock_ = 0;  // orders the waits of all addresses
  std::map<std::string, Peer> peers_;
  std::unordered_map<Id, Held> connections_;
};

}  // namespace smdhost::metrics
