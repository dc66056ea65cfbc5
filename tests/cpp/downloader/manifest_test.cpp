/*
 * Checks how catalogue text becomes models, versions and file records, and which text is refused.
 * Accepted input is examined field by field through the parsed maps, while refused input runs
 * through one table of cases that pins down the wording and position in the error. The remaining
 * tests cover the rule for file names, first by calling the check directly and then through a
 * whole parse. The tests share no changing state, so they can run in any order.
 */
#include "downloader/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::downloader::manifest {
namespace {

// Keys the parser does not know appear at two levels, "notes" inside a model and "generated" at
// the root, holding nested arrays, null, a fraction and a boolean, so skipping them has to cope
// with any kind of value.
const char* kValid = R"({
  "models": {
    "m": {"versions": {"v6": {"file": "f/m6.qelmodel", "filename": "m.qelmodel",
                              "checksum": "AB", "size": 12}}, "notes": [1, {"x": null}]},
    "other": {"versions": {}}
  },
  "generated": {"by": ["anything", 1.5, true]}
})";

TEST(Manifest, ReadsTheRecordsAndIgnoresUnlistedKeys) {
  auto parsed = parse(kValid);
  ASSERT_TRUE(parsed) << parsed.error();
  const ModelMetadata& entry = parsed->models.at("m").versions.at("v6");
  EXPECT_EQ(entry.file, "f/m6.qelmodel");
  EXPECT_EQ(entry.filename, "m.qelmodel");
  // The checksum keeps the upper case it was written in; parsing does not normalise it.
  EXPECT_EQ(entry.checksum, "AB");
  EXPECT_EQ(entry.size, std::optional<std::uint64_t>(12));
  EXPECT_TRUE(parsed->models.at("other").versions.empty());
  auto without_size = parse(R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "a",
                                                      "checksum": "1"}}}}})");
  ASSERT_TRUE(without_size) << without_size.error();
  // A missing size is allowed and stays distinct from a number: the optional is empty rather than
  // 0, which is itself refused in a catalogue.
  EXPECT_FALSE(without_size->models.at("m").versions.at("v6").size.has_value());
  // 18446744073709551615 is 2^64 - 1, the largest value the field holds. A parser that went
  // through double would round it and fail the comparison below.
  auto largest = parse(R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "a",
                          "checksum": "1", "size": 18446744073709551615}}}}})");
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->models.at("m").versions.at("v6").size, UINT64_MAX);
}

// Model and version identifiers may repeat, unlike the listed keys such as "file" or "versions",
// whose repetition is an error. Here "a" gives way to "b" within the first "m", and the second "m"
// then leaves "c".
TEST(Manifest, RepeatedIdentifiersKeepTheLastOccurrence) {
  auto parsed = parse(R"({"models": {
    "m": {"versions": {"v6": {"file": "a", "filename": "a", "checksum": "1"},
                       "v6": {"file": "b", "filename": "b", "checksum": "2"}}},
    "m": {"versions": {"v6": {"file": "c", "filename": "c", "checksum": "3"}}}}})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->models.size(), 1u);
  EXPECT_EQ(parsed->models.at("m").versions.at("v6").file, "c");
}

// One refused catalogue; name becomes part of the test's name, so it may hold only letters and
// digits.
struct Refused {
  const char* name;
  const char* text;
  const char* description;  // expected to occur in the parser's description
};

class ManifestRefuses : public testing::TestWithParam<Refused> {};

// The description is searched for as a substring, so a case may give only the part it cares about,
// such as the position without the wording before it.
TEST_P(ManifestRefuses, WithADescriptionThatSaysWhere) {
  auto parsed = parse(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find(GetParam().description), std::string::npos) << parsed.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRefuses,
    testing::Values(
        Refused{"MissingChecksum",
                "{\"models\": {\"m\": {\"versions\": {\"v6\":\n  {\"file\": \"a\", "
                "\"filename\": \"a\"}}}}}",
                "model `m` version `v6`: missing key `checksum` at line 2"},
        Refused{"DuplicateListedKey",
                R"({"models": {"m": {"versions": {"v6": {"file": "a", "file": "b",
                   "filename": "a", "checksum": "1"}}}}})",
                "model `m` version `v6`: duplicate key `file` at line 1, column 57"},
        Refused{"DuplicateModels", R"({"models": {}, "models": {}})",
                "duplicate key `models` at line 1"},
        Refused{"DuplicateVersions", R"({"models": {"m": {"versions": {}, "versions": {}}}})",
                "model `m`: duplicate key `versions`"},
        Refused{"MissingModels", R"({"model": {}})", "missing key `models` at line 1"},
        Refused{"MissingVersions", R"({"models": {"m": {}}})", "model `m`: missing key `versions`"},
        Refused{"MalformedOtherVersion",
                R"({"models": {"m": {"versions": {"v5": {"file": 5, "filename": "a",
                   "checksum": "1"}, "v6": {"file": "a", "filename": "a", "checksum": "1"}}}}})",
                "model `m` version `v5`: key `file`: invalid type: a number, expected a string"},
        Refused{"ModelsNotAnObject", R"({"models": []})",
                "key `models`: invalid type: an array, expected an object of models"},
        Refused{"RootNotAnObject", R"(["models"])", "invalid type: an array, expected an object"},
        Refused{"Comment", "{\"models\": {} // none\n}", "line 1, column 15"},
        Refused{"TrailingComma", R"({"models": {},})", "syntax error"},
        Refused{"TrailingData", R"({"models": {}} {})", "expected end of input"},
        Refused{"Empty", "", "line 1, column 1"},
        Refused{"SizeAsString",
                R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "a",
                   "checksum": "1", "size": "12"}}}}})",
                "model `m` version `v6`: key `size`: invalid type: a string, expected a "
                "non-negative integer"},
        Refused{"NegativeSize",
                R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "a",
                   "checksum": "1", "size": -1}}}}})",
                "key `size`: invalid type: a negative number, expected a non-negative integer"},
        Refused{"FractionalSize",
                R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "a",
                   "checksum": "1", "size": 1.5}}}}})",
                "key `size`: invalid type: a number, expected a non-negative integer"},
        Refused{"ZeroSize",
                R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "a",
                   "checksum": "1", "size": 0}}}}})",
                "model `m` version `v6`: key `size`: 0 is not the size of a model file"},
        Refused{"DuplicateSize",
                R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "a",
                   "checksum": "1", "size": 1, "size": 2}}}}})",
                "model `m` version `v6`: duplicate key `size`"},
        Refused{"TraversalFilename",
                R"({"models": {"m": {"versions": {"v6": {"file": "a", "filename": "../evil",
                   "checksum": "1"}}}}})",
                "model `m` version `v6`: filename \"../evil\" is not a plain file name"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST(Manifest, PlainFileNames) {
  // Dots are refused only when they make up the whole name "." or "..", so a leading dot or "a..b"
  // passes, as does a space.
  for (const char* good : {"m.qelmodel", "m", ".hidden", "a..b", "model v6.qelmodel"}) {
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  }
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal: "a\0b"s holds three characters, where a plain C
  // string would end at "a" and pass as a good name. Backslashes are refused as well as slashes,
  // whatever the platform.
  for (const std::string& bad :
       {""s, "."s, ".."s, "/etc/passwd"s, "a/b"s, "a\\b"s, "..\\x"s, "dir/"s, "a\0b"s}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

TEST(Manifest, NulInFilenameIsRefusedAndShown) {
  const std::string text =
      "{\"models\": {\"m\": {\"versions\": {\"v6\": {\"file\": \"a\", \"filename\": "
      "\"a\\u0000b\", \"checksum\": \"1\"}}}}}";
  auto parsed = parse(text);
  ASSERT_FALSE(parsed);
  // The message is expected to hold a visible backslash and 0 in place of the NUL, which keeps the
  // whole name readable when printed.
  EXPECT_NE(parsed.error().find("filename \"a\\0b\""), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace qel::downloader::manifest
