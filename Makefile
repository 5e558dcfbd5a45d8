# Thin wrapper over CMake: the real build lives in CMakeLists.txt.
BUILD     ?= build
ARGS      ?= -s 2575 -v
PREFIX    ?= /usr/local
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

RELEASE := $(BUILD)/release
SANITIZE := $(BUILD)/sanitize
FUZZ := $(BUILD)/fuzz

.PHONY: all run test test-release test-sanitize fuzz bench bench-net install clean distclean

all: $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS) --target kestravon

$(RELEASE)/CMakeCache.txt:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

$(SANITIZE)/CMakeCache.txt:
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVON_SANITIZE=ON

$(FUZZ)/CMakeCache.txt:
	CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRAVON_TESTS=OFF -DKESTRAVON_FUZZ=ON

run: all
	$(RELEASE)/kestravon $(ARGS)

test: test-release test-sanitize fuzz

test-release: $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-sanitize: $(SANITIZE)/CMakeCache.txt
	cmake --build $(SANITIZE) -j $(JOBS)
	cd $(SANITIZE) && ctest --output-on-failure -j $(JOBS)

fuzz: $(FUZZ)/CMakeCache.txt
	cmake --build $(FUZZ) -j $(JOBS) --target hl7_fuzz
	mkdir -p $(FUZZ)/corpus
	$(FUZZ)/fuzz/hl7_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -dict=fuzz/hl7.dict -print_final_stats=1 $(FUZZ)/corpus fuzz/corpus

bench: $(RELEASE)/CMakeCache.txt
	cmake -S . -B $(RELEASE) -DKESTRAVON_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS) --target hl7_bench
	$(RELEASE)/bench/hl7_bench

bench-net: all
	cmake -S . -B $(RELEASE) -DKESTRAVON_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)
	bench/net_bench.sh $(RELEASE)

install: all
	cmake --install $(RELEASE) --prefix $(PREFIX)

clean:
	-cmake --build $(RELEASE) --target clean
	-cmake --build $(SANITIZE) --target clean

distclean:
	rm -rf $(BUILD)
