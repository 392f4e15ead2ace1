// The pirnsim program as a user runs it: exit status, report, JSON output,
// bad input, the explain and decode-table commands, and the one table of
// diagnostic meanings kept complete against diag/DiagCodes.h.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/DiagMeanings.h"

namespace {

// Status is the exit code, or -1 when the pipe could not be opened or the program did not exit
// normally.
struct Outcome {
  int Status;
  std::string Out;  // standard output and standard error together
};

Outcome RunPirnsim(const std::string &Arguments) {
  // The command runs through the shell, which merges standard error into the pipe; so the two
  // streams arrive interleaved in one string.
  const std::string Command = std::string(PIRNSIM_EXE) + " " + Arguments + " 2>&1";
  FILE *Pipe = popen(Command.c_str(), "r");
  Outcome O{-1, ""};
  if (Pipe == nullptr) {
    return O;
  }
  char Buffer[4096];
  size_t Got;
  // Reads until fread returns 0, which happens once the program closes its output, so Out holds
  // everything the program printed.
  while ((Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
    O.Out.append(Buffer, Got);
  }
  const int Raw = pclose(Pipe);
  // pclose waits for the program and returns its wait status. A death by signal becomes -1, which
  // no expected status in these tests equals.
  O.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  return O;
}

// Gives each test a scratch folder and removes it afterwards. File names a path inside the folder,
// and Write replaces a file's text.
class PirnsimCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel test processes, and different tests,
    // out of each other's files.
    Dir = std::filesystem::temp_directory_path() / ("pirnsim_cli_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::string File(const std::string &Name) const { return (Dir / Name).string(); }
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before the next run reads it.
  void Write(const std::string &Name, const std::string &Text) const { std::ofstream(File(Name)) << Text; }
  std::filesystem::path Dir;
};

TEST_F(PirnsimCli, DefaultRunTellsTheWholeStoryWithAGoodVerdict) {
  // One run writes both the JSON report and the table file. Both are read back below: the report
  // here, and the table by a second run of decode-table.
  const Outcome O = RunPirnsim("--json " + File("report.json") + " --save-table " + File("table.bin"));
  EXPECT_EQ(O.Status, 0) << O.Out;
  for (const char *Part : {"-- Start-up of driver image 0 --", "KORVU_TP:[B000A902]", "0xB000A93E  mailbox request",
                           "BIOS_QELT_MSG_ID_32, Return Status = 3", "QELTServiceRequest INVALID!!",
                           "PirnBaseSetHwInitLock Enter", "-- Resume script (S3 Save State), 60 entries --",
                           "-- Hand-off to SMM --", "header GUID TevS3SmmHandler, message length 16, command 1",
                           "#18   @0x01C8  op 5  MEM_POLL", "restored", "VERDICT: GOOD"}) {
    EXPECT_NE(O.Out.find(Part), std::string::npos) << "missing: " << Part;
  }
  std::ifstream In(File("report.json"));
  const auto J = nlohmann::json::parse(In);
  EXPECT_EQ(J["verdict"]["good"], true);
  // The section indices 4 and 6 used below depend on this count and order of sections in the
  // default run.
  EXPECT_EQ(J["sections"].size(), 10U);
  EXPECT_EQ(J["handoff"]["table"]["records"].size(), 36U);
  // Each step names the resume entries it left: the lock hook 24 script
  // entries, a request after ready-to-lock 18 table records with offsets.
  const auto &Lock = J["sections"][4];
  EXPECT_EQ(Lock["kind"], "pci_io");
  EXPECT_EQ(Lock["resume_entries"].size(), 24U);
  EXPECT_EQ(Lock["resume_entries"][0]["where"], "script #37");
  const auto &Table = J["sections"][6]["resume_entries"];
  ASSERT_EQ(Table.size(), 18U);
  EXPECT_EQ(Table[0]["origin"], "table");
  EXPECT_EQ(Table[0]["offset"], "0x0030");
  EXPECT_EQ(Table[17]["where"], "table #18 @0x01C8");
  // The text report shows the same first table record as the JSON, with its number, offset and
  // operation.
  EXPECT_NE(O.Out.find("    table #1 @0x0030     MEM_WRITE"), std::string::npos);

  // The saved table decodes on its own.
  const Outcome D = RunPirnsim("decode-table " + File("table.bin"));
  EXPECT_EQ(D.Status, 0) << D.Out;
  EXPECT_NE(D.Out.find("36 records, terminated"), std::string::npos) << D.Out;
}

// The model frees the pool the driver keeps by design without a word; the
// count of it is there for whoever asks.
TEST_F(PirnsimCli, StandardErrorStaysQuietUnlessThePoolReportIsAsked) {
  // Unlike RunPirnsim, this keeps standard error in its own file, so its exact contents can be
  // compared with the empty string.
  auto Errors = [this](const std::string &Environment) {
    const std::string Command = Environment + " " + PIRNSIM_EXE + " >" + File("out.txt") + " 2>" + File("err.txt");
    EXPECT_EQ(std::system(Command.c_str()), 0) << Command;
    std::ifstream In(File("err.txt"));
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  };
  // env -u removes the variable even when the test's own environment sets it, so the quiet case
  // does not depend on the caller.
  EXPECT_EQ(Errors("env -u PIRN_SIM_REPORT_POOL"), "");
  EXPECT_NE(Errors("env PIRN_SIM_REPORT_POOL=1").find("pool allocation(s)"), std::string::npos);
}

TEST_F(PirnsimCli, FailedVerdictExitsWithOne) {
  const Outcome O = RunPirnsim("--scenario " + std::string(PIRNSIM_SOURCE_DIR) + "/scenarios/controller-fails.json");
  EXPECT_EQ(O.Status, 1) << O.Out;
  EXPECT_NE(O.Out.find("VERDICT: FAILED"), std::string::npos);
  EXPECT_NE(O.Out.find("never matched"), std::string::npos);
}

TEST_F(PirnsimCli, HardwareHaltIsReportedWithItsAssertionCode) {
  const Outcome O = RunPirnsim("--scenario " + std::string(PIRNSIM_SOURCE_DIR) + "/scenarios/hardware-halt.json");
  EXPECT_EQ(O.Status, 1) << O.Out;
  // A halt exits with 1, the same status as a failed verdict, and the report names the assertion
  // code with its constant's name.
  EXPECT_NE(O.Out.find("HALTED      assertion halt 0x000A0772 (AssertS3TableFull)"), std::string::npos) << O.Out;
  EXPECT_NE(O.Out.find("not played: the boot halted"), std::string::npos);
}

TEST_F(PirnsimCli, BadScenarioExitsWithTwoAndWritesNoOutputFile) {
  Write(
      "bad.json",
      R"({"platform": {"instances": [{"id": 0, "bus": 1}]}, "steps": [{"step": "request", "instance": 4, "message": 1}]})");
  // The scenario's platform has only instance 0, so step 0's instance 4 is rejected, with the JSON
  // path of the bad value in the message.
  const Outcome O = RunPirnsim("--scenario " + File("bad.json") + " --json " + File("out.json"));
  EXPECT_EQ(O.Status, 2);
  EXPECT_NE(O.Out.find("$.steps[0].instance: names instance 4, which the platform does not have"), std::string::npos)
      << O.Out;
  EXPECT_EQ(O.Out.find("VERDICT"), std::string::npos) << "a bad scenario must not be played";
  // Neither the requested JSON file nor a file with its name plus ".partial" may exist after a
  // rejected scenario.
  EXPECT_FALSE(std::filesystem::exists(File("out.json")));
  EXPECT_FALSE(std::filesystem::exists(File("out.json.partial")));
}

TEST_F(PirnsimCli, BadUsageExitsWithTwo) {
  EXPECT_EQ(RunPirnsim("--no-such-option").Status, 2);
  EXPECT_EQ(RunPirnsim("--trace-filter loud").Status, 2);
  EXPECT_EQ(RunPirnsim("--scenario " + File("missing.json")).Status, 2);
  EXPECT_EQ(RunPirnsim("explain").Status, 2);
  EXPECT_EQ(RunPirnsim("explain 0xZZ").Status, 2);
  // Explain gives no reading for this value (see the last case of
  // ReadsTestPointsAndMarqueeWindows), and the command turns that into a usage failure.
  EXPECT_EQ(RunPirnsim("explain 0x12345678").Status, 2);
}

TEST_F(PirnsimCli, TraceFilterSelectsTheLinesShown) {
  const Outcome O = RunPirnsim("--trace-filter hub --json -");
  ASSERT_EQ(O.Status, 0) << O.Out;
  // The output is merged with standard error, so parsing starts at the first brace to skip any
  // text printed before the JSON.
  const auto J = nlohmann::json::parse(O.Out.substr(O.Out.find('{')));
  size_t Lines = 0;
  for (const auto &Section : J["sections"]) {
    for (const auto &Line : Section["trace"]) {
      // The filter is given in lower case on the command line, while each trace line's filter
      // appears in upper case in the JSON.
      EXPECT_EQ(Line["filter"], "HUB");
      Lines++;
    }
  }
  // Requires at least one line, so an empty trace cannot pass the loop above without checking
  // anything.
  EXPECT_GT(Lines, 0U);
}

TEST_F(PirnsimCli, DecodeTableRefusesADamagedFile) {
  ASSERT_EQ(RunPirnsim("--save-table " + File("t.bin")).Status, 0);
  std::string Bytes;
  {
    std::ifstream In(File("t.bin"), std::ios::binary);
    Bytes.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  // Dropping only the last byte of a valid table is enough to make decode-table report it as
  // truncated.
  std::ofstream(File("cut.bin"), std::ios::binary) << Bytes.substr(0, Bytes.size() - 1);
  const Outcome O = RunPirnsim("decode-table " + File("cut.bin"));
  EXPECT_EQ(O.Status, 2);
  EXPECT_NE(O.Out.find("truncated"), std::string::npos) << O.Out;
}

// Every way a user meets the command line: usage, inputs that are not
// scenario or table files, outputs that cannot be written, and standard
// output carrying one format at a time. Each case is one run with its own
// standard output and error; a failure (exit 2) is always exactly one line
// "pirnsim: ..." on standard error, and no run leaves a temporary behind.
struct CliCase {
  const char *Name = "";
  std::string Args{};  // run in the scratch folder
  // A Status of -1 accepts any exit except 2, as checked in the loop below.
  int Status = 0;      // -1: the run's verdict, 0 or 1
  std::vector<std::string> ErrHas{};
  std::vector<std::string> OutHas{};
  std::vector<std::string> OutLacks{};
  // Checked after the substring checks: Empty requires no output at all, Json requires a parseable
  // document, and Table requires a byte-for-byte copy of table.bin.
  enum class Form { Any, Empty, Json, Table } OutForm = Form::Any;  // standard output as a whole
  // A relative name here resolves in the scratch folder, because each command first changes into
  // it. A device such as /dev/full makes writes to standard output fail.
  std::string Stdout = "out.txt";                                   // where standard output goes
  std::vector<std::string> Absent{};                                // files that must not exist afterwards
};

// Builds every input the case table refers to before the cases run. They all live in the scratch
// folder, so case arguments can use bare names.
class PirnsimCommandLine : public PirnsimCli {
 protected:
  void SetUp() override {
    PirnsimCli::SetUp();
    Write("small.json", R"({"platform": {"instances": [{"id": 0, "bus": "0x20"}]},
      "steps": [{"step": "request", "instance": 0, "message": 1, "args": [1, 2, 3, 4, 5, 6]},
                {"step": "ready_to_lock"}, {"step": "ready_to_boot"}, {"step": "resume"}]})");
    Write("no-smm.json", R"({"platform": {"instances": [{"id": 0, "bus": "0x20"}],
      "protocols": {"smm_communication": false}}, "steps": [{"step": "ready_to_boot"}]})");
    Write("bad.json", R"({"platform": {"instances": [{"id": 0, "bus": 1}]}, "steps": [{"step": "jump"}]})");
    Write("empty.bin", "");
    Write("stale.bin", "a table of an earlier run");
    std::filesystem::create_directories(Dir / "folder");
    // ASSERT in SetUp stops the test before any case runs if the FIFO cannot be made.
    ASSERT_EQ(::mkfifo(File("fifo").c_str(), 0600), 0);
    // real.json does not exist yet, so the link dangles. The case that writes JSON through it must
    // create the target and keep the link a link; this is checked after the loop.
    std::filesystem::create_symlink("real.json", Dir / "link.json");
    // One byte more than the largest scenario read (16 MiB); sparse.
    std::ofstream(File("big.json")).close();
    // 16 * 1024 * 1024 + 1 is 16777217, the size named in the "too large" case's expected message.
    std::filesystem::resize_file(File("big.json"), 16 * 1024 * 1024 + 1);
    // A real run makes table.bin. It serves as the input of the decode-table cases and as the
    // reference for the Table form.
    const std::string Make = std::string(PIRNSIM_EXE) + " --save-table " + File("table.bin") + " > /dev/null";
    ASSERT_EQ(std::system(Make.c_str()), 0);
  }
  // A missing file reads as an empty string, so a case whose standard output goes to a device
  // finds out.txt empty.
  std::string Read(const std::string &Name) const {
    std::ifstream In(File(Name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
};

TEST_F(PirnsimCommandLine, EveryCaseEndsAsDocumented) {
  const std::string Scenarios = std::string(PIRNSIM_SOURCE_DIR) + "/scenarios/";
  using F = CliCase::Form;
  // The cases run in order in one shared folder. Files that earlier cases write, such as
  // report.json and real.json, stay there and are checked after the loop.
  const CliCase Cases[] = {
      // Usage.
      {.Name = "version", .Args = "--version", .Status = 0, .OutHas = {"pirnsim "}},
      {.Name = "help names FILE",
       .Args = "--help",
       .Status = 0,
       .OutHas = {"--scenario FILE", "--json FILE|-", "--save-table FILE|-", "hub (0x100000)", "scenarios/README.md"}},
      {.Name = "unknown option", .Args = "--loud", .Status = 2, .ErrHas = {"--loud", "--help"}, .OutForm = F::Empty},
      {.Name = "option without its value",
       .Args = "--scenario",
       .Status = 2,
       .ErrHas = {"--scenario"},
       .OutForm = F::Empty},
      {.Name = "explain without a code", .Args = "explain", .Status = 2, .ErrHas = {"CODE"}, .OutForm = F::Empty},
      {.Name = "--json before explain",
       .Args = "--json x.json explain 0xA1130227",
       .Status = 2,
       .ErrHas = {"--json belongs to the boot run"},
       .OutForm = F::Empty,
       .Absent = {"x.json"}},
      {.Name = "--save-table with decode-table",
       .Args = "--save-table t.bin decode-table table.bin",
       .Status = 2,
       .ErrHas = {"--save-table belongs to the boot run"},
       .OutForm = F::Empty,
       .Absent = {"t.bin"}},
      {.Name = "decode-table's own --json",
       .Args = "decode-table table.bin --json",
       .Status = 0,
       .OutHas = {"\"records\""},
       .OutForm = F::Json},
      {.Name = "bad trace filter",
       .Args = "--trace-filter loud",
       .Status = 2,
       .ErrHas = {"unknown trace filter \"loud\""},
       .OutForm = F::Empty},
      // Inputs that are not scenario files.
      {.Name = "scenario: a directory",
       .Args = "--scenario folder",
       .Status = 2,
       .ErrHas = {"folder: is a directory"},
       .OutForm = F::Empty},
      {.Name = "scenario: a device",
       .Args = "--scenario /dev/zero",
       .Status = 2,
       .ErrHas = {"/dev/zero: is a character device"},
       .OutForm = F::Empty},
      {.Name = "scenario: a FIFO",
       .Args = "--scenario fifo",
       .Status = 2,
       .ErrHas = {"fifo: is a FIFO"},
       .OutForm = F::Empty},
      {.Name = "scenario: too large",
       .Args = "--scenario big.json",
       .Status = 2,
       .ErrHas = {"big.json: is too large: 16777217 bytes, at most 16777216"},
       .OutForm = F::Empty},
      {.Name = "scenario: missing",
       .Args = "--scenario missing.json",
       .Status = 2,
       .ErrHas = {"missing.json: cannot be read: No such file"},
       .OutForm = F::Empty},
      {.Name = "scenario: empty",
       .Args = "--scenario empty.bin",
       .Status = 2,
       .ErrHas = {"empty.bin: is empty"},
       .OutForm = F::Empty},
      {.Name = "scenario: a table",
       .Args = "--scenario table.bin",
       .Status = 2,
       .ErrHas = {"table.bin: is a resume table"},
       .OutForm = F::Empty},
      {.Name = "scenario: malformed",
       .Args = "--scenario bad.json --json out.json",
       .Status = 2,
       .ErrHas = {"bad.json: $.steps[0].step: unknown step \"jump\""},
       .OutForm = F::Empty,
       .Absent = {"out.json"}},
      // Inputs that are not table files.
      {.Name = "table: a directory",
       .Args = "decode-table folder",
       .Status = 2,
       .ErrHas = {"folder: is a directory"},
       .OutForm = F::Empty},
      {.Name = "table: a device",
       .Args = "decode-table /dev/zero",
       .Status = 2,
       .ErrHas = {"/dev/zero: is a character device"},
       .OutForm = F::Empty},
      {.Name = "table: a FIFO",
       .Args = "decode-table fifo",
       .Status = 2,
       .ErrHas = {"fifo: is a FIFO"},
       .OutForm = F::Empty},
      {.Name = "table: empty",
       .Args = "decode-table empty.bin",
       .Status = 2,
       .ErrHas = {"empty.bin: is empty"},
       .OutForm = F::Empty},
      {.Name = "table: a scenario",
       .Args = "decode-table small.json",
       .Status = 2,
       .ErrHas = {"small.json: is JSON, not a resume table"},
       .OutForm = F::Empty},
      // Outputs that cannot be written: found before the run, or when written.
      {.Name = "json: no such folder",
       .Args = "--json /nonexistent/x.json",
       .Status = 2,
       .ErrHas = {"cannot write /nonexistent/x.json"},
       .OutForm = F::Empty},
      {.Name = "json: a directory",
       .Args = "--json folder",
       .Status = 2,
       .ErrHas = {"cannot write folder: it is a directory"},
       .OutForm = F::Empty},
      {.Name = "json: a full disk",
       .Args = "--json /dev/full",
       .Status = 2,
       .ErrHas = {"cannot write /dev/full: No space left on device"}},
      {.Name = "table: a full disk",
       .Args = "--save-table /dev/full",
       .Status = 2,
       .ErrHas = {"cannot write /dev/full: No space left on device"}},
      {.Name = "report: a full disk",
       .Args = "",
       .Status = 2,
       .ErrHas = {"cannot write the report to standard output: No space left on device"},
       .Stdout = "/dev/full"},
      {.Name = "help: a full disk",
       .Args = "--help",
       .Status = 2,
       .ErrHas = {"cannot write to standard output"},
       .Stdout = "/dev/full"},
      {.Name = "explain: a full disk",
       .Args = "explain 0xA1130227",
       .Status = 2,
       .ErrHas = {"cannot write the explanation to standard output: No space left on device"},
       .Stdout = "/dev/full"},
      {.Name = "decode-table: a full disk",
       .Args = "decode-table table.bin",
       .Status = 2,
       .ErrHas = {"cannot write the decoded table to standard output: No space left on device"},
       .Stdout = "/dev/full"},
      {.Name = "json and table: one file",
       .Args = "--json ./both --save-table both",
       .Status = 2,
       .ErrHas = {"both name ./both"},
       .OutForm = F::Empty,
       .Absent = {"both"}},
      {.Name = "json and table: both on standard output",
       .Args = "--json - --save-table -",
       .Status = 2,
       .ErrHas = {"both ask for standard output"},
       .OutForm = F::Empty},
      {.Name = "json to /dev/stdout and table to standard output",
       .Args = "--json /dev/stdout --save-table -",
       .Status = 2,
       .ErrHas = {"both ask for standard output"},
       .OutForm = F::Empty},
      // Standard output carries one format.
      {.Name = "json on standard output, echo on error",
       .Args = "--echo --json -",
       .Status = 0,
       .ErrHas = {"[FLOW]", "[HUB]"},
       .OutLacks = {"VERDICT", "[FLOW]"},
       .OutForm = F::Json},
      // A path that names standard output is standard output: one format.
      {.Name = "json to /dev/stdout",
       .Args = "--json /dev/stdout",
       .Status = 0,
       .OutLacks = {"VERDICT"},
       .OutForm = F::Json},
      {.Name = "json to the file standard output writes",
       .Args = "--json out.txt",
       .Status = 0,
       .OutLacks = {"VERDICT"},
       .OutForm = F::Json},
      {.Name = "table on standard output",
       .Args = "--save-table -",
       .Status = 0,
       .OutLacks = {"VERDICT"},
       .OutForm = F::Table},
      {.Name = "json through a symbolic link", .Args = "--json link.json", .Status = 0, .OutHas = {"VERDICT: GOOD"}},
      {.Name = "json file, report on standard output",
       .Args = "--json report.json",
       .Status = 0,
       .OutHas = {"VERDICT: GOOD"}},
      // No table handed over: said, and the file of an earlier run removed.
      {.Name = "no table to save",
       .Args = "--scenario no-smm.json --save-table stale.bin",
       .Status = -1,
       .ErrHas = {"no table was handed to SMM; stale.bin not written", "earlier run"},
       .OutHas = {"VERDICT"},
       .Absent = {"stale.bin"}},
  };
  for (const CliCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Removes the previous case's outputs, so a run that writes nothing is seen as empty rather
    // than as the last case's text.
    std::filesystem::remove(File("out.txt"));
    std::filesystem::remove(File("err.txt"));
    const std::string Command =
        "cd " + Dir.string() + " && " + PIRNSIM_EXE + " " + C.Args + " >" + C.Stdout + " 2>err.txt </dev/null";
    const int Raw = std::system(Command.c_str());
    // ASSERT stops the whole case table at the first run that ends by a signal, since its status
    // means nothing.
    ASSERT_TRUE(WIFEXITED(Raw)) << Command;
    const int Status = WEXITSTATUS(Raw);
    const std::string Out = Read("out.txt");
    const std::string Err = Read("err.txt");
    if (C.Status >= 0) {
      EXPECT_EQ(Status, C.Status) << Err;
    } else {
      EXPECT_NE(Status, 2) << Err;  // the run's own verdict, not bad input
    }
    if (Status == 2) {
      // rfind with start 0 only matches at the beginning, so this requires standard error to start
      // with "pirnsim: ".
      EXPECT_EQ(Err.rfind("pirnsim: ", 0), 0U) << Err;
      // Exactly one newline, which must also be the last character, means standard error is a
      // single complete line.
      EXPECT_EQ(std::count(Err.begin(), Err.end(), '\n'), 1) << Err;
      EXPECT_EQ(Err.back(), '\n');
    }
    for (const std::string &Part : C.ErrHas) {
      EXPECT_NE(Err.find(Part), std::string::npos) << "standard error lacks \"" << Part << "\":\n" << Err;
    }
    for (const std::string &Part : C.OutHas) {
      EXPECT_NE(Out.find(Part), std::string::npos) << "standard output lacks \"" << Part << "\"";
    }
    for (const std::string &Part : C.OutLacks) {
      EXPECT_EQ(Out.find(Part), std::string::npos) << "standard output holds \"" << Part << "\"";
    }
    switch (C.OutForm) {
      case F::Empty:
        EXPECT_EQ(Out, "");
        break;
      case F::Json:
        EXPECT_TRUE(nlohmann::json::accept(Out)) << Out.substr(0, 200);
        break;
      case F::Table:
        // 0x4000 + 4 is 16388 bytes, and the first four bytes are "TS3T". The output must also
        // equal the table that SetUp saved.
        EXPECT_EQ(Out.size(), 0x4000U + 4U);
        EXPECT_EQ(Out.substr(0, 4), "TS3T");
        EXPECT_EQ(Out, Read("table.bin"));
        break;
      case F::Any:
        break;
    }
    for (const std::string &Name : C.Absent) {
      EXPECT_FALSE(std::filesystem::exists(File(Name))) << Name;
    }
    // Checks every case, whether it passed or failed, for a leftover name containing ".partial".
    for (const auto &Entry : std::filesystem::directory_iterator(Dir)) {
      EXPECT_EQ(Entry.path().filename().string().find(".partial"), std::string::npos) << Entry.path();
    }
  }
  // The report written to a file through a temporary is whole; a symbolic
  // link stays one, and the file it names gets the report.
  EXPECT_TRUE(nlohmann::json::accept(Read("report.json")));
  // Only the "json through a symbolic link" case writes real.json; afterwards link.json must still
  // be a symbolic link and real.json a complete JSON document.
  EXPECT_TRUE(std::filesystem::is_symlink(File("link.json")));
  EXPECT_TRUE(nlohmann::json::accept(Read("real.json")));
}

// A signal that ends the program while an output is being prepared takes the
// temporary with it. The run is held at a known point: the JSON file's
// temporary exists, and opening the FIFO named for the table waits for a
// reader that never comes.
TEST_F(PirnsimCli, InterruptedRunLeavesNoTemporary) {
  // The FIFO takes the place of the table file. Opening it for writing blocks until a reader
  // appears, and none ever does.
  ASSERT_EQ(::mkfifo(File("fifo").c_str(), 0600), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // The child leaves with _exit(127) when it cannot redirect or exec, so it never returns into
    // the test framework's code in the forked copy.
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
      ::_exit(127);
    }
    ::execl(PIRNSIM_EXE, PIRNSIM_EXE, "--json", File("out.json").c_str(), "--save-table", File("fifo").c_str(),
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // Counts the names in the scratch folder that contain ".partial".
  auto Temporaries = [this] {
    size_t Count = 0;
    for (const auto &Entry : std::filesystem::directory_iterator(Dir)) {
      Count += Entry.path().filename().string().find(".partial") != std::string::npos ? 1 : 0;
    }
    return Count;
  };
  // Polls every 10 ms, up to 3000 times (about 30 seconds), until the JSON file's temporary shows
  // up.
  for (int Wait = 0; Wait < 3000 && Temporaries() == 0; Wait++) {
    ::usleep(10000);
  }
  EXPECT_EQ(Temporaries(), 1U) << "the JSON file's temporary never appeared";
  ::kill(Child, SIGTERM);
  int Status = 0;
  // waitpid reaps the child and fills Status, which is needed to tell a signal death from an exit.
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  // The program must end by the SIGTERM itself, not by exiting with a status of its own.
  EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGTERM) << Status;
  // With the run killed while the table open was blocked, neither the temporary nor the final JSON
  // file may remain.
  EXPECT_EQ(Temporaries(), 0U);
  EXPECT_FALSE(std::filesystem::exists(File("out.json")));
}

// A plain TEST with no scratch folder, because explain writes no files.
TEST(PirnsimExplain, NamesFileLineAndMeaningOfAnAssertion) {
  const Outcome O = RunPirnsim("explain 0xA1130227");
  EXPECT_EQ(O.Status, 0);
  EXPECT_NE(O.Out.find("file code 0xA113 (mailbox service), line 227"), std::string::npos) << O.Out;
  EXPECT_NE(O.Out.find("the instance lookup succeeded without a descriptor"), std::string::npos);
}

TEST(PirnsimExplain, ReadsTestPointsAndMarqueeWindows) {
  struct Case {
    uint64_t Value;
    const char *Reading;
  } Cases[] = {
      {0xB000A93E, "test-point value 0xB000A93E (TpQeltRequestStart)"},
      {0xA902, "test-point code, posted as 0xB000A902"},
      {0xB000AB21, "message id low byte 0x21"},
      {0xDEADA113, "marquee window 4 of 6 of assertion code 0xA1130227"},
      {0x270000DE, "marquee window 1 of 6 of assertion code 0xA1130227"},
      {0x00DEAD00, "marquee window 3 of 6 of assertion codes 0x00010320, 0x00010671"},
      {0x0000DEAD, "shown by every halted assertion"},
      {0xDEADA11302270000, "marquee value of assertion 0xA1130227"},
  };
  // Joins every reading of a value into one text, so each expected phrase may come from any of the
  // readings.
  for (const Case &C : Cases) {
    std::string All;
    for (const auto &Reading : pirnsim::Explain(C.Value)) {
      All += Reading + "\n";
    }
    EXPECT_NE(All.find(C.Reading), std::string::npos) << std::hex << C.Value << ": " << All;
  }
  // A value that no table explains gives no readings at all, not an empty line.
  EXPECT_TRUE(pirnsim::Explain(0x12345678).empty());
}

TEST(PirnsimExplain, MarqueeWindowsFollowTheHaltRing) {
  // Each expected window is the previous one shifted left by one byte with a new low byte, and the
  // sixth equals the assertion code itself.
  EXPECT_EQ(pirnsim::MarqueeWindows(0xA1130227),
            (std::vector<uint32_t>{0x270000DE, 0x0000DEAD, 0x00DEADA1, 0xDEADA113, 0xADA11302, 0xA1130227}));
}

TEST(PirnsimExplain, MeaningTableCoversEveryCodeOfTheDiagnosticsHeader) {
  std::ifstream In(std::string(PIRNSIM_SOURCE_DIR) + "/diag/DiagCodes.h");
  std::stringstream Text;
  Text << In.rdbuf();
  const std::string Header = Text.str();
  // Group 1 is the constant's name, group 2 its kind (Assert or Tp), and group 3 its hexadecimal
  // value. Constants written in any other form are not matched.
  const std::regex Constant(R"(inline constexpr UINT32 ((Assert|Tp)\w+) = (0x[0-9A-Fa-f]+);)");
  size_t Seen = 0;
  for (std::sregex_iterator It(Header.begin(), Header.end(), Constant), End; It != End; ++It) {
    // Base 16 with stoul accepts the leading "0x", so 0xA1130227 parses whole.
    const uint32_t Code = static_cast<uint32_t>(std::stoul((*It)[3].str(), nullptr, 16));
    if ((*It)[2] == "Assert") {
      const auto *A = pirnsim::FindAssertion(Code);
      ASSERT_NE(A, nullptr) << (*It)[1];
      EXPECT_EQ(A->Name, (*It)[1].str());
      // The upper 16 bits are the file code; for 0xA1130227 that is 0xA113, as in the explain test
      // above.
      EXPECT_NE(pirnsim::FileCodeName(Code >> 16), nullptr) << (*It)[1];
      EXPECT_GE(pirnsim::AssertionLine(Code), 0) << (*It)[1];
    } else {
      EXPECT_NE(pirnsim::FindTestPoint(Code), nullptr) << (*It)[1];
    }
    Seen++;
  }
  // Every matched constant was found in a table. An equal count therefore means the tables hold
  // nothing the header lacks, provided no constant is matched twice.
  EXPECT_EQ(Seen, pirnsim::AssertionTable().size() + pirnsim::TestPointTable().size());
}

}  // namespace
