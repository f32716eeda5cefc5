-- The requests of bench/throughput and bench/memory, and one line of figures
-- at the end.  Chosen by the environment, since wrk hands script arguments
-- only to the threads:
--   QV_WRK_MODE   get (clean GET, six headers), post (2 KB urlencoded form),
--                 attack (a GET the Core Rule Set blocks), mix (the three in turn),
--                 path (a GET of QV_WRK_PATH, default /index.html, same headers)
--   QV_WRK_HOSTS  rotate the Host header over v1.test .. vN.test (0: wrk's own)

local mode  = os.getenv("QV_WRK_MODE") or "get"
local hosts = tonumber(os.getenv("QV_WRK_HOSTS") or "0")
local path  = os.getenv("QV_WRK_PATH") or "/index.html"

local common = {
   ["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
   ["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
   ["Accept-Language"] = "en-US,en;q=0.5",
   ["Accept-Encoding"] = "gzip, deflate",
   ["Connection"] = "keep-alive",
}

local function form()
   local parts, size = {}, 0
   local i = 0
   while size < 2048 do
      local f = string.format("%sfield%02d=lorem+ipsum+dolor+sit+amet+consectetur",
                              i == 0 and "" or "&", i)
      parts[#parts + 1] = f
      size = size + #f
      i = i + 1
   end
   local body = table.concat(parts)
   return string.sub(body, 1, 2048)
end

local body = form()

local function headers(host, extra)
   local h = {}
   for k, v in pairs(common) do h[k] = v end
   if host then h["Host"] = host end
   for k, v in pairs(extra or {}) do h[k] = v end
   return h
end

local kinds = {
   get = function(host)
      return wrk.format("GET", "/index.html?id=42&sort=price", headers(host))
   end,
   post = function(host)
      return wrk.format("POST", "/form", headers(host, {
         ["Content-Type"] = "application/x-www-form-urlencoded",
      }), body)
   end,
   path = function(host)
      return wrk.format("GET", path, headers(host))
   end,
   attack = function(host)
      return wrk.format("GET", "/index.html?id=1%27%20OR%20%271%27=%271&q=%3Cscript%3Ealert(1)%3C/script%3E",
                        headers(host))
   end,
}

local order = { "get", "post", "attack" }
local n = 0

function request()
   n = n + 1
   local host = nil
   if hosts > 0 then host = string.format("v%d.test", (n % hosts) + 1) end
   if mode == "mix" then
      return kinds[order[(n % 3) + 1]](host)
   end
   return kinds[mode](host)
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "QVWRK requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
      "p50=%d p90=%d p99=%d max=%d\n",
      summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
      latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
