/*
 * Pins down the rules for a list of files and folders and for its JSON form. Validation results
 * are reduced to their message, so a table row can state both that a list is refused and which
 * rule refuses it. The JSON tests tie the writer to three things: the size count that validation
 * relies on, the output of the JSON library, and the parser that reads the text back. Parsing and
 * validating are separate steps: an empty list parses, and validation then refuses it. A prepared
 * list adds one source path per file, with an optional modification time.
 */
#include "files/manifest.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace ostrel::files {
namespace {

using namespace std::chrono_literals;

// The default of one byte keeps cases about names and structure far below the total size limit.
Entry file(std::string path, std::uint64_t bytes = 1) { return {std::move(path), bytes}; }
// The missing byte count is what makes an entry a folder; an empty file still carries a count of
// 0.
Entry folder(std::string path) { return {std::move(path), std::nullopt}; }

// A pass becomes "ok", so one string comparison covers both outcomes and a failed check prints the
// rule that fired.
std::string message_of(const Status& status) { return status ? std::string("ok") : status.error().message; }

constexpr const char* OK = "ok";
constexpr const char* COUNT = "Choose between 1 and 10,000 files and folders.";
constexpr const char* TOO_LONG = "Too many long file names. Send fewer items at a time.";
constexpr const char* NAME = "A file or folder name can't be saved safely.";
constexpr const char* STRUCTURE = "Invalid folder structure.";
constexpr const char* SAME = "Two items have the same name. Rename one and try again.";
constexpr const char* TOTAL = "Send up to 16 TiB at a time.";
constexpr const char* SAVED = "Invalid saved file list.";

// A path of `parts` parts, each "d", so parts - 1 slashes.
std::string deep_path(std::size_t parts) {
  std::string path = "d";
  for (std::size_t i = 1; i < parts; ++i) path += "/d";
  return path;
}

// The folders leading to `path`, then `path` itself as a file.
Manifest with_parents(const std::string& path) {
  Manifest manifest;
  // Cuts the path at each slash, shortest first: "a/b/c" gives the folders "a" and "a/b", then the
  // file. Validation wants a parent listed before its child, so this order keeps the structure
  // rule out of tests about length and depth.
  for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
    manifest.entries.push_back(folder(path.substr(0, cut)));
  }
  manifest.entries.push_back(file(path));
  return manifest;
}

TEST(ValidateManifestTest, appliesEachRuleInOrder) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    Manifest manifest;
    const char* expected;
  };
  // Some rows break two rules at once to fix which one is told: "a/con" has a reserved name and no
  // listed parent, and the name is reported. Case is treated in two ways: names in the same folder
  // clash when they differ only in case, while a parent must be spelled exactly as listed, so
  // "Docs/x.txt" doesn't find "docs".
  std::vector<Case> cases = {
      {"empty list", {}, COUNT},
      {"one file", {{file("a.txt")}}, OK},
      {"part over 255 bytes", {{file(std::string(256, 'a'))}}, NAME},
      {"parent listed after its child", {{file("a/b"), folder("a")}}, STRUCTURE},
      {"parent is a file", {{file("a"), file("a/b")}}, STRUCTURE},
      {"parent spelled in another case", {{folder("docs"), file("Docs/x.txt")}}, STRUCTURE},
      {"same name ignoring case", {{file("Report.pdf"), file("report.PDF")}}, SAME},
      {"same name ignoring non-ASCII case", {{file("\xC3\x84.txt"), file("\xC3\xA4.txt")}}, SAME},
      {"same file name in two folders", {{folder("a"), folder("b"), file("a/x"), file("b/x")}}, OK},
      {"doubled slash", {{folder("a"), file("a//b")}}, NAME},
      {"leading slash", {{file("/a")}}, NAME},
      {"trailing slash", {{folder("a/")}}, NAME},
      {"dot part", {{folder("a"), file("a/./b")}}, NAME},
      {"dot-dot part", {{folder("a"), file("a/../b")}}, NAME},
      {"backslash", {{file("a\\b")}}, NAME},
      {"exactly 16 TiB", {{file("a", MAX_TOTAL_BYTES - 1), file("b", 1)}}, OK},
      {"one byte over 16 TiB", {{file("a", MAX_TOTAL_BYTES), file("b", 1)}}, TOTAL},
      {"sizes that would wrap", {{file("a", max), file("b", max)}}, TOTAL},
      {"name checked before structure", {{file("a/con")}}, NAME},
      {"parent's bad name checked before structure", {{file("a:b/c/d")}}, NAME},
      {"bad name under a listed folder", {{folder("a"), folder("a/b"), file("a/b/c?")}}, NAME},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_manifest(c.manifest)), c.expected) << c.what;
}

TEST(ValidateManifestTest, countsEntries) {
  Manifest manifest;
  // The names f0 to f9999 are all different and portable, and so is the one added after them,
  // which leaves the count as the only rule the 10,001st entry can break.
  for (int i = 0; i < 10'000; ++i) manifest.entries.push_back(file(std::string("f").append(std::to_string(i))));
  EXPECT_EQ(message_of(validate_manifest(manifest)), OK);
  manifest.entries.push_back(file("one more"));
  EXPECT_EQ(message_of(validate_manifest(manifest)), COUNT);
}

TEST(ValidateManifestTest, limitsPathLengthAndDepth) {
  // Three parts of 255 bytes, one of 250 and one of 5: 1024 bytes with the slashes.
  std::string part(255, 'p');
  std::string long_path = part + "/" + part + "/" + part + "/" + std::string(250, 'q') + "/" + "abcde";
  ASSERT_EQ(long_path.size(), 1024u);
  EXPECT_EQ(message_of(validate_manifest(with_parents(long_path))), OK);
  // The last part grows from 5 to 6 bytes, far below the limit for one part, so it is the whole
  // path of 1025 bytes that is refused.
  EXPECT_EQ(message_of(validate_manifest(with_parents(long_path + "e"))), NAME);

  // 64 parts take 127 bytes and 65 take 129, so the length limit plays no role and the number of
  // parts decides.
  EXPECT_EQ(message_of(validate_manifest(with_parents(deep_path(64)))), OK);
  EXPECT_EQ(message_of(validate_manifest(with_parents(deep_path(65)))), NAME);
}

TEST(ValidateManifestTest, limitsTheJsonForm) {
  // A folder with a 255-byte name holding n folders whose paths share out the bytes left, so the
  // JSON form is exactly at the limit.
  const std::string top(255, 't');
  Manifest manifest{{folder(top)}};
  // The difference between the two texts is one entry with an empty path,
  // {"path":"","bytes":null}, which is 24 bytes. Measuring it keeps the sums below tied to what
  // the writer produces.
  const std::size_t keys = serialize_manifest({{folder("")}}).size() - serialize_manifest({}).size();
  const std::size_t left = MAX_MANIFEST_JSON - serialize_manifest(manifest).size();
  const std::size_t per_entry = 1 + keys;  // a comma and the keys around each path
  // 511 is the longest path possible under the top folder: 255 bytes, a slash and a name of 255.
  // Dividing by that plus the 25 fixed bytes and rounding up gives enough entries that no path has
  // to be longer: 1,072 bytes left would need 2 entries, 1,073 would need 3.
  const std::size_t n = (left + per_entry + 511 - 1) / (per_entry + 511);
  const std::size_t path_bytes = left - n * per_entry;
  for (std::size_t i = 0; i < n; ++i) {
    // The first paths take one byte more until the remainder is used up, so the lengths add up to
    // path_bytes exactly: 10 bytes over 3 paths would give 4, 3 and 3.
    std::size_t length = path_bytes / n + (i < path_bytes % n ? 1 : 0);
    // Six digits at the front make each name different without changing its length from one entry
    // to the next. The filling needs no JSON escape, so one character costs one byte in the text.
    std::string name = std::to_string(100000 + i);
    name += std::string(length - top.size() - 1 - name.size(), 'n');
    manifest.entries.push_back(folder(top + "/" + name));
  }
  ASSERT_EQ(serialize_manifest(manifest).size(), MAX_MANIFEST_JSON);
  EXPECT_EQ(message_of(validate_manifest(manifest)), OK);
  // One more byte in a path is one more byte of JSON, which puts the list just past the limit; the
  // limit itself is still allowed.
  manifest.entries.back().path += "y";
  EXPECT_EQ(message_of(validate_manifest(manifest)), TOO_LONG);
}

TEST(ValidateManifestTest, measuresTheJsonFormAsItIsWritten) {
  // The size check counts bytes without writing; each case must agree with the writer.
  const std::vector<Manifest> cases = {
      {},
      {{folder("a")}},
      {{file("a", 0), file("b", std::numeric_limits<std::uint64_t>::max()), folder("c")}},
      {{file("quote\" back\\ slash/ \b\f\n\r\t", 7)}},
      {{file(std::string("ctrl \x01\x1f\x7f", 8), 1)}},
      {{file("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 12)}},
      {{file("not \xFF utf-8", 3), folder("x")}},
  };
  for (const Manifest& manifest : cases) {
    // A count that drifted from the writer would move the limit on the JSON form. The last case
    // isn't valid UTF-8: serialize_manifest still returns a text for it, and the count must match
    // that text too.
    EXPECT_EQ(manifest_json_size(manifest), serialize_manifest(manifest).size())
        << serialize_manifest(manifest);
  }
}

TEST(ValidatePreparedTest, matchesSourcesToFiles) {
  // Two files and a folder: sources are counted against the files alone, so two are right and the
  // folder has none.
  Manifest manifest{{folder("a"), file("a/x"), file("a/y")}};
  Source x{"/home/u/a/x", {}};
  Source y{"/home/u/a/y", {}};
  struct Case {
    const char* what;
    Prepared prepared;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"one source per file", {manifest, {x, y}}, OK},
      {"one source too few", {manifest, {x}}, SAVED},
      {"one source too many", {manifest, {x, y, y}}, SAVED},
      {"relative source", {manifest, {x, {"file.txt", {}}}}, SAVED},
      {"invalid manifest wins", {{{file("a/x")}}, {}}, STRUCTURE},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_prepared(c.prepared)), c.expected) << c.what;
}

TEST(PortableNameTest, followsTheNameRules) {
  struct Case {
    std::string name;
    bool portable;
  };
  // Device names are matched without regard to case, on the part before the first dot and with
  // spaces at its end dropped: "com1.tar.gz" and "Con .txt" are refused, while "x.con" passes
  // because the device name is only its extension. The match is on the whole part, so "COM10",
  // "console.txt" and " aux" pass. Superscript digits count as digits here.
  std::vector<Case> cases = {
      {"", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"name.", false},
      {"name ", false},
      {"CON", false},
      {"con.txt", false},
      {"conin$", false},
      {"LPT9.log", false},
      {"com\xC2\xB3", false},            // superscript three
      {"LPT\xC2\xB2.txt", false},        // superscript two
      {"com1.tar.gz", false},
      {"Con .txt", false},
      {"Nul\xE3\x80\x80.log", false},    // ideographic space before the extension
      {"COM10", true},
      {"LPT", true},
      {"CONIN", true},
      {"console.txt", true},
      {".gitignore", true},
      {"x.prn", true},
      {"x.con", true},
      {" aux", true},
      {"a\xE2\x80\xAE" "b", false},      // U+202E
      {"a\xE2\x81\xA6" "b", false},      // U+2066
      {"tab\tname", false},
      {"a\x7F", false},
      {"a\xC2\x85z", false},             // U+0085
      {"a:b", false},
      {"a|b", false},
      {"a\"b", false},
      {"a*b", false},
      {"a<b>", false},
      {"a?", false},
      {"\xFF\xFE", false},               // not UTF-8
      {"caf\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_portable_name(c.name), c.portable) << c.name;
}

TEST(ManifestTotalsTest, countsFilesWithSaturation) {
  EXPECT_EQ(manifest_totals({}), (ManifestTotals{"", 0, 0}));
  EXPECT_EQ(manifest_totals({{folder("a"), folder("a/b")}}), (ManifestTotals{"a", 0, 0}));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The empty file counts as a file. A plain sum of 0, the maximum and 5 would wrap round to 4;
  // the total stays at the maximum instead.
  EXPECT_EQ(manifest_totals({{folder("a"), file("a/x", 0), file("a/y", max), file("a/z", 5)}}),
            (ManifestTotals{"a", 3, max}));
}

TEST(ManifestJsonTest, writesTheCompactForm) {
  Manifest manifest{{folder("a"), file("a/\"q\"\n", 7)}};
  EXPECT_EQ(serialize_manifest(manifest),
            R"({"entries":[{"path":"a","bytes":null},{"path":"a/\"q\"\n","bytes":7}]})");

  // The time is written as whole seconds and the nanoseconds left over, 1700000000 and 123456700.
  // A source without a time keeps its key, with null as the value.
  Prepared prepared{manifest, {{"/tmp/x", FileTime(1'700'000'000s + 123'456'700ns)}, {"/tmp/y", {}}}};
  auto text = serialize_prepared(prepared);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            R"({"manifest":{"entries":[{"path":"a","bytes":null},{"path":"a/\"q\"\n","bytes":7}]},)"
            R"("sources":[{"path":"/tmp/x","modified":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456700}},)"
            R"({"path":"/tmp/y","modified":null}]})");
  auto back = parse_prepared(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, prepared);
}

TEST(ManifestJsonTest, writesEveryPathAsTheJsonLibraryDoes) {
  // Each byte JSON escapes, the one below a space it writes in hex, and text it passes unchanged.
  const std::vector<std::string> paths = {
      "quote\" back\\ slash/ \b\f\n\r\t", std::string("ctrl \x00\x01\x1f \x7f", 10),
      "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8", "", "plain"};
  // The path with control characters is built with an explicit length, because its zero byte would
  // otherwise end the string early.
  for (const std::string& path : paths) {
    Manifest manifest{{file(path, 3), folder(path + "x")}};
    json::Json entries = json::Json::array();
    for (const Entry& entry : manifest.entries) {
      json::Json item = json::Json::object();
      // Path is set before bytes because the texts are compared byte for byte, and the writer puts
      // the keys in that order.
      item["path"] = entry.path;
      item["bytes"] = entry.bytes ? json::Json(*entry.bytes) : json::Json(nullptr);
      entries.push_back(std::move(item));
    }
    json::Json expected = json::Json::object();
    expected["entries"] = entries;
    EXPECT_EQ(serialize_manifest(manifest), expected.dump()) << path;

    // The same path goes into a source as well, so escaping is checked in both places where a path
    // is written.
    Prepared prepared{manifest, {{"/tmp/" + path, FileTime(5s + 7ns)}}};
    json::Json source = json::Json::object();
    source["path"] = "/tmp/" + path;
    source["modified"] = json::Json::object();
    source["modified"]["secs_since_epoch"] = 5;
    source["modified"]["nanos_since_epoch"] = 7;
    json::Json whole = json::Json::object();
    whole["manifest"] = expected;
    whole["sources"] = json::Json::array({source});
    auto text = serialize_prepared(prepared);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, whole.dump()) << path;
  }
}

TEST(ManifestJsonTest, refusesWhatItCannotWrite) {
  // One second before the epoch has no place in the written form, so the whole text is refused
  // rather than the time dropped.
  Prepared before_1970{{{file("a")}}, {{"/tmp/a", FileTime(-1s)}}};
  EXPECT_FALSE(serialize_prepared(before_1970));
  Prepared not_unicode{{{file("a")}}, {{"/tmp/\xFF", {}}}};
  EXPECT_FALSE(serialize_prepared(not_unicode));
  // The manifest inside a prepared list is held to a stricter rule than serialize_manifest alone,
  // which returned a text for this same path in the size test.
  Prepared entry_not_unicode{{{file("not \xFF utf-8")}}, {{"/tmp/a", {}}}};
  EXPECT_FALSE(serialize_prepared(entry_not_unicode));
}

TEST(ManifestJsonTest, readsExactlyTheAcceptedForms) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // Each record can come as an object or as an array of its values in a fixed order. An object may
  // leave out bytes, but an array must have both values. A size has to be a whole number that fits
  // 64 bits: 18446744073709551615 is the largest, and one more is refused, as is 1.0.
  std::vector<Case> manifests = {
      {R"({"entries":[{"path":"a"}]})", true},                       // missing bytes: a folder
      {R"({"entries":[{"bytes":1,"path":"a"}]})", true},             // any key order
      {R"({"entries":[["a",null],["a/b",3]]})", true},                // array form of entries
      {R"([[{"path":"a","bytes":1}]])", true},                       // array form of the list
      {R"({"entries":[]})", true},                                   // readable, refused later
      {R"({"entries":[{"path":"a","bytes":1,"x":0}]})", false},      // unknown key in an entry
      {R"({"entries":[],"x":0})", false},                            // unknown key in the list
      {R"({"entries":[{"path":"a","path":"b"}]})", false},           // key given twice
      {R"({"entries":[{"bytes":1}]})", false},                       // missing path
      {R"({"entries":[{"path":"a","bytes":-1}]})", false},
      {R"({"entries":[{"path":"a","bytes":1.0}]})", false},
      {R"({"entries":[{"path":"a","bytes":18446744073709551616}]})", false},
      {R"({"entries":[{"path":"a","bytes":18446744073709551615}]})", true},
      {R"({"entries":[["a"]]})", false},                              // array form too short
      {R"({"entries":[["a",1,2]]})", false},                          // and too long
      {R"([])", false},
      {R"({})", false},
      {R"({"entries":{}})", false},
      {R"("entries")", false},
  };
  for (const auto& c : manifests) EXPECT_EQ(parse_manifest(c.json).has_value(), c.accepted) << c.json;

  const std::string list = R"({"entries":[{"path":"a","bytes":1}]})";
  struct TextCase {
    // An owning string, because the texts are joined from pieces at run time and a pointer into a
    // temporary would be left dangling.
    std::string json;
    bool accepted;
  };
  // Unknown keys are ignored at the top level and in a source, but refused inside a time and
  // inside the manifest. In the last row the entry has no bytes and is thus a folder, so the empty
  // source list fits and the unknown key is the reason for the refusal.
  std::vector<TextCase> prepared = {
      {R"({"manifest":)" + list + R"(,"sources":[{"path":"/a"}]})", true},                  // no modified
      {R"({"manifest":)" + list + R"(,"sources":[{"path":"/a","x":1}],"y":2})", true},    // extras ignored
      {R"({"manifest":)" + list + R"(,"sources":[["/a",{"secs_since_epoch":1,"nanos_since_epoch":2}]]})", true},
      {R"([)" + list + R"(,[["/a",null]]])", true},
      {R"({"manifest":)" + list + R"(,"sources":[{"path":"/a","modified":{"secs_since_epoch":1}}]})", false},
      {R"({"manifest":)" + list +
           R"(,"sources":[{"path":"/a","modified":{"secs_since_epoch":1,"nanos_since_epoch":2,"z":3}}]})",
       false},
      {R"({"manifest":)" + list +
           R"(,"sources":[{"path":"/a","modified":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":0}}]})",
       false},  // beyond the clock's range
      {R"({"manifest":)" + list + R"(,"sources":[{"path":"/a","path":"/b"}]})", false},
      {R"({"manifest":)" + list + R"(})", false},
      {R"({"sources":[]})", false},
      {R"({"manifest":{"entries":[{"path":"a","q":1}]},"sources":[]})", false},
  };
  for (const auto& c : prepared) EXPECT_EQ(parse_prepared(c.json).has_value(), c.accepted) << c.json;

  // A missing bytes key and an explicit null must give the same entry, a folder.
  auto folder_entry = parse_manifest(R"({"entries":[{"path":"a"},{"path":"b","bytes":null}]})");
  ASSERT_TRUE(folder_entry);
  EXPECT_EQ(*folder_entry, (Manifest{{folder("a"), folder("b")}}));
  auto no_time = parse_prepared(R"({"manifest":)" + list + R"(,"sources":[{"path":"/a"}]})");
  ASSERT_TRUE(no_time);
  EXPECT_FALSE(no_time->sources.at(0).modified.has_value());
}

}  // namespace
}  // namespace ostrel::files
