/*
 * Counts connections per address and in total, and picks the one to close when a newcomer finds no
 * room. Each address lists its waiting connections by a clock shared among all addresses, and each
 * connection remembers its place in that list, so waiting() and busy() move it without a search.
 * admit() only decides; the caller then closes the chosen one and calls add().
 */
#include "connection_caps.h"

namespace smdhost::metrics {

ConnectionCaps::Admission ConnectionCaps::admit(const std::string& address) const {
  const auto own = peers_.find(address);
  // An address at its cap gives up one of its own, even while there is room in total.
  if (own != peers_.end() && own->second.count >= per_address_) {
    if (own->second.waiting.empty()) return {};
    return {true, own->second.waiting.front().second};
  }
  if (connections_.size() < total_) return {true, std::nullopt};
  const std::optional<Id> victim = longest_waiting();
  if (!victim) return {};
  return {true, victim};
}

std::optional<ConnectionCaps::Id> ConnectionCaps::longest_waiting() const {
  const Peer* chosen = nullptr;
  for (const auto& [name, peer] : peers_) {
    if (peer.waiting.empty()) continue;
    if (chosen == nullptr || peer.count > chosen->count ||
        (peer.count == chosen->count &&
         peer.waiting.front().first < chosen->waiting.front().first)) {
      chosen = &peer;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->waiting.front().second;
}

void ConnectionCaps::add(Id id, const std::string& address) {
  if (connections_.count(id) != 0) return;
  Peer& peer = peers_[address];
  ++peer.count;
  connections_.emplace(id, Held{address, false, peer.waiting.end()});
}

void ConnectionCaps::waiting(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Held& held = found->second;
  Peer& peer = peers_[held.address];
  if (held.waiting) peer.waiting.erase(held.at);
  // Appending with a rising clock keeps the list sorted, so its front has waited longest; a
  // repeated call restarts the wait.
  held.at = peer.waiting.emplace(peer.waiting.end(), ++clock_, id);
  held.waiting = true;
}

void ConnectionCaps::busy(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.waiting) return;
  peers_[found->second.address].waiting.erase(found->second.at);
  found->second.waiting = false;
}

void ConnectionCaps::remove(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  const auto peer = peers_.find(found->second.address);
  if (found->second.waiting) peer->second.waiting.erase(found->second.at);
  // An address goes with its last connection, so peers_ never outgrows connections_.
  if (--peer->second.count == 0) peers_.erase(peer);
  connections_.erase(found);
}

std::size_t ConnectionCaps::count(const std::string& address) const {
  const auto found = peers_.find(address);
  return found == peers_.end() ? 0 : found->second.count;
}

}  // namespace smdhost::metrics
