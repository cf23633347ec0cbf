-- wrk: POST /v1/posts as a signed-in user, always the same post; BENCH_TOKEN holds the access
-- token, BENCH_TITLE and BENCH_CONTENT the texts (the pgbench script of the load inserts the
-- same ones).
local token = assert(os.getenv("BENCH_TOKEN"), "BENCH_TOKEN is not set")
local title = os.getenv("BENCH_TITLE") or "Bench title"
local content = os.getenv("BENCH_CONTENT") or "Bench content"

wrk.method = "POST"
wrk.path = "/v1/posts"
wrk.headers["Authorization"] = "Bearer " .. token
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"title":"' .. title .. '","content":"' .. content .. '","tags":["bench","load"]}'
