-- POSTs the request in RELAY_BODY_FILE (written by fixtures.py). With RELAY_VARY=1
-- every request differs: the digits of the sequence marker in its last user text
-- become RELAY_RUN (the run's number), the wrk thread and a counter, so that no
-- two requests of one benchmark share a cache key. Otherwise all are the same.
local path = assert(os.getenv("RELAY_BODY_FILE"), "RELAY_BODY_FILE is not set")
local f = assert(io.open(path, "rb"))
local body = f:read("*a")
f:close()

wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "text/event-stream"

if os.getenv("RELAY_VARY") == "1" then
  local run = tonumber(os.getenv("RELAY_RUN") or "0")
  local threads = 0
  function setup(thread)
    threads = threads + 1
    thread:set("thread_no", threads)
  end

  local marker = "relay-seq-" .. string.rep("0", 18)
  local head, tail
  function init()
    local req = wrk.format(nil, nil, nil, body)
    local at = assert(req:find(marker, 1, true), "no sequence marker in the body")
    head = req:sub(1, at + 9)  -- up to "relay-seq-"
    tail = req:sub(at + #marker)
  end

  -- One new string per request: a 200 KB one costs wrk far more than its copy.
  local n = 0
  function request()
    n = n + 1
    return head .. string.format("%06d%04d%08d", run, thread_no or 0, n) .. tail
  end
end
