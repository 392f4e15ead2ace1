/** @file
  Test stand-in: a client of PirnBaseDxe's mailbox service. Each request is
  logged before and after, as

    PIRNCLIENT|<point>|<instance>|<message>|<six argument words>
    PIRNCLIENT|<point>|DONE|<status>|<six response words>

  The points: "entry" (this driver's entry, dispatched once the service is
  installed), "pci-io" (the first PCI I/O installation, notified at
  TPL_CALLBACK, after the driver's lock hook at TPL_NOTIFY), "ready-to-lock"
  (SMM ready-to-lock, notified after the driver's own TPL_CALLBACK
  notification, which registered first) and "ready-to-boot" (at TPL_NOTIFY,
  before the driver's TPL_CALLBACK hand-off). Before each request the hub's
  trap is armed again, since the firmware rewrites page tables on its way.
**/

#include <PiDxe.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

typedef EFI_STATUS (EFIAPI *PIRN_SERVICE_REQUEST)(
  IN VOID    *This,
  IN UINT32  InstanceId,
  IN UINT32  MessageId,
  IN UINT32  *Arguments,
  OUT UINT32 *Response
  );

typedef struct {
  UINT64                  Revision;
  PIRN_SERVICE_REQUEST    ServiceRequest;
} PIRN_QELT_SERVICE_PROTOCOL;

typedef struct {
  UINT64        Revision;
  EFI_STATUS    (EFIAPI *Rearm)(VOID);
} PIRN_HUB_REARM_PROTOCOL;

STATIC EFI_GUID  mHubRearmGuid = {
  0xF6E1D3A2, 0x5C0B, 0x4E8F, { 0x9A, 0x17, 0x3B, 0x62, 0xD4, 0xC5, 0x80, 0x91 }
};

typedef struct {
  CONST CHAR8    *Point;
  UINT32         InstanceId;
  UINT32         MessageId;
  UINT32         Arguments[6];
} PIRN_REQUEST;

STATIC CONST PIRN_REQUEST  mRequests[] = {
  { "entry",         1, 0x002, { 0,      0,      0, 0, 0, 0 } }, // firmware version
  { "pci-io",        2, 0x020, { 0,      5,      0, 0, 0, 0 } }, // refused: argument 0 must not be zero
  { "ready-to-lock", 3, 0x010, { 1,      2,      3, 4, 5, 6 } }, // checksum
  { "ready-to-boot", 0, 0x001, { 0x1000, 0x2000, 0, 0, 0, 0 } }, // echo
};

STATIC VOID  *mPciIoRegistration;
STATIC VOID  *mReadyToLockRegistration;

STATIC
VOID
Request (
  IN UINTN  Index
  )
{
  CONST PIRN_REQUEST          *R = &mRequests[Index];
  PIRN_QELT_SERVICE_PROTOCOL  *Service;
  PIRN_HUB_REARM_PROTOCOL     *Hub;
  UINT32                      Arguments[6];
  UINT32                      Response[6];
  EFI_STATUS                  Status;

  if (!EFI_ERROR (gBS->LocateProtocol (&mHubRearmGuid, NULL, (VOID **)&Hub))) {
    Hub->Rearm ();
  }

  Status = gBS->LocateProtocol (&gTevQeltServiceProtocolGuid, NULL, (VOID **)&Service);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "PIRNCLIENT|%a|NO-SERVICE|%r\n", R->Point, Status));
    return;
  }

  CopyMem (Arguments, R->Arguments, sizeof (Arguments));
  ZeroMem (Response, sizeof (Response));  // as the model's caller holds it
  DEBUG ((
    DEBUG_INFO,
    "PIRNCLIENT|%a|%x|%x|%x|%x|%x|%x|%x|%x\n",
    R->Point,
    R->InstanceId,
    R->MessageId,
    Arguments[0],
    Arguments[1],
    Arguments[2],
    Arguments[3],
    Arguments[4],
    Arguments[5]
    ));
  Status = Service->ServiceRequest (Service, R->InstanceId, R->MessageId, Arguments, Response);
  DEBUG ((
    DEBUG_INFO,
    "PIRNCLIENT|%a|DONE|%lx|%x|%x|%x|%x|%x|%x\n",
    R->Point,
    (UINT64)Status,
    Response[0],
    Response[1],
    Response[2],
    Response[3],
    Response[4],
    Response[5]
    ));
}

STATIC
VOID
EFIAPI
AfterPciIo (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (Event);
  Request (1);
}

STATIC
VOID
EFIAPI
AfterReadyToLock (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  VOID  *Interface;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }

  gBS->CloseEvent (Event);
  Request (2);
}

STATIC
VOID
EFIAPI
AtReadyToBoot (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (Event);
  Request (3);
}

EFI_STATUS
EFIAPI
PirnClientEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_EVENT   Event;
  EFI_STATUS  Status;

  Request (0);

  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AfterPciIo, NULL, &Event);
  ASSERT_EFI_ERROR (Status);
  Status = gBS->RegisterProtocolNotify (&gEfiPciIoProtocolGuid, Event, &mPciIoRegistration);
  ASSERT_EFI_ERROR (Status);

  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AfterReadyToLock, NULL, &Event);
  ASSERT_EFI_ERROR (Status);
  Status = gBS->RegisterProtocolNotify (&gEfiDxeSmmReadyToLockProtocolGuid, Event, &mReadyToLockRegistration);
  ASSERT_EFI_ERROR (Status);

  Status = gBS->CreateEventEx (
                  EVT_NOTIFY_SIGNAL,
                  TPL_NOTIFY,
                  AtReadyToBoot,
                  NULL,
                  &gEfiEventReadyToBootGuid,
                  &Event
                  );
  ASSERT_EFI_ERROR (Status);
  return EFI_SUCCESS;
}
