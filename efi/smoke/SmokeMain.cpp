// The smoke-test scenario: the platform stand-ins go in, the driver image is
// read off the boot volume, loaded and started, and then driven the way the
// platform would drive it: mailbox requests through its protocol, the first
// PCI I/O installation, the ready-to-boot signal.
#include "PirnPrimitives.h"  // generated from the driver image's link map
#include "efi/smoke/Smoke.h"

extern "C" {
// Set once by SmokeMain before Run, and read by every helper here that needs a boot service or the
// application's own handle; nothing else assigns them.
EFI_HANDLE gSmokeImageHandle;
EFI_SYSTEM_TABLE *gSmokeSystemTable;
EFI_BOOT_SERVICES *gSmokeBootServices;
}

// Opens Path read-only on the volume this application was loaded from. It gets the device from its
// own loaded-image protocol, opens that volume's root, and opens Path relative to it. Any failed
// step returns its status at once. On success the caller owns *File and must Close it.
EFI_STATUS SmokeOpenBootFile(const char16_t *Path, EFI_FILE_PROTOCOL **File) {
  EFI_BOOT_SERVICES *Bs = gSmokeBootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      Bs->HandleProtocol(gSmokeImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  if (EfiError(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status =
      Bs->HandleProtocol(Self->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Volume));
  if (EfiError(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EfiError(Status)) {
    return Status;
  }
  // Open takes a non-const CHAR16 pointer, so the const is cast away. Both character types are 16
  // bits wide. Attributes are 0 because nothing is created in read mode.
  Status = Root->Open(Root, File, reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(Path)), EfiFileModeRead, 0);
  // The root is closed whatever Open returned. Under the UEFI file protocol, the opened file is a
  // handle of its own and stays usable.
  Root->Close(Root);
  return Status;
}

namespace {

// This is the size of the pool buffer the image is read into. LoadDriver accepts only reads
// strictly smaller than this. A read of exactly 0x10000 bytes, which may be a truncated larger
// file, is therefore refused.
constexpr UINTN MaxDriverImageSize = 0x10000;
// This id must be absent from the installed topology; the first rejected request below depends on
// that.
constexpr UINT32 UnknownInstanceId = 7;
constexpr UINT32 MessageId = 0x21;           // not in the controller's table: status 2
constexpr UINT32 ChecksumMessageId = 0x010;  // word 0 the sum, word 1 the xor of the arguments
// These are the six argument words of every request here. Their sum is
// 0x11+0x22+0x33+0x44+0x55+0x66 = 0x165, and their xor is 0x77. Those are the two words the
// checksum message must return.
constexpr UINT32 RequestArguments[QeltWordCount] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Responses are prefilled with this pattern, so a check can tell whether the driver wrote into
// them at all.
constexpr UINT32 Untouched = 0xA5A5A5A5;
// Used to predict how far the table's next-record offset moves. One recorded request is 17 writes
// of 32 bytes plus one 48-byte poll: 544 + 48 = 592 bytes.
constexpr UINT64 RecordSizePci = 32;      // op code 6
constexpr UINT64 RecordSizePciPoll = 48;  // op code 8

// The controller of bus 0x20 never answers (see FileOnVolume).
BOOLEAN mSilent;

// The driver's handle from LoadImage and the half-open address range its image occupies. InDriver
// and ArmHubTrap use the range.
struct DRIVER {
  EFI_HANDLE Handle;
  UINT64 Base;
  UINT64 Size;
};

// ---------------------------------------------------------------------------
// Reading memory the driver shares.
// ---------------------------------------------------------------------------
template <class T>
T Read(UINT64 Address) {
  // memcpy reads the value from any address. It does not depend on the address being aligned for T
  // or on the memory holding an object of type T.
  T Value;
  memcpy(&Value, reinterpret_cast<const VOID *>(Address), sizeof(Value));
  return Value;
}

template <class T>
T ReadAt(const UINT8 *Base, UINT64 Offset) {
  // Same as Read, with the address given as a byte offset into a buffer. It is used on the table
  // copy made during the hand-off.
  return Read<T>(reinterpret_cast<UINT64>(Base) + Offset);
}

BOOLEAN InDriver(const DRIVER &Driver, const VOID *Address) {
  const UINT64 Value = reinterpret_cast<UINT64>(Address);
  // The range is half-open: Base counts as inside and Base + Size does not.
  return Value >= Driver.Base && Value < Driver.Base + Driver.Size;
}

// Signal protocols such as SMM ready-to-lock are installed with a null
// interface: presence is the status alone.
BOOLEAN ProtocolPresent(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  // Only the status decides. The interface pointer is ignored, because signal protocols carry a
  // null one.
  return gSmokeBootServices->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Loading the driver.
// ---------------------------------------------------------------------------
EFI_STATUS ReadDriverImage(VOID **Buffer, UINTN *Size) {
  // On success *Buffer is a pool allocation the caller frees, and *Size is the number of bytes
  // File->Read delivered into it. On entry to the read, *Size is the buffer size. A file that
  // fails to open leaves both outputs untouched. The file is closed on every path where it was
  // opened.
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = SmokeOpenBootFile(u"\\PirnBaseDxe.efi", &File);
  if (!EfiError(Status)) {
    Status = gSmokeBootServices->AllocatePool(EfiBootServicesData, MaxDriverImageSize, Buffer);
    if (!EfiError(Status)) {
      *Size = MaxDriverImageSize;
      Status = File->Read(File, Size, *Buffer);
    }
    File->Close(File);
  }
  return Status;
}

// A file on the boot volume asks for one of the runs that never end by
// themselves: \\PirnSmokeHalt.txt the halt run (assertions enabled,
// hardware mode, the ready-to-boot communicate buffer null, so that the
// hand-off halts with assertion code 0x000A0847), \\PirnSmokeSilent.txt the
// run whose controller on bus 0x20 never answers.
BOOLEAN FileOnVolume(const char16_t *Path) {
  // Presence is judged by the open alone. Any error, whether the name is absent or the volume
  // cannot be reached, counts as absent, so the run falls back to its normal form.
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EfiError(SmokeOpenBootFile(Path, &File))) {
    return FALSE;
  }
  File->Close(File);
  return TRUE;
}

// Reads, loads and locates the driver image, then records its address range for the later checks.
// The image is not started here: Run arms the hub trap first. Any failed step logs through
// SmokeCheck and returns FALSE, and Run then stops.
BOOLEAN LoadDriver(DRIVER *Driver) {
  VOID *Image = nullptr;
  UINTN ImageSize = 0;
  EFI_STATUS Status = ReadDriverImage(&Image, &ImageSize);
  if (!SmokeCheck(Status == EFI_SUCCESS && ImageSize > 0 && ImageSize < MaxDriverImageSize,
                  "read \\PirnBaseDxe.efi off the boot volume: %u bytes (%r)", static_cast<UINT32>(ImageSize),
                  Status)) {
    return FALSE;
  }
  Status = gSmokeBootServices->LoadImage(FALSE, gSmokeImageHandle, nullptr, Image, ImageSize, &Driver->Handle);
  // The read buffer is released right after LoadImage, on success or failure, and nothing later
  // reads it.
  gSmokeBootServices->FreePool(Image);
  if (!SmokeCheck(Status == EFI_SUCCESS, "LoadImage of the driver (%r)", Status)) {
    return FALSE;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gSmokeBootServices->HandleProtocol(Driver->Handle, &gEfiLoadedImageProtocolGuid,
                                              reinterpret_cast<VOID **>(&Loaded));
  if (!SmokeCheck(Status == EFI_SUCCESS && Loaded != nullptr, "loaded-image protocol of the driver (%r)", Status)) {
    return FALSE;
  }
  Driver->Base = reinterpret_cast<UINT64>(Loaded->ImageBase);
  Driver->Size = Loaded->ImageSize;
  SmokeLog("driver image at 0x%lx, 0x%lx bytes\n", Driver->Base, Driver->Size);
  // Only logged as a check. A mismatch does not stop the run.
  SmokeCheckEqual(Loaded->ImageCodeType, EfiBootServicesCode, "the firmware loaded it as a boot-service driver");
  // The range is handed to the smoke support before ArmHubTrap and StartImage.
  SmokeSetDriverRange(Driver->Base, Driver->Size);
  return TRUE;
}

// The hub trap admits faults of the driver's own exact-width primitives
// only: their offsets come from the image's link map, and the bytes there
// must be the loads and stores they were built to.
BOOLEAN ArmHubTrap(const DRIVER &Driver) {
  // One primitive: its offset from the link-map header, the exact bytes expected there, how many
  // of them count, and a name for the log.
  struct PRIMITIVE {
    UINT64 Rva;
    UINT8 Bytes[4];
    UINTN Length;
    const CHAR8 *Name;
  };
  static const PRIMITIVE Primitives[] = {
      {PirnRvaPhysRead8, {0x8A, 0x01, 0xC3}, 3, "PhysRead8"},
      {PirnRvaPhysRead16, {0x66, 0x8B, 0x01, 0xC3}, 4, "PhysRead16"},
      {PirnRvaPhysRead32, {0x8B, 0x01, 0xC3}, 3, "PhysRead32"},
      {PirnRvaPhysWrite8, {0x88, 0x11, 0xC3}, 3, "PhysWrite8"},
      {PirnRvaPhysWrite16, {0x66, 0x89, 0x11, 0xC3}, 4, "PhysWrite16"},
      {PirnRvaPhysWrite32, {0x89, 0x11, 0xC3}, 3, "PhysWrite32"},
  };
  // These start at the extremes so the first primitive sets both. Afterwards they span from the
  // lowest primitive address to the end of the highest one.
  UINT64 Start = ~0ULL;
  UINT64 End = 0;
  BOOLEAN Same = TRUE;
  for (const PRIMITIVE &P : Primitives) {
    const UINT64 At = Driver.Base + P.Rva;
    // The bounds test comes first, so memcmp never reads past the image when an offset from the
    // link map lies outside it.
    const BOOLEAN Here =
        P.Rva + P.Length <= Driver.Size && memcmp(reinterpret_cast<const VOID *>(At), P.Bytes, P.Length) == 0;
    // The loop keeps going after a mismatch, so every primitive that differs gets its own log
    // line.
    if (!Here) {
      SmokeLog("     %a at offset 0x%lx is not the expected instruction\n", P.Name, P.Rva);
    }
    Same = Same && Here;
    Start = At < Start ? At : Start;
    End = At + P.Length > End ? At + P.Length : End;
  }
  // The trap is armed only when all six primitives match. Otherwise LoadDriver's success is not
  // enough, and Run stops before StartImage.
  if (!SmokeCheck(Same, "driver's six physical-access primitives at 0x%lx..0x%lx, one load or store each", Start,
                  End)) {
    return FALSE;
  }
  // Hubs are set up before the trap is armed over [Start, End). The trap range covers the gaps
  // between primitives too.
  SmokeSetUpHubs();
  return SmokeArmHubTrap(Start, End);
}

// ---------------------------------------------------------------------------
// Start-up.
// ---------------------------------------------------------------------------
VOID CheckStartUpPcdCalls(VOID) {
  // One recorded PCD call: the getter or setter kind as a single character, and the token it
  // named.
  struct CALL {
    CHAR8 Kind;
    UINTN Token;
  };
  // Resume library: find or create the shared record and table; then the
  // diagnostics record, eleven getters in their fixed order.
  static const CALL Expected[] = {
      {'8', PcdS3PrivateData},
      {'S', PcdS3PrivateData},
      {'8', PcdS3Table},
      {'8', PcdS3TableSize},
      {'S', PcdS3Table},
      {'B', PcdTestPointMirrorEnable},
      {'B', PcdScratchMirrorEnable},
      {'1', PcdScratchMirrorSelect},
      {'1', PcdScratchMirrorSelectAlt},
      {'1', PcdToken4A6},
      {'1', PcdToken4A4},
      {'4', PcdScratchMirrorRegister},
      {'B', PcdToken4A2},
      {'4', PcdToken45E},
      {'4', PcdToken45D},
      {'1', PcdToken4A3},
  };
  // The count must match exactly. The loop walks the calls actually made, so surplus calls are
  // logged as mismatches, while missing ones show only through this count.
  BOOLEAN Same = SmokePcdCallCount() == ArraySize(Expected);
  for (UINTN Index = 0; Index < SmokePcdCallCount(); Index++) {
    CHAR8 Kind;
    UINTN Token;
    SmokePcdCall(Index, &Kind, &Token);
    // The index guard keeps surplus calls from reading past Expected.
    const BOOLEAN Match = Index < ArraySize(Expected) && Expected[Index].Kind == Kind && Expected[Index].Token == Token;
    Same = Same && Match;
    if (!Match) {
      SmokeLog("     PCD call %u: %c 0x%lx\n", static_cast<UINT32>(Index), Kind, Token);
    }
  }
  SmokeCheck(Same, "start-up PCD calls: %u, in the expected order", static_cast<UINT32>(SmokePcdCallCount()));
  SmokeCheckEqual(SmokePcdUnknownCount(), 0, "PCD calls with unknown tokens");
}

VOID CheckSharedRecord(VOID) {
  // These are the addresses the driver itself stored into the two PCDs during start-up. A zero
  // means it never published them.
  const UINT64 Record = SmokePcdValue(PcdS3PrivateData);
  const UINT64 Table = SmokePcdValue(PcdS3Table);
  if (!SmokeCheck(Record != 0 && Table != 0, "shared record 0x%lx and table 0x%lx published (tokens 1345, 1346)",
                  Record, Table)) {
    return;
  }
  // The shared record is copied out of driver memory and its fields are compared as a whole
  // struct.
  const auto Data = Read<TEV_S3_LIB_PRIVATE_DATA>(Record);
  SmokeCheckEqual(Data.ScriptLocked, 1, "ScriptLocked (ready-to-lock already passed)");
  SmokeCheckEqual(Data.TableClosed, 0, "TableClosed");
  SmokeCheckEqual(Data.Table, Table, "record leads to the published table");
  SmokeCheckEqual(Data.RefCount, 2, "RefCount of the first library instance");
  const auto Header = Read<TEV_S3_LIB_TABLE_HEADER>(Table);
  SmokeCheck(memcmp(Header.Signature, "TS3T", 4) == 0 && Header.Version == 1, "table signature \"TS3T\", version 1");
  SmokeCheckEqual(Header.TableSize, S3TableMinSize, "table size (0x1000 asked, the minimum taken)");
  SmokeCheckEqual(Header.NextRecordOffset, S3TableFirstRecord, "empty table");
  // The end marker sits directly after the table's TableSize bytes. The hand-off copy later spans
  // S3TableMinSize + 4 bytes so it takes the marker in.
  SmokeCheckEqual(Read<UINT32>(Table + Header.TableSize), S3TableEndMarker, "end marker behind the table");
}

// The heap list is a doubly linked list whose head is the Forward/Back pair inside the protocol.
// With exactly one node, Forward and Back both name that node, and the node's own two links both
// name the head. The node's payload is compared byte for byte with the heap HOB's header and the
// data the smoke support planted.
VOID CheckHeapList(VOID) {
  SMOKE_HEAP_LIST_PROTOCOL *List = nullptr;
  EFI_STATUS Status =
      gSmokeBootServices->LocateProtocol(&gTevHeapListProtocolGuid, nullptr, reinterpret_cast<VOID **>(&List));
  if (!SmokeCheck(Status == EFI_SUCCESS && List != nullptr, "heap-list protocol published (%r)", Status)) {
    return;
  }
  const UINT64 Head = reinterpret_cast<UINT64>(&List->Forward);
  const UINT64 Node = List->Forward;
  SmokeCheck(List->Revision == 1 && Node != Head && List->Back == Node, "heap list holds one node (revision %lu)",
             List->Revision);
  // An empty list has Forward pointing at the head itself. Reading on would treat the protocol as
  // a node.
  if (Node == Head) {
    return;
  }
  // Node layout as checked: forward link at 0, back link at 8, copied HOB header at 16, heap data
  // at 32.
  SmokeCheck(Read<UINT64>(Node) == Head && Read<UINT64>(Node + 8) == Head, "node links lead back to the head");
  const auto *Hob = reinterpret_cast<const UINT8 *>(SmokeHeapHob());
  SmokeCheck(
      memcmp(reinterpret_cast<const VOID *>(Node + 16), Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(HEAP_HEADER)) == 0 &&
          memcmp(reinterpret_cast<const VOID *>(Node + 32), SmokeHeapData, sizeof(SmokeHeapData)) == 0,
      "node holds the heap HOB's header and data");
}

// ---------------------------------------------------------------------------
// Mailbox requests through the installed protocol.
// ---------------------------------------------------------------------------
VOID Fill(UINT32 *Words, UINT32 Value) {
  for (UINTN Index = 0; Index < QeltWordCount; Index++) {
    Words[Index] = Value;
  }
}

// Returns FALSE at the first word that differs from Value.
BOOLEAN AllEqual(const UINT32 *Words, UINT32 Value) {
  for (UINTN Index = 0; Index < QeltWordCount; Index++) {
    if (Words[Index] != Value) {
      return FALSE;
    }
  }
  return TRUE;
}

// Reads the live header in driver memory, not a copy, so each call reflects every record appended
// so far. PcdS3Table must already hold the table, as CheckSharedRecord verified.
UINT64 NextRecordOffset(VOID) {
  return Read<UINT64>(SmokePcdValue(PcdS3Table) + OFFSET_OF(TEV_S3_LIB_TABLE_HEADER, NextRecordOffset));
}

// Six requests run in a fixed order, each with a trace mark taken first, so each trace check sees
// only lines printed after its mark. OffsetBefore is taken just before the message-0xFF case. The
// three requests that reach a controller or the window then add 592 bytes each, 1776 in all, which
// the last offset check expects.
VOID CheckRequests(TEV_QELT_SERVICE_PROTOCOL *Qelt) {
  UINT32 Response[QeltWordCount];

  // A null argument array.
  UINTN Mark = SmokeTraceMark();
  Fill(Response, Untouched);
  // The null argument array is refused before anything else is traced. The expected trace holds
  // only the entry line, with no exit line.
  EFI_STATUS Status = Qelt->ServiceRequest(Qelt, SmokeInstanceId, MessageId, nullptr, Response);
  SmokeCheckEqual(Status, EFI_INVALID_PARAMETER, "request without arguments");
  static const CHAR8 *const NullTrace[] = {"TevQeltServiceRequest Entry"};
  SmokeCheckTrace(Mark, NullTrace, ArraySize(NullTrace), "request without arguments");

  // An instance id the topology does not have.
  Mark = SmokeTraceMark();
  Status = Qelt->ServiceRequest(Qelt, UnknownInstanceId, MessageId, RequestArguments, Response);
  SmokeCheckEqual(Status, EFI_INVALID_PARAMETER, "request to an unknown instance");
  // Response still holds the pattern from the first Fill, so this check also covers the
  // null-argument request writing nothing.
  SmokeCheck(AllEqual(Response, Untouched), "unknown instance: response untouched");
  static const CHAR8 *const UnknownTrace[] = {"TevQeltServiceRequest Entry", "TevQeltServiceRequest Exit Status = 0x2"};
  SmokeCheckTrace(Mark, UnknownTrace, ArraySize(UnknownTrace), "request to an unknown instance");

  // Message id 0xFF is refused without touching the hub: success, and the
  // response is the argument words.
  const UINT64 OffsetBefore = NextRecordOffset();
  Mark = SmokeTraceMark();
  // Response is not refilled here. The check compares it against the arguments, so stale content
  // cannot pass.
  Status = Qelt->ServiceRequest(Qelt, SmokeInstanceId, QeltInvalidMessageId, RequestArguments, Response);
  SmokeCheckEqual(Status, EFI_SUCCESS, "request with message id 0xFF");
  SmokeCheck(memcmp(Response, RequestArguments, sizeof(Response)) == 0, "message id 0xFF: response = arguments");
  static const CHAR8 *const InvalidTrace[] = {"TevQeltServiceRequest Entry", "KORVU_TP:[B000A93E]",
                                              "QeltServiceRequest Enter", "QELTServiceRequest INVALID!!",
                                              "TevQeltServiceRequest Exit Status = 0x0"};
  SmokeCheckTrace(Mark, InvalidTrace, ArraySize(InvalidTrace), "request with message id 0xFF");
  SmokeCheckEqual(NextRecordOffset(), OffsetBefore, "message id 0xFF records nothing");

  // The instance on segment 1: the configuration window does not reach it,
  // every read gives all ones, so both waits end at once and the answer's
  // status byte is 255.
  Mark = SmokeTraceMark();
  Fill(Response, Untouched);
  // A snapshot of the segment-0 hub access count. A request to segment 1 must leave it unchanged.
  UINTN HubAccesses = SmokeHubAccessCount();
  Status = Qelt->ServiceRequest(Qelt, SmokeOutsideId, MessageId, RequestArguments, Response);
  SmokeCheckEqual(Status, EFI_INVALID_PARAMETER, "request to the segment-1 instance fails");
  SmokeCheck(AllEqual(Response, Untouched), "failed request: response untouched");
  static const CHAR8 *const FailTrace[] = {"TevQeltServiceRequest Entry",
                                           "KORVU_TP:[B000A93E]",
                                           "QeltServiceRequest Enter",
                                           "  QELT Service Request 0x21",
                                           "  QELT Service Request Argument 0x11, 0x22, 0x33, 0x44, 0x55, 0x66",
                                           "KORVU_TP:[B000AB21]",
                                           "  QELT ERROR! Error ID: 0xFFFFFFFF",
                                           "QeltServiceRequest Exit",
                                           "KORVU_TP:[B000A93F]",
                                           "BIOS_QELT_MSG_ID_33, Return Status = 255",
                                           "TevQeltServiceRequest Exit Status = 0x2"};
  SmokeCheckTrace(Mark, FailTrace, ArraySize(FailTrace), "request to the segment-1 instance");
  // A failed request is still recorded in full: 17 writes of 32 bytes plus the 48-byte poll, 592
  // bytes past OffsetBefore.
  SmokeCheckEqual(NextRecordOffset(), OffsetBefore + 17 * RecordSizePci + RecordSizePciPoll,
                  "failed request still recorded: 17 writes and the answer poll");
  SmokeCheckEqual(SmokeHubAccessCount(), HubAccesses, "segment-1 request: no access reached a hub of segment 0");

  // The instance on segment 0, bus 0x20: the checksum message, answered.
  Mark = SmokeTraceMark();
  Fill(Response, Untouched);
  HubAccesses = SmokeHubAccessCount();
  // The index register's value before the request. The driver must put it back once the request is
  // done.
  const UINT32 IndexBefore = SmokeHubIndex(SmokeInstanceBus);
  if (mSilent) {
    // In the silent run the hub of bus 0x20 is set never to answer before this request is made.
    // That is the run which, per FileOnVolume's comment, never ends by itself.
    SmokeHubNeverAnswer(SmokeInstanceBus);
  }
  SmokeLog("PIRN SMOKE: request: instance %u (bus 0x%x), message 0x%x\n", SmokeInstanceId, SmokeInstanceBus,
           ChecksumMessageId);
  Status = Qelt->ServiceRequest(Qelt, SmokeInstanceId, ChecksumMessageId, RequestArguments, Response);
  SmokeCheckEqual(Status, EFI_SUCCESS, "checksum request to the segment-0 instance on bus 0x20");
  // The worked values: word 0 is the sum 0x165, word 1 is the xor 0x77, and the remaining four
  // words are zero.
  static const UINT32 Checksum[QeltWordCount] = {0x165, 0x77, 0, 0, 0, 0};
  SmokeCheck(memcmp(Response, Checksum, sizeof(Response)) == 0,
             "checksum response 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x (0x165 0x77 then zeros)", Response[0], Response[1],
             Response[2], Response[3], Response[4], Response[5]);
  static const CHAR8 *const ChecksumTrace[] = {"TevQeltServiceRequest Entry",
                                               "KORVU_TP:[B000A93E]",
                                               "QeltServiceRequest Enter",
                                               "  QELT Service Request 0x10",
                                               "  QELT Service Request Argument 0x11, 0x22, 0x33, 0x44, 0x55, 0x66",
                                               "KORVU_TP:[B000AB10]",
                                               "QeltServiceRequest Exit",
                                               "KORVU_TP:[B000A93F]",
                                               "TevQeltServiceRequest Exit Status = 0x0"};
  SmokeCheckTrace(Mark, ChecksumTrace, ArraySize(ChecksumTrace), "checksum request");
  SmokeCheck(SmokeHubAccessCount() > HubAccesses, "checksum request: %u configuration accesses reached the hub",
             static_cast<UINT32>(SmokeHubAccessCount() - HubAccesses));
  SmokeCheckEqual(SmokeHubIndex(SmokeInstanceBus), IndexBefore, "index register of bus 0x20 restored");
  // The same value appears as the answer the poll record waits for in CheckHandedOffTable.
  SmokeCheckEqual(SmokeHubSysReg(SmokeInstanceBus, QeltMessageReg), 0x80001001,
                  "answer register of bus 0x20: 0x80001001");

  // The instance on segment 0, bus 0x40: a message the controller does not
  // know; it answers with status 2 and its error id.
  Mark = SmokeTraceMark();
  Fill(Response, Untouched);
  Status = Qelt->ServiceRequest(Qelt, SmokeSecondId, MessageId, RequestArguments, Response);
  SmokeCheckEqual(Status, EFI_INVALID_PARAMETER, "unknown message to the segment-0 instance on bus 0x40");
  SmokeCheck(AllEqual(Response, Untouched), "refused message: response untouched");
  static const CHAR8 *const RefusedTrace[] = {"TevQeltServiceRequest Entry",
                                              "KORVU_TP:[B000A93E]",
                                              "QeltServiceRequest Enter",
                                              "  QELT Service Request 0x21",
                                              "  QELT Service Request Argument 0x11, 0x22, 0x33, 0x44, 0x55, 0x66",
                                              "KORVU_TP:[B000AB21]",
                                              "  QELT ERROR! Error ID: 0xE0010021",
                                              "QeltServiceRequest Exit",
                                              "KORVU_TP:[B000A93F]",
                                              "BIOS_QELT_MSG_ID_33, Return Status = 2",
                                              "TevQeltServiceRequest Exit Status = 0x2"};
  SmokeCheckTrace(Mark, RefusedTrace, ArraySize(RefusedTrace), "unknown message on bus 0x40");
  // Three recorded requests of 592 bytes each: 1776 bytes past OffsetBefore.
  SmokeCheckEqual(NextRecordOffset(), OffsetBefore + 3 * (17 * RecordSizePci + RecordSizePciPoll),
                  "three requests recorded");
  SmokeCheckEqual(SmokeHubFaultCount(), 0, "hub faults");
}

// ---------------------------------------------------------------------------
// The lock hook, at the first PCI I/O installation.
// ---------------------------------------------------------------------------
VOID CheckLockHook(VOID) {
  // Installing the first PCI I/O protocol fires the driver's hook. The hook fetches the topology
  // once and takes one lock pass for each hub bus, three Enter/Exit pairs in the trace. A second
  // installation must trigger nothing.
  const UINT64 OffsetBefore = NextRecordOffset();
  UINTN Mark = SmokeTraceMark();
  EFI_STATUS Status = SmokeInstallPciIo();
  SmokeCheckEqual(Status, EFI_SUCCESS, "first PCI I/O protocol installed");
  static const CHAR8 *const LockTrace[] = {"KORVU_TP:[B000A95E]",         "PirnBaseHookPciIO Entry",
                                           "PirnBaseSetHwInitLock Enter", "PirnBaseSetHwInitLock Exit",
                                           "PirnBaseSetHwInitLock Enter", "PirnBaseSetHwInitLock Exit",
                                           "PirnBaseSetHwInitLock Enter", "PirnBaseSetHwInitLock Exit",
                                           "PirnBaseHookPciIO Exit",      "KORVU_TP:[B000A95F]"};
  SmokeCheckTrace(Mark, LockTrace, ArraySize(LockTrace), "lock hook on the first PCI I/O installation");
  SmokeCheckEqual(SmokeTopologyCallCount(), 1, "topology block fetched once");
  // Three buses times three lock registers is nine writes. Each is recorded as an index write and
  // a data write, 18 records of 32 bytes, so 576 bytes.
  SmokeCheckEqual(NextRecordOffset(), OffsetBefore + 3 * 6 * RecordSizePci, "nine lock writes recorded");
  // The read-modify-writes landed in the hubs: every lock register holds its
  // power-on value with bit 0 set, the segment-1 instance's on bus 0x60 of
  // segment 0.
  for (UINT8 Bus : SmokeHubBuses) {
    BOOLEAN Locked = TRUE;
    for (UINTN Index = 0; Index < ArraySize(HwInitLockRegs); Index++) {
      // Each register must read exactly its power-on value with bit 0 set, so any other changed
      // bit fails the bus.
      Locked = Locked && SmokeHubSysReg(Bus, HwInitLockRegs[Index]) == (SmokeLockPowerOn(Bus, Index) | 1);
    }
    SmokeCheck(Locked, "hub on bus 0x%02x: lock registers 0x%x 0x%x 0x%x", Bus, SmokeHubSysReg(Bus, HwInitLockRegs[0]),
               SmokeHubSysReg(Bus, HwInitLockRegs[1]), SmokeHubSysReg(Bus, HwInitLockRegs[2]));
  }

  Mark = SmokeTraceMark();
  Status = SmokeInstallPciIo();
  SmokeCheckEqual(Status, EFI_SUCCESS, "second PCI I/O protocol installed");
  // With a null list and count 0, the check expects no trace lines at all after the mark.
  SmokeCheckTrace(Mark, nullptr, 0, "no lock hook on the second installation");
  // Still one fetch, so the hook ran only on the first installation.
  SmokeCheckEqual(SmokeTopologyCallCount(), 1, "topology block not fetched again");
}

// ---------------------------------------------------------------------------
// Ready-to-boot: the hand-off of the resume table.
// ---------------------------------------------------------------------------
VOID EFIAPI IgnoreSignal(IN EFI_EVENT Event, IN VOID *Context) {
  (void)Event;
  (void)Context;
}

// Creates an event in the ready-to-boot group and signals it. Under CreateEventEx, signalling one
// member signals every event of the group, including the driver's close-table callback. The
// application's own event has a notify that does nothing, and it is closed straight after. A
// creation failure returns its status without signalling.
EFI_STATUS SignalReadyToBoot(VOID) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gSmokeBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr,
                                                        &gEfiEventReadyToBootGuid, &Event);
  if (EfiError(Status)) {
    return Status;
  }
  Status = gSmokeBootServices->SignalEvent(Event);
  gSmokeBootServices->CloseEvent(Event);
  return Status;
}

// One 32-bit PCI write record of the table (op code 6).
BOOLEAN PciWriteRecord(const UINT8 *Table, UINT64 Offset, UINT16 Segment, UINT64 Address, UINT32 Value) {
  // Record layout as checked: op code at 0, a zero 16-bit field at 2, width at 4, segment at 8,
  // zero fields at 10 and 12, script address at 16, and value at 24 as a 64-bit field. That ends
  // at byte 32, which is RecordSizePci.
  return ReadAt<UINT16>(Table, Offset) == S3OpPciWrite && ReadAt<UINT16>(Table, Offset + 2) == 0 &&
         ReadAt<UINT32>(Table, Offset + 4) == EfiBootScriptWidthUint32 &&
         ReadAt<UINT16>(Table, Offset + 8) == Segment && ReadAt<UINT16>(Table, Offset + 10) == 0 &&
         ReadAt<UINT32>(Table, Offset + 12) == 0 && ReadAt<UINT64>(Table, Offset + 16) == Address &&
         ReadAt<UINT64>(Table, Offset + 24) == Value;
}

// The 18 records of one mailbox request in configuration-space form: six
// argument words, command, doorbell, then the entries that replay the
// message and wait for the answer R. Returns the offset behind them, or 0.
UINT64 RequestRecords(const UINT8 *Table, UINT64 At, UINT32 Address, UINT32 Message, UINT32 Answer) {
  // Only the segment part of Address goes into the records. The index and data registers become
  // boot-script addresses, with the data register at the index's address plus 4.
  const UINT16 Segment = static_cast<UINT16>(PciAddressSegment(Address));
  const UINT64 Index = BootScriptPciAddress(QeltIndexAddress(Address));
  const UINT64 Data = Index + 4;
  BOOLEAN Same = TRUE;
  // Each word is two records, selecting the argument register and then writing the word, so At
  // moves 64 bytes per word: 12 records for six words.
  for (UINT32 Word = 0; Word < QeltWordCount; Word++, At += 2 * RecordSizePci) {
    Same = Same && PciWriteRecord(Table, At, Segment, Index, QeltArgReg + 4 * Word) &&
           PciWriteRecord(Table, At + RecordSizePci, Segment, Data, RequestArguments[Word]);
  }
  Same = Same && PciWriteRecord(Table, At, Segment, Index, QeltMessageReg) &&
         PciWriteRecord(Table, At + RecordSizePci, Segment, Data, QeltCommand(Message));
  At += 2 * RecordSizePci;
  Same = Same && PciWriteRecord(Table, At, Segment, Index, QeltDoorbellReg) &&
         PciWriteRecord(Table, At + RecordSizePci, Segment, Data, QeltDoorbellValue);
  At += 2 * RecordSizePci;
  // The 17th write selects the message register again, so the poll that follows reads the answer
  // through the data register.
  Same = Same && PciWriteRecord(Table, At, Segment, Index, QeltMessageReg);
  At += RecordSizePci;
  // Poll layout as checked: op code at 0, width field 2 at 4, segment at 8, data address at 16,
  // expected answer at 24, a full 32-bit mask at 32, delay at 40. It ends at byte 48.
  Same = Same && ReadAt<UINT16>(Table, At) == S3OpPciPoll && ReadAt<UINT32>(Table, At + 4) == 2 &&
         ReadAt<UINT64>(Table, At + 8) == Segment && ReadAt<UINT64>(Table, At + 16) == Data &&
         ReadAt<UINT64>(Table, At + 24) == Answer && ReadAt<UINT64>(Table, At + 32) == 0xFFFFFFFF &&
         ReadAt<UINT64>(Table, At + 40) == S3PciPollDelay;
  // Zero tells the caller a record differed. Otherwise the offset just past the 48-byte poll is
  // returned.
  return Same ? At + RecordSizePciPoll : 0;
}

// Walks the table copy captured at the hand-off from its first record. It expects the three
// recorded requests, then the nine lock pairs, then the terminator at the header's next-record
// offset. Each step starts where the previous one ended, so one mismatch stops the walk.
VOID CheckHandedOffTable(const SMOKE_HANDOFF *Handoff) {
  const UINT8 *Table = Handoff->Table;
  // The copy is the minimum table size plus the 4-byte end marker. Any other length means the copy
  // cannot be walked.
  if (!SmokeCheckEqual(Handoff->TableBytes, S3TableMinSize + 4, "table copied during the hand-off")) {
    return;
  }
  // The three requests that reached the controller or the window, in order.
  // The processor's MSR 0xC0010058 reads 0 under the emulator, so segment-0
  // entries take the configuration-space form as well.
  struct REQUEST {
    UINT32 Address;
    UINT32 Message;
    UINT32 Answer;
    const CHAR8 *What;
  };
  static const REQUEST Requests[] = {
      {SmokeOutsideAddress, MessageId, 0xFFFFFFFF, "segment 1, R = 0xFFFFFFFF"},
      {SmokeInstanceAddress, ChecksumMessageId, 0x80001001, "segment 0 bus 0x20, R = 0x80001001"},
      {SmokeSecondAddress, MessageId, 0x80002102, "segment 0 bus 0x40, R = 0x80002102"},
  };
  UINT64 At = S3TableFirstRecord;
  for (const REQUEST &Request : Requests) {
    // Once a request fails At becomes 0. The remaining requests are not walked, but each still
    // reports a failed check.
    const UINT64 Next = At != 0 ? RequestRecords(Table, At, Request.Address, Request.Message, Request.Answer) : 0;
    SmokeCheck(Next != 0, "table: a request's 17 writes and its answer poll, %a", Request.What);
    At = Next;
  }
  if (At == 0) {
    return;
  }

  // The lock hook: segment 0 and the instance's bus, in list order; each
  // value is the power-on value read at boot with bit 0 set.
  for (UINT8 Bus : SmokeHubBuses) {
    // Lock records always use segment 0, with each register selected through the bus's lock index
    // address.
    const UINT64 LockIndex = BootScriptPciAddress(LockIndexAddress(Bus));
    BOOLEAN Lock = TRUE;
    for (UINTN Index = 0; Index < ArraySize(HwInitLockRegs); Index++) {
      Lock = Lock && PciWriteRecord(Table, At, 0, LockIndex, HwInitLockRegs[Index]) &&
             PciWriteRecord(Table, At + RecordSizePci, 0, LockIndex + 4, SmokeLockPowerOn(Bus, Index) | 1);
      // Each lock register is two records, so At moves 64 bytes per register and 192 per bus.
      At += 2 * RecordSizePci;
    }
    SmokeCheck(Lock, "table: three lock writes with bit 0 set, segment 0 bus 0x%x", Bus);
  }

  // The copied header's offset must land exactly where the walk ended, so no extra records were
  // appended.
  SmokeCheckEqual(ReadAt<UINT64>(Table, OFFSET_OF(TEV_S3_LIB_TABLE_HEADER, NextRecordOffset)), At,
                  "table: next-record offset behind the last record");
  SmokeCheckEqual(ReadAt<UINT16>(Table, At), S3TableTerminator, "table: terminator 0xFFFF");
  SmokeCheckEqual(ReadAt<UINT32>(Table, S3TableMinSize), S3TableEndMarker, "table: end marker");
  SmokeCheck(memcmp(Table, "TS3T", 4) == 0, "table: signature \"TS3T\"");
}

VOID CheckReadyToBoot(VOID) {
  // Read before the signal, because the hand-off must carry this same record address.
  const UINT64 Record = SmokePcdValue(PcdS3PrivateData);
  UINTN Mark = SmokeTraceMark();
  EFI_STATUS Status = SignalReadyToBoot();
  SmokeCheckEqual(Status, EFI_SUCCESS, "ready-to-boot group signalled");
  static const CHAR8 *const CloseTrace[] = {"TevS3SaveCloseTableCallBack"};
  SmokeCheckTrace(Mark, CloseTrace, ArraySize(CloseTrace), "close-table callback");

  const SMOKE_HANDOFF *Handoff = SmokeHandoff();
  // Communicate must have been called exactly once. Without that call the hand-off snapshot holds
  // nothing to inspect.
  if (!SmokeCheckEqual(Handoff->Calls, 1, "Communicate called once")) {
    return;
  }
  SmokeCheck(Handoff->Buffer == reinterpret_cast<const VOID *>(SmokeCommBufferAddress()) && Handoff->Size == 40,
             "the platform's communicate buffer (token 0x27001) handed over with size %u",
             static_cast<UINT32>(Handoff->Size));
  const TEV_S3_COMMUNICATE_BUFFER &Message = Handoff->Message;
  SmokeCheck(GuidEqual(Message.HeaderGuid, gTevS3SmmHandlerGuid), "hand-off: S3 SMM handler GUID");
  SmokeCheck(Message.MessageLength == 16 && Message.Command == 1 && Message.Reserved == 0,
             "hand-off: length 16, command 1, reserved 0");
  SmokeCheckEqual(Message.PrivateData, Record, "hand-off: address of the shared record");
  // The record snapshot taken at Communicate still shows the table open. The live record read
  // below must show it closed afterwards, which puts the close after the hand-off.
  SmokeCheck(Handoff->Record.ScriptLocked == 1 && Handoff->Record.TableClosed == 0 &&
                 Handoff->Record.Table == SmokePcdValue(PcdS3Table),
             "hand-off: record locked, open, leading to the table");
  CheckHandedOffTable(Handoff);
  SmokeCheckEqual(Read<TEV_S3_LIB_PRIVATE_DATA>(Record).TableClosed, 1, "TableClosed after the hand-off");

  // A second signal must neither call Communicate again nor print anything, including the
  // close-table callback.
  Mark = SmokeTraceMark();
  Status = SignalReadyToBoot();
  SmokeCheck(Status == EFI_SUCCESS && Handoff->Calls == 1, "second ready-to-boot signal hands nothing over");
  SmokeCheckTrace(Mark, nullptr, 0, "second ready-to-boot signal");
}

VOID Run(VOID) {
  SmokeLog("PIRN SMOKE: the Pirn base driver in %s firmware\n", gSmokeSystemTable->FirmwareVendor);
  // A boot option runs under a watchdog; this test ends on its own.
  gSmokeBootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  SmokeCheckProcessor();

  // By the time a boot application runs the platform has passed SMM
  // ready-to-lock, so the driver records into its resume table from the
  // start. Where this firmware has not, the application stands in for it.
  const BOOLEAN ReadyToLock = ProtocolPresent(gEfiDxeSmmReadyToLockProtocolGuid);
  SmokeLog("firmware: SMM ready-to-lock %a, S3 Save State %a\n", ReadyToLock ? "installed" : "absent",
           ProtocolPresent(gEfiS3SaveStateProtocolGuid) ? "present" : "absent");
  if (!ReadyToLock) {
    EFI_HANDLE Handle = nullptr;
    const EFI_STATUS Status = gSmokeBootServices->InstallProtocolInterface(&Handle, &gEfiDxeSmmReadyToLockProtocolGuid,
                                                                           EFI_NATIVE_INTERFACE, nullptr);
    SmokeCheck(Status == EFI_SUCCESS, "SMM ready-to-lock installed by the application (%r)", Status);
  }
  // The protocol must be absent before the driver starts, so the instance found later is the
  // driver's.
  SmokeCheck(!ProtocolPresent(gTevQeltServiceProtocolGuid), "no mailbox-service protocol before the driver");

  SmokeInstallDebugPrint();
  // A worlds run keeps all the set-up and start-up checks but replaces the request, lock and
  // ready-to-boot checks with SmokeWorldsPlay.
  const BOOLEAN Worlds = SmokeWorldsLoad();
  const BOOLEAN Halt = FileOnVolume(u"\\PirnSmokeHalt.txt");
  mSilent = FileOnVolume(u"\\PirnSmokeSilent.txt");
  if (Halt) {
    SmokeLog("PIRN SMOKE: halt run: the communicate-buffer PCD is null, ready-to-boot halts (0x000A0847)\n");
  }
  // In the halt run the communicate-buffer PCD is given 0, and the hand-off then halts as the
  // earlier comment describes. Otherwise the PCD holds the platform buffer checked in
  // CheckReadyToBoot.
  SmokeInstallPcd(Halt ? 0 : SmokeCommBufferAddress());
  SmokeInstallTopology();
  SmokeInstallSmmCommunication();
  SmokeInstallHobList();

  DRIVER Driver = {};
  if (!LoadDriver(&Driver)) {
    return;
  }
  if (!ArmHubTrap(Driver)) {
    return;
  }
  UINTN Mark = SmokeTraceMark();
  // The trace mark above makes the start-up trace cover only what the driver prints while its
  // entry point runs.
  EFI_STATUS Status = gSmokeBootServices->StartImage(Driver.Handle, nullptr, nullptr);
  SmokeCheckEqual(Status, EFI_SUCCESS, "StartImage of the driver");
  static const CHAR8 *const StartTrace[] = {"TevS3LibPrivateData allocation",
                                            "Create mS3ScriptLockEvent & mCloseTableEvent.",
                                            "TevS3LibTableHeader buffer size = 0x4000",
                                            "KORVU_TP:[B000A902]",
                                            "TevPirnBaseDxeEntry",
                                            "TevPirnBaseDxeEntry",
                                            "KORVU_TP:[B000A903]"};
  SmokeCheckTrace(Mark, StartTrace, ArraySize(StartTrace), "start-up");
  CheckStartUpPcdCalls();
  CheckSharedRecord();
  CheckHeapList();

  TEV_QELT_SERVICE_PROTOCOL *Qelt = nullptr;
  Status = gSmokeBootServices->LocateProtocol(&gTevQeltServiceProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Qelt));
  if (!SmokeCheck(Status == EFI_SUCCESS && Qelt != nullptr, "mailbox-service protocol installed (%r)", Status)) {
    return;
  }
  SmokeCheck(Qelt->Revision == 0 && InDriver(Driver, reinterpret_cast<const VOID *>(Qelt->ServiceRequest)),
             "protocol revision 0, service function inside the driver image");
  if (Worlds) {
    SmokeWorldsPlay(Qelt);
    return;
  }
  CheckRequests(Qelt);
  CheckLockHook();
  CheckReadyToBoot();
  SmokeCheckEqual(SmokePcdUnknownCount(), 0, "PCD calls with unknown tokens, whole run");
}

}  // namespace

// The globals are stored first because every helper reads them. Teardown runs after Run whether
// Run finished or returned early: the hub trap is disarmed and the HOB list restored. The result
// is the status SmokeFinish gives.
extern "C" EFI_STATUS EFIAPI SmokeMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gSmokeImageHandle = ImageHandle;
  gSmokeSystemTable = SystemTable;
  gSmokeBootServices = SystemTable->BootServices;
  Run();
  SmokeDisarmHubTrap();
  SmokeRestoreHobList();
  return SmokeFinish();
}
