// The freestanding hub core on its own, with a host that records what the
// core reports: the window's decoding, the mailbox register protocol, the
// built-in messages, the lock bit, power-on values and the faults of a
// model of fixed capacity.
#include "sim/HubCore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using hubcore::HubCore;
using hubcore::HubEvent;
using hubcore::HubFault;
using hubcore::HubWindow;
using hubcore::QeltReply;

struct Logged {
  HubEvent Kind;
  uint8_t Width;
  uint64_t Address;
  uint32_t Value;
  bool operator==(const Logged &) const = default;
};

struct Fault {
  uint8_t Bus;
  HubFault What;
  uint64_t Value;
  uint64_t Extra;
};

class RecordingHost final : public hubcore::HubHost {
 public:
  std::vector<Logged> Log_;
  std::vector<Fault> Faults;
  std::vector<uint32_t> Doorbells;  // message ids
  std::vector<uint32_t> Answers;
  std::optional<QeltReply> Override;

  void Log(HubEvent Kind, UINT8 Width, UINT64 Address, UINT32 Value) override {
    Log_.push_back({Kind, Width, Address, Value});
  }
  bool Answer(UINT8, UINT32, const UINT32 *, QeltReply *Reply) override {
    if (Override) {
      *Reply = *Override;
    }
    return Override.has_value();
  }
  void Doorbell(UINT8, UINT32 MessageId, UINT32, const UINT32 *) override { Doorbells.push_back(MessageId); }
  void Answered(UINT8, UINT32 Answer, const UINT32 *) override { Answers.push_back(Answer); }
  void Report(UINT8 Bus, HubFault What, UINT64 Value, UINT64 Extra) override {
    Faults.push_back({Bus, What, Value, Extra});
  }
};

// Window offsets of the index and data registers of bus 0x20.
constexpr uint64_t Index20 = 0x020000B8;
constexpr uint64_t Data20 = 0x020000BC;

class HubCoreTest : public ::testing::Test {
 protected:
  RecordingHost Host;
  HubWindow Window{Host};
  HubCore Hub20{0x20, Host};

  void SetUp() override { ASSERT_TRUE(Window.Attach(Hub20)); }

  void SysWrite(uint32_t Register, uint32_t Value) {
    Window.Write(Index20, 4, Register);
    Window.Write(Data20, 4, Value);
  }
  uint32_t SysRead(uint32_t Register) {
    Window.Write(Index20, 4, Register);
    return Window.Read(Data20, 4);
  }
  // The mailbox protocol as the driver runs it: ready wait, six words,
  // command, doorbell, answer wait, read-back. Returns the answer.
  uint32_t Exchange(uint32_t MessageId, const uint32_t (&Arguments)[6], uint32_t (&Response)[6]) {
    for (int Reads = 0; (SysRead(0x0C9109C8) & 0x80000000U) == 0; Reads++) {
      if (Reads > 100) {
        ADD_FAILURE() << "never ready";
        return 0;
      }
    }
    for (uint32_t I = 0; I < 6; I++) {
      SysWrite(0x0C9109CC + 4 * I, Arguments[I]);
    }
    SysWrite(0x0C9109C8, (MessageId & 0xFFF) << 8);
    SysWrite(0x0C910554, 0xFFFFFFFF);
    uint32_t Answer = 0;
    for (int Reads = 0; ((Answer = SysRead(0x0C9109C8)) & 0x80000000U) == 0; Reads++) {
      if (Reads > 100) {
        ADD_FAILURE() << "never answered";
        return 0;
      }
    }
    for (uint32_t I = 0; I < 6; I++) {
      Response[I] = SysRead(0x0C9109CC + 4 * I);
    }
    return Answer;
  }
};

TEST_F(HubCoreTest, WindowDecodesOnlyFunctionZeroOfAHubBus) {
  struct Case {
    uint64_t Offset;
    uint8_t Width;
    uint32_t Expected;
  };
  Hub20.PokeIndex(0x11223344);
  const Case Cases[] = {
      {0x020000B8, 4, 0x11223344},  // bus 0x20, device 0, function 0: the index register
      {0x020000BA, 2, 0x1122},      // its upper half
      {0x020000B9, 1, 0x33},        // one byte lane
      {0x020080B8, 4, 0xFFFFFFFF},  // device 1: no device
      {0x020010B8, 2, 0xFFFF},      // function 1
      {0x030000B8, 1, 0xFF},        // bus 0x30 has no hub
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Window.Read(C.Offset, C.Width), C.Expected) << std::hex << C.Offset;
  }
  EXPECT_TRUE(Host.Faults.empty());
  // Writes outside the hubs vanish, but are still seen.
  Window.Write(0x030000B8, 4, 0x0C9109C8);
  EXPECT_EQ(Host.Log_.back(), (Logged{HubEvent::CfgWrite, 4, 0x030000B8, 0x0C9109C8}));
  EXPECT_EQ(Hub20.PeekIndex(), 0x11223344u);
}

TEST_F(HubCoreTest, RefusesOddWidthsAndMisalignedAccesses) {
  EXPECT_EQ(Window.Read(0x020000B9, 2), 0xFFFFFFFFu);
  Window.Write(0x020000B8, 3, 0);
  Window.Write(0x020000BA, 4, 0);
  ASSERT_EQ(Host.Faults.size(), 3u);
  for (const Fault &F : Host.Faults) {
    EXPECT_EQ(F.What, HubFault::BadWidth);
  }
  EXPECT_EQ(Host.Faults[0].Value, 0x020000B9u);
  EXPECT_EQ(Host.Faults[1].Extra, 0x103u) << "a 3-byte write";
  EXPECT_EQ(Hub20.PeekIndex(), 0u) << "nothing written";
  EXPECT_TRUE(Host.Log_.empty());
}

TEST_F(HubCoreTest, DataAccessIsLoggedBeforeTheSystemRegisterItReached) {
  Hub20.PokeSysReg(0x101311AC, 0xCAFE0100);
  Window.Write(Index20, 4, 0x101311AC);
  EXPECT_EQ(Window.Read(0x020000BE, 2), 0xCAFEu);
  Window.Write(0x020000BD, 1, 0x55);
  const std::vector<Logged> Expected = {
      {HubEvent::CfgWrite, 4, 0x020000B8, 0x101311AC},      {HubEvent::CfgRead, 2, 0x020000BE, 0xCAFE},
      {HubEvent::SysRegRead, 4, 0x20101311AC, 0xCAFE0100},  {HubEvent::CfgWrite, 1, 0x020000BD, 0x55},
      {HubEvent::SysRegWrite, 4, 0x20101311AC, 0xCAFE5500},  // the byte merged into the register
  };
  EXPECT_EQ(Host.Log_, Expected);
}

TEST_F(HubCoreTest, BuiltInMessagesAnswerThroughTheMailbox) {
  struct Case {
    uint32_t MessageId;
    uint32_t Arguments[6];
    uint32_t Answer;
    uint32_t Response[6];
  };
  const Case Cases[] = {
      {0x001, {1, 2, 3, 4, 5, 6}, 0x80000101, {1, 2, 3, 4, 5, 6}},
      {0x002, {9, 9, 9, 9, 9, 9}, 0x80000201, {0x00020001, 0x20, 0, 0, 0, 0}},
      {0x010, {1, 2, 4, 8, 16, 0x100}, 0x80001001, {0x11F, 0x11F, 0, 0, 0, 0}},
      {0x020, {7, 0, 0, 0, 0, 1}, 0x80002001, {7, 0, 0, 0, 0, 1}},
      {0x020, {0, 1, 1, 1, 1, 1}, 0x80002003, {0xE0020000, 0, 0, 0, 0, 0}},
      {0x021, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x80002102, {0xE0010021, 0, 0, 0, 0, 0}},
      {0x1ABC, {0}, 0x800ABC02, {0xE0010ABC, 0, 0, 0, 0, 0}},  // only bits 11:0 reach the controller
  };
  for (const Case &C : Cases) {
    uint32_t Response[6] = {};
    EXPECT_EQ(Exchange(C.MessageId, C.Arguments, Response), C.Answer) << std::hex << C.MessageId;
    EXPECT_EQ(std::vector<uint32_t>(Response, Response + 6), std::vector<uint32_t>(C.Response, C.Response + 6))
        << std::hex << C.MessageId;
  }
  EXPECT_EQ(Host.Doorbells, (std::vector<uint32_t>{0x001, 0x002, 0x010, 0x020, 0x020, 0x021, 0xABC}));
  EXPECT_EQ(Host.Answers.size(), 7u);
  EXPECT_TRUE(Host.Faults.empty());
}

TEST_F(HubCoreTest, ControllerIsBusyForItsBusyReadsThenAnswers) {
  Hub20.Qelt().SetBusyReads(3);
  Hub20.Qelt().SetNotReadyReads(2);
  EXPECT_EQ(SysRead(0x0C9109C8), 0x00000000u) << "not ready after power-on";
  EXPECT_EQ(SysRead(0x0C9109C8), 0x00000000u);
  EXPECT_EQ(SysRead(0x0C9109C8), 0x80000000u) << "ready";
  SysWrite(0x0C9109C8, 0x00000100);
  SysWrite(0x0C910554, 0xFFFFFFFF);
  for (int Read = 0; Read < 3; Read++) {
    EXPECT_EQ(SysRead(0x0C9109C8), 0x00000100u) << "busy read " << Read;
  }
  EXPECT_EQ(SysRead(0x0C9109C8), 0x80000101u);
  EXPECT_EQ(SysRead(0x0C9109C8), 0x80000101u) << "the answer stays";
}

TEST_F(HubCoreTest, HostMayReplaceTheAnswer) {
  QeltReply Reply;
  Reply.Status = 7;
  Reply.Words[5] = 0xABCD;
  Host.Override = Reply;
  uint32_t Response[6] = {};
  EXPECT_EQ(Exchange(0x001, {1, 2, 3, 4, 5, 6}, Response), 0x80000107u);
  EXPECT_EQ(Response[0], 0u);
  EXPECT_EQ(Response[5], 0xABCDu);
}

TEST_F(HubCoreTest, SilentControllerReportsTheMessageFromItsBudgetOn) {
  Hub20.Qelt().SetNeverAnswer(true, 4);
  SysWrite(0x0C9109C8, 0x00002100);
  SysWrite(0x0C910554, 0xFFFFFFFF);
  for (int Read = 0; Read < 5; Read++) {
    EXPECT_EQ(SysRead(0x0C9109C8) & 0x80000000U, 0u);
  }
  ASSERT_EQ(Host.Faults.size(), 2u) << "the 4th and the 5th read";
  EXPECT_EQ(Host.Faults[0].What, HubFault::NeverAnswered);
  EXPECT_EQ(Host.Faults[0].Bus, 0x20);
  EXPECT_EQ(Host.Faults[0].Value, 0x21u);
}

TEST_F(HubCoreTest, DoorbellWithoutCommandIsReported) {
  SysWrite(0x0C9109C8, 0x00000100);
  SysWrite(0x0C910554, 0xFFFFFFFF);
  SysWrite(0x0C910554, 0xFFFFFFFF);
  ASSERT_EQ(Host.Faults.size(), 1u);
  EXPECT_EQ(Host.Faults[0].What, HubFault::DoorbellWithoutCommand);
}

TEST_F(HubCoreTest, LockBitStaysSetUntilPowerOn) {
  for (uint32_t Register : {0x101311ACU, 0x101313ACU, 0x101315ACU}) {
    Hub20.SetPowerOn(Register, 0x00000100);
    SysWrite(Register, 0x00000101);
    SysWrite(Register, 0x00000000);
    EXPECT_EQ(SysRead(Register), 0x00000001u) << std::hex << Register;
  }
  SysWrite(0x10131FAC, 0x00000101);  // not a lock register
  SysWrite(0x10131FAC, 0x00000000);
  EXPECT_EQ(Hub20.PeekSysReg(0x10131FAC), 0u);
  Hub20.Reset();
  EXPECT_EQ(Hub20.PeekSysReg(0x101311AC), 0x00000100u);
  EXPECT_EQ(Hub20.PeekSysReg(0x10131FAC), 0u) << "no power-on value: cleared";
  EXPECT_EQ(Hub20.PeekIndex(), 0u);
}

TEST_F(HubCoreTest, ResetRestoresThePowerOnValueOfTheMessageRegister) {
  // A controller that powers on without its ready bit stays so after a
  // resume as well.
  Hub20.SetPowerOn(0x0C9109C8, 0);
  SysWrite(0x0C9109C8, 0x00000100);
  SysWrite(0x0C910554, 0xFFFFFFFF);
  SysRead(0x0C9109C8);
  SysRead(0x0C9109C8);
  EXPECT_EQ(SysRead(0x0C9109C8), 0x80000101u);
  Hub20.Reset();
  EXPECT_EQ(Hub20.PeekSysReg(0x0C9109C8), 0u);
  EXPECT_EQ(Hub20.PeekSysReg(0x0C910554), 0u);
}

TEST_F(HubCoreTest, FullRegisterSpaceDropsAndReportsTheNewRegister) {
  const uint32_t Capacity = HubCore::SysRegCapacity;
  for (uint32_t I = 0; I <= Capacity; I++) {
    SysWrite(0x1000 + 4 * I, I + 1);
  }
  ASSERT_EQ(Host.Faults.size(), 1u);
  EXPECT_EQ(Host.Faults[0].What, HubFault::StorageFull);
  EXPECT_EQ(Host.Faults[0].Value, 0x1000 + 4 * Capacity);
  EXPECT_EQ(Hub20.PeekSysReg(0x1000 + 4 * (Capacity - 1)), Capacity);
  EXPECT_EQ(Hub20.PeekSysReg(0x1000 + 4 * Capacity), 0u);
  SysWrite(0x1000, 0x77);  // a register it holds still takes writes
  EXPECT_EQ(Hub20.PeekSysReg(0x1000), 0x77u);
  EXPECT_EQ(Host.Faults.size(), 1u);
}

TEST_F(HubCoreTest, SecondHubOnABusIsReportedAndTakesThePlace) {
  HubCore Other{0x20, Host};
  EXPECT_FALSE(Window.Attach(Other));
  ASSERT_EQ(Host.Faults.size(), 1u);
  EXPECT_EQ(Host.Faults[0].What, HubFault::TwoHubsOnBus);
  EXPECT_EQ(Window.HubOn(0x20), &Other);
}

}  // namespace
