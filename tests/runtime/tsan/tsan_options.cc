// Built into the binary, so that however it is run a race fails it.
// die_after_fork=0: the suite forks while workers run and checks that the
// child's pool starts threads of its own.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:die_after_fork=0"; }
