/*
 * Runs the built binary and checks that it prints the in-process schema plus one newline, and
 * refuses a surplus argument with status 2.
 */
#include <gtest/gtest.h>

#include "internal/service/schema.h"
#include "tools/gbtctl/run_gbtctl.h"

namespace gbtctl {
namespace {

TEST(GbtctlSchemaTest, PrintsTheDocument) {
  testing::Run r = testing::RunGbtctl({"schema"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, std::string(service::DriverSchema()) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::RunGbtctl({"schema", "extra"}).exit, 2);
}

}  // namespace
}  // namespace gbtctl
