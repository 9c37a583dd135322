# korvid: `make test` and `make demo` work on a fresh Debian machine as root.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX   ?= clang++-16
# make fuzz: seconds per target, and an optional cap on executions.
FUZZ_SECONDS ?= 600
FUZZ_RUNS    ?=
JOBS       ?= 2
# How long `make soak` keeps the daemon under load, in seconds.
SOAK_SECONDS ?= 600

.PHONY: all deps build build-asan build-tsan build-fuzz test test-normal test-asan test-tsan test-fuzz test-storage fuzz demo bench soak clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORVID_SANITIZE=address -DKORVID_BUILD_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j$(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVID_SANITIZE=thread -DKORVID_BUILD_BENCHMARKS=OFF
	cmake --build $(TSAN_BUILD) -j$(JOBS)

# The libraries and their libFuzzer targets, built by clang with ASan+UBSan.
build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKORVID_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS)

# The suites run one after another, never two at once, even under make -j:
# the daemon tests share the kernel's uevents and the IPC socket name.
test:
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-fuzz
	$(MAKE) test-storage

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS)

# Every fuzz target over its seed corpus once: no new inputs, seconds.
test-fuzz: build-fuzz
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j$(JOBS)

# dmsetup, LVM, cryptsetup and mdadm with korvid in a qemu guest running
# Debian's kernel (downloaded into $(BUILD)/storage-guest); skips when qemu,
# the tools or the kernel cannot be installed. Results: $(BUILD)/storage-results.
test-storage: build
	bash scripts/storage-test.sh $(BUILD)

fuzz: build-fuzz
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_RUNS)

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

# Minutes of real load on the built daemon, then checks; not part of test.
soak: build
	bash scripts/soak.sh $(BUILD) $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
