/*
 * Turns forwarding headers into the request's addresses before the rest of the chain runs. The
 * layer first checks the connection's peer against the proxy list, then realIP() picks one header
 * value and accepts it only if it parses as an address. Without an accepted value, remoteAddr
 * stays and clientAddr comes from the peer.
 */
#include "http/middleware/real_ip.hpp"

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <utility>

#include "http/client_address.hpp"

namespace quorvia::http::middleware {
namespace {

bool isIPAddress(std::string_view text) {
  // make_address would accept an IPv6 scope ("fe80::1%eth0"), which names no client.
  if (text.empty() || text.find('%') != std::string_view::npos)
    return false;
  // The error_code overload reports bad text through ec instead of throwing.
  boost::system::error_code ec;
  static_cast<void>(boost::asio::ip::make_address(std::string(text), ec));
  return !ec;
}

}  // namespace

std::optional<std::string> realIP(const Request& r) {
  std::string_view ip;
  if (const auto trueClient = r.header("True-Client-IP"); !trueClient.empty()) {
    ip = trueClient;
  } else if (const auto realIp = r.header("X-Real-IP"); !realIp.empty()) {
    ip = realIp;
  } else if (const auto forwarded = r.header("X-Forwarded-For"); !forwarded.empty()) {
    ip = forwarded.substr(0, forwarded.find(','));
  }
  if (!isIPAddress(ip))
    return std::nullopt;
  return std::string(ip);
}

namespace {

class RealIpLayer final : public PlainLayer {
 public:
  explicit RealIpLayer(AddressRanges trustedProxies) : trustedProxies_(std::move(trustedProxies)) {}

  bool before(Request& r, Response& /*w*/, LayerMark& /*mark*/) const override {
    const std::string_view peer = peerHost(r.remoteAddr);
    if (trustedProxies_.empty() || trustedProxies_.contains(peer)) {
      if (auto ip = realIP(r)) {
        // Must come before the move below, which empties *ip; text that canonicalAddress() gives
        // no value for is kept as sent.
        r.clientAddr = canonicalAddress(*ip).value_or(*ip);
        r.remoteAddr = std::move(*ip);
        return true;
      }
    }
    r.clientAddr.assign(peer);  // the server writes a peer's address in canonical text
    return true;
  }

 private:
  const AddressRanges trustedProxies_;
};

}  // namespace

Step RealIP(AddressRanges trustedProxies) {
  return Step(std::make_shared<RealIpLayer>(std::move(trustedProxies)));
}

}  // namespace quorvia::http::middleware
