// The model's half of the both-worlds run: plays a scenario file on the host
// model of the platform and writes what the driver did in the same "W "
// lines the smoke application writes inside real firmware
// (efi/smoke/SmokeWorlds.cpp), for efi/scripts/run_worlds.py to compare.
//
// The platform is the one real firmware gives the application, as far as
// the scenario describes it: SMM ready-to-lock is already installed when the
// driver starts (the firmware has passed it before any application runs),
// the topology, power-on values, controller latency, PCD values and MSRs
// are the scenario's, the controllers show one not-ready read after
// power-on, and the power-on values of an instance outside segment 0 go to
// the segment-0 hub of its bus, where its lock writes land.
//
//   pirn_world_model SCENARIO.json     the record on standard output
#include <cinttypes>
#include <cstdio>
#include <string>

#include "driver/Driver.h"
#include "sim/Platform.h"
#include "sim/Scenario.h"
#include "tools/Engine.h"

namespace {

void Hex(const char *What, const uint8_t *Bytes, size_t Count) {
  for (size_t Offset = 0; Offset < Count; Offset += 32) {
    const size_t Length = Count - Offset < 32 ? Count - Offset : 32;
    bool Zero = true;
    std::string Text;
    for (size_t Index = 0; Index < Length; Index++) {
      char Pair[3];
      std::snprintf(Pair, sizeof Pair, "%02x", Bytes[Offset + Index]);
      Text += Pair;
      Zero = Zero && Bytes[Offset + Index] == 0;
    }
    if (!Zero) {
      std::printf("W %s 0x%04zx %s\n", What, Offset, Text.c_str());
    }
  }
  std::printf("W %s size 0x%zx\n", What, Count);
}

// Numbers in upper-case hexadecimal, as the application's formatter writes
// them. The kind letters the smoke application's PCD protocols log.
std::string PcdKind(const std::string &Accessor) {
  if (Accessor == "Get8") return "1";
  if (Accessor == "Get16") return "2";
  if (Accessor == "Get32") return "4";
  if (Accessor == "Get64") return "8";
  if (Accessor == "GetBool") return "B";
  if (Accessor == "Set64") return "S";
  if (Accessor == "PiGet64") return "E";
  if (Accessor.rfind("Pi", 0) == 0) return "e";
  return Accessor;
}

int Play(const sim::Scenario &S) {
  sim::PlatformOptions Options;
  Options.Simulator = !S.HardwareMode;
  Options.Images = S.Images;
  auto P = sim::MakeDefaultPlatform(Options);
  for (const auto &[Index, Value] : S.Msrs) {
    P->machine.SetMsr(Index, Value);
  }
  for (const auto &[Token, Value] : S.Pcd) {
    P->pcd.Set(Token, Value);
  }
  P->pcd.Set(gTevPcdTokenSpaceGuid, PcdSmmCommBuffer, S.CommBuffer ? P->smm.CommBufferAddress() : 0);
  for (const auto &I : S.Instances) {
    const auto Bus = static_cast<uint8_t>(PciAddressBus(I.PciAddress));
    sim::Hub *H = nullptr;
    for (const auto &Each : P->hubs) {
      H = Each->Bus() == Bus ? Each.get() : H;
    }
    if (H == nullptr) {
      H = &P->AddHub(Bus);
    }
    for (const auto &[Register, Value] : I.PowerOn) {
      H->SetPowerOn(Register, Value);
    }
  }
  for (const auto &H : P->hubs) {
    H->Qelt().SetNotReadyReads(1);
    H->Qelt().SetBusyReads(S.Controller.Latency);
  }
  P->hobs.Topology = pirnsim::ScenarioTopology(S);
  P->hobs.HeapHobs = pirnsim::ScenarioHeapHobs(S);
  P->hobs.Install();

  if (S.Steps.empty() || S.Steps.front().Kind != sim::StepKind::ReadyToLock) {
    std::fprintf(stderr, "pirn_world_model: the first step must be ready_to_lock\n");
    return 2;
  }
  P->InstallSmmReadyToLock();
  P->machine.ClearLog();
  P->pcd.ClearCalls();
  if (P->StartDriver() != EFI_SUCCESS) {
    std::fprintf(stderr, "pirn_world_model: the driver did not start\n");
  }
  auto *Qelt = static_cast<TEV_QELT_SERVICE_PROTOCOL *>(P->firmware.FindProtocol(gTevQeltServiceProtocolGuid));
  for (size_t Index = 1; Index < S.Steps.size(); Index++) {
    const sim::ScenarioStep &Step = S.Steps[Index];
    switch (Step.Kind) {
      case sim::StepKind::Request: {
        UINT32 Response[QeltWordCount] = {};
        EFI_STATUS Status = EFI_NOT_FOUND;
        if (Qelt != nullptr && !P->Run([&] {
              Status = Qelt->ServiceRequest(Qelt, Step.Instance, Step.Message, Step.Args.data(), Response);
            })) {
          std::fprintf(stderr, "pirn_world_model: request %zu stopped: %s\n", Index,
                       P->machine.LastStop().Message.c_str());
          return 1;
        }
        std::printf("W request %u 0x%X status 0x%" PRIX64 " response 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X\n", Step.Instance,
                    Step.Message, static_cast<uint64_t>(Status), Response[0], Response[1], Response[2], Response[3],
                    Response[4], Response[5]);
        break;
      }
      case sim::StepKind::PciIo:
        P->InstallPciIo();
        break;
      case sim::StepKind::ReadyToBoot:
        P->SignalReadyToBoot();
        break;
      default:
        std::fprintf(stderr, "pirn_world_model: step %zu (%s) has no counterpart in real firmware\n", Index,
                     sim::StepKindName(Step.Kind));
        return 2;
    }
  }

  for (const auto &Line : P->debugPrint.Lines()) {
    std::string Text = Line.Text;
    if (!Text.empty() && Text.back() == '\n') {
      Text.pop_back();
    }
    std::printf("W trace 0x%" PRIX64 " %s\n", Line.Filter, Text.c_str());
  }
  for (const sim::Access &A : P->machine.Log()) {
    if (A.Kind == sim::AccessKind::CfgRead || A.Kind == sim::AccessKind::CfgWrite) {
      std::printf("W cfg %s %u 0x%08" PRIX64 " 0x%" PRIX64 "\n", A.Kind == sim::AccessKind::CfgWrite ? "write" : "read",
                  A.Width, A.Address, A.Value);
    } else if (A.Kind == sim::AccessKind::PortWrite && (A.Address == 0x80 || A.Address == 0xE0)) {
      std::printf("W port 0x%" PRIX64 " %u 0x%" PRIX64 "\n", A.Address, A.Width, A.Value);
    }
  }
  for (const auto &Call : P->pcd.Calls()) {
    std::printf("W pcd %s 0x%" PRIX64 "\n", PcdKind(Call.Accessor).c_str(), static_cast<uint64_t>(Call.Token));
  }
  const auto &Deliveries = P->smm.Deliveries();
  std::printf("W handoff calls %zu size %" PRIu64 "\n", Deliveries.size(),
              Deliveries.empty() ? uint64_t{0} : static_cast<uint64_t>(Deliveries.front().CommSize));
  if (!Deliveries.empty()) {
    const auto &D = Deliveries.front();
    // The addresses the driver published (tokens 1345 and 1346), against
    // which the buffer's and the record's pointers are compared.
    std::printf("W handoff record_address 0x%" PRIX64 "\n", P->pcd.Peek(PcdS3PrivateData).value_or(0));
    std::printf("W handoff table_address 0x%" PRIX64 "\n", P->pcd.Peek(PcdS3Table).value_or(0));
    Hex("buffer", D.Message.data(), D.Message.size());
    Hex("record", reinterpret_cast<const uint8_t *>(&D.Private), sizeof(D.Private));
    Hex("table", D.Table.data(), D.Table.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pirn_world_model SCENARIO.json\n");
    return 2;
  }
  const sim::ScenarioLoad Load = sim::LoadScenarioFile(argv[1]);
  if (!Load.Value) {
    std::fprintf(stderr, "pirn_world_model: %s: %s\n", argv[1], Load.Error.Text().c_str());
    return 2;
  }
  return Play(*Load.Value);
}
