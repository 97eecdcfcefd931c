// Writes the seed corpus of fuzz_response: response PDUs built by net-snmp
// itself, so the fuzzer starts from shapes the parser accepts.
#include <cstdio>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace {

// The library copies the name and value into the PDU, so temporaries and shared locals may be
// passed.
void add(netsnmp_pdu* pdu, std::vector<oid> name, u_char type, const void* value, size_t length) {
  snmp_pdu_add_variable(pdu, name.data(), name.size(), type, value, length);
}

void write(const std::string& path, netsnmp_pdu* pdu) {
  u_char buffer[4096];
  size_t length = sizeof buffer;
  // Builds the bare PDU without the version and community wrapper, because fuzz_response hands its
  // input straight to snmp_pdu_parse.
  if (snmp_pdu_build(pdu, buffer, &length) == nullptr) {
    std::fprintf(stderr, "cannot build %s\n", path.c_str());
    return;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  // The build lowered length from the buffer's size to the space left, so the difference is the
  // encoded size: 4096 - 4036 would write 60 bytes.
  std::fwrite(buffer, 1, sizeof buffer - length, f);
  std::fclose(f);
  snmp_free_pdu(pdu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // The directory must already exist; fopen creates only the file.
  const std::string dir = argv[1];
  init_snmp("seeds");
  const std::vector<oid> root = {1, 3, 6, 1, 4, 1, 2011, 6, 178, 1, 1};
  auto under = [&](std::vector<oid> suffix) {
    std::vector<oid> n = root;
    n.insert(n.end(), suffix.begin(), suffix.end());
    return n;
  };
  long integer = 230;
  // Passed with sizeof text - 1, which leaves out the terminating null: 8 bytes of spaces, digits
  // and line ending.
  const char text[] = "  42.5\r\n";

  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
  add(pdu, under({7, 1, 3, 1, 1, 0}), ASN_INTEGER, &integer, sizeof integer);
  add(pdu, under({1, 1, 1, 0}), ASN_OCTET_STR, text, sizeof text - 1);
  add(pdu, under({7, 1, 3, 1, 17, 0}), ASN_OCTET_STR, text, sizeof text - 1);
  write(dir + "/values", pdu);

  pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
  add(pdu, under({1, 1, 8, 0}), ASN_COUNTER, &integer, sizeof integer);
  // Component 11 is 2 where root has 1, so this name sorts after the subtree and lies outside it.
  add(pdu, {1, 3, 6, 1, 4, 1, 2011, 6, 178, 1, 2, 0}, ASN_INTEGER, &integer, sizeof integer);
  write(dir + "/past-subtree", pdu);

  pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
  // Repeats the root itself: examine_response checks the type before progress, so this ends the
  // walk cleanly.
  add(pdu, root, SNMP_ENDOFMIBVIEW, nullptr, 0);
  write(dir + "/end-of-view", pdu);

  pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
  add(pdu, under({1, 1, 8, 0}), ASN_GAUGE, &integer, sizeof integer);
  // An equal name is not greater than the one before it, so the walk is abandoned here.
  add(pdu, under({1, 1, 8, 0}), ASN_GAUGE, &integer, sizeof integer);
  write(dir + "/repeat", pdu);
  return 0;
}
