# A de-posting run end to end through gltool-cli, as a whole process, against
# hand-written SQL making the same changes in the sqlite3 shell or psql, at
# several company sizes, with each side's peak memory.
gl_add_bench(NAME bench_endtoend SOURCES bench_endtoend.cpp LIBS gl_ledger OWN_MAIN)
add_dependencies(bench_endtoend gltool-cli)
