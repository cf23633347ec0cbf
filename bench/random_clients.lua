-- wrk: GET /v1/health, each request from a client address of its own (a random IPv6 address in
-- X-Forwarded-For), to see what a flood of new addresses costs the in-memory rate limiter:
--   wrk -t4 -c64 -d41s -s bench/random_clients.lua http://127.0.0.1:PORT
-- against a server with RATE_LIMITER_ENABLED=true and RATE_LIMITER_STORE=memory, while its
-- resident set is watched (/proc/PID/status, VmRSS).
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end

function init()
  math.randomseed(os.time() * 1000 + seed)
end

function request()
  local address = string.format("2001:db8:%x:%x:%x:%x:%x:%x", math.random(0, 65535),
    math.random(0, 65535), math.random(0, 65535), math.random(0, 65535), math.random(0, 65535),
    math.random(0, 65535))
  return wrk.format("GET", "/v1/health", { ["X-Forwarded-For"] = address })
end
