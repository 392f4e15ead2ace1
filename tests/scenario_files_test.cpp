// The shipped scenarios play with their expected verdicts, and the scenario
// loader refuses malformed input with the JSON path and the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "sim/Scenario.h"
#include "tools/Engine.h"

namespace {

// Shipped scenario files are found under the source tree's scenarios directory, whatever the
// working directory of the test.
std::string ScenarioPath(const std::string &Name) { return std::string(PIRNSIM_SOURCE_DIR) + "/scenarios/" + Name; }

// A substring match, so an expectation needs only a distinctive part of a reason, not its full
// text.
bool AnyReasonContains(const pirnsim::RunReport &R, const std::string &Text) {
  for (const auto &Reason : R.Reasons) {
    if (Reason.find(Text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Every entry of the S3 Save State script, and every record of the table
// the SMM handler received, is shown under exactly one section, in the
// order it was filed.
void ExpectEveryEntryShownOnce(const pirnsim::RunReport &R) {
  std::vector<sim::ScriptEntry> Script;
  std::vector<uint64_t> TableOffsets;
  for (const auto &Sec : R.Sections) {
    for (const auto &E : Sec.Entries) {
      if (E.Item.Origin == sim::ReplayOrigin::Script) {
        EXPECT_EQ(E.Item.Index, Script.size()) << Sec.Title;
        Script.push_back(E.Item.Entry);
      } else {
        EXPECT_EQ(E.Item.Index, TableOffsets.size()) << Sec.Title;
        TableOffsets.push_back(E.Item.TableOffset);
      }
    }
  }
  EXPECT_EQ(Script, R.Script);
  if (R.Handoff && R.Handoff->Delivered) {
    std::vector<uint64_t> Handed;
    for (const auto &Record : R.Handoff->Table.Records) {
      Handed.push_back(Record.Offset);
    }
    EXPECT_EQ(TableOffsets, Handed);
  }
}

// Returns the first section of the kind. When none exists it records a failure and falls back to
// the first section, so the caller still receives a reference while the test is already marked
// failed.
const pirnsim::Section &SectionOfKind(const pirnsim::RunReport &R, const std::string &Kind) {
  for (const auto &Sec : R.Sections) {
    if (Sec.Kind == Kind) {
      return Sec;
    }
  }
  ADD_FAILURE() << "no section of kind " << Kind;
  return R.Sections.front();
}

// One shipped file and its expected verdict; for a bad verdict, Reason is a substring that one of
// the report's reasons must contain.
struct Expectation {
  const char *File;
  bool Good;
  const char *Reason;  // a fault the verdict must name ("" for a good one)
};

class ShippedScenario : public ::testing::TestWithParam<Expectation> {};

// Each file is loaded and played with default play options. A good run must also have no model
// violations, no reasons, a played replay with at least one register row, and every register
// restored; a bad run must name its fault.
TEST_P(ShippedScenario, PlaysWithItsExpectedVerdict) {
  const Expectation &E = GetParam();
  const sim::ScenarioLoad Load = sim::LoadScenarioFile(ScenarioPath(E.File));
  ASSERT_TRUE(Load.Value) << Load.Error.Text();
  const pirnsim::PlayResult Result = pirnsim::Play(*Load.Value, {});
  const pirnsim::RunReport &R = Result.Report;
  EXPECT_EQ(R.Good, E.Good);
  ExpectEveryEntryShownOnce(R);
  if (E.Good) {
    // A failed replay may go on to misuse the hardware (a dead controller is
    // written while busy); a good run never does.
    EXPECT_TRUE(R.ModelViolations.empty()) << R.ModelViolations.front();
    EXPECT_TRUE(R.Reasons.empty()) << R.Reasons.front();
    ASSERT_TRUE(R.Replay.Played);
    EXPECT_FALSE(R.Replay.Registers.empty());
    for (const auto &Row : R.Replay.Registers) {
      EXPECT_TRUE(Row.Check.Restored) << Row.Name;
    }
  } else {
    // Only presence is checked, so a bad run may also report other faults beside the expected one.
    EXPECT_TRUE(AnyReasonContains(R, E.Reason)) << "no reason mentions \"" << E.Reason << "\"";
  }
}

// The three good files and the three failing ones are played alike; the failing ones pin the exact
// reason text for their fault.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ShippedScenario,
    ::testing::Values(Expectation{"default.json", true, ""}, Expectation{"two-images.json", true, ""},
                      Expectation{"missing-pcd.json", true, ""},
                      // The dead controller: the replayed poll of the first recorded request never matches.
                      Expectation{"controller-fails.json", false, "script #18: poll of 0xE20000BC for 0x80003004"},
                      // The lost request: its argument register keeps an older value after the replay.
                      Expectation{"table-full.json", false, "bus 0x20 reg 0x0C9109CC is 0x1 after the replay, 0x9"},
                      Expectation{"hardware-halt.json", false, "assertion halt 0x000A0772"}),
    [](const ::testing::TestParamInfo<Expectation> &Info) {
      // Test names may contain only letters, digits and underscores, so "controller-fails.json"
      // becomes controller_fails: the extension is cut at the first dot and each hyphen is
      // replaced.
      std::string Name = Info.param.File;
      Name = Name.substr(0, Name.find('.'));
      for (char &C : Name) {
        C = C == '-' ? '_' : C;
      }
      return Name;
    });

// default.json must load to a scenario equal to the built-in one, so editing either without the
// other fails here.
TEST(ScenarioFiles, DefaultFileIsTheBuiltInScenario) {
  const sim::ScenarioLoad Load = sim::LoadScenarioFile(ScenarioPath("default.json"));
  ASSERT_TRUE(Load.Value) << Load.Error.Text();
  EXPECT_EQ(*Load.Value, sim::DefaultScenario());
}

// Plays the built-in scenario and checks the report section by section, by fixed index, so adding
// or reordering a step in the default scenario changes these expectations.
TEST(ScenarioFiles, DefaultScenarioShowsTheWholeStory) {
  const pirnsim::RunReport R = pirnsim::Play(sim::DefaultScenario(), {}).Report;
  ASSERT_TRUE(R.Good);
  // Start-up, five requests, PCI I/O, ready-to-lock, ready-to-boot, resume.
  ASSERT_EQ(R.Sections.size(), 10U);
  // Start-up: both protocols installed, the two migratable heap HOBs as nodes
  // in HOB order (boot-services data first, then runtime-services data).
  std::map<std::string, std::string> StartUp(R.Sections[0].Facts.begin(), R.Sections[0].Facts.end());
  // Facts become a map keyed by name, so each fact is looked up by name rather than by position.
  EXPECT_EQ(StartUp["installed"], "TevQeltServiceProtocol, TevHeapListProtocol");
  EXPECT_EQ(StartUp["heap list"], "2 node(s), built from the heap HOBs");
  EXPECT_THAT(StartUp["heap node 1"], ::testing::EndsWith("12 data byte(s), boot-services data (selector 0)"));
  EXPECT_THAT(StartUp["heap node 2"], ::testing::EndsWith("100 data byte(s), runtime-services data (selector 8)"));
  EXPECT_EQ(StartUp.count("heap node 3"), 0U);
  const auto &Refused = *R.Sections[2].Request;
  // The refused request returns a status with the top bit set, which is a UEFI error code, and no
  // response.
  EXPECT_EQ(Refused.Status, 0x8000000000000002ULL);
  EXPECT_FALSE(Refused.Response);
  const auto &Reserved = *R.Sections[3].Request;  // message id 0xFF: not sent, arguments echoed
  EXPECT_FALSE(Reserved.Answer);
  EXPECT_EQ(Reserved.Response, Reserved.Args);
  // The requests after ready-to-lock leave table records, those before script entries.
  EXPECT_EQ(R.Sections[1].Entries.size(), 18U);
  EXPECT_EQ(R.Sections[1].Entries.front().Item.Origin, sim::ReplayOrigin::Script);
  EXPECT_EQ(R.Sections[6].Entries.size(), 18U);
  EXPECT_EQ(R.Sections[6].Entries.front().Item.Origin, sim::ReplayOrigin::Table);
  EXPECT_EQ(R.Sections[6].Entries.front().Item.TableOffset, 0x30U);
  // The lock hook locks all four instances and leaves an index and a data
  // entry per lock register and instance.
  const pirnsim::Section &Lock = R.Sections[4];
  ASSERT_EQ(Lock.Kind, "pci_io");
  // Four instances, three lock registers each, an index entry and a data entry per register: 4 × 3
  // × 2 = 24.
  EXPECT_EQ(Lock.Entries.size(), 4U * 3U * 2U);
  ASSERT_EQ(Lock.Facts.size(), 4U);
  for (const auto &[Bus, Values] : Lock.Facts) {
    // Each instance's fact lists three register values, one "=" for each lock register.
    EXPECT_EQ(std::count(Values.begin(), Values.end(), '='), 3) << Bus;
  }
  // The script holds the 18 entries of each of two requests before ready-to-lock plus the lock
  // hook's 24, which is 60. The table holds the 36 of the two requests after ready-to-lock and is
  // terminated.
  EXPECT_EQ(R.Script.size(), 2U * 18U + 24U);
  ASSERT_TRUE(R.Handoff);
  EXPECT_TRUE(R.Handoff->Delivered);
  EXPECT_EQ(R.Handoff->Table.Records.size(), 36U);
  EXPECT_TRUE(R.Handoff->Table.Terminated);
}

// The built-in scenario describes the model's default platform: its topology matches byte for
// byte, and its heap HOBs match field by field.
TEST(ScenarioFiles, DefaultScenarioIsTheDefaultPlatform) {
  const sim::Scenario S = sim::DefaultScenario();
  // Instances 0 to 3 on buses 0x00, 0x20, 0x40, 0x60 under one root that is
  // not an instance: byte for byte the model's default topology.
  EXPECT_EQ(pirnsim::ScenarioTopology(S).Bytes(), sim::DefaultTopology().Bytes());
  const std::vector<sim::HeapHob> Hobs = pirnsim::ScenarioHeapHobs(S);
  const std::vector<sim::HeapHob> Default = sim::DefaultHeapHobs();
  ASSERT_EQ(Hobs.size(), Default.size());
  // The HOBs are compared field by field, and the index is streamed so a failure names the HOB.
  for (size_t I = 0; I < Hobs.size(); I++) {
    EXPECT_EQ(Hobs[I].Signature, Default[I].Signature) << I;
    EXPECT_EQ(Hobs[I].HeaderDataSize(), Default[I].HeaderDataSize()) << I;
    EXPECT_EQ(Hobs[I].PoolSelector, Default[I].PoolSelector) << I;
    EXPECT_EQ(Hobs[I].MigrateFlag, Default[I].MigrateFlag) << I;
  }
}

// A PCI I/O installation after ready-to-lock: the lock hook's entries go
// into the table and are shown as its records, with their offsets.
TEST(ScenarioFiles, LockAfterReadyToLockShowsTableRecords) {
  sim::Scenario S = sim::DefaultScenario();
  std::swap(S.Steps[3], S.Steps[4]);  // ready-to-lock, then PCI I/O
  ASSERT_EQ(S.Steps[4].Kind, sim::StepKind::PciIo);
  const pirnsim::RunReport R = pirnsim::Play(S, {}).Report;
  EXPECT_TRUE(R.Good) << (R.Reasons.empty() ? "" : R.Reasons.front());
  ExpectEveryEntryShownOnce(R);
  const pirnsim::Section &Lock = SectionOfKind(R, "pci_io");
  ASSERT_EQ(Lock.Entries.size(), 24U);
  for (size_t I = 0; I < Lock.Entries.size(); I++) {
    EXPECT_EQ(Lock.Entries[I].Item.Origin, sim::ReplayOrigin::Table);
    // Records start at 0x30 and are 0x18 bytes apart here: the last of the 24, I = 23, sits at
    // 0x30 + 23 × 0x18 = 0x258.
    EXPECT_EQ(Lock.Entries[I].Item.TableOffset, 0x30U + 0x18U * I);
  }
}

// A request whose entries the full table refused lists them as lost.
TEST(ScenarioFiles, RefusedEntriesAreListedWithTheStep) {
  const sim::ScenarioLoad Load = sim::LoadScenarioFile(ScenarioPath("table-full.json"));
  ASSERT_TRUE(Load.Value) << Load.Error.Text();
  const pirnsim::RunReport R = pirnsim::Play(*Load.Value, {}).Report;
  // The request after the fill is the third section from the end of the report.
  const pirnsim::Section &Last = R.Sections[R.Sections.size() - 3];  // the request after the fill
  ASSERT_EQ(Last.Kind, "request");
  EXPECT_TRUE(Last.Entries.empty());
  EXPECT_EQ(Last.Lost,
            (std::vector<std::string>{"resume entries 1 to 18 (argument word 0 to the answer poll): refused: "
                                      "\"No enough space for s3 data save\""}));
  std::ostringstream Text;
  pirnsim::WriteText(Text, R, {});
  // The text report shows the loss on an indented line under a LOST label padded to a fixed
  // column; the search includes that padding.
  EXPECT_NE(Text.str().find("    LOST                 resume entries 1 to 18"), std::string::npos);
}

// Json is the text to parse, Path is the exact JSON path the error must name ("" when the text is
// not JSON at all), and Reason is a substring of the error reason.
struct BadInput {
  const char *Json;
  const char *Path;
  const char *Reason;
};

class ScenarioRefused : public ::testing::TestWithParam<BadInput> {};

// The path must match exactly while the reason needs only contain the expected text, so wording
// may grow without breaking these cases.
TEST_P(ScenarioRefused, NamesThePathAndTheReason) {
  const BadInput &B = GetParam();
  const sim::ScenarioLoad Load = sim::ParseScenario(B.Json);
  ASSERT_FALSE(Load.Value);
  EXPECT_EQ(Load.Error.Path, B.Path);
  EXPECT_NE(Load.Error.Reason.find(B.Reason), std::string::npos) << Load.Error.Reason;
}

// A minimal valid platform, spliced into the cases that test something other than the platform; it
// is undefined right after the list.
#define PLATFORM R"("platform": {"instances": [{"id": 0, "bus": 1}]})"
// Covers a parse error, missing and unknown keys, numbers out of range, negative, fractional or
// boolean numbers, duplicate keys, keys naming one number twice, the PCD tokens, references to a
// missing instance or image, the argument and response counts, and the order and mode checks.
INSTANTIATE_TEST_SUITE_P(
    Loader, ScenarioRefused,
    ::testing::Values(
        BadInput{R"({"platform": )", "", "bad JSON: parse error at line 1"},
        BadInput{R"({"steps": []})", "$", "needs \"platform\""},
        BadInput{"{" PLATFORM R"(, "steps": [], "colour": 1})", "$.colour", "unknown key"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": "0x100"}]}, "steps": []})",
                 "$.platform.instances[0].bus", "value 0x100 out of range (at most 0xFF)"},
        BadInput{R"({"platform": {"instances": [{"id": -1, "bus": 0}]}, "steps": []})", "$.platform.instances[0].id",
                 "must not be negative"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1.5}]}, "steps": []})", "$.platform.instances[0].bus",
                 "must be a whole number, not 1.5"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": true}]}, "steps": []})", "$.platform.instances[0].bus",
                 "must be an unsigned integer, not a boolean"},
        // A number beyond 64 bits is out of range, echoed as written.
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 99999999999999999999999999}]}, "steps": []})",
                 "$.platform.instances[0].bus", "value 99999999999999999999999999 out of range (at most 0xFF)"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": "0x10000000000000000"}]}, "steps": []})",
                 "$.platform.instances[0].bus", "value 0x10000000000000000 out of range (at most 0xFF)"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1e3}]}, "steps": []})", "$.platform.instances[0].bus",
                 "value 1e3 out of range (at most 0xFF)"},
        // A key given twice is refused where it stands, not kept as the last.
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1, "bus": 2}]}, "steps": []})",
                 "$.platform.instances[0].bus", "duplicate key"},
        BadInput{"{" PLATFORM R"(, "steps": [], "platform": {}})", "$.platform", "duplicate key"},
        // Two spellings of one number as keys of one object.
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1, "power_on": {"0x10": 1, "16": 2}}]}, "steps": []})",
                 "$.platform.instances[0].power_on.16", "names 0x10, as \"0x10\" does"},
        // PCD tokens: the driver's own are refused with the reason; keys are
        // echoed as written.
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1}], "pcd": {"1345": 0}}, "steps": []})",
                 "$.platform.pcd.1345", "PCD token 1345 is the driver's own"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1}], "pcd": {"0x542": 0}}, "steps": []})",
                 "$.platform.pcd.0x542", "PCD token 0x542 is the driver's own"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1}], "pcd": {"0x27001": 0}}, "steps": []})",
                 "$.platform.pcd.0x27001", "PCD token 0x27001 lies in the driver's own token space"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1}], "pcd": {"0x4D2": 0}}, "steps": []})",
                 "$.platform.pcd.0x4D2", "the driver reads no PCD token 0x4D2 that a scenario may set"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1}], "pcd": {"1108": 256}}, "steps": []})",
                 "$.platform.pcd.1108", "out of range (at most 0xFF)"},
        BadInput{"{" PLATFORM R"(, "steps": [{"step": "request", "instance": 7, "message": 1}]})",
                 "$.steps[0].instance", "names instance 7, which the platform does not have"},
        BadInput{"{" PLATFORM R"(, "steps": [{"step": "request", "instance": 0, "message": 1, "image": 1}]})",
                 "$.steps[0].image", "names image 1"},
        BadInput{"{" PLATFORM
                 R"(, "steps": [{"step": "request", "instance": 0, "message": 1, "args": [1,2,3,4,5,6,7]}]})",
                 "$.steps[0].args", "must hold exactly 6 elements, not 7"},
        // Six words for the arguments as for a response: none is padded.
        BadInput{"{" PLATFORM R"(, "steps": [{"step": "request", "instance": 0, "message": 1, "args": [1,2,3,4,5]}]})",
                 "$.steps[0].args", "must hold exactly 6 elements, not 5"},
        BadInput{R"({"platform": {"instances": [{"id": 0, "bus": 1}],
                     "controller": {"messages": {"0x21": {"response": [1,2,3,4,5]}}}}, "steps": []})",
                 "$.platform.controller.messages.0x21.response", "must hold exactly 6 elements, not 5"},
        BadInput{"{" PLATFORM R"(, "steps": [{"step": "reboot"}]})", "$.steps[0].step", "unknown step \"reboot\""},
        BadInput{"{" PLATFORM R"(, "steps": [{"step": "resume"}, {"step": "pci_io"}]})", "$.steps[0]",
                 "must be the last step"},
        BadInput{"{" PLATFORM R"(, "mode": "emulator", "steps": []})", "$.mode", "\"simulator\" or \"hardware\""}));
#undef PLATFORM

// Numbers may be written as hex strings, decimal strings or JSON numbers. Segment 1 and bus "32"
// (0x20) pack as (1 << 28) | (0x20 << 20) = 0x12000000.
TEST(ScenarioLoader, AcceptsHexStringsAndDecimalNumbersAlike) {
  const sim::ScenarioLoad Load = sim::ParseScenario(
      R"({"platform": {"instances": [{"id": "0x3", "segment": 1, "bus": "32", "power_on": {"0x101311AC": "0x10"}}]},
          "steps": [{"step": "request", "instance": 3, "message": "0xABC", "args": ["0xFFFFFFFF", 0, 0, 0, 0, 0]}]})");
  ASSERT_TRUE(Load.Value) << Load.Error.Text();
  const sim::Scenario &S = *Load.Value;
  EXPECT_EQ(S.Instances[0].Id, 3);
  EXPECT_EQ(S.Instances[0].PciAddress, 0x12000000U);
  EXPECT_EQ(S.Instances[0].PowerOn.at(0x101311AC), 0x10U);
  EXPECT_EQ(S.Steps[0].Message, 0xABCU);
  EXPECT_EQ(S.Steps[0].Args[0], 0xFFFFFFFFU);
  EXPECT_EQ(S.Steps[0].Args[1], 0U);
}

// The reference page lists, in its PCD table, exactly the tokens the loader
// lets a scenario set; each is accepted, and the three the driver keeps to
// itself are refused with the reason the page gives.
TEST(ScenarioFiles, ReferencePageListsTheSettablePcdTokens) {
  std::ifstream In(std::string(PIRNSIM_SOURCE_DIR) + "/scenarios/README.md");
  std::stringstream Text;
  Text << In.rdbuf();
  const std::string Page = Text.str();
  const size_t Section = Page.find("### `pcd`");
  ASSERT_NE(Section, std::string::npos);
  // If no later "### " heading follows, find returns npos; npos - Section is then larger than the
  // rest of the page, and substr clamps it, so the section runs to the end.
  const std::string Pcd = Page.substr(Section, Page.find("\n### ", Section + 1) - Section);
  // Rows "| 850 (0x352) | ..." or "| 1187, 1188, 1190 (0x4A3, ...) | ...".
  std::set<uint32_t> Listed;
  // Captures the comma-separated decimal tokens that open a table row before the parenthesised hex
  // list; stoul skips the leading space each comma leaves.
  const std::regex Row(R"(\n\| ([0-9, ]+) \()");
  for (std::sregex_iterator It(Pcd.begin(), Pcd.end(), Row), End; It != End; ++It) {
    std::istringstream Numbers((*It)[1].str());
    for (std::string Number; std::getline(Numbers, Number, ',');) {
      Listed.insert(static_cast<uint32_t>(std::stoul(Number)));
    }
  }
  std::set<uint32_t> Settable;
  for (const auto &[Token, Bits] : sim::ScenarioPcdTokens()) {
    Settable.insert(Token);
  }
  EXPECT_EQ(Listed, (std::set<uint32_t>{850, 1108, 1117, 1118, 1184, 1185, 1186, 1187, 1188, 1189, 1190, 1347}));
  EXPECT_EQ(Settable, Listed);
  for (const uint32_t Token : Listed) {
    const sim::ScenarioLoad Load = sim::ParseScenario(R"({"platform": {"instances": [{"id": 0, "bus": 1}], "pcd": {")" +
                                                      std::to_string(Token) + R"(": 1}}, "steps": []})");
    EXPECT_TRUE(Load.Value) << Token << ": " << Load.Error.Text();
  }
  for (const char *Own : {"1345", "1346", "0x27001"}) {
    // Own[1] == 'x' singles out "0x27001"; the page bolds 1345 and 1346 together as one phrase, so
    // both decimal tokens look for that phrase.
    EXPECT_NE(Pcd.find(std::string("**") + (Own[1] == 'x' ? "0x27001" : "1345 and 1346") + "**"), std::string::npos);
    const sim::ScenarioLoad Load = sim::ParseScenario(R"({"platform": {"instances": [{"id": 0, "bus": 1}], "pcd": {")" +
                                                      std::string(Own) + R"(": 1}}, "steps": []})");
    ASSERT_FALSE(Load.Value) << Own;
    EXPECT_NE(Load.Error.Reason.find(std::string("PCD token ") + Own), std::string::npos) << Load.Error.Reason;
    EXPECT_NE(Load.Error.Reason.find("driver's own"), std::string::npos) << Load.Error.Reason;
  }
}

// A document nested deeper than any scenario is refused where it goes too
// deep, at once: its cost stays that of its size.
TEST(ScenarioLoader, RefusesNestingDeeperThanAnyScenario) {
  const sim::ScenarioLoad Load =
      sim::ParseScenario(R"({"platform": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_FALSE(Load.Value);
  std::string Path = "$.platform";
  for (int Level = 0; Level < 31; Level++) {
    Path += "[0]";
  }
  EXPECT_EQ(Load.Error.Path, Path);
  EXPECT_EQ(Load.Error.Reason, "nested deeper than 32 levels");
}

// A JSON number with a zero fraction is the integer it equals, as JSON
// Schema counts it; a key or a note is kept as written.
TEST(ScenarioLoader, ReadsWholeNumbersWrittenAsFractionsOrExponents) {
  const sim::ScenarioLoad Load = sim::ParseScenario(
      R"({"platform": {"instances": [{"id": 2.0, "bus": 1e2, "device": -0}]},
          "steps": [{"step": "request", "instance": 2, "message": 1E1, "args": [0.0, 1, 2, 3, 4, 5e0]}]})");
  ASSERT_TRUE(Load.Value) << Load.Error.Text();
  EXPECT_EQ(Load.Value->Instances[0].Id, 2);
  EXPECT_EQ(Load.Value->Instances[0].PciAddress, 100U << 20);
  EXPECT_EQ(Load.Value->Steps[0].Message, 10U);
  EXPECT_EQ(Load.Value->Steps[0].Args, (std::array<uint32_t, 6>{0, 1, 2, 3, 4, 5}));
}

// The schema shipped for editors and other tools, and the loader, accept and
// refuse the same texts. Each text goes through both: the loader here, the
// schema through tests/scenario_schema_check.py (Python's jsonschema).
struct SchemaCase {
  const char *Name;
  std::string Json;
  bool Valid;
};

// These macros build minimal documents: P and STEPS are the two required members, REQUEST adds one
// request step whose last fields are extra, PLATFORM_WITH adds platform members, and INSTANCE
// replaces the fields of the single instance after its id.
#define P R"("platform": {"instances": [{"id": 0, "bus": 1}]})"
#define STEPS R"("steps": [])"
#define REQUEST(extra)                                                                                                    \
  R"({"platform": {"instances": [{"id": 0, "bus": 1}]}, "steps": [{"step": "request", "instance": 0, "message": 1)" extra \
  "}]}"
#define PLATFORM_WITH(extra) R"({"platform": {"instances": [{"id": 0, "bus": 1}], )" extra "}, " STEPS "}"
#define INSTANCE(fields) R"({"platform": {"instances": [{"id": 0, )" fields "}]}, " STEPS "}"

// The static vector lives for the whole run, so the pointers the schema test keeps into it stay
// valid, and it is built only once.
const std::vector<SchemaCase> &SchemaCases() {
  static const std::vector<SchemaCase> Cases = {
      {"smallest", "{" P ", " STEPS "}", true},
      {"the default scenario", sim::DefaultScenarioJson(), true},
      {"numbers as text",
       INSTANCE(R"("bus": "0x20", "segment": "15", "device": "0X1f", "function": 7, "register": 4095)"), true},
      {"whole numbers as fractions", INSTANCE(R"("bus": 2.0, "device": 1e1)"), true},
      {"every step kind", "{" P R"(, "steps": [{"step": "request", "instance": 0, "message": 1, "note": "n"},
           {"step": "pci_io", "note": "n"}, {"step": "ready_to_lock"}, {"step": "ready_to_boot"}, {"step": "resume"}]})",
       true},
      {"request in full", REQUEST(R"(, "args": [1, 2, 3, 4, 5, "0xFFFFFFFF"], "image": 0, "repeat": 1000000)"), true},
      {"every PCD token, both spellings",
       PLATFORM_WITH(R"("pcd": {"0x352": true, "1185": 0, "0x4a2": false, "1108": 255, "0x4A0": "0xFF", "1187": 1,
                                "1188": 2, "0x4a6": 3, "1189": "0xFFFFFFFF", "0x45D": 4294967295, "1118": 0,
                                "0X543": "0x4000000"})"),
       true},
      {"controller in full",
       PLATFORM_WITH(R"("controller": {"latency": 10000, "default": {"status": 2, "response": "echo"},
                     "messages": {"0x21": {"status": 255, "response": [1, 2, 3, 4, 5, 6]}},
                     "silent_after_reset": true, "never_answers": false})"),
       true},
      {"platform in full",
       R"({"name": "n", "description": "d", "mode": "hardware", "images": 8, "replay": {"poll_limit": 10000000},
           "platform": {"instances": [{"id": 255, "bus": 255, "power_on": {"0x101311AC": "0x100"}}],
           "topology_levels": 8, "comm_buffer": false, "msrs": {"0xC0010058": 18446744073709551615},
           "heap_hobs": [{"signature": "HEAP", "data_size": 65495, "pool": 8, "migrate": 1}, {"signature": 1}],
           "protocols": {"pcd": false, "pi_pcd": false, "s3_save_state": false, "smm_communication": false,
                         "debug_print": false, "topology": false}}, "steps": []})",
       true},
      {"no platform", "{" STEPS "}", false},
      {"no steps", "{" P "}", false},
      {"not an object", "[]", false},
      {"trailing text", "{" P ", " STEPS "} x", false},
      {"NaN", R"({"platform": NaN, "steps": []})", false},
      {"unknown key", "{" P ", " STEPS R"(, "colour": 1})", false},
      {"key given twice", "{" P ", " STEPS ", " P "}", false},
      {"no instances", R"({"platform": {"instances": []}, "steps": []})", false},
      {"instance without bus", R"({"platform": {"instances": [{"id": 0}]}, "steps": []})", false},
      {"bus beyond 8 bits", INSTANCE(R"("bus": 256)"), false},
      {"bus beyond 64 bits", INSTANCE(R"("bus": 99999999999999999999999999)"), false},
      {"negative bus", INSTANCE(R"("bus": -1)"), false},
      {"fractional bus", INSTANCE(R"("bus": 1.5)"), false},
      {"boolean bus", INSTANCE(R"("bus": true)"), false},
      {"bus as an exponent in text", INSTANCE(R"("bus": "1e3")"), false},
      {"segment beyond 4 bits", INSTANCE(R"("bus": 1, "segment": 16)"), false},
      {"five arguments", REQUEST(R"(, "args": [1, 2, 3, 4, 5])"), false},
      {"seven arguments", REQUEST(R"(, "args": [1, 2, 3, 4, 5, 6, 7])"), false},
      {"argument beyond 32 bits", REQUEST(R"(, "args": [4294967296, 0, 0, 0, 0, 0])"), false},
      {"no repeat", REQUEST(R"(, "repeat": 0)"), false},
      {"request without message", R"({)" P R"(, "steps": [{"step": "request", "instance": 0}]})", false},
      {"pci_io with an instance", R"({)" P R"(, "steps": [{"step": "pci_io", "instance": 0}]})", false},
      {"unknown step", R"({)" P R"(, "steps": [{"step": "reboot"}]})", false},
      {"five response words", PLATFORM_WITH(R"("controller": {"default": {"response": [1, 2, 3, 4, 5]}})"), false},
      {"response neither words nor echo", PLATFORM_WITH(R"("controller": {"default": {"response": "silence"}})"),
       false},
      {"latency too long", PLATFORM_WITH(R"("controller": {"latency": 10001})"), false},
      {"PCD token of the shared record", PLATFORM_WITH(R"("pcd": {"1345": 0})"), false},
      {"PCD token of the table", PLATFORM_WITH(R"("pcd": {"0x542": 0})"), false},
      {"PCD token of the communicate buffer", PLATFORM_WITH(R"("pcd": {"0x27001": 0})"), false},
      {"8-bit PCD token at 256", PLATFORM_WITH(R"("pcd": {"1108": 256})"), false},
      {"boolean PCD token at 2", PLATFORM_WITH(R"("pcd": {"850": 2})"), false},
      {"table size beyond 64 MiB", PLATFORM_WITH(R"("pcd": {"1347": 67108865})"), false},
      {"three-letter signature", PLATFORM_WITH(R"("heap_hobs": [{"signature": "HEA"}])"), false},
      {"heap data beyond one HOB", PLATFORM_WITH(R"("heap_hobs": [{"data_size": 65496}])"), false},
      {"nine topology levels", PLATFORM_WITH(R"("topology_levels": 9)"), false},
      {"unknown protocol", PLATFORM_WITH(R"("protocols": {"usb": true})"), false},
      {"nine images", "{" P ", " STEPS R"(, "images": 9})", false},
      {"no poll", "{" P ", " STEPS R"(, "replay": {"poll_limit": 0}})", false},
      {"unknown mode", "{" P ", " STEPS R"(, "mode": "emulator"})", false},
      {"name not text", "{" P ", " STEPS R"(, "name": 5})", false},
      {"nested too deep",
       "{" P ", " STEPS R"(, "name": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", false},
  };
  return Cases;
}

// What only the loader can check: it refuses these, though each is well
// formed for the schema (a number's range when written as text, a key that
// names a number another key names, a request to an instance or image the
// scenario lacks, a resume step before the end).
const std::vector<SchemaCase> &LoaderOnlyCases() {
  static const std::vector<SchemaCase> Cases = {
      {"bus beyond 8 bits as text", INSTANCE(R"("bus": "0x100")"), false},
      {"one register twice", INSTANCE(R"("bus": 1, "power_on": {"16": 1, "0x10": 2})"), false},
      {"missing instance", R"({)" P R"(, "steps": [{"step": "request", "instance": 7, "message": 1}]})", false},
      {"missing image", REQUEST(R"(, "image": 1)"), false},
      {"resume before the end", R"({)" P R"(, "steps": [{"step": "resume"}, {"step": "pci_io"}]})", false},
  };
  return Cases;
}
#undef P
#undef STEPS
#undef REQUEST
#undef PLATFORM_WITH
#undef INSTANCE

// Writes every case to its own numbered file, runs the schema checker once over all of them and
// compares each verdict with the loader's. Exit status 77 skips the test, and any exit status
// above 1 fails it with the checker's output.
TEST(ScenarioSchema, AcceptsAndRefusesWhatTheLoaderDoes) {
#ifndef PIRN_PYTHON3
  GTEST_SKIP() << "no python3 found at configure time";
#else
  // The process id keeps parallel runs of this test from writing into the same directory.
  const std::string Dir = ::testing::TempDir() + "scenario_schema_" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(Dir);
  std::vector<const SchemaCase *> All;
  // Shared cases come first, so indexes below SchemaCases().size() are the ones the schema must
  // decide like the loader.
  for (const auto *List : {&SchemaCases(), &LoaderOnlyCases()}) {
    for (const SchemaCase &C : *List) {
      All.push_back(&C);
    }
  }
  std::string Command = std::string(PIRN_PYTHON3) + " " + PIRNSIM_SOURCE_DIR + "/tests/scenario_schema_check.py " +
                        PIRNSIM_SOURCE_DIR + "/scenarios/scenario.schema.json";
  for (size_t I = 0; I < All.size(); I++) {
    const std::string Path = Dir + std::to_string(I) + ".json";
    std::ofstream(Path, std::ios::binary) << All[I]->Json;
    Command += " " + Path;
  }
  // Standard error is merged into the output so a checker crash shows up in the failure message.
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Output;
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
    Output.append(Buffer, Got);
  }
  const int Status = pclose(Pipe);
  // The directory is removed before any assertion that could return early, so a failed run leaves
  // no files behind.
  std::filesystem::remove_all(Dir);
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 77) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) <= 1) << Output;

  // "DIR/N.json: valid" or "DIR/N.json: invalid: reason", one per file.
  std::map<size_t, std::string> Verdicts;
  std::istringstream Lines(Output);
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Name = Line.find(Dir);
    const size_t Colon = Line.find(".json: ");
    ASSERT_TRUE(Name == 0 && Colon != std::string::npos) << Line;
    // ".json: " is 7 characters. For "DIR/12.json: invalid: reason" the index is 12 and the stored
    // verdict is "invalid: reason".
    Verdicts[std::stoul(Line.substr(Dir.size(), Colon - Dir.size()))] = Line.substr(Colon + 7);
  }
  // One verdict per file; a missing line or a repeated file name leaves the map with a different
  // size than the case list.
  ASSERT_EQ(Verdicts.size(), All.size()) << Output;
  const size_t SchemaDecides = SchemaCases().size();
  for (size_t I = 0; I < All.size(); I++) {
    const SchemaCase &C = *All[I];
    const sim::ScenarioLoad Load = sim::ParseScenario(C.Json);
    EXPECT_EQ(Load.Value.has_value(), C.Valid) << C.Name << ": the loader says " << Load.Error.Text();
    if (I < SchemaDecides) {
      EXPECT_EQ(Verdicts[I] == "valid", C.Valid) << C.Name << ": the schema says " << Verdicts[I];
    } else {
      // A loader-only case that the schema now refuses has become a shared case, and this failure
      // asks for it to be moved.
      EXPECT_EQ(Verdicts[I], "valid") << C.Name << ": the schema now decides it; move it to the shared table";
    }
  }
#endif
}

}  // namespace
