// Instance topology: the lookup of a hub instance by id in the topology HOB,
// and the two walk rules it shares with the lock hook, over well-formed and
// broken blocks. None of it touches the hardware.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "PlatformFixture.h"
#include "driver/Driver.h"
#include "platform/PlatformData.h"
#include "sim/PlatformHobs.h"
#include "sim/TopologyBuilder.h"

namespace {

using sim::HubInstance;
using sim::TopologyBlock;
using sim::TopologyGroup;
using sim::TopologyNode;

// Builds the packed PCI address the tests compare against from B alone, every other field 0, so
// two instances built with it differ only in B.
constexpr uint32_t Bus(uint32_t B) { return PciAddress(0, B, 0, 0, 0); }

// Sentinel for "the out pointer was not written".
TOPOLOGY_DESCRIPTOR *const Untouched = reinterpret_cast<TOPOLOGY_DESCRIPTOR *>(0x5EED);

// Fixture for the lookup and walk tests: SetUp points the image's system-table and boot-services
// globals at the firmware model, and TearDown checks that the machine saw no hardware access at
// all.
class TopologyTest : public PlatformFixture {
 protected:
  // The base SetUp runs first so that Img() and Fw() exist before the image's globals are set from
  // them.
  void SetUp() override {
    PlatformFixture::SetUp();
    *PIRN_SYMBOL(Img(), mSystemTable) = Fw().SystemTable();
    *PIRN_SYMBOL(Img(), mBootServices) = Fw().BootServices();
    // The log is cleared only after the globals are set, so TearDown's empty-log check covers only
    // what the test itself caused.
    M().ClearLog();
  }

  void TearDown() override {
    // The message with front() is built only when the expectation fails, that is, when the log
    // holds at least one access.
    EXPECT_TRUE(M().Log().empty()) << "unexpected access: " << M().Log().front();
    PlatformFixture::TearDown();
  }

  // Replaces the block the HOB list carries and installs the list again, so every later Lookup
  // sees only this block.
  void UseTopology(const TopologyBlock &Block) {
    P().hobs.Topology = Block;
    P().hobs.Install();
  }

  // Status and Descriptor as the lookup left them; Descriptor starts as Untouched so a test can
  // tell "not written" from "written as null".
  struct Result {
    EFI_STATUS Status;
    TOPOLOGY_DESCRIPTOR *Descriptor;
  };
  // Calls the image's FindInstanceDescriptor with a fresh Result each time, so nothing carries
  // over from an earlier lookup.
  Result Lookup(UINT32 Id) {
    Result R{0, Untouched};
    R.Status = PIRN_SYMBOL(Img(), FindInstanceDescriptor)(Id, &R.Descriptor);
    return R;
  }

  // Address of descriptor Index of the installed topology HOB.
  TOPOLOGY_DESCRIPTOR *Installed(size_t Index) {
    // Start of the installed topology HOB plus the descriptor's offset inside the block, so tests
    // compare pointers and prove the lookup returns an address inside the HOB.
    return reinterpret_cast<TOPOLOGY_DESCRIPTOR *>(P().hobs.HobAt(P().hobs.TopologyHobOffset()) +
                                                   P().hobs.Topology.DescriptorOffset(Index));
  }
};

// ---------------------------------------------------------------------------
// The default platform: four hub instances under one root.
// ---------------------------------------------------------------------------
TEST_F(TopologyTest, DefaultPlatformMapsEachIdToItsBus) {
  // Descriptor 0 is the root, so id N is descriptor 1 + N, on bus 0x20 * N: id 2 is descriptor 3
  // on bus 0x40.
  for (UINT32 Id = 0; Id < 4; Id++) {
    const Result R = Lookup(Id);
    ASSERT_EQ(R.Status, EFI_SUCCESS) << "id " << Id;
    EXPECT_EQ(R.Descriptor, Installed(1 + Id)) << "id " << Id;
    const UINT32 Address = R.Descriptor->PciAddress;  // a packed field: read it, do not bind it
    EXPECT_EQ(Address, Bus(0x20 * Id)) << "id " << Id;
  }
}

// A failed search writes null through the out pointer, unlike a missing HOB, which leaves it
// alone.
TEST_F(TopologyTest, IdsWithoutADescriptorGiveInvalidParameterAndNull) {
  // 0x100 and 0x103 carry the low byte of an instance that exists.
  for (UINT32 Id : {4u, 0xFFu, 0x100u, 0x103u, 0xFFFFFFFFu}) {
    const Result R = Lookup(Id);
    EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER) << "id " << Id;
    EXPECT_EQ(R.Descriptor, nullptr) << "id " << Id;
  }
}

// ---------------------------------------------------------------------------
// Lookups over other well-formed trees.
// ---------------------------------------------------------------------------
struct TreeCase {
  const char *Name;
  // A builder rather than a block, so each test instance makes its own block.
  std::function<TopologyBlock()> Block;
  UINT32 Id;
  // Expected status; on anything but EFI_SUCCESS the descriptor is expected to be null and
  // Descriptor is ignored.
  EFI_STATUS Status;
  size_t Descriptor;  // depth-first index of the descriptor expected (on success)
};

// Makes gtest print the case by its name instead of dumping the struct's bytes, which hold a
// std::function.
void PrintTo(const TreeCase &Case, std::ostream *Os) { *Os << Case.Name; }

// Runs the same lookup over each TreeCase, on top of the fixture's access check.
class TopologyTreeTest : public TopologyTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TopologyTreeTest, Lookup) {
  const TreeCase &Case = GetParam();
  // Builds and installs the case's block before the lookup, replacing the default platform
  // topology.
  UseTopology(Case.Block());
  const Result R = Lookup(Case.Id);
  EXPECT_EQ(R.Status, Case.Status);
  // Only a success names a depth-first descriptor index; every failure in these cases must also
  // write null.
  EXPECT_EQ(R.Descriptor, Case.Status == EFI_SUCCESS ? Installed(Case.Descriptor) : nullptr);
}

// Depth-first indices count the root as 0, so in a root with two instances the second instance is
// descriptor 2.
const TreeCase TreeCases[] = {
    {"DuplicateIdGivesTheFirst",
     [] {
       // Two instances both carry id 5; the lookup stops at the first, descriptor 1, and never
       // reaches descriptor 2.
       return TopologyBlock({TopologyGroup({HubInstance(5, Bus(1)), HubInstance(5, Bus(2))})});
     },
     5, EFI_SUCCESS, 1},
    {"LastDescriptorIsCompared",
     [] {
       // The match on the list's last descriptor shows the comparison runs before the list-end
       // test stops the walk.
       return TopologyBlock({TopologyGroup({HubInstance(1, Bus(1)), HubInstance(9, Bus(9))})});
     },
     9, EFI_SUCCESS, 2},
    {"RootThatIsAnInstanceHeadsTheList",
     [] {
       // With no group above them, the root itself is instance 7 and heads the list, so id 8 is
       // descriptor 1.
       return TopologyBlock({HubInstance(7, Bus(7)), HubInstance(8, Bus(8))});
     },
     8, EFI_SUCCESS, 1},
    {"DescentFollowsFirstChildrenOnly",
     [] { return TopologyBlock({TopologyGroup({TopologyGroup({TopologyGroup({HubInstance(4, Bus(4))})})})}); }, 4,
     EFI_SUCCESS, 3},
    {"ListUnderTheSecondUpperDescriptorIsNotSearched",
     [] {
       // The descent takes only the first child of each group: it finds the list holding instance
       // 1, and the second group's list, holding 9, is never reached.
       return TopologyBlock(
           {TopologyGroup({TopologyGroup({HubInstance(1, Bus(1))}), TopologyGroup({HubInstance(9, Bus(9))})})});
     },
     9, EFI_INVALID_PARAMETER, 0},
    {"FirstUpperDescriptorWithoutChildrenEndsTheDescent",
     [] {
       // The first child group is empty, so the descent stops there and instance 1 under the
       // second group is never searched.
       return TopologyBlock({TopologyGroup({TopologyGroup({}), TopologyGroup({HubInstance(1, Bus(1))})})});
     },
     1, EFI_INVALID_PARAMETER, 0},
    {"ListMembersAreNotTestedForTheInstanceFlag",
     [] {
       // SetFlags on descriptor 2 leaves it with only TopologyFlagLast, without the instance flag.
       TopologyBlock B({TopologyGroup({HubInstance(1, Bus(1)), HubInstance(6, Bus(6))})});
       // The lookup still matches id 6, so list members are compared by id alone once the list is
       // found.
       return B.SetFlags(2, TopologyFlagLast);
     },
     6, EFI_SUCCESS, 2},
    {"SubordinatesOfListMembersAreNotSearched",
     [] {
       // Instance 1 has a child instance 3 of its own; the list walk does not enter a member's
       // children, so id 3 is not found.
       TopologyBlock B({TopologyGroup({TopologyNode{TopologyFlagInstance, 1, Bus(1), {HubInstance(3, Bus(3))}}})});
       return B;
     },
     3, EFI_INVALID_PARAMETER, 0},
    {"LargerDescriptorsAreReachedByTheirOffsets",
     [] {
       // The second argument builds the block with 40-byte descriptors, so a walk that stepped by
       // a fixed descriptor size would miss instance 2.
       return TopologyBlock({TopologyGroup({HubInstance(1, Bus(1)), HubInstance(2, Bus(2))})}, 40);
     },
     2, EFI_SUCCESS, 2},
    // Only bit 25 makes a descriptor an instance and only bit 29 ends a list.
    {"UpperDescriptorWithEveryFlagButTheInstanceBitDescends",
     [] {
       TopologyBlock B({TopologyGroup({HubInstance(1, Bus(1)), HubInstance(2, Bus(2))})});
       // 0xFDFFFFFF is every bit but bit 25 (0x02000000), so the root is still an upper descriptor
       // and the descent goes on to its children.
       return B.SetFlags(0, 0xFDFFFFFF);
     },
     2, EFI_SUCCESS, 2},
    {"InstanceWithEveryFlagButTheLastBitGoesOnToItsSibling",
     [] {
       TopologyBlock B({TopologyGroup({HubInstance(1, Bus(1)), HubInstance(2, Bus(2))})});
       // 0xDFFFFFFF clears only bit 29 (0x20000000), so instance 1 is not the last and the walk
       // moves on to instance 2.
       return B.SetFlags(1, 0xDFFFFFFF);
     },
     2, EFI_SUCCESS, 2},
    {"LastDescriptorWhoseSiblingOffsetLeadsOnEndsTheList",
     [] {
       TopologyBlock B({TopologyGroup({HubInstance(1, Bus(1)), HubInstance(2, Bus(2)), HubInstance(3, Bus(3))})});
       // 0x22000000 is bit 29 plus bit 25: an instance that is also the last, so the walk stops
       // before instance 3.
       return B.SetFlags(2, 0x22000000);  // its sibling offset still leads to instance 3
     },
     3, EFI_INVALID_PARAMETER, 0},
    // 15 instances: the HOB is 24 + 16 * 18 = 312 bytes long, and the last
    // instance starts at byte 294, so the length's high byte counts.
    {"InstancePastByte0xFFOfALongHob",
     [] {
       // Ids 0 to 14 on buses 0 to 14; with the root as descriptor 0, id 14 is descriptor 15.
       std::vector<TopologyNode> Instances;
       for (uint8_t Id = 0; Id < 15; Id++) {
         Instances.push_back(HubInstance(Id, Bus(Id)));
       }
       return TopologyBlock({TopologyGroup(Instances)});
     },
     14, EFI_SUCCESS, 15},
};

// The name generator uses each case's Name as the test name, so names must be unique and valid
// test identifiers.
INSTANTIATE_TEST_SUITE_P(Trees, TopologyTreeTest, ::testing::ValuesIn(TreeCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Where the topology HOB is missing, or comes twice.
// ---------------------------------------------------------------------------
TEST_F(TopologyTest, MissingListOrHobLeavesTheOutPointerAlone) {
  // A HOB list without the topology HOB: the lookup reports EFI_NOT_FOUND and does not touch the
  // out pointer.
  P().hobs.HasTopologyHob = false;
  P().hobs.Install();
  Result R = Lookup(0);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_EQ(R.Descriptor, Untouched);

  // With the HOB list removed as well, the same status comes back and the out pointer is still
  // left alone.
  P().hobs.Remove();
  R = Lookup(0);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_EQ(R.Descriptor, Untouched);
}

// A HOB list built by hand with two topology HOBs, to show the search stops at the first.
TEST_F(TopologyTest, OnlyTheFirstTopologyHobIsSearched) {
  const TopologyBlock First({TopologyGroup({HubInstance(1, Bus(1))})});
  const TopologyBlock Second({TopologyGroup({HubInstance(2, Bus(2))})});
  sim::HobList List;
  // The heap GUID HOB goes first so the topology HOB does not start the list and its offset must
  // be found.
  List.AddGuid(gTevHeapHobGuid);
  // Taken before the blocks are added, so FirstAt is where the first topology HOB begins.
  const size_t FirstAt = List.NextOffset();
  List.AddRaw(First.Bytes()).AddRaw(Second.Bytes()).AddEnd();
  P().hobs.Install(List);

  Result R = Lookup(1);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  // The pointer must lie inside the first HOB at its descriptor 1, not in a copy.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(R.Descriptor), P().hobs.HobAt(FirstAt) + First.DescriptorOffset(1));
  R = Lookup(2);
  // Id 2 lives only in the second HOB, which the search never reaches.
  EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Descriptor, nullptr);
}

// The default platform has id 3; after the new block is installed, the same id must fail, so no
// pointer from the first lookup is kept.
TEST_F(TopologyTest, EachLookupReadsTheConfigurationTableAfresh) {
  ASSERT_EQ(Lookup(3).Status, EFI_SUCCESS);
  UseTopology(TopologyBlock({HubInstance(42, Bus(0x42))}));
  EXPECT_EQ(Lookup(3).Status, EFI_INVALID_PARAMETER);
  const Result R = Lookup(42);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  const UINT32 Address = R.Descriptor->PciAddress;
  EXPECT_EQ(Address, Bus(0x42));
}

// ---------------------------------------------------------------------------
// Broken blocks: the walk rules end inside the block, never loop. The block
// lies in memory of exactly its size, so an over-read is caught.
// ---------------------------------------------------------------------------
struct BrokenCase {
  const char *Name;
  std::function<TopologyBlock()> Block;
  // Sorted by visit order, so a walk that visits the right ids in the wrong order fails too.
  std::vector<uint8_t> Visited;  // instance ids the walk visits, in order
};

void PrintTo(const BrokenCase &Case, std::ostream *Os) { *Os << Case.Name; }

// Runs the walk functions directly over each broken block, then the lookup over the same block
// where it can.
class BrokenTopologyTest : public TopologyTest, public ::testing::WithParamInterface<BrokenCase> {};

// Three instances 1, 2, 3 (descriptors 1..3) under a root (descriptor 0).
TopologyBlock ThreeInstances() {
  // Descriptor 0 at byte 24, then descriptors 1 to 3 at bytes 42, 60 and 78, each 18 bytes.
  return TopologyBlock({TopologyGroup({HubInstance(1, Bus(1)), HubInstance(2, Bus(2)), HubInstance(3, Bus(3))})});
}
// Prefix of 24 bytes plus four 18-byte descriptors; a multiple of 8, so the HOB length needs no
// padding.
constexpr size_t ThreeInstancesSize = 24 + 4 * 18;  // 96, already a multiple of 8

TEST_P(BrokenTopologyTest, WalkEndsInsideTheBlock) {
  const TopologyBlock Block = GetParam().Block();
  // The block is copied into a buffer of exactly its size, so any read past the end lands outside
  // the buffer.
  sim::ExactBuffer Mem(Block.Bytes());
  // The walk is bounded by the length the block itself claims, which must not exceed the buffer.
  const UINTN Size = PIRN_SYMBOL(Img(), TopologyHobLength)(Mem.Data());
  ASSERT_LE(Size, Mem.Size()) << "the case must not claim more bytes than it has";

  auto Head = PIRN_SYMBOL(Img(), TopologyInstanceListHead);
  auto Next = PIRN_SYMBOL(Img(), TopologyNextInstance);
  TOPOLOGY_WALK Walk;
  // Starts the walk over the buffer with the claimed length as its extent; Head and Next then read
  // only from Walk and the descriptor passed.
  PIRN_SYMBOL(Img(), TopologyWalkStart)(&Walk, Mem.Data(), Size);
  std::vector<uint8_t> Visited;
  // The cap of 16 visits turns a walk that loops into a failed comparison instead of a hang.
  for (const TOPOLOGY_DESCRIPTOR *D = Head(&Walk); D != nullptr && Visited.size() < 16; D = Next(&Walk, D)) {
    Visited.push_back(D->InstanceId);
  }
  EXPECT_EQ(Visited, GetParam().Visited);

  // The lookup over the same block as the topology HOB ends the same way
  // (where the length still steps to the next HOB correctly).
  if (Size != Mem.Size()) {
    return;
  }
  UseTopology(Block);
  // Ids 1 to 3 must be found exactly when the walk reached them, so the lookup and the walk keep
  // the same rules.
  for (UINT32 Id = 1; Id <= 3; Id++) {
    const bool Reached = std::find(Visited.begin(), Visited.end(), Id) != Visited.end();
    EXPECT_EQ(Lookup(Id).Status, Reached ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << "id " << Id;
  }
}

// SiblingOffsetLeavesADescriptorHalfOutside sets descriptor 1's offset to 96 - 10 - 42 = 44, which
// leads to byte 86, where only 10 of the next descriptor's 18 bytes fit.
// LengthCutsTheFirstDescriptor claims 41 bytes, one short of the root's end at 42.
const BrokenCase BrokenCases[] = {
    {"WellFormed", ThreeInstances, {1, 2, 3}},
    {"SiblingOffsetZeroWithoutLastFlag", [] { return ThreeInstances().SetSiblingOffset(2, 0); }, {1, 2}},
    {"LastDescriptorLacksItsFlag", [] { return ThreeInstances().SetFlags(3, TopologyFlagInstance); }, {1, 2, 3}},
    {"SiblingOffsetLeadsPastTheBlock", [] { return ThreeInstances().SetSiblingOffset(1, 0xFFF0); }, {1}},
    {"SiblingOffsetLeavesADescriptorHalfOutside",
     [] { return ThreeInstances().SetSiblingOffset(1, ThreeInstancesSize - 10 - (24 + 18)); },
     {1}},
    {"ChildOffsetLeadsPastTheBlock", [] { return ThreeInstances().SetChildOffset(0, 0x8000); }, {}},
    {"ChildOffsetZeroAboveTheInstances", [] { return ThreeInstances().SetChildOffset(0, 0); }, {}},
    {"LengthCutsTheLastDescriptor",
     [] { return ThreeInstances().SetLength(static_cast<uint16_t>(ThreeInstancesSize - 1)); },
     {1, 2}},
    {"LengthCutsTheFirstDescriptor", [] { return ThreeInstances().SetLength(24 + 17); }, {}},
    {"LengthBelowThePrefix", [] { return ThreeInstances().SetLength(8); }, {}},
    {"BlockOfThePrefixOnly", [] { return TopologyBlock({}); }, {}},
};

// Each broken case runs under its own name, like the tree cases.
INSTANTIATE_TEST_SUITE_P(Blocks, BrokenTopologyTest, ::testing::ValuesIn(BrokenCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The length of a null block is 0; a walk started on it with TopologyExtentUnknown yields no head
// and reads nothing.
TEST_F(TopologyTest, WalkOfANullBlockFindsNothing) {
  EXPECT_EQ(PIRN_SYMBOL(Img(), TopologyHobLength)(nullptr), 0u);
  TOPOLOGY_WALK Walk;
  PIRN_SYMBOL(Img(), TopologyWalkStart)(&Walk, nullptr, TopologyExtentUnknown);
  EXPECT_EQ(PIRN_SYMBOL(Img(), TopologyInstanceListHead)(&Walk), nullptr);
}

}  // namespace
