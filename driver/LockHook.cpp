// Hardware-init lock: on the first installation of a PCI I/O protocol, set
// the lock bit of the three lock registers of every hub instance, with
// writes recorded for resume.
#include "diag/Diag.h"
#include "driver/Driver.h"
#include "regaccess/RegAccess.h"

extern "C" {

VOID SetHwInitLockBit(UINT32 Bus, UINT32 Register) {
  const UINT32 IndexAddress = LockIndexAddress(Bus);
  UINT32 Value = 0;
  SysRegRead(IndexAddress, Register, &Value);
  // Written even when already set, so the resume script restores the lock.
  Value |= 1;
  SysRegWrite(IndexAddress, Register, AccessWidth32Recorded, &Value);
}

VOID PirnBaseSetHwInitLock(const TOPOLOGY_DESCRIPTOR *Descriptor) {
  TracePrint(FilterHub, "%a Enter\n", "PirnBaseSetHwInitLock");
  const UINT32 Bus = PciAddressBus(Descriptor->PciAddress);
  for (UINT32 Register : HwInitLockRegs) {
    SetHwInitLockBit(Bus, Register);
  }
  TracePrint(FilterHub, "%a Exit\n", "PirnBaseSetHwInitLock");
}

VOID EFIAPI PirnBaseHookPciIO(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID) Context;
  PostTestPoint(TpPciIoHookStart);
  TracePrint(FilterFlow, "%a Entry\n", "PirnBaseHookPciIO");

  TEV_TOPOLOGY_PROTOCOL *Topology = nullptr;
  const EFI_STATUS Status =
      mBootServices->LocateProtocol(&gTevTopologyProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Topology));
  if (Status == EFI_SUCCESS && Topology != nullptr) {
    // The status is not examined: a block pointer stored is used whatever
    // it says, since the lock protects the platform. A call that stores
    // nothing leaves the pointer null, which has no list.
    VOID *Block = nullptr;
    Topology->GetTopologyBlock(Topology, &Block);
    // The prefix of this block is not examined, so its extent is unknown:
    // the walk goes forward only and is bounded by TopologyWalkLimit.
    TOPOLOGY_WALK Walk;
    TopologyWalkStart(&Walk, Block, TopologyExtentUnknown);
    for (const TOPOLOGY_DESCRIPTOR *Instance = TopologyInstanceListHead(&Walk); Instance != nullptr;
         Instance = TopologyNextInstance(&Walk, Instance)) {
      PirnBaseSetHwInitLock(Instance);
    }
  }

  // Closing the event also ends the protocol-notify registration.
  mBootServices->CloseEvent(Event);
  TracePrint(FilterFlow, "%a Exit\n", "PirnBaseHookPciIO");
  PostTestPoint(TpPciIoHookEnd);
}

}  // extern "C"
