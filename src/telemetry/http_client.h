// What the model download and the metric export share about an HTTP(S) request: the parts of
// a URL, the proxy the standard variables choose for it, and a client set up to verify TLS
// peers. Built into both the engine (export) and the downloader.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qel::http {

struct Url {
  std::string scheme;  // lower case
  std::string user, password;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
  std::string target;  // path and query, at least "/"
};

// http and https URLs only; nothing for anything else or a malformed authority.
std::optional<Url> parse_url(std::string_view url);

// Whether the scheme of `url` is `scheme` ("http://"), compared without regard to case.
bool has_scheme(std::string_view url, std::string_view scheme);

struct Proxy {
  std::string host;
  int port = 1080;
  std::string user, password;
};

// The proxy for a request to `url`: http_proxy for http, https_proxy or HTTPS_PROXY for https,
// then all_proxy or ALL_PROXY, unless no_proxy (or NO_PROXY) names the host: "*", a host or
// a domain (".example.com" and "example.com" both match its subdomains). False with `error`
// set for a proxy that is not an http:// one.
bool proxy_for(const Url& url, std::optional<Proxy>& proxy, std::string& error);

struct ClientOptions {
  std::string ca_file;  // the whole trust store; empty: the system store
  std::int64_t connect_timeout_ms = 10'000;
  std::int64_t io_timeout_ms = 30'000;  // without any byte sent or received
};

// A client for the URL's host, https peers verified (chain and host name, TLS 1.2 at least),
// requests sent through `proxy` when it is set (plain http as absolute URLs, https through a
// CONNECT tunnel). Send `target` of the URL as the path. Never follows redirects, never
// decompresses an answer, closes the connection after one request.
std::unique_ptr<httplib::ClientImpl> make_client(const Url& url, const std::optional<Proxy>& proxy,
                                                 const ClientOptions& options);

// Why a request failed, in words; TLS verification failures name the certificate problem.
std::string describe(httplib::Error error, const httplib::ClientImpl& client);

}  // namespace qel::http
