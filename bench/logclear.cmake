# The range clear of a 1,000,000-row operation log through the tool's statement
# and the ledger's exesql, against a plain DELETE of the same rows.
gl_add_bench(NAME bench_logclear SOURCES bench_logclear.cpp LIBS gl_log gl_ledger OWN_MAIN)
