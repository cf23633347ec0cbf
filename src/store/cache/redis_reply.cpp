/*
 * Copies a hiredis reply into a RedisReply that owns its data, calling itself for the elements of
 * arrays. The source is only read, so the caller still has to free it.
 */
#include "store/cache/redis_reply.hpp"

#include <hiredis/hiredis.h>

namespace quorvia::store::cache {

util::Result<RedisReply> fromHiredisReply(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::nil;
      return out;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::text;
      // Copying by length keeps values that contain zero bytes whole.
      out.text.assign(reply.str, reply.len);
      return out;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = reply.integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::array;
      out.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) {
        auto element = fromHiredisReply(*reply.element[i]);
        // One error element fails the whole array: for [1, error, 3] the caller gets only the
        // error, and the converted 1 is dropped.
        if (!element)
          return element.error();
        out.elements.push_back(std::move(element.value()));
      }
      return out;
    case REDIS_REPLY_ERROR:
      // The server refused the command; the connection itself is fine.
      return util::Error::New(std::string(reply.str, reply.len));
    default:
      return util::Error::New("redis: unexpected reply type " + std::to_string(reply.type));
  }
}

}  // namespace quorvia::store::cache
