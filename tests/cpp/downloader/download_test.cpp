#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/catalogue.h"
#include "downloader/checksum.h"
#include "downloader/downloader.h"
#include "downloader/loopback_server.h"

namespace qel::downloader {
namespace {

namespace fs = std::filesystem;
using Kind = DownloadError::Kind;

// The standard test vector for SHA-256, so the hash is checked once against a value it did not
// compute. Other tests take their expected digests from sha256_of, which is the code under test.
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string sha256_of(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex_digest();
}

// Replaces any earlier content. The stream is a temporary, so the file is flushed and closed when
// the statement ends and can be read on the next line. The parent directory must exist; a failed
// write is not reported here.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, so comparing the result with a non-empty
// body also shows that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A manifest with the single model `m` in a single version. The arguments are pasted in unescaped,
// so they must already be valid inside a JSON string. `extra` follows the checksum and has to
// bring its own comma, as in `, "size": 5`.
std::string manifest_with(const std::string& entry_file, const std::string& filename,
                          const std::string& checksum, const std::string& version = "v6",
                          const std::string& extra = "") {
  return R"({"models": {"m": {"versions": {")" + version + R"(": {"file": ")" + entry_file +
         R"(", "filename": ")" + filename + R"(", "checksum": ")" + checksum + R"(")" + extra +
         R"(}}}}})";
}

// A temporary directory holding a file:// catalogue and the download directory.
class DownloadTest : public testing::Test {
 protected:
  // dir_ is only named, not created, so that tests can see whether and when download() creates it.
  // body_ must be filled before the manifest is published, since the manifest carries its digest.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/qel-download-XXXXXX";
    root_ = mkdtemp(pattern);
    catalogue_ = root_ / "catalogue";
    fs::create_directories(catalogue_ / "files");
    dir_ = root_ / "out";
    body_ = std::string(100000, 'x') + "end";
    write_file(catalogue_ / "files" / "m6.qelmodel", body_);
    publish(manifest_with("files/m6.qelmodel", "m.qelmodel", sha256_of(body_)));
    // The closing slash is required: FailureTexts shows the same URL being refused without it.
    use_catalogue("file://" + catalogue_.string() + "/");
    setenv("no_proxy", "*", 1);  // the test servers are on this machine
  }
  // The variable would otherwise carry over into the next test, pointing at a directory that is
  // gone.
  void TearDown() override {
    unsetenv(kCatalogueUrlVariable);
    fs::remove_all(root_);
  }
  void publish(const std::string& manifest) { write_file(catalogue_ / "manifest.json", manifest); }
  static void use_catalogue(const std::string& url) {
    setenv(kCatalogueUrlVariable, url.c_str(), 1);
  }
  // Every entry in dir_, in no fixed order, so a leftover temporary file shows up too.
  // directory_iterator throws when dir_ does not exist; an empty result therefore also means that
  // the directory had been created.
  std::vector<std::string> files_in_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  fs::path root_, catalogue_, dir_;
  std::string body_;
};

// checksum_matches has two layers: the outer one holds a failure to read, the inner bool says
// whether the digest agrees. Hence the dereference in the first half and the ASSERT_FALSE on the
// result itself in the second.
TEST(Checksum, MatchesIgnoringCaseAndOnlyAtFullLength) {
  char pattern[] = "/tmp/qel-checksum-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  write_file(dir / "abc", "abc");
  EXPECT_EQ(sha256_of("abc"), kAbcSha256);
  std::string upper = kAbcSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(*checksum_matches(dir / "abc", upper));
  // One digit short and one digit long: a comparison over only the common length would accept
  // both.
  EXPECT_FALSE(*checksum_matches(dir / "abc", std::string(kAbcSha256).substr(0, 63)));
  EXPECT_FALSE(*checksum_matches(dir / "abc", std::string(kAbcSha256) + "0"));
  // Larger than one read chunk.
  const std::string big(3 * 8192 + 17, 'q');
  write_file(dir / "big", big);
  EXPECT_TRUE(*checksum_matches(dir / "big", sha256_of(big)));

  auto missing = checksum_matches(dir / "missing", kAbcSha256);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  EXPECT_EQ(missing.error().text, "I/O error: No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and only the read fails, so this covers an
  // error after a successful open.
  auto directory = checksum_matches(dir, kAbcSha256);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "I/O error: Is a directory (os error 21)");
  // The explicit length keeps the NUL and the text after it in the path; built from the bare
  // literal it would end at "abc".
  auto nul = checksum_matches(fs::path(std::string("abc\0def", 7)), kAbcSha256);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, Kind::Io);
  fs::remove_all(dir);
}

// An extension is replaced and a missing one is added, so `m.qelmodel` and `m` in one directory
// share the same stem.
TEST(TemporaryName, ReplacesTheExtension) {
  EXPECT_EQ(temporary_stem("dir/m.qelmodel"), fs::path("dir/m.download"));
  EXPECT_EQ(temporary_stem("dir/m"), fs::path("dir/m.download"));
}

TEST_F(DownloadTest, DownloadsIntoNewDirectoriesAndKeepsAGoodFile) {
  const fs::path nested = dir_ / "a" / "b";
  // A fixed umask makes the mode checked below predictable: 0777 without 022 is 0755. It is
  // restored before the first assertion, because a failing ASSERT leaves the test at once.
  const mode_t old_mask = umask(022);
  auto path = download("m", nested);
  umask(old_mask);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, nested / "m.qelmodel");
  EXPECT_EQ(read_file(*path), body_);
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Present with the right checksum: the catalogue's file is not read again.
  fs::remove(catalogue_ / "files" / "m6.qelmodel");
  auto again = download("m", nested);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(read_file(*again), body_);
}

// The changed file differs in one byte and keeps its length, so only the checksum can tell that it
// has to be replaced.
TEST_F(DownloadTest, ReplacesAChangedTarget) {
  fs::create_directories(dir_);
  std::string changed = body_;
  changed[10] = 'y';
  write_file(dir_ / "m.qelmodel", changed);
  auto path = download("m", dir_);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(read_file(*path), body_);
  EXPECT_EQ(files_in_dir(), std::vector<std::string>{"m.qelmodel"});
}

TEST_F(DownloadTest, ChecksumMismatchLeavesTheTargetAndNoTemporaryFile) {
  fs::create_directories(dir_);
  write_file(dir_ / "m.qelmodel", "old");
  // Sixty-four hex digits, so the checksum is well formed and the failure comes from comparing it.
  // "old" does not match it either, which is why a download starts at all; the target may be
  // replaced only after the new bytes have been verified.
  publish(manifest_with("files/m6.qelmodel", "m.qelmodel", std::string(64, 'a')));
  auto path = download("m", dir_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, Kind::ChecksumMismatch);
  EXPECT_EQ(path.error().text, "Checksum mismatch for downloaded model");
  EXPECT_EQ(read_file(dir_ / "m.qelmodel"), "old");
  EXPECT_EQ(files_in_dir(), std::vector<std::string>{"m.qelmodel"});
}

TEST_F(DownloadTest, EmptyModelFile) {
  write_file(catalogue_ / "files" / "empty", "");
  publish(manifest_with("files/empty", "e.qelmodel", sha256_of("")));
  auto path = download("m", dir_);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(fs::file_size(*path), 0u);
}

// Goes through the failures one after another, each step publishing the manifest that the next
// call reads. The first call still uses the one from SetUp.
TEST_F(DownloadTest, FailureTexts) {
  auto not_found = download("absent", dir_);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind, Kind::ModelNotFound);
  EXPECT_EQ(not_found.error().text, "Model `absent` not found in manifest");

  publish(manifest_with("files/m6.qelmodel", "m.qelmodel", sha256_of(body_), "v5"));
  auto version = download("m", dir_);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, Kind::VersionNotFound);
  EXPECT_EQ(version.error().text, "Model `m` missing compatible version v6");

  publish(manifest_with("files/gone", "m.qelmodel", sha256_of(body_)));
  auto file = download("m", dir_);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Kind::ModelFileDownload);
  EXPECT_EQ(file.error().text.rfind("Failed to download model file: ", 0), 0u) << file.error().text;
  // The directory is already there when the model transfer fails, and nothing is left in it.
  EXPECT_TRUE(files_in_dir().empty());

  // The number is the 12th character of the line; the column reported is 13, the one just after
  // it.
  publish("{\"models\": 1}");
  auto parse = download("m", dir_);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, Kind::ManifestParse);
  EXPECT_EQ(parse.error().text,
            "Failed to parse manifest: key `models`: invalid type: a number, expected an object "
            "of models at line 1, column 13");

  // The byte 0xFF occurs nowhere in valid UTF-8. This counts as a failed manifest download, not as
  // a parse error.
  publish("{\"models\": {\"\xff\": 1}}");
  auto utf8 = download("m", dir_);
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().text, "Failed to download manifest: the manifest is not valid UTF-8");

  fs::remove(catalogue_ / "manifest.json");
  auto manifest = download("m", dir_);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind, Kind::ManifestDownload);

  // manifest.json was removed above, so the kind alone would not tell this case from a missing
  // file; the text has to name the slash.
  use_catalogue("file://" + catalogue_.string());
  auto slash = download("m", dir_);
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().kind, Kind::ManifestDownload);
  EXPECT_NE(slash.error().text.find("does not end with \"/\""), std::string::npos);
}

TEST_F(DownloadTest, NoCatalogueConfigured) {
  // With a built-in default, unsetting the variable would not leave the downloader without a
  // catalogue, so the case cannot be produced.
  if (default_catalogue_url()[0] != '\0') GTEST_SKIP() << "this build has a default catalogue";
  unsetenv(kCatalogueUrlVariable);
  auto path = download("m", dir_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, Kind::ManifestDownload);
  EXPECT_NE(path.error().text.find("no model catalogue is configured"), std::string::npos);
}

// Checking the existing target fails to read it. That error is returned as it is, not treated as a
// mismatch that calls for a new download.
TEST_F(DownloadTest, UnreadableTargetIsAnIoFailureWithoutDownload) {
  fs::create_directories(dir_ / "m.qelmodel");  // a directory cannot be read as a file
  auto path = download("m", dir_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, Kind::Io);
  EXPECT_EQ(path.error().text, "I/O error: Is a directory (os error 21)");
}

TEST_F(DownloadTest, DirectoryThatIsAFile) {
  write_file(root_ / "plain", "x");
  auto path = download("m", root_ / "plain" / "sub");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, Kind::Io);
  EXPECT_EQ(path.error().text.rfind("I/O error: ", 0), 0u);
}

TEST_F(DownloadTest, TraversalFilenameWritesNothing) {
  // The backslash name is escaped twice: the C++ literal yields `a\\b`, which JSON reads as `a\b`.
  for (const char* name : {"../evil", "/tmp/evil", "..", ".", "a\\\\b", ""}) {
    publish(manifest_with("files/m6.qelmodel", name, sha256_of(body_)));
    auto path = download("m", dir_);
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().kind, Kind::ManifestParse) << name;
    EXPECT_NE(path.error().text.find("model `m` version `v6`: filename"), std::string::npos);
  }
  // The name is refused before the download directory is created. From dir_, `../evil` would have
  // landed at root_/evil, which the next line checks.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

TEST_F(DownloadTest, SimultaneousDownloadsOfOneTargetLeaveOneCorrectFile) {
  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring ones would race. The results are checked on the main thread after the joins.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto path = download("m", dir_);
      ok[i] = path && read_file(*path) == body_;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ok[i]) << i;
  EXPECT_EQ(files_in_dir(), std::vector<std::string>{"m.qelmodel"});
  EXPECT_EQ(read_file(dir_ / "m.qelmodel"), body_);
}

TEST_F(DownloadTest, ProgressReportsAndCanStop) {
  std::uint64_t last = 0;
  DownloadOptions options;
  options.progress = [&](std::uint64_t received, std::uint64_t) {
    last = received;
    return true;
  };
  ASSERT_TRUE(download("m", dir_, options));
  EXPECT_EQ(last, body_.size());

  // With a matching file in place nothing would be transferred and the callback would have nothing
  // to stop.
  fs::remove(dir_ / "m.qelmodel");
  options.progress = [](std::uint64_t, std::uint64_t) { return false; };
  auto stopped = download("m", dir_, options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::ModelFileDownload);
  EXPECT_TRUE(files_in_dir().empty());
}

// Over HTTP: statuses, redirects, short and oversized bodies.
class HttpDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    server_.set("manifest.json", manifest_with("m6.qelmodel", "m.qelmodel", sha256_of(body_)));
    server_.set("m6.qelmodel", body_);
    use_catalogue(server_.url());
  }
  test::LoopbackServer server_;
};

TEST_F(HttpDownloadTest, OneRequestPerFile) {
  auto path = download("m", dir_);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(read_file(*path), body_);
  EXPECT_EQ(server_.requests("manifest.json"), 1);
  EXPECT_EQ(server_.requests("m6.qelmodel"), 1);
  // The second call fetches the manifest again but not the model, since the file on disk already
  // matches its checksum.
  ASSERT_TRUE(download("m", dir_));
  EXPECT_EQ(server_.requests("manifest.json"), 2);  // never cached
  EXPECT_EQ(server_.requests("m6.qelmodel"), 1);
}

TEST_F(HttpDownloadTest, UnsuccessfulStatusesFailTheirStep) {
  server_.set("manifest.json", "gone", 404);
  auto manifest = download("m", dir_);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().text, "Failed to download manifest: HTTP status 404 Status (" +
                                       server_.url("manifest.json") + ")");
  server_.set("manifest.json", manifest_with("m6.qelmodel", "m.qelmodel", sha256_of(body_)));
  server_.set("m6.qelmodel", "", 500);
  auto file = download("m", dir_);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Failed to download model file: HTTP status 500 Status (" +
                                   server_.url("m6.qelmodel") + ")");
  // The count covers both calls: the failed manifest step never asked for the model.
  EXPECT_EQ(server_.requests("m6.qelmodel"), 1);  // no retry
  EXPECT_TRUE(files_in_dir().empty());
}

// Each response announces more bytes than it sends. The manifest text is complete JSON, so only
// the announced length shows that something is missing, and it must not be parsed. The model gets
// 5000 of 100003 bytes and must fail as a transfer, not as a checksum mismatch.
TEST_F(HttpDownloadTest, ShortBodiesAreReadFailuresOfTheirStep) {
  const std::string manifest = manifest_with("m6.qelmodel", "m.qelmodel", sha256_of(body_));
  server_.set_raw("manifest.json",
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size() + 10) +
                      "\r\n\r\n" + manifest);
  auto short_manifest = download("m", dir_);
  ASSERT_FALSE(short_manifest);
  EXPECT_EQ(short_manifest.error().kind, Kind::ManifestDownload) << short_manifest.error().text;

  server_.set("manifest.json", manifest);
  server_.set_raw("m6.qelmodel",
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                      "\r\n\r\n" + body_.substr(0, 5000));
  auto short_file = download("m", dir_);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().kind, Kind::ModelFileDownload) << short_file.error().text;
  EXPECT_TRUE(files_in_dir().empty());
}

TEST_F(HttpDownloadTest, ManifestCapWithAndWithoutLength) {
  const std::string huge(kMaxManifestBytes + 1, ' ');
  const std::string expected = "Failed to download manifest: response body exceeds 10485760 bytes";
  server_.set("manifest.json", huge);
  auto announced = download("m", dir_);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().text, expected);
  // Without Content-Length the body ends when the connection closes, so the limit can only be
  // enforced by counting the bytes received.
  server_.set_raw("manifest.json", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + huge);
  auto unannounced = download("m", dir_);
  ASSERT_FALSE(unannounced);
  EXPECT_EQ(unannounced.error().text, expected);
  // Exactly at the cap is fine as far as size goes (and then fails to parse).
  server_.set_raw("manifest.json", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                       std::string(kMaxManifestBytes, ' '));
  auto at_cap = download("m", dir_);
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().kind, Kind::ManifestParse);
}

TEST_F(HttpDownloadTest, RedirectsUpToFive) {
  auto redirect = [&](const std::string& from, const std::string& to) {
    server_.set(from, "", 302, "Location: " + server_.url(to) + "\r\n");
  };
  server_.set("final", body_);
  // From r1 to final there are exactly five redirects, the most that are followed. Starting at r0
  // below makes it six.
  redirect("r1", "r2");
  redirect("r2", "r3");
  redirect("r3", "r4");
  redirect("r4", "r5");
  redirect("r5", "final");
  server_.set("manifest.json", manifest_with("r1", "m.qelmodel", sha256_of(body_)));
  auto path = download("m", dir_);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(read_file(*path), body_);

  fs::remove(*path);
  redirect("r0", "r1");
  server_.set("manifest.json", manifest_with("r0", "m.qelmodel", sha256_of(body_)));
  auto too_many = download("m", dir_);
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().text.find("too many redirects"), std::string::npos)
      << too_many.error().text;
  // Still the one request from the first download: the longer chain was given up before its last
  // hop.
  EXPECT_EQ(server_.requests("final"), 1);

  // The manifest still names r0, so only the redirect target changes. Following it would let a
  // server make the client read a local file.
  server_.set("r0", "", 302, "Location: file:///etc/passwd\r\n");
  auto to_file = download("m", dir_);
  ASSERT_FALSE(to_file);
  EXPECT_NE(to_file.error().text.find("refusing redirect"), std::string::npos);
}

// The model file stops at the entry's size, or at the cap when the entry has none, whether or
// not the server announces a length: the transfer ends within one receive buffer (512 KiB)
// past the limit instead of reading all that the server sends.
TEST_F(HttpDownloadTest, ModelFileStopsAtItsSizeOrTheCap) {
  constexpr std::uint64_t kReceiveBuffer = 512 * 1024;
  // Far longer than any limit below, as a hostile server streams.
  const std::string stream(16 * 1024 * 1024, 'z');
  const std::string plain = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string announced =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stream.size()) + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string response;
    std::string size;     // the entry's size key, or empty for none
    std::uint64_t cap;    // DownloadOptions::max_model_bytes
    std::uint64_t limit;  // what the failure names
  };
  const std::uint64_t kSize = body_.size();
  const std::vector<Case> cases = {
      {"size, no length", plain + stream, std::to_string(kSize), kMaxModelBytes, kSize},
      {"size, announced length", announced + stream, std::to_string(kSize), kMaxModelBytes, kSize},
      {"cap, no length", plain + stream, "", 65536, 65536},
      {"cap, announced length", announced + stream, "", 65536, 65536},
      // The size wins over the cap, both ways.
      {"size above the cap", plain + stream, std::to_string(kSize), 1000, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string extra = c.size.empty() ? "" : ", \"size\": " + c.size;
    server_.set("manifest.json",
                manifest_with("m6.qelmodel", "m.qelmodel", sha256_of(body_), "v6", extra));
    server_.set_raw("m6.qelmodel", c.response);
    // The highest count the callback saw, which shows how far the transfer ran before it was
    // stopped.
    std::uint64_t most = 0;
    DownloadOptions options;
    options.max_model_bytes = c.cap;
    options.progress = [&](std::uint64_t received, std::uint64_t) {
      most = std::max(most, received);
      return true;
    };
    auto refused = download("m", dir_, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::ModelFileDownload) << refused.error().text;
    EXPECT_EQ(refused.error().text, "Failed to download model file: response body exceeds " +
                                        std::to_string(c.limit) + " bytes");
    // For the 65536 cap this allows at most 589824 bytes, far below the 16777216 the server
    // offers, so reading to the end would fail here.
    EXPECT_LE(most, c.limit + kReceiveBuffer);
    EXPECT_TRUE(files_in_dir().empty());
  }
  // Exactly at the limit: the file is kept, from a size or from the cap; a size beyond any
  // real file is no limit to speak of.
  for (const std::string& extra : {", \"size\": " + std::to_string(kSize), std::string(),
                                   std::string(", \"size\": 18446744073709551615")}) {
    SCOPED_TRACE(extra);
    server_.set("manifest.json",
                manifest_with("m6.qelmodel", "m.qelmodel", sha256_of(body_), "v6", extra));
    server_.set_raw("m6.qelmodel", plain + body_);
    DownloadOptions options;
    // Without a size key the cap equals the body's 100003 bytes. The largest 64-bit size takes the
    // place of the cap, and arithmetic on it must not wrap round to a small limit.
    options.max_model_bytes = kSize;
    auto path = download("m", dir_, options);
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(read_file(*path), body_);
    // Otherwise the next round would find a matching file and transfer nothing.
    fs::remove(*path);
  }
}

// Plain http is warned about once per process, https and file:// never.
TEST_F(HttpDownloadTest, PlainHttpCatalogueIsWarnedAboutOnce) {
  const std::string warning =
      "qel_sdk: warning: the model catalogue is plain http; its manifest and checksums can be "
      "altered in transit, use https\n";
  struct Case {
    const char* what;
    std::string url;
    std::string expected;  // on stderr over two downloads
  };
  const std::string http = server_.url();
  std::string upper = http;
  // URL schemes ignore case, so the check for plain http has to as well.
  std::copy_n("HTTP", 4, upper.begin());
  const std::vector<Case> cases = {
      {"http", http, warning},
      {"scheme in capitals", upper, warning},
      {"file", "file://" + catalogue_.string() + "/", ""},
      // Refused before any transfer (no server), but the scheme alone decides.
      {"https", "https://127.0.0.1:1/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The warning is given once per process, so without the reset an earlier case or test would
    // have used it up.
    detail::reset_plain_http_warning();
    use_catalogue(c.url);
    testing::internal::CaptureStderr();
    (void)download("m", dir_);
    (void)download("m", dir_);
    // The whole of stderr is compared, so a second warning, or any other output, fails the case.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

}  // namespace
}  // namespace qel::downloader

namespace qel::downloader {
namespace {

// Several of the writer's buffers, so hashing and writing run beside receiving.
TEST_F(HttpDownloadTest, LargeBodyAndAWriteFailure) {
  std::string large(5 * 1024 * 1024 / 2 + 123, '\0');
  // i * 7 alone repeats every 256 bytes; i / 4099 shifts that cycle by one every 4099 bytes, so
  // buffers written in the wrong order would change the content.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4099);
  server_.set("manifest.json", manifest_with("big", "m.qelmodel", sha256_of(large)));
  server_.set("big", large);
  auto path = download("m", dir_);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(read_file(*path), large);

  // Files may not grow past 1 MiB + 1: the second buffer's write fails.
  fs::remove(*path);
  // By default this signal ends the process. Ignored, the write returns EFBIG instead, which is
  // error 27 in the text below.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. A write that
  // crosses the limit is cut short at it and the following one fails, so the error surfaces only
  // if the remainder is written too.
  small.rlim_cur = 1024 * 1024 + 1;
  setrlimit(RLIMIT_FSIZE, &small);
  auto failed = download("m", dir_);
  // Restored before any assertion, since a failing ASSERT would leave the limit in force for the
  // rest of the process.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(failed);
  // A failure to write locally is reported as Io, unlike a failed transfer, which is
  // ModelFileDownload.
  EXPECT_EQ(failed.error().kind, Kind::Io);
  EXPECT_EQ(failed.error().text, "I/O error: File too large (os error 27)");
  EXPECT_TRUE(files_in_dir().empty());
}

}  // namespace
}  // namespace qel::downloader
