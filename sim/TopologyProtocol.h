// The platform-topology protocol of another driver (TEV_TOPOLOGY_PROTOCOL)
// as this platform provides it, and the PCI bus driver's installations of
// PCI I/O protocol instances.
//
// GetTopologyBlock hands out the block its source gives (the platform's
// topology, asked anew on every call) as a copy in memory of exactly its
// size, valid until the next call, and returns success. The copy's 24-byte
// prefix is all zeros by default: the producer's prefix is not a HOB header,
// and the driver does not examine it. It can be junk instead, or the
// source's own bytes. On demand the call fails, with or without storing the
// block, or succeeds without storing anything.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "driver/Driver.h"
#include "sim/Firmware.h"

namespace sim {

class TopologyProtocol {
 public:
  // How the next calls of GetTopologyBlock behave.
  enum class Mode : uint8_t {
    Normal,          // stores the block, returns success
    FailNoStore,     // returns Status, stores nothing
    FailWithBlock,   // stores the block, returns Status
    SucceedNoStore,  // returns success, stores nothing
  };

  TopologyProtocol();
  TopologyProtocol(const TopologyProtocol &) = delete;
  TopologyProtocol &operator=(const TopologyProtocol &) = delete;

  // What the copy handed out carries in its first 24 bytes.
  enum class Prefix : uint8_t {
    Zero,     // all zeros (the default)
    Junk,     // bytes that look like nothing: no HOB type, a length of 0x5AA5
    AsGiven,  // the source's own bytes (for the model's builder, a HOB header)
  };

  // Where the block comes from; asked on every call. Without a source the
  // call stores null.
  void SetBlockSource(std::function<std::vector<uint8_t>()> Source) { BlockSource = std::move(Source); }
  void SetPrefix(Prefix P) { PrefixForm = P; }
  void SetMode(Mode M, EFI_STATUS Status = EFI_NOT_READY) {
    Behaviour = M;
    FailStatus = Status;
  }

  // The bytes the last call handed out (empty before the first call or
  // without a source).
  std::span<const uint8_t> LastBlockBytes() const { return {Handed.get(), HandedSize}; }

  // Installs the protocol on a new handle, as the topology driver does.
  void Install(Firmware &Fw);
  bool Installed() const { return InstalledHandle != nullptr; }
  TEV_TOPOLOGY_PROTOCOL *Protocol() { return &Self.Instance; }

  // GetTopologyBlock calls so far.
  size_t Calls() const { return CallCount; }

  EFI_STATUS DoGetTopologyBlock(VOID **Block);

 private:
  // The protocol instance first, so that This leads back to the model.
  struct Holder {
    TEV_TOPOLOGY_PROTOCOL Instance;
    TopologyProtocol *Owner;
  };
  static EFI_STATUS EFIAPI Thunk(TEV_TOPOLOGY_PROTOCOL *This, VOID **Block);

  Holder Self;
  std::function<std::vector<uint8_t>()> BlockSource;
  Prefix PrefixForm = Prefix::Zero;
  std::unique_ptr<uint8_t[]> Handed;
  size_t HandedSize = 0;
  Mode Behaviour = Mode::Normal;
  EFI_STATUS FailStatus = EFI_NOT_READY;
  EFI_HANDLE InstalledHandle = nullptr;
  size_t CallCount = 0;
};

// The PCI bus driver: each Install puts a PCI I/O protocol instance on a new
// device handle, which signals the drivers that watch for PCI I/O.
class PciBusDriver {
 public:
  EFI_HANDLE Install(Firmware &Fw);
  size_t Count() const { return Devices.size(); }

 private:
  // Stands in for EFI_PCI_IO_PROTOCOL; the driver only watches for it.
  struct Device {
    UINT64 Tag;
  };
  std::vector<std::unique_ptr<Device>> Devices;
};

}  // namespace sim
