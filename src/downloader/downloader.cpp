#include "downloader/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "common/utf8.h"
#include "downloader/catalogue.h"
#include "downloader/manifest.h"
#include "qel/qel.h"

namespace qel::downloader {

namespace {

std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

class StringSink : public BodySink {
 public:
  bool write(const char* data, std::size_t size) override {
    text.append(data, size);
    return true;
  }
  std::string text;
};

// A suffix no other download in this or another process picks at the same time.
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), ".%ld.%llu.%08llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(random() & 0xFFFFFFFFu));
  return buffer;
}

// The temporary file, created on the first byte (or at the end, for an empty body) and
// hashed while it is written. Removed again unless kept().
class TemporaryFile : public BodySink {
 public:
  explicit TemporaryFile(std::filesystem::path stem) : stem_(std::move(stem)) {}
  ~TemporaryFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool write(const char* data, std::size_t size) override {
    if (fd_ < 0 && !open()) return false;
    sha_.update(data, size);
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = last_os_error();
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Closes the complete file; false with error() set when that fails.
  bool finish() {
    if (fd_ < 0 && !open()) return false;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      error_ = last_os_error();
      return false;
    }
    return true;
  }

  std::string hex_digest() { return sha_.hex_digest(); }
  const std::filesystem::path& path() const { return path_; }
  const std::error_code& error() const { return error_; }
  void keep() { kept_ = true; }

 private:
  bool open() {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::filesystem::path candidate = stem_;
      candidate += unique_suffix();
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        path_ = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) break;
    }
    error_ = last_os_error();
    return false;
  }

  std::filesystem::path stem_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::error_code error_;
  Sha256 sha_;
};

Result<manifest::ModelMetadata, DownloadError> fetch_entry(std::string_view model_id,
                                                           const std::string& base) {
  const unsigned version = qel_get_compatible_model_version();
  StringSink body;
  GetOptions get;
  get.max_body = kMaxManifestBytes;
  const GetResult fetched = http_get(base + "manifest.json", body, get);
  if (fetched.status != GetResult::Status::Ok) {
    return make_err(DownloadError::manifest_download(fetched.description));
  }
  if (!is_valid_utf8(body.text)) {
    return make_err(DownloadError::manifest_download("the manifest is not valid UTF-8"));
  }
  auto parsed = manifest::parse(body.text);
  if (!parsed) return make_err(DownloadError::manifest_parse(parsed.error()));

  const auto model = parsed->models.find(std::string(model_id));
  if (model == parsed->models.end()) return make_err(DownloadError::model_not_found(model_id));
  std::string key = "v";  // appended: g++ 12 misreads "v" + to_string as overlapping copies
  key += std::to_string(version);
  const auto entry = model->second.versions.find(key);
  if (entry == model->second.versions.end()) {
    return make_err(DownloadError::version_not_found(model_id, version));
  }
  return entry->second;
}

}  // namespace

std::filesystem::path temporary_stem(const std::filesystem::path& target) {
  std::filesystem::path stem = target;
  stem.replace_extension("download");
  return stem;
}

Result<std::filesystem::path, DownloadError> download(std::string_view model_id,
                                                      const std::filesystem::path& download_dir,
                                                      const DownloadOptions& options) {
  // Read once, so both requests go to the same catalogue.
  auto base = catalogue_base_url();
  if (!base) return make_err(std::move(base).error());
  auto found = fetch_entry(model_id, *base);
  if (!found) return make_err(std::move(found).error());
  const manifest::ModelMetadata& entry = *found;

  if (download_dir.native().find('\0') != std::string::npos) {
    return make_err(DownloadError::io("directory path contains a NUL character"));
  }
  std::error_code ec;
  if (!download_dir.empty()) {
    // Every level created gets 0777 less the umask.
    std::filesystem::create_directories(download_dir, ec);
    if (ec) return make_err(DownloadError::io(ec));
  }

  const std::filesystem::path target = download_dir / entry.filename;
  // A target whose metadata cannot be read counts as absent; one that cannot be read fails.
  if (std::filesystem::exists(std::filesystem::status(target, ec)) && !ec) {
    auto matches = checksum_matches(target, entry.checksum);
    if (!matches) return make_err(std::move(matches).error());
    if (*matches) return target;
  }

  TemporaryFile temporary(temporary_stem(target));
  GetOptions get;
  get.progress = options.progress;
  // Concatenated as text: the catalogue decides what its file paths look like.
  const GetResult fetched = http_get(*base + entry.file, temporary, get);
  if (fetched.status == GetResult::Status::Failed) {
    return make_err(DownloadError::model_file_download(fetched.description));
  }
  if (fetched.status == GetResult::Status::Stopped) {
    if (temporary.error()) return make_err(DownloadError::io(temporary.error()));
    return make_err(DownloadError::model_file_download("stopped by the caller"));
  }
  if (!temporary.finish()) return make_err(DownloadError::io(temporary.error()));
  if (!digest_matches(temporary.hex_digest(), entry.checksum)) {
    return make_err(DownloadError::checksum_mismatch());
  }
  // The only step that touches the target.
  if (std::rename(temporary.path().c_str(), target.c_str()) != 0) {
    return make_err(DownloadError::io(last_os_error()));
  }
  temporary.keep();
  return target;
}

}  // namespace qel::downloader
