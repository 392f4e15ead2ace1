// The hub trap's page-fault handler, run on the host against saved contexts
// as the firmware hands them over: which faults it admits, how it emulates
// the primitives' loads and stores, and how it refuses what it does not
// understand. Arming (the page-table edits) needs real firmware and is run
// by the OVMF smoke tests.
//
// The trap keeps its state private to its file, so the file is compiled into
// this test directly; the CPU architectural protocol is a stand-in that
// records registrations.
#include "efi/hubtrap/HubTrap.cpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr UINT64 Window = 0xE0000000;

struct Seen {
  BOOLEAN Write;
  UINT64 Offset;
  UINT8 Width;
  UINT32 Value;
};
std::vector<Seen> gAccesses;
UINT32 gReadValue;
std::vector<std::vector<UINT64>> gRefusals;  // RIP, CR2, error code, first two bytes
std::vector<EFI_CPU_INTERRUPT_HANDLER> gRegistrations;

UINT32 Access(VOID *, BOOLEAN Write, UINT64 Offset, UINT8 Width, UINT32 Value) {
  gAccesses.push_back({Write, Offset, Width, Value});
  return gReadValue;
}

VOID Refuse(VOID *, UINT64 Rip, UINT64 Cr2, UINT64 ErrorCode, const UINT8 *Bytes) {
  gRefusals.push_back({Rip, Cr2, ErrorCode, Bytes[0], Bytes[1]});
}

EFI_STATUS EFIAPI Register(EFI_CPU_ARCH_PROTOCOL *, EFI_EXCEPTION_TYPE Type, EFI_CPU_INTERRUPT_HANDLER Handler) {
  EXPECT_EQ(Type, 14);
  gRegistrations.push_back(Handler);
  return EFI_SUCCESS;
}

class HubTrapHandlerTest : public ::testing::Test {
 protected:
  // The "primitives": code bytes the handler reads at RIP.
  alignas(16) UINT8 Code[32] = {};
  EFI_CPU_ARCH_PROTOCOL Cpu = {};
  EFI_SYSTEM_CONTEXT_X64 Context = {};

  void SetUp() override {
    gAccesses.clear();
    gRefusals.clear();
    gRegistrations.clear();
    gReadValue = 0;
    Cpu.RegisterInterruptHandler = Register;
    mTrap = TRAP{};
    mTrap.Cpu = &Cpu;
    mTrap.Armed = TRUE;
    mTrap.HandlerIn = TRUE;
    mTrap.Config.WindowBase = Window;
    mTrap.Config.Buses[0] = 0x20;
    mTrap.Config.Buses[1] = 0x40;
    mTrap.Config.BusCount = 2;
    mTrap.Config.PrimitivesStart = reinterpret_cast<UINT64>(Code);
    mTrap.Config.PrimitivesEnd = reinterpret_cast<UINT64>(Code) + sizeof(Code);
    mTrap.Config.Access = Access;
    mTrap.Config.Refuse = Refuse;
  }

  // A fault at Code[At] holding Bytes, on Address, with the error code.
  void Fault(UINTN At, std::vector<UINT8> Bytes, UINT64 Address, UINT64 Error) {
    std::memcpy(Code + At, Bytes.data(), Bytes.size());
    Context.Rip = reinterpret_cast<UINT64>(Code + At);
    Context.Cr2 = Address;
    Context.Rcx = Address;
    Context.ExceptionData = Error;
    PageFaultHandler(14, &Context);
  }
};

TEST_F(HubTrapHandlerTest, EmulatesEachPrimitiveEncoding) {
  struct Case {
    std::vector<UINT8> Bytes;
    UINT64 Error;  // bit 1: write
    UINT8 Width;
    UINT64 RaxBefore;
    UINT64 RaxAfter;  // loads only
  };
  const Case Cases[] = {
      {{0x8A, 0x01}, 0, 1, 0x1122334455667788, 0x11223344556677A5},        // mov al,[rcx]: rest of RAX kept
      {{0x66, 0x8B, 0x01}, 0, 2, 0x1122334455667788, 0x112233445566A5A5},  // mov ax,[rcx]
      {{0x8B, 0x01}, 0, 4, 0x1122334455667788, 0x00000000A5A5A5A5},        // mov eax,[rcx]: zero-extended
      {{0x88, 0x11}, 2, 1, 0, 0},                                          // mov [rcx],dl
      {{0x66, 0x89, 0x11}, 2, 2, 0, 0},                                    // mov [rcx],dx
      {{0x89, 0x11}, 2, 4, 0, 0},                                          // mov [rcx],edx
  };
  for (const Case &C : Cases) {
    gAccesses.clear();
    gReadValue = 0xA5A5A5A5;
    Context.Rax = C.RaxBefore;
    Context.Rdx = 0xFFEEDDCCBBAA9988;
    const UINT64 Address = Window + 0x02000000 + 0xBC;  // bus 0x20, data register
    Fault(4, C.Bytes, Address, C.Error);
    ASSERT_EQ(gAccesses.size(), 1u) << C.Bytes.size();
    EXPECT_EQ(gAccesses[0].Write, C.Error != 0);
    EXPECT_EQ(gAccesses[0].Offset, 0x020000BCu);
    EXPECT_EQ(gAccesses[0].Width, C.Width);
    if (C.Error != 0) {
      const UINT32 Stored[] = {0, 0x88, 0x9988, 0, 0xBBAA9988};
      EXPECT_EQ(gAccesses[0].Value, Stored[C.Width]) << "the low bytes of RDX";
    } else {
      EXPECT_EQ(Context.Rax, C.RaxAfter);
    }
    EXPECT_EQ(Context.Rip, reinterpret_cast<UINT64>(Code + 4) + C.Bytes.size()) << "RIP past the instruction";
  }
  EXPECT_TRUE(gRefusals.empty());
  EXPECT_TRUE(gRegistrations.empty()) << "the handler stays in";
}

TEST_F(HubTrapHandlerTest, RefusesWhatItDoesNotUnderstandNamingRipCr2AndBytes) {
  struct Case {
    std::vector<UINT8> Bytes;
    UINT64 Error;
    UINT64 RcxDelta;  // RCX other than CR2
    const char *What;
  };
  const Case Cases[] = {
      {{0x8B, 0x02}, 0, 0, "mov eax,[rdx]: another register"},
      {{0x48, 0x8B, 0x01}, 0, 0, "a 64-bit load"},
      {{0x89, 0x11}, 0, 0, "a store the error code calls a read"},
      {{0x8B, 0x01}, 2, 0, "a load the error code calls a write"},
      {{0x8B, 0x01}, 1, 0, "a protection fault, not a missing page"},
      {{0x8B, 0x01}, 0, 4, "RCX is not the faulting address"},
  };
  for (const Case &C : Cases) {
    SetUp();
    const UINT64 Address = Window + 0x04000000 + 0xB8;  // bus 0x40
    Context.Rcx = Address + C.RcxDelta;
    std::memcpy(Code + 8, C.Bytes.data(), C.Bytes.size());
    Context.Rip = reinterpret_cast<UINT64>(Code + 8);
    Context.Cr2 = Address;
    Context.Rcx = Address + C.RcxDelta;
    Context.ExceptionData = C.Error;
    PageFaultHandler(14, &Context);
    EXPECT_TRUE(gAccesses.empty()) << C.What;
    ASSERT_EQ(gRefusals.size(), 1u) << C.What;
    EXPECT_EQ(gRefusals[0][0], reinterpret_cast<UINT64>(Code + 8)) << C.What;
    EXPECT_EQ(gRefusals[0][1], Address) << C.What;
    EXPECT_EQ(gRefusals[0][2], C.Error) << C.What;
    EXPECT_EQ(gRefusals[0][3], C.Bytes[0]) << C.What;
    EXPECT_EQ(gRefusals[0][4], C.Bytes[1]) << C.What;
    EXPECT_EQ(Context.Rip, reinterpret_cast<UINT64>(Code + 8)) << C.What << ": never skipped";
    ASSERT_EQ(gRegistrations.size(), 1u) << C.What;
    EXPECT_EQ(gRegistrations[0], nullptr) << C.What << ": the handler takes itself out, the firmware gets it";
  }
}

TEST_F(HubTrapHandlerTest, OtherFaultsGoOnToTheFirmware) {
  struct Case {
    UINT64 Address;
    BOOLEAN RipOutside;
    const char *What;
  };
  const Case Cases[] = {
      {Window + 0x02000000 + 0x1000, FALSE, "bus 0x20, past its first page"},
      {Window + 0x03000000 + 0xB8, FALSE, "bus 0x30 has no hub"},
      {0x1000, FALSE, "ordinary memory"},
      {Window + 0x02000000 + 0xBC, TRUE, "a hub page, but not from the primitives"},
  };
  for (const Case &C : Cases) {
    SetUp();
    std::memcpy(Code, "\x8B\x01", 2);
    UINT8 Elsewhere[4] = {0x8B, 0x01};
    Context.Rip = C.RipOutside ? reinterpret_cast<UINT64>(Elsewhere) : reinterpret_cast<UINT64>(Code);
    const UINT64 Rip = Context.Rip;
    Context.Cr2 = C.Address;
    Context.Rcx = C.Address;
    Context.ExceptionData = 0;
    PageFaultHandler(14, &Context);
    EXPECT_TRUE(gAccesses.empty()) << C.What;
    EXPECT_TRUE(gRefusals.empty()) << C.What;
    EXPECT_EQ(Context.Rip, Rip) << C.What;
    ASSERT_EQ(gRegistrations.size(), 1u) << C.What;
    EXPECT_EQ(gRegistrations[0], nullptr) << C.What;
    EXPECT_EQ(HubTrapStats()->Passed, 1u) << C.What;
    EXPECT_EQ(HubTrapStats()->LastForeignCr2, C.Address) << C.What;
  }
}

}  // namespace
