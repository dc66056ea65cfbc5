#include "qelmodel/model_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

namespace qel::model {
namespace {

Error io_error(const std::string& path, const char* what, int err) {
  return Error{ErrorKind::Io,
               "cannot " + std::string(what) + " model file '" + path + "': " + std::strerror(err)};
}

// Closes the descriptor on every path out of from_file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A model whose framing cannot be processed, whose counts would size absurd buffers or whose
// floats are out of range is refused here rather than failing (or dividing by zero, or turning
// the output into NaN) later. Identity has fixed, valid values.
Status<Error> check_processable(const ModelMetadata& metadata) {
  if (metadata.kind() == ModelKind::Identity) return {};
  if (const char* problem = stft_config_problem(metadata.stft())) {
    return make_err(Error::decode(std::string("Unusable STFT configuration: ") + problem));
  }
  if (const char* problem = metadata_problem(metadata)) {
    return make_err(Error::decode(std::string("Unusable model metadata: ") + problem));
  }
  return {};
}

Result<Model, Error> decode(std::span<const std::uint8_t> bytes) {
  auto decoded = Model::from_slice(bytes);
  if (!decoded.ok()) return make_err(std::move(decoded.error()));
  if (auto checked = check_processable(decoded->metadata()); !checked.ok()) {
    return make_err(checked.error());
  }
  return decoded;
}

}  // namespace

ModelStorage::OwnedBytes::OwnedBytes(OwnedBytes&& o) noexcept
    : data(std::exchange(o.data, nullptr)) {}

ModelStorage::OwnedBytes::~OwnedBytes() { std::free(data); }

ModelStorage::ModelStorage(OwnedBytes owned, const std::uint8_t* bytes, std::size_t size,
                           Model model)
    : owned_(std::move(owned)), bytes_(bytes), size_(size), model_(std::move(model)) {}

ModelStorage::~ModelStorage() = default;

Result<std::shared_ptr<const ModelStorage>, Error> ModelStorage::from_file(
    const std::string& path) {
  // O_NONBLOCK keeps a FIFO path from blocking the loader; it is moot for regular files.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return make_err(io_error(path, "open", errno));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(io_error(path, "query", errno));
  // Only a regular file has a length to read up to (a FIFO or a device would be waited on).
  if (S_ISDIR(st.st_mode)) return make_err(io_error(path, "read", EISDIR));
  if (!S_ISREG(st.st_mode)) return make_err(io_error(path, "read", ENODEV));
  if (st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) >
          static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return make_err(Error{ErrorKind::Io, "model file length overflows isize"});
  }
  const auto size = static_cast<std::size_t>(st.st_size);

  // Read once into memory of our own: a shared map would let another process change the
  // weights after their checksums passed, or fault the audio thread by truncating the file. An
  // empty file still gets one byte, so that the address is valid; the decoder reads none.
  const std::size_t capacity =
      (size + kContainerAlignment) / kContainerAlignment * kContainerAlignment;
  OwnedBytes owned(static_cast<std::uint8_t*>(std::aligned_alloc(kContainerAlignment, capacity)));
  if (owned.data == nullptr) return make_err(io_error(path, "read", ENOMEM));
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.get(), owned.data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_err(io_error(path, "read", errno));
    // Shorter than it was a moment ago: it is being rewritten; what was read is not the model.
    if (n == 0) return make_err(io_error(path, "read", EIO));
    got += static_cast<std::size_t>(n);
  }
  fd.close();

  const std::uint8_t* bytes = owned.data;
  auto model = decode(std::span<const std::uint8_t>(bytes, size));
  if (!model.ok()) return make_err(std::move(model.error()));

  std::unique_ptr<ModelStorage> storage(
      new ModelStorage(std::move(owned), bytes, size, std::move(model.value())));
  return std::shared_ptr<const ModelStorage>(std::move(storage));
}

Result<std::shared_ptr<const ModelStorage>, Error> ModelStorage::from_buffer(
    const std::uint8_t* data, std::size_t length) {
  if (reinterpret_cast<std::uintptr_t>(data) % kContainerAlignment != 0) {
    return make_err(Error{ErrorKind::Unaligned, "model data must be 64-byte aligned"});
  }
  auto model = decode(std::span<const std::uint8_t>(data, length));
  if (!model.ok()) return make_err(std::move(model.error()));
  std::unique_ptr<ModelStorage> storage(
      new ModelStorage(OwnedBytes(), data, length, std::move(model.value())));
  return std::shared_ptr<const ModelStorage>(std::move(storage));
}

}  // namespace qel::model
