# The de-posting report: BuildUnpostReport from 1,000 to 1,000,000 rows with a
# linear complexity fit, against a floor loop that reads the same fields and
# appends the same text; and the whole de-posting run (UnPostByFilter and the
# report) on a company of 100,000 posted vouchers.
gl_add_bench(NAME bench_report SOURCES bench_report.cpp LIBS gl_unpost gl_ledger OWN_MAIN)
