#pragma once
// A fresh execution.db per test, and a clock that tests may stop.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "execution/db/execution_db.hpp"
#include "support/support.hpp"

namespace kav::execution {

class ExecutionDbTest : public ::testing::Test {
 protected:
  void SetUp() override { db = get_execution_connection(tmp / "execution.db"); }
  void TearDown() override { set_clock_for_tests(nullptr); }

  // Freezes the clock at a local time.
  void at(const std::string& local) {
    const SysTime t = *parse_timestamp(local, false);
    set_clock_for_tests([t] { return t; });
  }

  test::TempDir tmp;
  DbPtr db;
};

}  // namespace kav::execution
