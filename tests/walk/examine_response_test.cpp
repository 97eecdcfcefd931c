// The per-response checks on constructed PDUs, for what the wire cannot
// carry (a missing name, more than 128 components) and for the order of
// the checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "record_layout.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using Step = WalkProbe::WalkStep;

// Frees the PDU together with its variable list, so a case that ends early still releases every
// binding added to it.
struct PduFree {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

// Missing nulls the name pointer but leaves the length as it was; Empty does the reverse. Each
// form can therefore be caught by one test only, on the pointer or on the length.
enum class NameForm { Given, Missing, Empty };

// One binding to build. The defaults make a well-formed gauge of 7, so a case spells out only what
// it departs from.
struct Var {
  Oid name;
  u_char type = ASN_GAUGE;
  long value = 7;
  NameForm form = NameForm::Given;
};

Var value_at(const std::string& suffix, long value = 7) { return {under_root(suffix), ASN_GAUGE, value}; }
// Takes a whole name, where value_at takes a suffix below the root, so an exception can also sit
// outside the subtree. The value 0 is a filler that response_of never passes on.
Var exception_at(const Oid& name, u_char type) { return {name, type, 0}; }

PduPtr response_of(const std::vector<Var>& vars) {
  PduPtr pdu(snmp_pdu_create(SNMP_MSG_RESPONSE));
  for (const Var& v : vars) {
    // The three exception types carry no value on the wire, so they are added with a null pointer
    // and length 0.
    const bool exception = v.type == SNMP_ENDOFMIBVIEW || v.type == SNMP_NOSUCHOBJECT ||
                           v.type == SNMP_NOSUCHINSTANCE;
    netsnmp_variable_list* added =
        exception ? snmp_pdu_add_variable(pdu.get(), v.name.data(), v.name.size(), v.type, nullptr, 0)
                  : snmp_pdu_add_variable(pdu.get(), v.name.data(), v.name.size(), v.type, &v.value,
                                          sizeof v.value);
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
    // binding skipped before its name is touched.
    EXPECT_NE(added, nullptr);
    if (added == nullptr) continue;
    if (v.form == NameForm::Missing) {
      // net-snmp keeps a name that fits in the variable's own name_loc buffer and allocates a
      // longer one. Only the allocated kind may be freed, and it has to be freed here because the
      // pointer is lost on the next line.
      if (added->name != added->name_loc) free(added->name);
      added->name = nullptr;
    } else if (v.form == NameForm::Empty) {
      added->name_length = 0;
    }
  }
  return pdu;
}

// Extends the first float field's name with components of 1 up to the wanted count. A count below
// that name's own length returns the name unshortened.
Oid long_name(std::size_t components) {
  Oid name = under_root("7.1.3.1.1.0");
  while (name.size() < components) name.push_back(1);
  return name;
}

float float_at(const tavrel_Data_t& record, std::size_t offset) {
  float f = 0;
  std::memcpy(&f, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof f);
  return f;
}

// Each row seeds a walk position, passes one response through examine_response and checks all its
// effects. Rows that break two rules at once pin the order: name, then type, then progress, then
// subtree. The step or the message shows which rule won.
TEST(ExamineResponse, ChecksEachBindingInOrder) {
  const Oid root = under_root("");
  // Outside the subtree but sorting after it, so this name passes the progress check and is
  // stopped by the subtree test alone.
  const Oid past = tavrel_test::make_oid("1.3.6.1.4.1.2011.6.178.1.2.0");
  struct Case {
    const char* name;
    std::string from;        // walk position before the response, below the root
    std::vector<Var> vars;
    Step step;
    const char* message;     // standard error
    bool decoded;
    Oid position;            // walk position afterwards
    // 0 means untouched, because the record starts zeroed. With decoded true and 0 here, the value
    // went to another field, as when only 7.1.3.1.2.0 is stored.
    float stored_7_1_3_1_1_0;  // the first float field of the working record
  };
  const Oid at1 = under_root("7.1.3.1.1.0");
  const Oid at2 = under_root("7.1.3.1.2.0");
  Var missing = value_at("7.1.3.1.1.0");
  missing.form = NameForm::Missing;
  Var empty = value_at("7.1.3.1.1.0");
  empty.form = NameForm::Empty;
  Var tooLong{long_name(129), ASN_GAUGE, 7};
  // The longest name accepted. It begins with the whole name of the first float field and is
  // expected to store 7 there, so extra trailing components do not stop the match.
  Var longest{long_name(128), ASN_GAUGE, 7};
  // Too long and an exception at once: Abandon shows that the length was tested first, End would
  // show that the type was.
  Var tooLongEnd{long_name(129), SNMP_ENDOFMIBVIEW, 0};
  Var missingEnd = exception_at(root, SNMP_ENDOFMIBVIEW);
  missingEnd.form = NameForm::Missing;
  // As a signed 32-bit number this component would be -1 and sort before the position 7, and the
  // walk would be abandoned for not advancing.
  Var highComponent{under_root("4294967295"), ASN_GAUGE, 7};

  const Case cases[] = {
      {"a mapped value", "", {value_at("7.1.3.1.1.0", 31)}, Step::Continue, "", true, at1, 31},
      {"several values", "", {value_at("7.1.3.1.1.0", 31), value_at("7.1.3.1.2.0", 32)},
       Step::Continue, "", true, at2, 31},
      {"an unmapped value moves on without storing", "", {value_at("7.1.3.1.3.0")},
       Step::Continue, "", false, under_root("7.1.3.1.3.0"), 0},
      {"a refused value moves on without storing", "",
       {{at1, ASN_IPADDRESS, 0x0100007f}}, Step::Continue, "", false, at1, 0},
      {"a missing name", "", {missing}, Step::Abandon, "", false, root, 0},
      {"a missing name after a value", "", {value_at("7.1.3.1.2.0"), missing},
       Step::Abandon, "", true, at2, 0},
      {"a name of no components", "", {empty}, Step::Abandon, "", false, root, 0},
      {"a name of 129 components", "", {tooLong}, Step::Abandon, "", false, root, 0},
      {"a name of 128 components", "", {longest}, Step::Continue, "", true, long_name(128), 7},
      // The name checks come before the type.
      {"endOfMibView with 129 components", "", {tooLongEnd}, Step::Abandon, "", false, root, 0},
      {"endOfMibView without a name", "", {missingEnd}, Step::Abandon, "", false, root, 0},
      // The type comes before progress.
      {"endOfMibView repeating the position", "7.1.3.1.1.0",
       {exception_at(at1, SNMP_ENDOFMIBVIEW)}, Step::End, "", false, at1, 0},
      {"noSuchObject behind the position", "7.1.3.1.2.0",
       {exception_at(at1, SNMP_NOSUCHOBJECT)}, Step::End, "", false, at2, 0},
      {"noSuchInstance", "", {exception_at(at1, SNMP_NOSUCHINSTANCE)}, Step::End, "", false, root, 0},
      {"an exception ends before later values", "",
       {value_at("7.1.3.1.2.0"), exception_at(past, SNMP_ENDOFMIBVIEW), value_at("7.1.3.1.4.0")},
       Step::End, "", true, at2, 0},
      // Progress comes before the subtree test.
      {"the same name again", "7.1.3.1.1.0", {value_at("7.1.3.1.1.0")}, Step::Abandon,
       kDidNotAdvance, false, at1, 0},
      {"an earlier name", "7.1.3.1.2.0", {value_at("7.1.3.1.1.0")}, Step::Abandon, kDidNotAdvance,
       false, at2, 0},
      {"an earlier name outside the subtree", "",
       {{tavrel_test::make_oid("1.3.6.1.2.1.1.1.0"), ASN_GAUGE, 7}}, Step::Abandon, kDidNotAdvance,
       false, root, 0},
      {"a prefix of the position", "7.1.3.1.1.0", {value_at("7.1.3.1.1")}, Step::Abandon,
       kDidNotAdvance, false, at1, 0},
      {"a name past the subtree", "7.1.3.1.1.0", {{past, ASN_GAUGE, 7}}, Step::End, "", false, at1, 0},
      {"a shorter name past the subtree", "", {{tavrel_test::make_oid("1.3.6.1.4.1.2011.6.179"), ASN_GAUGE, 7}},
       Step::End, "", false, root, 0},
      // Components compare as unsigned 32-bit numbers; over equal ones the
      // longer name is the larger.
      {"a component of 2^32 - 1", "7", {highComponent}, Step::Continue, "", false,
       under_root("4294967295"), 0},
      {"an extension of the position", "7.1.3.1.1", {value_at("7.1.3.1.1.0", 5)}, Step::Continue, "",
       true, at1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new probe for each row, so no position or other state carries over from the row before.
    WalkProbe device;
    const Oid from = under_root(c.from);
    // The position is an array plus a separate count of components, not bytes; both must be set.
    // An empty suffix starts the walk at the root itself.
    std::memcpy(device.walkOid_, from.data(), from.size() * sizeof(oid));
    device.walkOidLen_ = static_cast<std::uint32_t>(from.size());
    const PduPtr response = response_of(c.vars);
    tavrel_Data_t working;
    // Zeroing gives the stored-value check a known start. The cast to void* keeps the compiler
    // from warning about memset on a class type.
    std::memset(static_cast<void*>(&working), 0, sizeof working);
    bool decoded = false;

    // Starts after the setup, so the text compared is what examine_response alone wrote.
    StderrCapture err;
    const Step step = device.examine_response(*response, working, decoded);
    EXPECT_EQ(err.take(), c.message);
    EXPECT_EQ(static_cast<int>(step), static_cast<int>(c.step));
    EXPECT_EQ(decoded, c.decoded);
    // Compares just the components within the new length; whatever lies behind them in the array
    // does not count.
    EXPECT_EQ(Oid(device.walkOid_, device.walkOid_ + device.walkOidLen_), c.position);
    EXPECT_EQ(float_at(working, 4), c.stored_7_1_3_1_1_0);
  }
}

// The flag is passed in and out over all responses of a round: examine_response may set it, but a
// response that stores nothing must leave it true.
TEST(ExamineResponse, NeverClearsTheRoundsStoredFlag) {
  WalkProbe device;
  const Oid root = under_root("");
  std::memcpy(device.walkOid_, root.data(), root.size() * sizeof(oid));
  device.walkOidLen_ = static_cast<std::uint32_t>(root.size());
  tavrel_Data_t working;
  std::memset(static_cast<void*>(&working), 0, sizeof working);
  bool decoded = true;  // stored in an earlier response of the round
  // Neither binding stores anything: one name is unmapped, the other carries an address. The names
  // ascend, so the progress check passes and the step stays Continue.
  const PduPtr response = response_of({value_at("7.1.3.1.3.0"), {under_root("7.1.3.1.4.0"), ASN_IPADDRESS, 1}});
  EXPECT_EQ(static_cast<int>(device.examine_response(*response, working, decoded)),
            static_cast<int>(Step::Continue));
  EXPECT_TRUE(decoded);
}

}  // namespace
