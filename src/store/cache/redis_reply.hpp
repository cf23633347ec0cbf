#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

struct redisReply;

namespace quorvia::store::cache {

// The successful reply to one command. A Redis error reply is an error, not a reply.
struct RedisReply {
  enum class Kind { nil, text, integer, array };
  Kind kind = Kind::nil;
  std::string text;  // bulk and status replies
  long long integer = 0;
  std::vector<RedisReply> elements;  // array replies
};

// hiredis's reply in our terms: an error reply becomes an error with the server's text.
util::Result<RedisReply> fromHiredisReply(const redisReply& reply);

}  // namespace quorvia::store::cache
