-- wrk: GET /v1/posts/{id} as a signed-in user, the id drawn uniformly from 1..BENCH_POSTS,
-- like the pgbench script of the same load. BENCH_TOKEN holds the access token.
local token = assert(os.getenv("BENCH_TOKEN"), "BENCH_TOKEN is not set")
local posts = tonumber(os.getenv("BENCH_POSTS") or "100000")
local headers = { ["Authorization"] = "Bearer " .. token }

function init(args)
  -- Every thread its own sequence.
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000003)
end

function request()
  return wrk.format("GET", "/v1/posts/" .. math.random(1, posts), headers)
end
