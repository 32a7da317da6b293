-- POSTs one fixed streamed chat request (written by run.sh, 4 KiB) on every
-- call. All requests are identical, so with caching on they share one key.
local path = os.getenv("RELAY_BODY_FILE")
assert(path, "RELAY_BODY_FILE is not set")
local f = assert(io.open(path, "rb"))
local body = f:read("*a")
f:close()

wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "text/event-stream"
