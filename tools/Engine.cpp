// Plays a scenario on the platform model with the unchanged driver images.
#include "tools/Engine.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <span>

#include "diag/Diag.h"
#include "driver/Driver.h"
#include "platform/PlatformData.h"
#include "s3save/S3Save.h"
#include "sim/Hub.h"
#include "sim/Platform.h"
#include "sim/PlatformHobs.h"
#include "sim/S3SaveState.h"
#include "sim/SmmComm.h"
#include "sim/TopologyProtocol.h"
#include "tools/DiagMeanings.h"

namespace pirnsim {
namespace {

// PCD values of the platform before the scenario's own.
const std::map<uint32_t, uint64_t> DefaultPcd = {
    {850, 0},  {1185, 0}, {1108, 2}, {1184, 0}, {1190, 0}, {1188, 0}, {1189, 0x0C910600},
    {1186, 0}, {1118, 0}, {1117, 0}, {1187, 0}, {1345, 0}, {1346, 0}, {1347, 0x4000},
};

// Wraps the instance list in Levels groups, each the only child of the one above: Levels 1 gives
// group(instances), Levels 3 gives group(group(group(instances))). For 0 it returns an empty node,
// and ScenarioTopology does not call it with 0.
sim::TopologyNode Nest(std::vector<sim::TopologyNode> Instances, uint32_t Levels) {
  if (Levels == 0) {
    // The instance list is the top list: the first instance is the root.
    return sim::TopologyNode{};  // unused
  }
  sim::TopologyNode Node = sim::TopologyGroup(std::move(Instances));
  // The loop starts at 1 because the first group was made just above.
  for (uint32_t L = 1; L < Levels; L++) {
    Node = sim::TopologyGroup({Node});
  }
  return Node;
}

// Builds a controller handler that ignores the message id and answers with the scenario's status,
// and with its fixed response words if it has them, else with the argument words echoed. The
// lambda holds its own copy of H.
sim::QeltHandler HandlerFor(const sim::ScenarioHandler &H) {
  return [H](uint32_t, const sim::QeltWordArray &Arguments) {
    sim::QeltReply Reply;
    Reply.Status = H.Status;
    Reply.Words = H.Response ? *H.Response : Arguments;
    return Reply;
  };
}

// Adapts HubRegisterName to the register-naming callback that JudgeReplay takes.
std::string RegisterText(uint64_t Key) { return sim::HubRegisterName(Key); }

// A request that reaches the mailbox leaves 18 resume entries: index and data
// for each of the six argument words, the command and the doorbell, then the
// index for the poll and the poll of the answer.
constexpr size_t RequestResumeEntries = 18;

// Entries are numbered from 1; 1 to 12 are index and data pairs, so entry 7 gives (7 - 1) / 2 =
// argument word 3, then 13 and 14 the command, 15 and 16 the doorbell, 17 and 18 the answer poll.
std::string ResumeEntryPart(size_t Entry) {
  if (Entry <= 12) {
    return "argument word " + std::to_string((Entry - 1) / 2);
  }
  return Entry <= 14 ? "the command" : Entry <= 16 ? "the doorbell" : "the answer poll";
}

// The messages with which the resume library refuses an entry (status 7).
constexpr const char *RefusalMessages[] = {
    "No enough space for s3 data save\n",
    "TevS3Lib table allocate fail\n",
    "TevS3Lib table Signature check fail\n",
    "TevS3Lib table boundary check fail\n",
};

// Plays one scenario on one platform model: Run builds the platform, starts each image, plays the
// steps in order and judges the result. Begin and Finish bracket each section with marks into the
// trace, script and table. Halted stops all further images and steps after the first stop.
class Player {
 public:
  // Keeps references only, so the scenario and options must outlive the Player, as Play ensures.
  Player(const sim::Scenario &S, const PlayOptions &O) : S(S), O(O) {}

  // Fills the report header from the scenario, then plays everything and gathers the verdict;
  // meant to be called once, since it moves the result out.
  PlayResult Run() {
    RunReport &R = Result.Report;
    R.Scenario = S.Name;
    R.Description = S.Description;
    R.HardwareMode = S.HardwareMode;
    R.Images = S.Images;
    for (const auto &I : S.Instances) {
      R.Instances.emplace_back(I.Id, I.PciAddress);
    }
    Build();
    // Images start in index order; a halt in one keeps the later ones from starting at all.
    for (uint32_t I = 0; I < S.Images && !Halted; I++) {
      StartImage(I);
    }
    for (size_t I = 0; I < S.Steps.size() && !Halted; I++) {
      PlayStep(I, S.Steps[I]);
    }
    if (Halted) {
      R.Replay.NotPlayed = "the boot halted";
    } else if (!ResumePlayed) {
      R.Replay.NotPlayed = "the scenario has no resume step";
      NameLostTables();
    }
    // The script is taken after every step, so the report holds all entries, including those of
    // any step that halted.
    R.Script = P->s3SaveState.Script();
    for (const auto &V : P->Violations()) {
      R.ModelViolations.push_back(V);
    }
    // Lock judgement needs the audits SnapshotBoot and Resume made, so it runs after all steps.
    JudgeLocks();
    // Only Reasons decide the verdict; Warnings, such as a lock hook that never ran, leave it
    // good.
    R.Good = R.Reasons.empty();
    for (Section &Sec : R.Sections) {
      if (Sec.Kind == "resume") {
        Sec.Facts.emplace_back("verdict", R.Good ? "good: every poll matched, every register was restored and no "
                                                   "resume entry was lost"
                                                 : std::to_string(R.Reasons.size()) +
                                                       " fault(s), listed under the "
                                                       "verdict");
      }
    }
    return std::move(Result);
  }

 private:
  // ---- Platform ----------------------------------------------------------
  sim::Hub *HubOnBus(uint8_t Bus) {
    // First hub whose bus matches, or null; segments are not compared.
    for (const auto &H : P->hubs) {
      if (H->Bus() == Bus) {
        return H.get();
      }
    }
    return nullptr;
  }

  // Builds the platform from the scenario's protocol choices, then sets MSRs, PCD values, hubs,
  // controllers and HOBs before any image starts.
  void Build() {
    sim::PlatformOptions PO;
    PO.DebugPrint = S.Protocols.DebugPrint;
    PO.Pcd = S.Protocols.Pcd;
    PO.PiPcd = S.Protocols.PiPcd;
    PO.S3SaveState = S.Protocols.S3SaveState;
    PO.SmmCommunication = S.Protocols.SmmCommunication;
    PO.Topology = S.Protocols.Topology;
    PO.Simulator = !S.HardwareMode;
    PO.Images = S.Images;
    PO.EchoTrace = O.EchoTrace;
    P = sim::MakeDefaultPlatform(PO);

    for (const auto &[Index, Value] : S.Msrs) {
      P->machine.SetMsr(Index, Value);
    }
    // Defaults go in first and the scenario's values after, so a scenario token overrides the
    // default of the same token.
    for (const auto &[Token, Value] : DefaultPcd) {
      P->pcd.Set(Token, Value);
    }
    for (const auto &[Token, Value] : S.Pcd) {
      P->pcd.Set(Token, Value);
    }
    // PcdSmmCommBuffer holds the model's buffer address only when the scenario asks for one, and 0
    // otherwise.
    P->pcd.Set(gTevPcdTokenSpaceGuid, PcdSmmCommBuffer, S.CommBuffer ? P->smm.CommBufferAddress() : 0);

    // A hub on every instance bus of segment 0 (the platform's own hubs stay:
    // they are hardware whether the topology names them or not).
    for (const auto &I : S.Instances) {
      if (PciAddressSegment(I.PciAddress) != 0) {
        continue;  // outside the window: nothing answers there
      }
      const auto Bus = static_cast<uint8_t>(PciAddressBus(I.PciAddress));
      // A bus the platform already has a hub on reuses that hub, so power-on values go onto it
      // rather than a second hub.
      sim::Hub *H = HubOnBus(Bus);
      if (H == nullptr) {
        H = &P->AddHub(Bus);
      }
      // Only scenario buses are listed; the PCI I/O step reports the lock registers of these buses
      // only.
      ScenarioBuses.insert(Bus);
      for (const auto &[Register, Value] : I.PowerOn) {
        H->SetPowerOn(Register, Value);
      }
    }
    // Controller settings apply to every hub, the platform's own hubs included.
    for (const auto &H : P->hubs) {
      sim::QeltController &Q = H->Qelt();
      Q.SetBusyReads(S.Controller.Latency);
      if (S.Controller.NeverAnswers) {
        Q.SetNeverAnswer(true);
      }
      // The default handler also replaces the four built-in messages, so only the scenario decides
      // every answer.
      if (S.Controller.Default) {
        Q.SetUnknownHandler(HandlerFor(*S.Controller.Default));
        for (uint32_t Builtin : {sim::QeltMsgEcho, sim::QeltMsgVersion, sim::QeltMsgChecksum, sim::QeltMsgNonZero}) {
          Q.SetHandler(Builtin, HandlerFor(*S.Controller.Default));
        }
      }
      // Set after the default, so a message the scenario names keeps its own handler.
      for (const auto &[Id, Handler] : S.Controller.Messages) {
        Q.SetHandler(Id, HandlerFor(Handler));
      }
    }

    // HOB list: the scenario's topology and heap HOBs.
    P->hobs.Topology = ScenarioTopology(S);
    P->hobs.HeapHobs = ScenarioHeapHobs(S);
    P->hobs.Install();
    // Clearing the log here keeps the build's accesses out of the first section.
    P->machine.ClearLog();
  }

  // ---- Sections ------------------------------------------------------------
  Section Begin(const std::string &Kind, const std::string &Title, const std::string &Note) {
    Section Sec;
    Sec.Kind = Kind;
    Sec.Title = Title;
    Sec.Note = Note;
    TraceMark = P->debugPrint.Lines().size();
    ScriptMark = P->s3SaveState.Script().size();
    P->machine.ClearLog();
    return Sec;
  }

  // Guarded driver call; a stop becomes the section's halt and ends the boot.
  bool Guarded(Section &Sec, const std::function<void()> &Fn) {
    if (P->Run(Fn)) {
      return true;
    }
    RecordStop(Sec);
    return false;
  }

  // Turns the machine's last stop into the section's halt facts and one verdict reason, e.g.
  // "Start-up of driver image 0: the boot stopped (assertion halt 0x..., name: meaning)".
  void RecordStop(Section &Sec) {
    const sim::StopInfo &Stop = P->machine.LastStop();
    HaltFacts H;
    H.Reason = Stop.Reason == sim::StopReason::AssertHalt ? "assertion halt"
               : Stop.Reason == sim::StopReason::Watchdog ? "watchdog"
                                                          : "device gave up";
    H.Code = Stop.Code;
    H.Message = Stop.Message;
    std::string Reason = Sec.Title + ": the boot stopped (" + H.Reason;
    if (H.Code != 0) {
      Reason += " " + Hex(H.Code, 8);
      // An assertion's name and meaning are added only when FindAssertion knows the code.
      if (const AssertionInfo *A = FindAssertion(H.Code)) {
        Reason += std::string(", ") + A->Name + ": " + A->Meaning;
      }
    } else if (!H.Message.empty()) {
      // A watchdog or a device that gave up: what it saw ("controller never
      // answered: bus 0x20, message 0x30").
      Reason += ": " + H.Message;
    }
    Result.Report.Reasons.push_back(Reason + ")");
    Sec.Halt = H;
    Halted = true;
    // The stop is cleared so later model calls, such as the report's register reads, are not taken
    // as stopped.
    P->machine.ClearStop();
  }

  // The images share one record; the first image whose global is set gives it, null if none has
  // one.
  TEV_S3_LIB_PRIVATE_DATA *SharedRecord() {
    for (size_t I = 0; I < P->ImageCount(); I++) {
      TEV_S3_LIB_PRIVATE_DATA *Record = *PIRN_SYMBOL(P->Image(I), mTevS3LibPrivateData);
      if (Record != nullptr) {
        return Record;
      }
    }
    return nullptr;
  }

  // Size of the live pool block at Address, or 0.
  size_t PoolBlockSize(uint64_t Address) const {
    for (const auto &A : P->firmware.LiveAllocations()) {
      if (reinterpret_cast<uint64_t>(A.Buffer) == Address) {
        return A.Size;
      }
    }
    return 0;
  }

  // Moves the trace lines printed since TraceMark into the section.
  void TakeTraces(Section &Sec) {
    const auto &Lines = P->debugPrint.Lines();
    for (size_t I = TraceMark; I < Lines.size(); I++) {
      std::string Text = Lines[I].Text;
      if (!Text.empty() && Text.back() == '\n') {
        Text.pop_back();
      }
      Sec.Traces.push_back({Lines[I].Filter, Text});
    }
  }

  // Closes a section: traces, post codes from port 0x80, registers written, accesses when asked,
  // new script entries and new table records.
  void Finish(Section &Sec) {
    TakeTraces(Sec);
    const auto &Log = P->machine.Log();
    for (const auto &A : Log) {
      if (A.Kind == sim::AccessKind::PortWrite && A.Address == 0x80) {
        Sec.PostCodes.push_back({A.Width, static_cast<uint32_t>(A.Value)});
      } else if (A.Kind == sim::AccessKind::SysRegWrite && !Halted) {
        Written.insert(A.Address);
      }
    }
    if (O.Accesses) {
      Sec.Accesses.insert(Sec.Accesses.end(), Log.begin(), Log.end());
    }
    const auto &Script = P->s3SaveState.Script();
    for (size_t I = ScriptMark; I < Script.size(); I++) {
      Sec.Entries.push_back({{Script[I], sim::ReplayOrigin::Script, I, 0}});
    }
    // Callers push the section right after Finish, so the current count of sections is the index
    // this section will get; call 0 marks a step that is not a request.
    CollectTableEntries(Sec, Result.Report.Sections.size(), 0);
    P->machine.ClearLog();
  }

  // Table records filed by one section (one call of it, for a request): if
  // the table never reaches the SMM handler they are lost, and named so.
  struct TableSpan {
    size_t SectionIndex;
    uint32_t FirstCall;  // from 1; 0 for a step that is not a request
    uint32_t LastCall;
    size_t PerCall;      // records each call filed
    size_t FirstRecord;  // numbers in the table, from 1
    size_t LastRecord;
    uint64_t FirstOffset;
    uint64_t LastOffset;
  };
  std::vector<TableSpan> Spans;

  // The records appended to the live table since the last look, filed by
  // the section at SectionIndex (call Call of it, from 1, or 0).
  void CollectTableEntries(Section &Sec, size_t SectionIndex, uint32_t Call) {
    const TEV_S3_LIB_PRIVATE_DATA *Record = SharedRecord();
    // No record, no table or a closed table means nothing can be read; TableMark is left as it is.
    if (Record == nullptr || Record->Table == 0 || Record->TableClosed != 0) {
      return;
    }
    // The whole pool block must hold at least the header before the header is read.
    const size_t Block = PoolBlockSize(Record->Table);
    if (Block < sizeof(TEV_S3_LIB_TABLE_HEADER)) {
      return;
    }
    const std::span<const uint8_t> Bytes(reinterpret_cast<const uint8_t *>(Record->Table), Block);
    const auto *Header = reinterpret_cast<const TEV_S3_LIB_TABLE_HEADER *>(Record->Table);
    const uint64_t Next = Header->NextRecordOffset;
    // A next-record offset that has not moved past TableMark, or lies beyond the block, adds
    // nothing.
    if (Next <= TableMark || Next > Block) {
      return;
    }
    std::vector<sim::TableRecord> Records;
    std::vector<std::string> Warnings;
    std::string Error;
    sim::DecodeTableRecords(Bytes, TableMark, Next, Records, Warnings, Error);
    for (const auto &Rec : Records) {
      sim::ScriptEntry E;
      // Records TableRecordEntry cannot turn into an entry add none, but still count in
      // TableCount, so record numbers stay positions in the table.
      if (sim::TableRecordEntry(Rec, E)) {
        Sec.Entries.push_back({{E, sim::ReplayOrigin::Table, TableCount, Rec.Offset}});
      }
      TableCount++;
    }
    TableMark = Next;
    if (!Records.empty()) {
      // Number of the first new record: with TableCount 12 after three new records, First is 10.
      const size_t First = TableCount - Records.size() + 1;
      TableSpan *Prev = Spans.empty() ? nullptr : &Spans.back();
      // Call > 1 keeps call 0 and each request's first call from joining an earlier span; the rest
      // must match section, the next call, the count per call and the next record number.
      if (Prev != nullptr && Call > 1 && Prev->SectionIndex == SectionIndex && Prev->LastCall + 1 == Call &&
          Prev->PerCall == Records.size() && Prev->LastRecord + 1 == First) {
        Prev->LastCall = Call;
        Prev->LastRecord = TableCount;
        Prev->LastOffset = Records.back().Offset;
      } else {
        Spans.push_back({SectionIndex, Call, Call, Records.size(), First, TableCount, Records.front().Offset,
                         Records.back().Offset});
      }
    }
  }

  // ---- Start-up --------------------------------------------------------------
  void StartImage(uint32_t Index) {
    // Starts one image and reports its status, diagnostics setup, resume-library record, installed
    // protocols and heap list.
    Section Sec = Begin("start-up", "Start-up of driver image " + std::to_string(Index), "");
    sim::DriverImage &Img = P->Image(Index);
    // DriverImage::Start guards the run itself.
    P->machine.ClearStop();
    const EFI_STATUS Status = Img.Start(P->firmware.SystemTable());
    if (P->machine.LastStop().Reason != sim::StopReason::None) {
      RecordStop(Sec);
    }
    Sec.Facts.emplace_back("ImageEntry", sim::StatusName(Status) + " (" + Hex(Status) + ")");
    const DIAG_CONFIG &Diag = *PIRN_SYMBOL(Img, DiagConfig);
    Sec.Facts.emplace_back("DiagConfig", "assertions " + std::string(Diag.AssertEnable ? "enabled" : "disabled") +
                                             ", port 0x80 " + (Diag.TestPointPortEnable ? "on" : "off") +
                                             ", hub mirror " + (Diag.TestPointMirrorEnable ? "on" : "off"));
    Sec.Facts.emplace_back("S3 script", *PIRN_SYMBOL(Img, mS3SaveState) != nullptr ? "S3 Save State protocol found"
                                                                                   : "no S3 Save State protocol");
    if (const TEV_S3_LIB_PRIVATE_DATA *Record = *PIRN_SYMBOL(Img, mTevS3LibPrivateData)) {
      // The table size is read only when the pool block is large enough to hold the header.
      const uint64_t Size = Record->Table != 0 && PoolBlockSize(Record->Table) >= sizeof(TEV_S3_LIB_TABLE_HEADER)
                                ? reinterpret_cast<const TEV_S3_LIB_TABLE_HEADER *>(Record->Table)->TableSize
                                : 0;
      Sec.Facts.emplace_back("resume lib", "shared record " + Hex(reinterpret_cast<uint64_t>(Record)) + ", RefCount " +
                                               std::to_string(Record->RefCount) + ", table " +
                                               (Record->Table != 0 ? Hex(Record->Table) + " of " + Hex(Size) + " bytes"
                                                                   : std::string("none")));
    } else {
      Sec.Facts.emplace_back("resume lib", "no shared record");
    }
    // What the image published, and the heap list in forward (HOB) order.
    std::string Installed;
    // A protocol counts as this image's when the interface the firmware finds for its GUID is this
    // image's own.
    if (P->firmware.FindProtocol(gTevQeltServiceProtocolGuid) == PIRN_SYMBOL(Img, mQeltServiceProtocol)) {
      Installed = "TevQeltServiceProtocol";
    }
    TEV_HEAP_LIST_PROTOCOL *OwnList = PIRN_SYMBOL(Img, mHeapListProtocol);
    // When another image's heap-list protocol is found, this image joined that list rather than
    // building it.
    const bool OwnsHeapList = P->firmware.FindProtocol(gTevHeapListProtocolGuid) == OwnList;
    if (OwnsHeapList) {
      Installed += std::string(Installed.empty() ? "" : ", ") + "TevHeapListProtocol";
    }
    Sec.Facts.emplace_back("installed", Installed.empty() ? "nothing" : Installed);
    LIST_LINK *Head = *PIRN_SYMBOL(Img, mHeapListHead);
    if (Head == nullptr) {
      Sec.Facts.emplace_back("heap list", "none");
    } else {
      // Nodes come in forward (HOB) order, so "heap node 1" is the first heap HOB's node.
      const auto Nodes = sim::HeapListForward(Head);
      Sec.Facts.emplace_back("heap list", std::to_string(Nodes.size()) + " node(s), " +
                                              (OwnsHeapList ? "built from the heap HOBs" : "joined"));
      for (size_t Index = 0; Index < Nodes.size(); Index++) {
        const HEAP_HEADER &H = Nodes[Index]->Header;
        Sec.Facts.emplace_back("heap node " + std::to_string(Index + 1),
                               Hex(reinterpret_cast<uint64_t>(Nodes[Index])) + ", " + std::to_string(H.DataSize) +
                                   " data byte(s), " + (H.PoolSelector == HeapPoolRuntime ? "runtime" : "boot") +
                                   "-services data (selector " + std::to_string(H.PoolSelector) + ")");
      }
    }
    Finish(Sec);
    Result.Report.Sections.push_back(std::move(Sec));
  }

  // ---- Steps ---------------------------------------------------------------
  void PlayStep(size_t Number, const sim::ScenarioStep &Step) {
    // Steps are shown numbered from 1, while Number counts from 0.
    const std::string Prefix = "Step " + std::to_string(Number + 1) + ": ";
    switch (Step.Kind) {
      case sim::StepKind::Request:
        return Request(Prefix, Step);
      case sim::StepKind::PciIo: {
        Section Sec = Begin("pci_io", Prefix + "PCI I/O protocol installed", Step.Note);
        // A failed install records a stop; the step is still marked played and its lock registers
        // read.
        if (!P->InstallPciIo()) {
          RecordStop(Sec);
        }
        PciIoPlayed = true;
        for (uint8_t Bus : ScenarioBuses) {
          // Build added a hub for every scenario bus, so this lookup finds one.
          const sim::Hub *H = HubOnBus(Bus);
          std::string Values;
          for (uint32_t Register : HwInitLockRegs) {
            Values += (Values.empty() ? "" : ", ") + Hex(Register, 8) + " = " + Hex(H->PeekSysReg(Register), 8);
          }
          Sec.Facts.emplace_back("bus " + Hex(Bus, 2), Values);
        }
        Finish(Sec);
        Result.Report.Sections.push_back(std::move(Sec));
        return;
      }
      case sim::StepKind::ReadyToLock: {
        Section Sec = Begin("ready_to_lock", Prefix + "SMM ready-to-lock", Step.Note);
        if (!P->InstallSmmReadyToLock()) {
          RecordStop(Sec);
        }
        const TEV_S3_LIB_PRIVATE_DATA *Record = SharedRecord();
        // ScriptLocked set means the library records into its own table instead of the S3 Save
        // State script.
        Sec.Facts.emplace_back("recording", Record == nullptr           ? "no shared record"
                                            : Record->ScriptLocked != 0 ? "into the private resume table"
                                                                        : "still through S3 Save State");
        Finish(Sec);
        Result.Report.Sections.push_back(std::move(Sec));
        return;
      }
      case sim::StepKind::ReadyToBoot:
        return ReadyToBoot(Prefix, Step);
      case sim::StepKind::Resume:
        return Resume(Prefix, Step);
    }
  }

  // Plays one request step Repeat times through the chosen image's service protocol, tracking each
  // call's message, answer, entries and losses.
  void Request(const std::string &Prefix, const sim::ScenarioStep &Step) {
    Section Sec = Begin("request",
                        Prefix + "request to instance " + std::to_string(Step.Instance) + ", message " +
                            Hex(Step.Message) + (S.Images > 1 ? " through image " + std::to_string(Step.Image) : ""),
                        Step.Note);
    RequestFacts F;
    F.Image = Step.Image;
    F.Instance = Step.Instance;
    F.Message = Step.Message;
    F.Args = Step.Args;
    F.Repeat = Step.Repeat;
    TEV_QELT_SERVICE_PROTOCOL *Proto = PIRN_SYMBOL(P->Image(Step.Image), mQeltServiceProtocol);
    sim::Hub *Target = nullptr;
    // The target hub is on the bus of the first segment-0 instance with the step's id; none is
    // found for a segment other than 0.
    for (const auto &I : S.Instances) {
      if (I.Id == Step.Instance && PciAddressSegment(I.PciAddress) == 0) {
        Target = HubOnBus(static_cast<uint8_t>(PciAddressBus(I.PciAddress)));
        break;
      }
    }
    const size_t SectionIndex = Result.Report.Sections.size();
    std::vector<LostEntries> Lost;
    // Calls stop after a halt, so a stop in one call ends the repeat.
    for (uint32_t Call = 0; Call < Step.Repeat && !Halted; Call++) {
      if (Target != nullptr) {
        // Only this call's message is kept on the target, so Messages().back() below is this
        // call's.
        Target->Qelt().ClearMessages();  // only this call's message is looked at
      }
      const size_t ScriptBefore = P->s3SaveState.Script().size();
      const size_t TableBefore = TableCount;
      const size_t TraceBefore = P->debugPrint.Lines().size();
      const TEV_S3_LIB_PRIVATE_DATA *Record = SharedRecord();
      // Taken before the call, since whether the table had been closed decides why lost entries
      // are lost.
      const bool HandedOver = Record != nullptr && Record->TableClosed != 0;
      Args = Step.Args;
      // 0xA5A5A5A5 marks every response word the call did not write.
      Response.fill(0xA5A5A5A5);
      // Stays EFI_ABORTED unless the call returns and writes its status.
      Status = EFI_ABORTED;
      const uint32_t Instance = Step.Instance;
      const uint32_t Message = Step.Message;
      // The lambda copies Instance and Message and writes through this, so only the members change
      // across a stop.
      const bool Returned = Guarded(Sec, [this, Proto, Instance, Message] {
        Status = Proto->ServiceRequest(Proto, Instance, Message, Args.data(), Response.data());
      });
      CallRun Run;
      Run.First = Run.Last = Call + 1;
      Run.Returned = Returned;
      F.Calls = Call + 1;
      F.Returned = Returned;
      if (Returned) {
        Run.Status = Status;
        if (EfiError(Status)) {
          F.Failures++;
        } else {
          Run.Response = Response;
        }
      }
      if (Target != nullptr) {
        // Sent means the controller saw a message; the answer is kept only when the call returned
        // and bit 31 shows the controller answered.
        Run.Sent = !Target->Qelt().Messages().empty();
        // An answer has bit 31 set; a controller that never answered left
        // the message register as the command wrote it.
        if (Run.Sent && Returned && (Target->Qelt().Messages().back().Answer & 0x80000000U) != 0) {
          Run.Answer = Target->Qelt().Messages().back().Answer;
        }
      } else if (Step.Message != QeltInvalidMessageId && Returned) {
        Run.Sent = true;
        Run.Answer = 0xFFFFFFFF;  // nothing decodes the instance's address: all ones
      }
      // The entries this call filed, in filing order: script, then table.
      const auto &Script = P->s3SaveState.Script();
      const size_t EntriesBegin = Sec.Entries.size();
      for (size_t I = ScriptBefore; I < Script.size(); I++) {
        Sec.Entries.push_back({{Script[I], sim::ReplayOrigin::Script, I, 0}});
      }
      // ScriptMark moves past this call's entries so Finish does not add them to the section a
      // second time.
      ScriptMark = Script.size();
      CollectTableEntries(Sec, SectionIndex, Call + 1);
      Run.FirstEntries = Run.LastEntries = EntriesBegin;
      Run.FirstEntriesEnd = Run.LastEntriesEnd = Sec.Entries.size();
      // An invalid message id or a call that did not return is not checked for losses.
      if (Returned && Message != QeltInvalidMessageId) {
        // Every entry the request made is in the script or in the table,
        // unless the resume library refused it or the table was gone.
        const size_t Arrived = P->s3SaveState.Script().size() - ScriptBefore + TableCount - TableBefore;
        if (Arrived < RequestResumeEntries) {
          LostEntries L{Call, Call, Arrived, HandedOver, RefusalSince(TraceBefore)};
          Run.Lost = LostText(L, 1);
          NoteLost(Lost, std::move(L));
        }
      }
      // F.Status keeps the last status a call returned; a call that did not return leaves it as it
      // was.
      F.Status = Returned ? Status : F.Status;
      F.Sent = Run.Sent;
      F.Answer = Run.Answer;
      F.Response = Run.Response;
      // Keeps the output of calls 1 to KeptCalls, of the last call, and of a call that did not
      // return, since that one ends the step.
      HarvestCall(Sec, Run, Call < KeptCalls || Call + 1 == Step.Repeat || !Returned);
      const bool Last = Call + 1 == Step.Repeat || !Returned;
      // Runs are kept only for repeated requests; a single request is shown by its facts alone.
      if (Step.Repeat > 1) {
        NoteRun(Sec, std::move(Run), Last);
      }
    }
    // DroppedLines is reset so the next repeated request counts only its own lines.
    if (DroppedLines > 0) {
      Sec.Facts.emplace_back("kept", "trace lines, post codes and accesses of calls 1 to " + std::to_string(KeptCalls) +
                                         " and of the last call; " + std::to_string(DroppedLines) +
                                         " trace lines of the others left out");
      DroppedLines = 0;
    }
    ReportLost(Sec, Step, Lost);
    Sec.Request = F;
    Finish(Sec);
    Result.Report.Sections.push_back(std::move(Sec));
  }

  // Adds a call to the section's runs: it extends the last run when it did
  // the same (its entries' places aside), unless it is the step's last call,
  // which is always shown on its own.
  static void NoteRun(Section &Sec, CallRun Run, bool LastCall) {
    if (!Sec.Calls.empty() && !LastCall) {
      CallRun &Prev = Sec.Calls.back();
      const bool Alike =
          Prev.Last + 1 == Run.First && Prev.Returned && Run.Returned && Prev.Status == Run.Status &&
          Prev.Sent == Run.Sent && Prev.Answer == Run.Answer && Prev.Response == Run.Response &&
          Prev.Traces == Run.Traces && Prev.PostCodes == Run.PostCodes && Prev.Accesses == Run.Accesses &&
          Prev.Lost == Run.Lost &&
          SameEntries(Sec, Prev.FirstEntries, Prev.FirstEntriesEnd, Run.FirstEntries, Run.FirstEntriesEnd);
      if (Alike) {
        Prev.Last = Run.Last;
        Prev.LastEntries = Run.FirstEntries;
        Prev.LastEntriesEnd = Run.FirstEntriesEnd;
        return;
      }
    }
    Sec.Calls.push_back(std::move(Run));
  }

  // Entries match on origin and entry; their positions and table offsets are not compared, so
  // calls filing at new places still match.
  static bool SameEntries(const Section &Sec, size_t A, size_t AEnd, size_t B, size_t BEnd) {
    if (AEnd - A != BEnd - B) {
      return false;
    }
    for (size_t I = 0; I < AEnd - A; I++) {
      const sim::ReplayItem &X = Sec.Entries[A + I].Item;
      const sim::ReplayItem &Y = Sec.Entries[B + I].Item;
      if (X.Origin != Y.Origin || !(X.Entry == Y.Entry)) {
        return false;
      }
    }
    return true;
  }

  // Takes one call's trace lines, post codes and accesses into its run
  // (and, for the first KeptCalls calls and the last, into the section),
  // notes the registers it wrote, and clears the model's records of it so
  // that a long repeat keeps nothing per call.
  void HarvestCall(Section &Sec, CallRun &Run, bool Keep) {
    const auto &Lines = P->debugPrint.Lines();
    for (size_t I = TraceMark; I < Lines.size(); I++) {
      std::string Text = Lines[I].Text;
      if (!Text.empty() && Text.back() == '\n') {
        Text.pop_back();
      }
      Run.Traces.push_back({Lines[I].Filter, Text});
    }
    for (const auto &A : P->machine.Log()) {
      if (A.Kind == sim::AccessKind::PortWrite && A.Address == 0x80) {
        Run.PostCodes.push_back({A.Width, static_cast<uint32_t>(A.Value)});
      } else if (A.Kind == sim::AccessKind::SysRegWrite && !Halted) {
        Written.insert(A.Address);
      }
      if (O.Accesses) {
        Run.Accesses.push_back(A);
      }
    }
    if (Keep) {
      Sec.Traces.insert(Sec.Traces.end(), Run.Traces.begin(), Run.Traces.end());
      Sec.PostCodes.insert(Sec.PostCodes.end(), Run.PostCodes.begin(), Run.PostCodes.end());
      Sec.Accesses.insert(Sec.Accesses.end(), Run.Accesses.begin(), Run.Accesses.end());
    } else {
      DroppedLines += Run.Traces.size();
    }
    // The log, port writes, traces and call records are cleared; the script is not, so ScriptMark
    // stays valid.
    P->machine.ClearLog();
    P->machine.ClearPortWrites();
    P->debugPrint.Clear();
    P->firmware.ClearCalls();
    P->s3SaveState.ClearCalls();
    // Reset to 0 because the trace list was just cleared.
    TraceMark = 0;
  }

  // Resume entries of a run of request calls that reached neither the
  // script nor the table. Entries are lost from the first refused one to the
  // end: a full table refuses every record at least as large as the first
  // refusal.
  struct LostEntries {
    uint32_t FirstCall;
    uint32_t LastCall;
    size_t Arrived;  // entries of each call that did arrive
    bool HandedOver;
    std::string Refusal;  // the library's message, if one was traced
  };

  // Adds one call's loss, extending the last run when it lost the same.
  static void NoteLost(std::vector<LostEntries> &Lost, LostEntries Call) {
    if (!Lost.empty()) {
      LostEntries &Run = Lost.back();
      if (Run.LastCall + 1 == Call.FirstCall && Run.Arrived == Call.Arrived && Run.HandedOver == Call.HandedOver &&
          Run.Refusal == Call.Refusal) {
        Run.LastCall = Call.FirstCall;
        return;
      }
    }
    Lost.push_back(std::move(Call));
  }

  // Searches from the newest line back to TraceMark and returns the latest refusal message without
  // its newline, or an empty string.
  std::string RefusalSince(size_t TraceMark) const {
    const auto &Lines = P->debugPrint.Lines();
    for (size_t I = Lines.size(); I > TraceMark; I--) {
      for (const char *Message : RefusalMessages) {
        if (Lines[I - 1].Text == Message) {
          return std::string(Message, std::strlen(Message) - 1);
        }
      }
    }
    return "";
  }

  // "resume entries 9 to 18 (argument word 4 to the answer poll)[ of each
  // call]: why".
  static std::string LostText(const LostEntries &L, uint32_t Calls) {
    const size_t From = L.Arrived + 1;
    std::string Entries = From == RequestResumeEntries
                              ? "resume entry 18 (" + ResumeEntryPart(From) + ")"
                              : "resume entries " + std::to_string(From) + " to 18 (" + ResumeEntryPart(From) + " to " +
                                    ResumeEntryPart(RequestResumeEntries) + ")";
    if (Calls > 1) {
      Entries += " of each call";
    }
    return Entries + " " + LostWhy(L);
  }

  // A handed-over table is named first, even when a refusal was also traced.
  static std::string LostWhy(const LostEntries &L) {
    return L.HandedOver        ? "recorded nowhere: the table was handed over at ready-to-boot"
           : L.Refusal.empty() ? "refused by the resume recorder"
                               : "refused: \"" + L.Refusal + "\"";
  }

  // One verdict reason per run of calls that lost the same entries.
  void ReportLost(Section &Sec, const sim::ScenarioStep &Step, const std::vector<LostEntries> &Lost) {
    size_t Total = 0;
    for (const LostEntries &L : Lost) {
      const bool Single = L.FirstCall == L.LastCall;
      std::string Calls;
      if (Step.Repeat > 1) {
        Calls = Single ? ", call " + std::to_string(L.FirstCall + 1)
                       : ", calls " + std::to_string(L.FirstCall + 1) + " to " + std::to_string(L.LastCall + 1);
        Calls += " of " + std::to_string(Step.Repeat);
      }
      const std::string Text = LostText(L, L.LastCall - L.FirstCall + 1);
      // Strips the space and the reason that LostText ended with, leaving only the entries part.
      const std::string Entries = Text.substr(0, Text.size() - LostWhy(L).size() - 1);
      Result.Report.Reasons.push_back(Sec.Title + Calls + ": " + Text + "; the replay cannot repeat the request");
      // substr(2) drops the leading ", " so the calls read "(calls 3 to 5 of 9)".
      Sec.Lost.push_back(Entries + (Calls.empty() ? "" : " (" + Calls.substr(2) + ")") + ": " + LostWhy(L));
      // Calls in the run times entries lost per call: calls 3 to 5 with 8 arrived give 3 * 10 =
      // 30.
      Total += (static_cast<size_t>(L.LastCall - L.FirstCall) + 1) * (RequestResumeEntries - L.Arrived);
    }
    if (Total > 0) {
      Sec.Facts.emplace_back("resume entries", std::to_string(Total) + " lost");
    }
  }

  // A repeated request keeps what its first KeptCalls calls and its last
  // call printed and posted in the section's own lists (its runs show the
  // rest); a million calls would otherwise hold gigabytes of report.
  static constexpr uint32_t KeptCalls = 100;
  size_t DroppedLines = 0;

  // Signals ready-to-boot, reports whether the table reached the SMM handler and why not, and
  // takes the boot values.
  void ReadyToBoot(const std::string &Prefix, const sim::ScenarioStep &Step) {
    Section Sec = Begin("ready_to_boot", Prefix + "ready-to-boot", Step.Note);
    // Deliveries and trace lines are counted first, so what follows is this step's own.
    const size_t Deliveries = P->smm.Deliveries().size();
    const size_t TraceBefore = P->debugPrint.Lines().size();
    if (!P->SignalReadyToBoot()) {
      RecordStop(Sec);
    }
    ReadyToBootPlayed = true;
    const TEV_S3_LIB_PRIVATE_DATA *Record = SharedRecord();
    if (Record != nullptr) {
      Sec.Facts.emplace_back("table", Record->TableClosed != 0 ? "closed and released after the hand-off"
                                                               : "still open: nothing was handed over");
    }
    const bool Called = P->smm.Deliveries().size() > Deliveries;
    if (Called && P->smm.Deliveries().back().Accepted) {
      Sec.Facts.emplace_back("hand-off", "delivered to the SMM handler");
    } else if (Called) {
      // NoHandOff is kept for NameLostTables, which names the records this hand-off lost.
      NoHandOff = "the SMM handler refused it (" + P->smm.Deliveries().back().Error + ")";
      Sec.Facts.emplace_back("hand-off", "refused by the SMM handler");
    } else {
      NoHandOff = WhyNoCommunicate(TraceBefore);
      Sec.Facts.emplace_back("hand-off", "no Communicate call: " + NoHandOff);
    }
    Finish(Sec);
    // The section is pushed before the hand-off report, as every section's index must be fixed for
    // later lookups.
    Result.Report.Sections.push_back(std::move(Sec));
    if (P->smm.Deliveries().size() > Deliveries) {
      const auto &D = P->smm.Deliveries().back();
      HandOff H;
      H.Delivered = D.Accepted;
      H.Error = D.Error;
      H.Buffer = D.Message;
      TEV_S3_COMMUNICATE_BUFFER Buffer;
      // The header fields are copied out of the delivered bytes into a local buffer rather than
      // read from the byte vector in place.
      std::memcpy(&Buffer, D.Message.data(), sizeof Buffer);
      H.HeaderGuid = sim::GuidName(Buffer.HeaderGuid);
      H.MessageLength = Buffer.MessageLength;
      H.Command = Buffer.Command;
      H.PrivateData = Buffer.PrivateData;
      H.TableAddress = D.TableAddress;
      H.Table = D.Decoded;
      Result.Report.Handoff = H;
      if (D.Accepted) {
        // The handed table is kept only when the handler accepted it.
        Result.HandedTable = D.Table;
      }
    }
    // Taken after the section is finished, so every register written up to ready-to-boot is in
    // Written.
    SnapshotBoot();
  }

  // Why ready-to-boot made no Communicate call, from what the resume
  // library traced and the platform it ran on.
  std::string WhyNoCommunicate(size_t TraceMarkBefore) {
    const auto &Lines = P->debugPrint.Lines();
    auto Traced = [&](const char *Text) {
      for (size_t I = TraceMarkBefore; I < Lines.size(); I++) {
        if (Lines[I].Text == Text) {
          return true;
        }
      }
      return false;
    };
    if (SharedRecord() == nullptr) {
      return "the resume library has no shared record";
    }
    if (Traced("mTevS3LibPrivateData is NULL\n")) {
      return "there is no table";
    }
    if (Traced("TevS3Lib table Signature check fail\n") || Traced("TevS3Lib table boundary check fail\n")) {
      return "the table check failed";
    }
    if (Traced("TevS3SaveLib locate SmmCommunicationProtocol fail \n")) {
      return "no SMM Communication protocol";
    }
    if (!S.CommBuffer) {
      return "no communicate buffer (PCD 0x27001 is 0)";
    }
    if (SharedRecord()->TableClosed != 0) {
      return "the table was handed over before";
    }
    return "the close-table callback did not run";
  }

  // Table records that never reached the SMM handler: each section's are
  // named, call by call for a request, with the reason.
  void NameRecordsNeverHandedOver(const std::string &Why) {
    for (const TableSpan &T : Spans) {
      Section &Sec = Result.Report.Sections[T.SectionIndex];
      std::string Calls;
      // Call numbers are shown only for a request repeated more than once.
      if (T.FirstCall != 0 && Sec.Request && Sec.Request->Repeat > 1) {
        Calls = T.FirstCall == T.LastCall
                    ? "call " + std::to_string(T.FirstCall)
                    : "calls " + std::to_string(T.FirstCall) + " to " + std::to_string(T.LastCall);
        Calls += " of " + std::to_string(Sec.Request->Repeat);
      }
      const size_t Count = T.LastRecord - T.FirstRecord + 1;
      char Range[96];
      if (Count == 1) {
        // Offsets are printed as at least four hex digits, e.g. "table record #3 @0x0048".
        std::snprintf(Range, sizeof Range, "table record #%zu @0x%04llX", T.FirstRecord,
                      static_cast<unsigned long long>(T.FirstOffset));
      } else {
        std::snprintf(Range, sizeof Range, "table records #%zu @0x%04llX to #%zu @0x%04llX", T.FirstRecord,
                      static_cast<unsigned long long>(T.FirstOffset), T.LastRecord,
                      static_cast<unsigned long long>(T.LastOffset));
      }
      const std::string Each = T.FirstCall != T.LastCall ? " (" + std::to_string(T.PerCall) + " each call)" : "";
      const std::string Text = std::string(Range) + Each + " never handed over: " + Why;
      Result.Report.Reasons.push_back(Sec.Title + (Calls.empty() ? "" : ", " + Calls) + ": " + Text +
                                      "; the replay cannot repeat them");
      Sec.Lost.push_back(Text + (Calls.empty() ? "" : " (" + Calls + ")"));
    }
  }

  // Entries the replay could not deliver to any hub: a PCI entry of a
  // segment other than 0, or a memory entry outside the configuration
  // window (recorded against another window base).
  void NameUnreachable(const ReplayReport &Rep) {
    const auto Msr = S.Msrs.find(0xC0010058);
    const uint64_t MsrValue = Msr != S.Msrs.end() ? Msr->second : P->machine.PeekMsr(0xC0010058);
    // Bit 0 set gives a window base of the value with its low 20 bits cleared: 0xE0000021 gives
    // 0xE0000000; bit 0 clear gives base 0.
    const uint64_t RecorderBase = (MsrValue & 1) != 0 ? MsrValue & 0xFFFFFFFFFFF00000ULL : 0;
    // Bounded by both lists, in case the replay stopped before stepping every item.
    for (size_t I = 0; I < Rep.Items.size() && I < Rep.Steps.size(); I++) {
      const sim::ScriptEntry &E = Rep.Items[I].Entry;
      const std::string Name =
          sim::ItemName(Rep.Items[I]) + " (" + sim::ScriptKindName(E.Kind) + " " + Hex(E.Address) + ")";
      if (Rep.Steps[I].Outcome == sim::ReplayOutcome::Unreachable) {
        Result.Report.Reasons.push_back(Name + " cannot be replayed: segment " + std::to_string(E.Segment) +
                                        " is not decoded here, only segment 0 through the window at " +
                                        Hex(ConfigWindowBase));
        continue;
      }
      // Only memory writes and polls carry a window address; PCI entries outside segment 0 were
      // named above.
      const bool Memory = E.Kind == sim::ScriptKind::MemWrite || E.Kind == sim::ScriptKind::MemPoll;
      if (!Memory || (E.Address >= ConfigWindowBase && E.Address < ConfigWindowBase + ConfigWindowLimit)) {
        continue;
      }
      std::string Why = "it lies outside the configuration window at " + Hex(ConfigWindowBase);
      // The more specific reason applies when the address falls inside a window at the base taken
      // from the MSR.
      if (RecorderBase != ConfigWindowBase && E.Address >= RecorderBase &&
          E.Address < RecorderBase + ConfigWindowLimit) {
        Why = (MsrValue & 1) != 0
                  ? "it was recorded against the window base " + Hex(RecorderBase) + " from MSR 0xC0010058 (" +
                        Hex(MsrValue) + "), not the window at " + Hex(ConfigWindowBase)
                  : "it was recorded against window base 0: MSR 0xC0010058 (" + Hex(MsrValue) +
                        ") has bit 0 clear, and the window is at " + Hex(ConfigWindowBase);
      }
      Result.Report.Reasons.push_back(Name + " reaches no hub: " + Why);
    }
  }

  // Takes the ready-to-boot state: lock bits, whether a PCI I/O step came before, and the current
  // value of every written register whose hub exists.
  void SnapshotBoot() {
    AuditLocks(false);
    LockHookRan = PciIoPlayed;
    BootValues.clear();
    for (uint64_t Key : Written) {
      if (const sim::Hub *H = HubOnBus(sim::HubRegisterBus(Key))) {
        BootValues[Key] = H->PeekSysReg(sim::HubRegisterAddress(Key));
      }
    }
    Snapshotted = true;
  }

  // Names the table records that never reached the SMM handler, once:
  // when ready-to-boot handed no table over, or the resume came without a
  // ready-to-boot.
  void NameLostTables() {
    if (LostTablesNamed || Halted || P->smm.LastAccepted() != nullptr) {
      return;
    }
    LostTablesNamed = true;
    // After a ready-to-boot the reason is why it handed nothing over; with no ready-to-boot and a
    // resume, it is the missing step.
    if (ReadyToBootPlayed) {
      NameRecordsNeverHandedOver(NoHandOff);
    } else if (ResumePlayed) {
      NameRecordsNeverHandedOver("the scenario has no ready-to-boot step");
    }
  }

  // Bit 0 of the three lock registers of every instance, on the hub of its
  // bus (the lock hook ignores the segment).
  std::optional<std::array<bool, 3>> LockBits(uint32_t PciAddr) {
    const sim::Hub *H = HubOnBus(static_cast<uint8_t>(PciAddressBus(PciAddr)));
    if (H == nullptr) {
      return std::nullopt;
    }
    std::array<bool, 3> Bits{};
    for (size_t I = 0; I < 3; I++) {
      Bits[I] = (H->PeekSysReg(HwInitLockRegs[I]) & 1) != 0;
    }
    return Bits;
  }

  // Creates one audit per instance on first use, then fills the ready-to-boot or after-resume bits
  // of each.
  void AuditLocks(bool AfterResume) {
    auto &Locks = Result.Report.Locks;
    if (Locks.empty()) {
      for (const auto &I : S.Instances) {
        LockAudit A;
        A.Id = I.Id;
        A.PciAddress = I.PciAddress;
        A.HubPresent = HubOnBus(static_cast<uint8_t>(PciAddressBus(I.PciAddress))) != nullptr;
        Locks.push_back(A);
      }
    }
    for (LockAudit &A : Locks) {
      (AfterResume ? A.AfterResume : A.AtReadyToBoot) = LockBits(A.PciAddress);
    }
  }

  // An instance left unlocked at ready-to-boot is a fault when the lock
  // hook ran with a topology to walk, and a warning when the platform gave
  // it nothing to lock (the verdict stays as it is). A lock lost by the
  // resume is a register left different, which the replay check names.
  void JudgeLocks() {
    for (const LockAudit &A : Result.Report.Locks) {
      // An instance without a hub at ready-to-boot has no bits and is not judged.
      if (!A.AtReadyToBoot) {
        continue;
      }
      std::string Clear;
      for (size_t I = 0; I < 3; I++) {
        if (!(*A.AtReadyToBoot)[I]) {
          Clear += (Clear.empty() ? "" : ", ") + Hex(HwInitLockRegs[I], 8);
        }
      }
      if (Clear.empty()) {
        continue;
      }
      const std::string Who = "instance " + std::to_string(A.Id) + " (bus " + Hex(PciAddressBus(A.PciAddress), 2) +
                              ") left unlocked at ready-to-boot (bit 0 clear in " + Clear + ")";
      // Without the topology protocol or a PCI I/O step before ready-to-boot, an unlocked instance
      // is only a warning.
      if (!S.Protocols.Topology) {
        Result.Report.Warnings.push_back(Who + ": no topology protocol, so the lock hook had no instance to lock");
      } else if (!LockHookRan) {
        Result.Report.Warnings.push_back(Who +
                                         ": no PCI I/O protocol was installed before ready-to-boot, so the "
                                         "lock hook never ran");
      } else {
        Result.Report.Reasons.push_back(Who + " although the lock hook ran with the topology protocol installed");
      }
    }
  }

  // Replays the script, then any handed-over table, onto reset hubs and compares each written
  // register with its boot value.
  void Resume(const std::string &Prefix, const sim::ScenarioStep &Step) {
    Section Sec = Begin("resume", Prefix + "S3 resume", Step.Note);
    // Set before NameLostTables so a resume without ready-to-boot names its records under that
    // reason.
    ResumePlayed = true;
    NameLostTables();
    if (!Snapshotted) {
      SnapshotBoot();
      Sec.Facts.emplace_back("boot values", "taken now: the scenario never reached ready-to-boot");
    }
    ReplayReport &Rep = Result.Report.Replay;
    // Hubs are reset before replay; a controller silent after reset then never answers the
    // replayed requests.
    P->ResetHubs();
    for (const auto &H : P->hubs) {
      if (S.Controller.SilentAfterReset) {
        H->Qelt().SetNeverAnswer(true);
      }
    }
    // Script items come first and table items after, so the replay runs them in that order.
    Rep.Items = sim::ScriptItems(P->s3SaveState.Script());
    const sim::SmmCommunication::Delivery *D = P->smm.LastAccepted();
    if (D != nullptr) {
      size_t Skipped = 0;
      for (auto &Item : sim::TableItems(D->Decoded, &Skipped)) {
        Rep.Items.push_back(Item);
      }
      if (Skipped > 0) {
        Sec.Facts.emplace_back("table", std::to_string(Skipped) + " record(s) of other op codes not replayed");
      }
    } else {
      Sec.Facts.emplace_back("table", "none was handed over: only the S3 Save State script is replayed");
    }
    Sec.Facts.emplace_back(
        "replayed", std::to_string(Rep.Items.size()) + " entries: " + std::to_string(P->s3SaveState.Script().size()) +
                        " from the script, " + std::to_string(Rep.Items.size() - P->s3SaveState.Script().size()) +
                        " from the table");
    P->machine.ClearLog();
    // The replay runs guarded; a stop ends it early and the steps done so far are still judged.
    const bool Finished =
        P->Run([this, &Rep] { sim::ReplayItems(P->machine, Rep.Items, ConfigWindowBase, S.PollLimit, Rep.Steps); });
    if (!Finished) {
      Result.Report.Reasons.push_back("the replay stopped: " + P->machine.LastStop().Message);
      P->machine.ClearStop();
    }
    Rep.Played = true;
    std::map<uint64_t, uint32_t> After;
    for (const auto &[Key, Value] : BootValues) {
      // BootValues holds only keys whose hub existed, so the hub is found here.
      After[Key] = HubOnBus(sim::HubRegisterBus(Key))->PeekSysReg(sim::HubRegisterAddress(Key));
    }
    const auto Checks = sim::CompareRegisters(P->machine, Rep.Steps, BootValues, After);
    for (const auto &C : Checks) {
      RegisterRow Row;
      Row.Name = sim::HubRegisterName(C.Key);
      Row.Check = C;
      // A negative LastWriter means no replay item wrote the register.
      if (C.LastWriter >= 0) {
        Row.Writer = "last written by " + sim::ItemName(Rep.Items[static_cast<size_t>(C.LastWriter)]);
      }
      Rep.Registers.push_back(Row);
    }
    const sim::ReplayVerdict V = sim::JudgeReplay(Rep.Items, Rep.Steps, Checks, RegisterText);
    for (const auto &Reason : V.Reasons) {
      Result.Report.Reasons.push_back(Reason);
    }
    if (O.Accesses) {
      Rep.Accesses = P->machine.Log();
    }
    P->machine.ClearLog();
    // Named after the replay because the outcomes come from Rep.Steps.
    NameUnreachable(Rep);
    AuditLocks(true);
    Sec.Facts.emplace_back("replay", V.Good ? "every poll matched and every register was restored"
                                            : std::to_string(V.Reasons.size()) + " fault(s) in the replay");
    Result.Report.Sections.push_back(std::move(Sec));
  }

  const sim::Scenario &S;
  const PlayOptions &O;
  std::unique_ptr<sim::Platform> P;
  std::set<uint8_t> ScenarioBuses;
  PlayResult Result;
  size_t TraceMark = 0;
  size_t ScriptMark = 0;
  // The first collection decodes from the table's first record on.
  uint64_t TableMark = S3TableFirstRecord;
  // Counts every table record decoded so far; record numbers in reports are this count, from 1.
  size_t TableCount = 0;
  // Keys of system registers written while the boot had not halted, as HubRegisterBus and
  // HubRegisterAddress decode them.
  std::set<uint64_t> Written;
  std::map<uint64_t, uint32_t> BootValues;
  bool Snapshotted = false;
  bool Halted = false;
  bool ResumePlayed = false;
  bool ReadyToBootPlayed = false;
  bool LostTablesNamed = false;
  bool PciIoPlayed = false;
  bool LockHookRan = false;  // a PCI I/O installation came before the boot values were taken
  std::string NoHandOff;     // why ready-to-boot handed no table over
  // Kept outside guarded runs: a stop skips the frames it unwinds.
  std::array<uint32_t, 6> Args{};
  std::array<uint32_t, 6> Response{};
  EFI_STATUS Status = 0;
};

}  // namespace

// With zero levels the instances themselves form the top list, the first being the root; otherwise
// they are nested under that many groups.
sim::TopologyBlock ScenarioTopology(const sim::Scenario &S) {
  std::vector<sim::TopologyNode> Instances;
  for (const auto &I : S.Instances) {
    Instances.push_back(sim::HubInstance(I.Id, I.PciAddress));
  }
  return S.TopologyLevels == 0 ? sim::TopologyBlock(Instances)
                               : sim::TopologyBlock({Nest(Instances, S.TopologyLevels)});
}

// Each heap HOB's data is filled with its byte index, 0, 1, 2 and so on, wrapping after 255.
std::vector<sim::HeapHob> ScenarioHeapHobs(const sim::Scenario &S) {
  std::vector<sim::HeapHob> Hobs;
  for (const auto &H : S.HeapHobs) {
    sim::HeapHob Hob;
    Hob.Signature = H.Signature;
    Hob.PoolSelector = H.PoolSelector;
    Hob.MigrateFlag = H.MigrateFlag;
    Hob.Data.resize(H.DataSize);
    for (size_t B = 0; B < Hob.Data.size(); B++) {
      Hob.Data[B] = static_cast<uint8_t>(B);
    }
    Hobs.push_back(Hob);
  }
  return Hobs;
}

// The Player lives only for this call; its result is moved out by Run.
PlayResult Play(const sim::Scenario &Scenario, const PlayOptions &Options) {
  Player P(Scenario, Options);
  return P.Run();
}

}  // namespace pirnsim
