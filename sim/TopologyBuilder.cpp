/*
 * Builds a byte block for the driver to walk: a GUID-extension HOB header, then a packed tree of
 * topology descriptors. Trees are put together from HubInstance leaves and TopologyGroup nodes.
 * The constructor counts every node, sizes the block and writes the header. Layout then places the
 * descriptors depth-first, so each node's children follow it directly and its sibling offset skips
 * its whole subtree. The chained setters overwrite single fields or the header length after
 * construction, which lets a test hand the driver a malformed block.
 */
#include "sim/TopologyBuilder.h"

#include <stdexcept>

#include "sim/HobBuilder.h"

namespace sim {

namespace {

// Fill of the bytes the driver does not examine, so a read of the wrong
// field shows up.
constexpr uint8_t UnexaminedFill = 0x5A;

// Counts the node and all of its descendants recursively, so a leaf counts 1.
size_t SubtreeCount(const TopologyNode &Node) {
  size_t Count = 1;
  for (const TopologyNode &Child : Node.Children) {
    Count += SubtreeCount(Child);
  }
  return Count;
}

// Throws rather than let a far subtree wrap its 16-bit offset field.
uint16_t Offset16(size_t Distance) {
  if (Distance > 0xFFFF) {
    throw std::length_error("topology offset does not fit 16 bits");
  }
  return static_cast<uint16_t>(Distance);
}

}  // namespace

// A leaf with the instance flag set; its last-sibling flag is added by Layout.
TopologyNode HubInstance(uint8_t InstanceId, uint32_t PciAddress) {
  return TopologyNode{TopologyFlagInstance, InstanceId, PciAddress, {}};
}

// A group carries no flags, id or address, only its children.
TopologyNode TopologyGroup(std::vector<TopologyNode> Children) { return TopologyNode{0, 0, 0, std::move(Children)}; }

TopologyBlock::TopologyBlock(const std::vector<TopologyNode> &Roots, size_t DescriptorSize)
    : DescriptorSize_(DescriptorSize) {
  // A larger descriptor is allowed; its extra bytes keep the unexamined fill.
  if (DescriptorSize < sizeof(TOPOLOGY_DESCRIPTOR)) {
    throw std::invalid_argument("descriptor smaller than the fields the driver reads");
  }
  size_t Count = 0;
  for (const TopologyNode &Root : Roots) {
    Count += SubtreeCount(Root);
  }
  // Rounded up to a multiple of 8, so a 0x4D-byte total becomes 0x50. Each node in the tree takes
  // one descriptor.
  const size_t Size = (TopologyPrefixSize + Count * DescriptorSize + 7) & ~static_cast<size_t>(7);
  Bytes_.assign(Size, 0);
  Put16(Bytes_, OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobType), EFI_HOB_TYPE_GUID_EXTENSION);
  // A block too large for a HOB (only a protocol can hand it out) has no HOB
  // length to give.
  Put16(Bytes_, OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength), Size <= 0xFFFF ? static_cast<uint16_t>(Size) : 0);
  PutGuid(Bytes_, OFFSET_OF(EFI_HOB_GUID_TYPE, Name), gTevTopologyHobGuid);
  Layout(Roots, TopologyPrefixSize);
}

// Writes List from offset At and returns the offset just past the last subtree written.
size_t TopologyBlock::Layout(const std::vector<TopologyNode> &List, size_t At) {
  for (size_t I = 0; I < List.size(); I++) {
    const TopologyNode &Node = List[I];
    const size_t Mine = At;
    Offsets_.push_back(Mine);
    // Filling first leaves the fill in every byte that no field below overwrites.
    for (size_t B = 0; B < DescriptorSize_; B++) {
      Bytes_[Mine + B] = UnexaminedFill;
    }
    // The last entry of each list gets TopologyFlagLast and a sibling offset of 0. A sole root is
    // its own last entry.
    const bool Last = I + 1 == List.size();
    Put32(Bytes_, Mine + OFFSET_OF(TOPOLOGY_DESCRIPTOR, Flags), Node.Flags | (Last ? TopologyFlagLast : 0));
    Bytes_[Mine + OFFSET_OF(TOPOLOGY_DESCRIPTOR, InstanceId)] = Node.InstanceId;
    Put32(Bytes_, Mine + OFFSET_OF(TOPOLOGY_DESCRIPTOR, PciAddress), Node.PciAddress);
    Put16(Bytes_, Mine + OFFSET_OF(TOPOLOGY_DESCRIPTOR, ChildOffset),
          Node.Children.empty() ? 0 : Offset16(DescriptorSize_));
    // The children are laid out before the sibling offset is known, because that offset spans the
    // whole subtree. With 0x20-byte descriptors and two leaf children, the subtree ends at +0x60,
    // so the sibling offset is 0x60.
    At = Layout(Node.Children, Mine + DescriptorSize_);
    Put16(Bytes_, Mine + OFFSET_OF(TOPOLOGY_DESCRIPTOR, SiblingOffset), Last ? 0 : Offset16(At - Mine));
  }
  return At;
}

TopologyBlock &TopologyBlock::SetFlags(size_t Index, uint32_t Flags) {
  Put32(Bytes_, DescriptorOffset(Index) + OFFSET_OF(TOPOLOGY_DESCRIPTOR, Flags), Flags);
  return *this;
}

TopologyBlock &TopologyBlock::SetSiblingOffset(size_t Index, uint16_t Offset) {
  Put16(Bytes_, DescriptorOffset(Index) + OFFSET_OF(TOPOLOGY_DESCRIPTOR, SiblingOffset), Offset);
  return *this;
}

TopologyBlock &TopologyBlock::SetChildOffset(size_t Index, uint16_t Offset) {
  Put16(Bytes_, DescriptorOffset(Index) + OFFSET_OF(TOPOLOGY_DESCRIPTOR, ChildOffset), Offset);
  return *this;
}

TopologyBlock &TopologyBlock::SetInstanceId(size_t Index, uint8_t InstanceId) {
  // at() throws when the field falls outside the bytes, for example after a Truncate.
  Bytes_.at(DescriptorOffset(Index) + OFFSET_OF(TOPOLOGY_DESCRIPTOR, InstanceId)) = InstanceId;
  return *this;
}

TopologyBlock &TopologyBlock::SetLength(uint16_t Length) {
  // Sets the HOB length field only; the block's real size does not change.
  Put16(Bytes_, OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength), Length);
  return *this;
}

TopologyBlock &TopologyBlock::Truncate(size_t Size) {
  // Only shrinks the block; a Size at or above the current size leaves it unchanged.
  if (Size < Bytes_.size()) {
    Bytes_.resize(Size);
  }
  return *this;
}

TopologyBlock DefaultTopology() {
  // One group root holding four instances, ids 0 to 3, which differ only in their PCI addresses;
  // the fourth instance carries the last flag.
  return TopologyBlock({TopologyGroup({
      HubInstance(0, PciAddress(0, 0x00, 0, 0, 0)),
      HubInstance(1, PciAddress(0, 0x20, 0, 0, 0)),
      HubInstance(2, PciAddress(0, 0x40, 0, 0, 0)),
      HubInstance(3, PciAddress(0, 0x60, 0, 0, 0)),
  })});
}

}  // namespace sim
