// The host side of the configuration window, the hubs and the Qelt
// controller: log entries, stops, handlers, history and violation texts.
#include "sim/Hub.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "driver/Driver.h"

namespace sim {

namespace {

// Formats up to three values into a 160-byte buffer, so longer text is cut short by snprintf.
// Every argument arrives as a uint64_t, including a uint8_t bus, so each conversion in the format
// strings must use the 64-bit PRI macros.
std::string Format(const char *Fmt, uint64_t A, uint64_t B = 0, uint64_t C = 0) {
  char Text[160];
  std::snprintf(Text, sizeof Text, Fmt, A, B, C);
  return Text;
}

// Copies exactly QeltWords (six) words, so From must point at six readable words.
QeltWordArray Words(const uint32_t *From) {
  QeltWordArray To{};
  std::copy(From, From + QeltWords, To.begin());
  return To;
}

// Fills the core's reply from a host reply; To->Words must have room for six words.
void Store(const QeltReply &From, hubcore::QeltReply *To) {
  To->Status = From.Status;
  std::copy(From.Words.begin(), From.Words.end(), To->Words);
}

}  // namespace

// Bus is padded to two hex digits and the register to eight. For example, key 0x0500000010 gives
// "bus 0x05 reg 0x00000010".
std::string HubRegisterName(uint64_t Key) {
  return Format("bus 0x%02" PRIX64 " reg 0x%08" PRIX64, HubRegisterBus(Key), HubRegisterAddress(Key));
}

// ---------------------------------------------------------------------------
// Qelt controller
// ---------------------------------------------------------------------------
QeltController::QeltController(Machine &M, uint8_t Bus, hubcore::QeltCore &Core) : Mach(M), Bus(Bus), Core(Core) {}

// Erasing the entry rather than storing an empty function makes HandlerAnswer report "no handler"
// for that id.
void QeltController::SetHandler(uint32_t MessageId, QeltHandler Handler) {
  if (Handler) {
    Handlers[MessageId] = std::move(Handler);
  } else {
    Handlers.erase(MessageId);
  }
}

void QeltController::SetUnknownHandler(QeltHandler Handler) { Unknown = std::move(Handler); }

// Asks the core for its answer and converts the core's status and raw words into the host
// QeltReply.
QeltReply QeltController::Answer(uint32_t MessageId, const QeltWordArray &Arguments) const {
  const hubcore::QeltReply Given = Core.Answer(MessageId, Arguments.data());
  QeltReply Reply;
  Reply.Status = Given.Status;
  Reply.Words = Words(Given.Words);
  return Reply;
}

// Returns false when no handler is registered for the id, leaving Reply untouched. Otherwise the
// handler's reply is stored into Reply.
bool QeltController::HandlerAnswer(uint32_t MessageId, const uint32_t *Arguments, hubcore::QeltReply *Reply) const {
  const auto Found = Handlers.find(MessageId);
  if (Found == Handlers.end()) {
    return false;
  }
  Store(Found->second(MessageId, Words(Arguments)), Reply);
  return true;
}

// Returns false while no unknown handler is set; otherwise the unknown handler answers every id
// that reaches here.
bool QeltController::UnknownAnswer(uint32_t MessageId, const uint32_t *Arguments, hubcore::QeltReply *Reply) const {
  if (!Unknown) {
    return false;
  }
  Store(Unknown(MessageId, Words(Arguments)), Reply);
  return true;
}

// The entry starts with Answer 0 and a zero Response; Answered completes it later.
void QeltController::Taken(uint32_t MessageId, uint32_t Command, const uint32_t *Arguments) {
  History.push_back(Message{MessageId, Command, Words(Arguments), 0, {}});
}

// Completes the newest entry only. If ClearMessages emptied the history after the doorbell, the
// answer is dropped.
void QeltController::Answered(uint32_t Answer, const uint32_t *Response) {
  if (!History.empty()) {
    History.back().Answer = Answer;
    History.back().Response = Words(Response);
  }
}

// The two silent-controller faults stop the machine only while it is running. The stop text lives
// in a member so it outlives this call. Doorbell-without-command is only recorded, and any other
// fault is ignored here.
void QeltController::Fault(hubcore::HubFault What, uint64_t Value) {
  switch (What) {
    case hubcore::HubFault::NeverAnswered:
      if (Mach.Running()) {
        StopText = Format("controller never answered: bus 0x%02" PRIX64 ", message 0x%" PRIX64, Bus, Value);
        Mach.Stop(StopReason::Device, StopText.c_str());
      }
      return;
    case hubcore::HubFault::NeverReady:
      if (Mach.Running()) {
        StopText = Format("controller never answered: bus 0x%02" PRIX64
                          ", ready bit never set (message register 0x%08" PRIX64 ")",
                          Bus, Value);
        Mach.Stop(StopReason::Device, StopText.c_str());
      }
      return;
    case hubcore::HubFault::DoorbellWithoutCommand:
      Problems.push_back(Format("bus 0x%02" PRIX64 ": doorbell rung without a command", Bus));
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Hub
// ---------------------------------------------------------------------------
Hub::Hub(Machine &M, uint8_t Bus) : Mach(M), Core(Bus, *this), Controller(M, Bus, Core.Qelt()) {}

// Mailbox entries are read with PeekRegister, so listing them counts no reads. They are written
// after the system registers and win on a shared key. The six argument words sit 4 bytes apart:
// QeltArgReg, QeltArgReg+4, up to QeltArgReg+20.
std::map<uint64_t, uint32_t> Hub::Registers() const {
  std::map<uint64_t, uint32_t> All;
  const auto &Regs = Core.SysRegs();
  for (uint32_t Index = 0; Index < Regs.Count(); Index++) {
    All[HubRegister(Bus(), Regs.At(Index).Register)] = Regs.At(Index).Value;
  }
  All[HubRegister(Bus(), QeltMessageReg)] = Controller.PeekRegister(QeltMessageReg);
  All[HubRegister(Bus(), QeltDoorbellReg)] = Controller.PeekRegister(QeltDoorbellReg);
  for (uint32_t Word = 0; Word < QeltWords; Word++) {
    All[HubRegister(Bus(), QeltArgReg + 4 * Word)] = Controller.PeekRegister(QeltArgReg + 4 * Word);
  }
  return All;
}

// Controller violations come first, followed by the hub's own.
std::vector<std::string> Hub::Violations() const {
  std::vector<std::string> All = Controller.Violations();
  All.insert(All.end(), Problems.begin(), Problems.end());
  return All;
}

// The event's numeric value indexes Kinds, so HubEvent must number CfgRead, CfgWrite, SysRegRead
// and SysRegWrite as 0 to 3 in that order.
void Hub::Log(hubcore::HubEvent Kind, UINT8 Width, UINT64 Address, UINT32 Value) {
  static constexpr AccessKind Kinds[] = {AccessKind::CfgRead, AccessKind::CfgWrite, AccessKind::SysRegRead,
                                         AccessKind::SysRegWrite};
  Mach.Append(Access{Kinds[static_cast<unsigned>(Kind)], Width, Address, Value});
}

// The bus argument is unused because each hub owns exactly one controller.
bool Hub::Answer(UINT8, UINT32 MessageId, const UINT32 *Arguments, hubcore::QeltReply *Reply) {
  return Controller.HandlerAnswer(MessageId, Arguments, Reply);
}

bool Hub::AnswerUnknown(UINT8, UINT32 MessageId, const UINT32 *Arguments, hubcore::QeltReply *Reply) {
  return Controller.UnknownAnswer(MessageId, Arguments, Reply);
}

void Hub::Doorbell(UINT8, UINT32 MessageId, UINT32 Command, const UINT32 *Arguments) {
  Controller.Taken(MessageId, Command, Arguments);
}

void Hub::Answered(UINT8, UINT32 Answer, const UINT32 *Response) { Controller.Answered(Answer, Response); }

// Storage-full faults are recorded on the hub; all other faults go to the controller.
void Hub::Report(UINT8, hubcore::HubFault What, UINT64 Value, UINT64) {
  if (What == hubcore::HubFault::StorageFull) {
    Problems.push_back(
        Format("bus 0x%02" PRIX64 ": register space full, register 0x%08" PRIX64 " dropped", Bus(), Value));
    return;
  }
  Controller.Fault(What, Value);
}

// ---------------------------------------------------------------------------
// Configuration window
// ---------------------------------------------------------------------------
ConfigWindow::~ConfigWindow() {
  // Unmaps only what Install mapped.
  if (Mapped) {
    Mach.Unmap(ConfigWindowBase);
  }
}

void ConfigWindow::Install() {
  // Calling Install more than once maps the window only once.
  if (!Mapped) {
    Mach.Map(ConfigWindowBase, ConfigWindowLimit, *this, false);
    Mapped = true;
  }
}

void ConfigWindow::Attach(Hub &H) { Core.Attach(H.CoreHub()); }

// Any event other than CfgWrite is logged as CfgRead.
void ConfigWindow::Log(hubcore::HubEvent Kind, UINT8 Width, UINT64 Address, UINT32 Value) {
  Mach.Append(
      Access{Kind == hubcore::HubEvent::CfgWrite ? AccessKind::CfgWrite : AccessKind::CfgRead, Width, Address, Value});
}

void ConfigWindow::Report(UINT8, hubcore::HubFault What, UINT64 Value, UINT64 Extra) {
  if (What == hubcore::HubFault::TwoHubsOnBus) {
    Problems.push_back(Format("two hubs attached on bus 0x%02" PRIX64, Value));
  } else if (What == hubcore::HubFault::BadWidth) {
    // Extra carries the direction in bit 8 and the width in bits 7:0. For example, Extra 0x103
    // with Value 0xE0000001 reads "configuration write of 3 bytes at 0xE0000001 refused". Other
    // window faults are not recorded.
    Problems.push_back(std::string("configuration ") + ((Extra & 0x100) != 0 ? "write" : "read") +
                       Format(" of %" PRIu64 " bytes at 0x%08" PRIX64 " refused", Extra & 0xFF, Value));
  }
}

}  // namespace sim
