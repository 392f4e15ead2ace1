// The hub, its Qelt controller and the configuration window, freestanding.
#include "sim/HubCore.h"

namespace hubcore {

namespace {

// Merges Width bytes of Value into the dword Old at byte Lane.
UINT32 Merge(UINT32 Old, UINT32 Lane, UINT8 Width, UINT32 Value) {
  const UINT32 Mask = Width == 4 ? 0xFFFFFFFFU : ((1U << (8 * Width)) - 1);
  return (Old & ~(Mask << (8 * Lane))) | ((Value & Mask) << (8 * Lane));
}

UINT32 Extract(UINT32 Dword, UINT32 Lane, UINT8 Width) {
  const UINT32 Mask = Width == 4 ? 0xFFFFFFFFU : ((1U << (8 * Width)) - 1);
  return (Dword >> (8 * Lane)) & Mask;
}

UINT32 AllOnes(UINT8 Width) { return Width >= 4 ? 0xFFFFFFFFU : ((1U << (8 * Width)) - 1); }

bool IsLockRegister(UINT32 Register) {
  for (UINT32 Lock : HwInitLockRegs) {
    if (Lock == Register) {
      return true;
    }
  }
  return false;
}

void CopyWords(UINT32 *To, const UINT32 *From) {
  for (UINT32 Index = 0; Index < QeltWords; Index++) {
    To[Index] = From[Index];
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Host defaults
// ---------------------------------------------------------------------------
void HubHost::Log(HubEvent, UINT8, UINT64, UINT32) {}
bool HubHost::Answer(UINT8, UINT32, const UINT32 *, QeltReply *) { return false; }
bool HubHost::AnswerUnknown(UINT8, UINT32, const UINT32 *, QeltReply *) { return false; }
void HubHost::Doorbell(UINT8, UINT32, UINT32, const UINT32 *) {}
void HubHost::Answered(UINT8, UINT32, const UINT32 *) {}
void HubHost::Report(UINT8, HubFault, UINT64, UINT64) {}

// ---------------------------------------------------------------------------
// Qelt controller
// ---------------------------------------------------------------------------
bool QeltCore::Owns(UINT32 Register) {
  // Only the message register, the doorbell register and the QeltWords dword-aligned argument
  // registers from QeltArgReg are the controller's; an unaligned offset inside the argument range
  // is not, and falls to the sparse space.
  return Register == QeltMessageReg || Register == QeltDoorbellReg ||
         (Register >= QeltArgReg && Register < QeltArgReg + 4 * QeltWords && (Register - QeltArgReg) % 4 == 0);
}

// Reply starts with status QeltStatusOk and zeroed words, so the checksum's sum and xor start from
// zero: arguments 1, 2, 3, 0, 0, 0 give word 0 = 6 and word 1 = 1^2^3 = 0.
QeltReply QeltCore::Builtin(UINT32 MessageId, const UINT32 *Arguments) const {
  QeltReply Reply;
  switch (MessageId) {
    case QeltMsgEcho:
      CopyWords(Reply.Words, Arguments);
      return Reply;
    case QeltMsgVersion:
      Reply.Words[0] = QeltFirmwareVersion;
      Reply.Words[1] = Bus;
      return Reply;
    case QeltMsgChecksum:
      for (UINT32 Index = 0; Index < QeltWords; Index++) {
        Reply.Words[0] += Arguments[Index];
        Reply.Words[1] ^= Arguments[Index];
      }
      return Reply;
    case QeltMsgNonZero:
      if (Arguments[0] == 0) {
        Reply.Status = QeltStatusBadArgument;
        Reply.Words[0] = QeltErrorBadArgument;
        return Reply;
      }
      CopyWords(Reply.Words, Arguments);
      return Reply;
    default:
      if (Host->AnswerUnknown(Bus, MessageId, Arguments, &Reply)) {
        return Reply;
      }
      // The reply is cleared again because AnswerUnknown may have written into it before returning
      // false.
      Reply = QeltReply{};
      Reply.Status = QeltStatusUnknown;
      // The id is ORed into the error word, e.g. id 0x123 gives 0xE0010123.
      Reply.Words[0] = QeltErrorUnknown | MessageId;
      return Reply;
  }
}

QeltReply QeltCore::Answer(UINT32 MessageId, const UINT32 *Arguments) const {
  QeltReply Reply;
  // The host is asked first, so it can replace the answer of a built-in id too, not only of
  // unknown ones.
  if (Host->Answer(Bus, MessageId, Arguments, &Reply)) {
    return Reply;
  }
  return Builtin(MessageId, Arguments);
}

UINT32 QeltCore::PeekRegister(UINT32 Register) const {
  if (Register == QeltMessageReg) {
    // The not-ready countdown hides the ready bit here as Read would, but a peek does not consume
    // a not-ready read.
    if (State == Phase::Idle && NotReadyLeft > 0) {
      return MessageReg & ~QeltReadyBit;
    }
    return MessageReg;
  }
  if (Register == QeltDoorbellReg) {
    return DoorbellReg;
  }
  // Assumes Owns(Register); argument register n is at QeltArgReg + 4n.
  return Words[(Register - QeltArgReg) / 4];
}

void QeltCore::PokeRegister(UINT32 Register, UINT32 Value) {
  if (Register == QeltMessageReg) {
    MessageReg = Value;
  } else if (Register == QeltDoorbellReg) {
    DoorbellReg = Value;
  } else {
    Words[(Register - QeltArgReg) / 4] = Value;
  }
}

void QeltCore::Complete() {
  // The answer comes from the arguments snapshotted at the doorbell, so argument writes during the
  // busy phase do not change it; the response then overwrites the argument words.
  const QeltReply Reply = Answer(LastMessageId, LastArguments);
  CopyWords(Words, Reply.Words);
  // Ready bit, id and status, e.g. id 0x010 with status 1 gives 0x80001010.
  MessageReg = QeltAnswerValue(LastMessageId, Reply.Status);
  State = Phase::Answered;
  Host->Answered(Bus, MessageReg, Words);
}

// Only reads of the message register advance the state machine; every other owned register reads
// back its stored value.
UINT32 QeltCore::Read(UINT32 Register) {
  if (Register != QeltMessageReg) {
    return PeekRegister(Register);
  }
  switch (State) {
    case Phase::Idle:
      if (NotReadyLeft > 0) {
        NotReadyLeft--;
        return MessageReg & ~QeltReadyBit;
      }
      // UnreadySeen counts idle reads in a row with bit 31 clear, e.g. after a command is written
      // but before the doorbell; any Write zeroes it, and every read at or past the budget reports
      // again.
      if ((MessageReg & QeltReadyBit) == 0 && ++UnreadySeen >= NeverBudget) {
        Host->Report(Bus, HubFault::NeverReady, MessageReg, 0);
      }
      return MessageReg;
    case Phase::Busy:
      // A silent controller stays busy forever; the answer is never computed.
      if (NeverAnswer) {
        if (++BusySeen >= NeverBudget) {
          Host->Report(Bus, HubFault::NeverAnswered, LastMessageId, 0);
        }
        return MessageReg;
      }
      // With BusyReads = 2, the first two busy reads return the command value with bit 31 clear
      // and the third computes the answer and returns it.
      if (BusyLeft > 0) {
        BusyLeft--;
        return MessageReg;
      }
      Complete();
      return MessageReg;
    case Phase::Answered:
      return MessageReg;
  }
  return MessageReg;
}

void QeltCore::Write(UINT32 Register, UINT32 Value) {
  // Writes while busy are taken as they come: the resume replay sends its
  // messages without the ready wait.
  UnreadySeen = 0;
  if (Register == QeltMessageReg) {
    // The command; bit 31 reads clear until the answer.
    MessageReg = Value & ~QeltReadyBit;
    CommandPending = true;
    // A command written while busy leaves the state Busy, so the busy countdown of the earlier
    // doorbell continues.
    if (State == Phase::Answered) {
      State = Phase::Idle;
    }
    return;
  }
  if (Register != QeltDoorbellReg) {
    Words[(Register - QeltArgReg) / 4] = Value;
    return;
  }
  DoorbellReg = Value;
  if (!CommandPending) {
    Host->Report(Bus, HubFault::DoorbellWithoutCommand, 0, 0);
  }
  CommandPending = false;
  // The id sits in bits 19:8 of the command, the same place QeltAnswerValue puts it in the answer.
  LastMessageId = (MessageReg >> 8) & 0xFFF;
  CopyWords(LastArguments, Words);
  State = Phase::Busy;
  // Each doorbell reloads the busy countdown and the never-answer count.
  BusyLeft = BusyReads;
  BusySeen = 0;
  Host->Doorbell(Bus, LastMessageId, MessageReg, LastArguments);
}

void QeltCore::Reset() {
  State = Phase::Idle;
  CommandPending = false;
  // Power-on message register: ready bit only, id and status zero.
  MessageReg = 0x80000000U;
  for (UINT32 &Word : Words) {
    Word = 0;
  }
  DoorbellReg = 0;
  // The not-ready setting survives Reset and is reloaded from NotReadyAtPowerOn.
  NotReadyLeft = NotReadyAtPowerOn;
  BusyLeft = 0;
  BusySeen = 0;
  UnreadySeen = 0;
}

// ---------------------------------------------------------------------------
// Hub
// ---------------------------------------------------------------------------
void HubCore::Keep(bool Kept, UINT32 Register) {
  // Set returns false only for a new register in a full space, so a dropped register is reported
  // here.
  if (!Kept) {
    Host->Report(BusNumber, HubFault::StorageFull, Register, 0);
  }
}

void HubCore::SetPowerOn(UINT32 Register, UINT32 Value) {
  // A full PowerOn space is reported, yet the current value is still applied.
  Keep(PowerOn.Set(Register, Value), Register);
  PokeSysReg(Register, Value);
}

UINT32 HubCore::PeekSysReg(UINT32 Register) const {
  if (QeltCore::Owns(Register)) {
    return Controller.PeekRegister(Register);
  }
  return Regs.Get(Register);
}

void HubCore::PokeSysReg(UINT32 Register, UINT32 Value) {
  if (QeltCore::Owns(Register)) {
    Controller.PokeRegister(Register, Value);
  } else {
    Keep(Regs.Set(Register, Value), Register);
  }
}

// Rebuilding Regs from PowerOn also drops any lock bits set since power-on.
void HubCore::Reset() {
  IndexReg = 0;
  Regs.Clear();
  for (UINT32 Index = 0; Index < PowerOn.Count(); Index++) {
    const auto &Entry = PowerOn.At(Index);
    if (QeltCore::Owns(Entry.Register)) {
      continue;  // the controller's own power-on state follows
    }
    Regs.Set(Entry.Register, Entry.Value);
  }
  CfgSpace.Clear();
  // The controller is reset before its power-on values are poked; the other order would let Reset
  // wipe them.
  Controller.Reset();
  for (UINT32 Index = 0; Index < PowerOn.Count(); Index++) {
    const auto &Entry = PowerOn.At(Index);
    if (QeltCore::Owns(Entry.Register)) {
      Controller.PokeRegister(Entry.Register, Entry.Value);
    }
  }
}

// Unlike PeekSysReg, this goes through Controller.Read, so it can consume not-ready or busy reads
// and complete a message.
UINT32 HubCore::SysRegRead() { return QeltCore::Owns(IndexReg) ? Controller.Read(IndexReg) : Regs.Get(IndexReg); }

void HubCore::SysRegWrite(UINT32 Value) {
  Host->Log(HubEvent::SysRegWrite, 4, HubRegister(BusNumber, IndexReg), Value);
  if (QeltCore::Owns(IndexReg)) {
    Controller.Write(IndexReg, Value);
    return;
  }
  // The hardware-init lock bit stays set until the next power-on.
  if (IsLockRegister(IndexReg)) {
    // Bit 0 keeps a stored 1 while the other bits take the new value: stored 0x1, write 0x0 keeps
    // 0x1.
    Value |= Regs.Get(IndexReg) & 1;
  }
  Keep(Regs.Set(IndexReg, Value), IndexReg);
}

UINT32 HubCore::CfgRead(UINT32 Register, UINT8 Width) {
  const UINT32 Dword = Register & ~3U;
  // Register 0x0A gives dword 0x08 and lane 2.
  const UINT32 Lane = Register & 3;
  const UINT64 Address = PciAddress(0, BusNumber, 0, 0, Register);
  if (Dword == HubIndexRegister) {
    const UINT32 Value = Extract(IndexReg, Lane, Width);
    Host->Log(HubEvent::CfgRead, Width, Address, Value);
    return Value;
  }
  if (Dword == HubDataRegister) {
    // The data access is reported first, then the system register it reached.
    const UINT32 Full = SysRegRead();
    const UINT32 Value = Extract(Full, Lane, Width);
    Host->Log(HubEvent::CfgRead, Width, Address, Value);
    Host->Log(HubEvent::SysRegRead, 4, HubRegister(BusNumber, IndexReg), Full);
    return Value;
  }
  const UINT32 Value = Extract(CfgSpace.Get(Dword), Lane, Width);
  Host->Log(HubEvent::CfgRead, Width, Address, Value);
  return Value;
}

void HubCore::CfgWrite(UINT32 Register, UINT8 Width, UINT32 Value) {
  const UINT32 Dword = Register & ~3U;
  const UINT32 Lane = Register & 3;
  Host->Log(HubEvent::CfgWrite, Width, PciAddress(0, BusNumber, 0, 0, Register), Value);
  if (Dword == HubIndexRegister) {
    IndexReg = Merge(IndexReg, Lane, Width, Value);
  } else if (Dword == HubDataRegister) {
    // A narrow data write merges into the current value read by peek (no state change) and then
    // writes the full dword, so a byte write to the message register still records a whole
    // command.
    SysRegWrite(Width == 4 ? Value : Merge(PeekSysReg(IndexReg), Lane, Width, Value));
  } else {
    // Other configuration registers are kept per dword; each new dword takes one of CfgCapacity
    // entries.
    Keep(CfgSpace.Set(Dword, Merge(CfgSpace.Get(Dword), Lane, Width, Value)), Dword);
  }
}

// ---------------------------------------------------------------------------
// Configuration window
// ---------------------------------------------------------------------------
bool HubWindow::Attach(HubCore &H) {
  // Attaching the hub already on the bus again is not a fault; any other hub there is replaced and
  // reported.
  const bool Free = Hubs[H.Bus()] == nullptr || Hubs[H.Bus()] == &H;
  if (!Free) {
    Host->Report(H.Bus(), HubFault::TwoHubsOnBus, H.Bus(), 0);
  }
  Hubs[H.Bus()] = &H;
  return Free;
}

HubCore *HubWindow::Decode(UINT64 Offset) const {
  if (Offset >= ConfigWindowLimit) {
    return nullptr;
  }
  const UINT32 Address = static_cast<UINT32>(Offset);
  // Only device 0, function 0 of a bus decodes to its hub; every other function reads as absent.
  if (PciAddressDevice(Address) != 0 || PciAddressFunction(Address) != 0) {
    return nullptr;
  }
  return Hubs[PciAddressBus(Address)];
}

bool HubWindow::Check(UINT64 Offset, UINT8 Width, bool Write) {
  // Natural alignment: offset 0x1002 with width 4 is refused, width 2 accepted.
  if ((Width == 1 || Width == 2 || Width == 4) && Offset % Width == 0 && Offset < ConfigWindowLimit) {
    return true;
  }
  // Extra packs the width with bit 8 for writes: a refused 3-byte write reports 0x103.
  Host->Report(0, HubFault::BadWidth, Offset, Width | (Write ? 0x100U : 0U));
  return false;
}

UINT32 HubWindow::Read(UINT64 Offset, UINT8 Width) {
  if (!Check(Offset, Width, false)) {
    // A refused read returns 32 one bits whatever the width, unlike the no-device case below.
    return 0xFFFFFFFFU;
  }
  if (HubCore *H = Decode(Offset)) {
    return H->CfgRead(PciAddressRegister(static_cast<UINT32>(Offset)), Width);
  }
  // No device: all ones of the width.
  const UINT32 Value = AllOnes(Width);
  Host->Log(HubEvent::CfgRead, Width, Offset, Value);
  return Value;
}

void HubWindow::Write(UINT64 Offset, UINT8 Width, UINT32 Value) {
  if (!Check(Offset, Width, true)) {
    return;
  }
  if (HubCore *H = Decode(Offset)) {
    H->CfgWrite(PciAddressRegister(static_cast<UINT32>(Offset)), Width, Value);
    return;
  }
  // A write no hub claims is logged with its window offset and otherwise dropped.
  Host->Log(HubEvent::CfgWrite, Width, Offset, Value);
}

}  // namespace hubcore
