// Reader of the oracle case files written by the reference networks (qelmodel.oracle): named
// integer lists, strided float tensors and strings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lattix/tensor.h"
#include "qelmodel/model_storage.h"

namespace qel::testing {

struct OracleTensor {
  std::vector<std::size_t> dims;
  std::vector<std::size_t> strides;
  std::vector<float> storage;

  // A borrowed view with the stored shape and strides (the storage must outlive it).
  lattix::Tensor view() const;
  // The logical elements in row-major order.
  std::vector<float> logical() const;
};

class OracleCase {
 public:
  static OracleCase load(const std::filesystem::path& path);

  const std::string& path() const { return path_; }
  bool has(const std::string& name) const;
  const std::vector<std::int64_t>& ints(const std::string& name) const;
  const OracleTensor& tensor(const std::string& name) const;
  const OracleTensor* tensor_if(const std::string& name) const;
  std::optional<lattix::Tensor> view_if(const std::string& name) const;
  const std::string& str(const std::string& name) const;

 private:
  std::string path_;
  std::map<std::string, std::vector<std::int64_t>> ints_;
  std::map<std::string, OracleTensor> tensors_;
  std::map<std::string, std::string> strings_;
};

// Case files under $QEL_TEST_ORACLE/<sub> with the given suffix, sorted; empty when unset.
std::vector<std::filesystem::path> oracle_files(const std::string& sub, const std::string& suffix);
bool oracle_dir_set();
// The model file written next to a case; a file that does not load throws.
std::shared_ptr<const model::ModelStorage> load_model_file(const std::filesystem::path& path);

// max |a - b| / max(max |expected|, 1e-6); shapes must agree.
double relative_error(const std::vector<float>& actual, const std::vector<float>& expected);
// The logical elements of a tensor in row-major order.
std::vector<float> logical_elements(const lattix::Tensor& t);

}  // namespace qel::testing
