// The hello and reply records, and the capability levels.

#include <gtest/gtest.h>

#include "net/frame.hpp"
#include "net/hello.hpp"

namespace ostrel::net {
namespace {

// Checks the JSON forms of the hello and its reply, and the mapping between capability flags and
// level. Text passes first through parse_frame_body, which refuses a repeated key, and then
// through read_hello or read_reply, which judge the shape. This helper takes the parsed value
// unconditionally, so the case tables hold only texts that parse.
json::Json parse(std::string_view text) { return detail::parse_frame_body(text).value(); }

TEST(HelloTest, capabilityLevelFollowsTheFlags) {
  struct Case {
    bool previews, compression, modern;
    int level;
  };
  // Each level builds on the one before: previews gives 2, compression on top gives 3, modern on
  // top of both gives 4. A flag whose base is missing adds nothing, so previews with modern but no
  // compression stays at 2.
  const Case cases[] = {
      {false, false, false, 1},
      {false, true, false, 1},  // compression without previews
      {false, false, true, 1},  // modern without previews
      {false, true, true, 1},
      {true, false, false, 2},
      {true, false, true, 2},
      {true, true, false, 3},
      {true, true, true, 4},
  };
  for (const Case& c : cases) {
    Hello hello{.name = "n", .ticket = std::nullopt, .caps = {c.previews, c.compression, c.modern}};
    EXPECT_EQ(capability_level(hello), c.level) << c.previews << c.compression << c.modern;
  }
  // level: previews, compression, modern
  EXPECT_FALSE(capabilities(1).previews);
  EXPECT_TRUE(capabilities(2).previews && !capabilities(2).compression);
  EXPECT_TRUE(capabilities(3).compression && !capabilities(3).modern);
  EXPECT_TRUE(capabilities(4).modern);
}

TEST(HelloTest, helloIsWrittenWithItsFiveKeysInOrder) {
  Hello hello{.name = "Ann", .ticket = std::nullopt, .caps = {true, true, true}};
  // The comparison is on the written text, so it fixes the key order and requires an absent ticket
  // to appear as null.
  EXPECT_EQ(json::dump_compact(hello_json(hello)).value(),
            R"({"name":"Ann","ticket":null,"previews":true,"compression":true,"modern":true})");
  hello.ticket = "AAAAAAAAAAAAAAAAAAAAAA";
  auto back = read_hello(hello_json(hello));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ticket, hello.ticket);
}

TEST(HelloTest, helloReaderRules) {
  // text, accepted, previews read
  const std::tuple<std::string, bool, bool> cases[] = {
      {R"({"name":"a"})", true, false},                                 // no flags: none
      {R"({"name":"a","previews":true,"extra":[1]})", true, true},      // unknown key skipped
      {R"({"ticket":null})", false, false},                             // no name
      {R"({"name":1})", false, false},                                  // name not a string
      {R"({"name":"a","previews":"yes"})", false, false},               // flag not a bool
      {R"(["a",null])", true, false},                                   // array, flags left out
      {R"(["a","t",true,false,false])", true, true},                    // all five
      {R"(["a"])", false, false},                                       // ticket missing
      {R"(["a",null,true,true,true,true])", false, false},              // six elements
      {R"("a")", false, false},
  };
  // The third column counts only for accepted texts; for refused ones it is a filler.
  for (const auto& [text, accepted, previews] : cases) {
    SCOPED_TRACE(text);
    auto hello = read_hello(parse(text));
    ASSERT_EQ(hello.has_value(), accepted);
    if (hello) {
      EXPECT_EQ(hello->caps.previews, previews);
    }
  }
  // This is refused while parsing, before read_hello sees it, so it can't be a row of the table
  // above.
  EXPECT_FALSE(detail::parse_frame_body(R"({"name":"a","name":"b"})"));  // a key twice
}

TEST(HelloTest, repliesRoundTripAndOddShapesAreRefused) {
  // The level is not a field of its own: the key of the welcome carries it, as WelcomeOstrel does
  // for level 4, and the name is that key's value.
  for (int level = 1; level <= 4; ++level) {
    auto reply = read_reply(reply_json(HelloReply::welcome(level, "Bo")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->level(), level);
    EXPECT_EQ(reply->name, "Bo");
  }
  EXPECT_EQ(json::dump_compact(reply_json(HelloReply::welcome(4, "Bo"))).value(), R"({"WelcomeOstrel":"Bo"})");
  EXPECT_EQ(json::dump_compact(reply_json(HelloReply::pending())).value(), R"("Pending")");

  // text, accepted
  const std::pair<std::string, bool> cases[] = {
      {R"("Pending")", true},          {R"({"Pending":null})", true},    {R"("Denied")", true},
      {R"({"Denied":null})", true},    {R"({"Denied":1})", false},        {R"("Welcome")", false},
      {R"({"Welcome":5})", false},     {R"({"Welcome":"x","y":1})", false}, {R"("Hello")", false},
      {R"({"WelcomeCompressed":"c"})", true}, {R"([])", false},
  };
  // A welcome needs exactly one key with a string value. Pending and Denied carry nothing, so they
  // pass as a bare string or with null, and Denied with 1 fails.
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(read_reply(parse(text)).has_value(), accepted) << text;
  }
}

}  // namespace
}  // namespace ostrel::net
