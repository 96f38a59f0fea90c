// What the demo panel does with one request, apart from the socket: checks the
// path, the bearer key and the body, and makes the one readable line it prints.
// Runs on the panel's server thread; keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "tests/panel/panel_server.h"

namespace kvmd::panel {

inline constexpr std::string_view kHeartbeatPath = "/api/v1/daemon/heartbeat";

struct DemoAnswer {
  int status = 0;
  // The line the panel prints for this request, without a line break.
  std::string line;
  // The heartbeat pretty-printed, keys in the order the daemon sent them;
  // empty unless the heartbeat was accepted (status 200).
  std::string document;
};

// 200 for a JSON object at the heartbeat path carrying "Bearer <key>";
// 404 for another path, 401 for a missing or wrong key, 400 for another body.
[[nodiscard]] DemoAnswer answerDemoRequest(const RecordedRequest& req, std::string_view key);

// Whether an Authorization header value is "Bearer <key>" (the scheme in any
// letter case). The key's bytes are compared in constant time, so the answer's
// timing tells nothing about how much of a guess was right.
[[nodiscard]] bool bearerKeyMatches(std::string_view authorization, std::string_view key);

}  // namespace kvmd::panel
