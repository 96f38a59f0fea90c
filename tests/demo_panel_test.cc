// The demo panel's answer to each request and the line it prints for it.
#include "tests/panel/demo_view.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvmd::panel {
namespace {

// The bearer values in the case table are spelled out from this key: "demo-kez" differs in the
// last byte only, "demo-ke" is a prefix of it and "demo-key2" an extension. Changing the key means
// changing those rows too.
constexpr const char* kKey = "demo-key";

// Splices details into the body as raw JSON, so the caller passes "null" or the text of an array,
// not a quoted string. The metric values carry more or fewer digits than the printed line shows:
// 7.349 becomes 7.3, 41.25001 becomes 41.3, the integer 12 becomes 12.0 and the load 1.524 becomes
// 1.52.
std::string heartbeat(const std::string& details) {
  return R"({"timestamp":"2024-05-01T10:00:00Z","hostname":"kvm01","version":"3.0.0",)"
         R"("metrics":{"hostname":"kvm01","cpu_usage":7.349,"memory_usage":41.25001,)"
         R"("disk_usage":12,"load_average":1.524,"kvm_instances":0,"kvm_details":)" +
         details + R"(},"heartbeat_seq":3})";
}

// Null and an empty array must stay distinct: null prints "not collected yet", while an empty
// array prints "none".
const std::string kNullDetails = heartbeat("null");
const std::string kNoDomains = heartbeat("[]");
// Memory is given in KiB and printed in whole MiB: 2097152 / 1024 is 2048, and 1536 / 1024 is 1.5,
// printed as 2. The usage 3.25001 lies just above the tie at 3.25, so it gives 3.3 whichever way
// ties round.
const std::string kDomains = heartbeat(
    R"([{"name":"web1","uuid":"6695eb01","state":"running","cpu_time":5,"cpu_usage":3.25001,)"
    R"("memory_kb":2097152,"max_memory_kb":4194304},)"
    R"({"name":"build1","state":"paused","cpu_usage":0,"memory_kb":1536},)"
    R"({"name":"old1","state":"shut off","cpu_usage":0,"memory_kb":0}])");
// Matches the fixed values in heartbeat(), sequence number and host included; the two have to
// change together.
const std::string kHead = "#3 kvm01 | cpu 7.3% mem 41.3% disk 12.0% load 1.52 | ";

struct Case {
  const char* what;
  std::string target;
  // Without a value the request has no such header at all, unlike the "empty key" case, which
  // sends the scheme with nothing after it.
  std::optional<std::string> authorization;
  std::string body;
  int status;
  std::string line;
};

TEST(DemoPanel, AnswersAndPrintsOneLinePerRequest) {
  const std::string path(kHeartbeatPath);
  const Case kCases[] = {
      {"no inventory yet", path, "Bearer demo-key", kNullDetails, 200,
       kHead + "domains: not collected yet"},
      {"no domains", path, "Bearer demo-key", kNoDomains, 200, kHead + "domains: none"},
      {"domains", path, "Bearer demo-key", kDomains, 200,
       kHead + "web1 running cpu 3.3% mem 2048 MiB, build1 paused cpu 0.0% mem 2 MiB, "
               "old1 shut off cpu 0.0% mem 0 MiB"},
      {"scheme in another letter case", path, "bearer demo-key", kNullDetails, 200,
       kHead + "domains: not collected yet"},
      // Odd shapes print "?" instead of ending the panel.
      {"odd shapes", path, "Bearer demo-key",
       R"({"heartbeat_seq":4,"metrics":{"cpu_usage":"high","kvm_details":[42,{"name":"x","memory_kb":"lots"}]}})",
       200, "#4 ? | cpu ? mem ? disk ? load ? | ? ? cpu ? mem ?, x ? cpu ? mem ?"},
      {"no metrics", path, "Bearer demo-key", R"({"heartbeat_seq":5,"hostname":"h"})", 200,
       "#5 h | cpu ? mem ? disk ? load ? | domains: not collected yet"},

      {"wrong key", path, "Bearer demo-kez", kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},
      {"missing header", path, std::nullopt, kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},
      {"empty key", path, "Bearer ", kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},
      {"key without scheme", path, "demo-key", kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},
      {"other scheme", path, "Basic demo-key", kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},
      {"key cut short", path, "Bearer demo-ke", kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},
      {"key with more after it", path, "Bearer demo-key2", kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},
      {"key twice", path, "Bearer demo-keydemo-key", kDomains, 401,
       "(heartbeat without the right bearer key, 401)"},

      {"other path", "/api/v1/other", "Bearer demo-key", kDomains, 404,
       "(POST /api/v1/other: not the heartbeat path, 404)"},
      {"body not JSON", path, "Bearer demo-key", "{\"heartbeat_seq\":", 400,
       "(heartbeat body is not a JSON object, 400)"},
      {"body a list", path, "Bearer demo-key", "[1]", 400,
       "(heartbeat body is not a JSON object, 400)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordedRequest req;
    req.method = "POST";
    req.target = c.target;
    req.headers.emplace_back("Content-Type", "application/json");
    // The header name is in lower case, so the cases expecting 200 also need the lookup to accept
    // that spelling.
    if (c.authorization) req.headers.emplace_back("authorization", *c.authorization);
    req.body = c.body;

    DemoAnswer answer = answerDemoRequest(req, kKey);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.line, c.line);
    // Both texts are parsed and dumped again, so spacing may differ but key order may not.
    if (c.status == 200) {
      // The kept copy is the heartbeat itself, keys in the order they came.
      EXPECT_EQ(nlohmann::ordered_json::parse(answer.document).dump(),
                nlohmann::ordered_json::parse(c.body).dump());
    } else {
      // A refused request leaves no document, even when its body is a valid heartbeat, as in the
      // 401 cases.
      EXPECT_EQ(answer.document, "");
    }
  }
}

}  // namespace
}  // namespace kvmd::panel
