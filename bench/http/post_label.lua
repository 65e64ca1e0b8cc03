-- POST "/" with a URL-encoded form holding one base64 ZPL label (BODY file given as argument).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
function init(args)
    local f = assert(io.open(args[1], "rb"))
    wrk.body = f:read("*a")
    f:close()
end
