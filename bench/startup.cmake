# Start-up of the tools window, offscreen, with a property string for a demo
# company: a whole new process until its window is exposed, the start within
# one process, and gltool-cli status as the floor of a process start.
gl_add_bench(NAME bench_startup SOURCES bench_startup.cpp LIBS gl_app_ui gl_ledger_ui Qt6::Test OWN_MAIN)
