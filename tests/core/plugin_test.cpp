// The plug-in as a host sees it: loaded with dlopen, entered through
// get_providers, devices made by the provider and destroyed through their
// virtual destructor. The host framework comes from the stand-in host
// library this test links, as it would come from a real host process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "stand_in_host.h"
#include "tavrel.h"

// Replaced global allocation functions: they let a test see the size with
// which an object is given back, which tells which class's deleting
// destructor ran. The plug-in's news and deletes resolve to these as well.
// Kept out of line so the compiler pairs each new with its delete, not
// with the malloc and free inside them.
namespace {
// Null means nothing is watched. A test sets the address just before the delete it wants to see
// and clears it straight after, because the allocator may hand the same address to a later object.
// The three are atomic since the replaced deletes can run on any thread.
std::atomic<const void*> gWatched{nullptr};
std::atomic<std::size_t> gWatchedSize{0};
std::atomic<int> gWatchedFrees{0};

// Compares the address only and reads nothing behind it, as the object is already destroyed by
// now. The null check matters: deleting a null pointer would otherwise match the unwatched state
// and be counted.
void note_free(const void* p, std::size_t size) {
  if (p != nullptr && p == gWatched.load()) {
    gWatchedSize = size;
    ++gWatchedFrees;
  }
}
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like exhausted memory and throw, so a request for
  // 0 bytes asks for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  // This form is not told a size, so it records 0, which can never equal the sizeof a test
  // expects.
  note_free(p, 0);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t size) noexcept {
  // For a class with a virtual destructor the size comes from the deleting destructor that ran, so
  // it names the dynamic type and not the type of the pointer.
  note_free(p, size);
  std::free(p);
}

namespace {

using standin::CallKind;

// 29 characters; sizeof counts the terminator too and gives 30.
constexpr char kExpectedMarker[] = "SNMP_CACHE_LAYOUT:tavrel:1111";

// The module is loaded once for the suite and its handle and entry point are shared through static
// members. Providers and devices are made anew in each test, and the host's call log is emptied on
// both sides of it.
class Plugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every function at load time, so one the host library lacks fails here and
    // not in the middle of a test. RTLD_LOCAL keeps the module's symbols out of the global scope,
    // so lookups must go through handle_.
    handle_ = dlopen(TAVREL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_providers_ = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
    ASSERT_NE(get_providers_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    // The plug-in stays loaded: net-snmp keeps process-wide state that the
    // module's code set up, as it would under a real host.
  }
  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite only leaves that function; this one keeps a test body from
    // calling a null entry point.
    ASSERT_NE(get_providers_, nullptr);
    standin::clear_calls();
  }
  // Calls are looked up by device pointer, and a later device may be given a destroyed one's
  // address.
  void TearDown() override { standin::clear_calls(); }

  // A device made the way the host makes one.
  static std::unique_ptr<SMDSocketDevice> make_device() {
    // The list goes out of scope on return, so the device has to work without the provider that
    // made it. Callers must check for null, the answer to anything but one non-null provider.
    auto providers = get_providers_();
    if (providers.size() != 1 || !providers[0]) return nullptr;
    return std::unique_ptr<SMDSocketDevice>(providers[0]->create());
  }

  static void* handle_;
  static get_providers_fn get_providers_;
};

void* Plugin::handle_ = nullptr;
get_providers_fn Plugin::get_providers_ = nullptr;

TEST_F(Plugin, EveryCallGivesOneNewProvider) {
  auto first = get_providers_();
  auto second = get_providers_();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(first[0]);
  ASSERT_TRUE(second[0]);
  // Both lists are still alive here, so differing addresses do mean two objects.
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_EQ(first[0].use_count(), 1) << "the host is the only owner";
  EXPECT_EQ(second[0].use_count(), 1);
}

TEST_F(Plugin, CreateGivesAFreshDeviceEachTime) {
  auto providers = get_providers_();
  ASSERT_EQ(providers.size(), 1u);
  std::unique_ptr<SMDSocketDevice> a(providers[0]->create());
  std::unique_ptr<SMDSocketDevice> b(providers[0]->create());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());

  // Both devices are checked before either is used, which gives the later comparison a known
  // start.
  for (SMDSocketDevice* d : {a.get(), b.get()}) {
    EXPECT_EQ(d->DeviceType(), "tavrel");
    EXPECT_EQ(d->DataId(), 0u);
    EXPECT_FALSE(d->UseControllerDb());
    EXPECT_FALSE(StandInHostAccess::data_ready(*d));
    EXPECT_EQ(StandInHostAccess::socket_id(*d), -1);
  }

  // Using one device leaves the other as it was made.
  StandInHostAccess::set_data_id(*a, 41);
  // Loading a record prints a line, which is captured and dropped here; another test checks its
  // text.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(a->LoadFromCache(std::string(1111, '\x01')));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a->DataId(), 41u);
  EXPECT_EQ(b->DataId(), 0u);
  EXPECT_FALSE(standin::calls(a.get()).empty());
  EXPECT_TRUE(standin::calls(b.get()).empty());
  EXPECT_FALSE(StandInHostAccess::data_ready(*b));
}

TEST_F(Plugin, TheDeviceAnswersNoValueQuery) {
  auto device = make_device();
  ASSERT_TRUE(device);
  struct Case {
    const char* name;
    unsigned int index;
    std::string signal;
  };
  const Case cases[] = {
      {"first index, no name", 0, ""},
      {"a signal name", 3, "oid_1_1_8_0"},
      {"largest index", UINT_MAX, "温度"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)device->Get_Value(c.index, c.signal);
      ADD_FAILURE() << "Get_Value returned";
    } catch (const std::out_of_range& e) {
      // Compared byte for byte, so this literal and the module's must agree in encoding too.
      EXPECT_STREQ(e.what(), "数据未就绪");
    } catch (...) {
      ADD_FAILURE() << "Get_Value threw something other than std::out_of_range";
    }
  }
}

TEST_F(Plugin, TheDeviceHasNoChildrenAndReadsNoSocketData) {
  auto device = make_device();
  ASSERT_TRUE(device);
  for (unsigned int n : {0u, 7u, UINT_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(device->GetChildVDevice(n), nullptr);
  }
  EXPECT_TRUE(device->GetAllChildVDevices().empty());

  // Distinct non-zero bytes, so that a write into the buffer shows in the comparison below.
  unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(device->process_data(3, buffer, sizeof buffer), 0);
  EXPECT_EQ(device->process(3, buffer, sizeof buffer), 0);
  EXPECT_EQ(device->process_data(-1, nullptr, 0), 0);
  const unsigned char same[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(buffer, same, sizeof buffer));
  EXPECT_TRUE(standin::calls(device.get()).empty());
}

TEST_F(Plugin, SocketWritesWithoutAnIdUseTheDeviceSocket) {
  auto device = make_device();
  ASSERT_TRUE(device);
  const unsigned char bytes[5] = {1, 2, 3, 4, 5};
  // Two buffers of 3 and 4 bytes over the same array: the result must be their sum, 7, logged as
  // one write and not two.
  const std::vector<boost::asio::const_buffer> buffers = {boost::asio::buffer(bytes, 3),
                                                          boost::asio::buffer(bytes, 4)};

  StandInHostAccess::set_socket_id(*device, 42);
  EXPECT_EQ(device->SendSocketData(bytes, 5u), 5);
  EXPECT_EQ(device->SendSocketData(buffers), 7);
  // Changing the id between writes shows that it is read at each call and not kept from the first.
  StandInHostAccess::set_socket_id(*device, 9);
  EXPECT_EQ(device->SendSocketData(bytes, 2u), 2);
  // An id given by the caller wins over the device's own, which is 9 at this point.
  EXPECT_EQ(device->SendSocketData(11, bytes, 1u), 1);

  const std::vector<std::pair<int, std::size_t>> expected = {{42, 5}, {42, 7}, {9, 2}, {11, 1}};
  EXPECT_EQ(standin::socket_writes(device.get()), expected);
}

TEST_F(Plugin, ARestoredRecordGoesThroughTheRoundOfTheLoadedModule) {
  auto device = make_device();
  ASSERT_TRUE(device);
  StandInHostAccess::set_pending_rules(*device, {{"a", 1.0f, 1}, {"b", 2.0f, 2}});

  std::string record(1111, '\0');
  // A period of 251 keeps the pattern out of step with power-of-two offsets: byte 256 holds 5, not
  // 0, so data shifted by 256 would not match.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i % 251);
  testing::internal::CaptureStdout();
  // One byte short is refused before anything happens: the single printed line and the single
  // round of calls below both belong to the full record.
  EXPECT_FALSE(device->LoadFromCache(record.substr(0, 1110)));
  EXPECT_TRUE(device->LoadFromCache(record));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 2\n");

  const std::vector<CallKind> order = {CallKind::SendSP, CallKind::Reset,
                                       CallKind::DoBatchCheckThreshold,
                                       CallKind::SaveDeviceHistory};
  // Fatal on mismatch, because the checks below index into these four calls.
  ASSERT_EQ(standin::call_kinds(device.get()), order);
  const auto calls = standin::calls(device.get());
  ASSERT_EQ(calls[0].bytes.size(), 1111u);
  // Only the first 1104 of the 1111 bytes are compared; the last 7 are left out of the check.
  EXPECT_EQ(0, std::memcmp(calls[0].bytes.data(), record.data(), 1104));
  // The batch check was given both rules, and the pending list is empty only afterwards.
  EXPECT_EQ(calls[2].ruleCount, 2u);
  EXPECT_TRUE(StandInHostAccess::pending_rules(*device).empty());
}

TEST_F(Plugin, DeletingThroughTheBaseFreesTheWholeDevice) {
  auto providers = get_providers_();
  ASSERT_EQ(providers.size(), 1u);
  SMDSocketDevice* device = providers[0]->create();
  ASSERT_NE(device, nullptr);
  // The order counts: zero the counter, watch the address, delete, stop watching. The provider
  // call and the creation come earlier, so their own frees are not counted.
  gWatchedFrees = 0;
  gWatched = device;
  delete device;  // as the host does: a plain pointer to the base class
  // Done before the expectations, which may allocate and free memory at the same address.
  gWatched = nullptr;
  // One free also proves that the size below was written by this delete, since gWatchedSize is not
  // reset.
  EXPECT_EQ(gWatchedFrees.load(), 1);
  EXPECT_EQ(gWatchedSize.load(), sizeof(tavrel))
      << "the storage goes back with the size of the most-derived class";
}

TEST_F(Plugin, ExportsTheLayoutMarkerAsReadOnlyText) {
  const auto* marker = static_cast<const char*>(dlsym(handle_, "tavrel_snmp_layout_marker"));
  ASSERT_NE(marker, nullptr) << dlerror();
  // Covers the terminator as well, so the strlen that follows stops within the marker.
  EXPECT_EQ(0, std::memcmp(marker, kExpectedMarker, sizeof kExpectedMarker));
  EXPECT_EQ(std::strlen(marker), 29u);

  Dl_info info{};
  void* entry = nullptr;
  // dladdr1 returns 0 on failure, unlike most calls of its kind. It can also succeed without
  // finding a symbol, hence the separate null check on the entry.
  ASSERT_NE(dladdr1(marker, &info, &entry, RTLD_DL_SYMENT), 0);
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(symbol->st_size, 30u);
  EXPECT_EQ(ELF64_ST_TYPE(symbol->st_info), STT_OBJECT);

  // The segment the marker lies in must not be writable.
  struct Search {
    const void* address;
    bool found;
    bool writable;
  } search{marker, false, false};
  // The callback must convert to a plain function pointer, so it captures nothing and reaches the
  // search through the void pointer.
  dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const auto at = reinterpret_cast<ElfW(Addr)>(s->address);
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = object->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // p_vaddr is relative to where the object was loaded, so the load base is added before
          // comparing with a live address.
          const ElfW(Addr) start = object->dlpi_addr + ph.p_vaddr;
          if (at >= start && at < start + ph.p_memsz) {
            s->found = true;
            s->writable = (ph.p_flags & PF_W) != 0;
            // A non-zero return ends the walk; 0 moves on to the next loaded object.
            return 1;
          }
        }
        return 0;
      },
      &search);
  // writable starts as false, so a marker that was never located would pass the next check without
  // this one.
  EXPECT_TRUE(search.found);
  EXPECT_FALSE(search.writable);

  // The device's own functions stay inside the module.
  EXPECT_EQ(dlsym(handle_, "_ZN6tavrel9do_sampleEv"), nullptr);
}

// DT_NEEDED entries of an ELF file of this process's own class.
std::vector<std::string> needed_libraries(const std::string& path, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty and is reported as too short.
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  if (file.size() < sizeof(ElfW(Ehdr))) {
    problem = "file too short";
    return {};
  }
  ElfW(Ehdr) eh;
  // Copied out and not cast in place, because a char buffer promises no alignment for ELF
  // structures.
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    problem = "not an ELF file";
    return {};
  }
  const int own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (eh.e_ident[EI_CLASS] != own_class) {
    problem = "ELF class differs from this process's";
    return {};
  }
  auto phdr = [&](std::size_t i) {
    ElfW(Phdr) ph;
    std::memcpy(&ph, file.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
    return ph;
  };
  // File offset of a virtual address, through the loadable segments.
  auto offset_of = [&](ElfW(Addr) vaddr) -> long {
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
      const ElfW(Phdr) ph = phdr(i);
      // Bounded by p_filesz, not p_memsz, since the rest of a segment has no bytes in the file.
      // With p_vaddr 0x2000 and p_offset 0x1000, address 0x2100 gives offset 0x1100.
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz) {
        return static_cast<long>(vaddr - ph.p_vaddr + ph.p_offset);
      }
    }
    return -1;
  };
  std::vector<ElfW(Dyn)> dynamic;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    const ElfW(Phdr) ph = phdr(i);
    if (ph.p_type != PT_DYNAMIC) continue;
    // The program header gives a file offset directly, so no address translation is needed here.
    for (std::size_t at = ph.p_offset; at + sizeof(ElfW(Dyn)) <= ph.p_offset + ph.p_filesz;
         at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) d;
      std::memcpy(&d, file.data() + at, sizeof d);
      // DT_NULL ends the table; what follows it in the segment is padding.
      if (d.d_tag == DT_NULL) break;
      dynamic.push_back(d);
    }
  }
  long strtab = -1;
  // A pass of its own, because the string table's entry may come after the DT_NEEDED entries that
  // depend on it.
  for (const auto& d : dynamic) {
    if (d.d_tag == DT_STRTAB) strtab = offset_of(d.d_un.d_ptr);
  }
  if (dynamic.empty() || strtab < 0) {
    problem = "no dynamic section or string table";
    return {};
  }
  std::vector<std::string> out;
  for (const auto& d : dynamic) {
    // The entry's value is an offset into the string table, where each name ends with a zero byte.
    if (d.d_tag == DT_NEEDED) out.emplace_back(file.data() + strtab + d.d_un.d_val);
  }
  return out;
}

TEST_F(Plugin, TheModuleTakesTheHostFrameworkFromTheLoadingProcess) {
  std::string problem;
  const auto needed = needed_libraries(TAVREL_PLUGIN_PATH, problem);
  ASSERT_TRUE(problem.empty()) << problem;
  bool has_snmp = false;
  bool has_libc = false;
  for (const std::string& n : needed) {
    SCOPED_TRACE(n);
    EXPECT_EQ(n.find("smdhost"), std::string::npos) << "the module must not link the stand-in host";
    // rfind from position 0 is a prefix test: it accepts libnetsnmp.so with any version suffix,
    // but not libnetsnmpagent.so.
    has_snmp = has_snmp || n.rfind("libnetsnmp.so", 0) == 0;
    has_libc = has_libc || n.rfind("libc.so", 0) == 0;
  }
  // The reader saw the real list: the module's own libraries are on it.
  EXPECT_TRUE(has_snmp);
  EXPECT_TRUE(has_libc);
}

}  // namespace
