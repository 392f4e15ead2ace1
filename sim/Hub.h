// The I/O hub as the driver reaches it: the PCI configuration window of
// segment 0, one hub per instance bus with its index/data pair and sparse
// system-register space, and the embedded Qelt controller behind the
// mailbox registers.
//
// The window is a device on the machine's physical bus at 0xE0000000
// (256 MiB, 256 buses). Every access it decodes is appended to the access
// log as a CfgRead/CfgWrite entry whose address is the PciAddress; a hub
// adds a SysRegRead/SysRegWrite entry after every data-register access,
// addressed by HubRegister(bus, register). Configuration space outside the
// hubs reads as all ones (no device) and drops writes.
//
// Tests set up and inspect the hubs through the back doors (Peek*, Poke*,
// SetPowerOn, the controller's settings and message history), which never
// log and never move the controller's state.
//
// The hub's behaviour is the freestanding core of sim/HubCore.h, the same
// one the EFI smoke application serves to the real image; these classes add
// what the host world needs: the access log, the watchdog stop of a silent
// controller, replaceable message handlers, the message history and the
// texts of the violations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/HubCore.h"
#include "sim/Machine.h"

namespace sim {

// Key of a hub system register: the bus in bits 39:32, the register in
// 31:0. It is the Address of the hub's SysRegRead/SysRegWrite log entries.
constexpr uint64_t HubRegister(uint8_t Bus, uint32_t Register) { return (uint64_t{Bus} << 32) | Register; }
constexpr uint8_t HubRegisterBus(uint64_t Key) { return static_cast<uint8_t>(Key >> 32); }
constexpr uint32_t HubRegisterAddress(uint64_t Key) { return static_cast<uint32_t>(Key); }
static_assert(HubRegister(0x20, 0x101311AC) == 0x20101311ACULL && HubRegisterBus(0x20101311ACULL) == 0x20);
// "bus 0x20 reg 0x101311AC".
std::string HubRegisterName(uint64_t Key);

// ---------------------------------------------------------------------------
// Qelt controller
// ---------------------------------------------------------------------------
inline constexpr size_t QeltWords = 6;
using QeltWordArray = std::array<uint32_t, QeltWords>;

// What the controller answers to one message: the status byte (bits 7:0 of
// the answer) and the six response words.
struct QeltReply {
  uint8_t Status = 1;
  QeltWordArray Words{};
};

// A message handler: deterministic in the message id and the arguments, so
// that a replayed message gets the same answer.
using QeltHandler = std::function<QeltReply(uint32_t MessageId, const QeltWordArray &Arguments)>;

// The built-in message table (sim/HubCore.h).
inline constexpr uint32_t QeltMsgEcho = hubcore::QeltMsgEcho;
inline constexpr uint32_t QeltMsgVersion = hubcore::QeltMsgVersion;
inline constexpr uint32_t QeltMsgChecksum = hubcore::QeltMsgChecksum;
inline constexpr uint32_t QeltMsgNonZero = hubcore::QeltMsgNonZero;
inline constexpr uint32_t QeltFirmwareVersion = hubcore::QeltFirmwareVersion;
inline constexpr uint8_t QeltStatusOk = hubcore::QeltStatusOk;
inline constexpr uint8_t QeltStatusBadArgument = hubcore::QeltStatusBadArgument;
inline constexpr uint8_t QeltStatusUnknown = hubcore::QeltStatusUnknown;
inline constexpr uint32_t QeltErrorBadArgument = hubcore::QeltErrorBadArgument;
inline constexpr uint32_t QeltErrorUnknown = hubcore::QeltErrorUnknown;
using hubcore::QeltAnswerValue;
static_assert(QeltWords == hubcore::QeltWords);

class Hub;

class QeltController {
 public:
  // One message taken at the doorbell.
  struct Message {
    uint32_t MessageId;  // bits 19:8 of the command
    uint32_t Command;    // the message register as written
    QeltWordArray Arguments;
    uint32_t Answer;  // the message register once answered
    QeltWordArray Response;
  };

  QeltController(Machine &M, uint8_t Bus, hubcore::QeltCore &Core);
  QeltController(const QeltController &) = delete;
  QeltController &operator=(const QeltController &) = delete;

  // ---- Settings (fixed configuration; kept by Reset) -----------------------
  // Reads of the message register that show "not ready" after power-on.
  void SetNotReadyReads(unsigned Reads) { Core.SetNotReadyReads(Reads); }
  // Reads of the message register that show "busy" after the doorbell.
  void SetBusyReads(unsigned Reads) { Core.SetBusyReads(Reads); }
  // A silent controller takes messages but never answers; after Budget busy
  // reads inside a guarded run it stops the run ("controller never
  // answered"). Outside a run it simply stays busy. The same budget bounds
  // the ready wait: a message register whose ready bit stays clear (a
  // power-on value without it) stops the run after Budget reads in a row
  // ("controller never answered: ..., ready bit never set"); the not-ready
  // reads of SetNotReadyReads are counted down first and never stop it.
  void SetNeverAnswer(bool Never, unsigned Budget = 10000) { Core.SetNeverAnswer(Never, Budget); }
  // Replaces (or adds) the handler of one message id; an empty handler
  // restores the built-in one or the unknown-id answer.
  void SetHandler(uint32_t MessageId, QeltHandler Handler);
  // Handler of ids that have none (default: status QeltStatusUnknown).
  void SetUnknownHandler(QeltHandler Handler);

  // ---- Back doors -----------------------------------------------------------
  const std::vector<Message> &Messages() const { return History; }
  void ClearMessages() { History.clear(); }
  bool Busy() const { return Core.Busy(); }
  // The value the next read would show, without counting it.
  uint32_t PeekRegister(uint32_t Register) const { return Core.PeekRegister(Register); }
  void PokeRegister(uint32_t Register, uint32_t Value) { Core.PokeRegister(Register, Value); }
  // The answer for a message, as the controller would give it.
  QeltReply Answer(uint32_t MessageId, const QeltWordArray &Arguments) const;

  static bool Owns(uint32_t Register) { return hubcore::QeltCore::Owns(Register); }

  // ---- Access path (the hub's data register) -------------------------------
  uint32_t Read(uint32_t Register) { return Core.Read(Register); }
  void Write(uint32_t Register, uint32_t Value) { Core.Write(Register, Value); }
  // Power-on state: idle, registers cleared, not-ready count reloaded.
  void Reset() { Core.Reset(); }

  const std::vector<std::string> &Violations() const { return Problems; }

 private:
  friend class Hub;
  // The host side of the core's controller, called by the hub.
  bool HandlerAnswer(uint32_t MessageId, const uint32_t *Arguments, hubcore::QeltReply *Reply) const;
  bool UnknownAnswer(uint32_t MessageId, const uint32_t *Arguments, hubcore::QeltReply *Reply) const;
  void Taken(uint32_t MessageId, uint32_t Command, const uint32_t *Arguments);
  void Answered(uint32_t Answer, const uint32_t *Response);
  void Fault(hubcore::HubFault What, uint64_t Value);

  Machine &Mach;
  uint8_t Bus;
  hubcore::QeltCore &Core;
  std::map<uint32_t, QeltHandler> Handlers;
  QeltHandler Unknown;
  std::string StopText;
  std::vector<Message> History;
  std::vector<std::string> Problems;
};

// ---------------------------------------------------------------------------
// Hub: configuration registers of device 0, function 0 on its bus, the
// index/data pair and the system-register space behind it.
// ---------------------------------------------------------------------------
class Hub final : private hubcore::HubHost {
 public:
  Hub(Machine &M, uint8_t Bus);
  Hub(const Hub &) = delete;
  Hub &operator=(const Hub &) = delete;
  ~Hub() = default;

  uint8_t Bus() const { return Core.Bus(); }
  QeltController &Qelt() { return Controller; }
  const QeltController &Qelt() const { return Controller; }
  hubcore::HubCore &CoreHub() { return Core; }

  // ---- Back doors -----------------------------------------------------------
  // Power-on value of a system register (the lock registers, for one); also
  // sets the current value. Bit 0 of a lock register, once written set,
  // stays set until Reset.
  void SetPowerOn(uint32_t Register, uint32_t Value) { Core.SetPowerOn(Register, Value); }
  uint32_t PeekSysReg(uint32_t Register) const { return Core.PeekSysReg(Register); }
  void PokeSysReg(uint32_t Register, uint32_t Value) { Core.PokeSysReg(Register, Value); }
  uint32_t PeekIndex() const { return Core.PeekIndex(); }
  void PokeIndex(uint32_t Value) { Core.PokeIndex(Value); }
  // Every system register that holds a value (mailbox included), by key.
  std::map<uint64_t, uint32_t> Registers() const;
  // Power-on state, as after an S3 resume: index 0, power-on values (those
  // of the mailbox registers included), the controller idle. Settings are
  // kept.
  void Reset() { Core.Reset(); }

  // ---- Access path: configuration register Register (0..0xFFF) ----------
  uint32_t CfgRead(uint32_t Register, uint8_t Width) { return Core.CfgRead(Register, Width); }
  void CfgWrite(uint32_t Register, uint8_t Width, uint32_t Value) { Core.CfgWrite(Register, Width, Value); }

  std::vector<std::string> Violations() const;

 private:
  void Log(hubcore::HubEvent Kind, UINT8 Width, UINT64 Address, UINT32 Value) override;
  bool Answer(UINT8 Bus, UINT32 MessageId, const UINT32 *Arguments, hubcore::QeltReply *Reply) override;
  bool AnswerUnknown(UINT8 Bus, UINT32 MessageId, const UINT32 *Arguments, hubcore::QeltReply *Reply) override;
  void Doorbell(UINT8 Bus, UINT32 MessageId, UINT32 Command, const UINT32 *Arguments) override;
  void Answered(UINT8 Bus, UINT32 Answer, const UINT32 *Response) override;
  void Report(UINT8 Bus, hubcore::HubFault What, UINT64 Value, UINT64 Extra) override;

  Machine &Mach;
  hubcore::HubCore Core;
  QeltController Controller;
  std::vector<std::string> Problems;
};

// ---------------------------------------------------------------------------
// Configuration window of segment 0.
// ---------------------------------------------------------------------------
class ConfigWindow final : public PhysDevice, private hubcore::HubHost {
 public:
  explicit ConfigWindow(Machine &M) : Mach(M), Core(*this) {}
  ~ConfigWindow() override;
  // Maps the window at ConfigWindowBase (unlogged: it logs CfgRead and
  // CfgWrite itself).
  void Install();
  // Decodes device 0, function 0 of H.Bus() to H. One hub per bus.
  void Attach(Hub &H);

  uint32_t Read(uint64_t Offset, uint8_t Width) override { return Core.Read(Offset, Width); }
  void Write(uint64_t Offset, uint8_t Width, uint32_t Value) override { Core.Write(Offset, Width, Value); }

  // Accesses the window refused: a width other than 1, 2, 4 or one that is
  // not naturally aligned.
  const std::vector<std::string> &Violations() const { return Problems; }

 private:
  void Log(hubcore::HubEvent Kind, UINT8 Width, UINT64 Address, UINT32 Value) override;
  void Report(UINT8 Bus, hubcore::HubFault What, UINT64 Value, UINT64 Extra) override;

  Machine &Mach;
  bool Mapped = false;
  hubcore::HubWindow Core;
  std::vector<std::string> Problems;
};

}  // namespace sim
