# Counts the Wine server requests of the bench thread between the marks that
# `qv_bench --server-request-pairs N` leaves in the log (WINEDEBUG=+server): each side
# runs from its QVBenchMark<Side>Begin to its <Side>End mark, N operations. Prints the
# requests per write+read pair of the store against the raw calls, and per
# CreateSecretManager + Release against a registry lookup of a missing key.
# Request lines read "tid: name( args )"; replies "tid: name() = status".
function mark(line,   m) { return match(line, /name=L"QVBenchMark[A-Za-z]+"/) ? substr(line, RSTART + 18, RLENGTH - 19) : "" }
{
    m = mark($0)
    if (m != "") {
        split($1, parts, ":")
        tid = parts[1]
        side = m ~ /Begin$/ ? substr(m, 1, length(m) - 5) : ""
        next
    }
    if (side != "" && index($0, tid ": ") == 1 && $2 ~ /^[a-z_0-9]+\($/) count[side]++
}
END {
    if (!count["Raw"] || !pairs) { print "BENCH store_server_requests_per_write_read: no requests seen"; exit 1 }
    store = count["Store"] / pairs; raw = count["Raw"] / pairs; ratio = store / raw
    printf "BENCH store_server_requests_per_write_read ratio=%.3f goal<=1.00%s (store %.1f, raw key per operation %.1f per pair)\n", \
        ratio, ratio <= 1.0 ? "" : "  (missed)", store, raw
    rc = ratio <= 1.0 ? 0 : 1
    if (!count["Lookup"]) { print "BENCH create_secret_manager_server_requests: no requests seen"; exit 1 }
    creation = count["Creation"] / pairs; lookup = count["Lookup"] / pairs
    printf "BENCH create_secret_manager_server_requests_per_creation ratio=%.3f goal<=6.00%s (missing-key lookup %.1f)\n", \
        creation, creation <= 6.0 ? "" : "  (missed)", lookup
    if (creation > 6.0) rc = 1
    exit rc
}
