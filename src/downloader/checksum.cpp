/*
 * Hashes data in pieces through an OpenSSL digest context and compares files on disk with an
 * expected hexadecimal digest. A Sha256 is readied by its constructor, fed by update calls and
 * closed by one hex_digest. checksum_matches runs that sequence over blocks of up to 8192 bytes
 * and leaves the comparison to digest_matches.
 */
#include "downloader/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace qel::downloader {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

// Defined here because unique_ptr can delete State only where that type is complete.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA3 becomes "a3".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xF]);
  }
  return hex;
}

// Only `expected` is folded to lower case, so `hex_digest` must already be lower-case, as Sha256
// produces it.
bool digest_matches(std::string_view hex_digest, std::string_view expected) {
  if (hex_digest.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != hex_digest[i]) return false;
  }
  return true;
}

Result<bool, DownloadError> checksum_matches(const std::filesystem::path& path,
                                             std::string_view expected) {
  // open stops at the first NUL and would otherwise read a file of a shorter name.
  if (path.native().find('\0') != std::string::npos) {
    return make_err(DownloadError::io("file path contains a NUL character"));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(DownloadError::io(std::error_code(errno, std::generic_category())));
  Sha256 sha;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return make_err(DownloadError::io(std::error_code(error, std::generic_category())));
    }
    sha.update(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return digest_matches(sha.hex_digest(), expected);
}

}  // namespace qel::downloader
