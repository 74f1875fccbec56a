// Reading a reliable offer's three frames from a stream.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/codecs.hpp"
#include "gallery/fixtures.hpp"
#include "gallery/image_permit.hpp"
#include "net/offer_reader.hpp"
#include "runtime/pipe.hpp"

namespace ostrel::net {
namespace {

namespace img = testing::images;

// Feeds read_offer the manifest, meta and previews frames through an in-memory pipe and checks the
// offer or the error message. The frames are read in that order, so a refusal leaves the later
// ones in the stream. The clock is fixed at this time because the offer time is judged against it.
// Preview pictures also need the shared image permit, which some tests hold on purpose.
constexpr std::uint64_t NOW = 1'800'000'000;

// Writes the length as four big-endian bytes before the body: 300 bytes give 0, 0, 1, 44.
void put_frame(Bytes& out, std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  out.insert(out.end(), body.begin(), body.end());
}

// Previews name entries by position, so 0 and 2 are pictures and 1 is a text file.
const std::string MANIFEST = R"({"entries":[{"path":"a.png","bytes":5},{"path":"notes.txt","bytes":3},{"path":"c.jpg","bytes":9}]})";

// Without a time the key is left out altogether, not written as null.
std::string meta(std::optional<std::uint64_t> offered) {
  return std::string(R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","note":"","hours":12)") +
         (offered ? ",\"offered\":" + std::to_string(*offered) : "") + "}";
}

std::string previews(const std::vector<std::pair<std::uint64_t, std::string>>& pairs) {
  json::Json list = json::Json::array();
  for (const auto& [index, text] : pairs) list.push_back(json::Json::array({index, text}));
  return list.dump();
}

class ReadOffer : public ::testing::Test {
 protected:
  // Runs read_offer over a stream holding `bytes`; `rest` gets what it left unread.
  Result<IncomingOffer> read(const Bytes& bytes, Bytes* rest = nullptr) {
    // The pipe must hold all the bytes, because the write has to finish before the reader starts.
    auto [writer, reader] = runtime::byte_pipe(bytes.size() + 16);
    EXPECT_TRUE(runtime_.block_on(writer.write_all(bytes)));
    // Closing gives the reader an end to meet, both in a cut frame and in the loop that collects
    // the rest.
    writer.close();
    auto result = runtime_.block_on(read_offer(reader));
    if (rest != nullptr) {
      std::uint8_t buffer[4096];
      for (;;) {
        auto n = runtime_.block_on(reader.read_some(std::span<std::uint8_t>(buffer)));
        if (!n || *n == 0) break;
        rest->insert(rest->end(), buffer, buffer + *n);
      }
    }
    return result;
  }
  Result<IncomingOffer> read(std::string_view manifest, std::string_view meta_body, std::string_view previews_body) {
    Bytes bytes;
    put_frame(bytes, manifest);
    put_frame(bytes, meta_body);
    put_frame(bytes, previews_body);
    return read(bytes);
  }
  // Success gives an empty string, so an offer accepted by mistake fails the comparison with the
  // expected message.
  std::string error_of(const Result<IncomingOffer>& result) { return result ? "" : result.error().message; }

  base::ScopedClockOverride clock_{NOW};
  runtime::Runtime runtime_{2, 2};
};

TEST_F(ReadOffer, OfferedTimeRules) {
  EXPECT_EQ(error_of(read(MANIFEST, meta(std::nullopt), "[]")), "Invalid offer time.");
  // An offer time may lie at most 300 seconds ahead of the clock; one from seven days ago still
  // passes.
  EXPECT_EQ(error_of(read(MANIFEST, meta(NOW + 301), "[]")), "Invalid offer time.");
  EXPECT_TRUE(read(MANIFEST, meta(NOW + 300), "[]"));
  auto old = read(MANIFEST, meta(NOW - 7 * 24 * 3600), "[]");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->meta.offered, NOW - 7 * 24 * 3600);
  EXPECT_EQ(old->manifest.entries.size(), 3u);
  EXPECT_EQ(error_of(read(MANIFEST, R"({"id":"short","note":"","hours":12,"offered":1})", "[]")),
            "Invalid transfer ID.");
}

TEST_F(ReadOffer, NoPreviewsTakesNoPermit) {
  // The permit stays held for the whole test, so a read that asked for it would never finish.
  auto held = gallery::image_permit().try_acquire();
  ASSERT_TRUE(held);
  auto offer = read(MANIFEST, meta(NOW), "[]");
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->previews.empty());
}

TEST_F(ReadOffer, PreviewListRules) {
  // In base64, 87,384 characters ending in == carry 21,846 * 3 - 2 = 65,536 bytes. With a single
  // =, or as 87,383 characters without padding, they carry 65,537, one byte more.
  std::string padded2 = std::string(87'382, 'A') + "==";
  std::string padded1 = std::string(87'383, 'A') + "=";
  std::string bare = std::string(87'383, 'A');
  std::vector<std::pair<std::uint64_t, std::string>> seven(7, {0, "AAAA"});
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {"seven pairs", previews(seven), false},
      {"an empty text", previews({{0, ""}}), false},
      {"87,384 bytes ending in ==", previews({{0, padded2}}), true},
      {"87,384 bytes ending in one =", previews({{0, padded1}}), false},
      {"87,383 bytes without =", previews({{0, bare}}), false},
      {"all pictures broken", previews({{0, "AAAA"}, {2, "////"}}), true},
  };
  for (const Case& c : cases) {
    auto offer = read(MANIFEST, meta(NOW), c.body);
    if (c.accepted) {
      ASSERT_TRUE(offer) << c.what << ": " << offer.error().describe();
      // None of the accepted texts is a readable picture: a broken preview is dropped and the
      // offer still stands.
      EXPECT_TRUE(offer->previews.empty()) << c.what;
    } else {
      EXPECT_EQ(error_of(offer), "Invalid image previews.") << c.what;
    }
  }
  EXPECT_FALSE(read(MANIFEST, meta(NOW), R"({"0":"x"})"));
}

TEST_F(ReadOffer, PreviewsAreReencodedAndSorted) {
  std::string good = base::base64_encode(img::jpeg(img::pattern(30, 20, 3)));
  // All three previews are good pictures, but the one for item 1 is dropped because of its
  // manifest entry. They are sent as 2, 1, 0 and must come back as 0, 2.
  auto offer = read(MANIFEST, meta(NOW), previews({{2, good}, {1, good}, {0, good}}));
  ASSERT_TRUE(offer) << offer.error().describe();
  ASSERT_EQ(offer->previews.size(), 2u);  // item 1 is not an image
  EXPECT_EQ(offer->previews[0].index, 0u);
  EXPECT_EQ(offer->previews[1].index, 2u);
  // The picture is encoded anew, so the kept text is not the one that was sent.
  EXPECT_NE(offer->previews[0].text, good);
}

TEST_F(ReadOffer, FrameLimitsAndOrder) {
  // A Manifest frame announcing 4,194,305 bytes fails before any body is read.
  Bytes big{0x00, 0x40, 0x00, 0x01, '{'};
  Bytes rest;
  EXPECT_EQ(error_of(read(big, &rest)), "Offer too large.");
  // Only the four length bytes were consumed.
  EXPECT_EQ(rest, Bytes{'{'});

  // An invalid list is refused and the Meta frame stays unread.
  Bytes bytes;
  put_frame(bytes, R"({"entries":[]})");
  put_frame(bytes, meta(NOW));
  // The helper appends to this buffer, so the byte left by the first case must go.
  rest.clear();
  EXPECT_EQ(error_of(read(bytes, &rest)), "Choose between 1 and 10,000 files and folders.");
  EXPECT_EQ(rest.size(), 4 + meta(NOW).size());

  Bytes meta_too_big;
  put_frame(meta_too_big, MANIFEST);
  // Trailing spaces are valid after a JSON value, so the length of 4,097 bytes is the only thing
  // wrong with this frame.
  put_frame(meta_too_big, meta(NOW) + std::string(4'097 - meta(NOW).size(), ' '));
  EXPECT_EQ(error_of(read(meta_too_big)), "Offer too large.");

  // A stream that ends inside a frame.
  Bytes cut;
  put_frame(cut, MANIFEST);
  // The announced length stays as it was, so the reader still expects three bytes when the stream
  // ends.
  cut.erase(cut.end() - 3, cut.end());
  EXPECT_FALSE(read(cut));
}

// The picture checks queue behind other image work: nothing is decoded while the permit is
// held elsewhere, and the offer completes once it is returned.
TEST(ReadOfferPermit, WaitsForTheImagePermit) {
  base::ScopedClockOverride clock(NOW);
  auto runtime = runtime::Runtime::single_threaded();
  Bytes bytes;
  put_frame(bytes, MANIFEST);
  put_frame(bytes, meta(NOW));
  put_frame(bytes, previews({{0, base::base64_encode(img::jpeg(img::pattern(30, 20, 3)))}}));
  auto [writer, reader] = runtime::byte_pipe(bytes.size());
  // The writer is not closed before the read, so read_offer has to finish after the third frame
  // without waiting for the end of the stream.
  ASSERT_TRUE(runtime.block_on(writer.write_all(bytes)));

  auto held = gallery::image_permit().try_acquire();
  ASSERT_TRUE(held);
  auto handle = runtime::spawn(runtime.executor(), read_offer(reader));
  // Runs the task as far as it can go. All its input is already in the pipe, so what it still
  // waits for is the permit.
  runtime.run_until_idle();
  EXPECT_FALSE(handle.is_finished());
  held->release();
  auto offer = runtime.block_on(handle.join());
  ASSERT_TRUE(offer) << offer.error().describe();
  EXPECT_EQ(offer->previews.size(), 1u);
  // read_offer has given the permit back by the time its result is there.
  EXPECT_EQ(gallery::image_permit().available(), 1u);
}

}  // namespace
}  // namespace ostrel::net
