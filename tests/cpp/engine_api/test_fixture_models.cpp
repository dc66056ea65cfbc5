// The writer's fixture set ($QEL_TEST_FIXTURES) through both C entry points: valid containers
// load from a file (read into the model's own bytes) and from a caller buffer with every tensor
// a view into those bytes;
// broken ones fail with their code and leave the output alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "engine_api/handles.h"
#include "qel/qel.h"
#include "qelmodel/network.h"

namespace {

namespace fs = std::filesystem;

// Looks at the given folder only, so files under broken/ do not mix with the valid ones. A missing
// folder gives an empty list, which the tests turn into a skip. The order of the files is
// unspecified.
std::vector<fs::path> containers_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".qelmodel") out.push_back(e.path());
  }
  return out;
}

fs::path fixture_dir() {
  const char* dir = std::getenv("QEL_TEST_FIXTURES");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

qel::AlignedBuffer<std::uint8_t> read_aligned(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // At least one element is allocated even for an empty file. Callers take the length from
  // fs::file_size, so this extra byte is never counted as content.
  qel::AlignedBuffer<std::uint8_t> b(v.empty() ? 1 : v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size());
  return b;
}

// Every tensor must point into [lo, hi) with all its elements: a view, never a copy.
void expect_views_into(QelModelHandle model, const std::uint8_t* lo, std::size_t size) {
  const std::uint8_t* hi = lo + size;
  std::size_t count = 0;
  qel::model::for_each_tensor(model->storage->model().network(), [&](const qel::lattix::Tensor& t) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    // Elements are 4 bytes wide and the end may coincide with hi: 10 elements starting at lo + 64
    // need a size of at least 104.
    EXPECT_TRUE(p >= lo && p + 4 * t.len() <= hi) << "tensor " << count << " is not a view";
    ++count;
  });
  // Without a single tensor the checks above would pass without having run, so a network of
  // another kind must have visited at least one. An Identity network may have none.
  if (model->storage->model().network().kind() != qel::model::NetworkKind::Identity) {
    EXPECT_GT(count, 0u);
  }
}

TEST(FixtureModels, ValidContainersLoadAsViewsThroughBothEntryPoints) {
  const auto files = containers_in(fixture_dir());
  if (files.empty()) GTEST_SKIP() << "QEL_TEST_FIXTURES not set or empty";
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    QelModelHandle mapped = nullptr;
    ASSERT_EQ(qel_model_create_from_file(&mapped, path.c_str()), QEL_SUCCESS);
    // Despite the variable's name, the model loaded from a file holds its own bytes; the views are
    // checked against that storage.
    ASSERT_TRUE(mapped->storage->owns_bytes());
    expect_views_into(mapped, mapped->storage->bytes(), mapped->storage->size());
    EXPECT_EQ(mapped->storage->size(), fs::file_size(path));

    // The borrowed model points into this buffer, so the buffer has to outlive it; the model is
    // destroyed before the loop body ends.
    auto bytes = read_aligned(path);
    QelModelHandle borrowed = nullptr;
    ASSERT_EQ(qel_model_create_from_buffer(&borrowed, bytes.data(), fs::file_size(path)),
              QEL_SUCCESS);
    EXPECT_FALSE(borrowed->storage->owns_bytes());
    EXPECT_EQ(borrowed->storage->bytes(), bytes.data());
    expect_views_into(borrowed, bytes.data(), fs::file_size(path));
    EXPECT_STREQ(qel_model_get_id(mapped), qel_model_get_id(borrowed));
    qel_model_destroy(borrowed);
    qel_model_destroy(mapped);
  }
}

TEST(FixtureModels, BrokenContainersFailWithTheirCode) {
  const auto files = containers_in(fixture_dir() / "broken");
  if (files.empty()) GTEST_SKIP() << "QEL_TEST_FIXTURES not set or has no broken/ folder";
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::string name = path.filename().string();
    // rfind with position 0 is a prefix test, so any suffix after the version number still
    // matches. Every other file in the folder must fail as QEL_MODEL_INVALID.
    const bool version =
        name.rfind("broken_version_5", 0) == 0 || name.rfind("broken_version_7", 0) == 0;
    const QelErrorCode expected = version ? QEL_MODEL_VERSION_UNSUPPORTED : QEL_MODEL_INVALID;
    // A non-null value that is never dereferenced. Starting from null would not reveal a call that
    // clears the output on failure.
    auto* const sentinel = reinterpret_cast<QelModelHandle>(0x1234);
    QelModelHandle out = sentinel;
    EXPECT_EQ(qel_model_create_from_file(&out, path.c_str()), expected);
    EXPECT_EQ(out, sentinel);
    auto bytes = read_aligned(path);
    // Uses the same out again, so it must still hold the sentinel after both entry points have
    // failed.
    EXPECT_EQ(qel_model_create_from_buffer(&out, bytes.data(), fs::file_size(path)), expected);
    EXPECT_EQ(out, sentinel);
  }
}

}  // namespace
