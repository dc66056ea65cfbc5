// Container framing: header, checksums, lengths, padding, tensor references and the per-thread
// tensor decode context.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/container_writer.h"
#include "common/failure.h"
#include "qelmodel/model.h"
#include "qelmodel/tensor_decode_context.h"

namespace qel::model {
namespace {

using testing::AlignedCopy;
using testing::build_container;
using testing::ByteWriter;
using testing::ContainerSpec;
using testing::PayloadWriter;

// Parses a private copy placed `offset` bytes away from full alignment. The copy dies on return
// while loaded tensors borrow their buffer, so a test that reads tensor data must keep its own
// AlignedCopy and call Model::from_slice directly.
Result<Model, Error> load(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0) {
  AlignedCopy copy(bytes, offset);
  return Model::from_slice(copy.span());
}

// The three arena sizes differ, so that a reader that swaps two of them is noticed. The 64 data
// bytes give the checksum tests something to flip after the padding.
ContainerSpec identity_spec() {
  ContainerSpec spec;
  spec.section = testing::model_section("identity-test", 1024, 2048, 4096,
                                        testing::identity_network(), testing::identity_metadata());
  spec.data_region.assign(64, 0);
  return spec;
}

// A TitaNet payload (its first field is a tensor) whose mel filterbank reference is written by
// `first`; every other tensor refers to a slot of the data region. The encoder blocks are absent.
std::vector<std::uint8_t> titanet_network(PayloadWriter& w,
                                          const std::function<void(PayloadWriter&)>& first) {
  // The index byte comes first, then the mel reference, then the block count and five absent tags.
  // OptionTagTwoAnywhereFailsTheLoad computes a byte position from this order, so a change here
  // must be carried over there.
  w.u8(6);
  first(w);
  w.usize(5);
  for (int i = 0; i < 5; ++i) w.tag(false);
  w.wb().bn().wb().bn().wb();
  return w.bytes();
}

// The data region is taken from the writer only after the whole network has been written, because
// writing the tensors is what fills its slots.
ContainerSpec titanet_spec(const std::function<void(PayloadWriter&)>& first,
                           std::size_t extra_data = 0) {
  PayloadWriter w;
  auto net = titanet_network(w, first);
  ContainerSpec spec;
  spec.section = testing::model_section("titanet", 0, 0, 0, net, testing::identity_metadata());
  spec.data_region = w.data_region();
  spec.data_region.resize(spec.data_region.size() + extra_data, 0);
  return spec;
}

// Offset of the body. The first two bytes are a little-endian header length that does not count
// itself: {5, 0} means 5 header bytes and a body at offset 7.
std::size_t header_end(const std::vector<std::uint8_t>& c) {
  return 2 + (c[0] | (static_cast<std::size_t>(c[1]) << 8));
}

// Reads back each value that identity_spec wrote. The optimal block of 160 samples at 16000 Hz is
// 10 ms of audio.
TEST(Container, LoadsMinimalIdentityModel) {
  auto bytes = build_container(identity_spec());
  auto m = load(bytes);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->id(), "identity-test");
  EXPECT_EQ(m->arena_sizes().linear_bytes, 1024u);
  EXPECT_EQ(m->arena_sizes().stack_bytes, 2048u);
  EXPECT_EQ(m->arena_sizes().heap_bytes, 4096u);
  EXPECT_EQ(m->network().kind(), NetworkKind::Identity);
  EXPECT_EQ(m->metadata().kind(), ModelKind::Identity);
  EXPECT_EQ(m->metadata().optimal_block_size(16000), 160u);
}

struct ShortCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Bytes the reader still needed when the buffer or the header ran out, as reported in
  // Error::missing_bytes.
  std::uint64_t missing;
};

class ShortBufferTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortBufferTest, FailsAsDecodeWithMissingBytes) {
  auto m = load(GetParam().bytes);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
  EXPECT_EQ(m.error().missing_bytes, GetParam().missing);
}

// The declared header length is checked against the buffer before the magic is read: a length of
// 10 with 4 bytes present lacks 6, and 65535 with one byte present lacks 65534. Once the header
// fits, the five magic bytes are needed, so a length of 0 lacks 5 and a length of 3 lacks 2.
INSTANTIATE_TEST_SUITE_P(
    Header, ShortBufferTest,
    ::testing::Values(ShortCase{"empty", {}, 2}, ShortCase{"one_byte", {5}, 1},
                      ShortCase{"zero_header_length", {0, 0}, 5},
                      ShortCase{"header_of_three", {3, 0, 0x5B, 0x7E, 0x2D}, 2},
                      ShortCase{"header_longer_than_buffer", {10, 0, 0x5B, 0x7E, 0x2D, 0x91}, 6},
                      ShortCase{"header_length_max", {0xFF, 0xFF, 0}, 65534},
                      // magic only: the version varint runs past the header end
                      ShortCase{"no_version", {5, 0, 0x5B, 0x7E, 0x2D, 0x91, 0xE4}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Container, AlignmentIsCheckedBeforeAnythingElse) {
  auto bytes = build_container(identity_spec());
  ASSERT_TRUE(load(bytes).ok());
  // Offsets 16 and 32 would do for floats but are refused as well. The data region starts at a
  // multiple of 64 within the buffer, so its tensors are 64-byte aligned in memory only if the
  // buffer is.
  for (std::size_t offset : {16u, 32u, 1u}) {
    auto m = load(bytes, offset);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ErrorKind::Unaligned) << offset;
  }
  // Even a buffer too short to hold a header.
  auto m = load({}, 16);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Unaligned);
}

// Flips a bit of the stored header checksum value (the header has no tail here).
void corrupt_header_checksum(std::vector<std::uint8_t>& c) { c[header_end(c) - 1] ^= 0x01; }

TEST(Container, OtherVersionsAreRefusedBeforeTheHeaderChecksum) {
  // Version 6 is the one that loads. 1000 does not fit a one-byte varint, so it also covers a
  // version field of more than one byte.
  for (std::uint32_t version : {5u, 7u, 0u, 1000u}) {
    auto spec = identity_spec();
    spec.version = version;
    auto bytes = build_container(spec);
    // Two things are wrong now, and the version has to win. The corruption follows build_container
    // because the builder computes a matching checksum.
    corrupt_header_checksum(bytes);
    auto m = load(bytes);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ErrorKind::UnsupportedVersion);
    EXPECT_EQ(m.error().found_version, version);
  }
}

TEST(Container, HeaderChecksumMismatch) {
  auto bytes = build_container(identity_spec());
  corrupt_header_checksum(bytes);
  auto m = load(bytes);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::HeaderChecksum);
}

TEST(Container, HeaderFieldsAreCoveredByTheHeaderChecksum) {
  // Changing the body length (same varint width) must fail the header checksum, not the length.
  auto bytes = build_container(identity_spec());
  // Varints below 251 take one byte. The assertion guarantees that the body length is a single
  // byte at offset 8, after 2 length bytes, 5 magic bytes and the version, so the flip touches
  // nothing else.
  ASSERT_LT(bytes.size() - header_end(bytes), 251u);
  bytes[8] ^= 0x01;  // offset 7 is the version (one byte), 8 the body length
  auto m = load(bytes);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::HeaderChecksum);
}

TEST(Container, BadMagic) {
  auto spec = identity_spec();
  // Only the fifth and last magic byte differs, so a comparison that stopped early would let this
  // container through.
  spec.magic[4] = 0xE5;
  auto m = load(build_container(spec));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::BadMagic);
}

TEST(Container, HeaderTailIsIgnoredAndNotChecksummed) {
  auto spec = identity_spec();
  spec.header_tail = {9, 8, 7, 6, 5};
  auto bytes = build_container(spec);
  ASSERT_TRUE(load(bytes).ok());
  // The tail is the last five bytes counted by the header length, between the header checksum and
  // the body. It is changed after the build, so a checksum that covered it would no longer match.
  for (std::size_t i = header_end(bytes) - 5; i < header_end(bytes); ++i) bytes[i] ^= 0xFF;
  auto m = load(bytes);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->id(), "identity-test");
}

TEST(Container, AppendedByteIsALengthMismatch) {
  auto bytes = build_container(identity_spec());
  bytes.push_back(0);
  auto m = load(bytes);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::LengthMismatch);
  // The first pop removes the appended byte and the second cuts a real one, so the container is
  // now one byte short. Both directions must report the length and not the body checksum, which
  // would fail too.
  bytes.pop_back();
  bytes.pop_back();
  m = load(bytes);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::LengthMismatch);
}

TEST(Container, BodyChecksumCoversSectionPaddingAndData) {
  auto bytes = build_container(identity_spec());
  const std::size_t body = header_end(bytes);
  const std::size_t data = testing::data_region_offset(bytes);
  ASSERT_GT(data, body + 4 + 16) << "the test expects some padding";
  // The first section byte, the last byte before the data region and the last data byte. The first
  // section byte is the id length: 13 ^ 0x40 = 77 would run past the section and be a Decode
  // error, so a BodyChecksum error shows that the checksum is compared before the section is
  // decoded.
  for (std::size_t pos : {body + 4, data - 1, bytes.size() - 1}) {
    auto copy = bytes;
    copy[pos] ^= 0x40;
    auto m = load(copy);
    ASSERT_FALSE(m.ok()) << pos;
    EXPECT_EQ(m.error().kind, ErrorKind::BodyChecksum) << pos;
  }
}

TEST(Container, PaddingContentsAreNotChecked) {
  for (std::uint8_t fill : {0x00, 0xFF}) {
    auto spec = identity_spec();
    // The builder checksums whatever fill it is given, so the container stays consistent and only
    // a reader that insisted on zero padding would refuse it.
    spec.padding_fill = fill;
    EXPECT_TRUE(load(build_container(spec)).ok());
  }
}

// Body with a given section length field and contents, wrapped in a valid header.
std::vector<std::uint8_t> raw_body_container(const std::vector<std::uint8_t>& body) {
  // Assembles the container by hand so that the body can be malformed while lengths and checksums
  // still match. Without valid checksums the load would stop before it reached the section length
  // field.
  ByteWriter header;
  header.raw(testing::kMagic).varint(6).varint(body.size()).varint(testing::crc32_of(body));
  // The argument is computed before the checksum is appended, so it covers the magic, version,
  // body length and body checksum, but not itself.
  header.varint(testing::crc32_of(header.bytes()));
  ByteWriter out;
  // The header is a few dozen bytes at most, so its length fits the low byte and the high byte is
  // 0.
  out.u8(static_cast<std::uint8_t>(header.size())).u8(0).raw(header.bytes()).raw(body);
  return out.bytes();
}

TEST(Container, BodyShorterThanTheSectionLengthField) {
  // The section length field takes four bytes and the body has two, which leaves two missing.
  auto m = load(raw_body_container({1, 0}));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
  EXPECT_EQ(m.error().missing_bytes, 2u);
}

TEST(Container, SectionLengthPastTheBody) {
  ByteWriter body;
  // The largest length that the field can hold, with two bytes behind it. The expected count,
  // 4294967295 - 2, also shows that the sum is not done in a type that overflows.
  body.u32_fixed(0xFFFFFFFF).raw({1, 4});
  auto m = load(raw_body_container(body.bytes()));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
  EXPECT_EQ(m.error().missing_bytes, 0xFFFFFFFFull - 2);
}

TEST(Container, MissingPaddingIsADecodeFailure) {
  // Section ends the file at an offset that is not a multiple of 64.
  ByteWriter body;
  auto section = testing::model_section("x", 0, 0, 0, {1}, {4});
  body.u32_fixed(static_cast<std::uint32_t>(section.size())).raw(section);
  auto m = load(raw_body_container(body.bytes()));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
  // The exact count depends on the header length, which varies with the varint widths of the
  // checksums, so only its presence is checked.
  EXPECT_GT(m.error().missing_bytes, 0u);
}

TEST(Container, ExtraSectionByteIsTrailing) {
  auto spec = identity_spec();
  // The section length and the checksums are built with the extra byte included. Nothing is wrong
  // with the framing, and only the section decoder can notice that a byte is left over.
  spec.section.push_back(0);
  auto m = load(build_container(spec));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
  EXPECT_EQ(m.error().message, "Trailing bytes in model container section");
}

TEST(Container, ZeroPaddingPutsTheDataRegionRightAfterTheSection) {
  // The mel filterbank refers to the first 64 bytes of the data region; a reader that padded
  // by 64 instead of 0 would find a region 64 bytes short and refuse the last tensor.
  auto base = titanet_spec([](PayloadWriter& w) { w.tensor_ref(0, 0); });
  // Each tail byte moves the section end by one, so exactly one of 64 consecutive lengths brings
  // it to a multiple of 64. Searching for it keeps the test independent of the size of the section
  // and of the checksum varints.
  for (std::size_t tail = 0; tail < 64; ++tail) {
    auto spec = base;
    spec.header_tail.assign(tail, 0);
    auto bytes = build_container(spec);
    const std::size_t section_end = header_end(bytes) + 4 + spec.section.size();
    if (section_end % 64 != 0) continue;
    ASSERT_EQ(testing::data_region_offset(bytes), section_end);
    AlignedCopy copy(bytes);
    auto m = Model::from_slice(copy.span());
    ASSERT_TRUE(m.ok()) << m.error().message;
    const auto* net = m->network().get_if<TitaNetNetwork>();
    ASSERT_NE(net, nullptr);
    // Each slot is 16 bytes and this weight owns the second to last one, so it starts 32 bytes
    // before the end of the region. A data region placed 64 bytes too late would move the pointer.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(net->params.projection.weight.data()),
              copy.data() + section_end + (base.data_region.size() - 2 * 16));
    return;
  }
  FAIL() << "no header tail gave a zero padding";
}

// ---- tensor references ----------------------------------------------------------------------

struct TensorRefCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t end;  // kEnd = the data region length
  std::uint64_t ndim;
  const char* error;  // nullptr: loads
};

// The region length is not a constant, so the table uses markers that the test replaces: kEnd
// becomes the length and kEnd - 1 the length plus 4. They are max - 1 and max - 2, which must stay
// different from the literal offsets max and max - 3 of the huge cases.
constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max() - 1;

class TensorRefTest : public ::testing::TestWithParam<TensorRefCase> {};

TEST_P(TensorRefTest, ChecksOffsetsLengthAlignmentAndRank) {
  const auto& c = GetParam();
  // The region's length is known once the payload is written: measure it with a dummy first.
  const std::size_t region =
      titanet_spec([](PayloadWriter& w) { w.tensor_ref(0, 0); }).data_region.size();
  auto fix = [&](std::uint64_t v) { return v == kEnd ? region : v == kEnd - 1 ? region + 4 : v; };
  const std::uint64_t start = fix(c.start), end = fix(c.end);
  auto spec = titanet_spec([&](PayloadWriter& w) {
    // Element count of the range, or 0 for a reversed one, where the unsigned subtraction would
    // wrap. Bytes 16 to 32 give n = 4, so dims {1, 1, 1, 4} and strides {4, 4, 4, 1} exactly cover
    // the reference and the shape check has nothing to refuse.
    const std::uint64_t n = end >= start ? (end - start) / 4 : 0;
    w.tensor_ref(start, end, c.ndim, {1, 1, 1, n}, {n, n, n, 1});
  });
  // The reference written by the callback adds no slot, so the region must be as long as the one
  // measured with the dummy. Otherwise the replaced kEnd values would be wrong.
  ASSERT_EQ(spec.data_region.size(), region);
  const auto bytes = build_container(spec);
  AlignedCopy copy(bytes);
  auto m = Model::from_slice(copy.span());
  if (c.error == nullptr) {
    ASSERT_TRUE(m.ok()) << m.error().message;
    const auto& t = m->network().get_if<TitaNetNetwork>()->params.mel_filterbank;
    const std::uint8_t* region_start = copy.data() + testing::data_region_offset(bytes);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(t.data()), region_start + start);
    EXPECT_EQ(t.len(), (end - start) / 4);
    EXPECT_EQ(t.shape().ndim, c.ndim);
    EXPECT_EQ(t.storage_kind(), lattix::StorageKind::Borrowed);
  } else {
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ErrorKind::Decode);
    // The kind is checked for each refused row, but the message only where the row gives one.
    if (*c.error != '\0') {
      EXPECT_EQ(m.error().message, c.error);
    }
  }
  // The load must give the thread's decode context back whether it succeeded or failed.
  EXPECT_FALSE(TensorDecodeContext::active());
}

constexpr const char* kOutside = "Tensor offsets outside of data region";
constexpr const char* kLength = "Tensor byte length is not a multiple of element size";
constexpr const char* kAlign = "Tensor data is not properly aligned";
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// The rows also fix the order of the checks. Bytes 2 to 8 are both misaligned and six long, and
// the length is reported. Bytes 2 to 6 have a valid length of 4, so the alignment is reported. An
// empty reference may sit exactly at the region end, but one element past it is outside.
INSTANTIATE_TEST_SUITE_P(
    Refs, TensorRefTest,
    ::testing::Values(TensorRefCase{"empty_at_start", 0, 0, 1, nullptr},
                      TensorRefCase{"empty_at_region_end", kEnd, kEnd, 1, nullptr},
                      TensorRefCase{"whole_region", 0, kEnd, 1, nullptr},
                      TensorRefCase{"four_dims", 16, 32, 4, nullptr},
                      TensorRefCase{"end_past_region", 0, kEnd - 1, 1, kOutside},
                      TensorRefCase{"end_before_start", 8, 4, 1, kOutside},
                      TensorRefCase{"huge_end", 0, kHuge, 1, kOutside},
                      TensorRefCase{"huge_start_and_end", kHuge - 3, kHuge, 1, kOutside},
                      TensorRefCase{"misaligned_start", 2, 6, 1, kAlign},
                      TensorRefCase{"length_six_reported_first", 2, 8, 1, kLength},
                      TensorRefCase{"length_six_aligned", 0, 6, 1, kLength},
                      TensorRefCase{"ndim_zero", 0, 16, 0, ""},
                      TensorRefCase{"ndim_five", 0, 16, 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Dims and strides of a reference over [0, bytes) of the region: layers index with the active
// dims and the strides alone, so both must stay inside the referenced bytes.
struct TensorShapeCase {
  const char* name;
  std::uint64_t bytes;
  // The active dims are the last `ndim` entries: with 2, these are dims[2] and dims[3], and the
  // entries before them must be 1.
  std::uint64_t ndim;
  std::array<std::uint64_t, 4> dims;
  std::array<std::uint64_t, 4> strides;
  const char* error;  // nullptr: loads
};

class TensorShapeTest : public ::testing::TestWithParam<TensorShapeCase> {};

TEST_P(TensorShapeTest, ActiveDimsAndStridesStayInsideTheReferencedBytes) {
  const auto& c = GetParam();
  auto spec =
      titanet_spec([&](PayloadWriter& w) { w.tensor_ref(0, c.bytes, c.ndim, c.dims, c.strides); });
  // The byte range itself has to lie inside the region, so that a refusal can only come from the
  // shape.
  ASSERT_GE(spec.data_region.size(), c.bytes);
  AlignedCopy copy(build_container(spec));
  auto m = Model::from_slice(copy.span());
  if (c.error == nullptr) {
    ASSERT_TRUE(m.ok()) << m.error().message;
    const auto& t = m->network().get_if<TitaNetNetwork>()->params.mel_filterbank;
    EXPECT_EQ(t.len(), c.bytes / 4);
    EXPECT_TRUE(tensor_view_in_bounds(t));
  } else {
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ErrorKind::Decode);
    EXPECT_EQ(m.error().message, c.error);
  }
  EXPECT_FALSE(TensorDecodeContext::active());
}

// A zero in an unused leading dim would make the total element count 0 * 1 * 16 * 120 = 0, which
// agrees with an empty reference, while a layer would still index the active 16 by 120.
constexpr const char* kInactive = "Tensor dims outside its rank must be 1";
constexpr const char* kReach = "Tensor shape reaches past its data";
// 2^26 elements, or 256 MiB of floats, far outside the small data region.
constexpr std::uint64_t kBigStride = std::uint64_t{1} << 26;

// The last element sits at the sum of (dim - 1) * stride and must be below the float count. For 32
// bytes that is 8: standard_2x4 reaches 1 * 4 + 3 * 1 = 7 and loads, stride_one_past reaches 1 * 5
// + 3 = 8 and does not. In stride_overflows 2 * 2^63 wraps to 0, and in reach_wraps_to_zero the
// last index is 2^64 - 1, so adding one gives 0. Both would look small without overflow checks. An
// active dim of 0 has no elements, so its stride does not matter.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TensorShapeTest,
    ::testing::Values(
        TensorShapeCase{"standard_2x4", 32, 2, {1, 1, 2, 4}, {8, 8, 4, 1}, nullptr},
        TensorShapeCase{"transposed_4x2", 32, 2, {1, 1, 4, 2}, {8, 8, 1, 4}, nullptr},
        TensorShapeCase{"empty_active_dim", 0, 2, {1, 1, 0, 4}, {0, 0, kBigStride, 1}, nullptr},
        // An empty reference whose leading dim 0 hides a (16, 120) weight with a huge stride.
        TensorShapeCase{"inactive_zero_hides_strides",
                        0,
                        2,
                        {0, 1, 16, 120},
                        {1920, 1920, kBigStride, 1},
                        kInactive},
        TensorShapeCase{"inactive_two", 32, 2, {2, 1, 2, 2}, {4, 4, 2, 1}, kInactive},
        TensorShapeCase{"inactive_zero_rank_one", 16, 1, {1, 1, 0, 4}, {4, 4, 4, 1}, kInactive},
        TensorShapeCase{"stride_one_past", 32, 2, {1, 1, 2, 4}, {9, 9, 5, 1}, kReach},
        TensorShapeCase{"one_element_more", 32, 1, {1, 1, 1, 9}, {9, 9, 9, 1}, kReach},
        TensorShapeCase{
            "stride_overflows", 32, 2, {1, 1, 3, 1}, {3, 3, std::uint64_t{1} << 63, 1}, kReach},
        TensorShapeCase{"reach_wraps_to_zero", 32, 1, {1, 1, 1, 2}, {2, 2, 2, kHuge}, kReach}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Container, EveryTensorPointsIntoTheBufferAtItsSlot) {
  PayloadWriter w;
  auto net = titanet_network(w, [](PayloadWriter& bw) { bw.tensor_ref(0, 0); });
  ContainerSpec spec;
  spec.section = testing::model_section("t", 0, 0, 0, net, testing::identity_metadata());
  spec.data_region = w.data_region();
  auto bytes = build_container(spec);
  AlignedCopy copy(bytes);
  auto m = Model::from_slice(copy.span());
  ASSERT_TRUE(m.ok()) << m.error().message;
  const std::uint8_t* region = copy.data() + testing::data_region_offset(bytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % 64, 0u);
  std::size_t k = 0;
  for_each_tensor(m->network(), [&](const lattix::Tensor& t) {
    // The mel filterbank is visited first and refers to an empty range without a slot of its own,
    // so tensor k belongs to slot k - 1.
    if (k == 0) {
      EXPECT_EQ(t.len(), 0u);
    } else {
      const std::size_t slot = k - 1;
      EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(t.data()), region + 16 * slot);
      ASSERT_EQ(t.len(), 4u);
      // The writer stores the slot number in the fourth float, so a tensor bound to the wrong slot
      // is caught by its contents as well as by its address.
      EXPECT_EQ(t.data()[3], static_cast<float>(slot));
      EXPECT_TRUE(tensor_view_in_bounds(t));
    }
    ++k;
  });
  // The count shows that the visitor left out no tensor: one for each slot plus the mel
  // filterbank.
  EXPECT_EQ(k, 1 + w.slots());
}

// ---- failures inside the section -------------------------------------------------------------

TEST(Container, OptionTagTwoAnywhereFailsTheLoad) {
  // in the network (first encoder block tag) and in the metadata (first optional field)
  PayloadWriter w;
  auto net = titanet_network(w, [](PayloadWriter& bw) { bw.tensor_ref(0, 0); });
  // The index takes 1 byte, the reference 11 (start, end and rank, then four dims and four
  // strides, one byte each) and the block count 1, so the first tag is byte 13. The assertion
  // below catches a layout change that moves it.
  const std::size_t first_block_tag = 1 + (3 + 8) + 1;  // index, mel ref, count
  ASSERT_EQ(net[first_block_tag], 0);
  net[first_block_tag] = 2;
  ContainerSpec spec;
  spec.section = testing::model_section("t", 0, 0, 0, net, testing::identity_metadata());
  spec.data_region = w.data_region();
  auto m = load(build_container(spec));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);

  ByteWriter md;
  md.varint(0).varint(48000).varint(960).varint(960).varint(0).varint(0).varint(480).varint(0);
  // An option tag may be 0 or 1. This byte stands where the first optional metadata field begins,
  // after the eight numbers above.
  md.u8(2);
  auto spec2 = identity_spec();
  spec2.section = testing::model_section("t", 0, 0, 0, {1}, md.bytes());
  m = load(build_container(spec2));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
}

TEST(Container, SectionRunningShortIsADecodeFailure) {
  // The section ends inside the metadata even though the data region follows it.
  auto spec = identity_spec();
  // The network is complete and the metadata is empty, so the decoder lacks one byte. Reading on
  // into the bytes after the section would hide this, so decoding must be bounded by the section
  // length and not by the body.
  spec.section = testing::model_section("t", 0, 0, 0, {1}, {});
  auto m = load(build_container(spec));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
  EXPECT_EQ(m.error().missing_bytes, 1u);
}

TEST(Container, InvalidIdFailsTheLoad) {
  // 0xFF cannot occur in UTF-8 at all, while 0xC3 opens a two-byte sequence that the string cuts
  // off.
  for (std::string id : {std::string("\xFF\xFE"), std::string("ok\xC3")}) {
    auto spec = identity_spec();
    spec.section = testing::model_section(id, 0, 0, 0, {1}, {4});
    auto m = load(build_container(spec));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ErrorKind::Decode);
  }
  // An id count far past the section: refused without allocating.
  ByteWriter section;
  section.varint(std::numeric_limits<std::uint64_t>::max() / 2).raw({1, 4});
  auto spec = identity_spec();
  spec.section = section.bytes();
  auto m = load(build_container(spec));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::Decode);
}

// ---- tensor decode context -------------------------------------------------------------------

TEST(TensorDecodeContext, ReleasedAfterEveryFailureSoTheNextLoadSucceeds) {
  const auto good = build_container(identity_spec());
  auto trailing = identity_spec();
  trailing.section.push_back(0);
  auto bad_tensor = titanet_spec([](PayloadWriter& w) { w.tensor_ref(2, 6); });
  auto appended = good;
  appended.push_back(1);
  // The three containers fail at different stages: after the whole section was decoded, inside a
  // tensor reference, and at the length comparison. The good load after each one shows that
  // nothing was left behind on the thread.
  for (const auto& bad : {build_container(trailing), build_container(bad_tensor), appended}) {
    EXPECT_FALSE(load(bad).ok());
    EXPECT_FALSE(TensorDecodeContext::active());
    EXPECT_TRUE(load(good).ok());
  }
}

TEST(TensorDecodeContext, NestedUseIsRefused) {
  const auto good = build_container(identity_spec());
  std::vector<std::uint8_t> region(8);
  {
    TensorDecodeContext::Scope outer(region);
    EXPECT_TRUE(TensorDecodeContext::active());
    try {
      // The constructor throws, so `inner` never exists and has no destructor to run. The outer
      // scope must come through unchanged, which the checks on the active flag and region pointer
      // below confirm.
      TensorDecodeContext::Scope inner(region);
      FAIL() << "nested scope accepted";
    } catch (const Fatal& e) {
      EXPECT_STREQ(e.what(), "tensor decode context already in use");
    }
    // A load started while a decode is active on this thread is refused the same way.
    EXPECT_THROW((void)load(good), Fatal);
    EXPECT_TRUE(TensorDecodeContext::active());
    EXPECT_EQ(TensorDecodeContext::data_region().data(), region.data());
  }
  EXPECT_FALSE(TensorDecodeContext::active());
  EXPECT_TRUE(load(good).ok());
}

TEST(TensorDecodeContext, ThreadsLoadIndependently) {
  PayloadWriter w;
  // A reference of 16 bytes, not an empty one, so that the threads below have a real data pointer
  // to compare.
  auto net = titanet_network(w, [](PayloadWriter& bw) { bw.tensor_ref(0, 16); });
  ContainerSpec spec;
  spec.section = testing::model_section("t", 0, 0, 0, net, testing::identity_metadata());
  spec.data_region = w.data_region();
  const auto bytes = build_container(spec);
  std::vector<std::uint8_t> region(8);
  // This thread holds its context while the others load.
  TensorDecodeContext::Scope held(region);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      AlignedCopy copy(bytes);
      for (int i = 0; i < 20; ++i) {
        auto m = Model::from_slice(copy.span());
        // A thread that meets a failure returns before it counts itself, so `ok` stays below 4.
        if (!m.ok()) return;
        const auto* tn = m->network().get_if<TitaNetNetwork>();
        // The tensor must point into this thread's own copy. A context shared between threads
        // would give an address in another thread's buffer or in the region held by the main
        // thread.
        if (reinterpret_cast<const std::uint8_t*>(tn->params.mel_filterbank.data()) < copy.data() ||
            reinterpret_cast<const std::uint8_t*>(tn->params.mel_filterbank.data()) >=
                copy.data() + copy.size())
          return;
      }
      ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace qel::model
