// Mailbox service: one request as the hub sees it, the resume entries it
// leaves and their replay, the status-byte and message-id rules, and every
// way a request fails before or after reaching the controller.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HubExpect.h"
#include "PlatformFixture.h"
#include "diag/Diag.h"
#include "driver/Driver.h"
#include "s3save/S3Save.h"
#include "sim/S3Replay.h"
#include "sim/S3SaveState.h"
#include "sim/TopologyBuilder.h"

namespace {

using sim::QeltReply;
using sim::QeltWordArray;
using sim::ScriptEntry;
using sim::ScriptKind;
using Words = std::array<UINT32, QeltWordCount>;

// All live accesses in these tests go to this bus, through the index and data pair of device 0,
// function 0 that Index addresses.
constexpr uint8_t Bus = 0x20;  // instance 1 of the default topology
constexpr UINT32 Instance = 1;
// SetUp pokes this into the index register, and every expected hub access below names it, so each
// register access is checked against it.
constexpr uint32_t Saved = 0x0BADBEEF;  // index register before the request
constexpr uint32_t Index = PciAddress(0, Bus, 0, 0, HubIndexRegister);
// The checksum message answers with the sum and the xor of these words: 1+2+3+4+5+6 = 21 and
// 1^2^3^4^5^6 = 7, which the read-back expectations use.
constexpr Words Args = {1, 2, 3, 4, 5, 6};
// Response buffers start filled with this, so a test can tell whether a request wrote to them at
// all.
constexpr Words Poison = {0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5};

// Boots the driver and shapes the instance on bus 0x20 so that each request meets one not-ready
// read and one busy read before its answer.
class MailboxTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    // With one not-ready read and one busy read, each wait in the expected log shows exactly two
    // reads of the message register.
    Qelt().SetNotReadyReads(1);
    Qelt().SetBusyReads(1);
    P().HubOn(Bus).PokeIndex(Saved);
    // Clearing after the poke keeps the boot and SetUp accesses out of each test's log, trace and
    // resume script.
    Clear();
  }

  void Clear() {
    M().ClearLog();
    Trace().Clear();
    P().s3SaveState.ClearScript();
  }

  sim::QeltController &Qelt() { return P().HubOn(Bus).Qelt(); }

  // A request through the installed protocol, as another driver makes it.
  EFI_STATUS Request(UINT32 Id, UINT32 Message, const UINT32 *Arguments, UINT32 *Response) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    auto *Protocol = static_cast<TEV_QELT_SERVICE_PROTOCOL *>(Fw().FindProtocol(gTevQeltServiceProtocolGuid));
    EXPECT_NE(Protocol, nullptr);
    // Stays EFI_ABORTED if the machine stops before the service returns.
    EFI_STATUS Status = EFI_ABORTED;
    // Run returns false when the machine stops the run, and LastStop explains why.
    EXPECT_TRUE(P().Run([&] { Status = Protocol->ServiceRequest(Protocol, Id, Message, Arguments, Response); }))
        << M().LastStop().Message;
    return Status;
  }

  void UseTopology(const sim::TopologyBlock &Block) {
    P().hobs.Topology = Block;
    P().hobs.Install();
  }

  std::vector<std::string> Flow() const { return Plat->debugPrint.Texts(FilterFlow); }
  std::vector<std::string> Hub() const { return Plat->debugPrint.Texts(FilterHub); }
};

// ---------------------------------------------------------------------------
// One request
// ---------------------------------------------------------------------------
TEST_F(MailboxTest, RequestDrivesTheMailboxInOrder) {
  Words Response = Poison;
  EXPECT_EQ(Request(Instance, sim::QeltMsgChecksum, Args.data(), Response.data()), EFI_SUCCESS);

  // 0x10 shifted left by 8 gives 0x1000. The answer adds bit 31 for ready and status 1 in the low
  // byte: 0x80000000 | 0x1000 | 0x01.
  const uint32_t Command = 0x1000;     // message 0x010 in bits 19:8
  const uint32_t Answer = 0x80001001;  // ready, message, status 1
  // The order matters: ready wait, six argument writes, a test point carrying the message id,
  // command, doorbell, answer wait, then six read-backs.
  ExpectAccesses(M().Log(), AccessList()
                                .TestPoint(TpQeltRequestStart)
                                // Ready wait: not ready after power-on, then ready.
                                .HubRead(Bus, QeltMessageReg, 0x00000000, Saved)
                                .HubRead(Bus, QeltMessageReg, 0x80000000, Saved)
                                // The six argument words.
                                .HubWrite(Bus, QeltArgReg + 0, 1, Saved)
                                .HubWrite(Bus, QeltArgReg + 4, 2, Saved)
                                .HubWrite(Bus, QeltArgReg + 8, 3, Saved)
                                .HubWrite(Bus, QeltArgReg + 12, 4, Saved)
                                .HubWrite(Bus, QeltArgReg + 16, 5, Saved)
                                .HubWrite(Bus, QeltArgReg + 20, 6, Saved)
                                .TestPoint(TpQeltMessageBase | 0x10)
                                // Command, then the doorbell.
                                .HubWrite(Bus, QeltMessageReg, Command, Saved)
                                .HubWrite(Bus, QeltDoorbellReg, 0xFFFFFFFF, Saved)
                                // Answer wait: busy once, then the answer.
                                .HubRead(Bus, QeltMessageReg, Command, Saved)
                                .HubRead(Bus, QeltMessageReg, Answer, Saved)
                                // Read-back: sum and xor of the arguments.
                                .HubRead(Bus, QeltArgReg + 0, 21, Saved)
                                .HubRead(Bus, QeltArgReg + 4, 7, Saved)
                                .HubRead(Bus, QeltArgReg + 8, 0, Saved)
                                .HubRead(Bus, QeltArgReg + 12, 0, Saved)
                                .HubRead(Bus, QeltArgReg + 16, 0, Saved)
                                .HubRead(Bus, QeltArgReg + 20, 0, Saved)
                                .TestPoint(TpQeltRequestEnd));

  // Response holds exactly the six read-back words, in register order.
  EXPECT_EQ(Response, (Words{21, 7, 0, 0, 0, 0}));
  EXPECT_EQ(Flow(),
            (std::vector<std::string>{"TevQeltServiceRequest Entry\n", "TevQeltServiceRequest Exit Status = 0x0\n"}));
  EXPECT_EQ(Hub(), (std::vector<std::string>{
                       "QeltServiceRequest Enter\n",
                       "  QELT Service Request 0x10\n",
                       "  QELT Service Request Argument 0x1, 0x2, 0x3, 0x4, 0x5, 0x6\n",
                       "QeltServiceRequest Exit\n",
                   }));
}

TEST_F(MailboxTest, RequestLeavesEighteenResumeEntriesThatReplayToTheSameAnswer) {
  Words Response = Poison;
  ASSERT_EQ(Request(Instance, sim::QeltMsgChecksum, Args.data(), Response.data()), EFI_SUCCESS);

  // Resume entries are memory writes through the configuration window. The data register sits 4
  // bytes above the index register.
  const uint64_t IndexWindow = ConfigWindowBase + Index;
  const uint64_t DataWindow = IndexWindow + 4;
  std::vector<ScriptEntry> Expected;
  for (UINT32 Word = 0; Word < QeltWordCount; Word++) {
    // Each argument takes a pair of entries, select then write, so the six arguments take entries
    // 1 to 12.
    Expected.push_back(Write32(IndexWindow, QeltArgReg + 4 * Word));  // 1..12: the arguments
    Expected.push_back(Write32(DataWindow, Args[Word]));
  }
  Expected.push_back(Write32(IndexWindow, QeltMessageReg));  // 13, 14: the command
  Expected.push_back(Write32(DataWindow, 0x1000));
  Expected.push_back(Write32(IndexWindow, QeltDoorbellReg));  // 15, 16: the doorbell
  Expected.push_back(Write32(DataWindow, 0xFFFFFFFF));
  Expected.push_back(Write32(IndexWindow, QeltMessageReg));  // 17: select the answer register
  // The mask of all ones means resume waits until the whole register equals the answer seen at
  // boot, not just its status byte.
  ScriptEntry Poll;                                          // 18: wait for the boot answer
  Poll.Kind = ScriptKind::MemPoll;
  Poll.Width = 2;
  Poll.Address = DataWindow;
  Poll.Value = 0x80001001;
  Poll.Mask = 0xFFFFFFFF;
  Poll.Extra = S3MemPollSaveState;
  Expected.push_back(Poll);
  ASSERT_EQ(P().s3SaveState.Script(), Expected);

  // Resume: the hub comes back from power-on and the script sends the
  // message again; the poll sees the same answer.
  const auto AtBoot = P().HubOn(Bus).Registers();
  // Returns the hubs to their power-on values, so only the script can bring the mailbox back.
  P().ResetHubs();
  std::vector<sim::ReplayStepResult> Steps;
  sim::ReplayItems(M(), sim::ScriptItems(P().s3SaveState.Script()), ConfigWindowBase, 100, Steps);
  // One step per script entry. The last step is the poll, and it must match the boot answer.
  ASSERT_EQ(Steps.size(), 18u);
  EXPECT_EQ(Steps.back().Outcome, sim::ReplayOutcome::Matched);
  EXPECT_EQ(P().HubOn(Bus).Registers(), AtBoot) << "the mailbox registers hold what they held at boot";
  // One message was sent at boot and one by the replay, with the same arguments and the same
  // answer.
  ASSERT_EQ(Qelt().Messages().size(), 2u);
  EXPECT_EQ(Qelt().Messages()[1].Arguments, Qelt().Messages()[0].Arguments);
  EXPECT_EQ(Qelt().Messages()[1].Answer, 0x80001001u);
  // Entry 17 selected the message register and nothing restores Saved afterwards, so the index
  // register still points there.
  EXPECT_EQ(P().HubOn(Bus).PeekIndex(), QeltMessageReg) << "the replay leaves the answer register selected";
}

// An instance whose address names a device, a function and a register: the
// live accesses go to the pair of device 0, function 0 on its bus, while the
// two explicit answer entries take the address as the descriptor gives it.
TEST_F(MailboxTest, InstanceWithADeviceAndFunctionRecordsTheAnswerEntriesAtItsOwnAddress) {
  // The live log below shows only the device 0 pair of bus 0x20 (0x020000B8 and 0x020000BC), while
  // entries 17 and 18 add the register offsets to this full address.
  sim::TopologyBlock Block({sim::TopologyGroup({sim::HubInstance(1, 0x0201B000)})});  // bus 0x20, device 3, function 3
  UseTopology(Block);
  Words Response = Poison;
  ASSERT_EQ(Request(Instance, sim::QeltMsgChecksum, Args.data(), Response.data()), EFI_SUCCESS);

  for (const sim::Access &A : M().LogOf({sim::AccessKind::CfgRead, sim::AccessKind::CfgWrite})) {
    EXPECT_TRUE(A.Address == 0x020000B8 || A.Address == 0x020000BC) << A;
  }
  const auto &Script = P().s3SaveState.Script();
  ASSERT_EQ(Script.size(), 18u);
  // Entries 1 to 16 alternate between the window addresses of the device 0 index and data
  // registers.
  for (size_t Entry = 0; Entry < 16; Entry++) {
    EXPECT_EQ(Script[Entry].Address, Entry % 2 == 0 ? 0xE20000B8u : 0xE20000BCu) << "entry " << Entry + 1;
  }
  EXPECT_EQ(Script[16], Write32(0xE201B0B8, 0x0C9109C8));  // 17
  EXPECT_EQ(Script[17].Kind, ScriptKind::MemPoll);         // 18
  EXPECT_EQ(Script[17].Address, 0xE201B0BCu);
  EXPECT_EQ(Script[17].Value, 0x80001001u);
}

// The ready wait looks at bit 31 only: reads that show 0x00000001 are not
// ready, and the arguments wait for the read that shows bit 31.
TEST_F(MailboxTest, ReadyWaitTestsBit31Only) {
  // Bit 0 stays set in every read. Only the cleared bit 31 makes the first three reads not ready.
  Qelt().PokeRegister(QeltMessageReg, 0x80000001);
  // The three not-ready reads show 0x00000001. The fourth shows 0x80000001, and argument writing
  // starts after it.
  Qelt().SetNotReadyReads(3);
  Words Response = Poison;
  ASSERT_EQ(Request(Instance, sim::QeltMsgChecksum, Args.data(), Response.data()), EFI_SUCCESS);

  std::vector<uint64_t> ReadsBeforeArguments;
  // Collects the message register reads up to the first write, which must be argument 0.
  for (const sim::Access &A : M().LogOf({sim::AccessKind::SysRegRead, sim::AccessKind::SysRegWrite})) {
    if (A.Kind == sim::AccessKind::SysRegWrite) {
      EXPECT_EQ(A.Address, sim::HubRegister(Bus, 0x0C9109CC)) << "argument 0 is the first write";
      break;
    }
    EXPECT_EQ(A.Address, sim::HubRegister(Bus, 0x0C9109C8));
    ReadsBeforeArguments.push_back(A.Value);
  }
  EXPECT_EQ(ReadsBeforeArguments, (std::vector<uint64_t>{0x00000001, 0x00000001, 0x00000001, 0x80000001}));
}

// ---------------------------------------------------------------------------
// Message ids
// ---------------------------------------------------------------------------
TEST_F(MailboxTest, MessageIdFFIsNotSentAndEchoesTheArguments) {
  Words Response = Poison;
  // Id 0xFF is checked before anything is sent. The service copies the arguments to Response and
  // reports success.
  EXPECT_EQ(Request(Instance, 0xFF, Args.data(), Response.data()), EFI_SUCCESS);

  EXPECT_EQ(Response, Args);
  // Only the start test point is logged. No end test point follows, and no register is touched.
  ExpectAccesses(M().Log(), AccessList().TestPoint(TpQeltRequestStart));
  EXPECT_EQ(Flow(),
            (std::vector<std::string>{"TevQeltServiceRequest Entry\n", "TevQeltServiceRequest Exit Status = 0x0\n"}));
  EXPECT_EQ(Hub(), (std::vector<std::string>{"QeltServiceRequest Enter\n", "QELTServiceRequest INVALID!!\n"}));
  EXPECT_TRUE(P().s3SaveState.Script().empty());
  EXPECT_TRUE(Qelt().Messages().empty());
}

// The command is (Id & 0xFFF) << 8: 0x1FF gives 0x1FF00, and 0x12345 gives 0x34500. The test point
// is the base ORed with the id's low byte.
TEST_F(MailboxTest, OnlyTheLowTwelveBitsAreSentAndTheLowByteIsPosted) {
  struct Case {
    UINT32 Id;
    uint32_t Command;
    uint32_t TestPoint;
    const char *Trace;
  };
  const Case Cases[] = {
      {0x1FF, 0x1FF00, 0xABFF, "  QELT Service Request 0x1FF\n"},  // low byte 0xFF, not 0xFF
      {0xFFFFFFFF, 0xFFF00, 0xABFF, "  QELT Service Request 0xFFFFFFFF\n"},
      {0x12345, 0x34500, 0xAB45, "  QELT Service Request 0x12345\n"},  // above 0xFFF
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Trace);
    Clear();
    Qelt().ClearMessages();
    Words Response = Poison;
    // The status is not checked here. Each case only looks at what reached the controller and what
    // was logged.
    Request(Instance, C.Id, Args.data(), Response.data());

    ASSERT_EQ(Qelt().Messages().size(), 1u);
    EXPECT_EQ(Qelt().Messages()[0].Command, C.Command);
    ExpectAccesses(M().LogOf({sim::AccessKind::PortWrite}),
                   AccessList().TestPoint(TpQeltRequestStart).TestPoint(C.TestPoint).TestPoint(TpQeltRequestEnd));
    ASSERT_GE(Hub().size(), 2u);
    // The trace prints the full id, even though only 12 bits reach the hub.
    EXPECT_EQ(Hub()[1], C.Trace);
  }
}

// ---------------------------------------------------------------------------
// The answer's status byte
// ---------------------------------------------------------------------------
TEST_F(MailboxTest, OnlyTheLowByteOfTheAnswerDecides) {
  // The answer is 0x80000000 | Id << 8 | Status. For example, 0xABC with status 1 gives
  // 0x800ABC01. Only status 1 succeeds.
  struct Case {
    UINT32 Id;
    uint8_t Status;
    uint32_t Answer;
    EFI_STATUS Result;
  };
  const Case Cases[] = {
      {0xABC, 1, 0x800ABC01, EFI_SUCCESS},            // bits 30:8 set, status 1
      {0x000, 0, 0x80000000, EFI_INVALID_PARAMETER},  // the bare ready bit: status 0
      {0x030, 0xFE, 0x800030FE, EFI_INVALID_PARAMETER},
  };
  // The first reply word shows up as the error id in the trace when the status byte means failure.
  const Words Reply = {0xE0000030, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "answer 0x" << std::hex << C.Answer);
    Clear();
    Qelt().SetHandler(C.Id, [&](uint32_t, const QeltWordArray &) {
      QeltReply R;
      R.Status = C.Status;
      std::copy(Reply.begin(), Reply.end(), R.Words.begin());
      return R;
    });
    Words Response = Poison;
    EXPECT_EQ(Request(Instance, C.Id, Args.data(), Response.data()), C.Result);

    ASSERT_FALSE(P().s3SaveState.Script().empty());
    // The poll records the boot answer as it was, so a failed request still leaves all 18 entries.
    EXPECT_EQ(P().s3SaveState.Script().back().Value, C.Answer) << "the poll waits for this answer, failed or not";
    EXPECT_EQ(P().s3SaveState.Script().size(), 18u);
    if (C.Result == EFI_SUCCESS) {
      EXPECT_EQ(Response, Reply);
      EXPECT_FALSE(Trace().Contains("  QELT ERROR! Error ID: 0xE0000030\n"));
    } else {
      EXPECT_EQ(Response, Poison) << "a failed request leaves Response alone";
      const std::vector<std::string> Lines = Hub();
      ASSERT_EQ(Lines.size(), 6u);
      EXPECT_EQ(Lines[3], "  QELT ERROR! Error ID: 0xE0000030\n");
      EXPECT_EQ(Lines[5],
                "BIOS_QELT_MSG_ID_" + std::to_string(C.Id) + ", Return Status = " + std::to_string(C.Status) + "\n");
      EXPECT_EQ(Flow().back(), "TevQeltServiceRequest Exit Status = 0x2\n");
    }
  }
}

// The controller saw the original arguments, so every argument is written before any word of the
// response is stored.
TEST_F(MailboxTest, ArgumentsAndResponseMayBeOneArray) {
  Words Both = Args;
  EXPECT_EQ(Request(Instance, sim::QeltMsgChecksum, Both.data(), Both.data()), EFI_SUCCESS);
  EXPECT_EQ(Both, (Words{21, 7, 0, 0, 0, 0}));
  ASSERT_EQ(Qelt().Messages().size(), 1u);
  EXPECT_EQ(Qelt().Messages()[0].Arguments, (QeltWordArray{1, 2, 3, 4, 5, 6}));
}

// ---------------------------------------------------------------------------
// Failures before the hardware
// ---------------------------------------------------------------------------
TEST_F(MailboxTest, FailuresBeforeTheHardwareTouchNothing) {
  struct Case {
    const char *Name;
    std::function<void(sim::Platform &)> Arrange;
    UINT32 Id;
    bool NullArguments;
    bool NullResponse;
    EFI_STATUS Status;
    const char *ExitTrace;  // null: only the entry trace
  };
  // The two null-pointer cases end without an exit trace. The id and HOB cases print the exit
  // status.
  const Case Cases[] = {
      {"null arguments", nullptr, Instance, true, false, EFI_INVALID_PARAMETER, nullptr},
      {"null response", nullptr, Instance, false, true, EFI_INVALID_PARAMETER, nullptr},
      {"id above 0xFF", nullptr, 0x101, false, false, EFI_INVALID_PARAMETER, "0x2"},
      {"id not in the topology", nullptr, 9, false, false, EFI_INVALID_PARAMETER, "0x2"},
      {"no topology HOB",
       [](sim::Platform &Plat) {
         Plat.hobs.HasTopologyHob = false;
         Plat.hobs.Install();
       },
       Instance, false, false, EFI_NOT_FOUND, "0xE"},
      {"no HOB list", [](sim::Platform &Plat) { Plat.hobs.Remove(); }, Instance, false, false, EFI_NOT_FOUND, "0xE"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Arrange) {
      C.Arrange(P());
    }
    Clear();
    Words Response = Poison;
    EXPECT_EQ(Request(C.Id, sim::QeltMsgEcho, C.NullArguments ? nullptr : Args.data(),
                      C.NullResponse ? nullptr : Response.data()),
              C.Status);

    // These failures happen before the start test point, so even that is absent from the log.
    EXPECT_TRUE(M().Log().empty()) << "no test point, no register access";
    EXPECT_TRUE(P().s3SaveState.Script().empty());
    EXPECT_TRUE(Hub().empty());
    EXPECT_EQ(Response, Poison);
    std::vector<std::string> Want = {"TevQeltServiceRequest Entry\n"};
    if (C.ExitTrace != nullptr) {
      Want.push_back(std::string("TevQeltServiceRequest Exit Status = ") + C.ExitTrace + "\n");
    }
    EXPECT_EQ(Flow(), Want);
  }
}

// A lookup that reports success without a descriptor has no instance to
// address: the request raises its assertion and fails without sending.
TEST_F(MailboxTest, MissingDescriptorFailsWithoutTouchingTheHub) {
  Words Work = Args;
  Words Response = Poison;
  EFI_STATUS Status = EFI_ABORTED;
  // Calls the instance routine directly with a null descriptor, which the protocol path never
  // passes.
  ASSERT_TRUE(P().Run([&] {
    Status = PIRN_SYMBOL(Img(), QeltServiceInstance)(nullptr, sim::QeltMsgEcho, Work.data(), Response.data());
  }));
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // The only logged event is the assertion. No test point and no register access follow.
  ExpectAccesses(M().Log(), AccessList().Assertion(AssertQeltNoDescriptor));
  EXPECT_EQ(Response, Poison);
  EXPECT_TRUE(P().s3SaveState.Script().empty());
}

// ---------------------------------------------------------------------------
// Instances the window does not reach, and a controller that never answers
// ---------------------------------------------------------------------------
TEST_F(MailboxTest, InstanceOnAnotherSegmentReadsAllOnesAndFailsWith255) {
  // Segment 1 is outside the window, so every read returns all ones and every write is lost.
  UseTopology(sim::TopologyBlock({sim::TopologyGroup({sim::HubInstance(1, PciAddress(1, Bus, 0, 0, 0))})}));
  Clear();
  Words Response = Poison;
  EXPECT_EQ(Request(Instance, sim::QeltMsgChecksum, Args.data(), Response.data()), EFI_INVALID_PARAMETER);

  // Both waits end at once on all ones; nothing reaches the hub.
  ExpectAccesses(
      M().Log(),
      AccessList().TestPoint(TpQeltRequestStart).TestPoint(TpQeltMessageBase | 0x10).TestPoint(TpQeltRequestEnd));
  EXPECT_EQ(Response, Poison);
  // The all-ones read-back appears as the error id.
  EXPECT_TRUE(Trace().Contains("  QELT ERROR! Error ID: 0xFFFFFFFF\n"));
  EXPECT_TRUE(Trace().Contains("BIOS_QELT_MSG_ID_16, Return Status = 255\n"));
  const auto &Script = P().s3SaveState.Script();
  ASSERT_EQ(Script.size(), 18u);
  // Each resume entry keeps the descriptor's segment.
  for (const ScriptEntry &E : Script) {
    EXPECT_EQ(E.Segment, 1u) << Describe(E);
  }
  // Here the answer poll is a PCI poll through the boot-script address of the data register, not a
  // memory poll through the window, and it waits for all ones.
  EXPECT_EQ(Script.back().Kind, ScriptKind::PciPoll);
  EXPECT_EQ(Script.back().Value, 0xFFFFFFFFu);
  EXPECT_EQ(Script.back().Address, BootScriptPciAddress(PciAddress(1, Bus, 0, 0, HubDataRegister)));
}

TEST_F(MailboxTest, ControllerThatNeverAnswersStopsTheRun) {
  // The controller never answers, so the answer wait cannot end and the simulated device stops the
  // run.
  Qelt().SetNeverAnswer(true, 64);
  auto *Protocol = static_cast<TEV_QELT_SERVICE_PROTOCOL *>(Fw().FindProtocol(gTevQeltServiceProtocolGuid));
  Words Response = Poison;
  // The status is discarded because the run stops before the service returns. Run reporting false
  // is the result under test.
  EXPECT_FALSE(P().Run([&] { Protocol->ServiceRequest(Protocol, Instance, 0x123, Args.data(), Response.data()); }));
  EXPECT_EQ(M().LastStop().Reason, sim::StopReason::Device);
  // The stop message names the bus and the full message id as the request passed it.
  EXPECT_EQ(M().LastStop().Message, "controller never answered: bus 0x20, message 0x123");
  EXPECT_EQ(Response, Poison);
}

}  // namespace
