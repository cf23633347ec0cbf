-- wrk: POST /v1/authentication/token, logging in as benchN@example.com with N drawn uniformly
-- from 1..BENCH_USERS; every seeded user has the password BENCH_PASSWORD.
local users = tonumber(os.getenv("BENCH_USERS") or "10000")
local password = assert(os.getenv("BENCH_PASSWORD"), "BENCH_PASSWORD is not set")
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000003)
end

function request()
  local body = '{"email":"bench' .. math.random(1, users) .. '@example.com","password":"' ..
    password .. '"}'
  return wrk.format("POST", "/v1/authentication/token", headers, body)
end
