// pirnsim's report as a user reads it: the summary lines agree with the
// verdict, lost resume entries are named with the step, the call and the
// reason, a repeated request is summarised run by run (its size follows the
// distinct events, not the repeat count), the lock bits of every instance
// are audited, and the same scenario gives the same bytes on every run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Scenario.h"
#include "tools/Engine.h"
#include "tools/Report.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ScenarioDir() { return std::string(PIRNSIM_SOURCE_DIR) + "/scenarios/"; }

sim::Scenario Parse(const std::string &Json) {
  const sim::ScenarioLoad Load = sim::ParseScenario(Json);
  EXPECT_TRUE(Load.Value) << Load.Error.Text() << "\n" << Json;
  return Load.Value ? *Load.Value : sim::Scenario{};
}

sim::Scenario Shipped(const std::string &File) {
  const sim::ScenarioLoad Load = sim::LoadScenarioFile(ScenarioDir() + File);
  EXPECT_TRUE(Load.Value) << File << ": " << Load.Error.Text();
  return Load.Value ? *Load.Value : sim::Scenario{};
}

std::string Text(const pirnsim::RunReport &R, bool Accesses = false) {
  pirnsim::ReportOptions Options;
  Options.Accesses = Accesses;
  std::ostringstream Out;
  pirnsim::WriteText(Out, R, Options);
  return Out.str();
}

std::string Json(const pirnsim::RunReport &R, bool Accesses = false) {
  pirnsim::ReportOptions Options;
  Options.Accesses = Accesses;
  return pirnsim::ToJson(R, Options).dump(2);
}

std::string Fact(const pirnsim::Section &Sec, const std::string &Name) {
  for (const auto &[Key, Value] : Sec.Facts) {
    if (Key == Name) {
      return Value;
    }
  }
  return "(no fact \"" + Name + "\")";
}

const pirnsim::Section *SectionOf(const pirnsim::RunReport &R, const std::string &Kind, size_t Nth = 0) {
  for (const auto &Sec : R.Sections) {
    if (Sec.Kind == Kind && Nth-- == 0) {
      return &Sec;
    }
  }
  return nullptr;
}

bool AnyContains(const std::vector<std::string> &Lines, const std::string &Text) {
  return std::any_of(Lines.begin(), Lines.end(),
                     [&Text](const std::string &L) { return L.find(Text) != std::string::npos; });
}

std::string Joined(const std::vector<std::string> &Lines) {
  std::string All;
  for (const auto &L : Lines) {
    All += L + "\n";
  }
  return All;
}

// One instance on bus 0x20, then the given steps and platform keys.
std::string OneInstance(const std::string &Platform, const std::string &Steps) {
  return R"({"name": "t", "platform": {"instances": [{"id": 0, "bus": "0x20"}])" +
         (Platform.empty() ? "" : ", " + Platform) + R"(}, "steps": [)" + Steps + "]}";
}

constexpr const char *Echo = R"({"step": "request", "instance": 0, "message": "0x001", "args": [1, 2, 3, 4, 5, 6])";

// ---- Reproducible reports ------------------------------------------------

TEST(PirnsimReport, DefaultScenarioTwiceGivesTheSameBytes) {
  const sim::Scenario S = sim::DefaultScenario();
  const pirnsim::RunReport A = pirnsim::Play(S, {true, false}).Report;
  const pirnsim::RunReport B = pirnsim::Play(S, {true, false}).Report;
  EXPECT_EQ(Text(A, true), Text(B, true));
  EXPECT_EQ(Json(A, true), Json(B, true));
  // The pool addresses the report shows are the model's fixed arena, not
  // wherever the host heap happened to be.
  EXPECT_THAT(Fact(A.Sections.front(), "resume lib"), HasSubstr("shared record 0x40000000,"));
}

TEST(PirnsimReport, EveryShippedScenarioTwiceGivesTheSameBytes) {
  size_t Played = 0;
  for (const auto &File : std::filesystem::directory_iterator(ScenarioDir())) {
    const std::string Name = File.path().filename().string();
    if (File.path().extension() != ".json" || Name.find(".schema.") != std::string::npos) {
      continue;  // the scenario schema lies beside them
    }
    const sim::Scenario S = Shipped(File.path().filename().string());
    const pirnsim::RunReport A = pirnsim::Play(S, {}).Report;
    const pirnsim::RunReport B = pirnsim::Play(S, {}).Report;
    EXPECT_EQ(Text(A), Text(B)) << File.path();
    EXPECT_EQ(Json(A), Json(B)) << File.path();
    Played++;
  }
  EXPECT_GE(Played, 8U);
}

// ---- Summary lines agree with the verdict ---------------------------------

struct SummaryCase {
  const char *Name;
  std::string Json;  // a scenario, or "file:" and a shipped one
};

class SummaryAgrees : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryAgrees, ResumeSectionCountsEveryVerdictLine) {
  const std::string &J = GetParam().Json;
  const sim::Scenario S = J.rfind("file:", 0) == 0 ? Shipped(J.substr(5)) : Parse(J);
  const pirnsim::RunReport R = pirnsim::Play(S, {}).Report;
  const pirnsim::Section *Resume = SectionOf(R, "resume");
  ASSERT_NE(Resume, nullptr);
  const std::string Verdict = Fact(*Resume, "verdict");
  if (R.Good) {
    EXPECT_EQ(Verdict, "good: every poll matched, every register was restored and no resume entry was lost");
  } else {
    EXPECT_EQ(Verdict, std::to_string(R.Reasons.size()) + " fault(s), listed under the verdict");
  }
  const std::string T = Text(R);
  EXPECT_THAT(T, HasSubstr(R.Good ? "\nVERDICT: GOOD\n" : "\nVERDICT: FAILED\n"));
  // No line above the verdict claims a clean replay the verdict denies.
  if (!R.Good) {
    EXPECT_THAT(T, Not(HasSubstr("verdict     every poll matched")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SummaryAgrees,
    ::testing::Values(SummaryCase{"table_full", "file:table-full.json"}, SummaryCase{"default", "file:default.json"},
                      SummaryCase{"controller_fails", "file:controller-fails.json"},
                      // Forty requests after ready-to-lock overflow the table, yet the
                      // replay of what the table holds is clean.
                      SummaryCase{"overflow_with_clean_replay", OneInstance("", R"({"step": "ready_to_lock"},
                                        {"step": "request", "instance": 0, "message": "0x001", "repeat": 40},
                                        {"step": "ready_to_boot"}, {"step": "resume"})")}),
    [](const ::testing::TestParamInfo<SummaryCase> &Info) { return std::string(Info.param.Name); });

TEST(PirnsimReport, OverflowWithACleanReplayStillFailsAndSaysWhy) {
  const pirnsim::RunReport R = pirnsim::Play(Parse(OneInstance("", R"({"step": "ready_to_lock"},
          {"step": "request", "instance": 0, "message": "0x001", "repeat": 40},
          {"step": "ready_to_boot"}, {"step": "resume"})")),
                                             {})
                                   .Report;
  ASSERT_FALSE(R.Good);
  const pirnsim::Section *Resume = SectionOf(R, "resume");
  ASSERT_NE(Resume, nullptr);
  // The replay itself was clean; the loss is what fails the verdict.
  EXPECT_EQ(Fact(*Resume, "replay"), "every poll matched and every register was restored");
  EXPECT_TRUE(AnyContains(R.Reasons, "calls 38 to 40 of 40: resume entries 1 to 18")) << Joined(R.Reasons);
}

// ---- Lost records named by step, call and reason --------------------------

struct NeverHandedOver {
  const char *Name;
  std::string Platform;
  std::string Steps;
  std::string Reason;  // the whole verdict line expected
};

class NeverHandedOverTest : public ::testing::TestWithParam<NeverHandedOver> {};

TEST_P(NeverHandedOverTest, VerdictNamesTheRecordsAndTheReason) {
  const NeverHandedOver &C = GetParam();
  const pirnsim::RunReport R = pirnsim::Play(Parse(OneInstance(C.Platform, C.Steps)), {}).Report;
  EXPECT_FALSE(R.Good);
  EXPECT_TRUE(AnyContains(R.Reasons, C.Reason)) << Joined(R.Reasons);
  // The step shows the loss under its own entries.
  const pirnsim::Section *Request = SectionOf(R, "request");
  ASSERT_NE(Request, nullptr);
  EXPECT_TRUE(AnyContains(Request->Lost, "never handed over")) << Joined(Request->Lost);
  EXPECT_THAT(Text(R), HasSubstr("LOST"));
}

// Three calls of 18 records: 17 memory writes of 24 bytes and a memory poll
// of 40 each, from 0x30: the last poll lies at 0x30 + 2 * 0x1C0 + 17 * 24.
const std::string ThreeCallsAfterLock = std::string(R"({"step": "ready_to_lock"}, )") +
                                        R"({"step": "request", "instance": 0, "message": "0x001", "repeat": 3}, )";

INSTANTIATE_TEST_SUITE_P(
    Reasons, NeverHandedOverTest,
    ::testing::Values(
        NeverHandedOver{"no_smm_communication", R"("protocols": {"smm_communication": false})",
                        ThreeCallsAfterLock + R"({"step": "ready_to_boot"}, {"step": "resume"})",
                        "Step 2: request to instance 0, message 0x1, calls 1 to 3 of 3: table records #1 @0x0030 to "
                        "#54 @0x0548 (18 each call) never handed over: no SMM Communication protocol; the replay "
                        "cannot repeat them"},
        NeverHandedOver{"no_communicate_buffer", R"("comm_buffer": false)",
                        ThreeCallsAfterLock + R"({"step": "ready_to_boot"}, {"step": "resume"})",
                        "table records #1 @0x0030 to #54 @0x0548 (18 each call) never handed over: no communicate "
                        "buffer (PCD 0x27001 is 0)"},
        NeverHandedOver{"no_ready_to_boot", "", ThreeCallsAfterLock + R"({"step": "resume"})",
                        "never handed over: the scenario has no ready-to-boot step"}),
    [](const ::testing::TestParamInfo<NeverHandedOver> &Info) { return std::string(Info.param.Name); });

// ---- Counts, answers and accesses ----------------------------------------

TEST(PirnsimReport, HaltedRepeatCountsTheCallsThatRan) {
  const pirnsim::RunReport R = pirnsim::Play(Shipped("hardware-halt.json"), {true, false}).Report;
  const pirnsim::Section *Request = SectionOf(R, "request");
  ASSERT_NE(Request, nullptr);
  ASSERT_TRUE(Request->Request);
  EXPECT_EQ(Request->Request->Repeat, 40U);
  EXPECT_EQ(Request->Request->Calls, 37U);
  EXPECT_FALSE(Request->Request->Returned);
  ASSERT_FALSE(Request->Calls.empty());
  const pirnsim::CallRun &Halted = Request->Calls.back();
  EXPECT_EQ(Halted.First, 37U);
  EXPECT_FALSE(Halted.Returned);
  // The halted call's accesses up to the halt are kept.
  EXPECT_FALSE(Halted.Accesses.empty());
  const std::string T = Text(R, true);
  EXPECT_THAT(T, HasSubstr("  calls       37 of 40 ran, 0 failed; the boot stopped in call 37\n"));
  EXPECT_THAT(T, Not(HasSubstr("40 calls")));
}

TEST(PirnsimReport, AnswerThatNeverCameReadsAsNone) {
  const pirnsim::RunReport R = pirnsim::Play(Shipped("controller-never-answers.json"), {}).Report;
  const pirnsim::Section *Hung = SectionOf(R, "request");
  ASSERT_NE(Hung, nullptr);
  ASSERT_TRUE(Hung->Halt);
  ASSERT_TRUE(Hung->Request);
  EXPECT_FALSE(Hung->Request->Answer);
  EXPECT_TRUE(Hung->Request->Sent);
  const std::string T = Text(R);
  EXPECT_THAT(T, HasSubstr("  answer      none: the boot stopped before the controller answered\n"));
  EXPECT_THAT(T, Not(HasSubstr("answer      0x00000000")));
}

TEST(PirnsimReport, AccessesOfEveryStepRepeatedCallAndTheReplay) {
  const pirnsim::RunReport R = pirnsim::Play(Shipped("table-full.json"), {true, false}).Report;
  const pirnsim::Section *Fill = SectionOf(R, "request");
  ASSERT_NE(Fill, nullptr);
  // The accesses take part in what makes calls alike: the first call, which
  // waits out the controller's power-on, is a run of its own here.
  ASSERT_GE(Fill->Calls.size(), 4U);
  EXPECT_EQ(Fill->Calls.front().First, 1U);
  EXPECT_EQ(Fill->Calls.back().First, 40U);
  const pirnsim::CallRun &Lost = Fill->Calls[Fill->Calls.size() - 2];
  EXPECT_EQ(Lost.First, 38U);
  EXPECT_EQ(Lost.Last, 39U);
  // One call's accesses per run: calls 38 and 39 lost every entry, as the
  // single request after them did, and made as many accesses as it.
  const pirnsim::Section *Single = SectionOf(R, "request", 1);
  ASSERT_NE(Single, nullptr);
  ASSERT_FALSE(Single->Accesses.empty());
  EXPECT_EQ(Lost.Accesses.size(), Single->Accesses.size());
  for (const auto &Run : Fill->Calls) {
    EXPECT_FALSE(Run.Accesses.empty()) << "calls " << Run.First << " to " << Run.Last;
  }
  EXPECT_FALSE(R.Replay.Accesses.empty());
  const std::string T = Text(R, true);
  EXPECT_THAT(T, HasSubstr("    hardware accesses of each call ("));
  EXPECT_THAT(T, HasSubstr("  replay accesses ("));
  // Every step that is not a repeat says how many accesses it made, none
  // included.
  const size_t Sections = R.Sections.size() - 1;  // the repeated request shows them per run
  size_t Shown = 0;
  for (size_t At = T.find("\n  hardware accesses ("); At != std::string::npos;
       At = T.find("\n  hardware accesses (", At + 1)) {
    Shown++;
  }
  EXPECT_EQ(Shown, Sections);
}

// ---- Entries the replay cannot reach ------------------------------------

struct UnreachableCase {
  const char *Name;
  std::string Json;
  std::string Reason;
};

class UnreachableTest : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableTest, VerdictNamesTheEntryAndWhy) {
  const pirnsim::RunReport R = pirnsim::Play(Parse(GetParam().Json), {}).Report;
  EXPECT_FALSE(R.Good);
  EXPECT_TRUE(AnyContains(R.Reasons, GetParam().Reason)) << Joined(R.Reasons);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, UnreachableTest,
    ::testing::Values(
        UnreachableCase{"nonzero_segment",
                        R"({"name": "t", "platform": {"instances": [{"id": 0, "segment": 1, "bus": "0x20"}]},
                            "steps": [{"step": "request", "instance": 0, "message": "0x001"},
                                      {"step": "ready_to_boot"}, {"step": "resume"}]})",
                        "cannot be replayed: segment 1 is not decoded here, only segment 0 through the window at "
                        "0xE0000000"},
        UnreachableCase{"window_base_from_msr",
                        OneInstance(R"("msrs": {"0xC0010058": "0xD0000001"})",
                                    R"({"step": "pci_io"}, {"step": "ready_to_boot"}, {"step": "resume"})"),
                        "script #1 (MEM_WRITE 0xD20000B8) reaches no hub: it was recorded against the window base "
                        "0xD0000000 from MSR 0xC0010058 (0xD0000001), not the window at 0xE0000000"}),
    [](const ::testing::TestParamInfo<UnreachableCase> &Info) { return std::string(Info.param.Name); });

// ---- The lock audit -----------------------------------------------------

struct LockCase {
  const char *Name;
  std::string Json;
  bool Good;
  bool Locked;          // every instance locked at ready-to-boot and after the resume
  std::string Warning;  // "" for none
};

class LockAuditTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockAuditTest, EveryInstanceIsAuditedAtBothPoints) {
  const LockCase &C = GetParam();
  const pirnsim::RunReport R = pirnsim::Play(Parse(C.Json), {}).Report;
  EXPECT_EQ(R.Good, C.Good) << Joined(R.Reasons);
  ASSERT_EQ(R.Locks.size(), 4U);
  for (const auto &L : R.Locks) {
    ASSERT_TRUE(L.HubPresent);
    ASSERT_TRUE(L.AtReadyToBoot) << L.Id;
    ASSERT_TRUE(L.AfterResume) << L.Id;
    const std::array<bool, 3> Expected{C.Locked, C.Locked, C.Locked};
    EXPECT_EQ(*L.AtReadyToBoot, Expected) << L.Id;
    EXPECT_EQ(*L.AfterResume, Expected) << L.Id;
  }
  if (C.Warning.empty()) {
    EXPECT_TRUE(R.Warnings.empty()) << Joined(R.Warnings);
  } else {
    ASSERT_EQ(R.Warnings.size(), 4U) << Joined(R.Warnings);
    EXPECT_EQ(R.Warnings[2], C.Warning);
  }
  const std::string T = Text(R);
  EXPECT_THAT(T, HasSubstr(C.Locked ? "    instance 3 (bus 0x60)  ready-to-boot locked, after the resume locked\n"
                                    : "    instance 3 (bus 0x60)  ready-to-boot UNLOCKED (0x101311AC, 0x101313AC, "
                                      "0x101315AC), after the resume UNLOCKED (0x101311AC, 0x101313AC, 0x101315AC)\n"));
}

std::string FourInstances(const std::string &Protocols, const std::string &Steps) {
  return R"({"name": "t", "platform": {"instances": [{"id": 0, "bus": "0x00"}, {"id": 1, "bus": "0x20"},
            {"id": 2, "bus": "0x40"}, {"id": 3, "bus": "0x60"}])" +
         Protocols + R"(}, "steps": [)" + Steps + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    Instances, LockAuditTest,
    ::testing::Values(
        LockCase{"locked", FourInstances("", R"({"step": "pci_io"}, {"step": "ready_to_boot"}, {"step": "resume"})"),
                 true, true, ""},
        LockCase{"no_topology_protocol",
                 FourInstances(R"(, "protocols": {"topology": false})",
                               R"({"step": "pci_io"}, {"step": "ready_to_boot"}, {"step": "resume"})"),
                 true, false,
                 "instance 2 (bus 0x40) left unlocked at ready-to-boot (bit 0 clear in 0x101311AC, 0x101313AC, "
                 "0x101315AC): no topology protocol, so the lock hook had no instance to lock"},
        LockCase{"no_pci_io", FourInstances("", R"({"step": "ready_to_boot"}, {"step": "resume"})"), true, false,
                 "instance 2 (bus 0x40) left unlocked at ready-to-boot (bit 0 clear in 0x101311AC, 0x101313AC, "
                 "0x101315AC): no PCI I/O protocol was installed before ready-to-boot, so the lock hook never ran"}),
    [](const ::testing::TestParamInfo<LockCase> &Info) { return std::string(Info.param.Name); });

// ---- Repeats that scale --------------------------------------------------

TEST(PirnsimReport, RepeatedRequestSizeFollowsTheDistinctCallsNotTheCount) {
  const auto Play = [](uint32_t Repeat) {
    // Before ready-to-lock: every call files its 18 entries in the script.
    return pirnsim::Play(Parse(OneInstance("", std::string(Echo) + R"(, "repeat": )" + std::to_string(Repeat) +
                                                   R"(}, {"step": "ready_to_boot"}, {"step": "resume"})")),
                         {})
        .Report;
  };
  const pirnsim::RunReport Few = Play(10);
  const pirnsim::RunReport Many = Play(2000);
  ASSERT_TRUE(Few.Good) << Joined(Few.Reasons);
  ASSERT_TRUE(Many.Good) << Joined(Many.Reasons);
  EXPECT_EQ(Many.Script.size(), 2000U * 18U);
  const std::string T = Text(Many);
  // Only numbers grow by a digit or two, not the listing: one more call
  // shown in full would add more than 1% (18 entries of about 100 bytes).
  EXPECT_LT(T.size(), Text(Few).size() * 101 / 100);
  EXPECT_LT(Json(Many).size(), Json(Few).size() * 101 / 100);
  // The runs show every call: nothing says calls were left out.
  EXPECT_THAT(T, Not(HasSubstr("left out")));
  EXPECT_THAT(Json(Many), Not(HasSubstr("left out")));
  // The first run and the last call in full, the calls between as one line.
  EXPECT_THAT(T, HasSubstr("  calls 1 to 1999 (1999 alike, shown once):\n"));
  EXPECT_THAT(T, HasSubstr("  call 2000:\n"));
  EXPECT_THAT(T, HasSubstr("    calls 2 to 1998: 18 entries each, as call 1's: script #19 to script #35964\n"));
  EXPECT_THAT(T, HasSubstr("    resume entries left by call 2000:\n      script #35983 "));
  EXPECT_THAT(T, HasSubstr("  #19 to #35964  the entries of calls 2 to 1998 of Step 1, 18 each, as call 1's\n"));
}

TEST(PirnsimReport, DistinctCallsOfARepeatAreEachShownInFull) {
  // A table of 0x4000 bytes takes 36 calls whole and 8 entries of the 37th.
  const pirnsim::RunReport R = pirnsim::Play(Shipped("table-full.json"), {}).Report;
  const pirnsim::Section *Fill = SectionOf(R, "request");
  ASSERT_NE(Fill, nullptr);
  std::vector<std::pair<uint32_t, uint32_t>> Runs;
  for (const auto &Run : Fill->Calls) {
    Runs.emplace_back(Run.First, Run.Last);
  }
  EXPECT_EQ(Runs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 36}, {37, 37}, {38, 39}, {40, 40}}));
  EXPECT_EQ(Fill->Calls[0].Lost, "");
  EXPECT_EQ(
      Fill->Calls[1].Lost,
      "resume entries 9 to 18 (argument word 4 to the answer poll) refused: \"No enough space for s3 data save\"");
  EXPECT_EQ(Fill->Calls[1].FirstEntriesEnd - Fill->Calls[1].FirstEntries, 8U);
  EXPECT_EQ(
      Fill->Calls[2].Lost,
      "resume entries 1 to 18 (argument word 0 to the answer poll) refused: \"No enough space for s3 data save\"");
}

}  // namespace
