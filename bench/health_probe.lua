-- wrk: GET /v1/health at a gentle pace (each connection waits BENCH_PROBE_DELAY_MS between
-- requests), to measure the latency that other requests see while the server is busy.
local pause = tonumber(os.getenv("BENCH_PROBE_DELAY_MS") or "10")

wrk.path = "/v1/health"

function delay()
  return pause
end
