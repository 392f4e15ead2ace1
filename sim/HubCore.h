// The I/O hub itself, apart from any world it runs in: the configuration
// window of segment 0 as the hubs decode it, one hub per instance bus with
// its index/data pair and sparse system-register space, and the embedded
// Qelt controller behind the mailbox registers with its built-in messages.
//
// Freestanding C++20 (no heap, exceptions, RTTI or hosted library; storage
// of fixed capacity), so that every world runs this one model: the host
// model wraps it (sim/Hub.h adds the access log, the watchdog stop and the
// replaceable message handlers), and the EFI smoke application serves it to
// the driver image from a page-fault trap on the window's pages.
//
// The constructors are constexpr, so a world without static constructors
// can hold its hubs in constinit globals.
//
// Everything a world adds goes through a HubHost: each access is reported
// to Log, each message taken at the doorbell to Doorbell and each answer to
// Answered; Answer may replace the answer of a message, and Report hears of
// every fault of the model or of its user.
#pragma once

#include "driver/Driver.h"

namespace hubcore {

inline constexpr UINT32 QeltWords = 6;

// The built-in message table.
inline constexpr UINT32 QeltMsgEcho = 0x001;      // response = arguments
inline constexpr UINT32 QeltMsgVersion = 0x002;   // word 0 = QeltFirmwareVersion, word 1 = bus
inline constexpr UINT32 QeltMsgChecksum = 0x010;  // word 0 = sum, word 1 = xor of the arguments
inline constexpr UINT32 QeltMsgNonZero = 0x020;   // echo; argument 0 must be non-zero
inline constexpr UINT32 QeltFirmwareVersion = 0x00020001;
inline constexpr UINT8 QeltStatusOk = 1;
inline constexpr UINT8 QeltStatusBadArgument = 3;  // error id in word 0: QeltErrorBadArgument
inline constexpr UINT8 QeltStatusUnknown = 2;      // error id in word 0: QeltErrorUnknown | id
inline constexpr UINT32 QeltErrorBadArgument = 0xE0020000;
inline constexpr UINT32 QeltErrorUnknown = 0xE0010000;

// The answer the message register shows: bit 31, the message id in bits
// 19:8, the status byte.
constexpr UINT32 QeltAnswerValue(UINT32 MessageId, UINT8 Status) {
  return 0x80000000U | ((MessageId & 0xFFF) << 8) | Status;
}
static_assert(QeltAnswerValue(0x1010, 1) == 0x80001001U);

// What the controller answers to one message: the status byte and the six
// response words.
struct QeltReply {
  UINT8 Status = QeltStatusOk;
  UINT32 Words[QeltWords] = {};
};

// Accesses a hub or the window reports to its host.
enum class HubEvent : UINT8 {
  CfgRead,      // Address: the PciAddress of the register
  CfgWrite,     //
  SysRegRead,   // Address: HubRegister(bus, register), width 4
  SysRegWrite,  //
};

// Faults the model reports to its host.
enum class HubFault : UINT8 {
  NeverAnswered,           // Value: the message id; busy reads past the budget
  NeverReady,              // Value: the message register; ready bit clear past the budget
  DoorbellWithoutCommand,  // the doorbell rung with no command written since the last one
  StorageFull,             // Value: the register a full register space dropped
  BadWidth,                // Value: the window offset, Extra: the width (1 for a write, in bit 8)
  TwoHubsOnBus,            // Value: the bus
};

// Key of a hub system register: the bus in bits 39:32, the register in 31:0.
constexpr UINT64 HubRegister(UINT8 Bus, UINT32 Register) { return (UINT64{Bus} << 32) | Register; }

// What a world adds to the hub. Every member has a neutral default.
class HubHost {
 public:
  constexpr HubHost() = default;
  virtual void Log(HubEvent Kind, UINT8 Width, UINT64 Address, UINT32 Value);
  // Replaces the answer of MessageId (true) or leaves it to the built-in
  // table (false).
  virtual bool Answer(UINT8 Bus, UINT32 MessageId, const UINT32 *Arguments, QeltReply *Reply);
  // The answer of an id the built-in table does not have (false: the
  // unknown-id answer, status QeltStatusUnknown).
  virtual bool AnswerUnknown(UINT8 Bus, UINT32 MessageId, const UINT32 *Arguments, QeltReply *Reply);
  virtual void Doorbell(UINT8 Bus, UINT32 MessageId, UINT32 Command, const UINT32 *Arguments);
  virtual void Answered(UINT8 Bus, UINT32 Answer, const UINT32 *Response);
  // A fault; it may end the run (and not return), or go on.
  virtual void Report(UINT8 Bus, HubFault What, UINT64 Value, UINT64 Extra);

 protected:
  constexpr ~HubHost() = default;
};

// A sparse register space of fixed capacity: register -> value, in the
// order first written.
template <UINT32 Capacity>
class RegisterSpace {
 public:
  struct Entry {
    UINT32 Register;
    UINT32 Value;
  };
  // The value of Register, or 0 when it has none.
  UINT32 Get(UINT32 Register) const {
    const Entry *Found = Find(Register);
    return Found != nullptr ? Found->Value : 0;
  }
  bool Has(UINT32 Register) const { return Find(Register) != nullptr; }
  // False when the space is full and Register is new: nothing is kept.
  bool Set(UINT32 Register, UINT32 Value) {
    for (UINT32 Index = 0; Index < Used; Index++) {
      if (Entries[Index].Register == Register) {
        Entries[Index].Value = Value;
        return true;
      }
    }
    if (Used == Capacity) {
      return false;
    }
    Entries[Used++] = Entry{Register, Value};
    return true;
  }
  void Clear() { Used = 0; }
  UINT32 Count() const { return Used; }
  const Entry &At(UINT32 Index) const { return Entries[Index]; }

 private:
  const Entry *Find(UINT32 Register) const {
    for (UINT32 Index = 0; Index < Used; Index++) {
      if (Entries[Index].Register == Register) {
        return &Entries[Index];
      }
    }
    return nullptr;
  }
  Entry Entries[Capacity] = {};
  UINT32 Used = 0;
};

// ---------------------------------------------------------------------------
// Qelt controller
// ---------------------------------------------------------------------------
class QeltCore {
 public:
  constexpr QeltCore(UINT8 Bus, HubHost &Host) : Bus(Bus), Host(&Host) {}

  // ---- Settings (fixed configuration; kept by Reset) -----------------------
  // Reads of the message register that show "not ready" after power-on.
  void SetNotReadyReads(UINT32 Reads) {
    NotReadyAtPowerOn = Reads;
    NotReadyLeft = Reads;
  }
  // Reads of the message register that show "busy" after the doorbell.
  void SetBusyReads(UINT32 Reads) { BusyReads = Reads; }
  // A silent controller takes messages and never answers; every busy read
  // from the Budget-th on reports HubFault::NeverAnswered. The same budget
  // bounds the ready wait: idle reads in a row without the ready bit (after
  // the not-ready reads of SetNotReadyReads) report HubFault::NeverReady.
  void SetNeverAnswer(bool Never, UINT32 Budget) {
    NeverAnswer = Never;
    NeverBudget = Budget;
  }

  // ---- Back doors (no report, no change of state) --------------------------
  bool Busy() const { return State == Phase::Busy; }
  UINT32 PeekRegister(UINT32 Register) const;
  void PokeRegister(UINT32 Register, UINT32 Value);
  // The answer for a message, as the controller would give it.
  QeltReply Answer(UINT32 MessageId, const UINT32 *Arguments) const;
  static bool Owns(UINT32 Register);

  // ---- Access path ---------------------------------------------------------
  UINT32 Read(UINT32 Register);
  void Write(UINT32 Register, UINT32 Value);
  // Power-on state: idle, registers cleared, not-ready count reloaded.
  void Reset();

 private:
  enum class Phase : UINT8 { Idle, Busy, Answered };
  QeltReply Builtin(UINT32 MessageId, const UINT32 *Arguments) const;
  void Complete();

  UINT8 Bus;
  HubHost *Host;
  UINT32 NotReadyAtPowerOn = 0;
  UINT32 NotReadyLeft = 0;
  UINT32 BusyReads = 2;
  UINT32 BusyLeft = 0;
  bool NeverAnswer = false;
  UINT32 NeverBudget = 10000;
  UINT32 BusySeen = 0;
  UINT32 UnreadySeen = 0;  // idle reads in a row without the ready bit

  Phase State = Phase::Idle;
  bool CommandPending = false;
  UINT32 MessageReg = 0x80000000U;
  UINT32 Words[QeltWords] = {};
  UINT32 DoorbellReg = 0;
  UINT32 LastMessageId = 0;
  UINT32 LastArguments[QeltWords] = {};
};

// ---------------------------------------------------------------------------
// Hub: configuration registers of device 0, function 0 on its bus, the
// index/data pair and the system-register space behind it.
// ---------------------------------------------------------------------------
class HubCore {
 public:
  static constexpr UINT32 SysRegCapacity = 128;
  static constexpr UINT32 CfgCapacity = 32;
  using SysRegSpace = RegisterSpace<SysRegCapacity>;

  constexpr HubCore(UINT8 Bus, HubHost &Host) : BusNumber(Bus), Host(&Host), Controller(Bus, Host) {}
  HubCore(const HubCore &) = delete;
  HubCore &operator=(const HubCore &) = delete;

  UINT8 Bus() const { return BusNumber; }
  QeltCore &Qelt() { return Controller; }
  const QeltCore &Qelt() const { return Controller; }

  // ---- Back doors -----------------------------------------------------------
  // Power-on value of a system register; also sets the current value. Bit 0
  // of a lock register, once written set, stays set until Reset.
  void SetPowerOn(UINT32 Register, UINT32 Value);
  UINT32 PeekSysReg(UINT32 Register) const;
  void PokeSysReg(UINT32 Register, UINT32 Value);
  UINT32 PeekIndex() const { return IndexReg; }
  void PokeIndex(UINT32 Value) { IndexReg = Value; }
  // System registers outside the mailbox that hold a value.
  const SysRegSpace &SysRegs() const { return Regs; }
  // Power-on state: index 0, power-on values, the controller idle.
  void Reset();

  // ---- Access path: configuration register Register (0..0xFFF) ----------
  UINT32 CfgRead(UINT32 Register, UINT8 Width);
  void CfgWrite(UINT32 Register, UINT8 Width, UINT32 Value);

 private:
  UINT32 SysRegRead();
  void SysRegWrite(UINT32 Value);
  void Keep(bool Kept, UINT32 Register);

  UINT8 BusNumber;
  HubHost *Host;
  UINT32 IndexReg = 0;
  SysRegSpace PowerOn;
  SysRegSpace Regs;
  RegisterSpace<CfgCapacity> CfgSpace;  // other dwords of the function
  QeltCore Controller;
};

// ---------------------------------------------------------------------------
// Configuration window of segment 0: 256 buses of 1 MiB from its base.
// ---------------------------------------------------------------------------
class HubWindow {
 public:
  constexpr explicit HubWindow(HubHost &Host) : Host(&Host) {}
  // Decodes device 0, function 0 of H.Bus() to H (false, reported, when
  // another hub already sits there: the new one takes its place).
  bool Attach(HubCore &H);
  HubCore *HubOn(UINT8 Bus) const { return Hubs[Bus]; }
  // The hub Offset decodes to, or null.
  HubCore *Decode(UINT64 Offset) const;

  // Offset from the window's base. Widths other than 1, 2 and 4, or
  // accesses not naturally aligned, are refused and reported: a read gives
  // all ones. Outside the hubs, reads give all ones of the width and writes
  // vanish.
  UINT32 Read(UINT64 Offset, UINT8 Width);
  void Write(UINT64 Offset, UINT8 Width, UINT32 Value);

 private:
  bool Check(UINT64 Offset, UINT8 Width, bool Write);

  HubHost *Host;
  HubCore *Hubs[256] = {};
};

}  // namespace hubcore
