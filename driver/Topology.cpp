// Instance topology: the two walk rules over a topology block's descriptors,
// and the lookup of a hub instance by its id in the topology HOB.
//
// Every step of a walk goes forward by an unsigned offset, an offset of 0
// where one is needed ends the walk, and no walk reads more than
// TopologyWalkLimit descriptors. Where the block's extent is known (the
// topology HOB's length), every descriptor reached must also lie wholly
// inside it. So a broken block ends the walk instead of repeating a
// descriptor or running on through memory.
#include "driver/Driver.h"
#include "platform/PlatformData.h"

namespace {

// The descriptor Offset bytes into the walk's block, counted as read, or
// null when it would not lie wholly inside the extent or the walk has read
// its limit.
const TOPOLOGY_DESCRIPTOR *DescriptorAt(TOPOLOGY_WALK *Walk, UINTN Offset) {
  const UINTN Extent = Walk->Extent;
  if (Offset > Extent || Extent - Offset < sizeof(TOPOLOGY_DESCRIPTOR)) {
    return nullptr;
  }
  // A block without a known extent must still not wrap the address space.
  const UINTN Base = reinterpret_cast<UINTN>(Walk->Block);
  if (Offset > TopologyExtentUnknown - Base || TopologyExtentUnknown - Base - Offset < sizeof(TOPOLOGY_DESCRIPTOR)) {
    return nullptr;
  }
  if (Walk->Visited >= TopologyWalkLimit) {
    return nullptr;
  }
  Walk->Visited++;
  return reinterpret_cast<const TOPOLOGY_DESCRIPTOR *>(static_cast<const UINT8 *>(Walk->Block) + Offset);
}

UINTN OffsetOf(const TOPOLOGY_WALK *Walk, const TOPOLOGY_DESCRIPTOR *Descriptor) {
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Descriptor) - static_cast<const UINT8 *>(Walk->Block));
}

}  // namespace

extern "C" {

UINTN TopologyHobLength(const VOID *Hob) {
  if (Hob == nullptr) {
    return 0;
  }
  const UINT8 *Length = static_cast<const UINT8 *>(Hob) + OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength);
  return static_cast<UINTN>(Length[0]) | (static_cast<UINTN>(Length[1]) << 8);
}

VOID TopologyWalkStart(TOPOLOGY_WALK *Walk, const VOID *Block, UINTN Extent) {
  Walk->Block = Block;
  Walk->Extent = Extent;
  Walk->Visited = 0;
}

const TOPOLOGY_DESCRIPTOR *TopologyInstanceListHead(TOPOLOGY_WALK *Walk) {
  if (Walk->Block == nullptr) {
    return nullptr;
  }
  const TOPOLOGY_DESCRIPTOR *Current = DescriptorAt(Walk, TopologyPrefixSize);
  while (Current != nullptr && (Current->Flags & TopologyFlagInstance) == 0) {
    if (Current->ChildOffset == 0) {
      return nullptr;
    }
    Current = DescriptorAt(Walk, OffsetOf(Walk, Current) + Current->ChildOffset);
  }
  return Current;
}

const TOPOLOGY_DESCRIPTOR *TopologyNextInstance(TOPOLOGY_WALK *Walk, const TOPOLOGY_DESCRIPTOR *Current) {
  if (Walk->Block == nullptr || Current == nullptr || (Current->Flags & TopologyFlagLast) != 0 ||
      Current->SiblingOffset == 0) {
    return nullptr;
  }
  return DescriptorAt(Walk, OffsetOf(Walk, Current) + Current->SiblingOffset);
}

EFI_STATUS FindInstanceDescriptor(UINT32 InstanceId, TOPOLOGY_DESCRIPTOR **Descriptor) {
  VOID *HobList;
  const EFI_STATUS Status = LocateHobList(&HobList);
  if (EfiError(Status)) {
    return Status;
  }
  const VOID *Hob = FindGuidExtensionHob(&gTevTopologyHobGuid, HobList);
  if (Hob == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Here the prefix is a real HOB header: the HOB's length bounds the walk.
  TOPOLOGY_WALK Walk;
  TopologyWalkStart(&Walk, Hob, TopologyHobLength(Hob));
  for (const TOPOLOGY_DESCRIPTOR *Current = TopologyInstanceListHead(&Walk); Current != nullptr;
       Current = TopologyNextInstance(&Walk, Current)) {
    if (InstanceId == Current->InstanceId) {
      *Descriptor = const_cast<TOPOLOGY_DESCRIPTOR *>(Current);
      return EFI_SUCCESS;
    }
  }
  *Descriptor = nullptr;
  return EFI_INVALID_PARAMETER;
}

}  // extern "C"
