-- POST /v1/ipc/bench:noop with the session token from QUARN_TOKEN; the Host header is the
-- listener's own address so the request passes the Core's host check.
wrk.method = "POST"
wrk.path = "/v1/ipc/bench:noop"
wrk.body = "[]"
wrk.headers["content-type"] = "application/json"
wrk.headers["authorization"] = "Bearer " .. os.getenv("QUARN_TOKEN")

function done(summary, latency, requests)
  io.write(string.format("p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n",
    latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000))
end
