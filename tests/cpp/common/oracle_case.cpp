/*
 * Reads oracle case files into named maps and compares tensors with the expected values in them.
 * OracleCase::load pulls the whole file into memory and decodes it in one forward pass; lookups
 * then return references into the maps, and tensor views borrow their storage. A case must
 * therefore outlive each view or reference taken from it.
 */
#include "common/oracle_case.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qel::testing {

namespace {

// A forward cursor over the file's bytes. Both readers check the remaining length before they
// advance, so a short file throws instead of being read past its end.
struct Reader {
  std::vector<char> bytes;
  std::size_t pos = 0;
  template <class T>
  T get() {
    if (pos + sizeof(T) > bytes.size()) throw std::runtime_error("case file truncated");
    T v;
    // Copied rather than cast, because names of any length leave pos unaligned. The bytes are
    // taken in the host's byte order.
    std::memcpy(&v, bytes.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  std::string str(std::size_t n) {
    if (pos + n > bytes.size()) throw std::runtime_error("case file truncated");
    std::string s(bytes.data() + pos, n);
    pos += n;
    return s;
  }
};

}  // namespace

// Right-aligns the stored dims in the four slots of a Shape: dims {2, 3} go to slots 2 and 3. At
// most four dims are allowed, since 4 - ndim is unsigned.
lattix::Tensor OracleTensor::view() const {
  lattix::Shape s;
  s.ndim = dims.size();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    s.dims[4 - s.ndim + i] = dims[i];
    s.strides[4 - s.ndim + i] = strides[i];
  }
  // Leading inactive strides as in standard layout: the element count.
  std::size_t count = 1;
  // For dims {2, 3} the count is 6, which becomes the stride of slots 0 and 1. Without dims it
  // stays 1.
  for (std::size_t d : dims) count *= d;
  for (std::size_t i = 0; i < 4 - s.ndim; ++i) s.strides[i] = count;
  return lattix::Tensor::borrowed(storage.data(), storage.size(), s);
}

std::vector<float> OracleTensor::logical() const { return logical_elements(view()); }

// Walks the shape with the last dimension fastest and applies the strides, so the result is
// contiguous whatever the storage layout. Dims {1, 1, 2, 3} with strides {6, 6, 1, 2} read
// elements 0, 2, 4, 1, 3, 5.
std::vector<float> logical_elements(const lattix::Tensor& t) {
  const lattix::Shape& s = t.shape();
  std::vector<float> out;
  out.reserve(s.numel());
  for (std::size_t a = 0; a < s.dims[0]; ++a)
    for (std::size_t b = 0; b < s.dims[1]; ++b)
      for (std::size_t c = 0; c < s.dims[2]; ++c)
        for (std::size_t d = 0; d < s.dims[3]; ++d)
          out.push_back(
              t.data()[a * s.strides[0] + b * s.strides[1] + c * s.strides[2] + d * s.strides[3]]);
  return out;
}

// Layout: eight magic bytes, an entry count, then per entry a length-prefixed name, a type byte
// and the value. A name repeated within one type keeps the last value.
OracleCase OracleCase::load(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path.string());
  Reader r{std::vector<char>(std::istreambuf_iterator<char>(f), {})};
  if (r.str(8) != "QELCASE1") throw std::runtime_error("not a case file: " + path.string());
  OracleCase c;
  c.path_ = path.string();
  const auto count = r.get<std::uint32_t>();
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::string name = r.str(r.get<std::uint32_t>());
    const auto type = r.get<std::uint8_t>();
    if (type == 0) {
      const auto n = r.get<std::uint32_t>();
      std::vector<std::int64_t> v(n);
      for (auto& x : v) x = r.get<std::int64_t>();
      c.ints_[name] = std::move(v);
    } else if (type == 1) {
      OracleTensor t;
      const auto nd = r.get<std::uint32_t>();
      t.dims.resize(nd);
      t.strides.resize(nd);
      for (auto& d : t.dims) d = r.get<std::uint64_t>();
      for (auto& s : t.strides) s = static_cast<std::size_t>(r.get<std::int64_t>());
      // The element count is stored apart from the dims, because strided storage may hold more
      // elements than the dims multiply to.
      t.storage.resize(r.get<std::uint64_t>());
      for (auto& x : t.storage) x = r.get<float>();
      c.tensors_[name] = std::move(t);
    } else if (type == 2) {
      c.strings_[name] = r.str(r.get<std::uint32_t>());
    } else {
      // Entries carry no overall length, so an unknown type cannot be skipped.
      throw std::runtime_error("unknown entry type in " + path.string());
    }
  }
  return c;
}

bool OracleCase::has(const std::string& n) const {
  return ints_.count(n) || tensors_.count(n) || strings_.count(n);
}
const std::vector<std::int64_t>& OracleCase::ints(const std::string& n) const {
  auto it = ints_.find(n);
  if (it == ints_.end()) throw std::runtime_error(path_ + ": no ints " + n);
  return it->second;
}
const OracleTensor& OracleCase::tensor(const std::string& n) const {
  auto it = tensors_.find(n);
  if (it == tensors_.end()) throw std::runtime_error(path_ + ": no tensor " + n);
  return it->second;
}
const OracleTensor* OracleCase::tensor_if(const std::string& n) const {
  auto it = tensors_.find(n);
  return it == tensors_.end() ? nullptr : &it->second;
}
// The view borrows from this case; nullopt stands for a tensor the case does not have.
std::optional<lattix::Tensor> OracleCase::view_if(const std::string& n) const {
  const OracleTensor* t = tensor_if(n);
  if (t == nullptr) return std::nullopt;
  return t->view();
}
const std::string& OracleCase::str(const std::string& n) const {
  auto it = strings_.find(n);
  if (it == strings_.end()) throw std::runtime_error(path_ + ": no string " + n);
  return it->second;
}

bool oracle_dir_set() {
  // A variable set to the empty string counts as unset.
  const char* d = std::getenv("QEL_TEST_ORACLE");
  return d != nullptr && *d != '\0';
}

std::vector<std::filesystem::path> oracle_files(const std::string& sub, const std::string& suffix) {
  std::vector<std::filesystem::path> out;
  if (!oracle_dir_set()) return out;
  const std::filesystem::path dir = std::filesystem::path(std::getenv("QEL_TEST_ORACLE")) / sub;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path());
    }
  }
  // Directory iteration has no defined order; sorting keeps the order of cases stable between
  // runs.
  std::sort(out.begin(), out.end());
  return out;
}

// For {1, 2.1} against {1, 2} the worst difference is 0.1 and the scale 2, giving 0.05. The 1e-6
// floor avoids a division by zero when every expected value is 0. Vectors of different length give
// infinity.
double relative_error(const std::vector<float>& a, const std::vector<float>& e) {
  if (a.size() != e.size()) return INFINITY;
  double scale = 1e-6, worst = 0.0;
  for (float v : e) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(e[i]));
    // Written as a negated comparison so that a NaN difference also enters the branch, where it
    // becomes infinity and cannot be replaced by a later finite one.
    if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
  }
  return worst / scale;
}

std::shared_ptr<const model::ModelStorage> load_model_file(const std::filesystem::path& path) {
  auto m = model::ModelStorage::from_file(path.string());
  if (!m.ok()) throw std::runtime_error("cannot load " + path.string());
  return m.value();
}

}  // namespace qel::testing
