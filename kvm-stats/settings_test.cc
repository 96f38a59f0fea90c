/*
 * Checks the parser and the run's time limit through one table. Each row's outcome, be it
 * settings, a help or version request or an error, is flattened to one string, so a single
 * comparison covers them and the error texts are pinned word for word. A change to the limits or
 * the allowance in the schema header shows up here as differing strings.
 */
#include "kvm-stats/settings.h"

#include <gtest/gtest.h>

namespace kvmd::stats {
namespace {

TEST(ParseSettingsTest, Table) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> interval;
    // "run N within Ms" (the interval and the whole run's time limit), "help",
    // "version" or the error text
    std::string want;
  };
  // No value and an empty one both give the default of 1 second. "--help" beside "junk" shows that
  // the interval is not looked at once a flag has matched. 30 is the last value accepted, 31 the
  // first refused.
  const Case kCases[] = {
      {{}, std::nullopt, "run 1 within 21s"},
      {{}, "", "run 1 within 21s"},
      {{}, "5", "run 5 within 25s"},
      {{}, "30", "run 30 within 50s"},
      {{"--help"}, "junk", "help"},
      {{"-h"}, std::nullopt, "help"},
      {{"--version"}, std::nullopt, "version"},
      {{"-v"}, std::nullopt, "version"},
      {{}, "0", R"(KVM_STATS_INTERVAL_SECONDS="0": want a whole number of seconds from 1 to 30)"},
      {{}, "-1", R"(KVM_STATS_INTERVAL_SECONDS="-1": want a whole number of seconds from 1 to 30)"},
      {{}, "+2", R"(KVM_STATS_INTERVAL_SECONDS="+2": want a whole number of seconds from 1 to 30)"},
      {{}, " 2", R"(KVM_STATS_INTERVAL_SECONDS=" 2": want a whole number of seconds from 1 to 30)"},
      {{},
       "1.5",
       R"(KVM_STATS_INTERVAL_SECONDS="1.5": want a whole number of seconds from 1 to 30)"},
      // Beyond 30 s the whole run would come too close to the daemon's minute.
      {{}, "31", R"(KVM_STATS_INTERVAL_SECONDS="31": want a whole number of seconds from 1 to 30)"},
      {{}, "40", R"(KVM_STATS_INTERVAL_SECONDS="40": want a whole number of seconds from 1 to 30)"},
      {{},
       "3600",
       R"(KVM_STATS_INTERVAL_SECONDS="3600": want a whole number of seconds from 1 to 30)"},
      {{},
       "99999999999999999999999",
       R"(KVM_STATS_INTERVAL_SECONDS="99999999999999999999999": want a whole number of seconds from 1 to 30)"},
      {{"-x"},
       std::nullopt,
       R"(unexpected argument "-x" (the settings come from the environment; see --help))"},
      {{"--help", "x"},
       std::nullopt,
       R"(unexpected argument "--help" (the settings come from the environment; see --help))"},
  };
  for (const auto& c : kCases) {
    // The rows share one EXPECT_EQ, so the trace tells which of them failed.
    SCOPED_TRACE(c.want);
    auto got = parseSettings(c.args, c.interval);
    std::string s;
    if (!got) {
      s = got.error().message();
    } else if (got->action == Settings::Action::kHelp) {
      s = "help";
    } else if (got->action == Settings::Action::kVersion) {
      s = "version";
    } else {
      // The default allowance applies here: an interval of 5 gives 5 + 20, hence "within 25s".
      s = "run " + std::to_string(got->intervalSeconds) + " within " +
          std::to_string(runLimit(got->intervalSeconds).count()) + "s";
    }
    EXPECT_EQ(s, c.want);
  }
}

}  // namespace
}  // namespace kvmd::stats
