// The both-worlds run: one scenario played here, in real firmware, and in
// the host model, with the same platform. efi/scripts/run_worlds.py turns
// the shared scenario file into \PirnWorlds.txt on the boot volume, one
// item a line:
//
//   instance ID PCI-ADDRESS            the topology, in list order (at most 3)
//   power_on BUS REGISTER VALUE        a hub register's power-on value
//   latency READS                      busy reads of every controller
//   pcd TOKEN VALUE                    a value of the application's PCD table
//   request ID MESSAGE A0 A1 A2 A3 A4 A5
//   pci_io                             a PCI I/O protocol installed
//   ready_to_boot                      the ready-to-boot group signalled
//
// After the steps the application writes what the driver did, one "W " line
// each, in the form run_worlds.py compares with the model's: the hub
// configuration accesses, the trace lines with their filters, the PCD
// calls, and what the SMM Communication protocol received.
#include "efi/smoke/Smoke.h"

namespace {

constexpr UINTN MaxFile = 8192;
constexpr UINTN MaxSteps = 32;

struct STEP {
  CHAR8 Kind;  // 'r' request, 'p' pci_io, 'b' ready_to_boot
  UINT32 Instance;
  UINT32 Message;
  UINT32 Arguments[QeltWordCount];
};

CHAR8 mFile[MaxFile + 1];
SMOKE_INSTANCE mInstances[SmokeMaxInstances];
UINTN mInstanceCount;
STEP mSteps[MaxSteps];
UINTN mStepCount;
BOOLEAN mActive;

BOOLEAN ReadWorldsFile(UINTN *Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EfiError(SmokeOpenBootFile(u"\\PirnWorlds.txt", &File))) {
    return FALSE;
  }
  *Size = MaxFile;
  const BOOLEAN Read = !EfiError(File->Read(File, Size, mFile));
  File->Close(File);
  return Read;
}

// Parsing: words separated by blanks, numbers in decimal or 0x-hex.
const CHAR8 *SkipBlanks(const CHAR8 *At) {
  while (*At == ' ' || *At == '\t' || *At == '\r') {
    At++;
  }
  return At;
}

BOOLEAN Word(const CHAR8 **At, const CHAR8 *Expected) {
  const CHAR8 *P = SkipBlanks(*At);
  UINTN Index = 0;
  for (; Expected[Index] != 0; Index++) {
    if (P[Index] != Expected[Index]) {
      return FALSE;
    }
  }
  if (P[Index] != ' ' && P[Index] != '\n' && P[Index] != 0 && P[Index] != '\r') {
    return FALSE;
  }
  *At = P + Index;
  return TRUE;
}

BOOLEAN Number(const CHAR8 **At, UINT64 *Value) {
  const CHAR8 *P = SkipBlanks(*At);
  UINT64 Result = 0;
  UINTN Digits = 0;
  if (P[0] == '0' && (P[1] == 'x' || P[1] == 'X')) {
    for (P += 2;; P++, Digits++) {
      const CHAR8 C = *P;
      const INTN Digit = C >= '0' && C <= '9'   ? C - '0'
                         : C >= 'a' && C <= 'f' ? C - 'a' + 10
                         : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                                : -1;
      if (Digit < 0) {
        break;
      }
      Result = Result * 16 + static_cast<UINT64>(Digit);
    }
  } else {
    for (; *P >= '0' && *P <= '9'; P++, Digits++) {
      Result = Result * 10 + static_cast<UINT64>(*P - '0');
    }
  }
  if (Digits == 0 || Digits > 16) {
    return FALSE;
  }
  *Value = Result;
  *At = P;
  return TRUE;
}

BOOLEAN Line(const CHAR8 *At, UINTN LineNumber) {
  UINT64 A = 0;
  UINT64 B = 0;
  UINT64 C = 0;
  if (Word(&At, "instance")) {
    if (mInstanceCount == SmokeMaxInstances || !Number(&At, &A) || !Number(&At, &B) || A > 0xFF || B > 0xFFFFFFFF) {
      return FALSE;
    }
    mInstances[mInstanceCount++] = SMOKE_INSTANCE{static_cast<UINT32>(A), static_cast<UINT32>(B)};
  } else if (Word(&At, "power_on")) {
    if (!Number(&At, &A) || !Number(&At, &B) || !Number(&At, &C) || A > 0xFF || B > 0xFFFFFFFF || C > 0xFFFFFFFF ||
        !SmokeHubSetPowerOn(static_cast<UINT8>(A), static_cast<UINT32>(B), static_cast<UINT32>(C))) {
      return FALSE;
    }
  } else if (Word(&At, "latency")) {
    if (!Number(&At, &A) || A > 1000) {
      return FALSE;
    }
    SmokeHubSetLatency(static_cast<UINT32>(A));
  } else if (Word(&At, "pcd")) {
    if (!Number(&At, &A) || !Number(&At, &B) || !SmokePcdSetValue(A, B)) {
      return FALSE;
    }
  } else if (Word(&At, "request")) {
    if (mStepCount == MaxSteps || !Number(&At, &A) || !Number(&At, &B) || A > 0xFFFFFFFF || B > 0xFFFFFFFF) {
      return FALSE;
    }
    STEP &Step = mSteps[mStepCount++];
    Step = STEP{'r', static_cast<UINT32>(A), static_cast<UINT32>(B), {}};
    for (UINT32 &Argument : Step.Arguments) {
      if (!Number(&At, &C) || C > 0xFFFFFFFF) {
        return FALSE;
      }
      Argument = static_cast<UINT32>(C);
    }
  } else if (Word(&At, "pci_io") || Word(&At, "ready_to_boot")) {
    if (mStepCount == MaxSteps) {
      return FALSE;
    }
    mSteps[mStepCount++] = STEP{At[-1] == 'o' ? 'p' : 'b', 0, 0, {}};
  } else {
    return FALSE;
  }
  (void)LineNumber;
  At = SkipBlanks(At);
  return *At == '\n' || *At == 0;
}

// ---------------------------------------------------------------------------
// The record of what the driver did.
// ---------------------------------------------------------------------------
VOID Hex(const CHAR8 *What, const UINT8 *Bytes, UINTN Count) {
  // 32 bytes a line; a line of zeros is left out (the offset says where).
  for (UINTN Offset = 0; Offset < Count; Offset += 32) {
    const UINTN Length = Count - Offset < 32 ? Count - Offset : 32;
    BOOLEAN Zero = TRUE;
    for (UINTN Index = 0; Index < Length; Index++) {
      Zero = Zero && Bytes[Offset + Index] == 0;
    }
    if (Zero) {
      continue;
    }
    CHAR8 Text[2 * 32 + 1];
    static const CHAR8 Digits[] = "0123456789abcdef";
    for (UINTN Index = 0; Index < Length; Index++) {
      Text[2 * Index] = Digits[Bytes[Offset + Index] >> 4];
      Text[2 * Index + 1] = Digits[Bytes[Offset + Index] & 0xF];
    }
    Text[2 * Length] = 0;
    SmokeLog("W %a 0x%04lx %a\n", What, static_cast<UINT64>(Offset), Text);
  }
  SmokeLog("W %a size 0x%lx\n", What, static_cast<UINT64>(Count));
}

VOID WriteRecord(VOID) {
  for (UINTN Index = 0; Index < SmokeHubAccessCount(); Index++) {
    const SMOKE_HUB_ACCESS *A = SmokeHubAccess(Index);
    if (A == nullptr) {
      SmokeLog("W cfg lost %lu accesses\n", static_cast<UINT64>(SmokeHubAccessCount() - Index));
      break;
    }
    SmokeLog("W cfg %a %u 0x%08x 0x%x\n", A->Write ? "write" : "read", A->Width, A->Address, A->Value);
  }
  for (UINTN Index = 0; Index < SmokePcdCallCount(); Index++) {
    CHAR8 Kind;
    UINTN Token;
    SmokePcdCall(Index, &Kind, &Token);
    SmokeLog("W pcd %c 0x%lx\n", Kind, static_cast<UINT64>(Token));
  }
  const SMOKE_HANDOFF *Handoff = SmokeHandoff();
  SmokeLog("W handoff calls %lu size %lu\n", static_cast<UINT64>(Handoff->Calls), static_cast<UINT64>(Handoff->Size));
  if (Handoff->Calls == 0) {
    return;
  }
  SmokeLog("W handoff record_address 0x%lx\n", SmokePcdValue(PcdS3PrivateData));
  SmokeLog("W handoff table_address 0x%lx\n", SmokePcdValue(PcdS3Table));
  Hex("buffer", reinterpret_cast<const UINT8 *>(&Handoff->Message), sizeof(Handoff->Message));
  Hex("record", reinterpret_cast<const UINT8 *>(&Handoff->Record), sizeof(Handoff->Record));
  Hex("table", Handoff->Table, Handoff->TableBytes);
}

VOID EFIAPI IgnoreSignal(IN EFI_EVENT Event, IN VOID *Context) {
  (void)Event;
  (void)Context;
}

}  // namespace

extern "C" {

BOOLEAN SmokeWorldsLoad(VOID) {
  UINTN Size = 0;
  if (!ReadWorldsFile(&Size)) {
    return FALSE;
  }
  mActive = TRUE;
  mFile[Size < MaxFile ? Size : MaxFile] = 0;
  UINTN LineNumber = 1;
  for (const CHAR8 *At = mFile; *At != 0; LineNumber++) {
    const CHAR8 *End = At;
    while (*End != 0 && *End != '\n') {
      End++;
    }
    if (SkipBlanks(At) != End && !Line(At, LineNumber)) {
      SmokeCheck(FALSE, "\\PirnWorlds.txt line %u not understood", static_cast<UINT32>(LineNumber));
      return TRUE;
    }
    At = *End == '\n' ? End + 1 : End;
  }
  SmokeLog("both-worlds run: %u instances, %u steps\n", static_cast<UINT32>(mInstanceCount),
           static_cast<UINT32>(mStepCount));
  return TRUE;
}

BOOLEAN SmokeWorldsActive(VOID) { return mActive; }

const SMOKE_INSTANCE *SmokeWorldsInstances(UINTN *Count) {
  *Count = mInstanceCount;
  return mInstances;
}

VOID SmokeWorldsPlay(TEV_QELT_SERVICE_PROTOCOL *Qelt) {
  for (UINTN Index = 0; Index < mStepCount; Index++) {
    const STEP &Step = mSteps[Index];
    if (Step.Kind == 'r') {
      UINT32 Response[QeltWordCount] = {};
      const EFI_STATUS Status = Qelt->ServiceRequest(Qelt, Step.Instance, Step.Message, Step.Arguments, Response);
      SmokeLog("W request %u 0x%x status 0x%lx response 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\n", Step.Instance, Step.Message,
               Status, Response[0], Response[1], Response[2], Response[3], Response[4], Response[5]);
    } else if (Step.Kind == 'p') {
      SmokeCheckEqual(SmokeInstallPciIo(), EFI_SUCCESS, "PCI I/O protocol installed");
    } else {
      EFI_EVENT Event = nullptr;
      EFI_STATUS Status = gSmokeBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr,
                                                            &gEfiEventReadyToBootGuid, &Event);
      if (!EfiError(Status)) {
        Status = gSmokeBootServices->SignalEvent(Event);
        gSmokeBootServices->CloseEvent(Event);
      }
      SmokeCheckEqual(Status, EFI_SUCCESS, "ready-to-boot group signalled");
    }
  }
  WriteRecord();
}

}  // extern "C"
