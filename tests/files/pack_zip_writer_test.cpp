/*
 * Checks the archive writer from both ends: the rule that decides from a file's size whether its
 * entry needs zip64, and an archive with classic and zip64 entries side by side. The archive is
 * built in memory, saved to a sandbox, and then read by unzip, zipinfo and the project's own
 * reader. Entries are compared by position, so the order in which they are written matters to the
 * checks that follow.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "base/fs.hpp"
#include "files/pack/zip_writer.hpp"
#include "files/unpack/zip_reader.hpp"
#include "support/sandbox.hpp"

namespace ostrel::files::zip {
namespace {

using testing::MemorySink;

// When an entry needs zip64 sizes, decided from the file size before any data is written.
TEST(ZipLargeRule, marksEntriesBySize) {
  struct Case {
    Method method;
    std::uint64_t size;
    bool large;
  };
  // A stored entry's size is known exactly, but deflated data can end up longer than its input, so
  // that limit is lower: the size plus a hundredth of it plus 65 must stay below 2^32.
  const Case cases[] = {
      {Method::Stored, 0, false},
      {Method::Stored, 4'294'967'294, false},  // 0xFFFFFFFE still fits the classic field
      {Method::Stored, 4'294'967'295, true},   // 0xFFFFFFFF would mean "see zip64"
      {Method::Deflated, 0, false},
      {Method::Deflated, 4'252'442'802, false},  // + 42,524,428 + 65 = 2^32 - 1
      {Method::Deflated, 4'252'442'803, true},   // worst-case growth reaches 2^32
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_large_entry(c.method, c.size), c.large) << c.size;
  }
}

Bytes read_entry(ZipReader& reader, std::size_t i) {
  auto entry = reader.open_entry(i);
  EXPECT_TRUE(entry) << entry.error().describe();
  Bytes out, buffer(100'000);
  for (;;) {
    auto n = entry->read(buffer);
    EXPECT_TRUE(n) << n.error().describe();
    // EXPECT_TRUE records a failure without leaving the function, so a failed read has to end the
    // loop here, just as the 0 at the end of the entry does.
    if (!n || *n == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Entries marked large carry zip64 sizes in the local header, the data descriptor and the
// central directory; unzip and the reader both accept them next to classic entries.
TEST(ZipWriter, writesClassicAndZip64EntriesThatUnzipAndTheReaderAccept) {
  ostrel::testing::Sandbox sandbox;
  const Bytes random = testing::random_bytes(300'000);
  const Bytes text = testing::text_bytes(1'000'000);
  MemorySink sink;
  ZipWriter writer(sink);
  ASSERT_TRUE(writer.add_folder("docs/"));
  // No call closes a file: the next start_file, or finish for the last one, completes the entry
  // before it.
  ASSERT_TRUE(writer.start_file("docs/random.bin", Method::Stored, false));
  ASSERT_TRUE(writer.write(random));
  ASSERT_TRUE(writer.start_file("docs/text.txt", Method::Deflated, false));
  ASSERT_TRUE(writer.write(text));
  // The flag alone selects the zip64 form, so a file of 1,000,000 bytes is enough to test it.
  ASSERT_TRUE(writer.start_file("large.txt", Method::Deflated, true));
  ASSERT_TRUE(writer.write(text));
  ASSERT_TRUE(writer.start_file("large.bin", Method::Stored, true));
  ASSERT_TRUE(writer.write(random));
  ASSERT_TRUE(writer.finish());
  EXPECT_FALSE(writer.start_file("late", Method::Stored, false));

  const auto path = sandbox / "a.zip";
  testing::write_file(path, sink.bytes);
  auto test = testing::run_program({"unzip", "-t", path.string()});
  EXPECT_EQ(test.status, 0) << test.output;
  auto info = testing::run_program({"zipinfo", path.string()});
  // The capital X in "bX" is how zipinfo shows an entry with both a data descriptor and an extra
  // field, which is where zip64 sizes are kept.
  EXPECT_NE(info.output.find("-rw-r--r--  4.5 unx  1000000 bX defN 80-Jan-01 00:00 large.txt"), std::string::npos)
      << info.output;

  auto file = base::open_no_follow(path, O_RDONLY);
  ASSERT_TRUE(file);
  // The reader is given the bare descriptor, so the handle must stay open for as long as entries
  // are read.
  auto reader = ZipReader::open(file->get());
  ASSERT_TRUE(reader) << reader.error().describe();
  ASSERT_EQ(reader->size(), 5u);
  EXPECT_EQ(reader->leading_bytes(), 0u);
  EXPECT_EQ(*reader->regions_are_disjoint(), true);
  // In writing order; the null pointer stands for the folder, which must read as empty.
  const Bytes* expected[] = {nullptr, &random, &text, &text, &random};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(read_entry(*reader, i), expected[i] ? *expected[i] : Bytes{}) << reader->entry(i).name;
  }
  EXPECT_EQ(reader->entry(0).unix_type(), UNIX_FOLDER);
  // Entry 3 is large.txt, so this size has to come through the zip64 fields.
  EXPECT_EQ(reader->entry(3).uncompressed, text.size());
  EXPECT_EQ(reader->entry(3).method, METHOD_DEFLATED);
}

}  // namespace
}  // namespace ostrel::files::zip
