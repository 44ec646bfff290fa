// Loopback traffic never goes through a proxy from the environment.

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "core/model/http_client.h"
#include "core/model/vision_backend.h"
#include "support/model_server.h"

namespace quillet::model {
namespace {

// A stand-in proxy on loopback: counts connections and answers each request
// with "proxied".
class RecordingProxy {
public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back for url(). The thread starts after listen has succeeded, so a client that connects before
  // the first accept waits in the backlog.
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("proxy could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0 || stop_) {
          if (client >= 0) {
            ::close(client);
          }
          return;
        }
        // Counted before the reply is sent, so a client that has read its reply already finds its
        // connection in connections().
        ++connections_;
        char buf[4096];
        (void)::recv(client, buf, sizeof buf, 0);
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
                             "proxied";
        (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // stop_ is set before shutdown wakes the blocked accept, so the thread sees it and returns. The
  // socket is closed after the join because the thread uses fd_ until then.
  ~RecordingProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sets an environment variable for the scope of a test, restoring it after.
class ScopedEnv {
public:
  // Keeps the name pointer itself, so the name must outlive the object; the test passes literals.
  // The old value is copied, because a later setenv may invalidate what getenv returned. A null
  // value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpProxy, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.255.3.4", true},        {"localhost", true},
      {"LocalHost", true},    {"api.localhost", true},      {"::1", true},
      {"[::1]", true},        {"localhost.", true},         {"128.0.0.1", false},
      {"127.0.0", false},     {"127.0.0.1.example", false}, {"example.com", false},
      {"mylocalhost", false}, {"10.0.0.1", false},          {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

// Locals are destroyed in reverse order, so the environment is restored before the server and the
// proxy it pointed to go away.
TEST(HttpProxy, LoopbackTrafficBypassesTheProxy) {
  RecordingProxy proxy;
  test_support::ModelServer server;
  server.start();
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  ScopedEnv all_proxy("ALL_PROXY", proxy.url().c_str());
  // An inherited no_proxy could exempt the control host too, and the control request would then
  // miss the proxy.
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  // The proxy is in effect for other hosts: the control request reaches it.
  HttpRequest control;
  // The .invalid domain is reserved and does not resolve, so an answer can come from the proxy
  // alone.
  control.url = "http://quillet-proxy-check.invalid/x";
  EXPECT_EQ(http_request(control).body, "proxied");
  ASSERT_EQ(proxy.connections(), 1);

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HttpRequest request;
    request.url = "http://" + host + ":" + std::to_string(server.port()) + "/health";
    EXPECT_EQ(http_request(request).status, 200);
  }
  config::Settings settings;
  settings.base_url = server.base_url();
  settings.max_retries = 0;
  OpenAICompatBackend backend(settings);
  EXPECT_NO_THROW(backend.health_check());
  EXPECT_EQ(backend.describe({"text", "hello"}, "system", "user").empty(), false);

  // Still the one control connection, after the two direct requests, the health check and the
  // describe call.
  EXPECT_EQ(proxy.connections(), 1) << "no loopback request went through the proxy";
  EXPECT_EQ(server.count("/health"), 2);
  EXPECT_EQ(server.count("/v1/chat/completions"), 1);
}

} // namespace
} // namespace quillet::model
