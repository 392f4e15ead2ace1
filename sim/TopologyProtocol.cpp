// The platform-topology protocol and the PCI bus driver's installations.
#include "sim/TopologyProtocol.h"

#include <algorithm>

namespace sim {

EFI_STATUS EFIAPI TopologyProtocol::Thunk(TEV_TOPOLOGY_PROTOCOL *This, VOID **Block) {
  // The instance is the first member of its holder, which names the model.
  return reinterpret_cast<Holder *>(This)->Owner->DoGetTopologyBlock(Block);
}

TopologyProtocol::TopologyProtocol() : Self{{Thunk}, this} {}

void TopologyProtocol::Install(Firmware &Fw) {
  InstalledHandle = Fw.InstallProtocol(gTevTopologyProtocolGuid, &Self.Instance);
}

EFI_STATUS TopologyProtocol::DoGetTopologyBlock(VOID **Block) {
  CallCount++;
  VOID *Found = nullptr;
  if (BlockSource) {
    const std::vector<uint8_t> Bytes = BlockSource();
    // Memory of exactly the block's size, so the sanitizers catch a read
    // past it.
    Handed = std::make_unique<uint8_t[]>(Bytes.size());
    HandedSize = Bytes.size();
    std::copy(Bytes.begin(), Bytes.end(), Handed.get());
    const size_t PrefixBytes = std::min<size_t>(HandedSize, TopologyPrefixSize);
    for (size_t I = 0; I < PrefixBytes; I++) {
      switch (PrefixForm) {
        case Prefix::Zero:
          Handed[I] = 0;
          break;
        case Prefix::Junk:
          Handed[I] = static_cast<uint8_t>(I % 2 == 0 ? 0xA5 : 0x5A);
          break;
        case Prefix::AsGiven:
          break;
      }
    }
    Found = Handed.get();
  }
  switch (Behaviour) {
    case Mode::Normal:
      *Block = Found;
      return EFI_SUCCESS;
    case Mode::FailNoStore:
      return FailStatus;
    case Mode::FailWithBlock:
      *Block = Found;
      return FailStatus;
    case Mode::SucceedNoStore:
      return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_HANDLE PciBusDriver::Install(Firmware &Fw) {
  Devices.push_back(std::make_unique<Device>(Device{0x50434949 + Devices.size()}));
  return Fw.InstallProtocol(gEfiPciIoProtocolGuid, Devices.back().get());
}

}  // namespace sim
