-- Stops each wrk thread after LIMIT responses (set by the caller through wrk's args).
local limit = 0
local count = 0
function init(args)
    limit = tonumber(args[1]) or 0
end
function response(status, headers, body)
    count = count + 1
    if limit > 0 and count >= limit then
        wrk.thread:stop()
    end
end
