# The de-posting run with its journal against the run without it, on a demo
# company made by gltool-cli.
gl_add_bench(NAME bench_journal SOURCES bench_journal.cpp LIBS gl_ledger gl_testsupport OWN_MAIN)
add_dependencies(bench_journal gltool-cli)
