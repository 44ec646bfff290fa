/*
 * Checks how a server's root and port are derived from its base URL, and what the reachability and
 * readiness probes report for a test server. The URL checks are pure string work; the others start
 * a ModelServer and look at its recorded requests or let its load time pass.
 */
#include "core/model/server_probe.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/model_server.h"

namespace quillet::model {
namespace {

TEST(ServerProbe, RootAndPort) {
  struct Case {
    std::string url;
    std::string root;
    int port;
  };
  // A final /v1 is cut, with or without a slash after it, while another path such as /api stays.
  // Without a port the scheme decides: 443 for https, 80 for http.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080", 8080},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080", 8080},
      {"https://api.example.com/v1", "https://api.example.com", 443},
      {"http://localhost/api", "http://localhost/api", 80},
      {"HTTPS://h:9/x/v1", "HTTPS://h:9/x", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(server_root(c.url), c.root);
    EXPECT_EQ(url_port(c.url), c.port);
  }
  EXPECT_EQ(url_port("not a url"), 0);
}

TEST(ServerProbe, ReachabilitySendsNoCredentials) {
  test_support::ModelServer server;
  server.start();
  EXPECT_TRUE(is_reachable(server.base_url()));
  auto r = server.requests("/v1/models");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].headers.count("Authorization"), 0u);
  EXPECT_FALSE(is_reachable(test_support::unused_base_url()));
}

TEST(ServerProbe, ReadinessWaitsForTheModelToLoad) {
  test_support::ModelServerOptions options;
  options.load_seconds = 0.4;
  test_support::ModelServer server(options);
  server.start();
  // /health is asked on the IPv4 loopback whatever host the URL names.
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/v1";
  // This probe has to fall within the 0.4 s load; the 500 ms sleep then outlasts it.
  EXPECT_FALSE(is_ready(url));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(is_ready(url));
}

} // namespace
} // namespace quillet::model
