/*
 * Builds the HTTP request for one metric batch as a configured libcurl handle and later judges its
 * outcome; sending is left to the multi handle it is added to. prepare() encodes the batch,
 * compresses it if configured, then attaches headers and options, returning null as soon as a
 * stage fails. A Transfer owns the handle, header list and body together because libcurl keeps
 * pointers to the last two while the request runs.
 */
#include "telemetry/http_exporter.h"

#include <zlib.h>

#include "telemetry/otlp_encoder.h"

namespace qel::telemetry {

namespace {

// The answer's body is not needed.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

Transfer::~Transfer() {
  // The handle goes first because it still refers to the header list. The null checks cover a
  // Transfer that prepare() gave up on halfway.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

bool Transfer::delivered(CURLcode result) const {
  // CURLE_OK only means the exchange completed; an HTTP 500 also arrives with it, so the status is
  // checked separately.
  if (result != CURLE_OK) return false;
  long status = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status >= 200 && status < 300;
}

bool gzip_compress(const std::string& in, std::string& out) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream. The buffer is cut to the bytes written afterwards, and any result but Z_STREAM_END
  // counts as failure.
  out.resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

std::unique_ptr<Transfer> OtlpHttpExporter::prepare(const MetricBatch& batch) const {
  auto t = std::make_unique<Transfer>();
  const bool json = config_.protocol == Protocol::Json;
  std::string body = json ? encode_json(batch) : encode_protobuf(batch);
  if (config_.compression == Compression::Gzip) {
    if (!gzip_compress(body, t->body_)) return nullptr;
  } else {
    t->body_ = std::move(body);
  }
  t->easy_ = curl_easy_init();
  if (t->easy_ == nullptr) return nullptr;

  auto add_header = [&](const std::string& line) {
    // libcurl copies the line, so temporaries may be passed. On failure it returns null and leaves
    // the old list intact, so headers_ is replaced only on success and the destructor can still
    // free it.
    curl_slist* next = curl_slist_append(t->headers_, line.c_str());
    if (next == nullptr) return false;
    t->headers_ = next;
    return true;
  };
  bool ok =
      add_header(json ? "Content-Type: application/json" : "Content-Type: application/x-protobuf");
  if (config_.compression == Compression::Gzip) ok = ok && add_header("Content-Encoding: gzip");
  // No "Expect: 100-continue" round trip before the body.
  ok = ok && add_header("Expect:");
  for (const auto& [key, value] : config_.headers) ok = ok && add_header(key + ": " + value);
  if (!ok) return nullptr;

  CURL* e = t->easy_;
  // CURLOPT_POSTFIELDS stores a pointer without copying, so body_ must stay unchanged until the
  // transfer is over. The size is given explicitly because protobuf and gzip bodies can contain
  // zero bytes. CURL_SSLVERSION_TLSv1_2 sets a minimum, not an exact version.
  ok = curl_easy_setopt(e, CURLOPT_URL, config_.endpoint.c_str()) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers_) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data()) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size())) ==
           CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count())) ==
           CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard) == CURLE_OK &&
       // Peers are verified against the system trust store, or SSL_CERT_FILE when set.
       curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK;
  if (ok && !config_.ca_file.empty()) {
    ok = curl_easy_setopt(e, CURLOPT_CAINFO, config_.ca_file.c_str()) == CURLE_OK;
  }
  if (!ok) return nullptr;
  return t;
}

}  // namespace qel::telemetry
