# Counts the Wine server requests of the bench thread between the marks that
# `qv_bench --server-request-pairs N` leaves in the log (WINEDEBUG=+server): each side
# runs from its QVBenchMark<Side>Begin to its <Side>End mark, N operations. Prints the
# requests per write+read pair of the store against the raw calls (and, for information,
# against the platform's credential store), and per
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
    # Informative: the store-vs-credentials line depends on the credential store's latency.
    if (count["Cred"])
        printf "INFO store_vs_credential_store_server_requests_per_write_read (store %.1f, credential store %.1f per pair)\n", \
            store, count["Cred"] / pairs
    if (!count["Lookup"]) { print "BENCH create_secret_manager_server_requests: no requests seen"; exit 1 }
    # Goal: the credential-manager factory's decline and the Windows back-end (4), plus the
    # fingerprint factories' marker probes that come first in the chain (3 in a 64-bit
    # prefix: the current key in both views, the legacy key in the process's view).
    creation = count["Creation"] / pairs; lookup = count["Lookup"] / pairs
    printf "BENCH create_secret_manager_server_requests_per_creation ratio=%.3f goal<=7.00%s (missing-key lookup %.1f)\n", \
        creation, creation <= 7.0 ? "" : "  (missed)", lookup
    if (creation > 7.0) rc = 1
    exit rc
}
