/*
 * Pins down the rules for a transfer's Meta at three points: what validate_meta accepts and says
 * when it refuses, how the JSON form is read and written, and how set_job_meta carries the values
 * into a Job's view. Parsing and validation are separate steps: parse_meta takes the id "x", which
 * validate_meta would refuse as too short.
 */
#include "model/meta.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "model/jobs.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

TEST(MetaTest, validatesIdExpiryAndNote) {
  // 22 characters of 6 bits carry 132 bits for a 16-byte id, so the last four must be zero: a
  // final A passes, a final B sets one of them and is refused.
  const std::string id = "AQAAAAAAAAAAAAAAAAAAAA";
  std::string note500;
  for (int i = 0; i < 500; ++i) note500 += "\xC3\xA9";  // 500 characters, 1000 bytes
  struct Case {
    const char* what;
    Meta meta;
    std::string message;  // empty: valid
  };
  const std::string note_message = "Use up to 500 characters for a note.";
  // The limit counts characters, not bytes: 1000 bytes pass as 500 characters, and one more "x"
  // fails.
  const Case cases[] = {
      {"plain", {id, "", 0, std::nullopt}, ""},
      {"500 characters", {id, note500, 168, std::nullopt}, ""},
      {"tab and line feed", {id, "a\tb\nc", 1, std::nullopt}, ""},
      {"501 characters", {id, note500 + "x", 12, std::nullopt}, note_message},
      {"carriage return", {id, "a\r\nb", 12, std::nullopt}, note_message},
      {"bidi override", {id, "a\xE2\x80\xAE", 12, std::nullopt}, note_message},
      {"delete", {id, "a\x7F", 12, std::nullopt}, note_message},
      {"hours 2", {id, "", 2, std::nullopt}, "Invalid expiry."},
      {"short id", {id.substr(1), "", 12, std::nullopt}, "Invalid transfer ID."},
      {"padded id", {"AQAAAAAAAAAAAAAAAAAA==", "", 12, std::nullopt}, "Invalid transfer ID."},
      {"stray bits", {"AQAAAAAAAAAAAAAAAAAAAB", "", 12, std::nullopt}, "Invalid transfer ID."},
  };
  for (const auto& c : cases) {
    auto valid = validate_meta(c.meta);
    EXPECT_EQ(valid.has_value(), c.message.empty()) << c.what;
    if (!valid) {
      EXPECT_EQ(valid.error().message, c.message) << c.what;
    }
  }
}

TEST(MetaTest, readsItsJsonForm) {
  auto full = parse_meta(R"({"id":"x","note":"n","hours":24,"offered":5})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Meta{"x", "n", 24, 5}));
  EXPECT_EQ(*serialize_meta(*full), R"({"id":"x","note":"n","hours":24,"offered":5})");
  EXPECT_EQ(parse_meta(R"({"id":"x","note":"","hours":1,"extra":[]})")->offered, std::nullopt);
  EXPECT_EQ(*serialize_meta(Meta{"x", "", 1, std::nullopt}), R"({"id":"x","note":"","hours":1,"offered":null})");
  // Unlike "offered", "note" must be present. 65536 is one more than 16 bits hold, 1.0 is not an
  // integer token, and a repeated key is refused rather than letting one value win.
  EXPECT_FALSE(parse_meta(R"({"id":"x","hours":1})"));
  EXPECT_FALSE(parse_meta(R"({"id":"x","note":"","hours":65536})"));
  EXPECT_FALSE(parse_meta(R"({"id":"x","note":"","hours":1.0})"));
  EXPECT_FALSE(parse_meta(R"({"id":"x","id":"y","note":"","hours":1})"));
}

TEST(MetaTest, setJobMetaComputesASaturatingExpiry) {
  Job job;
  // One hour adds 3600 seconds to a time 100 below the maximum, so the sum must stop at the
  // maximum instead of wrapping round to an early expiry.
  set_job_meta(Meta{"AQAAAAAAAAAAAAAAAAAAAA", "n", 1, std::numeric_limits<std::uint64_t>::max() - 100}, job);
  EXPECT_EQ(job.view.expires, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(job.view.shared, "AQAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(job.view.note, "n");
  // The same job is reused, so an expiry left by the call before has to be cleared, not just left
  // unset.
  set_job_meta(Meta{"AQAAAAAAAAAAAAAAAAAAAA", "", 0, 100}, job);
  EXPECT_EQ(job.view.expires, std::nullopt);
  set_job_meta(Meta{"AQAAAAAAAAAAAAAAAAAAAA", "", 12, std::nullopt}, job);
  EXPECT_EQ(job.view.expires, std::nullopt);
  EXPECT_EQ(job.view.hours, 12);
}

}  // namespace
}  // namespace ostrel::model
