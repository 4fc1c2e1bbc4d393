/* The replay programs of the sanitizer build run code compiled for coverage
 * without a fuzzer to collect it: its calls land here and do nothing. */

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {}
