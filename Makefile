# Thin wrapper over CMake: the real build lives in CMakeLists.txt.
BUILD     ?= build
ARGS      ?= -s 2575 -v
PREFIX    ?= /usr/local
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

RELEASE := $(BUILD)/release
SANITIZE := $(BUILD)/sanitize
TSAN := $(BUILD)/tsan
FUZZ := $(BUILD)/fuzz
# The benchmarks build in a tree of their own, so that they never change the
# configuration that `make`, `make run`, `make test` and `make install` use.
BENCH := $(BUILD)/bench

# Sanitizer reports, from the test executables and from every binary they
# spawn, land in files here; any file there fails the run, even when the
# process that wrote it was then killed by its test.
ASAN_REPORTS = $(abspath $(SANITIZE))/reports
TSAN_REPORTS = $(abspath $(TSAN))/reports

.PHONY: all run test test-release test-sanitize test-tsan fuzz bench bench-net bench-build \
        install clean distclean

all: $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS) --target kestravon

$(RELEASE)/CMakeCache.txt:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

$(SANITIZE)/CMakeCache.txt:
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVON_SANITIZE=ON

$(TSAN)/CMakeCache.txt:
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVON_TSAN=ON

$(FUZZ)/CMakeCache.txt:
	CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRAVON_TESTS=OFF -DKESTRAVON_FUZZ=ON

run: all
	$(RELEASE)/kestravon $(ARGS)

test: test-release test-sanitize test-tsan fuzz

test-release: $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

# Runs ctest in $(1) with sanitizer reports going to $(2); fails when a test
# failed or any report was written, and prints the reports either way.
define sanitized_ctest
	rm -rf $(2) && mkdir -p $(2)
	status=0; (cd $(1) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
	if [ -n "$$(ls -A $(2))" ]; then \
	  echo "sanitizer reports in $(2):"; cat $(2)/*; status=1; \
	fi; \
	exit $$status
endef

test-sanitize: $(SANITIZE)/CMakeCache.txt
	cmake --build $(SANITIZE) -j $(JOBS)
	$(call sanitized_ctest,$(SANITIZE),$(ASAN_REPORTS))

test-sanitize: export ASAN_OPTIONS = log_path=$(ASAN_REPORTS)/asan
test-sanitize: export UBSAN_OPTIONS = log_path=$(ASAN_REPORTS)/ubsan:print_stacktrace=1

test-tsan: $(TSAN)/CMakeCache.txt
	cmake --build $(TSAN) -j $(JOBS)
	$(call sanitized_ctest,$(TSAN),$(TSAN_REPORTS))

test-tsan: export TSAN_OPTIONS = log_path=$(TSAN_REPORTS)/tsan:second_deadlock_stack=1

fuzz: $(FUZZ)/CMakeCache.txt
	cmake --build $(FUZZ) -j $(JOBS) --target hl7_fuzz
	mkdir -p $(FUZZ)/corpus
	$(FUZZ)/fuzz/hl7_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -dict=fuzz/hl7.dict -print_final_stats=1 $(FUZZ)/corpus fuzz/corpus

# Configured every time: a configuration that failed (Google Benchmark
# missing) is tried again once the package is there.
bench-build:
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DKESTRAVON_TESTS=OFF -DKESTRAVON_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)

bench: bench-build
	$(BENCH)/bench/hl7_bench

bench-net: bench-build
	bench/net_bench.sh $(BENCH)

install: all
	cmake --install $(RELEASE) --prefix $(PREFIX)

# Every tree that a target here builds: `make clean` empties each of them.
TREES := $(RELEASE) $(SANITIZE) $(TSAN) $(FUZZ) $(BENCH)

# Removes what the trees built and keeps their configuration and the fuzz
# corpus. A tree never configured, or whose configuration failed (the
# benchmarks without Google Benchmark), has nothing built and is passed over.
# The trees' own makes, started from this one, would each announce every
# directory they enter.
clean:
	@for tree in $(TREES); do \
	  if [ -f $$tree/Makefile ] || [ -f $$tree/build.ninja ]; then \
	    MAKEFLAGS=--no-print-directory cmake --build $$tree --target clean || exit 1; \
	  fi; \
	done

distclean:
	rm -rf $(BUILD)
