// The hub trap: serves the hubs of segment 0 to the driver image inside real
// firmware, where nothing answers at the configuration window.
//
// Arming makes the first 4 KiB page (device 0, function 0) of each hub bus
// in the window not present, splitting a 1 GiB or 2 MiB page where needed,
// and registers a page-fault handler through the CPU architectural protocol.
// The handler admits a fault only when CR2 lies in a trapped page and RIP
// lies inside the driver image's exact-width physical-access primitives; it
// decodes the one load or store those primitives emit, hands it to the
// caller's Access function, writes a load's result into the saved context
// and steps RIP past the instruction. An admitted fault it cannot decode
// goes to the caller's Refuse function, which must end the run (a failed
// verdict naming RIP, CR2 and the instruction bytes). Any other fault,
// and a refused one whose Refuse returns, goes on to the firmware's own
// handling: the handler takes itself out and the instruction runs again.
//
// Usable from an application and from a DXE driver alike. Arm, Rearm and
// Disarm run at TPL_HIGH_LEVEL or below, never from the handler; the caller
// keeps them from running concurrently.
#pragma once

#include "firmware/Firmware.h"

// ---------------------------------------------------------------------------
// CPU architectural protocol and the x64 system context, as the firmware
// hands them over.
// ---------------------------------------------------------------------------
inline constexpr EFI_GUID gEfiCpuArchProtocolGuid = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;  // the error code of a page fault: bit 0 present, bit 1 write
  UINT8 FxSaveState[512];
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr2) == 584 && OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rdx) == 768 && OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rcx) == 776);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rax) == 784 && OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R15) == 848);

typedef INTN EFI_EXCEPTION_TYPE;
typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(IN CONST EFI_EXCEPTION_TYPE InterruptType,
                                                IN EFI_SYSTEM_CONTEXT_X64 *SystemContext);

struct EFI_CPU_ARCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_CPU_REGISTER_INTERRUPT_HANDLER)(IN EFI_CPU_ARCH_PROTOCOL *This,
                                                               IN EFI_EXCEPTION_TYPE InterruptType,
                                                               IN EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
struct EFI_CPU_ARCH_PROTOCOL {
  VOID *FlushDataCache;
  VOID *EnableInterrupt;
  VOID *DisableInterrupt;
  VOID *GetInterruptState;
  VOID *Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  VOID *GetTimerValue;
  VOID *SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 40);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);

#ifndef EFI_NOT_STARTED
#define EFI_NOT_STARTED (EFI_ERROR_BIT | 19)
#endif
#ifndef EFI_ALREADY_STARTED
#define EFI_ALREADY_STARTED (EFI_ERROR_BIT | 20)
#endif

inline constexpr EFI_EXCEPTION_TYPE HubTrapPageFaultVector = 14;
// Most hub buses one trap serves.
inline constexpr UINTN HubTrapMaxBuses = 16;
// Bytes of the instruction a refusal shows.
inline constexpr UINTN HubTrapShownBytes = 8;

extern "C" {

// One decoded access: Offset from the window's base, Width 1, 2 or 4; for a
// write Value holds the value stored. Returns a read's value (ignored for a
// write).
typedef UINT32 (*HUB_TRAP_ACCESS)(VOID *Context, BOOLEAN Write, UINT64 Offset, UINT8 Width, UINT32 Value);
// An admitted fault the trap cannot emulate: RIP, CR2, the error code and
// HubTrapShownBytes bytes at RIP. Should not return.
typedef VOID (*HUB_TRAP_REFUSE)(VOID *Context, UINT64 Rip, UINT64 Cr2, UINT64 ErrorCode, const UINT8 *Bytes);

struct HUB_TRAP_CONFIG {
  UINT64 WindowBase;  // 0xE0000000 on this platform
  UINT8 Buses[HubTrapMaxBuses];
  UINTN BusCount;
  UINT64 PrimitivesStart;  // loaded address of the first primitive
  UINT64 PrimitivesEnd;    // first byte behind the last one
  HUB_TRAP_ACCESS Access;
  HUB_TRAP_REFUSE Refuse;
  VOID *Context;
};

// What the trap saw, for the caller's checks.
struct HUB_TRAP_STATS {
  UINT64 Emulated;  // accesses handed to Access
  UINT64 Refused;   // admitted faults that could not be decoded
  UINT64 Passed;    // faults left to the firmware
  UINT64 Splits;    // large pages split into smaller ones
  UINT64 Rearmed;   // pages found present again by HubTrapRearm and unmapped
  UINT64 LastForeignRip;
  UINT64 LastForeignCr2;
};

// Unmaps the hub pages and registers the handler. EFI_INVALID_PARAMETER for
// a bad configuration (no bus, more than HubTrapMaxBuses, no Access, an
// empty primitive range), EFI_UNSUPPORTED for paging this code does not
// edit (5-level paging, a hub page not mapped at all), EFI_ALREADY_STARTED
// when armed, or the firmware's status (page allocation, registration); on
// failure nothing is left changed.
EFI_STATUS HubTrapArm(EFI_BOOT_SERVICES *BootServices, EFI_CPU_ARCH_PROTOCOL *Cpu, const HUB_TRAP_CONFIG *Config);
// Unmaps again every hub page the firmware has made present since (it may
// rewrite the page tables when it sets memory attributes), and registers
// the handler again if it took itself out. EFI_NOT_STARTED when not armed.
EFI_STATUS HubTrapRearm(VOID);
// Makes the hub pages present again, undoes the splits that are still in
// place, and removes the handler. EFI_NOT_STARTED when not armed.
EFI_STATUS HubTrapDisarm(VOID);
BOOLEAN HubTrapArmed(VOID);
const HUB_TRAP_STATS *HubTrapStats(VOID);

// Decodes the instruction at Bytes as one of the primitives' loads and
// stores: returns its length (0 when it is none of them) and sets *Write
// and *Width. Exposed for the checks.
UINTN HubTrapDecode(const UINT8 *Bytes, BOOLEAN *Write, UINT8 *Width);

}  // extern "C"
