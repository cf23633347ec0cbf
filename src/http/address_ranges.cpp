/*
 * Parses a list of addresses and CIDR ranges and tests whether an address falls into one of them.
 * Both sides go through parseAddress, which brings IPv4 and IPv6 to the same 16-byte form, so a
 * single bitwise prefix comparison serves both families. The first bad entry makes the whole parse
 * fail, so a partly read set is never returned.
 */
#include "http/address_ranges.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>
#include <string>

namespace quorvia::http {
namespace {

namespace ip = boost::asio::ip;

// Bits of an IPv4 address within its IPv4-mapped IPv6 form.
constexpr unsigned kMappedPrefix = 96;
constexpr unsigned kAllBits = 128;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The address as 16 bytes and the bits it has of its own (32 for IPv4, 128 for IPv6); nothing
// when text is no address.
struct Parsed {
  ip::address_v6::bytes_type bytes;
  unsigned bits;
};
std::optional<Parsed> parseAddress(std::string_view text) {
  // A zone such as "%eth0" is refused because the 16 bytes have no place for it.
  if (text.empty() || text.find('%') != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text), ec);
  if (ec)
    return std::nullopt;
  if (address.is_v4())
    return Parsed{ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes(),
                  kAllBits - kMappedPrefix};
  return Parsed{address.to_v6().to_bytes(), kAllBits};
}

}  // namespace

util::Result<AddressRanges> AddressRanges::parse(std::string_view list) {
  AddressRanges set;
  if (trimmed(list).empty())
    return set;
  // The bound is <= so that a trailing comma yields one more, empty entry, which then fails: in
  // "::1," start becomes 4, the list's size.
  for (std::size_t start = 0; start <= list.size();) {
    const auto comma = std::min(list.find(',', start), list.size());
    const std::string_view entry = trimmed(list.substr(start, comma - start));
    start = comma + 1;
    const auto fail = [entry] {
      return util::Error::New("\"" + std::string(entry) + "\" is no IP address or CIDR range");
    };
    const auto slash = entry.find('/');
    const auto address = parseAddress(entry.substr(0, slash));
    if (!address)
      return fail();
    // Without a slash all of the address's own bits count, so the entry matches just that address.
    unsigned prefix = address->bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
          end != digits.data() + digits.size() || prefix > address->bits)
        return fail();
    }
    Range range;
    range.prefix = prefix + (kAllBits - address->bits);
    std::copy(address->bytes.begin(), address->bytes.end(), range.bytes.begin());
    set.ranges_.push_back(range);
  }
  return set;
}

bool AddressRanges::inRange(const Range& range, const Bytes& bytes) {
  unsigned bits = range.prefix;
  for (std::size_t i = 0; i < bytes.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - take));
    if ((bytes[i] & mask) != (range.bytes[i] & mask))
      return false;
    bits -= take;
  }
  // A prefix of 0 skips the loop and matches every address.
  return true;
}

bool AddressRanges::contains(std::string_view address) const {
  if (ranges_.empty())
    return false;
  const auto parsed = parseAddress(address);
  if (!parsed)
    return false;
  Bytes bytes{};
  std::copy(parsed->bytes.begin(), parsed->bytes.end(), bytes.begin());
  for (const Range& range : ranges_) {
    if (inRange(range, bytes))
      return true;
  }
  return false;
}

}  // namespace quorvia::http
