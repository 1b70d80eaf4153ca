# Counts the Wine server requests of the bench thread between the marks that
# `qv_bench --server-request-pairs N` leaves in the log (WINEDEBUG=+server), and prints
# the requests per write+read pair of the store against the raw calls.
# Request lines read "tid: name( args )"; replies "tid: name() = status".
function mark(line,   m) { return match(line, /name=L"QVBenchMark[A-Za-z]+"/) ? substr(line, RSTART + 18, RLENGTH - 19) : "" }
{
    m = mark($0)
    if (m != "") {
        split($1, parts, ":")
        tid = parts[1]
        if (m == "StoreBegin") side = "store"
        else if (m == "RawBegin") side = "raw"
        else side = ""
        next
    }
    if (side != "" && index($0, tid ": ") == 1 && $2 ~ /^[a-z_0-9]+\($/) count[side]++
}
END {
    if (!count["raw"] || !pairs) { print "BENCH store_server_requests_per_write_read: no requests seen"; exit 1 }
    store = count["store"] / pairs; raw = count["raw"] / pairs; ratio = store / raw
    printf "BENCH store_server_requests_per_write_read ratio=%.3f goal<=1.00%s (store %.1f, raw key per operation %.1f per pair)\n", \
        ratio, ratio <= 1.0 ? "" : "  (missed)", store, raw
    exit ratio <= 1.0 ? 0 : 1
}
