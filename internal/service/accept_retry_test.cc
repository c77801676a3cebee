// Running out of file descriptors fails an accept; the server must go on accepting once descriptors
// are free again. The test exhausts the process's descriptors for a moment.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/service/client_test_fixture.h"
#include "internal/service/server.h"

namespace service {
namespace {

using testing::DeviceSocket;
using testing::StateFrame;

// The lowest descriptor number not in use: with the limit there, no descriptor can be made.
rlim_t LowestFreeDescriptor() {
  int fd = ::dup(0);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

using AcceptRetryTest = testing::LinkTest;

TEST_F(AcceptRetryTest, AcceptingResumesAfterDescriptorsRunOut) {
  DeviceSocket first, second;  // made before the limit: connecting needs no new descriptor
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = LowestFreeDescriptor();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool connected = first.Connect(server_->localPort());
  const bool failed =
      observer_.WaitUntil([&] { return recorder_->CountPrefix("ERROR 接受连接: 接受客户端连接失败, ") >= 1; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(failed) << "the accept did not fail: the test did not exhaust the descriptors";
  EXPECT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 1; }));
  ASSERT_TRUE(second.Connect(server_->localPort()));
  EXPECT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 2; }));
  first.Send(StateFrame(1));
  EXPECT_TRUE(first.ReadFrame().has_value());
}

}  // namespace
}  // namespace service
