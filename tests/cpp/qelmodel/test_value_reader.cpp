// Value encoding: varints and their markers, bools, option tags, strings, durations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/container_writer.h"
#include "qelmodel/value_reader.h"

namespace qel::model {
namespace {

using testing::ByteWriter;

enum class Width { U16, U32, U64 };

struct VarintCase {
  // Also becomes the suffix of the generated test name, so it must be unique within the suite and
  // use only letters, digits and underscores.
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Picks the read method. The same bytes can be fine for one width and rejected for another, as
  // marker 252 is for U32 and U16.
  Width width;
  bool ok;
  std::uint64_t value;    // when ok
  // Payload bytes still needed beyond those present. It stays 0 when the marker itself is refused,
  // which separates malformed input from input that merely stops early.
  std::uint64_t missing;  // when failing for lack of bytes
  // Counts the marker as well as the payload, so a 251 form takes 3 bytes.
  std::size_t consumed;   // when ok
};

class VarintTest : public ::testing::TestWithParam<VarintCase> {};

// Failing cases check only the error, so their value and consumed entries are placeholders that
// nothing compares.
TEST_P(VarintTest, DecodesOrRejects) {
  const auto& c = GetParam();
  ValueReader r(c.bytes);
  std::uint64_t v = 0;
  switch (c.width) {
    case Width::U16:
      v = r.read_u16();
      break;
    case Width::U32:
      v = r.read_u32();
      break;
    case Width::U64:
      v = r.read_u64();
      break;
  }
  if (c.ok) {
    ASSERT_FALSE(r.failed()) << r.error().message;
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.consumed(), c.consumed);
  } else {
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().kind, ErrorKind::Decode);
    EXPECT_EQ(r.error().missing_bytes, c.missing);
  }
}

// A first byte up to 250 is the value itself; 251, 252 and 253 announce a little-endian payload of
// 2, 4 or 8 bytes. A marker too wide for the requested type fails even when the number would fit:
// 253 followed by 1 is refused for U32. Overlong forms are accepted, so {251, 5, 0} reads as 5.
// For truncation, {253, 1, 2} has 2 of 8 payload bytes and reports 6 missing.
INSTANTIATE_TEST_SUITE_P(
    Markers, VarintTest,
    ::testing::Values(
        VarintCase{"zero", {0}, Width::U32, true, 0, 0, 1},
        VarintCase{"largest_single_byte", {250}, Width::U32, true, 250, 0, 1},
        VarintCase{"marker251", {251, 251, 0}, Width::U16, true, 251, 0, 3},
        VarintCase{"marker251_max", {251, 0xFF, 0xFF}, Width::U16, true, 65535, 0, 3},
        VarintCase{"longer_form_accepted", {251, 5, 0}, Width::U32, true, 5, 0, 3},
        VarintCase{"marker252", {252, 0x78, 0x56, 0x34, 0x12}, Width::U32, true, 0x12345678, 0, 5},
        VarintCase{"marker252_small_value", {252, 7, 0, 0, 0}, Width::U64, true, 7, 0, 5},
        VarintCase{"marker253",
                   {253, 1, 2, 3, 4, 5, 6, 7, 8},
                   Width::U64,
                   true,
                   0x0807060504030201ull,
                   0,
                   9},
        VarintCase{"marker253_for_u32", {253, 1, 0, 0, 0, 0, 0, 0, 0}, Width::U32, false, 0, 0, 0},
        VarintCase{"marker252_for_u16", {252, 1, 0, 0, 0}, Width::U16, false, 0, 0, 0},
        VarintCase{"marker254_rejected",
                   {254, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   Width::U64,
                   false,
                   0,
                   0,
                   0},
        VarintCase{"marker255_rejected", {255, 0, 0, 0, 0, 0, 0, 0, 0}, Width::U64, false, 0, 0, 0},
        VarintCase{"empty", {}, Width::U32, false, 0, 1, 0},
        VarintCase{"truncated_after_marker", {251, 1}, Width::U32, false, 0, 1, 0},
        VarintCase{"truncated_u64", {253, 1, 2}, Width::U64, false, 0, 6, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueReader, BoolAndOptionTagAcceptOnlyZeroAndOne) {
  for (std::uint8_t b : {0, 1, 2, 255}) {
    std::vector<std::uint8_t> bytes{b};
    ValueReader bools(bytes);
    const bool v = bools.read_bool();
    // A second reader starts again at the first byte, because the bool read has already used up
    // its own.
    ValueReader tags(bytes);
    const bool present = tags.read_option_tag();
    if (b <= 1) {
      EXPECT_FALSE(bools.failed());
      EXPECT_FALSE(tags.failed());
      EXPECT_EQ(v, b == 1);
      EXPECT_EQ(present, b == 1);
    } else {
      // The cast makes the failure message print a number; a uint8_t would be streamed as a
      // character.
      EXPECT_TRUE(bools.failed()) << int(b);
      EXPECT_TRUE(tags.failed()) << int(b);
    }
  }
}

TEST(ValueReader, FirstFailureSticksAndLaterReadsConsumeNothing) {
  // Marker 255 fails the first read. Each 7 after it would decode as a valid value, so a zero
  // result below shows that the reader has stopped, not that the data ran out.
  std::vector<std::uint8_t> bytes{255, 7, 7, 7};
  ValueReader r(bytes);
  (void)r.read_u32();
  ASSERT_TRUE(r.failed());
  const std::string first = r.error().message;
  EXPECT_EQ(r.read_u32(), 0u);
  EXPECT_EQ(r.read_f32(), 0.0f);
  EXPECT_FALSE(r.read_option_tag());
  // The rejected marker is not counted either, so the position stays where the failing read began.
  EXPECT_EQ(r.consumed(), 0u);
  EXPECT_EQ(r.error().message, first);
}

TEST(ValueReader, F32IsFixedWidthLittleEndian) {
  ByteWriter w;
  w.f32(1.5f).f32(-0.0f);
  ValueReader r(w.bytes());
  EXPECT_EQ(r.read_f32(), 1.5f);
  // Negative zero compares equal to 0.0f, so only the sign bit shows that the encoding was
  // preserved.
  EXPECT_TRUE(std::signbit(r.read_f32()));
  EXPECT_EQ(r.consumed(), 8u);
}

struct DurationCase {
  std::uint64_t secs;
  // May be a whole second or more, in which case the excess is carried into the seconds.
  std::uint64_t nanos;  // written as a u32 varint (wider values use a rejected marker)
  bool ok;
  std::uint64_t want_secs;
  std::uint32_t want_nanos;
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, CarriesNanosIntoSeconds) {
  const auto& c = GetParam();
  ByteWriter w;
  w.varint(c.secs).varint(c.nanos);
  ValueReader r(w.bytes());
  const Duration d = r.read_duration();
  if (c.ok) {
    ASSERT_FALSE(r.failed()) << r.error().message;
    EXPECT_EQ(d.secs, c.want_secs);
    EXPECT_EQ(d.nanos, c.want_nanos);
  } else {
    EXPECT_TRUE(r.failed());
  }
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The largest u32 nanos, 4,294,967,295, carries 4 seconds and leaves 294,967,295. At the top of
// the seconds range, 999,999,999 nanos still fits because nothing is carried, while one more
// nanosecond overflows and must fail. Starting from kU64Max - 3, a carry of 4 passes the limit by
// one. The last case fails earlier, as 2^32 does not fit the u32 nanos.
INSTANTIATE_TEST_SUITE_P(Carry, DurationTest,
                         ::testing::Values(DurationCase{1, 1'500'000'000, true, 2, 500'000'000},
                                           DurationCase{0, 999'999'999, true, 0, 999'999'999},
                                           DurationCase{0, 4'294'967'295u, true, 4, 294'967'295},
                                           DurationCase{kU64Max, 999'999'999, true, kU64Max,
                                                        999'999'999},
                                           DurationCase{kU64Max, 1'000'000'000, false, 0, 0},
                                           DurationCase{kU64Max - 3, 4'294'967'295u, false, 0, 0},
                                           DurationCase{0, 1ull << 32, false, 0, 0}));

TEST(ValueReader, DurationOfOneAndAHalfBillionNanosIsTwoAndAHalfSeconds) {
  ByteWriter w;
  w.duration(1, 1'500'000'000);
  ValueReader r(w.bytes());
  EXPECT_FLOAT_EQ(r.read_duration().as_secs_f32(), 2.5f);
}

TEST(ValueReader, StringsAreValidUtf8) {
  ByteWriter ok;
  ok.str("mod\xC3\xA9le");
  ValueReader r(ok.bytes());
  EXPECT_EQ(r.read_string(), "mod\xC3\xA9le");
  EXPECT_FALSE(r.failed());

  // In order: an overlong encoding of NUL, a UTF-16 surrogate (U+D800), a byte that never occurs
  // in UTF-8, and a three-byte sequence cut off after two. The string length is intact in each, so
  // the failure comes from the content.
  for (std::string bad : {std::string("\xC0\x80"), std::string("\xED\xA0\x80"),
                          std::string("ab\xFF"), std::string("\xE2\x82")}) {
    ByteWriter w;
    w.str(bad);
    ValueReader rb(w.bytes());
    (void)rb.read_string();
    EXPECT_TRUE(rb.failed());
    EXPECT_EQ(rb.error().kind, ErrorKind::Decode);
  }
}

TEST(ValueReader, HugeStringCountFailsBeforeAllocating) {
  // A count near 2^63 would abort with bad_alloc if it were allocated before being checked.
  ByteWriter w;
  w.varint(1ull << 62).raw({'a', 'b', 'c'});
  ValueReader r(w.bytes());
  EXPECT_EQ(r.read_string(), "");
  ASSERT_TRUE(r.failed());
  // Three of the claimed bytes are present, so the shortfall is the count minus 3.
  EXPECT_EQ(r.error().missing_bytes, (1ull << 62) - 3);

  ByteWriter max;
  // With the largest possible count, a bounds check that added it to the current position would
  // wrap around and could pass.
  max.varint(kU64Max);
  ValueReader rm(max.bytes());
  (void)rm.read_string();
  ASSERT_TRUE(rm.failed());
  EXPECT_EQ(rm.error().missing_bytes, kU64Max);
}

TEST(ValueReader, VariantIndexOutsideEnumerationIsRejected) {
  // The count is exclusive: with 6 variants, index 6 is the first invalid one and 5 the last
  // valid.
  std::vector<std::uint8_t> bytes{6};
  ValueReader r(bytes);
  (void)r.read_variant_index(6, "ModelMetadata");
  ASSERT_TRUE(r.failed());
  // The caller's type name must reach the message, so that a failure can be traced to the
  // enumeration being read.
  EXPECT_NE(r.error().message.find("ModelMetadata"), std::string::npos);

  std::vector<std::uint8_t> last{5};
  ValueReader ok(last);
  EXPECT_EQ(ok.read_variant_index(6, "ModelMetadata"), 5u);
  EXPECT_FALSE(ok.failed());
}

// Each pair straddles a point where the encoding grows: 250 fits in one byte, 251 needs a marker
// plus 2, 65536 a marker plus 4, and 2^32 a marker plus 8.
TEST(ValueReader, ShortestVarintLength) {
  EXPECT_EQ(shortest_varint_length(0), 1u);
  EXPECT_EQ(shortest_varint_length(250), 1u);
  EXPECT_EQ(shortest_varint_length(251), 3u);
  EXPECT_EQ(shortest_varint_length(65535), 3u);
  EXPECT_EQ(shortest_varint_length(65536), 5u);
  EXPECT_EQ(shortest_varint_length(0xFFFFFFFFu), 5u);
  EXPECT_EQ(shortest_varint_length(1ull << 32), 9u);
}

}  // namespace
}  // namespace qel::model
