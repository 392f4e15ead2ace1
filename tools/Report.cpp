// The text and JSON forms of a run report.
#include "tools/Report.h"

#include <cstdio>

#include "firmware/PirnTypes.h"
#include "sim/DebugPrint.h"
#include "tools/DiagMeanings.h"

namespace pirnsim {

using OJson = nlohmann::ordered_json;

// Formats Value as "0x" plus upper-case hex, zero-padded to Digits after clamping it to 0..16. For
// example, Hex(0x1F, 4) gives "0x001F", and a width of 0 pads nothing, so 0x1F stays "0x1F". The
// 40-byte buffer holds the prefix, 16 digits and the terminator with room to spare.
std::string Hex(uint64_t Value, int Digits) {
  // 64 bits never need more than 16 digits.
  const int Width = Digits < 0 ? 0 : (Digits > 16 ? 16 : Digits);
  char Text[40];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Width, static_cast<unsigned long long>(Value));
  return Text;
}

// AllFilters overrides the list. Otherwise a trace is shown only when its filter value equals one
// in Filters exactly, so an empty list with AllFilters false shows nothing.
bool ReportOptions::Shows(uint64_t Filter) const {
  if (AllFilters) {
    return true;
  }
  for (uint64_t F : Filters) {
    if (F == Filter) {
      return true;
    }
  }
  return false;
}

// Splits Text on commas, folds each name to lower case and turns it into filter values. Options is
// reset first, so the result reflects only this text. On failure, Filters keeps the names accepted
// before the bad one, and Error quotes the bad one.
bool ParseTraceFilter(const std::string &Text, ReportOptions &Options, std::string &Error) {
  std::vector<uint64_t> &Filters = Options.Filters;
  Filters.clear();
  Options.AllFilters = false;
  size_t Start = 0;
  // The loop runs while Start is at most the length, so a text with no comma still yields one
  // name. An empty text or a trailing comma yields an empty name, which matches nothing below and
  // is rejected.
  while (Start <= Text.size()) {
    size_t End = Text.find(',', Start);
    if (End == std::string::npos) {
      End = Text.size();
    }
    std::string Name = Text.substr(Start, End - Start);
    for (char &C : Name) {
      // The folding is ASCII only, so "FLOW" and "0X1F" are accepted as "flow" and "0x1f".
      C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
    }
    if (Name == "all") {
      // "all" only sets the flag. Names parsed alongside it still go into the list, but Shows
      // ignores the list while the flag is set.
      Options.AllFilters = true;
    } else if (Name == "none") {
      // Nothing to add: a list of only "none" shows no trace line.
    } else if (Name == "error") {
      Filters.push_back(FilterError);
    } else if (Name == "flow") {
      Filters.push_back(FilterFlow);
    } else if (Name == "hub") {
      Filters.push_back(FilterHub);
    } else if (Name == "testpoint") {
      Filters.push_back(FilterTestPoint);
    } else if (Name.size() > 2 && Name[0] == '0' && Name[1] == 'x' &&
               Name.find_first_not_of("0123456789abcdef", 2) == std::string::npos && Name.size() <= 18) {
      // A raw filter is "0x" followed by one to sixteen hex digits. Capping the name at 18
      // characters keeps the value within 64 bits, so stoull cannot overflow, and "0x" alone fails
      // the size test.
      Filters.push_back(std::stoull(Name.substr(2), nullptr, 16));
    } else {
      Error = "unknown trace filter \"" + Name + "\" (error, flow, hub, testpoint, all, none or a hex value)";
      return false;
    }
    // When End is the text length, this steps past it and ends the loop.
    Start = End + 1;
  }
  return true;
}

namespace {

// Maps the two-bit width code of a script entry to a label; codes above 3 show as "bad-width".
const char *WidthName(uint64_t Width) {
  switch (Width) {
    case 0:
      return "8-bit";
    case 1:
      return "16-bit";
    case 2:
      return "32-bit";
    case 3:
      return "64-bit";
    default:
      return "bad-width";
  }
}

// Uses two hex digits per byte of the entry width; for example, width code 1 is 2 bytes and gives
// 4 digits. A width with a byte count of 0 falls back to 8 digits.
int WidthDigits(uint64_t Width) {
  const unsigned Bytes = sim::BootScriptWidthBytes(Width);
  return Bytes == 0 ? 8 : static_cast<int>(2 * Bytes);
}

// Decodes a boot-script PCI address: bus from bits 24..31, device from bits 16..20, function from
// bits 8..10. For example, segment 0 and address 0x1F1A0340 print "PCI 0:1F:1A.3 reg 0x040".
std::string PciText(uint64_t Segment, uint64_t Address) {
  // The register number comes from bits 32..43 when any of them is set, otherwise from the low
  // byte.
  const uint64_t Register = (Address >> 32) & 0xFFF ? (Address >> 32) & 0xFFF : Address & 0xFF;
  char Text[64];
  std::snprintf(Text, sizeof Text, "PCI %llX:%02llX:%02llX.%llX reg 0x%03llX", static_cast<unsigned long long>(Segment),
                static_cast<unsigned long long>((Address >> 24) & 0xFF),
                static_cast<unsigned long long>((Address >> 16) & 0x1F),
                static_cast<unsigned long long>((Address >> 8) & 0x7), static_cast<unsigned long long>(Register));
  return Text;
}

// The hub register a window address reaches, for readers: "bus 0x10 index"
// or "bus 0x10 data".
std::string WindowText(uint64_t Address) {
  // Addresses outside the configuration window get no annotation, so callers can append the result
  // without checking.
  if (Address < ConfigWindowBase || Address >= ConfigWindowBase + ConfigWindowLimit) {
    return "";
  }
  // The offset into the window is read as a PCI configuration address by the PciAddress helpers.
  const auto Pci = static_cast<uint32_t>(Address - ConfigWindowBase);
  const uint32_t Register = PciAddressRegister(Pci);
  std::string Text = "  [bus " + Hex(PciAddressBus(Pci), 2);
  // Device and function are shown only when either is nonzero, so device 0 function 0 prints just
  // its bus.
  if (PciAddressDevice(Pci) != 0 || PciAddressFunction(Pci) != 0) {
    Text += " dev " + std::to_string(PciAddressDevice(Pci)) + " fn " + std::to_string(PciAddressFunction(Pci));
  }
  // The hub's index and data registers are named; any other register is shown as a three-digit hex
  // number.
  if (Register == HubIndexRegister) {
    Text += " index]";
  } else if (Register == HubDataRegister) {
    Text += " data]";
  } else {
    Text += " reg " + Hex(Register, 3) + "]";
  }
  return Text;
}

}  // namespace

// Builds one line: the kind name left-aligned in nine columns, the width label, then the operands
// of that kind. Memory entries also get the window annotation, and PCI entries the decoded bus,
// device and function.
std::string EntryText(const sim::ScriptEntry &E) {
  const int Digits = WidthDigits(E.Width);
  char Name[16];
  std::snprintf(Name, sizeof Name, "%-9s", sim::ScriptKindName(E.Kind));
  std::string Text = std::string(Name) + " " + WidthName(E.Width) + "  ";
  switch (E.Kind) {
    case sim::ScriptKind::MemWrite:
      // The written value uses the entry's own width in digits, so a 16-bit write shows "0x00FF",
      // while the address always has 16 digits.
      return Text + Hex(E.Address, 16) + " <- " + Hex(E.Value, Digits) + WindowText(E.Address);
    case sim::ScriptKind::MemPoll:
      // The poll mask and expected value always use 8 digits, whatever the entry width.
      return Text + Hex(E.Address, 16) + " until (value & " + Hex(E.Mask, 8) + ") == " + Hex(E.Value, 8) + "  delay " +
             Hex(E.Extra) + WindowText(E.Address);
    case sim::ScriptKind::PciWrite:
      return Text + PciText(E.Segment, E.Address) + " <- " + Hex(E.Value, Digits);
    case sim::ScriptKind::PciPoll:
      return Text + PciText(E.Segment, E.Address) + " until (value & " + Hex(E.Mask, 8) + ") == " + Hex(E.Value, 8) +
             "  delay " + Hex(E.Extra);
  }
  // A kind not handled above gets only the name and width prefix.
  return Text;
}

// The JSON form of EntryText. The width becomes a bit count (eight times the byte count),
// "segment" appears only for PCI kinds, and polls carry their expected value under "data" plus
// "mask" and "delay", while writes carry "value".
OJson EntryJson(const sim::ScriptEntry &E) {
  OJson J;
  J["op"] = sim::ScriptKindName(E.Kind);
  J["width_bits"] = 8 * sim::BootScriptWidthBytes(E.Width);
  const bool Pci = E.Kind == sim::ScriptKind::PciWrite || E.Kind == sim::ScriptKind::PciPoll;
  if (Pci) {
    J["segment"] = E.Segment;
  }
  J["address"] = Hex(E.Address);
  const bool Poll = E.Kind == sim::ScriptKind::MemPoll || E.Kind == sim::ScriptKind::PciPoll;
  J[Poll ? "data" : "value"] = Hex(E.Value);
  if (Poll) {
    J["mask"] = Hex(E.Mask);
    J["delay"] = Hex(E.Extra);
  }
  return J;
}

namespace {

// The elided range of Origin that starts at Index, or null.
const ElidedRange *ElidedAt(const std::vector<ElidedRange> &Elided, sim::ReplayOrigin Origin, size_t Index) {
  // Linear search; if several ranges start at the same index of the same origin, the first one
  // listed wins.
  for (const auto &E : Elided) {
    if (E.Origin == Origin && E.First == Index) {
      return &E;
    }
  }
  return nullptr;
}

}  // namespace

// Prints a decoded resume table: an optional header summary, one line per record, then warnings
// and the error. Records covered by an elided range collapse into one line carrying the range's
// text.
void WriteTableText(std::ostream &Out, const sim::TableDecodeResult &T, const std::string &Indent,
                    const std::vector<ElidedRange> &Elided) {
  // Only what was read: a block whose signature is wrong has no version,
  // size or records to show.
  if (T.HeaderRead) {
    Out << Indent << "signature \"TS3T\", version " << T.Version << ", size " << Hex(T.TableSize)
        << ", next-record offset " << Hex(T.NextRecordOffset);
    if (T.RecordsRead) {
      Out << ", " << T.Records.size() << " record" << (T.Records.size() == 1 ? "" : "s")
          << (T.Valid ? "" : " before the fault");
    }
    if (T.TerminatorRead) {
      Out << (T.Terminated ? ", terminated" : ", not terminated");
    }
    Out << "\n";
  }
  // Number is the 1-based record number shown. It is kept apart from Index so it stays correct
  // after a collapsed range.
  size_t Number = 0;
  for (size_t Index = 0; Index < T.Records.size(); Index++) {
    if (const ElidedRange *E = ElidedAt(Elided, sim::ReplayOrigin::Table, Index)) {
      // The range is used only if it ends inside the records; otherwise each record prints on its
      // own.
      if (E->Last >= Index && E->Last < T.Records.size()) {
        char Head[48];
        std::snprintf(Head, sizeof Head, "#%zu to #%zu", E->First + 1, E->Last + 1);
        Out << Indent << Head << "  " << E->Text << "\n";
        // Number becomes the count through the range's last record, so the next record prints as
        // Last + 2, its true position. Setting Index to Last lets the loop increment move past the
        // range.
        Number = E->Last + 1;
        Index = E->Last;
        continue;
      }
    }
    const auto &R = T.Records[Index];
    char Head[48];
    // Head holds the record number padded to four columns, the record offset in at least four hex
    // digits and the raw op code.
    std::snprintf(Head, sizeof Head, "#%-4zu @0x%04llX  op %u  ", ++Number, static_cast<unsigned long long>(R.Offset),
                  R.OpCode);
    sim::ScriptEntry E;
    // Records that map to a script entry print in the same form as the resume script; any other
    // record shows its op-code name and raw operands.
    if (sim::TableRecordEntry(R, E)) {
      Out << Indent << Head << EntryText(E) << "\n";
    } else {
      Out << Indent << Head << sim::TableOpCodeName(R.OpCode) << "  operands";
      for (uint64_t V : R.Operands) {
        Out << " " << Hex(V);
      }
      Out << "\n";
    }
  }
  for (const auto &W : T.Warnings) {
    Out << Indent << "warning: " << W << "\n";
  }
  // The error comes after the records, so a partial decode still shows how far it got.
  if (!T.Valid) {
    Out << Indent << "error: " << T.Error << "\n";
  }
}

// The JSON form of a decoded table. Unlike the text form, it lists every record with no elided
// ranges. A record gets an "entry" object only when it maps to a script entry.
OJson TableJson(const sim::TableDecodeResult &T) {
  OJson J;
  J["valid"] = T.Valid;
  if (!T.Valid) {
    J["error"] = T.Error;
  }
  // Fields never read are null.
  J["version"] = T.HeaderRead ? OJson(T.Version) : OJson(nullptr);
  J["size"] = T.HeaderRead ? OJson(Hex(T.TableSize)) : OJson(nullptr);
  J["next_record_offset"] = T.HeaderRead ? OJson(Hex(T.NextRecordOffset)) : OJson(nullptr);
  J["terminated"] = T.TerminatorRead ? OJson(T.Terminated) : OJson(nullptr);
  OJson Records = OJson::array();
  for (const auto &R : T.Records) {
    OJson Rec;
    Rec["offset"] = Hex(R.Offset);
    Rec["op_code"] = R.OpCode;
    Rec["name"] = sim::TableOpCodeName(R.OpCode);
    Rec["size"] = R.Size;
    sim::ScriptEntry E;
    if (sim::TableRecordEntry(R, E)) {
      Rec["entry"] = EntryJson(E);
    }
    OJson Operands = OJson::array();
    for (uint64_t V : R.Operands) {
      Operands.push_back(Hex(V));
    }
    Rec["operands"] = Operands;
    Records.push_back(Rec);
  }
  J["records"] = Records;
  J["warnings"] = T.Warnings;
  return J;
}

namespace {

// Joins the six words as 8-digit hex separated by single spaces, with no leading space.
std::string Words(const std::array<uint32_t, 6> &W) {
  std::string Text;
  for (uint32_t V : W) {
    Text += (Text.empty() ? "" : " ") + Hex(V, 8);
  }
  return Text;
}

OJson WordsJson(const std::array<uint32_t, 6> &W) {
  OJson J = OJson::array();
  for (uint32_t V : W) {
    J.push_back(Hex(V, 8));
  }
  return J;
}

// What a request, or a run of alike calls, came to: whether it returned and
// sent its message, the answer, the status and the response words (null
// where there was none).
template <typename Outcome>
void OutcomeJson(OJson &J, const Outcome &O) {
  // Serves both RequestFacts and CallRun, which carry these members. "status" and "status_name"
  // are null whenever the call did not return.
  J["returned"] = O.Returned;
  J["sent"] = O.Sent;
  J["answer"] = O.Answer ? OJson(Hex(*O.Answer, 8)) : OJson(nullptr);
  J["status"] = O.Returned ? OJson(Hex(O.Status)) : OJson(nullptr);
  J["status_name"] = O.Returned ? OJson(sim::StatusName(O.Status)) : OJson(nullptr);
  J["response"] = O.Response ? WordsJson(*O.Response) : OJson(nullptr);
}

// The outcome of one call: answer, status and response lines.
void WriteCallOutcome(std::ostream &Out, const std::string &Indent, bool Returned, bool Sent,
                      const std::optional<uint32_t> &Answer, uint64_t Status,
                      const std::optional<std::array<uint32_t, 6>> &Response) {
  // The answer's low byte is the status byte, and only 1 counts as success: 0x00000101 reads
  // "status byte 1: success", 0x00000102 "status byte 2: failure". Without an answer, the reason
  // is picked in order: not sent, then not returned, then returned with no answer.
  if (Answer) {
    Out << Indent << "answer      " << Hex(*Answer, 8) << "  (status byte " << (*Answer & 0xFF)
        << ((*Answer & 0xFF) == 1 ? ": success)" : ": failure)") << "\n";
  } else if (!Sent) {
    Out << Indent << "answer      none: the message was not sent\n";
  } else if (!Returned) {
    Out << Indent << "answer      none: the boot stopped before the controller answered\n";
  } else {
    Out << Indent << "answer      none: the controller did not answer\n";
  }
  // A call that never returned has no status or response, so the function stops after saying so.
  if (!Returned) {
    Out << Indent << "status      none: the call never returned (the boot stopped)\n";
    Out << Indent << "response    none\n";
    return;
  }
  Out << Indent << "status      " << sim::StatusName(Status) << " (" << Hex(Status) << ")\n";
  // A call that returned without a response array shows "untouched".
  Out << Indent << "response    " << (Response ? Words(*Response) : std::string("untouched")) << "\n";
}

// Lists POST codes in two hex digits per byte of their write width, with a meaning when
// PostCodeMeaning returns one. An empty list prints nothing, not even the header.
void WritePostCodes(std::ostream &Out, const std::string &Indent, const std::vector<PostItem> &Codes) {
  if (Codes.empty()) {
    return;
  }
  Out << Indent << "post codes (port 0x80):\n";
  for (const auto &P : Codes) {
    const std::string Meaning = PostCodeMeaning(P.Value);
    Out << Indent << "  " << Hex(P.Value, 2 * P.Width) << (Meaning.empty() ? "" : "  " + Meaning) << "\n";
  }
}

void WriteTraces(std::ostream &Out, const std::string &Indent, const std::vector<TraceItem> &Traces,
                 const ReportOptions &Options) {
  // The header is printed at the first trace that passes the filter, so a list whose traces are
  // all filtered out prints nothing.
  bool Header = false;
  for (const auto &T : Traces) {
    if (!Options.Shows(T.Filter)) {
      continue;
    }
    if (!Header) {
      Out << Indent << "trace:\n";
      Header = true;
    }
    char Filter[24];
    // The bracketed filter name is padded to 11 columns to align the trace texts; a longer name
    // pushes its text right.
    std::snprintf(Filter, sizeof Filter, "%-11s", ("[" + sim::FilterName(T.Filter) + "]").c_str());
    Out << Indent << "  " << Filter << " " << T.Text << "\n";
  }
}

void WriteEntryLine(std::ostream &Out, const std::string &Indent, const EntryItem &E) {
  char Where[40];
  // The item name fills 20 columns so entry texts line up.
  std::snprintf(Where, sizeof Where, "%-20s", sim::ItemName(E.Item).c_str());
  Out << Indent << Where << " " << EntryText(E.Item.Entry) << "\n";
}

void WriteAccesses(std::ostream &Out, const std::string &Indent, const std::string &Label,
                   const std::vector<sim::Access> &Accesses) {
  Out << Indent << Label << " (" << Accesses.size() << "):\n";
  for (const auto &A : Accesses) {
    Out << Indent << "  " << sim::Describe(A) << "\n";
  }
}

// One call prints as "call 3", a range as "calls 2 to 5".
std::string CallsText(uint32_t First, uint32_t Last) {
  return First == Last ? "call " + std::to_string(First)
                       : "calls " + std::to_string(First) + " to " + std::to_string(Last);
}

// The entries the calls between a run's first and last filed: one line.
std::string MiddleEntriesText(const Section &S, const CallRun &Run) {
  // A run's entries are index ranges into S.Entries: [FirstEntries, FirstEntriesEnd) for its first
  // call and [LastEntries, LastEntriesEnd) for its last, with the middle calls' entries between
  // them. PerCall is the first call's count, which the text gives as the count of each middle
  // call.
  const size_t PerCall = Run.FirstEntriesEnd - Run.FirstEntries;
  // No text is produced when the run has fewer than three calls, the first call filed nothing, or
  // nothing lies between the first and last calls' entries.
  if (Run.Count() < 3 || PerCall == 0 || Run.LastEntries <= Run.FirstEntriesEnd) {
    return "";
  }
  // Example: for calls 1 to 4 with the first call's entries at 10..11 and the last call's at
  // 16..17, From is entry 12 and To is entry 15. The result is "calls 2 to 3: 2 entries each, as
  // call 1's: ..." followed by their item names.
  const EntryItem &From = S.Entries[Run.FirstEntriesEnd];
  const EntryItem &To = S.Entries[Run.LastEntries - 1];
  return CallsText(Run.First + 1, Run.Last - 1) + ": " + std::to_string(PerCall) + " entr" +
         (PerCall == 1 ? "y" : "ies") + " each, as " + CallsText(Run.First, Run.First) +
         "'s: " + sim::ItemName(From.Item) + " to " + sim::ItemName(To.Item);
}

// Prints one run of alike calls as a single block: the shared outcome, post codes and traces, the
// first call's resume entries, a summary of the middle calls and the last call's entries.
void WriteRun(std::ostream &Out, const Section &S, const CallRun &Run, const ReportOptions &Options) {
  Out << "  " << CallsText(Run.First, Run.Last);
  if (Run.Count() > 1) {
    Out << " (" << Run.Count() << " alike, shown once)";
  }
  Out << ":\n";
  WriteCallOutcome(Out, "    ", Run.Returned, Run.Sent, Run.Answer, Run.Status, Run.Response);
  WritePostCodes(Out, "    ", Run.PostCodes);
  WriteTraces(Out, "    ", Run.Traces, Options);
  // The entries block appears when the first call filed entries or lost some; the last call's
  // entries are printed only inside it.
  if (Run.FirstEntriesEnd > Run.FirstEntries || !Run.Lost.empty()) {
    Out << "    resume entries left by " << CallsText(Run.First, Run.First) << ":\n";
    for (size_t I = Run.FirstEntries; I < Run.FirstEntriesEnd; I++) {
      WriteEntryLine(Out, "      ", S.Entries[I]);
    }
    if (!Run.Lost.empty()) {
      Out << "      LOST                 " << Run.Lost << "\n";
    }
    const std::string Middle = MiddleEntriesText(S, Run);
    if (!Middle.empty()) {
      Out << "    " << Middle << "\n";
    }
    // A single-call run has the same first and last call, so without the count check its entries
    // would print twice.
    if (Run.Count() > 1 && Run.LastEntriesEnd > Run.LastEntries) {
      Out << "    resume entries left by " << CallsText(Run.Last, Run.Last) << ":\n";
      for (size_t I = Run.LastEntries; I < Run.LastEntriesEnd; I++) {
        WriteEntryLine(Out, "      ", S.Entries[I]);
      }
    }
  }
  if (Options.Accesses) {
    // Only one set of accesses is shown for the whole run; the label says they are per call when
    // the run has several calls.
    WriteAccesses(Out, "    ", Run.Count() > 1 ? "hardware accesses of each call" : "hardware accesses", Run.Accesses);
  }
}

// Prints one section: title, request summary and facts, then either the runs of calls or the
// section-wide post codes, traces and entries, then the halt and the accesses.
void WriteSection(std::ostream &Out, const Section &S, const ReportOptions &Options) {
  Out << "\n-- " << S.Title << (S.Note.empty() ? "" : " (" + S.Note + ")") << " --\n";
  const bool Runs = !S.Calls.empty();
  if (S.Request) {
    const RequestFacts &R = *S.Request;
    Out << "  arguments   " << Words(R.Args) << "\n";
    // With no runs, the request was a single call, so its outcome prints here; with runs, each run
    // prints its own outcome and only the totals go here.
    if (!Runs) {
      WriteCallOutcome(Out, "  ", R.Returned, R.Sent, R.Answer, R.Status, R.Response);
    } else {
      Out << "  calls       " << R.Calls << " of " << R.Repeat << " ran, " << R.Failures << " failed";
      // When the boot stopped, the last call that ran is the one it stopped in, so the call count
      // names it.
      if (!R.Returned) {
        Out << "; the boot stopped in call " << R.Calls;
      }
      Out << "\n";
    }
  }
  for (const auto &[Name, Value] : S.Facts) {
    if (Runs && Name == "kept") {
      continue;  // the runs below show every call
    }
    char Label[40];
    // Fact names fill 11 columns after a two-space indent so values line up.
    std::snprintf(Label, sizeof Label, "  %-11s ", Name.c_str());
    Out << Label << Value << "\n";
  }
  if (Runs) {
    for (const auto &Run : S.Calls) {
      WriteRun(Out, S, Run, Options);
    }
    if (!S.Lost.empty()) {
      Out << "  resume entries lost:\n";
      for (const auto &L : S.Lost) {
        Out << "    LOST                 " << L << "\n";
      }
    }
  } else {
    WritePostCodes(Out, "  ", S.PostCodes);
    WriteTraces(Out, "  ", S.Traces, Options);
    if (!S.Entries.empty() || !S.Lost.empty()) {
      Out << "  resume entries left:\n";
      for (const auto &E : S.Entries) {
        WriteEntryLine(Out, "    ", E);
      }
      for (const auto &L : S.Lost) {
        Out << "    LOST                 " << L << "\n";
      }
    }
  }
  if (S.Halt) {
    Out << "  HALTED      " << S.Halt->Reason;
    // A zero code gets no hex form and no assertion lookup; a nonzero code is explained when
    // FindAssertion knows it.
    if (S.Halt->Code != 0) {
      Out << " " << Hex(S.Halt->Code, 8);
      if (const AssertionInfo *A = FindAssertion(S.Halt->Code)) {
        Out << " (" << A->Name << "): " << A->Meaning;
      }
    }
    // The message goes on its own line, aligned under the reason.
    Out << "\n              " << S.Halt->Message << "\n";
  }
  // With runs, each run has already printed its own accesses.
  if (Options.Accesses && !Runs) {
    WriteAccesses(Out, "  ", "hardware accesses", S.Accesses);
  }
}

// Each code carries its width in bits, its value in two hex digits per byte and its meaning, which
// is empty when none is known.
OJson PostCodesJson(const std::vector<PostItem> &Codes) {
  OJson Posts = OJson::array();
  for (const auto &P : Codes) {
    OJson Item;
    Item["width_bits"] = 8 * P.Width;
    Item["value"] = Hex(P.Value, 2 * P.Width);
    Item["meaning"] = PostCodeMeaning(P.Value);
    Posts.push_back(Item);
  }
  return Posts;
}

// Applies the same trace filter as the text report.
OJson TracesJson(const std::vector<TraceItem> &Items, const ReportOptions &Options) {
  OJson Traces = OJson::array();
  for (const auto &T : Items) {
    if (Options.Shows(T.Filter)) {
      Traces.push_back({{"filter", sim::FilterName(T.Filter)}, {"text", T.Text}});
    }
  }
  return Traces;
}

// Serialises S.Entries from Begin up to End, stopping at the end of the vector if End lies past
// it. "number" is the 1-based index within the entry's origin, and "offset" is added only for
// entries that came from the table.
OJson EntriesJson(const Section &S, size_t Begin, size_t End) {
  OJson Entries = OJson::array();
  for (size_t I = Begin; I < End && I < S.Entries.size(); I++) {
    const EntryItem &E = S.Entries[I];
    OJson Item = EntryJson(E.Item.Entry);
    Item["where"] = sim::ItemName(E.Item);
    Item["origin"] = sim::ReplayOriginName(E.Item.Origin);
    Item["number"] = E.Item.Index + 1;
    if (E.Item.Origin == sim::ReplayOrigin::Table) {
      Item["offset"] = Hex(E.Item.TableOffset, 4);
    }
    Entries.push_back(Item);
  }
  return Entries;
}

// Mirrors WriteSection: runs go under "calls", and the section-wide post codes, trace, resume
// entries and accesses appear only when there are no runs. Lost entries and the halt appear either
// way.
OJson SectionJson(const Section &S, const ReportOptions &Options) {
  OJson J;
  J["kind"] = S.Kind;
  J["title"] = S.Title;
  if (!S.Note.empty()) {
    J["note"] = S.Note;
  }
  if (S.Request) {
    const RequestFacts &R = *S.Request;
    OJson Q;
    Q["image"] = R.Image;
    Q["instance"] = R.Instance;
    Q["message"] = Hex(R.Message);
    Q["arguments"] = WordsJson(R.Args);
    Q["repeat"] = R.Repeat;
    Q["calls"] = R.Calls;
    OutcomeJson(Q, R);
    Q["failures"] = R.Failures;
    J["request"] = Q;
  }
  if (!S.Calls.empty()) {
    OJson Runs = OJson::array();
    for (const CallRun &Run : S.Calls) {
      OJson Item;
      Item["first_call"] = Run.First;
      Item["last_call"] = Run.Last;
      OutcomeJson(Item, Run);
      Item["post_codes"] = PostCodesJson(Run.PostCodes);
      Item["trace"] = TracesJson(Run.Traces, Options);
      Item["first_call_entries"] = EntriesJson(S, Run.FirstEntries, Run.FirstEntriesEnd);
      // An empty string when the run has no middle calls to summarise.
      Item["calls_between"] = MiddleEntriesText(S, Run);
      Item["last_call_entries"] =
          Run.Count() > 1 ? EntriesJson(S, Run.LastEntries, Run.LastEntriesEnd) : OJson::array();
      Item["lost"] = Run.Lost;
      if (Options.Accesses) {
        OJson Accesses = OJson::array();
        for (const auto &A : Run.Accesses) {
          Accesses.push_back(sim::Describe(A));
        }
        Item["accesses"] = Accesses;
      }
      Runs.push_back(Item);
    }
    J["calls"] = Runs;
  }
  OJson Facts = OJson::object();
  for (const auto &[Name, Value] : S.Facts) {
    if (!S.Calls.empty() && Name == "kept") {
      continue;  // the runs of calls show every call
    }
    Facts[Name] = Value;
  }
  J["facts"] = Facts;
  const bool Runs = !S.Calls.empty();
  if (!Runs) {
    // A repeated request has these per run of calls.
    J["post_codes"] = PostCodesJson(S.PostCodes);
    J["trace"] = TracesJson(S.Traces, Options);
    J["resume_entries"] = EntriesJson(S, 0, S.Entries.size());
  }
  J["lost_entries"] = S.Lost;
  if (S.Halt) {
    // Unlike the text form, the halt code is always included, as eight hex digits even when it is
    // zero.
    J["halt"] = {{"reason", S.Halt->Reason}, {"code", Hex(S.Halt->Code, 8)}, {"message", S.Halt->Message}};
  }
  if (Options.Accesses && !Runs) {
    OJson Accesses = OJson::array();
    for (const auto &A : S.Accesses) {
      Accesses.push_back(sim::Describe(A));
    }
    J["accesses"] = Accesses;
  }
  return J;
}

}  // namespace

namespace {

// "locked", "UNLOCKED (0x101313AC)" or "not reached".
std::string LockText(const std::optional<std::array<bool, 3>> &Bits) {
  // Without bits, the lock was never read at that point of the run.
  if (!Bits) {
    return "not reached";
  }
  static constexpr const char *Registers[3] = {"0x101311AC", "0x101313AC", "0x101315AC"};
  std::string Clear;
  for (size_t I = 0; I < 3; I++) {
    if (!(*Bits)[I]) {
      Clear += std::string(Clear.empty() ? "" : ", ") + Registers[I];
    }
  }
  return Clear.empty() ? "locked" : "UNLOCKED (" + Clear + ")";
}

// Null when the lock was not read; otherwise the three bits, in the order of LockText's registers.
OJson LockJson(const std::optional<std::array<bool, 3>> &Bits) {
  if (!Bits) {
    return nullptr;
  }
  return OJson::array({(*Bits)[0], (*Bits)[1], (*Bits)[2]});
}

}  // namespace

// Collects, for each run with middle calls, the contiguous range of script or table entries those
// calls filed, so that the script, table and replay listings can collapse it into one line.
std::vector<ElidedRange> ElidedRanges(const RunReport &R) {
  std::vector<ElidedRange> Ranges;
  for (const auto &S : R.Sections) {
    for (const auto &Run : S.Calls) {
      const std::string Middle = MiddleEntriesText(S, Run);
      if (Middle.empty()) {
        continue;
      }
      const sim::ReplayItem &From = S.Entries[Run.FirstEntriesEnd].Item;
      const sim::ReplayItem &To = S.Entries[Run.LastEntries - 1].Item;
      // A range must lie within one origin's list, in order; entries spanning two origins or
      // running backwards stay listed one by one.
      if (From.Origin != To.Origin || To.Index < From.Index) {
        continue;
      }
      // The step name is the section title up to its first colon, or the whole title when it has
      // none.
      const std::string Step = S.Title.substr(0, S.Title.find(':'));
      // First and Last are indexes into the origin's own list, which the writers compare with
      // their entry or item indexes.
      Ranges.push_back({From.Origin, From.Index, To.Index,
                        "the entries of " + CallsText(Run.First + 1, Run.Last - 1) + " of " + Step + ", " +
                            std::to_string(Run.FirstEntriesEnd - Run.FirstEntries) + " each, as " +
                            CallsText(Run.First, Run.First) + "'s"});
    }
  }
  return Ranges;
}

// Writes the text report in a fixed order: header and instances, each section, the resume script,
// the hand-off to SMM, the replay, model violations, then the verdict with reasons, warnings and
// lock states. The elided ranges serve both the script and the handed-over table.
void WriteText(std::ostream &Out, const RunReport &R, const ReportOptions &Options) {
  Out << "== pirnsim: scenario \"" << R.Scenario << "\" -- " << (R.HardwareMode ? "hardware" : "simulator") << " mode, "
      << R.Images << " driver image" << (R.Images == 1 ? "" : "s") << ", " << R.Instances.size() << " hub instance"
      << (R.Instances.size() == 1 ? "" : "s") << " ==\n";
  if (!R.Description.empty()) {
    Out << R.Description << "\n";
  }
  for (const auto &[Id, Address] : R.Instances) {
    Out << "  instance " << Id << ": PCI address " << Hex(Address, 8) << " (segment " << PciAddressSegment(Address)
        << ", bus " << Hex(PciAddressBus(Address), 2) << ")\n";
  }
  for (const auto &S : R.Sections) {
    WriteSection(Out, S, Options);
  }
  Out << "\n-- Resume script (S3 Save State), " << R.Script.size() << " entr" << (R.Script.size() == 1 ? "y" : "ies")
      << " --\n";
  const std::vector<ElidedRange> Elided = ElidedRanges(R);
  for (size_t I = 0; I < R.Script.size(); I++) {
    if (const ElidedRange *E = ElidedAt(Elided, sim::ReplayOrigin::Script, I)) {
      if (E->Last >= I && E->Last < R.Script.size()) {
        Out << "  #" << E->First + 1 << " to #" << E->Last + 1 << "  " << E->Text << "\n";
        I = E->Last;
        continue;
      }
    }
    char Where[24];
    std::snprintf(Where, sizeof Where, "#%-5zu", I + 1);
    Out << "  " << Where << " " << EntryText(R.Script[I]) << "\n";
  }
  Out << "\n-- Hand-off to SMM --\n";
  if (!R.Handoff) {
    Out << "  none: ready-to-boot did not hand a table over\n";
  } else {
    const HandOff &H = *R.Handoff;
    Out << "  communicate buffer:";
    for (size_t I = 0; I < H.Buffer.size(); I++) {
      // Prints sixteen bytes per line, each as two hex digits with the "0x" removed; every
      // sixteenth byte opens a new indented line.
      Out << (I % 16 == 0 ? "\n    " : " ") << Hex(H.Buffer[I], 2).substr(2);
    }
    Out << "\n  header GUID " << H.HeaderGuid << ", message length " << H.MessageLength << ", command " << H.Command
        << ", shared record at " << Hex(H.PrivateData) << "\n";
    // The table is shown only when the SMM handler accepted the buffer.
    if (!H.Delivered) {
      Out << "  refused by the SMM handler: " << H.Error << "\n";
    } else {
      Out << "  resume table at " << Hex(H.TableAddress) << " as the SMM handler received it:\n";
      WriteTableText(Out, H.Table, "    ", Elided);
    }
  }
  Out << "\n-- S3 resume replay --\n";
  const ReplayReport &P = R.Replay;
  if (!P.Played) {
    Out << "  not played: " << P.NotPlayed << "\n";
  } else {
    size_t Writes = 0;
    size_t Matched = 0;
    for (const auto &S : P.Steps) {
      Writes += S.Outcome == sim::ReplayOutcome::Written ? 1 : 0;
      Matched += S.Outcome == sim::ReplayOutcome::Matched ? 1 : 0;
    }
    Out << "  hubs reset to their power-on state; " << P.Items.size() << " entries replayed: " << Writes << " write"
        << (Writes == 1 ? "" : "s") << " went out, " << Matched << " poll" << (Matched == 1 ? "" : "s") << " matched";
    // Every step that was neither written nor matched counts as failed.
    const size_t Other = P.Steps.size() - Writes - Matched;
    Out << (Other == 0 ? "" : ", " + std::to_string(Other) + " failed (below)") << "\n";
    for (size_t I = 0; I < P.Items.size() && I < P.Steps.size(); I++) {
      const auto &S = P.Steps[I];
      if (S.Outcome == sim::ReplayOutcome::Written || S.Outcome == sim::ReplayOutcome::Matched) {
        continue;
      }
      Out << "  " << sim::ItemName(P.Items[I]) << ": " << sim::ReplayOutcomeName(S.Outcome);
      // The read count and the last value read appear only when at least one read was made.
      if (S.Reads > 0) {
        Out << " after " << S.Reads << " read" << (S.Reads == 1 ? "" : "s") << ", last " << Hex(S.LastRead, 8);
      }
      Out << "\n";
    }
    Out << "  hub registers written at boot:\n";
    for (const auto &Row : P.Registers) {
      char Line[160];
      // Each row compares the value written at boot with the value after resume. Names longer than
      // 40 columns push the rest right, and the 160-byte buffer cuts off anything beyond it.
      std::snprintf(Line, sizeof Line, "    %-40s boot %s  resume %s  %s", Row.Name.c_str(),
                    Hex(Row.Check.BootValue, 8).c_str(), Hex(Row.Check.ResumeValue, 8).c_str(),
                    Row.Check.Restored ? "restored" : "NOT RESTORED");
      Out << Line << (Row.Writer.empty() ? "" : "  (" + Row.Writer + ")") << "\n";
    }
    if (Options.Accesses) {
      Out << "  replay accesses (" << P.Accesses.size() << "):\n";
      for (const auto &A : P.Accesses) {
        Out << "    " << sim::Describe(A) << "\n";
      }
    }
  }
  // Model violations print whether or not the replay was played.
  for (const auto &V : R.ModelViolations) {
    Out << "  model: " << V << "\n";
  }
  Out << "\nVERDICT: " << (R.Good ? "GOOD" : "FAILED") << "\n";
  for (const auto &Reason : R.Reasons) {
    Out << "  - " << Reason << "\n";
  }
  for (const auto &Warning : R.Warnings) {
    Out << "  warning: " << Warning << "\n";
  }
  if (!R.Locks.empty()) {
    Out << "  hardware-init lock (bit 0 of 0x101311AC, 0x101313AC, 0x101315AC):\n";
    for (const auto &L : R.Locks) {
      char Name[48];
      std::snprintf(Name, sizeof Name, "instance %u (bus 0x%02X)", L.Id, PciAddressBus(L.PciAddress));
      Out << "    " << Name << "  ";
      // An instance with no hub on its bus has no lock bits to show.
      if (!L.HubPresent) {
        Out << "no hub answers on this bus\n";
        continue;
      }
      Out << "ready-to-boot " << LockText(L.AtReadyToBoot) << ", after the resume " << LockText(L.AfterResume) << "\n";
    }
  }
}

// Builds the JSON report from the same parts as WriteText. The handed-over table lists every
// record, and replay entries collapse only when every step in a range succeeded.
OJson ToJson(const RunReport &R, const ReportOptions &Options) {
  OJson J;
  J["scenario"] = R.Scenario;
  J["description"] = R.Description;
  J["mode"] = R.HardwareMode ? "hardware" : "simulator";
  J["images"] = R.Images;
  OJson Instances = OJson::array();
  for (const auto &[Id, Address] : R.Instances) {
    Instances.push_back({{"id", Id}, {"pci_address", Hex(Address, 8)}});
  }
  J["instances"] = Instances;
  OJson Sections = OJson::array();
  for (const auto &S : R.Sections) {
    Sections.push_back(SectionJson(S, Options));
  }
  J["sections"] = Sections;
  const std::vector<ElidedRange> Elided = ElidedRanges(R);
  OJson Script = OJson::array();
  for (size_t I = 0; I < R.Script.size(); I++) {
    if (const ElidedRange *E = ElidedAt(Elided, sim::ReplayOrigin::Script, I)) {
      if (E->Last >= I && E->Last < R.Script.size()) {
        // An elided range appears as an object with 1-based first and last numbers and the range
        // text, in place of entry fields.
        Script.push_back({{"elided_first", E->First + 1}, {"elided_last", E->Last + 1}, {"text", E->Text}});
        I = E->Last;
        continue;
      }
    }
    Script.push_back(EntryJson(R.Script[I]));
  }
  J["resume_script"] = Script;
  if (R.Handoff) {
    const HandOff &H = *R.Handoff;
    OJson Bytes = OJson::array();
    for (uint8_t B : H.Buffer) {
      // Buffer bytes are plain numbers here, not hex strings.
      Bytes.push_back(B);
    }
    J["handoff"] = {{"delivered", H.Delivered},
                    {"error", H.Error},
                    {"buffer", Bytes},
                    {"header_guid", H.HeaderGuid},
                    {"message_length", H.MessageLength},
                    {"command", H.Command},
                    {"private_data", Hex(H.PrivateData)},
                    {"table_address", Hex(H.TableAddress)},
                    {"table", TableJson(H.Table)}};
  } else {
    J["handoff"] = nullptr;
  }
  OJson Replay;
  Replay["played"] = R.Replay.Played;
  if (!R.Replay.Played) {
    Replay["not_played"] = R.Replay.NotPlayed;
  }
  // Entries of summarised calls are one item, unless one of them failed.
  const auto AllWent = [&R](size_t From, size_t To) {
    // The range includes To; the caller checks To against the size of Steps before calling.
    for (size_t I = From; I <= To; I++) {
      const auto Outcome = R.Replay.Steps[I].Outcome;
      if (Outcome != sim::ReplayOutcome::Written && Outcome != sim::ReplayOutcome::Matched) {
        return false;
      }
    }
    return true;
  };
  OJson Steps = OJson::array();
  for (size_t I = 0; I < R.Replay.Items.size() && I < R.Replay.Steps.size(); I++) {
    const auto &Here = R.Replay.Items[I];
    // Replay items are matched to ranges by origin and index, because a range's indexes refer to
    // the script or table, not to the replay order.
    if (const ElidedRange *E = ElidedAt(Elided, Here.Origin, Here.Index)) {
      // To assumes the range's entries were replayed one after another; the test below confirms
      // that item To really is the range's last entry before anything is collapsed.
      const size_t To = I + (E->Last - E->First);
      // The bounds test comes first, so the lookups after it stay within Steps. If any step in the
      // range failed, each entry is listed on its own so the failure stays visible.
      if (To < R.Replay.Steps.size() && R.Replay.Items[To].Origin == Here.Origin &&
          R.Replay.Items[To].Index == E->Last && AllWent(I, To)) {
        Steps.push_back({{"elided_first", sim::ItemName(Here)},
                         {"elided_last", sim::ItemName(R.Replay.Items[To])},
                         {"outcome", "written or matched"},
                         {"text", E->Text}});
        I = To;
        continue;
      }
    }
    const auto &S = R.Replay.Steps[I];
    OJson Item = EntryJson(R.Replay.Items[I].Entry);
    Item["where"] = sim::ItemName(R.Replay.Items[I]);
    Item["outcome"] = sim::ReplayOutcomeName(S.Outcome);
    // "reads" and "last_read" appear only when a read was made.
    if (S.Reads > 0) {
      Item["reads"] = S.Reads;
      Item["last_read"] = Hex(S.LastRead, 8);
    }
    Steps.push_back(Item);
  }
  Replay["entries"] = Steps;
  OJson Registers = OJson::array();
  for (const auto &Row : R.Replay.Registers) {
    Registers.push_back({{"register", Row.Name},
                         {"boot", Hex(Row.Check.BootValue, 8)},
                         {"resume", Hex(Row.Check.ResumeValue, 8)},
                         {"restored", Row.Check.Restored},
                         {"last_written_by", Row.Writer}});
  }
  Replay["registers"] = Registers;
  if (Options.Accesses) {
    OJson Accesses = OJson::array();
    for (const auto &A : R.Replay.Accesses) {
      Accesses.push_back(sim::Describe(A));
    }
    Replay["accesses"] = Accesses;
  }
  J["replay"] = Replay;
  J["model_violations"] = R.ModelViolations;
  OJson Locks = OJson::array();
  for (const auto &L : R.Locks) {
    Locks.push_back({{"instance", L.Id},
                     {"bus", Hex(PciAddressBus(L.PciAddress), 2)},
                     {"hub", L.HubPresent},
                     {"ready_to_boot", LockJson(L.AtReadyToBoot)},
                     {"after_resume", LockJson(L.AfterResume)}});
  }
  // The verdict groups good, reasons, warnings and lock states; each lock shows its bus in two hex
  // digits and null bits where the lock was never read.
  J["verdict"] = {{"good", R.Good}, {"reasons", R.Reasons}, {"warnings", R.Warnings}, {"locks", Locks}};
  return J;
}

}  // namespace pirnsim
