// pirnsim: boots the unchanged Pirn base driver on a described platform,
// plays a boot through to an S3 resume, reports every effect and verifies
// that the resume replay brings the hubs back to their state at boot.
//
//   pirnsim [--scenario FILE] [--json FILE|-] [--trace-filter LIST] [--accesses] [--save-table FILE|-] [--echo]
//   pirnsim explain CODE
//   pirnsim decode-table FILE [--json]
//   pirnsim --version | --help
//
// Exit status: 0 the boot played and the replay verdict is good, 1 the
// verdict failed, 2 bad usage, bad input or an output that could not be
// written.
//
// Standard output carries one format at a time: the text report, or the
// JSON report (--json -), or the raw table (--save-table -). When it carries
// JSON or the table, the text report is left out and echoed trace lines go
// to standard error. Every output file is written to a temporary beside it
// and renamed over it once complete, so a failed write leaves no partial
// file; the temporaries are made before the run, so an unwritable path is
// found before anything is played.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include "sim/Scenario.h"
#include "sim/TableDecoder.h"
#include "tools/DiagMeanings.h"
#include "tools/Engine.h"
#include "tools/Report.h"

namespace {

constexpr const char *Version = "pirnsim 1.0";

constexpr int ExitGood = 0;
constexpr int ExitFailed = 1;
constexpr int ExitBadInput = 2;

// The largest table file decode-table reads: a table of the largest size a
// scenario may ask for (64 MiB) and its 4-byte end marker.
constexpr uint64_t TableFileLimit = 0x4000000 + 4;

// One line on standard error: control characters (a newline in a path or
// in a library's message) are shown escaped.
int BadInput(const std::string &Message) {
  std::string Line;
  for (const char C : Message) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte == 0x7F) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", Byte);
      Line += Escape;
    } else {
      Line += C;
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "pirnsim: %s\n", Line.c_str());
  return ExitBadInput;
}

bool WriteAll(int Fd, const std::string &Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t Wrote = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (Wrote < 0 && errno == EINTR) {
      continue;
    }
    if (Wrote <= 0) {
      if (Wrote == 0) {
        errno = EIO;
      }
      return false;
    }
    Done += static_cast<size_t>(Wrote);
  }
  return true;
}

// Standard output as the program found it. When it carries JSON or the
// table, descriptor 1 is pointed at standard error for the run, so that
// nothing else (echoed trace lines) can reach it.
class StandardOutput {
 public:
  ~StandardOutput() {
    if (Saved >= 0) {
      ::dup2(Saved, STDOUT_FILENO);
      ::close(Saved);
    }
  }
  bool Reserve() {
    std::fflush(stdout);
    Saved = ::dup(STDOUT_FILENO);
    return Saved >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
  }
  bool Reserved() const { return Saved >= 0; }
  // Writes Text whole, or says why not.
  bool Write(const std::string &Text, const std::string &What, std::string &Error) const {
    std::cout.flush();
    std::fflush(stdout);
    if (!WriteAll(Saved >= 0 ? Saved : STDOUT_FILENO, Text)) {
      Error = "cannot write " + What + " to standard output: " + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  int Saved = -1;
};

// The temporaries in use, removed when a signal (an interrupt, a closed
// pipe) ends the program before they are renamed: no partial file stays.
constexpr size_t MaxTemporaries = 2;
char gTemporaryPaths[MaxTemporaries][4096];
volatile sig_atomic_t gTemporaryInUse[MaxTemporaries];

extern "C" void RemoveTemporariesAndEnd(int Signal) {
  for (size_t I = 0; I < MaxTemporaries; I++) {
    if (gTemporaryInUse[I] != 0) {
      ::unlink(gTemporaryPaths[I]);
    }
  }
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

void RemoveTemporariesOnSignals() {
  struct sigaction Action {};
  Action.sa_handler = RemoveTemporariesAndEnd;
  sigemptyset(&Action.sa_mask);
  for (const int Signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    ::sigaction(Signal, &Action, nullptr);
  }
}

int TrackTemporary(const std::string &Path) {
  for (size_t I = 0; I < MaxTemporaries; I++) {
    if (gTemporaryInUse[I] == 0 && Path.size() < sizeof gTemporaryPaths[I]) {
      std::memcpy(gTemporaryPaths[I], Path.c_str(), Path.size() + 1);
      gTemporaryInUse[I] = 1;
      return static_cast<int>(I);
    }
  }
  return -1;
}

void ForgetTemporary(int Slot) {
  if (Slot >= 0) {
    gTemporaryInUse[Slot] = 0;
  }
}

// An output file named on the command line, opened before the run and
// written once at its end: a regular file through a temporary beside it,
// renamed over it when complete; a device or FIFO (/dev/null, a pipe) in
// place; "-" is standard output.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { Abandon(); }

  const std::string &Path() const { return Name; }
  // "-", or a path that names the file standard output already writes
  // (/dev/stdout, or the file it is redirected to).
  bool ToStdout() const { return Stdout; }

  bool Open(const std::string &Path, std::string &Error) {
    Name = Path;
    Stdout = Path == "-";
    if (Stdout) {
      return true;
    }
    std::string Target = Path;
    struct stat Info {};
    if (::stat(Path.c_str(), &Info) == 0) {
      struct stat Out {};
      if (::fstat(STDOUT_FILENO, &Out) == 0 && Out.st_dev == Info.st_dev && Out.st_ino == Info.st_ino) {
        Stdout = true;
        return true;
      }
      if (S_ISDIR(Info.st_mode)) {
        Error = "cannot write " + Path + ": it is a directory";
        return false;
      }
      // A device, a FIFO, or a name of the system's (/dev/fd/3,
      // /proc/self/fd/3) is written in place: nothing can be renamed there.
      if (!S_ISREG(Info.st_mode) || Path.rfind("/dev/", 0) == 0 || Path.rfind("/proc/", 0) == 0) {
        Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC | (S_ISREG(Info.st_mode) ? O_TRUNC : 0));
        if (Fd < 0) {
          Error = "cannot write " + Path + ": " + std::strerror(errno);
          return false;
        }
        return true;
      }
      if (::access(Path.c_str(), W_OK) != 0) {
        Error = "cannot write " + Path + ": " + std::strerror(errno);
        return false;
      }
    }
    // The file itself when the path is a symbolic link (also one that
    // names no file yet): the link stays.
    std::error_code Failed;
    for (int Hop = 0; Hop < 40 && std::filesystem::is_symlink(Target, Failed); Hop++) {
      const std::filesystem::path Link = std::filesystem::read_symlink(Target, Failed);
      if (Failed) {
        break;
      }
      Target = (Link.is_absolute() ? Link : std::filesystem::path(Target).parent_path() / Link).string();
    }
    Renamed = Target;
    std::string Pattern = Target + ".partial-XXXXXX";
    Fd = ::mkstemp(Pattern.data());
    if (Fd < 0) {
      Error = "cannot write " + Path + ": " + std::strerror(errno);
      return false;
    }
    Temporary = Pattern;
    Slot = TrackTemporary(Temporary);
    // mkstemp makes the file private; the finished file gets the mode of
    // any other new file.
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    ::fchmod(Fd, 0666 & ~Mask);
    return true;
  }

  bool Commit(const std::string &Text, const StandardOutput &Out, const std::string &What, std::string &Error) {
    if (ToStdout()) {
      return Out.Write(Text, What, Error);
    }
    bool Written = WriteAll(Fd, Text);
    if (Written && !Temporary.empty()) {
      // A full disk may show only when the data reach it.
      Written = ::fsync(Fd) == 0;
    }
    const int Saved = errno;
    const bool Closed = ::close(Fd) == 0;
    Fd = -1;
    if (!Written || !Closed) {
      Error = "cannot write " + Name + ": " + std::strerror(Written ? errno : Saved);
      Abandon();
      return false;
    }
    if (!Temporary.empty()) {
      if (::rename(Temporary.c_str(), Renamed.c_str()) != 0) {
        Error = "cannot write " + Name + ": " + std::strerror(errno);
        Abandon();
        return false;
      }
      ForgetTemporary(Slot);
      Temporary.clear();
    }
    return true;
  }

  // Leaves the target as it was: the temporary goes.
  void Abandon() {
    if (Fd >= 0) {
      ::close(Fd);
      Fd = -1;
    }
    if (!Temporary.empty()) {
      ::unlink(Temporary.c_str());
      ForgetTemporary(Slot);
      Temporary.clear();
    }
  }

  // A regular file at the path, left by an earlier run.
  bool RemoveOld() const {
    struct stat Info {};
    return !Renamed.empty() && ::stat(Renamed.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) &&
           ::unlink(Renamed.c_str()) == 0;
  }

 private:
  std::string Name;
  std::string Renamed;  // the file the temporary replaces
  std::string Temporary;
  bool Stdout = false;
  int Slot = -1;  // in gTemporaryPaths
  int Fd = -1;
};

bool ParseCode(const std::string &Text, uint64_t &Value) {
  const bool IsHex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string Digits = IsHex ? Text.substr(2) : Text;
  if (Digits.empty() || Digits.size() > 16 ||
      Digits.find_first_not_of(IsHex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  Value = std::strtoull(Digits.c_str(), nullptr, IsHex ? 16 : 10);
  return errno == 0;
}

int Explain(const std::string &Text) {
  uint64_t Value = 0;
  if (!ParseCode(Text, Value)) {
    return BadInput("\"" + Text + "\" is not a number (write 0xA1130227 or a decimal value)");
  }
  const auto Readings = pirnsim::Explain(Value);
  if (Readings.empty()) {
    return BadInput(pirnsim::Hex(Value) +
                    " is no assertion code, test point, test-point value or marquee window of this driver");
  }
  std::string Out;
  for (const auto &Reading : Readings) {
    Out += Reading + "\n";
  }
  std::string Error;
  return StandardOutput().Write(Out, "the explanation", Error) ? ExitGood : BadInput(Error);
}

int DecodeTable(const std::string &Path, bool Json) {
  std::string Raw;
  if (const auto Error = sim::ReadRegularFile(Path, TableFileLimit, Raw)) {
    return BadInput(Path + ": " + *Error);
  }
  if (Raw.empty()) {
    return BadInput(Path + ": is empty, not a resume table");
  }
  const size_t First = Raw.find_first_not_of(" \t\r\n");
  if (First != std::string::npos && (Raw[First] == '{' || Raw[First] == '[')) {
    return BadInput(Path + ": is JSON, not a resume table (--save-table writes one)");
  }
  const std::vector<uint8_t> Bytes(Raw.begin(), Raw.end());
  const sim::TableDecodeResult Table = sim::DecodeResumeTable(Bytes);
  std::ostringstream Out;
  if (Json) {
    Out << pirnsim::TableJson(Table).dump(2) << "\n";
  } else {
    Out << "resume table " << Path << " (" << Bytes.size() << " bytes)\n";
    pirnsim::WriteTableText(Out, Table, "  ");
  }
  std::string Error;
  if (!StandardOutput().Write(Out.str(), "the decoded table", Error)) {
    return BadInput(Error);
  }
  if (!Table.Valid) {
    return BadInput(Path + ": " + Table.Error);
  }
  return ExitGood;
}

// Two output paths that name one file ("x.json" and "./x.json").
bool SameFile(const std::string &A, const std::string &B) {
  if (A == "-" || B == "-") {
    return A == B;
  }
  std::error_code Error;
  const auto Where = [&Error](const std::string &Path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(Path, Error), Error);
  };
  return Where(A) == Where(B);
}

struct RunOptions {
  std::string ScenarioPath;
  std::string JsonPath;
  std::string TraceFilter = "all";
  std::string SaveTable;
  bool Accesses = false;
  bool Echo = false;
};

int RunScenario(const RunOptions &Options) {
  pirnsim::ReportOptions Report;
  Report.Accesses = Options.Accesses;
  std::string Error;
  if (!pirnsim::ParseTraceFilter(Options.TraceFilter, Report, Error)) {
    return BadInput(Error);
  }
  const bool JsonOut = !Options.JsonPath.empty();
  const bool TableOut = !Options.SaveTable.empty();
  if (JsonOut && TableOut && SameFile(Options.JsonPath, Options.SaveTable)) {
    return BadInput(Options.JsonPath == "-"
                        ? "--json - and --save-table - both ask for standard output; give one of them a FILE"
                        : "--json and --save-table both name " + Options.JsonPath + "; give each its own FILE");
  }

  sim::Scenario Scenario;
  if (Options.ScenarioPath.empty()) {
    Scenario = sim::DefaultScenario();
  } else {
    const sim::ScenarioLoad Load = sim::LoadScenarioFile(Options.ScenarioPath);
    if (!Load.Value) {
      return BadInput(Options.ScenarioPath + ": " + Load.Error.Text());
    }
    Scenario = *Load.Value;
  }

  // The outputs, ready before anything is played.
  RemoveTemporariesOnSignals();
  OutputFile JsonFile;
  OutputFile TableFile;
  if ((JsonOut && !JsonFile.Open(Options.JsonPath, Error)) || (TableOut && !TableFile.Open(Options.SaveTable, Error))) {
    return BadInput(Error);
  }
  if (JsonOut && TableOut && JsonFile.ToStdout() && TableFile.ToStdout()) {
    return BadInput("--json and --save-table both ask for standard output; give one of them a FILE");
  }
  if (TableOut && TableFile.ToStdout() && ::isatty(STDOUT_FILENO)) {
    return BadInput("--save-table writes raw bytes: send standard output to a file or a pipe");
  }
  StandardOutput Out;
  if ((JsonOut && JsonFile.ToStdout()) || (TableOut && TableFile.ToStdout())) {
    if (!Out.Reserve()) {
      return BadInput(std::string("cannot set standard output aside: ") + std::strerror(errno));
    }
  }

  pirnsim::PlayOptions Play;
  Play.Accesses = Options.Accesses;
  Play.EchoTrace = Options.Echo;
  const pirnsim::PlayResult Result = pirnsim::Play(Scenario, Play);

  if (!Out.Reserved()) {
    std::ostringstream Text;
    pirnsim::WriteText(Text, Result.Report, Report);
    if (!Out.Write(Text.str(), "the report", Error)) {
      return BadInput(Error);
    }
  }
  if (JsonOut &&
      !JsonFile.Commit(pirnsim::ToJson(Result.Report, Report).dump(2) + "\n", Out, "the JSON report", Error)) {
    return BadInput(Error);
  }
  if (TableOut) {
    if (Result.HandedTable.empty()) {
      // Nothing to save; a file left by an earlier run must not pass for
      // this run's table.
      TableFile.Abandon();
      const bool Removed = TableFile.RemoveOld();
      std::fflush(stdout);
      std::fprintf(stderr, "pirnsim: no table was handed to SMM; %s not written%s\n",
                   TableFile.ToStdout() ? "standard output" : TableFile.Path().c_str(),
                   Removed ? " (the file an earlier run left there is removed)" : "");
    } else if (!TableFile.Commit(std::string(Result.HandedTable.begin(), Result.HandedTable.end()), Out, "the table",
                                 Error)) {
      return BadInput(Error);
    }
  }
  return Result.Report.Good ? ExitGood : ExitFailed;
}

std::string OneLine(const std::string &Text) {
  std::string Line;
  for (const char C : Text) {
    if (C == '\n') {
      if (!Line.empty() && Line.back() != ' ') {
        Line += "; ";
      }
    } else {
      Line += C;
    }
  }
  while (!Line.empty() && (Line.back() == ' ' || Line.back() == ';')) {
    Line.pop_back();
  }
  return Line;
}

int Main(int argc, char **argv) {
  CLI::App App{
      "pirnsim: boot the Pirn base driver on a modelled platform, play a boot and an S3 resume, report and "
      "verify the resume replay",
      "pirnsim"};
  App.require_subcommand(0, 1);
  App.set_version_flag("--version", Version, "print the version and exit");
  App.footer(
      "Exit status: 0 the verdict is good, 1 it failed, 2 bad usage, bad input or an output not written.\n"
      "Scenario format: scenarios/README.md (schema: scenarios/scenario.schema.json).\n");

  RunOptions Run;
  App.add_option("--scenario", Run.ScenarioPath, "JSON scenario file (default: the built-in scenario)")
      ->type_name("FILE");
  App.add_option("--json", Run.JsonPath,
                 "write the report as one JSON document to FILE ('-': standard output, which then carries "
                 "nothing else)")
      ->type_name("FILE|-");
  App.add_option("--trace-filter", Run.TraceFilter,
                 "trace lines shown, a comma-separated list of: error (filter 0x80000000), flow "
                 "(0x4000000000000), hub (0x100000), testpoint (0x1000000000000000), a filter value in "
                 "hex (0x...), all (the default) or none")
      ->type_name("LIST");
  App.add_flag("--accesses", Run.Accesses, "add the ordered hardware-access log of every section");
  App.add_option("--save-table", Run.SaveTable,
                 "save the resume table handed to SMM as raw bytes to FILE ('-': standard output, which "
                 "then carries nothing else)")
      ->type_name("FILE|-");
  App.add_flag("--echo", Run.Echo,
               "echo trace lines as the driver prints them (to standard error when standard output "
               "carries JSON or the table)");

  std::string Code;
  CLI::App *ExplainCmd = App.add_subcommand("explain", "explain an assertion code, test point or marquee window");
  ExplainCmd->add_option("CODE", Code, "the value, e.g. 0xA1130227")->required();

  std::string TablePath;
  bool TableJson = false;
  CLI::App *DecodeCmd = App.add_subcommand("decode-table", "decode a resume table saved as raw bytes");
  DecodeCmd->add_option("FILE", TablePath, "the table file (see --save-table)")->required()->type_name("FILE");
  DecodeCmd->add_flag("--json", TableJson, "write the decoded table as JSON to standard output");

  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &E) {
    if (E.get_exit_code() == 0) {  // --help, --version
      App.exit(E);
      return std::cout.flush() && std::fflush(stdout) == 0 ? ExitGood : BadInput("cannot write to standard output");
    }
    return BadInput(OneLine(E.what()) + " (pirnsim --help lists the options)");
  }

  if (*ExplainCmd || *DecodeCmd) {
    const std::string Command = *ExplainCmd ? "explain" : "decode-table";
    for (const char *Option : {"--scenario", "--json", "--trace-filter", "--accesses", "--save-table", "--echo"}) {
      if (App.count(Option) > 0) {
        std::string Hint;
        if (std::string(Option) == "--json" && *DecodeCmd) {
          Hint = " (for JSON write: pirnsim decode-table FILE --json)";
        }
        return BadInput(std::string(Option) + " belongs to the boot run, not to " + Command + Hint);
      }
    }
  }
  if (*ExplainCmd) {
    return Explain(Code);
  }
  if (*DecodeCmd) {
    return DecodeTable(TablePath, TableJson);
  }
  return RunScenario(Run);
}

}  // namespace

int main(int argc, char **argv) {
  // No exception leaves the program: whatever escapes is one line and exit 2.
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc &) {
    return BadInput("out of memory");
  } catch (const std::exception &E) {
    return BadInput(std::string("internal error: ") + E.what());
  } catch (...) {
    return BadInput("internal error");
  }
}
