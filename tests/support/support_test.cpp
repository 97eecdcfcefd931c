// Checks the test fixtures against readers that share no code with them:
// net-snmp's snmpbulkwalk for the simulator and its profile, net-snmp's
// client library for the scripted agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bulkwalk.h"
#include "profile.h"
#include "record_layout.h"
#include "scripted_agent.h"
#include "snmprec.h"
#include "snmpsim.h"

namespace {

using namespace tavrel_test;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

OidComponents root() { return parse_oid(kControllerRoot); }

// Joins the controller root and the row's suffix as numeric components, giving the full object
// name. Lookups and prefix tests in the tests below compare these numbers, never text.
OidComponents mapped_oid(const FieldRow& row) {
  OidComponents o = root();
  const OidComponents s = parse_oid(row.suffix);
  o.insert(o.end(), s.begin(), s.end());
  return o;
}

// The file is read at the first call and kept until the program ends, so the tests may hold
// pointers to entries. If reading throws, the static stays uninitialised and the next call tries
// again.
const std::vector<SnmprecEntry>& controller() {
  static const std::vector<SnmprecEntry> entries = read_snmprec(profile_file("controller"));
  return entries;
}

// ---- .snmprec reader --------------------------------------------------

TEST(SnmprecReader, ReadsLinesAsSnmpsimDoes) {
  struct Case {
    const char* name;
    const char* line;
    int tag;
    char encoding;
    // A std::string and not a C string, because some expected values hold a NUL. Those rows pass
    // the length explicitly: std::string("a\0b", 3) keeps all three bytes.
    std::string octets;
    bool has_integer;
    std::int64_t integer;
    // The same 64 bits as `integer`, seen as unsigned. INTEGER -5 is 18446744073709551611 here,
    // and the largest Counter64 shows up as -1 in `integer`.
    std::uint64_t unsigned_integer;
    const char* object;
    const char* variation;
  };
  const Case cases[] = {
      {"integer", "1.3.6.1.2|2|-5", 2, 0, "", true, -5, static_cast<std::uint64_t>(-5), "", ""},
      {"integer min", "1.3.6.1.2|2|-2147483648", 2, 0, "", true, -2147483648LL,
       static_cast<std::uint64_t>(-2147483648LL), "", ""},
      {"counter32 max", "1.3.6.1.2|65|4294967295", 65, 0, "", true, 4294967295LL, 4294967295ULL, "", ""},
      {"gauge", "1.3.6.1.2|66|7", 66, 0, "", true, 7, 7, "", ""},
      {"timeticks", "1.3.6.1.2|67|8640000", 67, 0, "", true, 8640000, 8640000, "", ""},
      {"counter64 max", "1.3.6.1.2|70|18446744073709551615", 70, 0, "", true, -1, ~0ULL, "", ""},
      {"plain text keeps inner and leading blanks", "1.3.6.1.2|4|  a | b", 4, 0, "  a | b", false, 0, 0, "", ""},
      {"line's trailing white space dropped", "1.3.6.1.2|4|abc \r\n", 4, 0, "abc", false, 0, 0, "", ""},
      {"empty text", "1.3.6.1.2|4|", 4, 0, "", false, 0, 0, "", ""},
      {"hex text", "1.3.6.1.2|4x|202034322E350d0a", 4, 'x', "  42.5\r\n", false, 0, 0, "", ""},
      {"hex with NUL", "1.3.6.1.2|4x|610062", 4, 'x', std::string("a\0b", 3), false, 0, 0, "", ""},
      {"escaped text", "1.3.6.1.2|4e|a\\tb\\x41\\\\", 4, 'e', "a\tbA\\", false, 0, 0, "", ""},
      {"ip address", "1.3.6.1.2|64|127.0.0.1", 64, 0, std::string("\x7f\0\0\x01", 4), false, 0, 0, "", ""},
      {"ip address hex", "1.3.6.1.2|64x|c0a80001", 64, 'x', std::string("\xc0\xa8\x00\x01", 4), false, 0, 0, "", ""},
      {"opaque", "1.3.6.1.2|68x|0102", 68, 'x', "\x01\x02", false, 0, 0, "", ""},
      {"object identifier", "1.3.6.1.2|6|1.3.6.1.4.1.2011", 6, 0, "", false, 0, 0, "1.3.6.1.4.1.2011", ""},
      {"leading dot on the OID", ".1.3.6.1.2|2|1", 2, 0, "", true, 1, 1, "", ""},
      {"variation module", "1.3.6.1.2|66:numeric|min=10,max=40", 66, 0, "", false, 0, 0, "", "numeric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SnmprecEntry e = parse_snmprec_line(c.line);
    // Each row uses the same object name, so one expected value serves them all. The row with a
    // leading dot must give the same components and the same text without the dot.
    EXPECT_EQ(e.oid, (OidComponents{1, 3, 6, 1, 2}));
    EXPECT_EQ(e.oid_text, "1.3.6.1.2");
    EXPECT_EQ(e.tag, c.tag);
    EXPECT_EQ(e.encoding, c.encoding);
    EXPECT_EQ(e.octets, c.octets);
    EXPECT_EQ(e.has_integer, c.has_integer);
    // The numbers are compared only where the reader claims to have one. The variation row has the
    // numeric tag 66, but its value field holds module options, so it expects has_integer to be
    // false.
    if (c.has_integer) {
      EXPECT_EQ(e.integer, c.integer);
      EXPECT_EQ(e.unsigned_integer, c.unsigned_integer);
    }
    // An entry without an OBJECT IDENTIFIER value must have an empty `object`, which prints as the
    // empty text those rows expect.
    EXPECT_EQ(oid_to_string(e.object), c.object);
    EXPECT_EQ(e.variation, c.variation);
  }
}

// The numeric rows sit just outside each range: 2147483648 and -2147483649 for INTEGER, 4294967296
// and -1 for tag 65, 18446744073709551616 for tag 70. The last row does the same for a
// sub-identifier, which must fit 32 bits.
TEST(SnmprecReader, RefusesBrokenLines) {
  const char* const lines[] = {
      "1.3.6",         "1.3.6|4",         "|4|x",           "1.3.6||x",        "1.3.x|2|1",
      "1..3|2|1",      "1.3.6|2|abc",     "1.3.6|2|",       "1.3.6|2|2147483648",
      "1.3.6|2|-2147483649", "1.3.6|65|4294967296", "1.3.6|65|-1", "1.3.6|70|18446744073709551616",
      "1.3.6|4x|abc",  "1.3.6|4x|zz",     "1.3.6|64|1.2.3", "1.3.6|64|1.2.3.256", "1.3.6|99|1",
      "1.3.6|4e|\\q",  "1.3.6|4e|\\x4",   "1.3.6|6|",       "1.3.6.4294967296|2|1",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // Passes only for std::invalid_argument or a type derived from it. Any other exception fails
    // the test, so the reader has to keep to this type for every kind of broken line.
    EXPECT_THROW((void)parse_snmprec_line(line), std::invalid_argument);
  }
}

TEST(SnmprecReader, RefusesFilesOutOfOidOrder) {
  struct Case {
    const char* name;
    const char* text;
    // The line number counts blank lines too: in "bad line" the second line is empty and the error
    // is expected at ":3:".
    const char* where;  // expected in the message
  };
  const Case cases[] = {
      {"descending", "1.3.6.1.2|2|1\n1.3.6.1.10|2|1\n1.3.6.1.9|2|1\n", ":3:"},
      {"duplicate", "1.3.6.1.2|2|1\n1.3.6.1.2|2|2\n", ":2:"},
      {"prefix after extension", "1.3.6.1.2.0|2|1\n1.3.6.1.2|2|1\n", ":2:"},
      {"bad line", "1.3.6.1.2|2|1\n\n1.3.6.1.3|2|x\n", ":3:"},
  };
  // The process id in the name keeps test programs running at the same time from overwriting each
  // other's file.
  const fs::path file = fs::temp_directory_path() / ("snmprec-order-" + std::to_string(::getpid()) + ".snmprec");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before read_snmprec opens it. Opening it again in the next round truncates the
    // previous case.
    std::ofstream(file) << c.text;
    // EXPECT_THROW alone would not check the message. The type matters as well: a bad line makes
    // parse_snmprec_line throw std::invalid_argument, which is no std::runtime_error, so
    // read_snmprec has to turn it into one that carries file and line.
    try {
      (void)read_snmprec(file.string());
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& ex) {
      EXPECT_NE(std::string(ex.what()).find(file.string() + c.where), std::string::npos) << ex.what();
    }
  }
  // Numeric order, not text order: 2 < 10, and a prefix sorts first.
  std::ofstream(file) << "1.3.6.1.2|2|1\n1.3.6.1.2.0|2|1\n1.3.6.1.10|2|1\n";
  EXPECT_EQ(read_snmprec(file.string()).size(), 3u);
  fs::remove(file);
}

// ---- the controller profile ------------------------------------------

// What a float field accepts from an OCTET STRING: a whole number text,
// possibly surrounded by white space, inside the float range.
bool numeric_text(const std::string& s) {
  // strtod works on a C string and stops at the first NUL, so without this check "12\0abc" would
  // pass as 12.
  if (s.find('\0') != std::string::npos) return false;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // Nothing was converted, as with an empty text or one of white space only.
  if (end == s.c_str()) return false;
  // strtod skips leading white space itself but leaves whatever follows the number. For "
  // 42.5\r\n" it stops at "\r", and this loop accepts the rest; "42.5 V" fails at the "V".
  for (; *end; ++end) {
    if (!std::strchr(" \t\n\v\f\r", *end)) return false;
  }
  // strtod also accepts "inf" and "nan" and returns infinity for a text like 1e999; isfinite
  // refuses all three. The bound is the largest float, so 1e39 is refused although a double can
  // hold it.
  return std::isfinite(d) && std::fabs(d) <= 3.4028234663852886e38;
}

TEST(ControllerProfile, ServesEveryMappedObjectWithAStorableValue) {
  const auto& entries = controller();
  std::set<OidComponents> mapped;
  for (const FieldRow& row : kRecordFields) {
    SCOPED_TRACE(row.suffix);
    const OidComponents name = mapped_oid(row);
    mapped.insert(name);
    // The ASSERT that follows leaves the test on a missing entry, because the later checks
    // dereference the pointer.
    const SnmprecEntry* e = find_entry(entries, name);
    ASSERT_NE(e, nullptr) << "not in the profile";
    // A variation module computes its value while the simulator runs, so the file would give no
    // fixed value to compare with.
    EXPECT_TRUE(e->variation.empty());
    if (row.kind == FieldKind::kText) {
      EXPECT_EQ(e->tag, 4);
    } else if (e->tag == 4) {
      EXPECT_TRUE(numeric_text(e->octets)) << "'" << e->octets << "'";
    } else {
      // The plain 32-bit numeric types: INTEGER, Counter32, Gauge32 and TimeTicks. A float field
      // served as Counter64 (70), IpAddress (64) or Opaque (68) fails here.
      EXPECT_TRUE(e->tag == 2 || e->tag == 65 || e->tag == 66 || e->tag == 67) << e->tag;
    }
  }
  // The set drops duplicates, so this also proves that no two rows of kRecordFields name the same
  // object.
  EXPECT_EQ(mapped.size(), 99u);
  // No other object may land in a mapped field (a longer name with a mapped
  // prefix would): each field's expected value is then its one entry.
  for (const SnmprecEntry& e : entries) {
    // Each name is a prefix of itself, so the mapped names have to be left out before the prefix
    // test.
    if (mapped.count(e.oid)) continue;
    for (const OidComponents& m : mapped) {
      EXPECT_FALSE(oid_has_prefix(e.oid, m)) << e.oid_text << " extends a mapped name";
    }
  }
}

TEST(ControllerProfile, CoversTheValueShapesTheConversionsMeet) {
  const auto& entries = controller();
  // The two lists keep the shapes apart: a long text or a NUL counts only if a text field receives
  // it, and a negative number only if a float field does.
  std::vector<const SnmprecEntry*> floats, texts;
  for (const FieldRow& row : kRecordFields) {
    const SnmprecEntry* e = find_entry(entries, mapped_oid(row));
    ASSERT_NE(e, nullptr) << row.suffix;
    (row.kind == FieldKind::kFloat ? floats : texts).push_back(e);
  }
  auto any = [](const std::vector<const SnmprecEntry*>& in, const std::function<bool(const SnmprecEntry&)>& f) {
    for (const auto* e : in) {
      if (f(*e)) return true;
    }
    return false;
  };
  const OidComponents r = root();
  // Builds OidComponents, the form find_entry takes. The cases use it for objects that have no row
  // in kRecordFields, such as the second rows of tables.
  auto under_root = [&r](const char* suffix) {
    OidComponents o = r;
    for (auto c : parse_oid(suffix)) o.push_back(c);
    return o;
  };
  // strchr also finds the terminating NUL of its list, so '\0' has to be excluded or a text ending
  // in NUL would count as ending in white space.
  auto is_space = [](char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; };
  struct Case {
    const char* name;
    bool present;
  };
  // The conditions are evaluated while the array is built; the loop below only reports them by
  // name. 16777217 is 2^24 + 1, the first whole number a float cannot hold: it rounds to 16777216.
  // The text lengths 47, 48 and above 48 are separate cases, so removing one of these entries from
  // the profile makes its own case fail.
  const Case cases[] = {
      {"negative INTEGER", any(floats, [](const SnmprecEntry& e) { return e.tag == 2 && e.integer < 0; })},
      {"INTEGER 16777217 (not exact as float)",
       any(floats, [](const SnmprecEntry& e) { return e.tag == 2 && e.integer == 16777217; })},
      {"INTEGER extremes", any(floats, [](const SnmprecEntry& e) { return e.tag == 2 && e.integer == -2147483647LL; }) &&
                               any(floats, [](const SnmprecEntry& e) { return e.tag == 2 && e.integer == 2147483647; })},
      {"Counter32 4294967295",
       any(floats, [](const SnmprecEntry& e) { return e.tag == 65 && e.unsigned_integer == 4294967295ULL; })},
      {"Gauge32 above 2^31", any(floats, [](const SnmprecEntry& e) { return e.tag == 66 && e.unsigned_integer > 2147483647ULL; })},
      {"TimeTicks", any(floats, [](const SnmprecEntry& e) { return e.tag == 67; })},
      {"numeric text with white space around",
       any(floats, [&](const SnmprecEntry& e) {
         // The size test comes first because front() and back() must not be called on an empty
         // string. More than two characters leaves room for at least one between the blanks.
         return e.tag == 4 && e.octets.size() > 2 && is_space(e.octets.front()) && is_space(e.octets.back());
       })},
      {"numeric text in hex form",
       any(floats, [](const SnmprecEntry& e) { return e.tag == 4 && e.octets.find("0x") != std::string::npos; })},
      {"text longer than 47", any(texts, [](const SnmprecEntry& e) { return e.octets.size() > 48; })},
      {"text of 47", any(texts, [](const SnmprecEntry& e) { return e.octets.size() == 47; })},
      {"text of 48", any(texts, [](const SnmprecEntry& e) { return e.octets.size() == 48; })},
      {"empty text", any(texts, [](const SnmprecEntry& e) { return e.octets.empty(); })},
      {"text with a NUL", any(texts, [](const SnmprecEntry& e) { return e.octets.find('\0') != std::string::npos; })},
      {"unmapped root.7.1.3.1.3.0", find_entry(entries, under_root("7.1.3.1.3.0")) != nullptr},
      {"row 2 of table 1.3.1", find_entry(entries, under_root("1.3.1.3.2")) != nullptr},
      {"row 2 of table 1.4.1", find_entry(entries, under_root("1.4.1.1.3.2")) != nullptr},
      {"row 2 of table 1.4.2", find_entry(entries, under_root("1.4.2.1.4.2")) != nullptr},
      {"row 2 of table 1.4.3", find_entry(entries, under_root("1.4.3.1.2.2")) != nullptr},
      {"object past the subtree", find_entry(entries, parse_oid("1.3.6.1.4.1.2011.6.178.1.2.0")) != nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.present);
  }
}

// ---- snmpsimd, read by snmpbulkwalk --------------------------------------

std::string bulkwalk(std::uint16_t port, const char* community = "controller") {
  // The qualified name is needed: this function hides the one in tavrel_test, so an unqualified
  // call would find only this two-parameter version.
  return tavrel_test::bulkwalk(port, community, kControllerRoot);
}

TEST(SnmpSimFixture, SnmpbulkwalkListsTheProfileAsTheReaderReadsIt) {
  SnmpSim sim(profile_dir());
  EXPECT_EQ(sim.address(), "127.0.0.1:" + std::to_string(sim.port()));
  const std::string text = bulkwalk(sim.port());
  const std::vector<WalkLine> walk = parse_walk(text);

  // The walk stays inside the subtree, while the profile also holds an object beyond it, so only
  // entries below the root are expected. Their order in the file is the order of the walk, because
  // read_snmprec accepts ascending names only.
  std::vector<const SnmprecEntry*> expected;
  for (const SnmprecEntry& e : controller()) {
    if (oid_has_prefix(e.oid, root())) expected.push_back(&e);
  }
  // Has to stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(walk.size(), expected.size()) << text;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const SnmprecEntry& e = *expected[i];
    SCOPED_TRACE(e.oid_text + " / " + walk[i].raw);
    EXPECT_EQ(walk[i].oid, e.oid);
    EXPECT_EQ(walk[i].tag, e.tag);
    if (e.has_integer) {
      // The unsigned view serves every numeric type: a Counter64 above 2^63 fits, and a negative
      // INTEGER compares by its 64-bit pattern.
      EXPECT_EQ(walk[i].number, e.unsigned_integer);
    } else if (e.tag == 6) {
      EXPECT_EQ(walk[i].object, e.object);
    } else {
      // Covers what is neither number nor OID, so an IpAddress is compared as its four raw bytes
      // and not as dotted text.
      EXPECT_EQ(walk[i].octets, e.octets);
    }
  }
  // Every mapped object came through the walk.
  for (const FieldRow& row : kRecordFields) {
    SCOPED_TRACE(row.suffix);
    const OidComponents name = mapped_oid(row);
    EXPECT_TRUE(std::any_of(walk.begin(), walk.end(), [&](const WalkLine& w) { return w.oid == name; }));
  }
}

TEST(SnmpSimFixture, StopsAndStartsAgainOnTheSamePort) {
  SnmpSim sim(profile_dir());
  const std::uint16_t port = sim.port();
  // Kept because pid() no longer gives this number once the simulator is stopped.
  const pid_t first = sim.pid();
  ASSERT_TRUE(sim.running());
  EXPECT_TRUE(snmp_probe(port, "controller", "1.3.6.1.2.1.1.1.0", milliseconds(2000)));

  sim.stop();
  EXPECT_FALSE(sim.running());
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // waited for still exists as a zombie, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(first, 0), -1) << "the stopped simulator was not reaped";
  EXPECT_FALSE(snmp_probe(port, "controller", "1.3.6.1.2.1.1.1.0", milliseconds(300)));
  sim.stop();  // twice is harmless

  sim.start();
  EXPECT_TRUE(sim.running());
  EXPECT_EQ(sim.port(), port);
  EXPECT_NE(sim.pid(), first);
  // A probe accepts any SNMP response. Finding a known value in a full walk shows that the
  // restarted process serves the profile again.
  EXPECT_NE(bulkwalk(port).find("7.1.3.1.1.0 = INTEGER: 230"), std::string::npos);
}

TEST(SnmpSimFixture, DestructorReapsTheSimulator) {
  // The id and the folder name are copied to variables outside the block, because both are checked
  // after the simulator is gone.
  pid_t pid = -1;
  std::string dir;
  {
    SnmpSim sim(profile_dir());
    pid = sim.pid();
    dir = sim.served_dir();
    EXPECT_TRUE(fs::exists(dir + "/controller.snmprec"));
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means there is no such process. EPERM would also make kill return -1, but for a process
  // that still exists.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SnmpSimFixture, CommunitySelectsTheProfile) {
  SnmpSim sim(profile_dir());
  // This probe has to succeed first. It shows that the simulator is up, so the silence below can
  // only come from the community name.
  EXPECT_TRUE(snmp_probe(sim.port(), "controller", "1.3.6.1.2.1.1.1.0", milliseconds(2000)));
  // snmpsim stays silent for a community that names no profile.
  EXPECT_FALSE(snmp_probe(sim.port(), "no-such-profile", "1.3.6.1.2.1.1.1.0", milliseconds(300)));
}

TEST(SnmpSimFixture, ReportsAStartThatFails) {
  const fs::path empty = fs::temp_directory_path() / ("snmpsim-empty-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  EXPECT_THROW(SnmpSim{empty.string()}, std::runtime_error);  // no profile to serve
  fs::remove_all(empty);

  SnmpSim::Options bad;
  bad.data_dir = profile_dir();
  bad.extra_args = {"--no-such-option"};
  // Limits the wait to 5 seconds instead of the default 20, as this start is expected to fail.
  bad.ready_timeout = milliseconds(5000);
  try {
    SnmpSim sim(bad);
    ADD_FAILURE() << "started with a bad option";
  } catch (const std::runtime_error& ex) {
    EXPECT_NE(std::string(ex.what()).find("log"), std::string::npos) << ex.what();
  }
}

// ---- the scripted agent, read by net-snmp's client library ---------------

struct PduFree {
  // unique_ptr calls its deleter for non-null pointers only, so an exchange without a response
  // needs no special case.
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;
// The single-session functions of net-snmp identify a session by an opaque void pointer, hence
// unique_ptr<void> with this deleter.
struct SessionClose {
  void operator()(void* h) const { snmp_sess_close(h); }
};

class Client {
 public:
  explicit Client(const std::string& address, long timeout_us = 3000000, int retries = 0,
                  const std::string& community = "controller") {
    // init_snmp sets up state for the whole process, so it runs once however many clients the
    // tests create.
    static std::once_flag once;
    std::call_once(once, [] { init_snmp("support_test"); });
    netsnmp_session s;
    // Fills the whole structure with defaults, so it has to come before the assignments below or
    // it would undo them.
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_2c;
    // The session wants pointers to modifiable characters, so the const arguments are copied. The
    // library makes its own copies when it opens the session, which is why these locals may end
    // with the constructor.
    std::string peer = address;
    s.peername = peer.data();
    std::string comm = community;
    s.community = reinterpret_cast<u_char*>(comm.data());
    s.community_len = comm.size();
    // In microseconds and per attempt: the default 3000000 is 3 seconds. With `retries` at 1 an
    // unanswered request goes out twice.
    s.timeout = timeout_us;
    s.retries = retries;
    handle_.reset(snmp_sess_open(&s));
    if (!handle_) throw std::runtime_error("snmp_sess_open " + address);
  }
  // Sends `request` (taken over) and waits: the status and the response.
  std::pair<int, PduPtr> send(netsnmp_pdu* request) {
    netsnmp_pdu* response = nullptr;
    const int status = snmp_sess_synch_response(handle_.get(), request, &response);
    // The caller owns the response through PduPtr. It is null after a timeout, so check the status
    // before reading from it.
    return {status, PduPtr(response)};
  }

 private:
  std::unique_ptr<void, SessionClose> handle_;
};

// The single name is a non-repeater when non_repeaters is 1, which asks for one successor, and a
// repeater when it is 0, which asks for up to max_repetitions. The caller owns the result until it
// hands it to Client::send.
netsnmp_pdu* bulk_request(const Oid& name, long non_repeaters, long max_repetitions) {
  netsnmp_pdu* p = snmp_pdu_create(SNMP_MSG_GETBULK);
  p->non_repeaters = non_repeaters;
  p->max_repetitions = max_repetitions;
  snmp_add_null_var(p, name.data(), name.size());
  return p;
}

// The pointers are borrowed from the PDU, so the response must stay alive while they are used. A
// null PDU gives an empty list.
std::vector<netsnmp_variable_list*> vars_of(netsnmp_pdu* pdu) {
  std::vector<netsnmp_variable_list*> out;
  for (auto* v = pdu ? pdu->variables : nullptr; v; v = v->next_variable) out.push_back(v);
  return out;
}

// Compares a received binding with the scripted one, by the value's type.
void expect_same(const netsnmp_variable_list* v, const Binding& b) {
  EXPECT_EQ(Oid(v->name, v->name + v->name_length), b.name);
  // The type decides which union member and which variant alternative is read below, so a mismatch
  // must stop here. This ASSERT leaves only this function; the caller's loop goes on with the next
  // binding.
  ASSERT_EQ(v->type, b.type);
  switch (b.type) {
    case ASN_INTEGER:
      EXPECT_EQ(static_cast<std::int64_t>(*v->val.integer), std::get<std::int64_t>(b.value));
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      // The library delivers these values through a signed long. Cutting to 32 bits before
      // widening makes 4294967295 compare equal even where long is 32 bits wide and holds it as
      // -1.
      EXPECT_EQ(static_cast<std::uint64_t>(static_cast<std::uint32_t>(*v->val.integer)),
                std::get<std::uint64_t>(b.value));
      break;
    case ASN_COUNTER64: {
      // The library keeps a Counter64 as two halves. Cutting the low one to 32 bits keeps stray
      // upper bits from leaking into the high half.
      const std::uint64_t got = (static_cast<std::uint64_t>(v->val.counter64->high) << 32) |
                                static_cast<std::uint32_t>(v->val.counter64->low);
      EXPECT_EQ(got, std::get<std::uint64_t>(b.value));
      break;
    }
    case ASN_OPAQUE_FLOAT:
      // Exact comparison is right here: the value travels as its IEEE bits and no arithmetic
      // touches it.
      EXPECT_EQ(*v->val.floatVal, std::get<float>(b.value));
      break;
    case ASN_OPAQUE_DOUBLE:
      EXPECT_EQ(*v->val.doubleVal, std::get<double>(b.value));
      break;
    case ASN_OBJECT_ID:
      // val_len counts bytes, not components. 1.3.6.1.4.1.2011 has 7 components, so with an 8-byte
      // oid the length is 56 and 56 / 8 gives 7.
      EXPECT_EQ(Oid(v->val.objid, v->val.objid + v->val_len / sizeof(oid)), std::get<Oid>(b.value));
      break;
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      EXPECT_EQ(v->val_len, 0u);
      break;
    default:
      // Built from pointer and length, so "a\0b" keeps its three bytes. IpAddress, plain Opaque
      // and NSAP values are compared here too.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->val.string), v->val_len),
                std::get<std::string>(b.value));
  }
}

Oid under_root(const char* suffix) { return make_oid(std::string(kControllerRoot) + "." + suffix); }

TEST(ScriptedAgent, AnswersGetBulkWithTheScriptedBindingsAndRecordsTheRequest) {
  // Covers each type expect_same knows, with values at the edges: the smallest INTEGER, the
  // largest Counter32 and Counter64, a Gauge32 above 2^31, an empty text and one with a NUL.
  const std::vector<Binding> scripted = {
      Binding::integer(under_root("7.1.3.1.1.0"), 230),
      Binding::integer(under_root("7.1.3.1.2.0"), -5),
      Binding::integer(under_root("7.1.3.1.4.0"), -2147483648LL),
      Binding::unsigned32(under_root("7.1.3.1.6.0"), ASN_COUNTER, 4294967295ULL),
      Binding::unsigned32(under_root("7.1.3.1.7.0"), ASN_GAUGE, 3000000001ULL),
      Binding::unsigned32(under_root("7.1.3.1.9.0"), ASN_TIMETICKS, 8640000),
      Binding::counter64(under_root("7.1.3.1.10.0"), 0xFFFFFFFFFFFFFFFFULL),
      Binding::octets(under_root("1.1.1.0"), std::string(60, 'x')),
      Binding::octets(under_root("1.1.2.0"), std::string("a\0b", 3)),
      Binding::octets(under_root("1.1.6.0"), ""),
      Binding::octets(under_root("1.1.7.0"), std::string("\x7f\0\0\x01", 4), ASN_IPADDRESS),
      Binding::octets(under_root("1.1.10.0"), "plain opaque", ASN_OPAQUE),
      Binding::octets(under_root("1.1.13.0"), "nsap", ASN_NSAP),
      Binding::real(under_root("7.1.3.2.1.0"), 42.5f),
      Binding{under_root("7.1.3.2.3.0"), ASN_OPAQUE_DOUBLE, 0.125},
      Binding::object_id(under_root("7.1.3.2.4.0"), make_oid("1.3.6.1.4.1.2011")),
      Binding::null(under_root("7.1.3.2.5.0")),
      Binding::exception(under_root("7.1.3.2.6.0"), SNMP_NOSUCHOBJECT),
      Binding::exception(under_root("7.1.3.2.7.0"), SNMP_NOSUCHINSTANCE),
      Binding::exception(under_root("7.1.3.2.8.0"), SNMP_ENDOFMIBVIEW),
  };
  // The script refers to `scripted`, which is declared first and so outlives the agent. It sends
  // all twenty bindings although one non-repeater asks for a single successor: the agent sends
  // what the script says.
  ScriptedAgent agent([&](const Request&, int) { return Reply::with(scripted); });
  Client client(agent.address());
  netsnmp_pdu* request = bulk_request(make_oid(kControllerRoot), 1, 100);
  // Has to be read before send(), which takes the request over.
  const long reqid = request->reqid;
  auto [status, response] = client.send(request);
  ASSERT_EQ(status, STAT_SUCCESS);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->errstat, 0);
  const auto vars = vars_of(response.get());
  ASSERT_EQ(vars.size(), scripted.size());
  for (std::size_t i = 0; i < vars.size(); ++i) {
    SCOPED_TRACE(to_string(scripted[i].name));
    expect_same(vars[i], scripted[i]);
  }

  EXPECT_TRUE(agent.errors().empty());
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.version, SNMP_VERSION_2c);
  EXPECT_EQ(r.community, "controller");
  EXPECT_EQ(r.pdu_type, SNMP_MSG_GETBULK);
  EXPECT_EQ(r.request_id, reqid);
  EXPECT_EQ(r.non_repeaters, 1);
  EXPECT_EQ(r.max_repetitions, 100);
  EXPECT_EQ(r.names, std::vector<Oid>{make_oid(kControllerRoot)});
  EXPECT_EQ(r.types, std::vector<u_char>{ASN_NULL});
  EXPECT_NE(r.peer_port, 0);
}

TEST(ScriptedAgent, ReportsTheScriptedErrorStatus) {
  ScriptedAgent agent([](const Request& r, int) {
    Reply reply = Reply::error(SNMP_ERR_GENERR, 1);
    reply.bindings.push_back(Binding::null(r.names.at(0)));
    return reply;
  });
  Client client(agent.address());
  auto [status, response] = client.send(bulk_request(make_oid(kControllerRoot), 1, 100));
  // An error status still arrives as a normal response, so the exchange itself succeeds and the
  // error is found in errstat and errindex.
  ASSERT_EQ(status, STAT_SUCCESS);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->errstat, SNMP_ERR_GENERR);
  EXPECT_EQ(response->errindex, 1);
}

TEST(ScriptedAgent, AnswersTheClientDoesNotAcceptEndInATimeout) {
  struct Case {
    const char* name;
    std::function<Reply(const Request&)> reply;
  };
  const Case cases[] = {
      {"no answer", [](const Request&) { return Reply::none(); }},
      {"answer for another request",
       [](const Request& r) {
         Reply reply = Reply::with({Binding::integer(under_root("7.1.3.1.1.0"), 1)});
         // The library matches answers to requests by id and drops one that does not fit, so the
         // client goes on waiting until its timeout.
         reply.request_id = r.request_id + 1;
         return reply;
       }},
      {"bytes that are no SNMP message",
       [](const Request&) {
         Reply reply;
         reply.raw = "\x30\x03\x02\x01";
         return reply;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent([&](const Request& r, int) { return c.reply(r); });
    // 300 ms per attempt and one retry, which gives the two requests counted below.
    Client client(agent.address(), 300000, 1);
    auto [status, response] = client.send(bulk_request(make_oid(kControllerRoot), 1, 100));
    EXPECT_EQ(status, STAT_TIMEOUT);
    EXPECT_FALSE(response);
    // The library retried once, with the same request id.
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_id, requests[1].request_id);
    EXPECT_TRUE(agent.errors().empty());
  }
}

TEST(ScriptedAgent, SendsFollowUpDatagramsAfterTheFirst) {
  // A stale answer first, then the real one: the client takes the second.
  ScriptedAgent agent([](const Request& r, int) {
    Reply stale = Reply::with({Binding::integer(under_root("7.1.3.1.1.0"), 1)});
    stale.request_id = r.request_id - 1;
    Reply real = Reply::with({Binding::integer(under_root("7.1.3.1.1.0"), 2)});
    // Has to be set before push_back, which stores a copy of the reply.
    real.delay = milliseconds(20);
    stale.then.push_back(real);
    return stale;
  });
  Client client(agent.address());
  auto [status, response] = client.send(bulk_request(make_oid(kControllerRoot), 1, 100));
  ASSERT_EQ(status, STAT_SUCCESS);
  const auto vars = vars_of(response.get());
  ASSERT_EQ(vars.size(), 1u);
  // The stale answer carries 1 and the real one 2, so the value shows which datagram the client
  // accepted.
  EXPECT_EQ(*vars[0]->val.integer, 2);
}

TEST(ScriptedAgent, DelaysItsAnswerAndStillShutsDownAtOnce) {
  {
    ScriptedAgent agent([](const Request& r, int) {
      Reply reply = Reply::with({Binding::null(r.names.at(0))});
      reply.delay = milliseconds(200);
      return reply;
    });
    // The default timeout of 3 seconds is well above the 200 ms delay, and there are no retries,
    // so the one late answer still counts.
    Client client(agent.address());
    const auto start = std::chrono::steady_clock::now();
    auto [status, response] = client.send(bulk_request(make_oid(kControllerRoot), 1, 100));
    EXPECT_EQ(status, STAT_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  }
  // Destroyed in the middle of a long delay: no hang, no answer sent.
  const auto start = std::chrono::steady_clock::now();
  {
    ScriptedAgent agent([](const Request&, int) {
      Reply reply;
      reply.delay = std::chrono::hours(1);
      return reply;
    });
    EXPECT_FALSE(snmp_probe(agent.port(), "controller", kControllerRoot, milliseconds(100)));
    // Makes sure the agent has received the request before the block ends. Otherwise the
    // destructor might meet an idle agent and not one waiting out its delay.
    ASSERT_TRUE(agent.wait_for_requests(1, milliseconds(2000)));
  }
  // Taken after the closing brace, so it includes the destructor. The limit leaves room for the
  // 100 ms probe and up to 2000 ms of waiting, but not for the hour of delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

TEST(ScriptedAgent, CountsIndexesAndRecordsProblemsOnItsSide) {
  // Declared before the agent because the script writes to it through a reference and may run for
  // as long as the agent exists.
  std::vector<int> indexes;
  ScriptedAgent agent([&](const Request& r, int index) -> Reply {
    indexes.push_back(index);
    // Each of the three attempts fails in its own way: the script throws, the type has no encoder,
    // and an INTEGER is given a text. None produces an answer, so the client sends again until its
    // retries are used up.
    if (index == 0) throw std::runtime_error("scripted failure");
    if (index == 1) return Reply::with({Binding{r.names.at(0), 0x48, 1.5f}});  // no encoder for it
    return Reply::with({Binding{r.names.at(0), ASN_INTEGER, std::string("not a number")}});
  });
  // Garbage is counted, not handed to the script.
  {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(agent.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(s, "garbage", 7, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 7);
    ::close(s);
  }
  // One attempt and two retries give the three requests with indexes 0, 1 and 2. The garbage
  // datagram sent before takes no index and shows up only in malformed_count().
  Client client(agent.address(), 200000, 2);
  auto [status, response] = client.send(bulk_request(make_oid(kControllerRoot), 1, 100));
  EXPECT_EQ(status, STAT_TIMEOUT);
  ASSERT_TRUE(agent.wait_for_requests(3, milliseconds(2000)));
  EXPECT_EQ(agent.malformed_count(), 1u);
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
  const auto errors = agent.errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("scripted failure"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("0x48"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("needs a number"), std::string::npos) << errors[2];
}

TEST(ScriptedAgent, TableAnswersFollowTheGetBulkRules) {
  std::vector<Binding> table;
  for (int i = 1; i <= 5; ++i) table.push_back(Binding::integer(make_oid("1.3.6.1.9." + std::to_string(i)), i));
  table.push_back(Binding::integer(make_oid("1.3.6.1.9.3"), 99));  // duplicate name: first one kept
  table = sort_table(table);
  // Six bindings went in and five come out. The cases below expect 1.3.6.1.9.3=3, so the later
  // value 99 is the one dropped.
  ASSERT_EQ(table.size(), 5u);
  // Builds the request directly, so answer_from_table is tested without a socket or any encoding.
  auto request = [](int type, long n, long m, std::vector<const char*> names) {
    Request r;
    r.pdu_type = type;
    r.non_repeaters = n;
    r.max_repetitions = m;
    for (const char* name : names) r.names.push_back(make_oid(name));
    return r;
  };
  struct Case {
    const char* name;
    Request request;
    TableOptions options;
    // The number after "!" is the decimal type: 130 is endOfMibView (0x82) and 128 is noSuchObject
    // (0x80).
    std::vector<std::string> expected;  // "name=value" or "name!type"
  };
  // In the interleaved case 9.4 is the non-repeater and yields 9.5. Then each repetition takes one
  // step for every repeater: 9.1 and 9.2 yield 9.2 and 9.3, then 9.3 and 9.4. A repeater that
  // reaches the end gives one endOfMibView under the last name, and the answer stops although up
  // to 10 repetitions were allowed. Five non-repeaters with one name count as one.
  const Case cases[] = {
      {"one non-repeater gets one successor", request(SNMP_MSG_GETBULK, 1, 100, {"1.3.6.1.9"}), {}, {"1.3.6.1.9.1=1"}},
      {"repeater up to max-repetitions", request(SNMP_MSG_GETBULK, 0, 3, {"1.3.6.1.9.1"}), {},
       {"1.3.6.1.9.2=2", "1.3.6.1.9.3=3", "1.3.6.1.9.4=4"}},
      {"repeater runs into the end", request(SNMP_MSG_GETBULK, 0, 10, {"1.3.6.1.9.3"}), {},
       {"1.3.6.1.9.4=4", "1.3.6.1.9.5=5", "1.3.6.1.9.5!130"}},
      {"non-repeater then interleaved repeaters",
       request(SNMP_MSG_GETBULK, 1, 2, {"1.3.6.1.9.4", "1.3.6.1.9.1", "1.3.6.1.9.2"}), {},
       {"1.3.6.1.9.5=5", "1.3.6.1.9.2=2", "1.3.6.1.9.3=3", "1.3.6.1.9.3=3", "1.3.6.1.9.4=4"}},
      {"non-repeaters above the count", request(SNMP_MSG_GETBULK, 5, 10, {"1.3.6.1.9.1"}), {}, {"1.3.6.1.9.2=2"}},
      {"cap per response", request(SNMP_MSG_GETBULK, 0, 100, {"1.3.6"}), {2}, {"1.3.6.1.9.1=1", "1.3.6.1.9.2=2"}},
      {"past the end", request(SNMP_MSG_GETBULK, 1, 100, {"1.3.6.1.9.5"}), {}, {"1.3.6.1.9.5!130"}},
      {"getnext", request(SNMP_MSG_GETNEXT, 0, 0, {"1.3.6.1.9.2", "1.3.6.1.9.5.0"}), {},
       {"1.3.6.1.9.3=3", "1.3.6.1.9.5.0!130"}},
      {"get", request(SNMP_MSG_GET, 0, 0, {"1.3.6.1.9.2", "1.3.6.1.9.7"}), {}, {"1.3.6.1.9.2=2", "1.3.6.1.9.7!128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = answer_from_table(table, c.request, c.options);
    std::vector<std::string> got;
    for (const Binding& b : reply.bindings) {
      got.push_back(to_string(b.name) + (b.type == ASN_INTEGER ? "=" + std::to_string(std::get<std::int64_t>(b.value))
                                                               : "!" + std::to_string(b.type)));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ScriptedAgent, ServesTheControllerProfileLikeTheSimulator) {
  // The profile as bindings, served with snmpsim's cap; walked with the
  // library's GETBULK until the subtree ends.
  const std::vector<Binding> table = bindings_from_snmprec(controller());
  ASSERT_EQ(table.size(), controller().size());
  // Each request asks for 100 repetitions but gets at most 64 bindings, so the client has to
  // continue from the last name it received.
  ScriptedAgent agent(serve_table(table, TableOptions{64}));
  Client client(agent.address());
  const Oid r = make_oid(kControllerRoot);
  Oid position = r;
  std::vector<Binding> expected;
  for (const Binding& b : table) {
    // The length is checked first because std::equal reads r.size() components from the name,
    // which may be shorter.
    if (b.name.size() >= r.size() && std::equal(r.begin(), r.end(), b.name.begin())) expected.push_back(b);
  }
  std::size_t seen = 0;
  bool ended = false;
  // The limit ends the test even if the position stops advancing. Fifty exchanges of 64 bindings
  // allow for 3200 objects.
  for (int exchange = 0; exchange < 50 && !ended; ++exchange) {
    auto [status, response] = client.send(bulk_request(position, 0, 100));
    ASSERT_EQ(status, STAT_SUCCESS);
    const auto vars = vars_of(response.get());
    EXPECT_LE(vars.size(), 64u);
    for (auto* v : vars) {
      Oid name(v->name, v->name + v->name_length);
      // The type has to be tested as well as the name: endOfMibView repeats the name that was
      // asked for, which can still lie under the root.
      if (name.size() < r.size() || !std::equal(r.begin(), r.end(), name.begin()) || v->type == SNMP_ENDOFMIBVIEW) {
        ended = true;
        break;
      }
      // Stops before expected[seen++] would read past the end if the agent sent more objects than
      // the profile holds.
      ASSERT_LT(seen, expected.size());
      SCOPED_TRACE(to_string(name));
      expect_same(v, expected[seen++]);
      position = name;
    }
  }
  // Tells a walk that reached the end of the subtree from one that only ran out of exchanges. The
  // count below then shows that no object was left out.
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, expected.size());
  EXPECT_TRUE(agent.errors().empty());
  for (const Request& req : agent.requests()) EXPECT_EQ(req.max_repetitions, 100);
}

}  // namespace
