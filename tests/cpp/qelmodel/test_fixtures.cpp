// Containers written by the model tools: every *.qelmodel in $QEL_TEST_FIXTURES must load and
// every tensor must lie inside the file's data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/container_writer.h"
#include "qelmodel/model.h"

namespace qel::model {
namespace {

// Loads every .qelmodel container found directly in the fixture directory and checks that the
// tensors of the resulting network point into the loaded buffer. An unset or empty variable, or a
// directory without containers, skips the test instead of failing it.
TEST(Fixtures, EveryContainerLoadsWithTensorsInsideTheBuffer) {
  const char* dir = std::getenv("QEL_TEST_FIXTURES");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "QEL_TEST_FIXTURES not set";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".qelmodel") files.push_back(e.path());
  }
  if (files.empty()) GTEST_SKIP() << "no .qelmodel files in " << dir;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // The tensor pointers are compared with this copy's address range, so it has to outlive the
    // model and the walk below.
    testing::AlignedCopy copy(bytes);
    auto m = Model::from_slice(copy.span());
    ASSERT_TRUE(m.ok()) << m.error().message;
    const std::uint8_t* lo = copy.data();
    const std::uint8_t* hi = lo + copy.size();
    std::size_t count = 0;
    for_each_tensor(m->network(), [&](const lattix::Tensor& t) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
      // Dividing the bytes left by 4 avoids a product that could overflow: 40 bytes left allow a
      // length of at most 10.
      EXPECT_TRUE(p >= lo && p <= hi && static_cast<std::size_t>(hi - p) / 4 >= t.len());
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4, 0u);
      EXPECT_TRUE(tensor_view_in_bounds(t)) << "tensor " << count << " shape exceeds its data";
      ++count;
    });
    // An identity network holds no tensors, so a count of zero is accepted for that kind alone.
    if (m->network().kind() != NetworkKind::Identity) {
      EXPECT_GT(count, 0u);
    }
  }
}

}  // namespace
}  // namespace qel::model
