#include "vexa_os/emulated/call_log.h"

#include <string>

#include <gtest/gtest.h>

namespace vexa_os::emulated {
namespace {

// A capture polls for a frame every millisecond for as long as the machine runs: the log keeps
// counting every call but holds only the newest records.
TEST(CallLog, KeepsCountingButHoldsOnlyTheNewestRecords) {
  CallLog log;
  const std::size_t polls = CallLog::kKeptRecords + 5000;
  for (std::size_t i = 0; i < polls; ++i) (void)log.enter(Call::AcquireNextFrame, std::to_string(i));
  (void)log.enter(Call::MftProcessInput, "last");

  EXPECT_EQ(log.count(Call::AcquireNextFrame), polls);
  EXPECT_EQ(log.count(Call::MftProcessInput), 1u);
  const auto records = log.records();
  ASSERT_EQ(records.size(), CallLog::kKeptRecords);
  EXPECT_EQ(records.front().detail, std::to_string(polls - CallLog::kKeptRecords + 1));
  EXPECT_EQ(records.back().detail, "last");
  EXPECT_EQ(log.details(Call::MftProcessInput), std::vector<std::string>{"last"});

  log.clear();
  EXPECT_EQ(log.count(Call::AcquireNextFrame), 0u);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace vexa_os::emulated
