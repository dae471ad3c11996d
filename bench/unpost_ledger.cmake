# The de-posting run on a ledger of 100,000 posted vouchers of the current
# period, against the same updates written by hand; and the demo company's
# generation.
gl_add_bench(NAME bench_unpostbyfilter SOURCES bench_unpostbyfilter.cpp LIBS gl_ledger OWN_MAIN)
