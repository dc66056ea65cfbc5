#include "downloader/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
// hashed while it is written. Removed again unless kept. Hashing and writing run on a helper
// thread one buffer behind the receiving one, so that decrypting and hashing overlap.
class TemporaryFile : public BodySink {
 public:
  explicit TemporaryFile(std::filesystem::path stem) : stem_(std::move(stem)) {
    filling_.reserve(kChunk);
    handed_.reserve(kChunk);
  }
  ~TemporaryFile() override {
    stop_worker();
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool write(const char* data, std::size_t size) override {
    if (fd_ < 0 && !open()) return false;
    while (size > 0) {
      const std::size_t n = std::min(size, kChunk - filling_.size());
      filling_.insert(filling_.end(), data, data + n);
      data += n;
      size -= n;
      if (filling_.size() == kChunk && !hand_off()) return false;
    }
    return true;
  }

  // Writes what is left and closes the file; false with error() set when that fails.
  bool finish() {
    if (fd_ < 0 && !open()) return false;
    if (!filling_.empty() && !hand_off()) return false;
    stop_worker();
    if (failed_ || error_) return false;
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
  // Why writing failed (empty if it did not); stops the worker first.
  const std::error_code& error() {
    stop_worker();
    return error_;
  }
  void keep() { kept_ = true; }

 private:
  static constexpr std::size_t kChunk = 1 << 20;

  bool open() {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::filesystem::path candidate = stem_;
      candidate += unique_suffix();
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        path_ = std::move(candidate);
        try {
          worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
          // Without a helper thread each buffer is hashed and written on hand-off.
        }
        return true;
      }
      if (errno != EEXIST) break;
    }
    error_ = last_os_error();
    return false;
  }

  // Hashes and writes one buffer; false with error_ set.
  bool consume(const std::vector<char>& buffer) {
    sha_.update(buffer.data(), buffer.size());
    const char* data = buffer.data();
    std::size_t size = buffer.size();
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

  // Gives the filled buffer to the worker once it is done with the previous one.
  bool hand_off() {
    if (!worker_.joinable()) {
      const bool ok = consume(filling_);
      filling_.clear();
      return ok;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    if (failed_) {
      lock.unlock();
      stop_worker();
      return false;
    }
    filling_.swap(handed_);
    filling_.clear();
    busy_ = true;
    ready_.notify_one();
    return true;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      const bool ok = consume(handed_);
      lock.lock();
      if (!ok) failed_ = true;
      busy_ = false;
      idle_.notify_one();
    }
  }

  // Lets the worker finish the buffer it holds, then ends it.
  void stop_worker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

  std::filesystem::path stem_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::error_code error_;  // written by the worker only while it holds a buffer
  Sha256 sha_;
  std::vector<char> filling_;  // receiving side
  std::vector<char> handed_;   // the worker's while busy_
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool failed_ = false;
  bool stopping_ = false;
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
  warn_if_plain_http(*base);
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
  // Never 0 (which means no limit): the manifest refuses a size of 0.
  get.max_body = entry.size.value_or(std::max<std::uint64_t>(options.max_model_bytes, 1));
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
