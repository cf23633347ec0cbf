#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

#include "http/recycling_allocator.hpp"

namespace quorvia::http {

// The size of the block a connection reads a request into.
inline constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

// A connection's read buffer, its blocks recycled by the thread (RecycledBlocks), so that a
// connection can give its block back whenever it goes idle.
using ReadBuffer = boost::beast::basic_flat_buffer<RecyclingAllocator<char>>;

}  // namespace quorvia::http
