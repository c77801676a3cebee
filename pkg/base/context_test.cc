/*
 * Checks that values, cancellation and deadlines pass from a context to those derived from it and
 * never back up. The waits end through a deadline already past, a cancel from a second thread or a
 * one-millisecond timeout, so a passing run does not sit out the hour-long limits.
 */
#include "pkg/base/context.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

const ContextKey<std::string> kName{"name"};
const ContextKey<int64_t> kCount{"count"};
// Same value type as kName but a different object, so a lookup that matched by type alone would be
// caught.
const ContextKey<std::string> kOther{"other"};

TEST(ContextTest, ValuesAreScopedToDerivedContexts) {
  Context root;
  Context a = root.WithValue(kName, std::string("a"));
  // The chain of b is count 3, then name "b", then name "a"; lookup stops at the nearest match,
  // which hides "a".
  Context b = a.WithValue(kName, std::string("b")).WithValue(kCount, int64_t{3});
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");  // deriving left the parent unchanged
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(*b.Value(kCount), 3);
  EXPECT_EQ(b.Value(kOther), nullptr);  // a different key with the same value type
}

TEST(ContextTest, CancellationReachesDescendantsOnly) {
  auto [parent, cancel_parent] = Context().WithValue(kName, std::string("p")).WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [sibling, cancel_sibling] = parent.WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().message(), "context canceled");
  EXPECT_EQ(*sibling.Value(kName), "p");
  // A child of a cancelled context starts cancelled; a detached copy keeps values only.
  EXPECT_TRUE(parent.WithCancel().first.Done());
  Context detached = parent.WithoutCancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kName), "p");
  // Already cancelled through the parent, so this call finds the flag set and returns at once.
  cancel_sibling();
}

TEST(ContextTest, DeadlinesTakeTheEarlierAndExpire) {
  auto past = Context::Clock::now() - std::chrono::seconds(1);
  auto [expired, cancel] = Context().WithDeadline(past);
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err().message(), "context deadline exceeded");
  EXPECT_EQ(expired.Err().code(), Code::kDeadlineExceeded);
  auto [later, cancel_later] = expired.WithTimeout(std::chrono::hours(1));
  // The child asked for an hour from now, but the minimum of that and a second ago is the parent's
  // past deadline.
  EXPECT_EQ(later.Deadline(), past);  // a child never extends its parent's deadline
  // The wait is capped at that past deadline, so it returns true immediately instead of blocking
  // for an hour.
  EXPECT_TRUE(later.WaitFor(std::chrono::hours(1)));
  cancel();
  cancel_later();
}

// A deadline-only child: the earlier deadline, its parent's values, and its parent's cancellation.
TEST(ContextTest, ADeadlineOnlyChildSharesItsParentsCancellation) {
  auto [parent, cancel_parent] = Context().WithValue(kName, std::string("p")).WithCancel();
  const auto soon = Context::Clock::now() + std::chrono::hours(1);
  Context bounded = parent.WithDeadlineOnly(soon);
  EXPECT_EQ(bounded.Deadline(), soon);
  EXPECT_EQ(bounded.WithDeadlineOnly(soon + std::chrono::hours(1)).Deadline(), soon);
  EXPECT_EQ(*bounded.Value(kName), "p");
  EXPECT_FALSE(bounded.Done());
  EXPECT_TRUE(parent.WithDeadlineOnly(Context::Clock::now() - std::chrono::seconds(1)).Done());
  // The bounded context holds the parent's own cancel state rather than a linked child, so this
  // one flag ends both.
  cancel_parent();
  EXPECT_TRUE(bounded.Done());
  EXPECT_EQ(bounded.Err().message(), "context canceled");
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  // The cancel may run before or after Wait blocks; both orders must end the wait.
  std::thread t([cancel = cancel] { cancel(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
  // A background context has neither cancel state nor deadline, so the timeout passes and the
  // result is false.
  EXPECT_FALSE(Context().WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace base
