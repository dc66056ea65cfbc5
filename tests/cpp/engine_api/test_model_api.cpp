/*
 * Checks how models are loaded, queried and destroyed through the C interface, using small
 * containers built in memory. A container reaches the loader either as an aligned buffer or as a
 * file in a temporary directory that is deleted at the end of the test. Failing loads start with a
 * sentinel in the output handle and must leave it there, while a successful load is destroyed by
 * the test itself. Where the C functions cannot show ownership, addresses or error messages, the
 * tests look at the storage directly. The resource checks read /proc/self and so depend on Linux.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/model_writer.h"
#include "engine_api/handles.h"
#include "qel/qel.h"

namespace {

using qel::model::StftConfig;
using qel::testing::AlignedCopy;
using qel::testing::build_container;
using qel::testing::enhancement_section;
using qel::testing::identity_section;
using qel::testing::periodic_hann;
using Bytes = std::vector<std::uint8_t>;

// Never dereferenced or destroyed, only compared. Being non-null, it also exposes a failing call
// that resets the output to null.
QelModelHandle const kSentinel = reinterpret_cast<QelModelHandle>(0x1234);

// The loaded model borrows the bytes of copy, so copy must stay alive until the model is
// destroyed.
QelErrorCode load_buffer(const AlignedCopy& copy, QelModelHandle* out) {
  return qel_model_create_from_buffer(out, copy.data(), copy.size());
}

// Owns a fresh directory and deletes it with its contents on destruction, so paths obtained from
// it are good only while the object lives.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "qel_engine_api_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place and needs a writable, NUL-terminated array.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    // A constructor cannot use the fatal ASSERT macros, so a missing directory ends the process.
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const Bytes& bytes) const {
    std::string p = path_ + "/" + name;
    // Opening for output truncates, so writing an existing name replaces its content; the lifetime
    // test relies on this to empty a file. The stream closes on return, before the caller uses the
    // path.
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  std::string path_;
};

// Counts directory entries, including the two dot entries and the descriptor opendir itself uses,
// so three open descriptors give 6. The surplus is the same in each call, which makes two results
// comparable; -1 means the folder could not be opened.
int open_descriptor_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Matches the path as a substring of each mapping line, so passing a directory finds a mapping of
// any file below it.
bool is_mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

// ---- null pointers ----

struct NullCase {
  const char* name;
  // Receives a valid model and valid output addresses; a case uses those it needs and puts null in
  // the place under test.
  std::function<QelErrorCode(QelModelHandle model, QelModelHandle* out, std::uint32_t* rate,
                             std::size_t* block)>
      call;
};

class NullPointers : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullPointers, ReturnOneAndChangeNothing) {
  const Bytes bytes = build_container({.section = identity_section()});
  AlignedCopy copy(bytes);
  QelModelHandle model = nullptr;
  ASSERT_EQ(load_buffer(copy, &model), QEL_SUCCESS);

  QelModelHandle out = kSentinel;
  // Recognisable start values, so a function that writes an output before it notices the null
  // argument is caught.
  std::uint32_t rate = 777;
  std::size_t block = 777;
  EXPECT_EQ(GetParam().call(model, &out, &rate, &block), QEL_NULL_POINTER);
  EXPECT_EQ(out, kSentinel);
  EXPECT_EQ(rate, 777u);
  EXPECT_EQ(block, 777u);
  qel_model_destroy(model);
}

const Bytes& identity_bytes() {
  // Built on first use and kept until the program ends, so the cases can hold references to it and
  // do not depend on the order in which globals are initialized.
  static const Bytes b = build_container({.section = identity_section()});
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    ModelFunctions, NullPointers,
    ::testing::Values(
        NullCase{"FileOut",
                 [](QelModelHandle, QelModelHandle*, std::uint32_t*, std::size_t*) {
                   // The path does not exist either, yet the null code is expected: the pointer
                   // check has to win over the file system error.
                   return qel_model_create_from_file(nullptr, "/nonexistent");
                 }},
        NullCase{"FilePath", [](QelModelHandle, QelModelHandle* out, std::uint32_t*,
                                std::size_t*) { return qel_model_create_from_file(out, nullptr); }},
        NullCase{"BufferOut",
                 [](QelModelHandle, QelModelHandle*, std::uint32_t*, std::size_t*) {
                   // The data is a valid container, which leaves the null output as the only thing
                   // wrong with the call.
                   static AlignedCopy copy(identity_bytes());
                   return qel_model_create_from_buffer(nullptr, copy.data(), copy.size());
                 }},
        NullCase{"BufferData",
                 [](QelModelHandle, QelModelHandle* out, std::uint32_t*, std::size_t*) {
                   // An empty buffer with a real address is QEL_MODEL_INVALID; with a null address
                   // the null code takes precedence, even at size 0.
                   return qel_model_create_from_buffer(out, nullptr, 0);
                 }},
        NullCase{"SampleRateModel",
                 [](QelModelHandle, QelModelHandle*, std::uint32_t* rate, std::size_t*) {
                   return qel_model_get_optimal_sample_rate(nullptr, rate);
                 }},
        NullCase{"SampleRateOut",
                 [](QelModelHandle m, QelModelHandle*, std::uint32_t*, std::size_t*) {
                   return qel_model_get_optimal_sample_rate(m, nullptr);
                 }},
        NullCase{"BlockSizeModel",
                 [](QelModelHandle, QelModelHandle*, std::uint32_t*, std::size_t* block) {
                   return qel_model_get_optimal_block_size(nullptr, 48000, block);
                 }},
        NullCase{"BlockSizeOut",
                 [](QelModelHandle m, QelModelHandle*, std::uint32_t*, std::size_t*) {
                   return qel_model_get_optimal_block_size(m, 48000, nullptr);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelHandle, NullModelHasNoIdAndDestroysQuietly) {
  EXPECT_EQ(qel_model_get_id(nullptr), nullptr);
  qel_model_destroy(nullptr);
}

// ---- loading failures ----

struct LoadCase {
  // Used as the test's name suffix through the name generator, so it must be unique within the
  // suite and made of letters, digits or underscores.
  const char* name;
  // Builds the path to load inside `dir`.
  std::function<std::string(const TempDir& dir)> path;
  QelErrorCode expected;
};

class FileLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(FileLoad, FailsWithCodeAndLeavesOutput) {
  TempDir dir;
  QelModelHandle out = kSentinel;
  // The temporary path string lives until the end of the full expression, so the pointer from
  // c_str() is valid during the call.
  EXPECT_EQ(qel_model_create_from_file(&out, GetParam().path(dir).c_str()), GetParam().expected);
  EXPECT_EQ(out, kSentinel);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FileLoad,
    ::testing::Values(
        LoadCase{"Missing", [](const TempDir& d) { return d.path() + "/missing.qelmodel"; },
                 QEL_FILE_SYSTEM_ERROR},
        LoadCase{"Directory", [](const TempDir& d) { return d.path(); }, QEL_FILE_SYSTEM_ERROR},
        // A loadable file behind a name that is not UTF-8: the path check comes first.
        LoadCase{"InvalidUtf8",
                 [](const TempDir& d) { return d.write("bad\xff\xfe.qelmodel", identity_bytes()); },
                 QEL_FILE_PATH_INVALID},
        LoadCase{"Empty", [](const TempDir& d) { return d.write("empty.qelmodel", {}); },
                 QEL_MODEL_INVALID},
        LoadCase{"Truncated",
                 [](const TempDir& d) {
                   // Only the last byte is dropped; even that must be noticed rather than read
                   // past.
                   const Bytes& whole = identity_bytes();
                   return d.write("short.qelmodel", Bytes(whole.begin(), whole.end() - 1));
                 },
                 QEL_MODEL_INVALID},
        LoadCase{"Version5",
                 [](const TempDir& d) {
                   return d.write("v5.qelmodel",
                                  build_container({.section = identity_section(), .version = 5}));
                 },
                 QEL_MODEL_VERSION_UNSUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

// The detail says which file and why, beyond the code.
TEST(ModelLoad, FailureDetailNamesTheFileAndTheReason) {
  TempDir dir;
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.path() + "/missing.qelmodel", "No such file or directory"},
      {dir.write("junk.qelmodel", Bytes(64, 0x5a)), "end of data"},
  };
  for (const auto& c : cases) {
    QelModelHandle out = kSentinel;
    EXPECT_NE(qel_model_create_from_file(&out, c.path.c_str()), QEL_SUCCESS) << c.path;
    // The detail describes the last error, so it is copied before another library call can replace
    // it.
    const std::string detail = qel_get_last_error_detail();
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    // A missing file must be named in the detail; for the junk content only the reason is
    // required.
    if (std::string(c.reason) != "end of data") {
      EXPECT_NE(detail.find(c.path), std::string::npos) << detail;
    }
  }
}

TEST(ModelLoad, FromFileReportsIdAndIdentityFraming) {
  TempDir dir;
  std::string path =
      dir.write("id.qelmodel", build_container({.section = identity_section("my-identity")}));
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(qel_model_get_id(model), "my-identity");
  // Compares addresses, not text: repeated calls must return the same pointer rather than a new
  // string each time.
  EXPECT_EQ(qel_model_get_id(model), qel_model_get_id(model));
  std::uint32_t rate = 0;
  ASSERT_EQ(qel_model_get_optimal_sample_rate(model, &rate), QEL_SUCCESS);
  EXPECT_EQ(rate, 48000u);
  EXPECT_TRUE(model->storage->owns_bytes());
  qel_model_destroy(model);
}

TEST(ModelLoad, AlignmentOfCallerBuffer) {
  const Bytes bytes = build_container({.section = identity_section()});
  // The same bytes as the aligned copy below, displaced by 8, so the refusal can only come from
  // the address.
  AlignedCopy displaced(bytes, 8);
  QelModelHandle out = kSentinel;
  EXPECT_EQ(load_buffer(displaced, &out), QEL_MODEL_DATA_UNALIGNED);
  EXPECT_EQ(out, kSentinel);

  AlignedCopy aligned(bytes);
  // out still holds the sentinel from the refused load, which is how the next check can tell that
  // a handle was written.
  ASSERT_EQ(load_buffer(aligned, &out), QEL_SUCCESS);
  ASSERT_NE(out, kSentinel);
  // Borrowed, not copied.
  EXPECT_EQ(out->storage->bytes(), aligned.data());
  EXPECT_FALSE(out->storage->owns_bytes());
  // Comes before aligned goes out of scope, since the model still refers to its bytes.
  qel_model_destroy(out);
}

TEST(ModelLoad, BufferFailuresKeepOutput) {
  // Versions on either side, 5 and 7, get the version code, while inputs too short to be a
  // container, empty or two bytes long, count as invalid.
  const std::pair<Bytes, QelErrorCode> cases[] = {
      {build_container({.section = identity_section(), .version = 5}),
       QEL_MODEL_VERSION_UNSUPPORTED},
      {build_container({.section = identity_section(), .version = 7}),
       QEL_MODEL_VERSION_UNSUPPORTED},
      {Bytes{}, QEL_MODEL_INVALID},
      {Bytes{0, 0}, QEL_MODEL_INVALID},
  };
  for (const auto& [bytes, code] : cases) {
    AlignedCopy copy(bytes);
    QelModelHandle out = kSentinel;
    EXPECT_EQ(load_buffer(copy, &out), code);
    EXPECT_EQ(out, kSentinel);
  }
}

TEST(ModelLoad, IdentifierWithNulByteIsRefusedByTheHandleOnly) {
  // The container itself is valid; only the NUL-terminated identifier cannot represent it.
  AlignedCopy copy(build_container({.section = identity_section(std::string("a\0b", 3))}));
  auto storage = qel::model::ModelStorage::from_buffer(copy.data(), copy.size());
  ASSERT_TRUE(storage.ok());
  // The id keeps all three characters including the NUL. Read as a C string it would end after
  // "a", so the handle refuses the model instead of reporting a shortened id.
  EXPECT_EQ(storage.value()->model().id().size(), 3u);
  QelModelHandle out = kSentinel;
  EXPECT_EQ(load_buffer(copy, &out), QEL_MODEL_INVALID);
  EXPECT_EQ(out, kSentinel);
}

// ---- STFT framing ----

struct FramingCase {
  const char* name;
  // The cases pass periodic_hann the sample rate, FFT size, window size and hop size, in that
  // order.
  StftConfig stft;
  QelErrorCode expected;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, UnprocessableFramingIsRefusedAtLoad) {
  AlignedCopy copy(build_container({.section = enhancement_section("enh", GetParam().stft)}));
  QelModelHandle out = kSentinel;
  EXPECT_EQ(load_buffer(copy, &out), GetParam().expected);
  // An accepted framing yields a real handle to release, and the checks below apply to refusals
  // only.
  if (GetParam().expected == QEL_SUCCESS) {
    qel_model_destroy(out);
    return;
  }
  EXPECT_EQ(out, kSentinel);
  // Refused for its framing, not for some other decoding fault.
  auto loaded = qel::model::ModelStorage::from_buffer(copy.data(), copy.size());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, qel::model::ErrorKind::Decode);
  EXPECT_NE(loaded.error().message.find("STFT"), std::string::npos) << loaded.error().message;
}

// The limits are inclusive: with an FFT of 320, a hop or window of 320 loads and 321 is refused. A
// window shorter than the FFT is accepted, and a zero rate, FFT size or hop is not.
INSTANTIATE_TEST_SUITE_P(
    Stft, Framing,
    ::testing::Values(
        FramingCase{"ZeroSampleRate", periodic_hann(0, 320, 320, 160), QEL_MODEL_INVALID},
        FramingCase{"ZeroFft", periodic_hann(16000, 0, 0, 0), QEL_MODEL_INVALID},
        FramingCase{"ZeroHop", periodic_hann(16000, 320, 320, 0), QEL_MODEL_INVALID},
        FramingCase{"HopAboveFft", periodic_hann(16000, 320, 320, 321), QEL_MODEL_INVALID},
        FramingCase{"WindowAboveFft", periodic_hann(16000, 320, 321, 160), QEL_MODEL_INVALID},
        FramingCase{"HopAndWindowEqualFft", periodic_hann(16000, 320, 320, 320), QEL_SUCCESS},
        FramingCase{"ShortWindow", periodic_hann(16000, 512, 320, 160), QEL_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockSizeCase {
  bool identity;
  std::uint32_t host_rate;
  std::size_t expected;
};

class OptimalBlockSize : public ::testing::TestWithParam<BlockSizeCase> {};

// The expected block is the hop scaled by host rate over model rate. For the enhancement model,
// 160 * 44100 / 16000 gives 441 and 160 * 48000 / 16000 gives 480.
TEST_P(OptimalBlockSize, IsTheHopAtTheHostRate) {
  const auto& c = GetParam();
  AlignedCopy copy(build_container(
      {.section = c.identity
                      ? identity_section()
                      : enhancement_section("enh16k", periodic_hann(16000, 320, 320, 160))}));
  QelModelHandle model = nullptr;
  ASSERT_EQ(load_buffer(copy, &model), QEL_SUCCESS);
  // Neither zero nor an expected result, so the case with host rate 0 proves that 0 was really
  // written.
  std::size_t block = 12345;
  ASSERT_EQ(qel_model_get_optimal_block_size(model, c.host_rate, &block), QEL_SUCCESS);
  EXPECT_EQ(block, c.expected);
  std::uint32_t rate = 0;
  ASSERT_EQ(qel_model_get_optimal_sample_rate(model, &rate), QEL_SUCCESS);
  EXPECT_EQ(rate, c.identity ? 48000u : 16000u);
  qel_model_destroy(model);
}

// The largest 32-bit rate gives 42949672.95, and the expected 42949672 shows that the fraction is
// cut off. The product with the hop no longer fits 32 bits there. The identity model gets the same
// sizes as a 10 ms hop: 480 at 48000 and 441 at 44100.
INSTANTIATE_TEST_SUITE_P(
    Rates, OptimalBlockSize,
    ::testing::Values(BlockSizeCase{false, 16000, 160}, BlockSizeCase{false, 48000, 480},
                      BlockSizeCase{false, 44100, 441}, BlockSizeCase{false, 0, 0},
                      BlockSizeCase{false, 4294967295u, 42949672}, BlockSizeCase{true, 16000, 160},
                      BlockSizeCase{true, 44100, 441}, BlockSizeCase{true, 48000, 480}),
    [](const auto& info) {
      // Several cases share a host rate, so the model kind is part of the name to keep names
      // unique.
      return std::string(info.param.identity ? "Identity" : "Hop160At16k") + "_" +
             std::to_string(info.param.host_rate);
    });

// ---- lifetime and resources ----

// The storage holds the file's bytes itself: nothing maps the file, so another process
// rewriting or truncating it cannot reach a loaded model.
TEST(ModelLifetime, StorageOutlivesHandleAndNeverMapsTheFile) {
  TempDir dir;
  const Bytes bytes = build_container({.section = identity_section("shared")});
  std::string path = dir.write("shared.qelmodel", bytes);
  QelModelHandle model = nullptr;
  ASSERT_EQ(qel_model_create_from_file(&model, path.c_str()), QEL_SUCCESS);
  // A second owner of the storage, so destroying the handle on the next line must not free the
  // bytes.
  std::shared_ptr<const qel::model::ModelStorage> held = model->storage;
  qel_model_destroy(model);

  EXPECT_FALSE(is_mapped(path));
  EXPECT_TRUE(held->owns_bytes());
  // The storage places the file's bytes on a 64-byte boundary, so a file load does not meet the
  // alignment refusal that a displaced caller buffer does.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(held->bytes()) % 64, 0u);
  EXPECT_EQ(0, std::memcmp(held->bytes(), bytes.data(), bytes.size()));
  // Empties the file on disk while the storage is still held; the id and size read afterwards must
  // come from memory.
  dir.write("shared.qelmodel", {});
  EXPECT_EQ(held->model().id(), "shared");
  EXPECT_EQ(held->size(), bytes.size());
  held.reset();
  EXPECT_FALSE(is_mapped(path));
}

TEST(ModelLifetime, NoDescriptorOrMapLeftBehind) {
  TempDir dir;
  const std::string good =
      dir.write("good.qelmodel", build_container({.section = identity_section()}));
  // Each path fails for a different reason: no content, version, framing, a directory in place of
  // a file, and no file at all. Every way out of the loader has to release what it opened.
  const std::vector<std::string> bad = {
      dir.write("empty.qelmodel", {}),
      dir.write("v5.qelmodel", build_container({.section = identity_section(), .version = 5})),
      dir.write("hop0.qelmodel", build_container({.section = enhancement_section(
                                                      "e", periodic_hann(16000, 320, 320, 0))})),
      dir.path(),
      dir.path() + "/missing.qelmodel",
  };
  // Taken after all the files have been written and closed, so only the loads in the loop can
  // change the count.
  const int before = open_descriptor_count();
  ASSERT_GT(before, 0);
  // Repetition makes a leak plain: one descriptor lost per load on a single path would raise the
  // count by 50.
  for (int i = 0; i < 50; ++i) {
    QelModelHandle model = nullptr;
    ASSERT_EQ(qel_model_create_from_file(&model, good.c_str()), QEL_SUCCESS);
    qel_model_destroy(model);
    for (const auto& path : bad) {
      QelModelHandle out = kSentinel;
      EXPECT_NE(qel_model_create_from_file(&out, path.c_str()), QEL_SUCCESS);
      EXPECT_EQ(out, kSentinel);
    }
  }
  EXPECT_EQ(open_descriptor_count(), before);
  // The directory is part of every file's path here, so one search covers the good file and all
  // the bad ones.
  EXPECT_FALSE(is_mapped(dir.path()));
}

}  // namespace
