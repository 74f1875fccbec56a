/*
 * Checks how JSON from the page becomes an Action, and which message comes back when it can't. The
 * tests are tables of JSON text with the expected Action or the exact refusal. Each text first
 * passes the strict parser through parsed(), then goes to read_action, or to act_argument for the
 * whole argument object of the "act" command. No state is shared between tests, so a new rule
 * usually means a new row.
 */
#include "app/action.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrel::app {
namespace {

// A row whose JSON is itself malformed is reported here, so that it isn't taken for a refusal by
// the reader. The null value returned then lets the remaining rows run.
json::Json parsed(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Json();
}

// The reader's message for a value that must not read.
std::string refusal(std::string_view text) {
  // Checks the error's kind for every refusal, so the tables need to list only messages. "<read>"
  // matches none of them, which makes a value that reads by mistake fail the comparison.
  auto action = read_action(parsed(text));
  if (action) return "<read>";
  EXPECT_EQ(action.error().kind, ErrorKind::Invalid) << text;
  return action.error().message;
}

struct Reads {
  std::string_view json;
  Action expected;
};

// The extra members include ones that other variants use, with types those would refuse:
// changeFolder carries a number as "id" and a text as "paths", and still reads. The preview index
// is the largest unsigned 64-bit value, which must arrive without being rounded.
TEST(ActionTest, readsEveryVariantAsThePageSendsIt) {
  // Each object also carries a member the variant does not know, which must be skipped unread.
  const std::vector<Reads> cases = {
      {R"({"type":"rename","name":"Ana","zz":{"deep":[1]}})", Rename{"Ana"}},
      {R"({"type":"paste","zz":1})", Paste{}},
      {R"({"type":"add","code":"ostrel://x","zz":null})", Add{"ostrel://x"}},
      {R"({"type":"approve","id":"e1","zz":[]})", Approve{"e1"}},
      {R"({"zz":false,"type":"remove","id":"e2"})", Remove{"e2"}},
      {R"({"type":"float","id":"g-friends","zz":"x"})", Float{"g-friends"}},
      {R"({"type":"dismiss","id":"t1","zz":1.5})", Dismiss{"t1"}},
      {R"({"type":"expiry","hours":72,"id":"t2","zz":-1})", Expiry{"t2", 72}},
      {R"({"type":"note","id":"t3","note":"for you","zz":{}})", Note{"t3", "for you"}},
      {R"({"type":"pick","id":"g-7","folder":true,"note":"hi","zz":0})", Pick{"hi", "g-7", true}},
      {R"({"type":"drop","id":"e3","paths":["/tmp/a b","/tmp/c"],"zz":0})", Drop{"e3", {"/tmp/a b", "/tmp/c"}}},
      {R"({"type":"changeFolder","id":5,"paths":"not a list"})", ChangeFolder{}},
      {R"({"type":"preview","id":"t4","index":18446744073709551615})", Preview{"t4", 18446744073709551615u}},
      {R"({"type":"openImage","id":"t5","index":0,"zz":"y"})", OpenImage{"t5", 0}},
      {R"({"type":"showFolder","id":"t6","previous":false,"zz":1})", ShowFolder{"t6", false}},
      {R"({"type":"clear","id":[]})", Clear{}},
      {R"({"type":"answer","id":"t7","accept":false,"zz":1})", Answer{"t7", false}},
      {R"({"type":"cancel","id":"t8","accept":"yes"})", Cancel{"t8"}},
  };
  // One flag for each tag, so that an action added to ACTION_TAGS without a row above fails the
  // test.
  std::vector<bool> covered(ACTION_TAGS.size(), false);
  for (const Reads& c : cases) {
    auto action = read_action(parsed(c.json));
    ASSERT_TRUE(action) << c.json << ": " << action.error().message;
    EXPECT_TRUE(*action == c.expected) << c.json;
    // The index of the variant alternative picks the flag, so ACTION_TAGS needs an entry for every
    // alternative of Action. With fewer, this write would go past the end.
    covered[action->index()] = true;
  }
  // No flag may be left false; several rows for one variant would do no harm.
  EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0);
}

// An absent "id" and a null one both read as no id for showFolder, and an absent "note" reads as
// the empty text. That leniency is per field: the next test refuses a null "note" and a null
// "previous".
TEST(ActionTest, optionalFieldsTakeTheirDefaultsAndBoundariesRead) {
  const std::vector<Reads> cases = {
      {R"({"type":"showFolder"})", ShowFolder{std::nullopt, false}},
      {R"({"type":"showFolder","id":null,"previous":true})", ShowFolder{std::nullopt, true}},
      {R"({"type":"pick","id":"e1","folder":false})", Pick{"", "e1", false}},
      // "hours" 0 means never; 65,535 is the largest a field of 16 bits holds.
      {R"({"type":"expiry","id":"t","hours":0})", Expiry{"t", 0}},
      {R"({"type":"expiry","id":"t","hours":65535})", Expiry{"t", 65535}},
      // What an empty drop means is for the runner to decide.
      {R"({"type":"drop","id":"e1","paths":[]})", Drop{"e1", {}}},
  };
  for (const Reads& c : cases) {
    auto action = read_action(parsed(c.json));
    ASSERT_TRUE(action) << c.json << ": " << action.error().message;
    EXPECT_TRUE(*action == c.expected) << c.json;
  }
}

TEST(ActionTest, refusesWhatThePageMustNotSendWithTheFirstFaultInOrder) {
  // The message lists the tags in this order, so adding, renaming or reordering an action changes
  // this text too.
  const std::string tags =
      R"("rename", "paste", "add", "approve", "remove", "float", "dismiss", "expiry", "note", "pick", "drop", )"
      R"("changeFolder", "preview", "openImage", "showFolder", "clear", "answer", "cancel")";
  // Several rows hold two faults, to fix which one is reported. For example,
  // {"type":"expiry","hours":70000} is out of range and also lacks "id", and the range error wins.
  // Others sit just past a limit: 65536 is one more than 16 bits hold, and 1.0 is refused as an
  // index although its value is whole.
  const struct {
    std::string_view json;
    std::string message;
  } cases[] = {
      {R"("paste")", "expected internally tagged enum Action, found string"},
      {"null", "expected internally tagged enum Action, found null"},
      {R"([{"type":"paste"}])", "expected internally tagged enum Action, found array"},
      {R"({"id":"x"})", R"(missing field "type")"},
      {R"({"type":"Rename","name":"Ana"})", R"(unknown variant "Rename", expected one of )" + tags},
      {R"({"type":"ChangeFolder"})", R"(unknown variant "ChangeFolder", expected one of )" + tags},
      {R"({"type":"pick","id":"e1"})", R"(missing field "folder")"},
      {R"({"type":"expiry","id":"t","hours":65536})", R"("hours": out of range for an unsigned 16-bit integer)"},
      {R"({"type":"preview","id":"t","index":1.0})",
       R"("index": expected an unsigned 64-bit integer, found a number with a fraction or exponent)"},
      {R"({"type":"openImage","id":"t","index":-1})", R"("index": out of range for an unsigned 64-bit integer)"},
      {R"({"type":"rename","name":7})", R"("name": expected a string, found number)"},
      {R"({"type":"pick","id":"e1","folder":"yes"})", R"("folder": expected true or false, found string)"},
      {R"({"type":"pick","id":"e1","folder":true,"note":null})", R"("note": expected a string, found null)"},
      {R"({"type":"showFolder","previous":null})", R"("previous": expected true or false, found null)"},
      {R"({"type":"drop","id":"e1","paths":"/tmp/a"})", R"("paths": expected a list of texts, found string)"},
      {R"({"type":"drop","id":"e1","paths":["/tmp/a",3]})",
       R"("paths": expected a list of texts, found number at index 1)"},
      // A "type" that is not a string fails before anything else is looked at...
      {R"({"id":5,"type":5})", R"("type": expected a string, found number)"},
      // ...an unknown tag before the fields...
      {R"({"hours":"x","type":"expire"})", R"(unknown variant "expire", expected one of )" + tags},
      // ...a field of the wrong type before a missing one, in the order of the members...
      {R"({"type":"answer","accept":1,"id":2})", R"("accept": expected true or false, found number)"},
      {R"({"type":"expiry","hours":70000})", R"("hours": out of range for an unsigned 16-bit integer)"},
      // ...and the first missing field in declaration order.
      {R"({"type":"note"})", R"(missing field "id")"},
      {R"({"type":"rename","id":"e1"})", R"(missing field "name")"},
  };
  // EXPECT lets the loop go on, so one run shows every row whose message is wrong.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.json), c.message) << c.json;
}

TEST(ActionTest, theActArgumentFailsWithTheShellsArgumentErrors) {
  // Members beside "action" are ignored, as unknown members within the action are.
  auto read = act_argument(parsed(R"({"action":{"type":"cancel","id":"t1"},"other":1})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(*read == Action(Cancel{"t1"}));

  // A missing argument has a sentence of its own. For an invalid one, the reader's message follows
  // the names of the argument and the command unchanged, so a change in read_action's wording
  // shows here as well.
  const struct {
    std::string_view args;
    std::string_view message;
  } cases[] = {
      {R"({})", R"(The command "act" needs the argument "action".)"},
      {R"({"action":"paste"})",
       R"(The argument "action" of the command "act" is invalid: expected internally tagged enum Action, found string.)"},
      {R"({"action":{"type":"pick","id":"e1"}})",
       R"(The argument "action" of the command "act" is invalid: missing field "folder".)"},
  };
  for (const auto& c : cases) {
    auto failed = act_argument(parsed(c.args));
    // Stops before error() is read from a result that holds an action.
    ASSERT_FALSE(failed) << c.args;
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().kind, ErrorKind::Invalid);
  }
}

}  // namespace
}  // namespace ostrel::app
