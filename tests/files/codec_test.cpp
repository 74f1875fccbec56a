/*
 * Checks the block codec both as a round trip and as a gatekeeper: compression yields a body when
 * that body is shorter than its block, and decompression takes a body together with the exact
 * length it must inflate to. The stream variant looks at slices of a block first, and may give up
 * on one that the plain variant would shrink. The refusal cases get their DEFLATE streams from
 * libdeflate through a helper, so their shapes don't depend on how the codec itself compresses.
 */
#include "files/blocks/codec.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"

namespace ostrel::files {
namespace {

using testing::random_bytes;
using testing::text_bytes;

// A raw DEFLATE stream of `data` from a second compressor, to feed the decoder bodies of chosen
// shapes.
Bytes deflate(const Bytes& data, int level = 6) {
  auto* c = libdeflate_alloc_compressor(level);
  // The bound is the worst case for this input length, so the compressor can't run out of room and
  // return 0. The buffer is then cut to the length really written.
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

TEST(BlockCodecTest, compressesOnlyWhenShorter) {
  for (std::size_t n : {0u, 1u, 2u, 3u}) {
    EXPECT_FALSE(compress_block(Bytes(n, 0)).has_value()) << n << " bytes";
  }
  EXPECT_FALSE(compress_block(random_bytes(BLOCK_SIZE)).has_value());

  Bytes zeros(BLOCK_SIZE, 0);
  auto body = compress_block(zeros);
  ASSERT_TRUE(body.has_value());
  EXPECT_GE(body->size(), 3u);
  EXPECT_LT(body->size(), 2'000u);
  auto back = decompress_block(*body, BLOCK_SIZE);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, zeros);

  // A block that only shrinks in its second half is still compressed.
  Bytes mixed = random_bytes(BLOCK_SIZE / 2);
  // The random half keeps about its own length and the zeros shrink to almost nothing, so the body
  // comes to roughly half a block. The limit of three quarters leaves a margin above that.
  mixed.resize(BLOCK_SIZE, 0);
  auto mixed_body = compress_block(mixed);
  ASSERT_TRUE(mixed_body.has_value());
  EXPECT_LT(mixed_body->size(), BLOCK_SIZE * 3 / 4);
  EXPECT_EQ(decompress_block(*mixed_body, BLOCK_SIZE), mixed);
}

TEST(BlockCodecTest, aStreamBlockGivesUpWhenItsSampleDoesNotShrink) {
  // Random bytes with zeros over [from, to): the sample's slices start every eighth of the block.
  auto with_zeros = [](std::size_t n, std::size_t from, std::size_t to) {
    Bytes data = random_bytes(n);
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to), 0);
    return data;
  };
  const std::size_t eighth = BLOCK_SIZE / SAMPLE_SLICES;
  struct Case {
    const char* what;
    Bytes data;
    bool compressed;
  };
  const Case cases[] = {
      {"random", random_bytes(BLOCK_SIZE), false},
      {"text", text_bytes(BLOCK_SIZE), true},
      {"zeros in the second half", with_zeros(BLOCK_SIZE, BLOCK_SIZE / 2, BLOCK_SIZE), true},
      {"zeros over one slice", with_zeros(BLOCK_SIZE, 3 * eighth, 3 * eighth + SAMPLE_SLICE), true},
      // Shrinks whole, but no slice of its sample sees the zeros: it travels plain.
      {"zeros between the slices", with_zeros(BLOCK_SIZE, 3 * eighth + SAMPLE_SLICE, 4 * eighth), false},
      {"too short to sample", with_zeros(SAMPLED_FROM - 1, 0, 4'096), true},
  };
  for (const Case& c : cases) {
    auto body = compress_stream_block(c.data);
    ASSERT_EQ(body.has_value(), c.compressed) << c.what;
    // What it compresses, it compresses exactly as compress_block does.
    if (body) {
      EXPECT_EQ(body, compress_block(c.data)) << c.what;
    }
  }
  // Index 4 is the case with zeros between the slices, so reordering the table breaks this check.
  // That compress_block shrinks the same data shows that the sample caused the refusal above, not
  // the data as a whole.
  ASSERT_TRUE(compress_block(cases[4].data).has_value());
}

TEST(BlockCodecTest, givesTheSameBodyEveryTime) {
  Bytes data = text_bytes(BLOCK_SIZE);
  auto first = compress_block(data);
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(compress_block(data), first);
}

TEST(BlockCodecTest, refusesBodiesOfTheWrongShape) {
  const std::size_t n = 10'000;
  Bytes data = text_bytes(n);
  Bytes body = deflate(data);
  ASSERT_LT(body.size(), n);
  Bytes longer = deflate(text_bytes(n + 1));
  Bytes shorter = deflate(text_bytes(n - 1));
  Bytes trailing = body;
  trailing.push_back(0);
  Bytes cut(body.begin(), body.end() - 1);
  Bytes garbage = random_bytes(200);
  struct Case {
    const char* what;
    const Bytes& body;
  };
  for (const auto& c : {Case{"inflates to n + 1", longer}, Case{"inflates to n - 1", shorter},
                        Case{"a byte after the stream", trailing}, Case{"ends early", cut},
                        Case{"not DEFLATE", garbage}}) {
    auto result = decompress_block(c.body, n);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message, INVALID_BLOCK) << c.what;
  }
  // The untouched body inflates with the same n, so the refusals above come from the shape of the
  // bodies and not from the length asked for.
  EXPECT_EQ(decompress_block(body, n), data);
}

}  // namespace
}  // namespace ostrel::files
