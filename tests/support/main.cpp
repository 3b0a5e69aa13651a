// The entry point of every test program: GoogleTest's, once the signals the tests send to the
// programs they start have their default actions again.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Tests stop the programs they start with SIGINT, as a user's Ctrl-C does. A shell script that
  // starts a test run in the background hands it SIGINT and SIGQUIT ignored, every program the
  // tests start would inherit that, and a watcher told to stop would run on to the test's time-out.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGQUIT, SIG_DFL);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
