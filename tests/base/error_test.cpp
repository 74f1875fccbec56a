/*
 * Checks how an Error grows its chain of explanations: with_cause adds to the end, while wrapped
 * puts a new message in front and keeps the code.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ErrorTest, describesMessageThenCausesInOrder) {
  Error error = Error("Couldn't save changes on this computer.").with_cause("rename").with_cause("disk full");
  EXPECT_EQ(error.describe(), "Couldn't save changes on this computer.: rename: disk full");
}

TEST(ErrorTest, wrappingKeepsTheLowerMessageAsFirstCause) {
  Error lower = Error::system(ENOSPC, "write");
  Error outer = lower.wrapped("Couldn't save changes on this computer.");
  EXPECT_EQ(outer.message, "Couldn't save changes on this computer.");
  ASSERT_EQ(outer.causes.size(), 1u);
  // The old message heads the causes, so describe() still reads from the general to the specific.
  EXPECT_EQ(outer.causes[0], lower.message);
  EXPECT_EQ(outer.code, ENOSPC);
}

}  // namespace
}  // namespace ostrel
