#include "util/interest.hpp"

namespace quorvia::util {

const Error& ErrClientGone() {
  static const Error error = Error::New("client closed the connection");
  return error;
}

}  // namespace quorvia::util
