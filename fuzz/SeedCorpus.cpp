// Writes the seed corpora of the fuzz harnesses from the model's builders:
//   fuzz_seeds <corpus directory> [scenario directory]
// One subdirectory per harness, a handful of small files each, laid out as
// the harness reads its input (see each harness's header comment).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "s3save/S3Save.h"
#include "sim/HeapHobBuilder.h"
#include "sim/HobBuilder.h"
#include "sim/Hub.h"
#include "sim/Scenario.h"
#include "sim/TopologyBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The corpus directory, set once by main before any seed writer runs; every Write call places its
// file under Root / harness.
std::filesystem::path Root;

// Creates the harness subdirectory on demand and truncates an existing file of the same name, so a
// rerun replaces each seed instead of growing it.
void Write(const std::string &Harness, const std::string &Name, const Bytes &Data) {
  const std::filesystem::path Dir = Root / Harness;
  std::filesystem::create_directories(Dir);
  std::ofstream Out(Dir / Name, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

void Append(Bytes &To, const Bytes &From) { To.insert(To.end(), From.begin(), From.end()); }
void Append8(Bytes &To, uint8_t Value) { To.push_back(Value); }
// Little-endian, lowest byte first: Append32(To, 0x11223344) pushes 44 33 22 11, the order the
// harnesses read.
void Append16(Bytes &To, uint16_t Value) {
  for (int I = 0; I < 2; I++) To.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}
void Append32(Bytes &To, uint32_t Value) {
  for (int I = 0; I < 4; I++) To.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}
void Append64(Bytes &To, uint64_t Value) {
  for (int I = 0; I < 8; I++) To.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

// The payload follows I * 7 + 1 kept to 8 bits, so it runs 1, 8, 15, ... and I = 37 gives 260,
// stored as 4; the migrate flag and signature default unless a seed overrides them.
sim::HeapHob Heap(uint32_t DataSize, uint8_t Pool, uint8_t Migrate = HeapMigrate, uint32_t Signature = HeapSignature) {
  sim::HeapHob H;
  H.Signature = Signature;
  H.PoolSelector = Pool;
  H.MigrateFlag = Migrate;
  for (uint32_t I = 0; I < DataSize; I++) {
    H.Data.push_back(static_cast<uint8_t>(I * 7 + 1));
  }
  return H;
}

// A list in the platform's order: a hand-off HOB, the topology HOB, heap HOBs, the end.
Bytes PlatformList(const sim::TopologyBlock &Topology, const std::vector<sim::HeapHob> &HeapHobs) {
  sim::HobList List;
  // The 48-byte type-0x0001 HOB comes first, so a search has to step past one HOB before it
  // reaches the topology HOB.
  List.AddHob(0x0001, Bytes(48, 0));
  List.AddRaw(Topology.Bytes());
  for (const auto &H : HeapHobs) {
    sim::AddHeapHob(List, H);
  }
  List.AddEnd();
  return List.Bytes();
}

void HobSearchSeeds() {
  const Bytes Default = PlatformList(sim::DefaultTopology(), sim::DefaultHeapHobs());
  // Each input is a one-byte selector followed by the list; selectors 0 and 1 give two seeds over
  // the same default list.
  for (uint8_t Selector : {0, 1}) {
    Bytes In{Selector};
    Append(In, Default);
    Write("hob_search", Selector == 0 ? "platform-topology" : "platform-heap", In);
  }
  // Two GUID HOBs share one name and have a type-3 HOB between them; the input is selector 3, the
  // 16 raw bytes of the name in memory order, then the list.
  sim::HobList Other;
  const EFI_GUID Name = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  Other.AddGuid(Name, Bytes(8, 0x55)).AddHob(0x0003, Bytes(16, 0)).AddGuid(Name).AddEnd();
  Bytes In{3};
  Bytes GuidBytes(sizeof Name);
  std::memcpy(GuidBytes.data(), &Name, sizeof Name);
  Append(In, GuidBytes);
  Append(In, Other.Bytes());
  Write("hob_search", "two-of-a-name", In);
  // A list of only the end HOB, so a search under selector 1 finds nothing.
  sim::HobList Empty;
  Empty.AddEnd();
  In = {1};
  Append(In, Empty.Bytes());
  Write("hob_search", "end-only", In);
}

void TopologySeed(const std::string &Name, uint8_t Mode, std::vector<uint32_t> Ids, uint32_t Message,
                  const Bytes &Block) {
  // Ids is taken by value because resize pads it with zero ids to exactly three, so {1} becomes
  // {1, 0, 0}; the six argument words are always 1 to 6.
  Bytes In{Mode};
  Ids.resize(3, 0);
  for (uint32_t Id : Ids) Append32(In, Id);
  Append32(In, Message);
  for (uint32_t Word = 0; Word < 6; Word++) Append32(In, Word + 1);
  Append(In, Block);
  Write("topology", Name, In);
}

void TopologySeed(const std::string &Name, uint8_t Mode, std::vector<uint32_t> Ids, uint32_t Message,
                  const sim::TopologyBlock &Block) {
  // The same seed with the block serialized first.
  TopologySeed(Name, Mode, std::move(Ids), Message, Block.Bytes());
}

// A block whose prefix is all zeros, as a platform-topology protocol may
// hand it out.
Bytes ZeroPrefix(const sim::TopologyBlock &Block) {
  Bytes Out = Block.Bytes();
  // The block must be at least TopologyPrefixSize bytes long, or this fill runs past its end.
  std::fill(Out.begin(), Out.begin() + TopologyPrefixSize, 0);
  return Out;
}

void TopologySeeds() {
  // Only the low two bits of the mode byte reach the protocol in the harness; 0, 2 and 3 are the
  // values seeded here.
  TopologySeed("default", 0, {0, 3, 7}, sim::QeltMsgEcho, sim::DefaultTopology());
  TopologySeed("reserved-id", 0, {2, 1, 0}, QeltInvalidMessageId, sim::DefaultTopology());
  TopologySeed("root-instances", 0, {1, 0x100, 2}, sim::QeltMsgVersion,
               sim::TopologyBlock({sim::HubInstance(1, PciAddress(0, 0x20, 0, 0, 0)),
                                   sim::HubInstance(2, PciAddress(1, 0x40, 0, 0, 0))}));
  // Id 5 occurs twice inside one nested group, so a lookup for 5 has to return the first of them.
  TopologySeed("nested-duplicates", 0, {5, 6, 9}, sim::QeltMsgChecksum,
               sim::TopologyBlock(
                   {sim::TopologyGroup({sim::TopologyGroup({sim::HubInstance(5, PciAddress(0, 0x40, 0, 0, 0)),
                                                            sim::HubInstance(5, PciAddress(0, 0x60, 3, 1, 0x554))})}),
                    sim::TopologyGroup({sim::HubInstance(9, PciAddress(0, 0x20, 0, 0, 0))})},
                   24));
  TopologySeed("protocol-fails", 2, {0}, sim::QeltMsgEcho, sim::DefaultTopology());
  TopologySeed("no-block", 3, {1}, sim::QeltMsgEcho, sim::DefaultTopology());
  TopologySeed("zero-prefix", 0, {0, 3, 7}, sim::QeltMsgEcho, ZeroPrefix(sim::DefaultTopology()));
  TopologySeed("zero-prefix-fails-with-block", 2, {1}, sim::QeltMsgEcho, ZeroPrefix(sim::DefaultTopology()));
}

void HeapSeed(const std::string &Name, uint8_t FailingNode, const std::vector<sim::HeapHob> &Hobs) {
  Bytes In{FailingNode};
  // The first byte selects the failing node; the topology holds a single instance with id 0 and
  // address 0.
  Append(In, PlatformList(sim::TopologyBlock({sim::HubInstance(0, 0)}), Hobs));
  Write("heap", Name, In);
}

void HeapSeeds() {
  HeapSeed("default", 0, sim::DefaultHeapHobs());
  HeapSeed("second-allocation-fails", 2, {Heap(8, 0), Heap(24, 8), Heap(0, 4)});
  HeapSeed("refused", 0,
           {Heap(16, 0, 0), Heap(16, 0, 2), Heap(16, 0, 1, 0x50414549), Heap(0, 9), Heap(40, HeapPoolRuntime)});
  sim::HeapHob Short = Heap(8, 0);
  // Heap has already stored 8 data bytes, so only the claimed size changes.
  Short.DataSize = 200;  // claims more than the HOB holds
  HeapSeed("short-hob", 1, {Short, Heap(4, 8)});
}

void TableSeed(const std::string &Name, uint8_t Locked, uint8_t Closed, uint32_t Marker,
               const std::vector<std::pair<uint16_t, std::vector<uint64_t>>> &Appends, uint64_t Next,
               uint64_t Size = S3TableMinSize) {
  // Layout: lock and close bytes, marker, a count byte, then 50 bytes per append (a 16-bit op code
  // and six 64-bit operands, zeros where fewer are given, any beyond six dropped), then the table
  // header: signature, version 1, 24 zero bytes, size, next-record offset.
  Bytes In{Locked, Closed};
  Append32(In, Marker);
  Append8(In, static_cast<uint8_t>(Appends.size()));
  for (const auto &[OpCode, Operands] : Appends) {
    Append16(In, OpCode);
    for (size_t I = 0; I < 6; I++) Append64(In, I < Operands.size() ? Operands[I] : 0);
  }
  Append32(In, S3TableSignature);
  Append32(In, 1);
  Append(In, Bytes(24, 0));
  Append64(In, Size);
  Append64(In, Next);
  Write("table", Name, In);
}

void TableSeeds() {
  const std::vector<std::pair<uint16_t, std::vector<uint64_t>>> Request = {
      {S3OpMemWrite, {2, 0xE02000B8, 0x0C9109CC}},
      {S3OpMemWrite, {2, 0xE02000BC, 0x11111111}},
      {S3OpMemPoll, {2, 0xE02000BC, 0x80000101, 0xFFFFFFFF, S3MemPollDelay}},
      {S3OpPciWrite, {2, 1, BootScriptPciAddress(0x120000B8), 0x0C9109C8}},
      {S3OpPciPoll, {2, 1, BootScriptPciAddress(0x120000BC), 0x80000101, 0xFFFFFFFF, S3PciPollDelay}},
      {9, {0x1234, 0x5678}},
      {10, {1, 2, 3}},
  };
  TableSeed("empty-locked", 1, 0, S3TableEndMarker, Request, S3TableFirstRecord);
  // Places Next so that exactly 2 + 24 + 40 = 66 bytes remain before the end of the table.
  TableSeed("nearly-full", 1, 0, S3TableEndMarker, Request, S3TableMinSize - 2 - 24 - 40);
  // Leaves 26 bytes after Next, enough for one 24-byte record plus 2 bytes.
  TableSeed("exactly-full", 1, 0, S3TableEndMarker, {{S3OpMemWrite, {2, 0xE0000000, 1}}}, S3TableMinSize - 2 - 24);
  TableSeed("unlocked", 0, 0, S3TableEndMarker, Request, S3TableFirstRecord);
  TableSeed("closed", 1, 1, S3TableEndMarker, Request, S3TableFirstRecord);
  TableSeed("bad-marker", 1, 0, 0x01558845, Request, S3TableFirstRecord);
  // The header states 0x8000 as the size instead of the minimum.
  TableSeed("bad-size", 1, 0, S3TableEndMarker, Request, S3TableFirstRecord, 0x8000);
}

// A closed table block of the minimum size, as SMM receives it.
Bytes TableBlock(const std::vector<std::pair<uint16_t, Bytes>> &Records, bool Terminated) {
  // The buffer holds the minimum-size table plus 4 bytes for the end marker placed after it; the
  // header keeps the signature at 0, the version at 4, the size at 0x20 and the next-record offset
  // at 0x28, each stored in host byte order.
  Bytes Block(S3TableMinSize + 4, 0);
  auto Put64 = [&](size_t At, uint64_t Value) { std::memcpy(Block.data() + At, &Value, 8); };
  auto Put32 = [&](size_t At, uint32_t Value) { std::memcpy(Block.data() + At, &Value, 4); };
  Put32(0, S3TableSignature);
  Put32(4, 1);
  Put64(0x20, S3TableMinSize);
  size_t Next = S3TableFirstRecord;
  for (const auto &[OpCode, Record] : Records) {
    std::memcpy(Block.data() + Next, Record.data(), Record.size());
    // The op code overwrites the first two bytes of the record just copied, so a record's own
    // bytes 0 and 1 never reach the block.
    std::memcpy(Block.data() + Next, &OpCode, 2);
    Next += Record.size();
  }
  Put64(0x28, Next);
  // Without the 0xFF 0xFF pair at Next the block is left open, as in the open-empty seed.
  if (Terminated) {
    Block[Next] = 0xFF;
    Block[Next + 1] = 0xFF;
  }
  Put32(S3TableMinSize, S3TableEndMarker);
  return Block;
}

void TableDecoderSeeds() {
  // Each record buffer sets bytes only from offset 4 onward; bytes 0 and 1 receive the op code in
  // TableBlock.
  Bytes Write3(24, 0);
  Write3[4] = 2;
  Write3[8] = 0xB8;
  Write3[16] = 0x42;
  Bytes Poll5(40, 0);
  Poll5[4] = 2;
  Poll5[8] = 0xBC;
  Poll5[16] = 0x01;
  Poll5[24] = 0xFF;
  Bytes Pci8(48, 0);
  Pci8[4] = 2;
  Pci8[8] = 1;
  Write("table_decoder", "closed-with-records",
        TableBlock({{3, Write3}, {5, Poll5}, {8, Pci8}, {9, Bytes(24, 0)}}, true));
  Write("table_decoder", "open-empty", TableBlock({}, false));
  Bytes Truncated = TableBlock({{3, Write3}}, true);
  // Cut to 0x40 bytes, far short of the size the header states, and with the end marker gone.
  Truncated.resize(0x40);
  Write("table_decoder", "truncated", Truncated);
}

void ScenarioSeeds(const std::filesystem::path &Scenarios) {
  // With no scenario directory, only the built-in default scenario is seeded.
  if (Scenarios.empty()) {
    const std::string &Default = sim::DefaultScenarioJson();
    Write("scenario", "default", Bytes(Default.begin(), Default.end()));
    return;
  }
  // Not recursive: only .json files directly in the directory are copied, each named by its stem,
  // and two files with the same stem leave just the last one written.
  for (const auto &Entry : std::filesystem::directory_iterator(Scenarios)) {
    if (Entry.path().extension() != ".json") {
      continue;
    }
    std::ifstream In(Entry.path(), std::ios::binary);
    const Bytes Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Write("scenario", Entry.path().stem().string(), Text);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Exits with 2 when no corpus directory is given; otherwise every harness is seeded in a fixed
  // order, and the scenario directory stays optional.
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus directory> [scenario directory]\n");
    return 2;
  }
  Root = argv[1];
  HobSearchSeeds();
  TopologySeeds();
  HeapSeeds();
  TableSeeds();
  TableDecoderSeeds();
  ScenarioSeeds(argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::path());
  return 0;
}
