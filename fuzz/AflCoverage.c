/* Coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc.
 *
 * AFL++'s GCC plugin does not load into this compiler, but AFL++'s own
 * runtime (afl-compiler-rt.o: the shared-memory map, the fork server and the
 * persistent loop) and its libFuzzer-style driver (libAFLDriver.a) link into
 * a g++ program as they are. g++ calls __sanitizer_cov_trace_pc at the start
 * of every basic block of instrumented code; this hands each block, named by
 * a hash of its address, to the runtime's own edge counter (__afl_trace, the
 * hook its GCC plugin would call), which records the edge from the previous
 * block in the map. */

#include <stdint.h>

void __afl_trace(uint32_t location);

/* The map is 64 KiB unless the fuzzer asks for another size. */
#define PARLOWEN_AFL_MAP_BITS 16

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
    uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    /* Fibonacci hashing spreads nearby addresses over the whole map. */
    uint32_t location = (uint32_t)(((uint64_t)pc * 0x9E3779B97F4A7C15ull) >> (64 - PARLOWEN_AFL_MAP_BITS));
    __afl_trace(location);
}
