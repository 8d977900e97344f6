-- Requests against the test's server, at config.base; each outcome queued as one metric.
local http = require("http")
local metric = require("metric")

local function report(case, value, err)
  metric.add("lua_http", value or ("error: " .. tostring(err)), {case = case})
end

function collect(config)
  local base = config.base
  local r, err = http.get(base .. "/echo?drop=me", {
    query = "a=1&b=2",
    headers = {["x-custom-header"] = "v1"},
    cookies = {session = "abc"},
  })
  if r then
    report("get_status", r.status_code)
    report("get_body", r.body)
    report("get_body_size", r.body_size)
    report("get_header", r.headers["X-Reply"])
    report("get_cookie", r.cookies["token"])
    report("get_url", r.url)
    report("get_other", tostring(r.nothing))
  else
    report("get", nil, err)
  end

  r, err = http.post(base .. "/echo", {form = "x=1&y=2"})
  report("post_form", r and r.body, err)
  r, err = http.request("put", base .. "/echo", {body = "raw", form = "ignored",
                                                 headers = {["content-type"] = "text/plain"}})
  report("request_put", r and r.body, err)
  r, err = http.get(base .. "/redirect")
  report("redirect_url", r and r.url, err)
  r, err = http.get(base .. "/missing")
  report("not_found", r and r.status_code, err)
  r, err = http.get(base .. "/slow")
  report("slow", r and r.status_code, err)

  local responses, errors = http.request_batch({
    {"GET", base .. "/echo"},
    "not a request",
    {"DELETE", base .. "/echo"},
    {"GET", "http://127.0.0.1:1/"},
  })
  local bodies = {}
  for i, response in ipairs(responses) do bodies[i] = response.body end
  report("batch_bodies", table.concat(bodies, " | "))
  report("batch_errors", table.concat(errors or {}, " | "))
end
