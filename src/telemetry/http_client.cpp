#include "telemetry/http_client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "telemetry/percent_decode.h"

namespace qel::http {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "user:password@host:port" into its parts; false when the host is missing or the port is
// not a number in range.
bool parse_authority(std::string_view authority, std::string& user, std::string& password,
                     std::string& host, int& port) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    user = telemetry::percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos)
      password = telemetry::percent_decode(info.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host.assign(authority.substr(1, close - 1));
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host.assign(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (host.empty()) return false;
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    if (!rest.empty()) {
      int value = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      if (ec != std::errc() || end != rest.data() + rest.size() || value <= 0 || value > 65535) {
        return false;
      }
      port = value;
    }
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// no_proxy entries are separated by commas or blanks; a leading dot is optional. An address
// matches only itself, a name also its subdomains.
bool bypasses_proxy(const std::string& host, std::string_view list) {
  const bool address = is_ip_literal(host);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t') ++end;
    std::string_view entry = list.substr(i, end - i);
    i = end;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.empty()) continue;
    if (iequals(host, entry)) return true;
    if (!address && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        iequals(std::string_view(host).substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && iequals(url.substr(0, scheme.size()), scheme);
}

std::optional<Url> parse_url(std::string_view text) {
  Url url;
  if (has_scheme(text, "http://")) {
    url.scheme = "http";
    url.port = 80;
  } else if (has_scheme(text, "https://")) {
    url.scheme = "https";
    url.port = 443;
  } else {
    return std::nullopt;
  }
  text.remove_prefix(url.scheme.size() + 3);
  const std::size_t fragment = text.find('#');
  if (fragment != std::string_view::npos) text = text.substr(0, fragment);
  const std::size_t end = text.find_first_of("/?");
  if (!parse_authority(text.substr(0, end), url.user, url.password, url.host, url.port)) {
    return std::nullopt;
  }
  url.target = end == std::string_view::npos ? "/" : std::string(text.substr(end));
  if (url.target.front() == '?') url.target = '/' + url.target;
  // A request line or a Host header cannot carry these (a redirect's Location is the server's).
  auto unsafe = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  for (const char c : url.target) {
    if (unsafe(c)) return std::nullopt;
  }
  for (const char c : url.host) {
    if (unsafe(c) || c == '/' || c == '\\' || c == '@') return std::nullopt;
  }
  return url;
}

bool proxy_for(const Url& url, std::optional<Proxy>& proxy, std::string& error) {
  proxy.reset();
  std::optional<std::string> no_proxy = env("no_proxy");
  if (!no_proxy) no_proxy = env("NO_PROXY");
  if (no_proxy && bypasses_proxy(url.host, *no_proxy)) return true;
  // Only the lower-case http_proxy: a web server's CGI environment may set HTTP_PROXY from a
  // request header.
  std::optional<std::string> chosen =
      url.scheme == "https" ? (env("https_proxy") ? env("https_proxy") : env("HTTPS_PROXY"))
                            : env("http_proxy");
  if (!chosen) chosen = env("all_proxy") ? env("all_proxy") : env("ALL_PROXY");
  if (!chosen) return true;
  std::string_view text = *chosen;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) {
    if (!iequals(text.substr(0, scheme_end), "http")) {
      error = "unsupported proxy scheme: " + std::string(text.substr(0, scheme_end));
      return false;
    }
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find('/'));
  Proxy p;
  if (!parse_authority(text, p.user, p.password, p.host, p.port)) {
    error = "malformed proxy setting: " + *chosen;
    return false;
  }
  proxy = std::move(p);
  return true;
}

std::unique_ptr<httplib::ClientImpl> make_client(const Url& url, const std::optional<Proxy>& proxy,
                                                 const ClientOptions& options) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.scheme == "https") {
    auto tls = std::make_unique<httplib::SSLClient>(url.host, url.port);
    tls->enable_server_certificate_verification(true);
    if (!options.ca_file.empty()) tls->set_ca_cert_path(options.ca_file);
    SSL_CTX* ctx = tls->ssl_context();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The chain check also checks the name (or address) the URL gives.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (is_ip_literal(url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    }
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  const auto connect = options.connect_timeout_ms;
  const auto io = options.io_timeout_ms;
  client->set_connection_timeout(connect / 1000, (connect % 1000) * 1000);
  client->set_read_timeout(io / 1000, (io % 1000) * 1000);
  client->set_write_timeout(io / 1000, (io % 1000) * 1000);
  client->set_keep_alive(false);
  client->set_follow_location(false);
  client->set_url_encode(false);  // the URL is sent as given
  client->set_decompress(false);
  if (!url.user.empty() || !url.password.empty()) client->set_basic_auth(url.user, url.password);
  if (proxy) {
    client->set_proxy(proxy->host, proxy->port);
    if (!proxy->user.empty() || !proxy->password.empty()) {
      client->set_proxy_basic_auth(proxy->user, proxy->password);
    }
  }
  return client;
}

std::string describe(httplib::Error error, const httplib::ClientImpl& client) {
  switch (error) {
    case httplib::Error::Connection:
      return "couldn't connect to the server";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "failure receiving the response (connection closed early or timed out)";
    case httplib::Error::Write:
      return "failure sending the request";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification: {
      const auto* tls = dynamic_cast<const httplib::SSLClient*>(&client);
      const long result = tls != nullptr ? tls->get_openssl_verify_result() : X509_V_OK;
      if (result == X509_V_OK) return "TLS peer certificate does not match the host name";
      return std::string("TLS certificate problem: ") + X509_verify_cert_error_string(result);
    }
    case httplib::Error::Canceled:
      return "stopped";
    default:
      return "HTTP request failed (" + httplib::to_string(error) + ")";
  }
}

}  // namespace qel::http
