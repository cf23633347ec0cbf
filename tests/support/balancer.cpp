/*
 * Runs a real nginx in front of the given upstream ports for a test. The constructor finds the
 * program, fills in the configuration template, writes it to the temporary directory, starts nginx
 * and checks that the process answering on the port is the one it started. An early return leaves
 * ready() false and no process behind it, so ready() has to be checked before process() is used.
 * The logs are read from the same directory on request.
 */
#include "support/balancer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/tcp.hpp"

namespace quorvia::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

// @DIR@, @PORT@ and @UPSTREAMS@ are filled in. The upstream keep-alive idle time stays below
// the server's 60 s, so that in normal running nginx, not the server, ends an idle connection.
constexpr std::string_view kConfig = R"(daemon off;
master_process off;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log warn;

events {
  worker_connections 1024;
}

http {
  log_format fleet '$status "$upstream_addr" "$upstream_status" $request_method $request_uri';
  access_log @DIR@/access.log fleet;
  client_body_temp_path @DIR@/body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server_tokens off;

  upstream fleet {
@UPSTREAMS@    keepalive 32;
    keepalive_timeout 50s;
  }

  server {
    listen 127.0.0.1:@PORT@;

    # Tells this nginx from anything else that might answer on the port.
    location = /balancer-identity {
      access_log off;
      return 200 "@DIR@";
    }

    location / {
      proxy_pass http://fleet;
      # Kept-alive upstream connections need HTTP/1.1 without the client's Connection field.
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP $remote_addr;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header True-Client-IP "";
      # nginx never retries POST, PATCH and the like unless told to (non_idempotent).
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
    }
  }
}
)";

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends.
void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string nginxBinary() {
  std::string path = "/usr/sbin";
  // /usr/sbin goes last, so a program on PATH wins: "/usr/bin:/bin" is searched as
  // "/usr/bin:/bin:/usr/sbin".
  if (const char* env = std::getenv("PATH"); env && *env)
    path = std::string(env) + ":" + path;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/nginx";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

Balancer::Balancer(const std::vector<int>& upstreamPorts) {
  const std::string binary = nginxBinary();
  if (binary.empty()) {
    reportFailure("nginx is not installed; run scripts/install-deps");
    return;
  }
  if (dir_.path().empty())
    return;
  port_ = freeTcpPort();
  // A refused connection takes an instance out of the rotation for a second only, so one that
  // has just been restarted is back soon.
  std::string upstreams;
  // Each entry ends its own line, because in the template the placeholder shares a line with the
  // keepalive directive.
  for (int upstream : upstreamPorts)
    upstreams +=
        "    server 127.0.0.1:" + std::to_string(upstream) + " max_fails=1 fail_timeout=1s;\n";
  std::string config(kConfig);
  replaceAll(config, "@DIR@", dir_.path().string());
  replaceAll(config, "@PORT@", std::to_string(port_));
  replaceAll(config, "@UPSTREAMS@", upstreams);
  const auto configFile = dir_.path() / "nginx.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before nginx reads it.
  std::ofstream(configFile) << config;

  // -e sends messages from before the configuration is read to the same error log that errorLog()
  // returns.
  process_ = std::make_unique<ServerProcess>(
      Environment{}, binary,
      std::vector<std::string>{"-p", dir_.path().string(), "-c", configFile.string(), "-e",
                               (dir_.path() / "error.log").string()});
  // The identity request is sent only once the port accepts connections; its body must be this
  // balancer's own directory.
  ready_ = process_->waitForPort(port_, kStartTimeout) &&
           request(port_, "GET", "/balancer-identity").body == dir_.path().string();
  if (!ready_)
    reportFailure("nginx did not start on port " + std::to_string(port_) + ": " + errorLog() +
                  process_->stderrText());
}

Balancer::~Balancer() {
  // The process object goes first, before the fate of the directory with its files is decided.
  process_.reset();
  if (!dir_.path().empty() && ::testing::Test::HasFailure()) {
    dir_.keep();
    std::cerr << "configuration and logs of nginx kept in " << dir_.path().string() << "\n";
  }
}

std::string Balancer::accessLog() const {
  return readFile(dir_.path() / "access.log");
}

std::string Balancer::errorLog() const {
  return readFile(dir_.path() / "error.log");
}

}  // namespace quorvia::testing
