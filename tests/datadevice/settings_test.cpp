// InitSetting of the data-device layer: the mode, the dictionary-file
// search and loading of mode 1, and the settings dictionaries of modes 3
// and 5, with every printed line checked.
#include <tuple>

#include "test_device.h"

namespace ddtest {
namespace {

using standin::CallKind;
using Lines = std::vector<std::string>;

// Holds one entry in each of the two sections mode 1 requires, so it loads without error. It
// yields two printed lines that the tests look for: "alarmSignalIdMap_ door : DOOR00001", and
// "first:temp second:ABCDEFGHIJ name:Temperature" at the end of the listing.
const char* const kSmallIni =
    "[AI]\n"
    "temp=ABCDEFGHIJ,Temperature\n"
    "[ALARM]\n"
    "door=DOOR00001,Door open\n";

// Adds nothing to the base fixture except the suite name. The layer searches "./ini/" relative to
// the working directory, so the base's private directory per test keeps one test's files from
// being found by another.
class DataDeviceSettings : public DataDeviceTest {};

TEST_F(DataDeviceSettings, FreshDeviceStartsInModeOneWithNothingLoaded) {
  TestDevice device;
  EXPECT_EQ(device.Mode(), 1);
  EXPECT_TRUE(device.Ai().empty());
  EXPECT_TRUE(device.Alarms().empty());
  EXPECT_TRUE(device.NmAlarmIds().empty());
  EXPECT_TRUE(device.SignalNames().empty());
  EXPECT_TRUE(device.Up().empty() && device.Up2().empty() && device.Low().empty() &&
              device.Low2().empty());
  EXPECT_TRUE(device.JsonData().isNull());
  const TestRecord& data = device.Data();
  // Comparing raw bytes is meaningful because TestRecord is packed: its 27 bytes hold no padding
  // with undefined content. The id field must be zero too, although the device already has the id
  // 4711, because the id enters the record only in InitSetting.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&data);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof(TestRecord)),
            std::vector<unsigned char>(sizeof(TestRecord), 0));
}

// A b_mode that is absent, null, an array or an object leaves the mode at its initial 1 and prints
// no mode line. Any other value here is converted to an integer and announced. Mode 1 then goes on
// to the file search, which finds nothing because this test writes no files.
TEST_F(DataDeviceSettings, ModeComesFromAppSettingBMode) {
  const Lines notFound = {"data_id:4711 model:tdev b ini not found", "parse ini/yaml filename:"};
  struct Case {
    const char* name;
    const char* settings;
    int mode;
    Lines out;
  };
  // Text converts by its leading digits, so " 5x" gives 5 and "abc" gives 0, and 5.9 is cut to 5.
  // Values with no branch of their own, such as 7, 0 and -1, are still stored as the mode and
  // neither search for a file nor fail.
  const Case cases[] = {
      {"no appSetting", R"({})", 1, notFound},
      {"settings not an object", R"([1, 2])", 1, notFound},
      {"appSetting not an object", R"({"appSetting": 5})", 1, notFound},
      {"appSetting an array", R"({"appSetting": [{"b_mode": 5}]})", 1, notFound},
      {"no b_mode", R"({"appSetting": {"use_thread": 0}})", 1, notFound},
      {"b_mode null", R"({"appSetting": {"b_mode": null}})", 1, notFound},
      {"b_mode an array", R"({"appSetting": {"b_mode": [5]}})", 1, notFound},
      {"b_mode an object", R"({"appSetting": {"b_mode": {"v": 5}}})", 1, notFound},
      {"b_mode number 5", R"({"appSetting": {"b_mode": 5}})", 5, {"InitSetting 4711 b_mode_:5"}},
      {"b_mode text 5", R"({"appSetting": {"b_mode": "5"}})", 5, {"InitSetting 4711 b_mode_:5"}},
      {"b_mode 5.9", R"({"appSetting": {"b_mode": 5.9}})", 5, {"InitSetting 4711 b_mode_:5"}},
      {"b_mode text with blanks",
       R"({"appSetting": {"b_mode": " 5x"}})",
       5,
       {"InitSetting 4711 b_mode_:5"}},
      {"b_mode 7", R"({"appSetting": {"b_mode": 7}})", 7, {"InitSetting 4711 b_mode_:7"}},
      {"b_mode abc", R"({"appSetting": {"b_mode": "abc"}})", 0, {"InitSetting 4711 b_mode_:0"}},
      {"b_mode true", R"({"appSetting": {"b_mode": true}})", 0, {"InitSetting 4711 b_mode_:0"}},
      {"b_mode -1", R"({"appSetting": {"b_mode": -1}})", -1, {"InitSetting 4711 b_mode_:-1"}},
      {"b_mode 3",
       R"({"appSetting": {"b_mode": "3"}})",
       3,
       {"InitSetting 4711 b_mode_:3", "here 1"}},
      {"b_mode 1",
       R"({"appSetting": {"b_mode": 1}})",
       1,
       {"InitSetting 4711 b_mode_:1", notFound[0], notFound[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Host calls are looked up by device address, and the device of the next pass may be built at
    // the same address. Clearing first keeps calls from an earlier pass out of the expected single
    // "InitSetting".
    standin::clear_calls();
    TestDevice device;
    const InitOutcome r = Init(device, parse(c.settings));
    EXPECT_EQ(r.thrown, Thrown::None) << r.what;
    EXPECT_EQ(r.result, 1) << "the host's result is returned unchanged";
    EXPECT_EQ(device.Mode(), c.mode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
  }
}

TEST_F(DataDeviceSettings, ModeWithoutBModeStaysFromThePreviousCall) {
  TestDevice device;
  Init(device, parse(R"({"appSetting": {"b_mode": 5}})"));
  // An empty appSetting must not reset the mode to 1. The empty output confirms this as well: a
  // fall back to mode 1 would print the two "not found" lines, since no file exists.
  const InitOutcome r = Init(device, parse(R"({"appSetting": {}})"));
  EXPECT_EQ(device.Mode(), 5);
  EXPECT_EQ(r.out, Lines{}) << "mode 5 prints nothing and no mode line is printed";
}

TEST_F(DataDeviceSettings, InitSettingStoresTheDataIdInTheRecord) {
  // The four bytes of this id all differ and its top bit is set, so a truncated, reordered or
  // range-limited copy would show up in the comparison.
  TestDevice device(0xA1B2C3D4u);
  device.Data().a = 2.5f;
  Init(device, parse("{}"));
  EXPECT_EQ(device.Data().data_id, 0xA1B2C3D4u);
  EXPECT_EQ(device.Data().a, 2.5f) << "nothing but the id field changes";
}

// The candidates are ordered by folder first ("ini" before "ini/altnet"), then by stem (data id
// before device type), then by extension (.yaml before .ini). Each pass removes one more candidate
// from the front, so each of the eight has to win once.
TEST_F(DataDeviceSettings, SearchTakesTheFirstExistingOfEightCandidates) {
  const char* const candidates[] = {
      "ini/4711.yaml",        "ini/4711.ini",        "ini/tdev.yaml",        "ini/tdev.ini",
      "ini/altnet/4711.yaml", "ini/altnet/4711.ini", "ini/altnet/tdev.yaml", "ini/altnet/tdev.ini",
  };
  for (int first = 0; first < 8; ++first) {
    SCOPED_TRACE(candidates[first]);
    // Without this, files from the previous pass would remain and win. In pass 3, for example,
    // candidate 2 would still exist and be chosen.
    std::filesystem::remove_all(dir_ / "ini");
    // The chosen file and every candidate after it exist; each .ini file
    // names itself in its one AI entry.
    for (int i = first; i < 8; ++i) {
      Write(candidates[i], "[AI]\nsig=ID" + std::to_string(i) + "_456789,from " +
                               std::to_string(i) + "\n[ALARM]\nx=X" + std::to_string(i) + "\n");
    }
    TestDevice device;
    const InitOutcome r = Init(device, parse("{}"));
    ASSERT_EQ(r.thrown, Thrown::None) << r.what;
    // Even indexes are the .yaml names. They receive the same INI text as the others, so an empty
    // Ai() shows that the extension decides whether a file is read, not its content.
    const bool yaml = first % 2 == 0;
    Lines expected = {std::string("parse ini/yaml filename:./") + candidates[first], "AI 4711"};
    // Alarm lines are printed while the file is loaded, before the "AI" heading, hence the
    // insertion at position 1. For first = 3 the expected lines are the name "./ini/tdev.ini",
    // "alarmSignalIdMap_ x : X3", "AI 4711" and "first:sig second:ID3_456789 name:from 3".
    if (!yaml) {
      expected.insert(expected.begin() + 1, "alarmSignalIdMap_ x : X" + std::to_string(first));
      expected.push_back("first:sig second:ID" + std::to_string(first) + "_456789 name:from " +
                         std::to_string(first));
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(device.Ai().size(), yaml ? 0u : 1u);
    EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
    standin::clear_calls();
  }
}

TEST_F(DataDeviceSettings, OnlyTheAltnetDeviceTypeIniIsFoundAndLoaded) {
  Write("ini/altnet/tdev.ini", kSmallIni);
  Write("ini/other.ini", kSmallIni);  // neither the data id nor the type
  TestDevice device;
  const InitOutcome r = Init(device, parse("{}"));
  ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  EXPECT_EQ(r.out, (Lines{"parse ini/yaml filename:./ini/altnet/tdev.ini",
                          "alarmSignalIdMap_ door : DOOR00001", "AI 4711",
                          "first:temp second:ABCDEFGHIJ name:Temperature"}));
  EXPECT_EQ(device.Alarms(), (std::map<std::string, std::string>{{"door", "DOOR00001"}}));
}

TEST_F(DataDeviceSettings, YamlIsChosenBeforeIniAndLoadsNothing) {
  Write("ini/4711.ini", kSmallIni);
  TestDevice device;
  // This load fills the maps from the .ini, which gives the second call something to keep. On a
  // fresh device, a .yaml that loads nothing could not be told from one that clears the maps.
  ASSERT_EQ(Init(device, parse("{}")).thrown, Thrown::None);

  // The .ini now holds more, but the .yaml of the same stem wins.
  Write("ini/4711.ini", "[AI]\nnew=NEWSIGNAL9,New\n[ALARM]\nx=Y\n");
  Write("ini/4711.yaml", "AI:\n  new: NEWSIGNAL9,New\n");
  const InitOutcome r = Init(device, parse("{}"));
  ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  // The AI listing prints the whole map, so the entry from the first load appears again although
  // nothing was read this time. No alarm line appears, because those are printed only for alarms
  // read during the current call.
  EXPECT_EQ(r.out, (Lines{"parse ini/yaml filename:./ini/4711.yaml", "AI 4711",
                          "first:temp second:ABCDEFGHIJ name:Temperature"}));
  EXPECT_EQ(device.Ai().count("new"), 0u);
  EXPECT_EQ(device.Alarms().count("x"), 0u);
}

// Finding no file is not an error: both lines are printed, the maps stay empty and the host's
// InitSetting is still called. This differs from a file that is found but lacks a section, which
// ends in an exception.
TEST_F(DataDeviceSettings, NoCandidatePrintsNotFoundAndAnEmptyName) {
  Write("ini/altnet/4712.ini", kSmallIni);  // another device's file
  TestDevice device;
  const InitOutcome r = Init(device, parse(R"({"appSetting": {"b_mode": 1}})"));
  ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  EXPECT_EQ(r.out, (Lines{"InitSetting 4711 b_mode_:1", "data_id:4711 model:tdev b ini not found",
                          "parse ini/yaml filename:"}));
  EXPECT_TRUE(device.Ai().empty());
  EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
}

TEST_F(DataDeviceSettings, AiAndAlarmValuesAreSplitAtTheFirstComma) {
  // The reader splits each line at its first "=" and trims blanks, so "eq" keeps the later "="
  // signs in its value. The layer then splits that value at the first comma. The alarm keys are
  // deliberately out of alphabetical order, so that file order and key order give different
  // output.
  Write("ini/4711.ini",
        "; comment line\n"
        "# another comment\n"
        "[AI]\n"
        "temp=ABCDEFGHIJ,Temperature\n"
        "alone = LONESIGNAL \n"
        "two=ABCDEFGHIJ,Name,with comma\n"
        "eq=ID=1234567,a=b\n"
        "blank=,\n"
        "\n"
        "[OTHER]\n"
        "ignored=1\n"
        "[ALARM]\n"
        "zeta=ALM000001,extra,more\n"
        "alpha=\n"
        "mid=ALM000003\n");
  TestDevice device;
  const InitOutcome r = Init(device, parse("{}"));
  ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  // Without a comma the whole value serves as both id and name, as for "alone". With several
  // commas the rest stays in the name, as for "two". A lone comma gives two empty texts, and the
  // entry is still stored. For alarms, only the part before the first comma is kept.
  const std::map<std::string, std::pair<std::string, std::string>> ai = {
      {"temp", {"ABCDEFGHIJ", "Temperature"}},
      {"alone", {"LONESIGNAL", "LONESIGNAL"}},
      {"two", {"ABCDEFGHIJ", "Name,with comma"}},
      {"eq", {"ID=1234567", "a=b"}},
      {"blank", {"", ""}}};
  EXPECT_EQ(device.Ai(), ai);
  EXPECT_EQ(device.Alarms(), (std::map<std::string, std::string>{
                                 {"zeta", "ALM000001"}, {"alpha", ""}, {"mid", "ALM000003"}}));
  // Alarm lines in file order, the AI listing in key order.
  EXPECT_EQ(r.out,
            (Lines{"parse ini/yaml filename:./ini/4711.ini", "alarmSignalIdMap_ zeta : ALM000001",
                   "alarmSignalIdMap_ alpha : ", "alarmSignalIdMap_ mid : ALM000003", "AI 4711",
                   "first:alone second:LONESIGNAL name:LONESIGNAL",
                   "first:blank second: name:", "first:eq second:ID=1234567 name:a=b",
                   "first:temp second:ABCDEFGHIJ name:Temperature",
                   "first:two second:ABCDEFGHIJ name:Name,with comma"}));
}

TEST_F(DataDeviceSettings, EmptySectionsAreDictionariesWithNothingInThem) {
  // The INI reader itself drops a section without keys; the header in the
  // file still makes it an empty dictionary, not a missing one.
  struct Case {
    const char* name;
    const char* content;
    std::size_t aiEntries;
    std::size_t alarms;
  };
  // Either section may be empty on its own, or both at once. The last case also has blanks inside
  // the brackets, as in "[ALARM ]", which must be trimmed before the name is compared.
  const Case cases[] = {
      {"empty ALARM section", "[AI]\na=AAAAAAAAA1,A\n[ALARM]\n", 1, 0},
      {"empty AI section", "[AI]\n[ALARM]\nd=DOOR\n", 0, 1},
      {"both empty, blanks around the names", "  [ AI ]  \n\t[ALARM ]\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    Write("ini/4711.ini", c.content);
    TestDevice device;
    const InitOutcome r = Init(device, parse("{}"));
    EXPECT_EQ(r.thrown, Thrown::None) << r.what;
    EXPECT_EQ(device.Ai().size(), c.aiEntries);
    EXPECT_EQ(device.Alarms().size(), c.alarms);
    // With no AI entries the "AI 4711" heading is the last line printed, since the listing under
    // it is empty. Otherwise the single entry follows the heading.
    EXPECT_EQ(r.out.back(), c.aiEntries == 0 ? "AI 4711" : "first:a second:AAAAAAAAA1 name:A");
    EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
  }
}

// Header forms of the "ALARM" section, and whether Boost's INI reader opens
// that section from the line. Each form is checked against the reader itself
// (a key under the header lands in the section) and against the check that
// tells an empty section from a missing one, so the two cannot disagree.
TEST_F(DataDeviceSettings, SectionHeaderFormsAreThoseTheReaderOpens) {
  struct Case {
    const char* name;
    std::string line;
    bool opens;
  };
  const Case cases[] = {
      {"plain", "[ALARM]", true},
      {"comment after", "[ALARM] ; none yet", true},
      {"hash comment after", "[ALARM]# later", true},
      {"text after", "[ALARM] trailing words", true},
      {"key-like text after", "[ALARM]x=1", true},
      {"second bracket after", "[ALARM]]", true},
      {"blanks inside and around", " \t[  ALARM\t]  ", true},
      {"carriage return", "[ALARM]\r", true},
      {"vertical tab and form feed", "\v[ALARM]\f", true},
      {"lower case", "[alarm]", false},
      {"inner blank", "[AL ARM]", false},
      {"double opening bracket", "[[ALARM]", false},
      {"empty name, text after", "[]ALARM", false},
      {"commented out with ;", "; [ALARM]", false},
      {"commented out with #", "#[ALARM]", false},
      {"text before", "x [ALARM]", false},
      {"no closing bracket", "[ALARM", false},
      {"byte-order mark first", "\xEF\xBB\xBF[ALARM]", false},
      {"no-break space first", "\xC2\xA0[ALARM]", false},
      {"other section", "[ALARMS]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader's own answer: a key under the header lands in "ALARM".
    Write("probe.ini", "[AI]\na=A\n" + c.line + "\nk=v\n");
    // The [AI] section comes first so that the key k has somewhere else to go when the tested line
    // opens nothing. After "; [ALARM]", for example, k lands in AI and the count under ALARM stays
    // 0.
    bool readerOpens = false;
    // Some forms, such as "[ALARM" without its bracket, make the reader reject the whole file.
    // That counts as not opening the section, so the exception is an expected answer here, not a
    // failure of the test.
    try {
      boost::property_tree::ptree tree;
      boost::property_tree::ini_parser::read_ini("probe.ini", tree);
      const auto alarm = tree.get_child_optional("ALARM");
      readerOpens = alarm && alarm->count("k") == 1;
    } catch (const boost::property_tree::ini_parser_error&) {
      readerOpens = false;
    }
    EXPECT_EQ(readerOpens, c.opens) << "the table disagrees with the reader";
    // The first check judges the single line; the one further down scans a file. The file scan has
    // to give a plain yes or no even for files the reader itself would reject.
    EXPECT_EQ(dictionary_file::opens_section(c.line, "ALARM"), c.opens);
    // The same header with nothing under it.
    Write("probe.ini", "[AI]\na=A\n" + c.line + "\n");
    EXPECT_EQ(dictionary_file::has_section_header("probe.ini", "ALARM"), c.opens);
  }
}

// Runs one of the header forms through a complete InitSetting. The reader drops the empty ALARM
// section, so the load succeeds only if the header check recognises "[ALARM] ; none yet".
TEST_F(DataDeviceSettings, AnEmptySectionWithACommentAfterItsHeaderLoads) {
  Write("ini/4711.ini", "[AI] ; signals\na=AAAAAAAAA1,A\n[ALARM] ; none yet\n");
  TestDevice device;
  const InitOutcome r = Init(device, parse("{}"));
  EXPECT_EQ(r.thrown, Thrown::None) << r.what;
  EXPECT_EQ(device.Ai().size(), 1u);
  EXPECT_TRUE(device.Alarms().empty());
  EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
}

TEST_F(DataDeviceSettings, MissingSectionLeavesInitSettingAfterLoadingWhatCameBefore) {
  struct Case {
    const char* name;
    const char* content;
    std::size_t aiEntries;
  };
  // AI is loaded before ALARM. A file without ALARM therefore leaves its AI entries in the map,
  // two in the first case, while a file without AI throws before the alarm d is read. A header in
  // a comment or in lower case counts as absent.
  const Case cases[] = {
      {"no ALARM", "[AI]\na=AAAAAAAAA1,A\nb=BBBBBBBBB1,B\n[OTHER]\nx=1\n", 2},
      {"no AI", "[ALARM]\nd=DOOR\n", 0},
      {"section names are case-sensitive", "[ai]\na=AAAAAAAAA1,A\n[ALARM]\nd=DOOR\n", 0},
      {"ALARM header only inside a comment", "[AI]\na=AAAAAAAAA1,A\n;[ALARM]\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    Write("ini/4711.ini", c.content);
    TestDevice device;
    const InitOutcome r = Init(device, parse("{}"));
    EXPECT_EQ(r.thrown, Thrown::BadPath) << r.what;
    EXPECT_EQ(r.out, Lines{"parse ini/yaml filename:./ini/4711.ini"});
    EXPECT_EQ(device.Ai().size(), c.aiEntries);
    EXPECT_TRUE(device.Alarms().empty());
    EXPECT_TRUE(standin::call_kinds(&device).empty()) << "the host's InitSetting is not reached";
    // The probe tries the lock from another thread, because try_lock is undefined for a thread
    // that already owns the mutex. The assertion stops the test here, since the next Init would
    // block forever on a lock left held.
    ASSERT_TRUE(device.MutexFree());

    // The lock was released: the next load and a mode 1 round go through.
    Write("ini/4711.ini", kSmallIni);
    // Entries from the failed load stay in the map, so the first case now holds a, b and temp. The
    // last printed line is the same for all cases because temp sorts after a and b.
    const InitOutcome again = Init(device, parse("{}"));
    EXPECT_EQ(again.thrown, Thrown::None) << again.what;
    EXPECT_EQ(again.out.back(), "first:temp second:ABCDEFGHIJ name:Temperature");
    // Only temp is given a value, so exactly one threshold check is expected, even when a and b
    // are still in the map. The round has to end with SaveDeviceHistory, which shows that it ran
    // to completion.
    device.script(parse(R"({"temp": 3})"));
    RoundOut(device);
    EXPECT_EQ(calls_of(device, CallKind::CheckThreshold).size(), 1u);
    EXPECT_EQ(standin::call_kinds(&device).back(), CallKind::SaveDeviceHistory);
  }
}

// Unlike a missing section, a syntax error loads nothing at all, even when it comes after valid AI
// lines. The file is parsed as a whole before the maps are touched.
TEST_F(DataDeviceSettings, IniSyntaxErrorsLeaveInitSetting) {
  struct Case {
    const char* name;
    std::string content;
    const char* line;  // the line the reader names
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string marked = bom + "[AI]\ntemp=ABCDEFGHIJ,T\n[ALARM]\nd=D\n";
  const Case cases[] = {
      {"byte-order mark before the first header", marked, "(1)"},
      {"line without =", "[AI]\ntemp ABCDEFGHIJ\n[ALARM]\n", "(2)"},
      {"two sections of one name", "[AI]\na=1\n[ALARM]\nd=D\n[AI]\nb=2\n", "(5)"},
      {"two equal keys", "[AI]\na=1\na=2\n[ALARM]\n", "(3)"},
      {"[ without ]", "[AI\na=1\n[ALARM]\n", "(1)"},
      {"empty key", "[AI]\n=1\n[ALARM]\n", "(2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    Write("ini/4711.ini", c.content);
    TestDevice device;
    const InitOutcome r = Init(device, parse("{}"));
    EXPECT_EQ(r.thrown, Thrown::IniError) << r.what;
    EXPECT_NE(r.what.find("./ini/4711.ini"), std::string::npos) << r.what;
    EXPECT_NE(r.what.find(c.line), std::string::npos) << r.what;
    EXPECT_EQ(r.out, Lines{"parse ini/yaml filename:./ini/4711.ini"});
    EXPECT_TRUE(device.Ai().empty());
    EXPECT_TRUE(standin::call_kinds(&device).empty());
    ASSERT_TRUE(device.MutexFree());
  }

  // Without the mark the same file loads.
  standin::clear_calls();
  // Dropping the three bytes of the mark leaves the text otherwise identical, so the mark alone
  // accounts for the failure in the first case.
  Write("ini/4711.ini", marked.substr(bom.size()));
  TestDevice device;
  const InitOutcome r = Init(device, parse("{}"));
  EXPECT_EQ(r.thrown, Thrown::None) << r.what;
  EXPECT_EQ(device.Ai().size(), 1u);
  EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
}

TEST_F(DataDeviceSettings, RepeatedLoadsRewriteAndAccumulate) {
  Write("ini/4711.ini", kSmallIni);
  TestDevice device;
  const InitOutcome first = Init(device, parse("{}"));
  const auto ai = device.Ai();
  const auto alarms = device.Alarms();
  // Loading the same file again must give equal maps and equal output: entries are assigned by
  // key, so nothing is doubled.
  const InitOutcome second = Init(device, parse("{}"));
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(device.Ai(), ai);
  EXPECT_EQ(device.Alarms(), alarms);

  // A changed file rewrites values and adds keys; nothing is removed.
  Write("ini/4711.ini",
        "[AI]\ntemp=ZYXWVUTSRQ,Air temperature\nhum=HUMIDITY01,Humidity\n[ALARM]\nfire=FIRE1\n");
  const InitOutcome third = Init(device, parse("{}"));
  // The alarm "door" is no longer in the file but stays in the map, and it is not printed because
  // alarm lines cover only what was just read. The AI listing covers the whole map, where temp now
  // has its new id and name.
  EXPECT_EQ(third.out,
            (Lines{"parse ini/yaml filename:./ini/4711.ini", "alarmSignalIdMap_ fire : FIRE1",
                   "AI 4711", "first:hum second:HUMIDITY01 name:Humidity",
                   "first:temp second:ZYXWVUTSRQ name:Air temperature"}));
  EXPECT_EQ(device.Alarms(),
            (std::map<std::string, std::string>{{"door", "DOOR00001"}, {"fire", "FIRE1"}}));
  EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting,InitSetting,InitSetting");
}

TEST_F(DataDeviceSettings, ModeThreeBuildsAlarmIdTextsAndPrintsWhatIsMissing) {
  TestDevice device;
  // Level and value are set beforehand for a1 only, so the printed line shows that they are read
  // from the host's maps. The value 12.345678 appears as 12.3457 because streams print six
  // significant digits by default.
  StandInHostAccess::signal_levels(device)["a1"] = 3;
  StandInHostAccess::signal_values(device)["a1"] = 12.345678f;
  const InitOutcome r = Init(device, parse(R"({
    "appSetting": {"b_mode": 3},
    "thresholdSetting": {
      "e5": {"NMAlarmID": [1], "ID": null, "SignalNumber": {"x": 1}, "SignalName": []},
      "a1": {"SignalName": "Temp", "NMAlarmID": "N1", "ID": 7, "SignalNumber": "3"},
      "b2": {"ID": "I2", "SignalNumber": 1.5},
      "c3": {},
      "d4": 12
    }})"));
  ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  // Members are visited in key order, so e5 comes last although it is written first. Null, arrays
  // and objects count as missing, which is why e5 reports all three fields. A member that is not
  // an object, like d4, prints its "here" line and is then skipped.
  EXPECT_EQ(r.out, (Lines{"InitSetting 4711 b_mode_:3", "here 1", "here 2", "here a1",
                          "mobile:a1:N1;7;3; level:3 value:12.3457", "here b2",
                          "4711 NMAlarmID is missing", "mobile:b2:;I2;1.5; level:0 value:0",
                          "here c3", "4711 NMAlarmID is missing", "4711 ID is missing",
                          "4711 SignalNumber is missing", "mobile:c3:;;; level:0 value:0",
                          "here d4", "here e5", "4711 NMAlarmID is missing", "4711 ID is missing",
                          "4711 SignalNumber is missing", "mobile:e5:;;; level:0 value:0"}));
  // Each text is NMAlarmID, ID and SignalNumber with a semicolon after each one. A missing field
  // leaves its place empty but keeps its semicolon, so positions stay fixed: b2 without NMAlarmID
  // gives ";I2;1.5;".
  EXPECT_EQ(device.NmAlarmIds(),
            (std::map<std::string, std::string>{
                {"a1", "N1;7;3;"}, {"b2", ";I2;1.5;"}, {"c3", ";;;"}, {"e5", ";;;"}}));
  // A missing or unusable SignalName is not reported and creates no entry, so only a1 appears
  // here.
  EXPECT_EQ(device.SignalNames(), (std::map<std::string, std::string>{{"a1", "Temp"}}));
  // The host maps gained zero entries for the members that were objects.
  EXPECT_EQ(StandInHostAccess::signal_levels(device),
            (std::map<std::string, int>{{"a1", 3}, {"b2", 0}, {"c3", 0}, {"e5", 0}}));
  EXPECT_EQ(StandInHostAccess::signal_values(device),
            (std::map<std::string, float>{{"a1", 12.345678f}, {"b2", 0}, {"c3", 0}, {"e5", 0}}));
  EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
}

TEST_F(DataDeviceSettings, ModeThreeWithoutAnObjectOfMembers) {
  struct Case {
    const char* name;
    const char* threshold;  // nullptr: no thresholdSetting at all
    Lines out;
  };
  // "here 2" is printed once thresholdSetting is present and not null, whatever its type. Only an
  // object has members to walk, so text, a number or an array ends there without a "here" line for
  // a member, even if the array's elements look like members.
  const Lines given = {"InitSetting 4711 b_mode_:3", "here 1", "here 2"};
  const Case cases[] = {
      {"absent", nullptr, {"InitSetting 4711 b_mode_:3", "here 1"}},
      {"null", "null", {"InitSetting 4711 b_mode_:3", "here 1"}},
      {"empty object", "{}", given},
      {"text", R"("a1")", given},
      {"number", "5", given},
      {"array of member-like objects", R"([{"NMAlarmID": "N1"}, {"a1": {}}])", given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    TestDevice device;
    std::string settings = R"({"appSetting": {"b_mode": 3})";
    if (c.threshold != nullptr)
      settings += std::string(R"(, "thresholdSetting": )") + c.threshold;
    settings += "}";
    const InitOutcome r = Init(device, parse(settings));
    EXPECT_EQ(r.thrown, Thrown::None) << r.what;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(device.NmAlarmIds().empty());
    EXPECT_TRUE(device.SignalNames().empty());
    EXPECT_TRUE(StandInHostAccess::signal_levels(device).empty());
    EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
  }
}

using Entry = SignalThresholdEntry;

TEST_F(DataDeviceSettings, ModeFiveLoadsCompleteBoundsOfCompleteElements) {
  // A complete set of all four bounds. The elements that use it differ from a valid one only in
  // their ID or SignalName, so if one were accepted by mistake it would add an entry to all four
  // maps.
  const char* const full =
      R"("UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1,
         "Up2Value": 1, "Up2ReconverValue": 1, "Up2AlarmLevel": 1,
         "LowValue": 1, "LowReconverValue": 1, "LowAlarmLevel": 1,
         "Low2Value": 1, "Low2ReconverValue": 1, "Low2AlarmLevel": 1)";
  // Numbers and numeric text are both accepted. In s2 only Up2 is complete: Up lacks its level,
  // LowValue is empty and Low2Value is an array, and each of these drops just its own bound. The
  // elements s3, s4, s5, s8 and s9 fail on ID or SignalName and are skipped entirely.
  const std::string settings = std::string(R"({
    "appSetting": {"b_mode": "5"},
    "thresholdSetting": {
      "s1": {"ID": "A1", "SignalName": "Temp",
             "UpValue": "30", "UpReconverValue": 28, "UpAlarmLevel": "2",
             "Up2Value": 35.5, "Up2ReconverValue": "33", "Up2AlarmLevel": 3,
             "LowValue": "10", "LowReconverValue": "12", "LowAlarmLevel": "1",
             "Low2Value": "abc", "Low2ReconverValue": "0.1", "Low2AlarmLevel": "4x"},
      "s2": {"ID": "B2", "SignalName": "Hum",
             "UpValue": "80", "UpReconverValue": "70",
             "Up2Value": "90", "Up2ReconverValue": "85", "Up2AlarmLevel": "2",
             "LowValue": "", "LowReconverValue": "1", "LowAlarmLevel": "1",
             "Low2Value": [1], "Low2ReconverValue": "1", "Low2AlarmLevel": "1"},
      "s3": {"ID": "", "SignalName": "EmptyId", )") +
                               full + R"(},
      "s4": {"SignalName": "NoId", )" +
                               full + R"(},
      "s5": {"ID": "C5", "SignalName": "", )" +
                               full + R"(},
      "s6": 5,
      "s7": {"ID": "D7", "SignalName": "Temp",
             "UpValue": "31", "UpReconverValue": "29", "UpAlarmLevel": "5"},
      "s8": {"ID": ["x"], "SignalName": "ArrayId", )" +
                               full + R"(},
      "s9": {"ID": "E9", "SignalName": null, )" +
                               full + R"(}
    }})";
  TestDevice device;
  const InitOutcome r = Init(device, parse(settings));
  ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  EXPECT_EQ(r.out, Lines{"InitSetting 4711 b_mode_:5"}) << "mode 5 prints nothing";
  // s7 comes after s1 and replaces the Up bound of Temp only.
  EXPECT_EQ(device.Up(), (SignalThresholdMap{{"Temp", Entry("D7001", 31.0f, 29.0f, false, 5)}}));
  // The stored id is the element's ID followed by 001 for Up, 002 for Up2, 003 for Low and 004 for
  // Low2, so B2 gives "B2002". Temp keeps A1 here, because s7 brought only an Up bound.
  EXPECT_EQ(device.Up2(), (SignalThresholdMap{{"Hum", Entry("B2002", 90.0f, 85.0f, false, 2)},
                                              {"Temp", Entry("A1002", 35.5f, 33.0f, false, 3)}}));
  EXPECT_EQ(device.Low(), (SignalThresholdMap{{"Temp", Entry("A1003", 10.0f, 12.0f, false, 1)}}));
  // Text that is not a number is not treated as missing: "abc" becomes 0 and "4x" becomes level 4,
  // and the bound is still loaded.
  EXPECT_EQ(device.Low2(), (SignalThresholdMap{{"Temp", Entry("A1004", 0.0f, 0.1f, false, 4)}}));
  EXPECT_EQ(join(standin::call_kinds(&device)), "InitSetting");
}

TEST_F(DataDeviceSettings, ModeFiveRebuildsTheMapsOnEveryCall) {
  const Json::Value settings = parse(R"({
    "appSetting": {"b_mode": 5},
    "thresholdSetting": {"s": {"ID": "A", "SignalName": "Temp",
      "UpValue": "30", "UpReconverValue": "28", "UpAlarmLevel": "2"}}})");
  TestDevice device;
  Init(device, settings);
  // Sets the flag that a load initialises to false, and the next lines plant entries the settings
  // do not contain. A reload that merged into the old maps instead of rebuilding them would leave
  // either kind of change visible.
  std::get<3>(device.Up().at("Temp")) = true;
  device.Up2()["stale"] = Entry("X", 1, 1, true, 1);
  device.Low()["stale"] = Entry("X", 1, 1, true, 1);
  device.Low2()["stale"] = Entry("X", 1, 1, true, 1);

  Init(device, settings);
  EXPECT_EQ(device.Up(), (SignalThresholdMap{{"Temp", Entry("A001", 30.0f, 28.0f, false, 2)}}));
  EXPECT_TRUE(device.Up2().empty() && device.Low().empty() && device.Low2().empty());

  struct Case {
    const char* name;
    const char* settings;
  };
  // These settings carry no appSetting, so the device stays in mode 5 from the call before, and
  // that mode's rebuild is what empties the maps. An array is not walked, even when its element
  // would be a complete bound.
  const Case emptying[] = {
      {"empty thresholdSetting", R"({"thresholdSetting": {}})"},
      {"thresholdSetting an array", R"({"thresholdSetting": [{"ID": "A", "SignalName": "T",
         "UpValue": "30", "UpReconverValue": "28", "UpAlarmLevel": "2"}]})"},
      {"no thresholdSetting", R"({})"},
  };
  for (const Case& c : emptying) {
    SCOPED_TRACE(c.name);
    // Refills the map before each case; otherwise the map emptied by the previous case would make
    // the later check pass without proving anything.
    Init(device, settings);
    ASSERT_EQ(device.Up().size(), 1u);
    const InitOutcome r = Init(device, parse(c.settings));
    EXPECT_EQ(r.thrown, Thrown::None) << r.what;
    EXPECT_EQ(device.Mode(), 5);
    EXPECT_TRUE(device.Up().empty());
  }
}

// Goes through modes 1, 3 and 5 on one device. The rebuild in mode 5 clears only the four
// threshold maps, so the dictionaries loaded in the earlier modes must still hold their entries at
// the end.
TEST_F(DataDeviceSettings, ChangingModeKeepsTheOtherModesMaps) {
  Write("ini/4711.ini", kSmallIni);
  TestDevice device;
  Init(device, parse("{}"));
  Init(device, parse(R"({"appSetting": {"b_mode": 3},
                          "thresholdSetting": {"a1": {"NMAlarmID": "N"}}})"));
  Init(device, parse(R"({"appSetting": {"b_mode": 5},
                          "thresholdSetting": {"s": {"ID": "A", "SignalName": "T",
                            "LowValue": "1", "LowReconverValue": "2", "LowAlarmLevel": "3"}}})"));
  EXPECT_EQ(device.Ai().size(), 1u);
  EXPECT_EQ(device.Alarms().size(), 1u);
  EXPECT_EQ(device.NmAlarmIds().size(), 1u);
  EXPECT_EQ(device.Low().size(), 1u);
}

}  // namespace
}  // namespace ddtest
