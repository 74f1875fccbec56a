/*
 * Pins the text and byte forms of the agent protocol without opening a socket: session, socket
 * name, commands, request ids, replies and frame lengths. Round trips show that a reader accepts
 * what its writer produces, while exact strings also fix key order, spacing and escaping, so a
 * change that still round-trips but alters the written form fails here. The tests share no state,
 * and those that need a friend's id generate a fresh one.
 */
#include "agent/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/ed25519.hpp"

namespace ostrel::agent {
namespace {

// Each call makes a new key, so a test keeps the id in a local and builds its expected text from
// to_text() rather than from a literal.
model::EndpointId some_id() {
  auto key = crypto::generate_key_pair();
  auto id = model::endpoint_id_from_bytes(key.public_key);
  return *id;
}

TEST(AgentSession, RoundTripsAndRefusesOtherShapes) {
  std::array<std::uint8_t, 32> bytes{};
  // The values run 0, 8, 16 up to 248: all fit in a byte and all differ, so a lost or swapped byte
  // breaks the comparison below.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8);
  Session session{"abcdefghijklmnopqrstuv", SessionSecret(bytes)};
  auto text = write_session(session);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"endpoint":"abcdefghijklmnopqrstuv","secret":[0,8,16,)"));
  auto back = read_session(*text);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(back->endpoint, session.endpoint);
  EXPECT_TRUE(back->secret == session.secret);

  for (const char* bad : {
           R"({"endpoint":"x"})",                                  // no secret
           R"({"endpoint":"x","secret":[1,2,3]})",                 // too short
           R"({"endpoint":"x","secret":"AAAA"})",                  // a string, not bytes
           R"({"endpoint":"x","endpoint":"y","secret":[]})",       // repeated key
           "not json",
       }) {
    EXPECT_FALSE(read_session(bad)) << bad;
  }
  // 256 and 31 zeros make 32 entries, so the count is right; 256 is one more than a byte can hold.
  std::string big = R"({"endpoint":"x","secret":[256)";
  for (int i = 1; i < 32; ++i) big += ",0";
  EXPECT_FALSE(read_session(big + "]}"));
}

TEST(AgentSession, SocketNameIsAbstractWithoutTrailingNul) {
  const std::string name = socket_name("abcdefghijklmnopqrstuv");
  // One zero byte, 11 characters of prefix and 22 of endpoint give 34. A trailing zero would make
  // it 35 and, in the abstract namespace, a different address.
  EXPECT_EQ(name.size(), 1 + 11 + 22u);
  EXPECT_EQ(name[0], '\0');
  EXPECT_EQ(name.substr(1), "EmberQuail-abcdefghijklmnopqrstuv");
}

TEST(AgentCommand, WritesTheCompactForms) {
  const auto id = some_id();
  // A command without data is a bare string; one with data is an object whose single key names it.
  EXPECT_EQ(*json::dump_compact(write_command(FriendsCommand{})), R"("Friends")");
  EXPECT_EQ(*json::dump_compact(write_command(TransfersCommand{})), R"("Transfers")");
  EXPECT_EQ(*json::dump_compact(write_command(StatusCommand{"t1"})), R"({"Status":"t1"})");
  // A missing request id is written as null, not left out. The keys stay in the order to, request,
  // paths, where replies sort theirs.
  EXPECT_EQ(*json::dump_compact(write_command(SendCommand{TargetName{"Ann"}, std::nullopt, {"/a"}})),
            R"({"Send":{"to":{"Name":"Ann"},"request":null,"paths":["/a"]}})");
  EXPECT_EQ(*json::dump_compact(write_command(SendCommand{TargetId{id}, "k1", {"/a", "/b"}})),
            R"({"Send":{"to":{"Id":")" + id.to_text() + R"("},"request":"k1","paths":["/a","/b"]}})");
}

TEST(AgentCommand, ReadsEveryAcceptedForm) {
  // Space around the value is allowed, and so is the object form with null for a command without
  // data.
  EXPECT_TRUE(std::holds_alternative<FriendsCommand>(*read_command(R"( "Friends" )")));
  EXPECT_TRUE(std::holds_alternative<FriendsCommand>(*read_command(R"({"Friends":null})")));
  EXPECT_TRUE(std::holds_alternative<TransfersCommand>(*read_command(R"({ "Transfers" : null })")));
  EXPECT_EQ(std::get<StatusCommand>(*read_command(R"({"Status":"abc"})")).id, "abc");

  // Keys in any order, "request" missing, unknown keys skipped.
  auto send = read_command(R"({"Send":{"paths":["/x"],"extra":[1],"to":{"Name":"Ann"}}})");
  ASSERT_TRUE(send) << send.error().describe();
  const auto& s = std::get<SendCommand>(*send);
  EXPECT_EQ(std::get<TargetName>(s.to).name, "Ann");
  EXPECT_FALSE(s.request.has_value());
  EXPECT_EQ(s.paths, std::vector<std::string>{"/x"});

  const auto id = some_id();
  // Sends an Id target through writer and reader, which shows that the id's text form parses back
  // to the same id.
  const std::string text = *json::dump_compact(write_command(SendCommand{TargetId{id}, "k", {"/a"}}));
  auto back = read_command(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TargetId>(std::get<SendCommand>(*back).to).id, id);
}

TEST(AgentCommand, RefusesMalformedCommands) {
  // The last two rows show that the whole text must be exactly one command: a valid start is not
  // enough.
  for (const char* bad : {
           R"("Friend")",                                             // unknown variant
           R"({"Friends":1})",                                        // unit with a value
           R"({"Status":5})",                                         // wrong type
           R"({"Send":{"paths":["/a"]}})",                            // no "to"
           R"({"Send":{"to":{"Name":"A"}}})",                         // no "paths"
           R"({"Send":{"to":{"Name":"A"},"paths":"/a"}})",            // paths not an array
           R"({"Send":{"to":{"Id":"zz"},"paths":["/a"]}})",           // id that does not parse
           R"({"Send":{"to":{"Nick":"A"},"paths":["/a"]}})",          // unknown target
           R"({"Send":{"to":{"Name":"A"},"paths":[],"paths":[]}})",   // repeated key
           R"("Friends" x)",                                          // trailing text
           R"({"Friends":null,"Transfers":null})",                    // two variants
       }) {
    EXPECT_FALSE(read_command(bad)) << bad;
  }
}

TEST(AgentRequestId, AcceptsOnlyTheRule) {
  // 96 characters is the longest id accepted; 97 is the first length refused.
  EXPECT_TRUE(check_request_id(std::string(96, 'a')));
  EXPECT_TRUE(check_request_id("A.b_c-9"));
  // The last entry is one accented letter in UTF-8, two bytes outside ASCII.
  for (const std::string& bad : {std::string(97, 'a'), std::string(), std::string("a b"), std::string("\xc3\xa9")}) {
    auto checked = check_request_id(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message, BAD_REQUEST_ID);
  }
}

TEST(AgentRequestId, FingerprintFollowsTheOrderAndEscapesMinimally) {
  const auto id = some_id();
  // The backslash, the quote and the tab must come out escaped, while the accented letter keeps
  // its two raw bytes.
  auto text = request_fingerprint_json(id, {"/a\\b\"c", "/\xc3\xa9/\t"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[\"" + id.to_text() + "\",[\"/a\\\\b\\\"c\",\"/\xc3\xa9/\\t\"]]");
  auto ab = request_fingerprint(id, {"/a", "/b"});
  auto ba = request_fingerprint(id, {"/b", "/a"});
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 64u);
  // The order of the paths counts: swapping them changes the fingerprint, while the same list
  // gives the same one again.
  EXPECT_NE(*ab, *ba);
  EXPECT_EQ(*ab, *request_fingerprint(id, {"/a", "/b"}));
}

TEST(AgentReply, SortsKeysAndTurnsErrorsIntoFailures) {
  Error error("Invalid friend ID.");
  error.with_cause("bad length");
  auto reply = reply_body(agent_reply(fail(error)));
  // The cause is joined to the message with a colon, and "error" sorts before "ok".
  EXPECT_EQ(*reply, R"({"error":"Invalid friend ID.: bad length","ok":false})");

  // Keys are added out of order on purpose, at the top and in the row, and the null fields must
  // survive.
  json::Json value = json::Json::object();
  value["version"] = "1.0.0";
  value["ok"] = true;
  json::Json row = json::Json::object();
  row["size"] = 1;
  row["firstName"] = nullptr;
  row["error"] = nullptr;
  value["friends"] = json::Json::array({row});
  EXPECT_EQ(*reply_body(agent_reply(value)),
            R"({"friends":[{"error":null,"firstName":null,"size":1}],"ok":true,"version":"1.0.0"})");

  // Sorted at the top but not inside: the rows are still put in order.
  json::Json nested = json::Json::object();
  nested["a"] = json::Json::array({json::Json::object({{"z", 1}, {"b", 2}})});
  nested["b"] = json::Json::object({{"y", 1}, {"x", 2}});
  EXPECT_EQ(*reply_body(nested), R"({"a":[{"b":2,"z":1}],"b":{"x":2,"y":1}})");
}

TEST(AgentReply, StringsWrittenStraightMatchTheCompactWriter) {
  for (const std::string& text : {std::string("Ann"), std::string(), std::string("say \"hi\" \\ /"),
                                  std::string("tab\tnew\nline\x01\x1f\x7f"), std::string("Zo\xc3\xab \xf0\x9f\x90\xa6")}) {
    // Starting from "x" shows that the text is appended and what the string already held is kept.
    std::string out = "x";
    ASSERT_TRUE(append_json_string(out, text)) << text;
    EXPECT_EQ(out, "x" + *json::dump_compact(json::Json(text))) << text;
  }
  std::string out;
  // The byte 0xff never occurs in UTF-8, so the text is refused instead of being written as it is.
  EXPECT_FALSE(append_json_string(out, "bad \xff byte"));
}

TEST(AgentFrame, LimitIsCheckedFromTheLength) {
  // 1,048,576 is read; 1,048,577 is refused before any body.
  const std::array<std::uint8_t, 4> at_limit{0x00, 0x10, 0x00, 0x00};
  // The length is big-endian: 0x00100000 is 16 * 65,536 = 1,048,576, and the last byte adds the
  // one that is too many.
  const std::array<std::uint8_t, 4> over{0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(*check_frame_length(at_limit), AGENT_FRAME_LIMIT);
  EXPECT_EQ(check_frame_length(over).error().message, FRAME_TOO_LARGE);
  // The limit applies to the body alone; with its four length bytes the largest frame is 1,048,580
  // bytes.
  EXPECT_EQ(encode_frame(std::string(AGENT_FRAME_LIMIT, 'x'))->size(), AGENT_FRAME_LIMIT + 4);
  EXPECT_EQ(encode_frame(std::string(AGENT_FRAME_LIMIT + 1, 'x')).error().message, FRAME_TOO_LARGE);
}

}  // namespace
}  // namespace ostrel::agent
