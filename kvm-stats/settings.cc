/*
 * Turns the arguments and the interval variable's text into Settings or a one-line error. The
 * arguments are judged first, and a lone help or version flag returns at once, so a bad interval
 * cannot keep the help from being shown. The help text is built from the same limit and default
 * that the parser applies, and runLimit adds the allowance to an interval to bound the whole run.
 */
#include "kvm-stats/settings.h"

#include <string>

#include "common/go_format.h"
#include "common/numbers.h"

namespace kvmd::stats {

Result<Settings> parseSettings(const std::vector<std::string_view>& args,
                               std::optional<std::string_view> interval) {
  Settings s;
  if (!args.empty()) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      s.action = Settings::Action::kHelp;
      return s;
    }
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
      s.action = Settings::Action::kVersion;
      return s;
    }
    // A known flag in company ends here too: for "--help x" the message names "--help", the first
    // argument.
    return std::unexpected(Error("unexpected argument " + quote(args[0]) +
                                 " (the settings come from the environment; see --help)"));
  }
  // Set but empty counts as unset, as an empty line in an environment file.
  if (interval && !interval->empty()) {
    auto v = parseUnsigned(*interval);
    if (!v || *v == 0 || *v > static_cast<uint64_t>(kMaxSampleIntervalSeconds)) {
      return std::unexpected(Error(std::string(kIntervalVariable) + "=" + quote(*interval) +
                                   ": want a whole number of seconds from 1 to " +
                                   std::to_string(kMaxSampleIntervalSeconds)));
    }
    // The value is at most kMaxSampleIntervalSeconds by now, so the cast to a signed type cannot
    // change it.
    s.intervalSeconds = static_cast<int64_t>(*v);
  }
  return s;
}

std::string_view usageText() {
  // Static because the returned view points into it; it is built once, at the first call.
  static const std::string text =
      "Usage: kvm-stats [--help | --version]\n"
      "\n"
      "Samples the statistics of every libvirt domain twice, the interval apart, and\n"
      "prints one JSON document: per domain its CPU, memory and disk use in percent and\n"
      "its network receive and transmit rates in bytes per second.\n"
      "\n"
      "Environment:\n"
      "  LIBVIRT_DEFAULT_URI         the connection (libvirt's own default when unset)\n"
      "  KVM_STATS_INTERVAL_SECONDS  seconds between the samples, 1 to " +
      std::to_string(kMaxSampleIntervalSeconds) + " (default " +
      std::to_string(kDefaultSampleIntervalSeconds) +
      ")\n"
      "\n"
      "Exit status: 0 success, 1 libvirt failed, 2 bad usage, 3 libvirt did not\n"
      "answer in time.\n";
  return text;
}

std::chrono::seconds runLimit(int64_t intervalSeconds, std::chrono::seconds allowance) {
  return std::chrono::seconds(intervalSeconds) + allowance;
}

}  // namespace kvmd::stats
