// The hubs of segment 0 inside the firmware: the freestanding hub core of
// the host model (sim/HubCore.h), served to the driver image through the
// hub trap (efi/hubtrap), with every configuration access it makes kept in
// order.
#include "efi/hubtrap/HubTrap.h"
#include "efi/smoke/Smoke.h"
#include "sim/HubCore.h"

namespace {

// Three hub cores, one per bus of SmokeHubBuses, attach to one window model. The trap's Access
// callback routes each decoded load or store into that window by offset. The shared host object
// keeps every configuration read and write in order and counts doorbell messages and faults.
// SmokeSetUpHubs must run before the trap is armed, so the hubs are attached when the first
// trapped access arrives. The remaining functions read back what was recorded or peek at a hub's
// state by bus.
constexpr UINTN MaxAccesses = 2048;

class SmokeHubHost final : public hubcore::HubHost {
 public:
  void Log(hubcore::HubEvent Kind, UINT8 Width, UINT64 Address, UINT32 Value) override {
    if (Kind != hubcore::HubEvent::CfgRead && Kind != hubcore::HubEvent::CfgWrite) {
      return;  // the system register behind a data access is the hub's business
    }
    // Count keeps rising past the capacity, so SmokeHubAccessCount reports the true total while
    // only the first MaxAccesses accesses are stored.
    if (Count < MaxAccesses) {
      Accesses[Count] =
          SMOKE_HUB_ACCESS{Kind == hubcore::HubEvent::CfgWrite, Width, static_cast<UINT32>(Address), Value};
    }
    Count++;
  }
  void Doorbell(UINT8 Bus, UINT32 MessageId, UINT32 Command, const UINT32 *Arguments) override {
    (void)Command;
    SmokeLog("     hub 0x%02x: message 0x%x taken (arguments 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x)\n", Bus, MessageId,
             Arguments[0], Arguments[1], Arguments[2], Arguments[3], Arguments[4], Arguments[5]);
    Messages++;
  }
  void Report(UINT8 Bus, hubcore::HubFault What, UINT64 Value, UINT64 Extra) override {
    Faults++;
    // NeverAnswered and NeverReady share SilentReported, so only the first stall of either kind,
    // on any hub, prints a line; every fault is still counted.
    switch (What) {
      case hubcore::HubFault::NeverAnswered:
        // The driver waits without end; the run ends by the emulator's
        // time-out, and this line names the message it waited for.
        if (!SilentReported) {
          SmokeLog("PIRN SMOKE: controller never answered: bus 0x%02x, message 0x%lx\n", Bus, Value);
          SilentReported = TRUE;
        }
        return;
      case hubcore::HubFault::NeverReady:
        if (!SilentReported) {
          SmokeLog("PIRN SMOKE: controller never answered: bus 0x%02x, ready bit never set\n", Bus);
          SilentReported = TRUE;
        }
        return;
      default:
        SmokeLog("     hub fault %u on bus 0x%02x: 0x%lx 0x%lx\n", static_cast<UINT32>(What), Bus, Value, Extra);
        return;
    }
  }

  SMOKE_HUB_ACCESS Accesses[MaxAccesses] = {};
  UINTN Count = 0;
  UINTN Messages = 0;
  UINTN Faults = 0;
  BOOLEAN SilentReported = FALSE;
};

// The window and each hub hold a reference to mHost, so the host is defined first and all three
// are built at compile time.
constinit SmokeHubHost mHost;
constinit hubcore::HubWindow mWindow{mHost};
constinit hubcore::HubCore mHubs[SmokeHubCount] = {
    {SmokeHubBuses[0], mHost}, {SmokeHubBuses[1], mHost}, {SmokeHubBuses[2], mHost}};

// A write returns 0 because the trap ignores the result of a store.
UINT32 Access(VOID *Context, BOOLEAN Write, UINT64 Offset, UINT8 Width, UINT32 Value) {
  (void)Context;
  if (Write) {
    mWindow.Write(Offset, Width, Value);
    return 0;
  }
  return mWindow.Read(Offset, Width);
}

// Bytes holds HubTrapShownBytes (8) bytes, all printed. SmokeFinish returns only on a machine
// without isa-debug-exit, and the trap then passes the fault to the firmware.
VOID Refuse(VOID *Context, UINT64 Rip, UINT64 Cr2, UINT64 ErrorCode, const UINT8 *Bytes) {
  (void)Context;
  SmokeCheck(FALSE,
             "hub trap refused a fault it does not understand: RIP 0x%lx, CR2 0x%lx, error code 0x%lx, "
             "instruction bytes %02x %02x %02x %02x %02x %02x %02x %02x",
             Rip, Cr2, ErrorCode, Bytes[0], Bytes[1], Bytes[2], Bytes[3], Bytes[4], Bytes[5], Bytes[6], Bytes[7]);
  SmokeFinish();
}

}  // namespace

extern "C" {

// Every hub gets one not-ready read. In a worlds run the scenario supplies power-on values and
// latency; otherwise lock register Index gets SmokeLockPowerOn, e.g. bus 0x20 with index 0 gives
// 0x00200100, and each controller gets two busy reads.
VOID SmokeSetUpHubs(VOID) {
  for (hubcore::HubCore &Hub : mHubs) {
    mWindow.Attach(Hub);
    Hub.Qelt().SetNotReadyReads(1);
    if (SmokeWorldsActive()) {
      continue;  // power-on values and latency come from the scenario
    }
    for (UINTN Index = 0; Index < ArraySize(HwInitLockRegs); Index++) {
      Hub.SetPowerOn(HwInitLockRegs[Index], SmokeLockPowerOn(Hub.Bus(), Index));
    }
    Hub.Qelt().SetBusyReads(2);
  }
}

// The first hub whose bus matches takes the value; FALSE means no hub sits on Bus.
BOOLEAN SmokeHubSetPowerOn(UINT8 Bus, UINT32 Register, UINT32 Value) {
  for (hubcore::HubCore &Hub : mHubs) {
    if (Hub.Bus() == Bus) {
      Hub.SetPowerOn(Register, Value);
      return TRUE;
    }
  }
  return FALSE;
}

VOID SmokeHubSetLatency(UINT32 BusyReads) {
  for (hubcore::HubCore &Hub : mHubs) {
    Hub.Qelt().SetBusyReads(BusyReads);
  }
}

BOOLEAN SmokeArmHubTrap(UINT64 PrimitivesStart, UINT64 PrimitivesEnd) {
  EFI_CPU_ARCH_PROTOCOL *Cpu = nullptr;
  EFI_STATUS Status =
      gSmokeBootServices->LocateProtocol(&gEfiCpuArchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Cpu));
  if (!SmokeCheck(Status == EFI_SUCCESS && Cpu != nullptr, "CPU architectural protocol (%r)", Status)) {
    return FALSE;
  }
  // Zeroing leaves Context null and the unused bus slots 0; BusCount limits the trap to the three
  // buses filled in.
  HUB_TRAP_CONFIG Config = {};
  Config.WindowBase = ConfigWindowBase;
  for (UINTN Index = 0; Index < SmokeHubCount; Index++) {
    Config.Buses[Index] = SmokeHubBuses[Index];
  }
  Config.BusCount = SmokeHubCount;
  Config.PrimitivesStart = PrimitivesStart;
  Config.PrimitivesEnd = PrimitivesEnd;
  Config.Access = Access;
  Config.Refuse = Refuse;
  Status = HubTrapArm(gSmokeBootServices, Cpu, &Config);
  return SmokeCheck(Status == EFI_SUCCESS, "hub trap armed on buses 0x%02x 0x%02x 0x%02x (%r, %lu pages split)",
                    SmokeHubBuses[0], SmokeHubBuses[1], SmokeHubBuses[2], Status, HubTrapStats()->Splits);
}

// Does nothing when not armed. The stats are read before disarming, and any fault left to the
// firmware fails the check.
VOID SmokeDisarmHubTrap(VOID) {
  if (!HubTrapArmed()) {
    return;
  }
  const HUB_TRAP_STATS *Stats = HubTrapStats();
  SmokeLog("hub trap: %lu accesses emulated, %lu refused, %lu faults passed on\n", Stats->Emulated, Stats->Refused,
           Stats->Passed);
  SmokeCheckEqual(Stats->Passed, 0, "faults the hub trap left to the firmware");
  const EFI_STATUS Status = HubTrapDisarm();
  SmokeCheck(Status == EFI_SUCCESS && !HubTrapArmed(), "hub trap disarmed: pages and handler restored (%r)", Status);
}

UINTN SmokeHubAccessCount(VOID) { return mHost.Count; }

const SMOKE_HUB_ACCESS *SmokeHubAccess(UINTN Index) {
  // Both bounds are needed because Count may exceed MaxAccesses.
  return Index < mHost.Count && Index < MaxAccesses ? &mHost.Accesses[Index] : nullptr;
}

UINTN SmokeHubFaultCount(VOID) { return mHost.Faults; }

UINT32 SmokeHubSysReg(UINT8 Bus, UINT32 Register) {
  const hubcore::HubCore *Hub = mWindow.HubOn(Bus);
  // A bus with no hub yields 0, the same as a register that reads 0.
  return Hub != nullptr ? Hub->PeekSysReg(Register) : 0;
}

UINT32 SmokeHubIndex(UINT8 Bus) {
  const hubcore::HubCore *Hub = mWindow.HubOn(Bus);
  return Hub != nullptr ? Hub->PeekIndex() : 0;
}

VOID SmokeHubNeverAnswer(UINT8 Bus) {
  // A bus with no attached hub changes nothing.
  if (hubcore::HubCore *Hub = mWindow.HubOn(Bus)) {
    Hub->Qelt().SetNeverAnswer(TRUE, 10000);
  }
}

}  // extern "C"
