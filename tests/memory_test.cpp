// Memory helpers: MemCopy is safe for overlapping areas in both directions,
// MemFill and MemZero write exactly their count, whatever its remainder
// modulo 8, and every helper returns the area it wrote.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "PlatformFixture.h"
#include "firmware/Firmware.h"

namespace {

// 64 bytes leave room for every case below: a 40-byte count starting at offset 8, 9, 3 or 5, and a
// 20-byte copy to offset 40 all end inside the area.
constexpr size_t Size = 64;
using Area = std::array<uint8_t, Size>;

Area Pattern() {
  Area A;
  for (size_t I = 0; I < Size; I++) {
    // The bytes run from 0x40 to 0x7F, each one distinct and none equal to 0 or 0xE7, so any byte
    // written to the wrong place, or left unwritten, differs from the expected one.
    A[I] = static_cast<uint8_t>(0x40 + I);
  }
  return A;
}

class MemoryTest : public PlatformFixture {};

TEST_F(MemoryTest, CopyMovesOverlappingAreasAsIfThroughATemporary) {
  struct Case {
    const char *Name;
    size_t To, From, Count;
  };
  // Each case copies From..From+Count to To..To+Count. For example, To 3, From 0, Count 20 writes
  // bytes 3 to 22 while reading bytes 0 to 19, so a plain forward copy would read bytes it had
  // already overwritten.
  const Case Cases[] = {
      {"apart", 40, 0, 20},
      {"destination over the source's tail", 3, 0, 20},  // copied from the last byte down
      {"destination over the source's tail, one byte apart", 1, 0, 33},
      {"destination over the source's head", 0, 5, 21},
      {"destination over the source's head, one byte apart", 8, 9, 40},
      {"same area", 10, 10, 17},
      {"nothing", 7, 0, 0},
      {"count below 8", 30, 28, 5},
  };
  auto *Copy = PIRN_SYMBOL(Img(), MemCopy);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Area Got = Pattern();
    Area Expected = Pattern();
    // std::memmove is the reference. Its result must match the helper's in all 64 bytes, including
    // those outside the destination.
    std::memmove(Expected.data() + C.To, Expected.data() + C.From, C.Count);
    EXPECT_EQ(Copy(Got.data() + C.To, Got.data() + C.From, C.Count), Got.data() + C.To);
    EXPECT_EQ(Got, Expected);
  }
}

TEST_F(MemoryTest, FillAndZeroWriteExactlyTheirCount) {
  auto *Fill = PIRN_SYMBOL(Img(), MemFill);
  auto *Zero = PIRN_SYMBOL(Img(), MemZero);
  // The counts leave remainders 0, 1 and 7 modulo 8, and the start offsets 3 and 5 are not
  // multiples of 8.
  for (size_t Count : {0u, 1u, 7u, 8u, 9u, 15u, 17u, 40u}) {
    SCOPED_TRACE(Count);
    Area Got = Pattern();
    EXPECT_EQ(Fill(Got.data() + 3, Count, 0xE7), Got.data() + 3);
    for (size_t I = 0; I < Size; I++) {
      // For Count 9, bytes 3 to 11 must hold 0xE7, and byte 12 must keep its pattern value 0x4C,
      // so writing one byte too many is caught.
      const uint8_t Want = I >= 3 && I < 3 + Count ? 0xE7 : Pattern()[I];
      EXPECT_EQ(Got[I], Want) << "byte " << I;
    }
    Got = Pattern();
    EXPECT_EQ(Zero(Got.data() + 5, Count), Got.data() + 5);
    for (size_t I = 0; I < Size; I++) {
      const uint8_t Want = I >= 5 && I < 5 + Count ? 0 : Pattern()[I];
      EXPECT_EQ(Got[I], Want) << "byte " << I;
    }
  }
}

}  // namespace
