/*
 * Parses address text with Boost.Asio and rewrites it in one form, and cuts the port off a peer's
 * text by position alone, without checking the address.
 */
#include "http/client_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace quorvia::http {

std::optional<std::string> canonicalAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec)
    return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  // inet_ntop's text: IPv6 with the longest run of zero groups compressed, in lower case.
  return address.to_string();
}

std::string_view peerHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const auto close = remoteAddr.find(']');
    // For "[::1]:80" close is 4, so three characters from index 1 remain: "::1". Text without a
    // closing bracket comes back whole.
    return close == std::string_view::npos ? remoteAddr : remoteAddr.substr(1, close - 1);
  }
  return remoteAddr.substr(0, remoteAddr.rfind(':'));
}

}  // namespace quorvia::http
