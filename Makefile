# Entry points: `make test` (everything the tests need, then CTest) and `make bench`.
BUILD       ?= build
BENCH_BUILD ?= build-release
FUZZ_BUILD  ?= build-fuzz
FUZZ_SECONDS ?= 60
SANITIZE    ?= ON
JOBS        ?= $(shell nproc)

.PHONY: deps configure build test test-brokers test-tsan bench bench-link bench-link-grpc bench-pipeline bench-priority run demo fuzz clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=$(SANITIZE) -DGBT_BENCH=OFF

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

# The program and its tools, built without sanitizers (the release tree).
programs: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target gbt26875-driver manager-sim uitd-sim

# The driver with a local broker and the stand-in driver manager, until Ctrl-C.
run: programs
	bash scripts/run.sh $(BENCH_BUILD)

# The same stack with 20 seconds of simulated devices and a command, then a report.
demo: programs
	bash scripts/demo.sh $(BENCH_BUILD)

# Only the tests that need the message brokers (CTest label `broker`), with the brokers started and stopped.
test-brokers: build
	bash scripts/run-tests.sh $(BUILD) -L '^(broker|e2e|faults)$$'

# The tests of real concurrency (device link, worker pool, transports, gRPC link, runtime object, the
# program end to end) under ThreadSanitizer, in their own tree. The other test programs are not built there
# (their CTest entries end in _NOT_BUILT), nor are the single-threaded corpus replays (label fuzz).
# Left out of this run only: ManagerTest.CarriesMessagesAboveGrpcsDefaultLimit checks the message size limit,
# not concurrency; under ThreadSanitizer its 6 MiB message each way takes 5 s to over 250 s from one run to the
# next, alone on the machine (a stall inside the transfer, not yet explained), and fails when the stream ends first.
TSAN_EXCLUDE := _NOT_BUILT|ManagerTest\.CarriesMessagesAboveGrpcsDefaultLimit
TSAN_BUILD ?= build-tsan
TSAN_TESTS := base_test link_test link_sim_test driver_test driver_link_test app_test app_broker_test mq_test \
              mq_broker_test manager_sim_test driver_e2e_test
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=OFF -DGBT_TSAN=ON \
	  -DGBT_BENCH=OFF -DGBT_PROFILING=OFF

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/test/tsan.supp second_deadlock_stack=1 history_size=4" \
	  bash scripts/run-tests.sh $(TSAN_BUILD) -E '$(TSAN_EXCLUDE)' -LE fuzz

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release '-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG' -DSANITIZE=OFF -DGBT_BENCH=ON

bench: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	bash scripts/run-bench.sh $(BENCH_BUILD)

# The device-link load benchmark: the real TCP server against the bare baseline, driven by uitd-sim.
bench-link: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target baseline-server link-server uitd-sim
	bash bench/link/run.sh $(BENCH_BUILD)

# The whole pipeline: uitd-sim devices -> the driver program -> mosquitto -> a counting subscriber, against a
# bare publisher's ceiling through the same broker; CPU per point, peak RSS and frame-to-message latency.
bench-pipeline: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target gbt26875-driver manager-sim uitd-sim pipeline-count pipeline-publish pipeline-probe baseline-server
	bash bench/pipeline/run.sh $(BENCH_BUILD)

# Fire alarms first: 1,000 routine devices at full rate, a fire-alarm probe and a routine probe every 100 ms.
bench-priority: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target gbt26875-driver manager-sim uitd-sim pipeline-probe
	bash bench/pipeline/priority.sh $(BENCH_BUILD)

# The driver-manager link under load: request latency and throughput against a bare gRPC stream client, and
# 1,000 slow requests at once.
bench-link-grpc: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench-link-grpc
	$(BENCH_BUILD)/bench/grpc/bench-link-grpc

# The libFuzzer targets (clang, test/fuzz/), each run for FUZZ_SECONDS; one line of figures per target.
# New inputs go to $(FUZZ_BUILD)/corpus/, crashes to $(FUZZ_BUILD)/findings/; the seed corpora stay as they are.
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DGBT_FUZZ=ON -DSANITIZE=OFF -DGBT_WERROR=OFF -DGBT_BENCH=OFF

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets
	bash test/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
