// Scenario loading: JSON to Scenario, every value checked, the first fault
// reported with its JSON path.
#include "sim/Scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace sim {
namespace {

using Json = nlohmann::json;

// A validation failure: the JSON path of the offending value, such as
// "$.platform.instances[2].bus", and the reason. Node::Fail throws it, and ParseScenario catches
// it and turns it into the load error.
struct Fault {
  std::string Path;
  std::string Reason;
};

// Formats Value as uppercase hexadecimal with a "0x" prefix, for range messages. 24 bytes hold the
// prefix, at most 16 digits and the terminator.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Names a JSON value's kind for "must be X, not Y" messages. Signed and unsigned integers both
// read "an integer", so the user never sees the library's split between them.
const char *TypeName(const Json &J) {
  switch (J.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a fraction";
    case Json::value_t::null:
      return "null";
    default:
      return "something else";
  }
}

// A number written as text: "0x1F" (hexadecimal) or "31" (decimal), any
// number of digits.
enum class TextNumber : uint8_t { Value, NotNumber, TooLarge };
// What NumberText found: a number, not a number, or a number too large for 64 bits. Value is
// meaningful only when Form is Value.
struct NumberRead {
  TextNumber Form = TextNumber::NotNumber;
  uint64_t Value = 0;
};

// Reads Text as hexadecimal when it starts with 0x or 0X and has a character after the prefix;
// otherwise it reads Text as decimal. No sign, spaces or separators are allowed, so "-1", " 42"
// and "1_000" are NotNumber. "0x" alone is read as decimal and fails on the 'x'.
NumberRead NumberText(const std::string &Text) {
  const bool IsHex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const size_t Start = IsHex ? 2 : 0;
  const uint64_t Base = IsHex ? 16 : 10;
  // Only the empty string has no digits to read here, because a hex prefix counts only with a
  // third character after it.
  if (Text.size() == Start) {
    return {};
  }
  uint64_t Value = 0;
  bool Over = false;
  for (size_t I = Start; I < Text.size(); I++) {
    const char C = Text[I];
    uint64_t Digit;
    if (C >= '0' && C <= '9') {
      Digit = static_cast<uint64_t>(C - '0');
    } else if (IsHex && C >= 'a' && C <= 'f') {
      Digit = static_cast<uint64_t>(C - 'a' + 10);
    } else if (IsHex && C >= 'A' && C <= 'F') {
      Digit = static_cast<uint64_t>(C - 'A' + 10);
    } else {
      return {};
    }
    // Tests for overflow before multiplying: Value * Base + Digit fits in 64 bits exactly when
    // Value <= (UINT64_MAX - Digit) / Base. For "18446744073709551616", at the last digit Value is
    // 1844674407370955161, which exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160, so Over is
    // set.
    if (Value > (UINT64_MAX - Digit) / Base) {
      // The loop goes on after an overflow, so a later non-digit still makes the text NotNumber
      // rather than TooLarge.
      Over = true;
    } else {
      Value = Value * Base + Digit;
    }
  }
  return Over ? NumberRead{TextNumber::TooLarge, 0} : NumberRead{TextNumber::Value, Value};
}

// Bytes a one-line message can carry as they are; others as \xNN.
std::string Printable(const std::string &Text) {
  // Printable ASCII from 0x20 to 0x7E passes through unchanged. Every other byte, each byte of a
  // UTF-8 sequence included, becomes \xNN. The result is therefore unequal to its input exactly
  // when the input has such a byte, which ReadPlatform uses as a test.
  std::string Out;
  for (const char C : Text) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte >= 0x20 && Byte < 0x7F) {
      Out += C;
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", Byte);
      Out += Escape;
    }
  }
  return Out;
}

// The document as written: numbers too large for a 64-bit integer, or
// written with a fraction or an exponent, are kept as floating point by the
// JSON library; their text is kept here, by JSON path, so that messages show
// them as the user wrote them.
thread_local const std::map<std::string, std::string> *gNumberTexts = nullptr;

// Builds the document from the JSON library's events. It refuses a key that
// an object already has (the library would keep the last silently), and a
// document nested deeper than any scenario is (a scenario is at most seven
// levels deep), so that no input costs more than its size.
class DocumentBuilder {
 public:
  // Open enforces this limit: the container stack never holds more than this many, so a deeply
  // nested document stops at the first container past the limit instead of being built.
  static constexpr size_t MaxDepth = 32;
  // Floating-point numbers whose text is kept; messages show later ones as
  // the library prints them.
  static constexpr size_t MaxNumberTexts = 64;

  // The document built so far. It is complete only when sax_parse returned true and nothing was
  // refused.
  Json Root;
  // Maps a JSON path such as "$.platform.msrs.0x10" to the number text as written, for
  // floating-point numbers only. ParseScenario exposes it through gNumberTexts while ReadScenario
  // runs.
  std::map<std::string, std::string> NumberTexts;
  // Set when key() or Open() stops the parse. ParseScenario checks it before the parse result,
  // because the stop also makes sax_parse return false.
  std::optional<Fault> Refused;
  // The library's message for a syntax error, or for an exception thrown during the parse.
  // ParseScenario strips its bracketed prefix.
  std::string SyntaxError;

  // These are the callbacks nlohmann::json::sax_parse makes, one per event. Returning true
  // continues the parse and returning false ends it. Scalars go straight into the open container
  // through Put.
  bool null() { return Put(nullptr); }
  bool boolean(bool Value) { return Put(Value); }
  bool number_integer(Json::number_integer_t Value) { return Put(Value); }
  bool number_unsigned(Json::number_unsigned_t Value) { return Put(Value); }
  // The text is keyed by the path this value is about to take, so NextSegment must be read before
  // Put makes an array one element longer. Only the first MaxNumberTexts are kept.
  bool number_float(Json::number_float_t Value, const std::string &Text) {
    if (NumberTexts.size() < MaxNumberTexts) {
      NumberTexts[Path(NextSegment())] = Text;
    }
    return Put(Value);
  }
  bool string(std::string &Value) { return Put(Value); }
  bool binary(Json::binary_t &Value) { return Put(Value); }
  // A container is placed in its parent first and then filled, so values inside it land through
  // the pointer pushed by Open.
  bool start_object(std::size_t) { return Open(Json::object()); }
  // The object being filled already holds each earlier key, so contains() finds a repeat. For
  // {"x":1,"x":2} the parse stops at the second "x" with path "$.x".
  bool key(std::string &Key) {
    if (Containers.back()->contains(Key)) {
      Refused = Fault{Path("." + Key), "duplicate key: the object has \"" + Key + "\" already"};
      return false;
    }
    PendingKey = Key;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  // The library calls this on a syntax error. Returning false ends the parse with sax_parse
  // returning false.
  template <typename Exception>
  bool parse_error(std::size_t, const std::string &, const Exception &E) {
    SyntaxError = E.what();
    return false;
  }

 private:
  // ".key" or "[3]": where the next value goes in the open container.
  std::string NextSegment() const {
    // The root value has no segment, so its path is plain "$".
    if (Containers.empty()) {
      return "";
    }
    // In an object, the pending key names the slot. In an array, the slot is the current size,
    // e.g. "[2]" for the third element.
    return Containers.back()->is_object() ? "." + PendingKey : "[" + std::to_string(Containers.back()->size()) + "]";
  }
  // Joins "$", the segment of every open container and Last. For example "$" + ".steps" + "[4]" +
  // ".args" gives "$.steps[4].args".
  std::string Path(const std::string &Last) const {
    std::string Out = "$";
    for (const std::string &Segment : Segments) {
      Out += Segment;
    }
    return Out + Last;
  }
  // Places a value in the open container (or as the root) and returns it.
  Json *Place(Json Value) {
    // With no container open, the value is the root: either a lone scalar or the outermost object
    // or array.
    if (Containers.empty()) {
      Root = std::move(Value);
      return &Root;
    }
    Json &Container = *Containers.back();
    if (Container.is_object()) {
      // operator[] creates the member and returns a reference inside the object. key() has already
      // refused duplicates, so nothing is overwritten.
      return &(Container[PendingKey] = std::move(Value));
    }
    // Array elements are appended, and back() is the element just added.
    Container.push_back(std::move(Value));
    return &Container.back();
  }
  bool Put(Json Value) {
    Place(std::move(Value));
    return true;
  }
  // The segment is taken before Place, because placing into an array changes the size that
  // NextSegment reads.
  bool Open(Json Empty) {
    std::string Segment = NextSegment();
    if (Containers.size() == MaxDepth) {
      Refused = Fault{Path(Segment), "nested deeper than " + std::to_string(MaxDepth) + " levels"};
      return false;
    }
    // The pointer Place returns is where this container lives inside its parent. Later values go
    // into it until the matching Close.
    Containers.push_back(Place(std::move(Empty)));
    Segments.push_back(std::move(Segment));
    return true;
  }
  // Pops the innermost container and its segment together, so both stacks keep the same length.
  bool Close() {
    Containers.pop_back();
    Segments.pop_back();
    return true;
  }

  // The containers being filled, innermost last, and the path segment of
  // each below the root. A child is only ever added to the innermost one,
  // so the pointers stay valid.
  std::vector<Json *> Containers;
  // Runs parallel to Containers: one path segment per open container, with the root's segment
  // empty.
  std::vector<std::string> Segments;
  // The key most recently read. The next value placed into an object goes under it.
  std::string PendingKey;
};

// A JSON value and the path that leads to it.
class Node {
 public:
  // Keeps a reference to Value, so a Node must not outlive the document it points into. Copies of
  // a Node share the same value.
  Node(const Json &Value, std::string Path) : J(Value), P(std::move(Path)) {}

  const std::string &Path() const { return P; }
  const Json &Raw() const { return J; }
  // Every validation failure ends here. The thrown Fault unwinds out of ReadScenario to
  // ParseScenario.
  [[noreturn]] void Fail(const std::string &Reason) const { throw Fault{P, Reason}; }

  // An object whose keys all belong to Allowed.
  const Node &Object(std::initializer_list<const char *> Allowed) const {
    if (!J.is_object()) {
      Fail("must be an object, not " + std::string(TypeName(J)));
    }
    // nlohmann::json's default object type keeps keys sorted, so when several keys are unknown,
    // the alphabetically first is reported.
    for (const auto &Item : J.items()) {
      bool Known = false;
      for (const char *Key : Allowed) {
        Known = Known || Item.key() == Key;
      }
      if (!Known) {
        std::string List;
        for (const char *Key : Allowed) {
          List += List.empty() ? "" : ", ";
          List += Key;
        }
        // Reports at the unknown member's own path and lists every allowed key in the order given.
        Node(Item.value(), P + "." + Item.key()).Fail("unknown key (expected one of: " + List + ")");
      }
    }
    return *this;
  }
  bool Has(const char *Key) const { return J.contains(Key); }
  // json::at throws when Key is missing, so callers test Has first.
  Node At(const char *Key) const { return Node(J.at(Key), P + "." + Key); }

  // The element count is checked against Min and Max before any element Node is built. Each
  // element's path gets "[I]" appended.
  std::vector<Node> Array(size_t Min, size_t Max) const {
    if (!J.is_array()) {
      Fail("must be an array, not " + std::string(TypeName(J)));
    }
    if (J.size() < Min || J.size() > Max) {
      Fail("must hold " +
           (Min == Max ? "exactly " + std::to_string(Min) : std::to_string(Min) + " to " + std::to_string(Max)) +
           " elements, not " + std::to_string(J.size()));
    }
    std::vector<Node> Elements;
    for (size_t I = 0; I < J.size(); I++) {
      Elements.emplace_back(J[I], P + "[" + std::to_string(I) + "]");
    }
    return Elements;
  }

  // The value as the user wrote it, for messages.
  std::string Written() const {
    // Strings are shown bare. A float whose text DocumentBuilder kept is shown as written ("1.50"
    // stays "1.50" rather than "1.5"). Anything else falls back to the library's dump.
    if (J.is_string()) {
      return J.get<std::string>();
    }
    if (J.is_number_float() && gNumberTexts != nullptr) {
      const auto Text = gNumberTexts->find(P);
      if (Text != gNumberTexts->end()) {
        return Text->second;
      }
    }
    return J.dump();
  }

  // An unsigned integer, as a JSON number or a "0x.." / decimal string, at
  // most Max. A JSON number with a zero fraction (2.0, 1e3) is the integer it
  // equals, as JSON Schema counts it.
  uint64_t Uint(uint64_t Max) const {
    // Each accepted form, whether unsigned, signed, float or numeric string, turns into Value. One
    // check against Max then serves all of them.
    uint64_t Value = 0;
    const std::string OutOfRange = " out of range (at most " + Hex(Max) + ")";
    if (J.is_number_unsigned()) {
      Value = J.get<uint64_t>();
    } else if (J.is_number_integer()) {
      if (J.get<int64_t>() < 0) {
        Fail("must not be negative");
      }
      Value = static_cast<uint64_t>(J.get<int64_t>());
    } else if (J.is_number_float()) {
      const double D = J.get<double>();
      if (D < 0) {
        Fail("must not be negative");
      }
      // Refuses a fraction: 2.5 fails here, while 2.0 and 1e3 pass as 2 and 1000.
      if (std::trunc(D) != D) {
        Fail("must be a whole number, not " + Written());
      }
      // This constant is 2^64 as a double, and no double at or above it converts to uint64_t.
      // 1.8446744073709552e19 equals 2^64 and is refused.
      if (D >= 18446744073709551616.0) {
        Fail("value " + Written() + OutOfRange);
      }
      Value = static_cast<uint64_t>(D);
    } else if (J.is_string()) {
      // NumberText reads "0x2A" and "42" alike as 42.
      const NumberRead Read = NumberText(J.get<std::string>());
      if (Read.Form == TextNumber::NotNumber) {
        Fail("\"" + J.get<std::string>() + "\" is not a number (write 42 or \"0x2A\")");
      }
      if (Read.Form == TextNumber::TooLarge) {
        Fail("value " + Written() + OutOfRange);
      }
      Value = Read.Value;
    } else {
      Fail("must be an unsigned integer, not " + std::string(TypeName(J)));
    }
    // For example, "0x100" with Max 0xFF fails with "value 0x100 out of range (at most 0xFF)".
    if (Value > Max) {
      Fail("value " + Written() + OutOfRange);
    }
    return Value;
  }
  // The upper bound is checked first, inside Uint(Max), and the lower bound after it.
  uint64_t Uint(uint64_t Min, uint64_t Max) const {
    const uint64_t Value = Uint(Max);
    if (Value < Min) {
      Fail("value " + Written() + " out of range (at least " + Hex(Min) + ")");
    }
    return Value;
  }
  bool Bool() const {
    if (!J.is_boolean()) {
      Fail("must be true or false, not " + std::string(TypeName(J)));
    }
    return J.get<bool>();
  }
  std::string String() const {
    if (!J.is_string()) {
      Fail("must be a string, not " + std::string(TypeName(J)));
    }
    return J.get<std::string>();
  }

 private:
  const Json &J;
  std::string P;
};

// Wraps each member of an object as a Node carrying its path, in the map's sorted key order. A
// non-object fails.
std::map<std::string, Node> Members(const Node &N) {
  std::map<std::string, Node> Out;
  if (!N.Raw().is_object()) {
    N.Fail("must be an object, not " + std::string(TypeName(N.Raw())));
  }
  for (const auto &Item : N.Raw().items()) {
    Out.emplace(Item.key(), Node(Item.value(), N.Path() + "." + Item.key()));
  }
  return Out;
}

// The members of an object whose keys are numbers ("0x101311AC" or "850"),
// each at most Max. Two keys that name one number ("16" and "0x10") are
// refused: one of them would be dropped without a word.
struct NumberedMember {
  uint64_t Number;
  std::string Key;  // as written
  Node Value;
};

// Seen maps each number to the first key that named it. Members iterates keys in string order, so
// "0x10" is seen before "16", and the failure for "16" reads: key "16" names 0x10, as "0x10" does.
std::vector<NumberedMember> NumberedMembers(const Node &N, uint64_t Max) {
  std::vector<NumberedMember> Out;
  std::map<uint64_t, std::string> Seen;
  for (const auto &[Key, Value] : Members(N)) {
    const NumberRead Read = NumberText(Key);
    if (Read.Form == TextNumber::NotNumber) {
      Value.Fail("key \"" + Key + "\" is not a number (write \"42\" or \"0x2A\")");
    }
    if (Read.Form == TextNumber::TooLarge || Read.Value > Max) {
      Value.Fail("key \"" + Key + "\" out of range (at most " + Hex(Max) + ")");
    }
    const auto [Where, Fresh] = Seen.emplace(Read.Value, Key);
    if (!Fresh) {
      Value.Fail("key \"" + Key + "\" names " + Hex(Read.Value) + ", as \"" + Where->second + "\" does");
    }
    // Out keeps the sorted key order. Each Node refers into the document, not into the temporary
    // map.
    Out.push_back({Read.Value, Key, Value});
  }
  return Out;
}

// The six 32-bit words of a mailbox message: all six are written, for the
// arguments as for a response.
std::array<uint32_t, 6> SixWords(const Node &N) {
  // Array(6, 6) requires exactly six elements. Each word is at most 0xFFFFFFFF, so the cast keeps
  // its value.
  std::array<uint32_t, 6> Words{};
  const auto Elements = N.Array(6, 6);
  for (size_t I = 0; I < 6; I++) {
    Words[I] = static_cast<uint32_t>(Elements[I].Uint(0xFFFFFFFF));
  }
  return Words;
}

// A missing key leaves that field of the ScenarioHandler at its default. "response" is either the
// string "echo", which clears Response, or six words.
ScenarioHandler ReadHandler(const Node &N) {
  N.Object({"status", "response"});
  ScenarioHandler H;
  if (N.Has("status")) {
    H.Status = static_cast<uint8_t>(N.At("status").Uint(0xFF));
  }
  if (N.Has("response")) {
    const Node R = N.At("response");
    if (R.Raw().is_string() && R.Raw().get<std::string>() == "echo") {
      H.Response.reset();
    } else {
      // Any string other than "echo" gets a message naming both accepted forms, not the bare "must
      // be an array" that SixWords would give.
      if (R.Raw().is_string()) {
        R.Fail("must be \"echo\" or an array of 6 words");
      }
      H.Response = SixWords(R);
    }
  }
  return H;
}

// Both "id" and "bus" are required, and the other address fields default to 0. The per-field
// maxima keep the packed fields from overlapping.
ScenarioInstance ReadInstance(const Node &N) {
  N.Object({"id", "segment", "bus", "device", "function", "register", "power_on"});
  // When both are missing, the message names "id".
  if (!N.Has("id") || !N.Has("bus")) {
    N.Fail(std::string("needs \"") + (N.Has("id") ? "bus" : "id") + "\"");
  }
  ScenarioInstance I;
  I.Id = static_cast<uint8_t>(N.At("id").Uint(0xFF));
  const uint64_t Segment = N.Has("segment") ? N.At("segment").Uint(0xF) : 0;
  const uint64_t Bus = N.At("bus").Uint(0xFF);
  const uint64_t Device = N.Has("device") ? N.At("device").Uint(0x1F) : 0;
  const uint64_t Function = N.Has("function") ? N.At("function").Uint(0x7) : 0;
  const uint64_t Register = N.Has("register") ? N.At("register").Uint(0xFFF) : 0;
  // Packs segment into bits 28-31, bus into 20-27, device into 15-19, function into 12-14 and
  // register into 0-11. For bus 0x20, device 1 and the rest 0, the address is (0x20 << 20) | (1 <<
  // 15) = 0x02008000.
  I.PciAddress = static_cast<uint32_t>((Segment << 28) | (Bus << 20) | (Device << 15) | (Function << 12) | Register);
  if (N.Has("power_on")) {
    const Node Regs = N.At("power_on");
    // Register offsets map to their power-on values. Keys and values are both limited to 32 bits.
    for (const auto &M : NumberedMembers(Regs, 0xFFFFFFFF)) {
      I.PowerOn[static_cast<uint32_t>(M.Number)] = static_cast<uint32_t>(M.Value.Uint(0xFFFFFFFF));
    }
  }
  return I;
}

// Fills C in place, so any field the scenario omits keeps what C already held. Latency is capped
// at 10000.
void ReadController(const Node &N, ScenarioController &C) {
  N.Object({"latency", "default", "messages", "silent_after_reset", "never_answers"});
  if (N.Has("latency")) {
    C.Latency = static_cast<uint32_t>(N.At("latency").Uint(10000));
  }
  if (N.Has("default")) {
    C.Default = ReadHandler(N.At("default"));
  }
  if (N.Has("messages")) {
    const Node Messages = N.At("messages");
    for (const auto &M : NumberedMembers(Messages, 0xFFFFFFFF)) {
      C.Messages[static_cast<uint32_t>(M.Number)] = ReadHandler(M.Value);
    }
  }
  if (N.Has("silent_after_reset")) {
    C.SilentAfterReset = N.At("silent_after_reset").Bool();
  }
  if (N.Has("never_answers")) {
    C.NeverAnswers = N.At("never_answers").Bool();
  }
}

// Only tokens in ScenarioPcdTokens may be set, each bounded by its listed bit width. Three
// unlisted tokens get their own explanation, and any other unlisted token gets a message listing
// every settable one.
void ReadPcd(const Node &N, Scenario &S) {
  for (const auto &M : NumberedMembers(N, 0xFFFFFFFF)) {
    const auto Token = static_cast<uint32_t>(M.Number);
    const auto Known = ScenarioPcdTokens().find(Token);
    if (Known == ScenarioPcdTokens().end()) {
      const std::string Named = "PCD token " + M.Key;
      if (Token == 1345 || Token == 1346) {
        M.Value.Fail(Named + " is the driver's own: its resume library stores the address of the " +
                     (Token == 1345 ? "shared record" : "table") + " there, starting from 0");
      }
      if (Token == 0x27001) {
        M.Value.Fail(Named +
                     " lies in the driver's own token space and holds the address of the platform's "
                     "communicate buffer: set it with \"comm_buffer\"");
      }
      std::string List;
      for (const auto &[Settable, Bits] : ScenarioPcdTokens()) {
        List += (List.empty() ? "" : ", ") + std::to_string(Settable);
      }
      M.Value.Fail("the driver reads no " + Named + " that a scenario may set (" + List + ")");
    }
    const unsigned Bits = Known->second;
    const Node &Value = M.Value;
    // One-bit tokens accept true/false as well as 0 or 1.
    if (Bits == 1) {
      S.Pcd[Token] = Value.Raw().is_boolean() ? (Value.Bool() ? 1 : 0) : Value.Uint(1);
    } else if (Token == 1347) {
      // The table size: the driver allocates it; keep it to 64 MiB.
      S.Pcd[Token] = Value.Uint(0x4000000);
    } else {
      // For widths below 64 the bound is 2^Bits - 1, e.g. 0xFF for 8 bits. Width 64 is handled
      // apart, because shifting a 64-bit value by 64 is undefined.
      S.Pcd[Token] = Value.Uint(Bits == 64 ? UINT64_MAX : (1ULL << Bits) - 1);
    }
  }
}

// "instances" is required and holds 1 to 16 entries. Every other key is optional and, when
// present, overrides the value S already has.
void ReadPlatform(const Node &N, Scenario &S) {
  N.Object({"instances", "topology_levels", "controller", "pcd", "comm_buffer", "msrs", "heap_hobs", "protocols"});
  if (!N.Has("instances")) {
    N.Fail("needs \"instances\"");
  }
  for (const Node &Element : N.At("instances").Array(1, 16)) {
    S.Instances.push_back(ReadInstance(Element));
  }
  if (N.Has("topology_levels")) {
    S.TopologyLevels = static_cast<uint32_t>(N.At("topology_levels").Uint(8));
  }
  if (N.Has("controller")) {
    ReadController(N.At("controller"), S.Controller);
  }
  if (N.Has("pcd")) {
    ReadPcd(N.At("pcd"), S);
  }
  if (N.Has("comm_buffer")) {
    S.CommBuffer = N.At("comm_buffer").Bool();
  }
  if (N.Has("msrs")) {
    const Node Msrs = N.At("msrs");
    for (const auto &M : NumberedMembers(Msrs, 0xFFFFFFFF)) {
      S.Msrs[static_cast<uint32_t>(M.Number)] = M.Value.Uint(UINT64_MAX);
    }
  }
  if (N.Has("heap_hobs")) {
    for (const Node &Element : N.At("heap_hobs").Array(0, 64)) {
      Element.Object({"signature", "data_size", "pool", "migrate"});
      ScenarioHeapHob H;
      if (Element.Has("signature")) {
        const Node Sig = Element.At("signature");
        // Only a string that NumberText rejects is taken as characters. A numeric string such as
        // "1234" or "0x50414548" goes to Uint as a number instead.
        if (Sig.Raw().is_string() && NumberText(Sig.Raw().get<std::string>()).Form == TextNumber::NotNumber) {
          // Four characters, as they lie in memory: "HEAP".
          const std::string Text = Sig.String();
          // The Printable comparison catches any byte outside 0x20 to 0x7E.
          if (Text.size() != 4 || Printable(Text) != Text) {
            Sig.Fail("must be a number or four printable ASCII characters, not \"" + Printable(Text) + "\"");
          }
          // The first character goes into the lowest byte. In little-endian memory the four bytes
          // then lie in the order written.
          H.Signature = static_cast<uint32_t>(static_cast<uint8_t>(Text[0])) |
                        static_cast<uint32_t>(static_cast<uint8_t>(Text[1])) << 8 |
                        static_cast<uint32_t>(static_cast<uint8_t>(Text[2])) << 16 |
                        static_cast<uint32_t>(static_cast<uint8_t>(Text[3])) << 24;
        } else {
          H.Signature = static_cast<uint32_t>(Sig.Uint(0xFFFFFFFF));
        }
      }
      if (Element.Has("data_size")) {
        // A heap HOB is one HOB: its 16-bit length bounds the data.
        H.DataSize = static_cast<uint32_t>(Element.At("data_size").Uint(0xFFFF - 40));
      }
      if (Element.Has("pool")) {
        H.PoolSelector = static_cast<uint8_t>(Element.At("pool").Uint(0xFF));
      }
      if (Element.Has("migrate")) {
        H.MigrateFlag = static_cast<uint8_t>(Element.At("migrate").Uint(0xFF));
      }
      S.HeapHobs.push_back(H);
    }
  }
  if (N.Has("protocols")) {
    const Node P = N.At("protocols");
    P.Object({"pcd", "pi_pcd", "s3_save_state", "smm_communication", "debug_print", "topology"});
    // Each protocol switch keeps its default unless its key is present.
    auto Flag = [&](const char *Key, bool &Field) {
      if (P.Has(Key)) {
        Field = P.At(Key).Bool();
      }
    };
    Flag("pcd", S.Protocols.Pcd);
    Flag("pi_pcd", S.Protocols.PiPcd);
    Flag("s3_save_state", S.Protocols.S3SaveState);
    Flag("smm_communication", S.Protocols.SmmCommunication);
    Flag("debug_print", S.Protocols.DebugPrint);
    Flag("topology", S.Protocols.Topology);
  }
}

// Reads "step" first. The kind it names then decides which other keys are allowed.
ScenarioStep ReadStep(const Node &N, const Scenario &S) {
  // For a non-object, Object reports the type. For an object without "step", Object reports any
  // unknown key first, and only then does Fail ask for "step".
  if (!N.Raw().is_object() || !N.Has("step")) {
    N.Object({"step"});
    N.Fail("needs \"step\" (request, pci_io, ready_to_lock, ready_to_boot or resume)");
  }
  const std::string Kind = N.At("step").String();
  ScenarioStep Step;
  if (Kind == "request") {
    N.Object({"step", "note", "instance", "message", "args", "image", "repeat"});
    Step.Kind = StepKind::Request;
    if (!N.Has("instance") || !N.Has("message")) {
      N.Fail(std::string("a request needs \"") + (N.Has("instance") ? "message" : "instance") + "\"");
    }
    const Node Instance = N.At("instance");
    Step.Instance = static_cast<uint32_t>(Instance.Uint(0xFFFFFFFF));
    bool Present = false;
    // The instance must match an id in S.Instances, so ReadPlatform must have run before any step
    // is read.
    for (const auto &I : S.Instances) {
      Present = Present || I.Id == Step.Instance;
    }
    if (!Present) {
      Instance.Fail("names instance " + std::to_string(Step.Instance) + ", which the platform does not have");
    }
    Step.Message = static_cast<uint32_t>(N.At("message").Uint(0xFFFFFFFF));
    if (N.Has("args")) {
      Step.Args = SixWords(N.At("args"));  // without them all six are 0
    }
    if (N.Has("image")) {
      const Node Image = N.At("image");
      Step.Image = static_cast<uint32_t>(Image.Uint(0xFFFFFFFF));
      // Image indices count from 0 and must be below S.Images, so "images" must also be read
      // before the steps.
      if (Step.Image >= S.Images) {
        Image.Fail("names image " + std::to_string(Step.Image) + ", but the scenario loads " +
                   std::to_string(S.Images) + " (counted from 0)");
      }
    }
    if (N.Has("repeat")) {
      Step.Repeat = static_cast<uint32_t>(N.At("repeat").Uint(1, 1000000));
    }
  } else if (Kind == "pci_io" || Kind == "ready_to_lock" || Kind == "ready_to_boot" || Kind == "resume") {
    N.Object({"step", "note"});
    // These four kinds carry no arguments, only an optional note.
    Step.Kind = Kind == "pci_io"          ? StepKind::PciIo
                : Kind == "ready_to_lock" ? StepKind::ReadyToLock
                : Kind == "ready_to_boot" ? StepKind::ReadyToBoot
                                          : StepKind::Resume;
  } else {
    N.At("step").Fail("unknown step \"" + Kind + "\" (request, pci_io, ready_to_lock, ready_to_boot or resume)");
  }
  if (N.Has("note")) {
    Step.Note = N.At("note").String();
  }
  return Step;
}

// The order matters. "images" and "platform" are read before "steps", since ReadStep checks
// instance ids and image indices against them.
Scenario ReadScenario(const Json &Document) {
  const Node Root(Document, "$");
  Root.Object({"name", "description", "mode", "images", "platform", "replay", "steps"});
  Scenario S;
  if (!Root.Has("platform") || !Root.Has("steps")) {
    Root.Fail(std::string("needs \"") + (Root.Has("platform") ? "steps" : "platform") + "\"");
  }
  if (Root.Has("name")) {
    S.Name = Root.At("name").String();
  }
  if (Root.Has("description")) {
    S.Description = Root.At("description").String();
  }
  if (Root.Has("mode")) {
    const Node Mode = Root.At("mode");
    const std::string Text = Mode.String();
    if (Text != "simulator" && Text != "hardware") {
      Mode.Fail("must be \"simulator\" or \"hardware\", not \"" + Text + "\"");
    }
    S.HardwareMode = Text == "hardware";
  }
  if (Root.Has("images")) {
    S.Images = static_cast<uint32_t>(Root.At("images").Uint(1, 8));
  }
  ReadPlatform(Root.At("platform"), S);
  if (Root.Has("replay")) {
    const Node Replay = Root.At("replay");
    Replay.Object({"poll_limit"});
    if (Replay.Has("poll_limit")) {
      S.PollLimit = static_cast<uint32_t>(Replay.At("poll_limit").Uint(1, 10000000));
    }
  }
  // Up to 100000 steps are allowed, and zero is allowed.
  const auto Steps = Root.At("steps").Array(0, 100000);
  for (size_t I = 0; I < Steps.size(); I++) {
    S.Steps.push_back(ReadStep(Steps[I], S));
    // A resume must end the list. One anywhere else fails at its own path, after the step itself
    // has been read.
    if (S.Steps.back().Kind == StepKind::Resume && I + 1 != Steps.size()) {
      Steps[I].Fail("\"resume\" must be the last step: the platform is off afterwards");
    }
  }
  return S;
}

}  // namespace

// The same names ReadStep accepts. "?" is returned only for a value outside the enumeration.
const char *StepKindName(StepKind Kind) {
  switch (Kind) {
    case StepKind::Request:
      return "request";
    case StepKind::PciIo:
      return "pci_io";
    case StepKind::ReadyToLock:
      return "ready_to_lock";
    case StepKind::ReadyToBoot:
      return "ready_to_boot";
    case StepKind::Resume:
      return "resume";
  }
  return "?";
}

// Maps each token a scenario may set to its bit width, which ReadPcd turns into a bound. The map
// is built once, on first call.
const std::map<uint32_t, unsigned> &ScenarioPcdTokens() {
  static const std::map<uint32_t, unsigned> Tokens = {
      {850, 1},   {1185, 1}, {1108, 8},  {1184, 8},  {1190, 8}, {1188, 8},
      {1189, 32}, {1186, 1}, {1118, 32}, {1117, 32}, {1187, 8}, {1347, 64},
  };
  return Tokens;
}

// Works in two phases. The SAX parse first builds the document, refusing duplicate keys and deep
// nesting. ReadScenario then checks every value and builds the Scenario. A syntax error carries an
// empty path.
ScenarioLoad ParseScenario(const std::string &JsonText) {
  ScenarioLoad Load;
  DocumentBuilder Document;
  bool Parsed = false;
  try {
    // sax_parse can also throw, e.g. for a number too large for any JSON number type; the catch
    // keeps that message.
    Parsed = Json::sax_parse(JsonText, &Document);
  } catch (const Json::exception &E) {
    Document.SyntaxError = E.what();
  }
  // A refusal also makes the parse fail, so it is checked first. The user then sees the
  // duplicate-key or depth message with its path.
  if (Document.Refused) {
    Load.Error = {Document.Refused->Path, Document.Refused->Reason};
    return Load;
  }
  if (!Parsed) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ...",
    // or a number too large for any JSON number type ("out_of_range.406").
    const std::string &What = Document.SyntaxError;
    // Drops the "[json.exception...] " prefix and keeps the rest, escaped onto one line.
    const auto Cut = What.find("] ");
    Load.Error = {"", "bad JSON: " + Printable(Cut == std::string::npos ? What : What.substr(Cut + 2))};
    return Load;
  }
  // gNumberTexts is thread_local and points into Document, which lives until this function
  // returns. It is reset before returning so it never outlives Document.
  gNumberTexts = &Document.NumberTexts;
  try {
    Load.Value = ReadScenario(Document.Root);
  } catch (const Fault &F) {
    Load.Error = {F.Path, F.Reason};
  }
  gNumberTexts = nullptr;
  return Load;
}

// Returns an error text, or nullopt on success. It accepts only a regular file of at most Limit
// bytes, and fills Bytes only when it succeeds.
std::optional<std::string> ReadRegularFile(const std::string &Path, uint64_t Limit, std::string &Bytes) {
  Bytes.clear();
  // Not blocking on a FIFO without a writer: it is refused below.
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  // fstat runs on the open descriptor, so the checks below apply to the same file that is read.
  struct stat Info {};
  std::optional<std::string> Error;
  if (::fstat(Fd, &Info) != 0) {
    Error = std::string("cannot be read: ") + std::strerror(errno);
  } else if (S_ISDIR(Info.st_mode)) {
    Error = "is a directory";
  } else if (!S_ISREG(Info.st_mode)) {
    const char *Kind = S_ISCHR(Info.st_mode)    ? "a character device"
                       : S_ISBLK(Info.st_mode)  ? "a block device"
                       : S_ISFIFO(Info.st_mode) ? "a FIFO"
                       : S_ISSOCK(Info.st_mode) ? "a socket"
                                                : "not a regular file";
    Error = std::string("is ") + Kind + ", not a regular file";
  } else if (static_cast<uint64_t>(Info.st_size) > Limit) {
    Error = "is too large: " + std::to_string(Info.st_size) + " bytes, at most " + std::to_string(Limit);
  } else {
    char Buffer[65536];
    for (;;) {
      // Reads in 64 KiB chunks until end of file, and retries a read that EINTR interrupted.
      const ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got < 0) {
        Error = std::string("cannot be read: ") + std::strerror(errno);
        break;
      }
      if (Got == 0) {
        break;
      }
      if (Bytes.size() + static_cast<size_t>(Got) > Limit) {  // it grew while read
        Error = "is too large: more than " + std::to_string(Limit) + " bytes";
        break;
      }
      Bytes.append(Buffer, static_cast<size_t>(Got));
    }
  }
  ::close(Fd);
  // On any error Bytes is cleared, so the caller never sees part of a file.
  if (Error) {
    Bytes.clear();
  }
  return Error;
}

// Refuses an unreadable, oversized or empty file before parsing, with an empty path.
ScenarioLoad LoadScenarioFile(const std::string &Path) {
  std::string Text;
  if (const auto Error = ReadRegularFile(Path, ScenarioFileLimit, Text)) {
    return {std::nullopt, {"", *Error}};
  }
  if (Text.empty()) {
    return {std::nullopt, {"", "is empty"}};
  }
  // rfind with position 0 tests for a prefix. A file that begins with "TS3T" gets a message naming
  // decode-table instead of a JSON syntax error.
  if (Text.rfind("TS3T", 0) == 0) {
    return {std::nullopt, {"", "is a resume table, not a scenario (decode-table reads it)"}};
  }
  return ParseScenario(Text);
}

// The built-in text is parsed once, through a function-local static. A load error aborts with its
// message, and every call returns a copy.
Scenario DefaultScenario() {
  static const Scenario Default = [] {
    auto Load = ParseScenario(DefaultScenarioJson());
    if (!Load.Value) {
      std::fprintf(stderr, "built-in scenario: %s\n", Load.Error.Text().c_str());
      std::abort();
    }
    return *Load.Value;
  }();
  return Default;
}

// The built-in scenario as JSON text. DefaultScenario passes it through the same checks as any
// file.
const std::string &DefaultScenarioJson() {
  static const std::string Text = R"json({
  "name": "default",
  "description": "The model's default platform: four hub instances (ids 0 to 3 on buses 0x00, 0x20, 0x40 and 0x60 of segment 0, under one root that is not an instance) and three heap HOBs (two to migrate, one of them for runtime pool, and one to stay). Three requests (one refused by the controller, one with the reserved message id 0xFF), the first PCI I/O installation locking all four instances, SMM ready-to-lock, two more requests recorded into the resume table, ready-to-boot with the hand-off, then an S3 resume.",
  "mode": "simulator",
  "images": 1,
  "platform": {
    "instances": [
      {"id": 0, "bus": "0x00"},
      {"id": 1, "bus": "0x20", "power_on": {"0x101311AC": "0x00000100", "0x101313AC": "0x00000200"}},
      {"id": 2, "bus": "0x40", "power_on": {"0x101315AC": "0x00000300"}},
      {"id": 3, "bus": "0x60"}
    ],
    "topology_levels": 1,
    "controller": {
      "latency": 2,
      "messages": {
        "0x21": {"status": 1, "response": ["0x00000021", "0x0000C0DE", 0, 0, 0, 0]}
      }
    },
    "pcd": {"850": false, "1185": false, "1108": 2, "1184": 0, "1189": "0x0C910600", "1347": "0x4000"},
    "comm_buffer": true,
    "heap_hobs": [
      {"data_size": 12, "pool": 0, "migrate": 1},
      {"data_size": 100, "pool": 8, "migrate": 1},
      {"data_size": 4, "pool": 0, "migrate": 0}
    ]
  },
  "steps": [
    {"step": "request", "instance": 1, "message": "0x002", "note": "firmware version"},
    {"step": "request", "instance": 2, "message": "0x020", "args": [0, 5, 0, 0, 0, 0], "note": "refused: argument 0 must not be zero"},
    {"step": "request", "instance": 0, "message": "0xFF", "args": [7, 7, 7, 7, 7, 7], "note": "reserved id, never sent"},
    {"step": "pci_io", "note": "first PCI I/O protocol installed"},
    {"step": "ready_to_lock"},
    {"step": "request", "instance": 3, "message": "0x010", "args": [1, 2, 3, 4, 5, 6], "note": "checksum, recorded into the table"},
    {"step": "request", "instance": 0, "message": "0x021", "args": ["0x1000", "0x2000", 0, 0, 0, 0], "note": "platform message, recorded into the table"},
    {"step": "ready_to_boot"},
    {"step": "resume"}
  ]
}
)json";
  return Text;
}

}  // namespace sim
