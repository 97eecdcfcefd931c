// The agent's engine as one SNMPv3 device knows it: found by a round's
// discovery exchange, kept from round to round, forgotten after a failed
// round so that the next one discovers it and sets its clock afresh. It also
// names why a v3 exchange failed.
#pragma once

#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "exchange.h"
#include "snmp_v3.h"

class V3Engine {
 public:
  [[nodiscard]] bool known() const { return !id_.empty(); }

  // Points the session settings at the known engine (a known engine spares
  // the discovery; adding the session makes the library's user for it), and
  // takes them back once the session is added: the library copies them.
  void lend_to(netsnmp_session& settings);
  static void take_back(netsnmp_session& settings);

  // Takes the engine a discovery exchange on `session` found: from the
  // agent's report, or from the session where the library took it in
  // already. False when no engine was found (no agent answered, or one that
  // does not speak v3). The round's first request then synchronises the
  // clock itself, with an authenticated report: the sign failure() reads
  // when an agent takes the digest and then drops what it cannot decrypt.
  [[nodiscard]] bool learn(Exchange::Outcome& discovery, void* session);

  // Makes the open session use the engine and holds the device's own user
  // of the library's list through every call of `exchange`. False when the
  // library refuses the user; the engine is then forgotten.
  [[nodiscard]] bool use(void* session, Exchange& exchange,
                         const snmp_v3::Credentials& credentials);

  // Whether the library holds a time for the engine.
  [[nodiscard]] bool time_known() const { return snmp_v3::time_known(id_); }

  // Forgets the engine and what the library learned of it.
  void forget();

  // Why a v3 exchange on `session` failed: from the agent's report, the
  // library's error, or, at authPriv, a silence after the clock was learned
  // during it (`learned`); empty when it is no v3 failure.
  [[nodiscard]] static std::string failure(const Exchange::Outcome& outcome, bool learned,
                                           const snmp_v3::Credentials& credentials, void* session);

 private:
  std::vector<u_char> id_;
};
