/*
 * Turns the catalogue's JSON text into typed records in one pass, without building a document
 * tree. `parse` runs nlohmann's SAX parser over the text, and each event is judged against the
 * innermost open object and its pending key. Open objects sit on a stack: a finished one is moved
 * into its parent, and closing the outermost yields the result. Values under unlisted keys are
 * skipped by counting nesting depth. The iterators and the handler share one read position, from
 * which failures get their line and column. File names are checked once the parse has succeeded.
 */
#include "downloader/manifest.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace qel::downloader::manifest {

namespace {

using json = nlohmann::json;

// Walks the text for the parser and remembers how far it has read, so that failures found
// by the handler can name a line and column as the parser's own do.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** read_up_to) : p_(p), read_up_to_(read_up_to) {}
  reference operator*() const { return *p_; }
  // The stored position is one past the last character consumed, so its distance from the start of
  // the text is the number of characters read. Copies write through the same pointer, so the
  // parser may copy the iterator freely.
  TrackingIterator& operator++() {
    *read_up_to_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** read_up_to_;
};

// `type_error` uses the numeric value as an index into its names, so a new or moved enumerator
// needs the same change there.
enum class Frame { Manifest, Models, Model, Versions, Metadata };

// The position of a key here is also its index in `seen` and in the `fields` array of `string`;
// the three must change together.
constexpr std::array<const char*, 3> kMetadataKeys = {"file", "filename", "checksum"};
// The optional key of an entry, tracked after the required ones.
constexpr const char* kSizeKey = "size";
// Evaluates to 3, the last slot of `seen`. The loop over required keys in `end_object` stops at 2,
// which is what makes `size` optional while duplicates of it are still caught.
constexpr int kSizeField = static_cast<int>(kMetadataKeys.size());

// One open object that is being kept. Which of the record members is filled depends on `frame`;
// the others stay empty.
struct Level {
  Frame frame;
  std::string key_in_parent;   // identifier of this model or version
  std::string key;             // the key whose value comes next
  std::array<bool, 4> seen{};  // listed keys met so far (models / versions / an entry's fields)
  Manifest manifest;
  std::map<std::string, Model> models;
  Model model;
  std::map<std::string, ModelMetadata> versions;
  ModelMetadata metadata;
};

// What the value after the current key must be.
struct Expectation {
  enum class Kind { Ignored, Object, String, Size } kind;
  Frame frame = Frame::Manifest;  // of the object to open
  int field = -1;                 // index into kMetadataKeys
};

class Handler {
 public:
  Handler(std::string_view text, const char** read_up_to) : text_(text), read_up_to_(read_up_to) {}

  // Set when the outermost object closes, so it can already hold a value when the parser then
  // rejects trailing data.
  std::optional<Manifest> result;
  std::string error;

  // A null is not treated as an absent key: `"size": null` fails as mistyped.
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  // Only negative integers arrive here.
  bool number_integer(json::number_integer_t) { return scalar("a negative number"); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (skip_depth_ > 0) return true;
    const Expectation e = expected();
    if (e.kind != Expectation::Kind::Size) return scalar("a number");
    // No model file is empty, and 0 would read as "no limit" further on.
    if (value == 0) return fail(where() + "key `size`: 0 is not the size of a model file");
    levels_.back().metadata.size = value;
    return true;
  }
  // An integer too large for 64 unsigned bits is also delivered here, so such a `size` is refused
  // instead of wrapping.
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  bool string(json::string_t& value) {
    if (skip_depth_ > 0) return true;
    const Expectation e = expected();
    if (e.kind == Expectation::Kind::Ignored) return true;
    if (e.kind != Expectation::Kind::String) return type_error("a string", e);
    ModelMetadata& m = levels_.back().metadata;
    // Same order as `kMetadataKeys`: for `checksum`, `expected` gives field 2, which selects
    // `m.checksum`.
    std::string* fields[] = {&m.file, &m.filename, &m.checksum};
    *fields[e.field] = std::move(value);
    return true;
  }

  bool start_object(std::size_t) {
    // Inside an ignored value only the depth matters. For `"x": {"a": [1]}` it goes 1, 2, 1, 0,
    // and no level is pushed.
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const Expectation e = expected();
    if (e.kind == Expectation::Kind::Ignored) return skip_depth_ = 1, true;
    if (e.kind != Expectation::Kind::Object) return type_error("an object", e);
    Level level{};
    level.frame = e.frame;
    // Taken before the push, while `back()` is still the parent. For a model or version this key
    // is the identifier it will be stored under.
    if (!levels_.empty()) level.key_in_parent = levels_.back().key;
    levels_.push_back(std::move(level));
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const Expectation e = expected();
    if (e.kind == Expectation::Kind::Ignored) return skip_depth_ = 1, true;
    return type_error("an array", e);
  }

  bool end_array() {
    // Cannot drop below zero: `start_array` either raised the depth or failed, and a failure ends
    // the parse.
    --skip_depth_;  // arrays are only ever skipped
    return true;
  }

  bool key(json::string_t& key) {
    // Keys inside an ignored value must not touch the level. Otherwise `"extra": {"file": 1}` in
    // an entry would mark `file` as seen and replace the pending key.
    if (skip_depth_ > 0) return true;
    Level& level = levels_.back();
    int listed = -1;
    if (level.frame == Frame::Manifest && key == "models") listed = 0;
    if (level.frame == Frame::Model && key == "versions") listed = 0;
    if (level.frame == Frame::Metadata) {
      for (std::size_t i = 0; i < kMetadataKeys.size(); ++i) {
        if (key == kMetadataKeys[i]) listed = static_cast<int>(i);
      }
      if (key == kSizeKey) listed = kSizeField;
    }
    // Model and version identifiers are never listed, so repeats of them pass here and are
    // resolved when the object closes.
    if (listed >= 0) {
      if (level.seen[listed]) return fail(where() + "duplicate key `" + key + "`");
      level.seen[listed] = true;
    }
    level.key = std::move(key);
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    Level& top = levels_.back();
    // Checked before the level leaves the stack, so the message still names the record.
    if (top.frame == Frame::Manifest || top.frame == Frame::Model) {
      if (!top.seen[0]) {
        return fail(where() + (top.frame == Frame::Manifest ? "missing key `models`"
                                                            : "missing key `versions`"));
      }
    }
    if (top.frame == Frame::Metadata) {
      for (std::size_t i = 0; i < kMetadataKeys.size(); ++i) {
        if (!top.seen[i]) {
          return fail(where() + "missing key `" + std::string(kMetadataKeys[i]) + "`");
        }
      }
    }
    // Moved out first because `pop_back` destroys the element `top` refers to. From then on
    // `levels_.back()` is the parent, or the stack is empty for the manifest itself.
    Level level = std::move(top);
    levels_.pop_back();
    switch (level.frame) {
      case Frame::Manifest:
        level.manifest.models = std::move(level.models);
        result = std::move(level.manifest);
        break;
      case Frame::Models:
        levels_.back().models = std::move(level.models);
        break;
      case Frame::Model:
        level.model.versions = std::move(level.versions);
        // A repeated model identifier replaces the whole earlier model; the versions of the two
        // are not merged.
        levels_.back().models.insert_or_assign(level.key_in_parent, std::move(level.model));
        break;
      case Frame::Versions:
        levels_.back().versions = std::move(level.versions);
        break;
      case Frame::Metadata:
        levels_.back().versions.insert_or_assign(level.key_in_parent, std::move(level.metadata));
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The parser's text starts with its own exception identifier, which says nothing here.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      const std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // Handles values that fit no listed key: accepted if the current key is ignored, otherwise a
  // type error. `number_unsigned` also comes here when the key is not `size`.
  bool scalar(const char* type) {
    if (skip_depth_ > 0) return true;
    const Expectation e = expected();
    if (e.kind == Expectation::Kind::Ignored) return true;
    return type_error(type, e);
  }

  // Decides from the innermost level and its pending key alone, so it is meaningful only after
  // `key` has stored that key. An empty stack means the document's root, which must be an object.
  // Under models and versions any key is an identifier, so its value must be an object whatever
  // the name.
  Expectation expected() const {
    using K = Expectation::Kind;
    if (levels_.empty()) return {K::Object, Frame::Manifest};
    const Level& level = levels_.back();
    switch (level.frame) {
      case Frame::Manifest:
        return level.key == "models" ? Expectation{K::Object, Frame::Models}
                                     : Expectation{K::Ignored};
      case Frame::Models:
        return {K::Object, Frame::Model};
      case Frame::Model:
        return level.key == "versions" ? Expectation{K::Object, Frame::Versions}
                                       : Expectation{K::Ignored};
      case Frame::Versions:
        return {K::Object, Frame::Metadata};
      case Frame::Metadata:
        for (std::size_t i = 0; i < kMetadataKeys.size(); ++i) {
          if (level.key == kMetadataKeys[i]) {
            return {K::String, Frame::Metadata, static_cast<int>(i)};
          }
        }
        if (level.key == kSizeKey) return {K::Size, Frame::Metadata, kSizeField};
        return {K::Ignored};
    }
    return {K::Ignored};
  }

  // A boolean `size` gives, for example, "model `m` version `v1`: key `size`: invalid type: a
  // boolean, expected a non-negative integer", to which `fail` adds the position.
  bool type_error(const char* found, const Expectation& e) {
    // What each kind of object is called in messages, in the order of Frame.
    static constexpr const char* kObjectNames[] = {
        "an object (the manifest)", "an object of models", "a model object",
        "an object of versions", "a version entry object"};
    const std::string wanted = e.kind == Expectation::Kind::Object
                                   ? kObjectNames[static_cast<int>(e.frame)]
                               : e.kind == Expectation::Kind::Size ? "a non-negative integer"
                                                                   : "a string";
    std::string at = where();
    // The root value has no key, so nothing is named for it.
    if (!levels_.empty()) at += "key `" + levels_.back().key + "`: ";
    return fail(at + "invalid type: " + found + ", expected " + wanted);
  }

  // The record being read, as a prefix of a message.
  std::string where() const {
    // Only open levels are searched. A model whose value is not an object was never pushed, so it
    // is named by the pending key in `type_error` instead.
    std::string model, version;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      if (levels_[i].frame == Frame::Model) model = levels_[i].key_in_parent;
      if (levels_[i].frame == Frame::Metadata) version = levels_[i].key_in_parent;
    }
    if (model.empty() && version.empty()) return "";
    std::string s = "model `" + model + "`";
    if (!version.empty()) s += " version `" + version + "`";
    return s + ": ";
  }

  // Stores the message and returns false, which makes the parser stop; callers return its result
  // directly. The scan for newlines starts at the beginning of the text but runs at most once per
  // parse.
  bool fail(std::string message) {
    const std::size_t offset = static_cast<std::size_t>(*read_up_to_ - text_.data());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') ++line, line_start = i + 1;
    }
    error = std::move(message) + " at line " + std::to_string(line) + ", column " +
            std::to_string(offset - line_start);
    return false;
  }

  std::string_view text_;
  const char** read_up_to_;
  // The last element is the innermost open object that is not being skipped.
  std::vector<Level> levels_;
  std::size_t skip_depth_ = 0;  // depth inside a value that is ignored
};

}  // namespace

bool is_plain_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it. `a/b` is refused, while `..a` passes.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<Manifest, std::string> parse(std::string_view text) {
  // Shared by the handler and both iterators, so it has to outlive them. It starts at the
  // beginning of the text, which is offset 0.
  const char* read_up_to = text.data();
  Handler handler(text, &read_up_to);
  TrackingIterator first(text.data(), &read_up_to);
  TrackingIterator last(text.data() + text.size(), &read_up_to);
  const bool parsed = json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  // Both conditions count: a result may exist although trailing data made the parse fail.
  if (!parsed || !handler.result) {
    return make_err(handler.error.empty() ? std::string("invalid manifest") : handler.error);
  }
  // A local name that is not one plain component could place the file elsewhere.
  for (const auto& [id, model] : handler.result->models) {
    // Runs on the finished maps, so an entry replaced by a later one with the same identifier is
    // not examined.
    for (const auto& [version, entry] : model.versions) {
      if (!is_plain_file_name(entry.filename)) {
        std::string shown;
        // Writes a NUL as the two visible characters `\0`, so the message holds no raw NUL from
        // the file name.
        for (char c : entry.filename) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return make_err("model `" + id + "` version `" + version + "`: filename \"" + shown +
                        "\" is not a plain file name");
      }
    }
  }
  // The explicit move is needed because the dereferenced optional is an lvalue, and returning it
  // plainly would copy all the maps.
  return std::move(*handler.result);
}

}  // namespace qel::downloader::manifest
