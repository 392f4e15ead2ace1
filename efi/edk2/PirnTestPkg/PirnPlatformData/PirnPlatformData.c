/** @file
  Test stand-in for the platform around PirnBaseDxe, dispatched from the
  APRIORI list right after the PCD driver, so that everything is in place
  before PirnBaseDxe starts:

  - the PCD tokens PirnBaseDxe reads, served by number through both PCD
    protocols, which are reinstalled on the PCD driver's handle; every other
    token goes on to the firmware's own service. With the QEMU firmware
    configuration file "opt/pirn/no-token-table" present the table is left
    out, and every token goes to the firmware's service;
  - a copy of the HOB list with the topology HOB and three heap HOBs added
    before its end, installed as the HOB-list configuration table;
  - the topology protocol, whose block has a 24-byte prefix of junk;
  - a debug-print protocol that writes every line it is given to the debug
    log, as "PIRNPRINT|<filter>|<line>";
  - the SMM communicate buffer behind token 0x27001, in runtime-services
    data;
  - at ready-to-boot, the firmware's own S3 boot script as the S3 Save State
    service stored it, written to the debug log for the test to decode:
      PIRNSCRIPT|<offset>|<up to 64 hex digits>
      PIRNSCRIPT|END|<table length>

  The platform: four hub instances, ids 0 to 3 on buses 0x00, 0x20, 0x40 and
  0x60 of segment 0 under one root descriptor that is not an instance.
**/

#include <PiDxe.h>

#include <Guid/HobList.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/Pcd.h>
#include <Protocol/PiPcd.h>

//
// PCD tokens of the default token space, as the platform defines them.
//
typedef struct {
  UINTN     Token;
  UINT64    Value;
} PIRN_TOKEN;

STATIC PIRN_TOKEN  mTokens[] = {
  { 850,  0          }, // BOOLEAN: test points mirrored to the hub
  { 1185, 0          }, // BOOLEAN: scratch mirror
  { 1108, 2          }, // UINT8: scratch mirror selector
  { 1184, 0          }, // UINT8: alternative selector
  { 1190, 0          }, // UINT8
  { 1188, 0          }, // UINT8
  { 1189, 0x0C910600 }, // UINT32: scratch mirror register
  { 1186, 0          }, // BOOLEAN
  { 1118, 0          }, // UINT32
  { 1117, 0          }, // UINT32
  { 1187, 0          }, // UINT8
  { 1345, 0          }, // UINT64: shared resume record (read and written)
  { 1346, 0          }, // UINT64: resume table (read and written)
  { 1347, 0x4000     }, // UINT64: resume table size
};

#define PIRN_COMM_BUFFER_TOKEN  0x27001
#define PIRN_COMM_BUFFER_SIZE   64

STATIC BOOLEAN           mServeTable = TRUE;
STATIC PCD_PROTOCOL      *mFirmwarePcd;
STATIC EFI_PCD_PROTOCOL  *mFirmwarePiPcd;
STATIC PCD_PROTOCOL      mPcd;
STATIC EFI_PCD_PROTOCOL  mPiPcd;
STATIC UINT64            mCommBuffer;

STATIC
PIRN_TOKEN *
FindToken (
  IN UINTN  TokenNumber
  )
{
  UINTN  Index;

  if (!mServeTable) {
    return NULL;
  }

  for (Index = 0; Index < ARRAY_SIZE (mTokens); Index++) {
    if (mTokens[Index].Token == TokenNumber) {
      return &mTokens[Index];
    }
  }

  return NULL;
}

STATIC
UINT8
EFIAPI
PirnGet8 (
  IN UINTN  TokenNumber
  )
{
  PIRN_TOKEN  *Token = FindToken (TokenNumber);

  return Token != NULL ? (UINT8)Token->Value : mFirmwarePcd->Get8 (TokenNumber);
}

STATIC
UINT16
EFIAPI
PirnGet16 (
  IN UINTN  TokenNumber
  )
{
  PIRN_TOKEN  *Token = FindToken (TokenNumber);

  return Token != NULL ? (UINT16)Token->Value : mFirmwarePcd->Get16 (TokenNumber);
}

STATIC
UINT32
EFIAPI
PirnGet32 (
  IN UINTN  TokenNumber
  )
{
  PIRN_TOKEN  *Token = FindToken (TokenNumber);

  return Token != NULL ? (UINT32)Token->Value : mFirmwarePcd->Get32 (TokenNumber);
}

STATIC
UINT64
EFIAPI
PirnGet64 (
  IN UINTN  TokenNumber
  )
{
  PIRN_TOKEN  *Token = FindToken (TokenNumber);

  return Token != NULL ? Token->Value : mFirmwarePcd->Get64 (TokenNumber);
}

STATIC
BOOLEAN
EFIAPI
PirnGetBool (
  IN UINTN  TokenNumber
  )
{
  PIRN_TOKEN  *Token = FindToken (TokenNumber);

  return Token != NULL ? (BOOLEAN)(Token->Value != 0) : mFirmwarePcd->GetBool (TokenNumber);
}

STATIC
EFI_STATUS
EFIAPI
PirnSet64 (
  IN UINTN   TokenNumber,
  IN UINT64  Value
  )
{
  PIRN_TOKEN  *Token = FindToken (TokenNumber);

  if (Token == NULL) {
    return mFirmwarePcd->Set64 (TokenNumber, Value);
  }

  DEBUG ((DEBUG_INFO, "PirnPlatformData: token %d set to 0x%lx\n", TokenNumber, Value));
  Token->Value = Value;
  return EFI_SUCCESS;
}

STATIC
UINT64
EFIAPI
PirnPiGet64 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           TokenNumber
  )
{
  if (mServeTable && (Guid != NULL) && CompareGuid (Guid, &gTevPcdTokenSpaceGuid) &&
      (TokenNumber == PIRN_COMM_BUFFER_TOKEN))
  {
    return mCommBuffer;
  }

  return mFirmwarePiPcd->Get64 (Guid, TokenNumber);
}

STATIC
VOID
WrapPcdProtocols (
  VOID
  )
{
  EFI_STATUS  Status;
  UINTN       HandleCount;
  EFI_HANDLE  *Handles;

  Status = gBS->LocateProtocol (&gPcdProtocolGuid, NULL, (VOID **)&mFirmwarePcd);
  ASSERT_EFI_ERROR (Status);
  Status = gBS->LocateProtocol (&gEfiPcdProtocolGuid, NULL, (VOID **)&mFirmwarePiPcd);
  ASSERT_EFI_ERROR (Status);

  CopyMem (&mPcd, mFirmwarePcd, sizeof (mPcd));
  mPcd.Get8    = PirnGet8;
  mPcd.Get16   = PirnGet16;
  mPcd.Get32   = PirnGet32;
  mPcd.Get64   = PirnGet64;
  mPcd.GetBool = PirnGetBool;
  mPcd.Set64   = PirnSet64;
  CopyMem (&mPiPcd, mFirmwarePiPcd, sizeof (mPiPcd));
  mPiPcd.Get64 = PirnPiGet64;

  Status = gBS->LocateHandleBuffer (ByProtocol, &gPcdProtocolGuid, NULL, &HandleCount, &Handles);
  ASSERT_EFI_ERROR (Status);
  ASSERT (HandleCount == 1);
  Status = gBS->ReinstallProtocolInterface (Handles[0], &gPcdProtocolGuid, mFirmwarePcd, &mPcd);
  ASSERT_EFI_ERROR (Status);
  Status = gBS->ReinstallProtocolInterface (Handles[0], &gEfiPcdProtocolGuid, mFirmwarePiPcd, &mPiPcd);
  ASSERT_EFI_ERROR (Status);
  FreePool (Handles);
  DEBUG ((
    DEBUG_INFO,
    "PirnPlatformData: PCD protocols wrapped, %a\n",
    mServeTable ? "token table served" : "no token table: every token goes to the PCD driver"
    ));
}

//
// The topology block and the heap HOBs.
//
#define PIRN_DESCRIPTOR_SIZE  24
#define PIRN_INSTANCES        4
#define PIRN_PREFIX_SIZE      24
#define PIRN_TOPOLOGY_SIZE    (PIRN_PREFIX_SIZE + (1 + PIRN_INSTANCES) * PIRN_DESCRIPTOR_SIZE)
#define FLAG_INSTANCE         0x02000000
#define FLAG_LAST             0x20000000

STATIC UINT8  mTopologyBlock[PIRN_TOPOLOGY_SIZE];

STATIC
VOID
PutDescriptor (
  IN UINT8   *Descriptor,
  IN UINT32  Flags,
  IN UINT16  Sibling,
  IN UINT16  Child,
  IN UINT8   InstanceId,
  IN UINT32  PciAddress
  )
{
  SetMem (Descriptor, PIRN_DESCRIPTOR_SIZE, 0x5A);  // bytes the driver does not examine
  WriteUnaligned32 ((UINT32 *)(Descriptor + 0), Flags);
  WriteUnaligned16 ((UINT16 *)(Descriptor + 6), Sibling);
  WriteUnaligned16 ((UINT16 *)(Descriptor + 8), Child);
  Descriptor[10] = InstanceId;
  WriteUnaligned32 ((UINT32 *)(Descriptor + 14), PciAddress);
}

// The descriptors of the block, after a prefix the caller fills.
STATIC
VOID
BuildTopology (
  OUT UINT8  *Block
  )
{
  UINT8  Index;
  UINT8  *Descriptor;

  Descriptor = Block + PIRN_PREFIX_SIZE;
  PutDescriptor (Descriptor, 0x00000001, 0, PIRN_DESCRIPTOR_SIZE, 0xEE, 0);
  for (Index = 0; Index < PIRN_INSTANCES; Index++) {
    Descriptor += PIRN_DESCRIPTOR_SIZE;
    PutDescriptor (
      Descriptor,
      FLAG_INSTANCE | (Index == PIRN_INSTANCES - 1 ? FLAG_LAST : 0),
      Index == PIRN_INSTANCES - 1 ? 0 : PIRN_DESCRIPTOR_SIZE,
      0,
      Index,
      (UINT32)(Index * 0x20) << 20
      );
  }
}

typedef struct {
  UINT32    Reserved4;
  UINT8     PoolSelector;
  UINT8     MigrateFlag;
  UINT16    Reserved14;
  UINT32    DataSize;
} PIRN_HEAP;

STATIC CONST PIRN_HEAP  mHeaps[] = {
  { 0x11111111, 0, 1, 0xA1A1, 12  },
  { 0x22222222, 8, 1, 0xB2B2, 100 },
  { 0x33333333, 0, 0, 0xC3C3, 4   },
};

STATIC
UINTN
HeapHobSize (
  IN CONST PIRN_HEAP  *Heap
  )
{
  return ALIGN_VALUE (40 + Heap->DataSize, 8);
}

STATIC
UINT8 *
PutHeapHob (
  OUT UINT8           *Hob,
  IN CONST PIRN_HEAP  *Heap,
  IN UINTN            Number
  )
{
  UINTN  Size;
  UINTN  Index;

  Size = HeapHobSize (Heap);
  ZeroMem (Hob, Size);
  ((EFI_HOB_GENERIC_HEADER *)Hob)->HobType   = EFI_HOB_TYPE_GUID_EXTENSION;
  ((EFI_HOB_GENERIC_HEADER *)Hob)->HobLength = (UINT16)Size;
  CopyGuid ((EFI_GUID *)(Hob + 8), &gTevHeapHobGuid);
  WriteUnaligned32 ((UINT32 *)(Hob + 24), 0x50414548);  // "HEAP"
  WriteUnaligned32 ((UINT32 *)(Hob + 28), Heap->Reserved4);
  WriteUnaligned32 ((UINT32 *)(Hob + 32), Heap->DataSize);
  Hob[36] = Heap->PoolSelector;
  Hob[37] = Heap->MigrateFlag;
  WriteUnaligned16 ((UINT16 *)(Hob + 38), Heap->Reserved14);
  for (Index = 0; Index < Heap->DataSize; Index++) {
    Hob[40 + Index] = (UINT8)(Number * 0x40 + Index);
  }

  return Hob + Size;
}

STATIC
VOID
InstallHobListCopy (
  VOID
  )
{
  EFI_PEI_HOB_POINTERS  Hob;
  UINT8                 *Old;
  UINTN                 Length;
  UINTN                 Added;
  UINTN                 Index;
  UINT8                 *New;
  UINT8                 *At;
  EFI_STATUS            Status;

  Old = GetHobList ();
  for (Hob.Raw = Old; !END_OF_HOB_LIST (Hob); Hob.Raw = GET_NEXT_HOB (Hob)) {
  }

  Length = Hob.Raw - Old;
  Added  = ALIGN_VALUE (PIRN_TOPOLOGY_SIZE, 8);
  for (Index = 0; Index < ARRAY_SIZE (mHeaps); Index++) {
    Added += HeapHobSize (&mHeaps[Index]);
  }

  New = AllocatePool (Length + Added + sizeof (EFI_HOB_GENERIC_HEADER));
  ASSERT (New != NULL);
  CopyMem (New, Old, Length);
  At = New + Length;

  ZeroMem (At, ALIGN_VALUE (PIRN_TOPOLOGY_SIZE, 8));
  BuildTopology (At);
  ((EFI_HOB_GENERIC_HEADER *)At)->HobType   = EFI_HOB_TYPE_GUID_EXTENSION;
  ((EFI_HOB_GENERIC_HEADER *)At)->HobLength = (UINT16)ALIGN_VALUE (PIRN_TOPOLOGY_SIZE, 8);
  CopyGuid ((EFI_GUID *)(At + 8), &gTevTopologyHobGuid);
  At += ALIGN_VALUE (PIRN_TOPOLOGY_SIZE, 8);

  for (Index = 0; Index < ARRAY_SIZE (mHeaps); Index++) {
    At = PutHeapHob (At, &mHeaps[Index], Index);
  }

  CopyMem (At, Hob.Raw, sizeof (EFI_HOB_GENERIC_HEADER));
  ((EFI_HOB_HANDOFF_INFO_TABLE *)New)->EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(UINTN)At;

  Status = gBS->InstallConfigurationTable (&gEfiHobListGuid, New);
  ASSERT_EFI_ERROR (Status);
  DEBUG ((DEBUG_INFO, "PirnPlatformData: HOB list copied to %p with the topology HOB and 3 heap HOBs\n", New));
}

//
// The topology protocol and the debug-print protocol.
//
typedef EFI_STATUS (EFIAPI *PIRN_GET_TOPOLOGY_BLOCK)(
  IN VOID   *This,
  OUT VOID  **Block
  );

typedef struct {
  PIRN_GET_TOPOLOGY_BLOCK    GetTopologyBlock;
} PIRN_TOPOLOGY_PROTOCOL;

STATIC
EFI_STATUS
EFIAPI
PirnGetTopologyBlock (
  IN VOID   *This,
  OUT VOID  **Block
  )
{
  *Block = mTopologyBlock;
  return EFI_SUCCESS;
}

STATIC PIRN_TOPOLOGY_PROTOCOL  mTopologyProtocol = { PirnGetTopologyBlock };

typedef EFI_STATUS (EFIAPI *PIRN_DEBUG_PRINT)(
  IN UINT64       Filter,
  IN CONST CHAR8  *Format,
  IN VA_LIST      Marker
  );

typedef struct {
  PIRN_DEBUG_PRINT    Print;
} PIRN_DEBUG_PRINT_PROTOCOL;

STATIC
EFI_STATUS
EFIAPI
PirnDebugPrint (
  IN UINT64       Filter,
  IN CONST CHAR8  *Format,
  IN VA_LIST      Marker
  )
{
  CHAR8  Line[256];
  UINTN  Length;

  Length = AsciiVSPrint (Line, sizeof (Line), Format, Marker);
  if ((Length > 0) && (Line[Length - 1] == '\n')) {
    Line[Length - 1] = '\0';
  }

  DEBUG ((DEBUG_INFO, "PIRNPRINT|%lx|%a\n", Filter, Line));
  return EFI_SUCCESS;
}

STATIC PIRN_DEBUG_PRINT_PROTOCOL  mDebugPrintProtocol = { PirnDebugPrint };

//
// The boot script, at ready-to-boot. The S3 boot-script library of the
// firmware publishes its private data (table base, then 32-bit table
// length) through PcdS3BootScriptTablePrivateDataPtr.
//
STATIC
VOID
EFIAPI
DumpBootScript (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  UINT8        *Private;
  UINT8        *Base;
  UINT32       Length;
  UINT32       Offset;
  UINT32       Chunk;
  UINT32       Index;
  CHAR8        Line[80];
  CONST CHAR8  *Digits = "0123456789abcdef";

  gBS->CloseEvent (Event);
  Private = (UINT8 *)(UINTN)PcdGet64 (PcdS3BootScriptTablePrivateDataPtr);
  if (Private == NULL) {
    DEBUG ((DEBUG_INFO, "PIRNSCRIPT|END|none\n"));
    return;
  }

  Base   = (UINT8 *)(UINTN)ReadUnaligned64 ((UINT64 *)Private);
  Length = ReadUnaligned32 ((UINT32 *)(Private + 8));
  for (Offset = 0; Offset < Length; Offset += Chunk) {
    Chunk = MIN (32, Length - Offset);
    for (Index = 0; Index < Chunk; Index++) {
      Line[2 * Index]     = Digits[Base[Offset + Index] >> 4];
      Line[2 * Index + 1] = Digits[Base[Offset + Index] & 0xF];
    }

    Line[2 * Chunk] = '\0';
    DEBUG ((DEBUG_INFO, "PIRNSCRIPT|%x|%a\n", Offset, Line));
  }

  DEBUG ((DEBUG_INFO, "PIRNSCRIPT|END|%x\n", Length));
}

EFI_STATUS
EFIAPI
PirnPlatformDataEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS            Status;
  FIRMWARE_CONFIG_ITEM  Item;
  UINTN                 Size;
  EFI_HANDLE            Handle;
  VOID                  *Buffer;
  EFI_EVENT             ReadyToBoot;

  if (!EFI_ERROR (QemuFwCfgFindFile ("opt/pirn/no-token-table", &Item, &Size))) {
    mServeTable = FALSE;
  }

  Status = gBS->AllocatePool (EfiRuntimeServicesData, PIRN_COMM_BUFFER_SIZE, &Buffer);
  ASSERT_EFI_ERROR (Status);
  SetMem (Buffer, PIRN_COMM_BUFFER_SIZE, 0xCC);
  mCommBuffer = (UINT64)(UINTN)Buffer;
  DEBUG ((DEBUG_INFO, "PirnPlatformData: SMM communicate buffer at 0x%lx\n", mCommBuffer));

  WrapPcdProtocols ();

  // The protocol's block: the same descriptors behind a 24-byte prefix of junk.
  SetMem (mTopologyBlock, PIRN_PREFIX_SIZE, 0xA5);
  BuildTopology (mTopologyBlock);
  InstallHobListCopy ();

  Handle = NULL;
  Status = gBS->InstallMultipleProtocolInterfaces (
                  &Handle,
                  &gTevTopologyProtocolGuid,
                  &mTopologyProtocol,
                  &gTevDebugPrintProtocolGuid,
                  &mDebugPrintProtocol,
                  NULL
                  );
  ASSERT_EFI_ERROR (Status);
  DEBUG ((DEBUG_INFO, "PirnPlatformData: topology and debug-print protocols installed\n"));

  Status = EfiCreateEventReadyToBootEx (TPL_CALLBACK, DumpBootScript, NULL, &ReadyToBoot);
  ASSERT_EFI_ERROR (Status);
  return EFI_SUCCESS;
}
